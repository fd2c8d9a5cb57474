// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/queue_test.cpp -- target queues in a scratch root.
 *
 * Messages are numbered, so every case can tell whether they come out in
 * order, which were dropped and which were kept.  The bounds are made
 * small, so that memory overflows into the spool and the spool reaches its
 * bound within a few hundred messages.
 */
#include "annald/queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class QueueTest : public ::testing::Test {
  protected:
    std::string root;

    void SetUp() override
    {
        char tmpl[] = "/tmp/annaldqXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("ORVIX_ROOT", root.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("ORVIX_ROOT");
        if (!HasFailure())
            EXPECT_EQ(std::system(("rm -rf " + root).c_str()), 0);
        else
            std::fprintf(stderr, "scratch root kept: %s\n", root.c_str());
    }

    std::string spool(const char *name) const
    {
        return root + "/var/spool/annald/" + name;
    }
};

/* Message number `i`, padded so that each takes `size` bytes. */
std::string message(int i, std::size_t size = 100)
{
    std::string m = "message " + std::to_string(i) + " ";
    m.resize(size, '.');
    return m;
}

/* Takes every message out of the queue, in order. */
std::vector<std::string> drain(logqueue *q)
{
    std::vector<std::string> out;
    static char buf[QUEUE_RECMAX];
    long n;
    while ((n = queuepeek(q, buf, sizeof buf)) >= 0) {
        out.emplace_back(buf, static_cast<std::size_t>(n));
        queuepop(q);
    }
    return out;
}

std::vector<std::string> range(int first, int last)
{
    std::vector<std::string> v;
    for (int i = first; i <= last; i++)
        v.push_back(message(i));
    return v;
}

/* Record bytes of one message of message(): its length and its text. */
inline constexpr std::uint64_t RECBYTES = 104;

} // namespace

TEST_F(QueueTest, OrderKeptThroughMemoryAndSpool)
{
    struct ordercase {
        const char *name;
        int count;            /* messages pushed */
        std::uint64_t memmax; /* 0: the smallest memory a queue has */
        bool spooled;         /* whether a spool file must exist afterwards */
    };
    const std::vector<ordercase> cases = {
        {"memory only", 50, QUEUE_MEMDEFAULT, false},
        {"memory overflows into the spool", 600, 0, true},
    };
    for (const ordercase &c : cases) {
        SCOPED_TRACE(c.name);
        logqueue q;
        ASSERT_EQ(queueopen(&q, c.name, c.memmax, QUEUE_SPOOLDEFAULT), 0);
        for (int i = 0; i < c.count; i++)
            ASSERT_EQ(queuepush(&q, message(i).data(), message(i).size()), 0);
        EXPECT_EQ(queuecount(&q), static_cast<std::uint64_t>(c.count));
        struct stat st;
        EXPECT_EQ(stat(spool(q.name).c_str(), &st) == 0, c.spooled);
        /* Half out, more in, the rest out: still in order, nothing dropped. */
        std::vector<std::string> got;
        static char buf[QUEUE_RECMAX];
        for (int i = 0; i < c.count / 2; i++) {
            const long n = queuepeek(&q, buf, sizeof buf);
            ASSERT_GE(n, 0);
            got.emplace_back(buf, static_cast<std::size_t>(n));
            queuepop(&q);
        }
        for (int i = c.count; i < c.count + 100; i++)
            ASSERT_EQ(queuepush(&q, message(i).data(), message(i).size()), 0);
        for (const std::string &m : drain(&q))
            got.push_back(m);
        EXPECT_EQ(got, range(0, c.count + 99));
        EXPECT_EQ(q.dropped, 0u);
        queueclose(&q);
    }
}

TEST_F(QueueTest, SpoolFileIsPrivateAndNeverALink)
{
    logqueue q;
    ASSERT_EQ(queueopen(&q, "tls://collector:6514", 0, QUEUE_SPOOLDEFAULT), 0);
    EXPECT_STREQ(q.name, "tls___collector_6514");
    for (int i = 0; i < 400; i++)
        ASSERT_EQ(queuepush(&q, message(i).data(), message(i).size()), 0);
    struct stat st;
    ASSERT_EQ(lstat(spool(q.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat((root + "/var/spool/annald").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    queueclose(&q);

    /* A link where the spool file belongs is never followed. */
    const std::string victim = root + "/victim";
    ASSERT_EQ(std::system(("echo keep > " + victim).c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), spool("linked").c_str()), 0);
    logqueue l;
    EXPECT_EQ(queueopen(&l, "linked", 0, QUEUE_SPOOLDEFAULT), -1);
    for (int i = 0; i < 400; i++)
        (void)queuepush(&l, message(i).data(), message(i).size());
    queuespill(&l);
    queueclose(&l);
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
}

TEST_F(QueueTest, OldestDroppedAtTheBoundAndCounted)
{
    struct boundcase {
        const char *name;
        std::uint64_t spoolmax; /* bytes of spool data */
        int count;
    };
    /* With no spool, the memory's own bound drops; with a small one, the spool's. */
    const std::vector<boundcase> cases = {
        {"memory without a spool", 0, 400},
        {"spool at its bound", QUEUE_RECMAX + 4 + 100 * RECBYTES, 800},
    };
    for (const boundcase &c : cases) {
        SCOPED_TRACE(c.name);
        logqueue q;
        ASSERT_EQ(queueopen(&q, c.name, 0, c.spoolmax), 0);
        for (int i = 0; i < c.count; i++)
            (void)queuepush(&q, message(i).data(), message(i).size());
        const std::uint64_t kept = queuecount(&q);
        EXPECT_LT(kept, static_cast<std::uint64_t>(c.count));
        EXPECT_EQ(q.dropped + kept, static_cast<std::uint64_t>(c.count));
        /* What is kept is the newest, in order. */
        EXPECT_EQ(drain(&q), range(c.count - static_cast<int>(kept), c.count - 1));
        queueclose(&q);
    }
}

TEST_F(QueueTest, MessagesOnTheirWayKeepThePopsInStepAtTheBound)
{
    /* A batch of the oldest messages is on its way while new messages push
     * the queue past its bound: the batch's pops must not remove newer
     * messages in place of the dropped ones. */
    struct waycase {
        const char *name;
        std::uint64_t spoolmax;
        bool sent; /* the batch is sent (popped), else released unsent */
    };
    const std::vector<waycase> cases = {
        {"memory, sent", 0, true},
        {"memory, released", 0, false},
        {"spool, sent", QUEUE_RECMAX + 4 + 100 * RECBYTES, true},
        {"spool, released", QUEUE_RECMAX + 4 + 100 * RECBYTES, false},
    };
    for (const waycase &c : cases) {
        SCOPED_TRACE(c.name);
        logqueue q;
        ASSERT_EQ(queueopen(&q, c.name, 0, c.spoolmax), 0);
        int pushed = 0;
        for (; pushed < 800; pushed++)
            (void)queuepush(&q, message(pushed).data(), message(pushed).size());
        const std::uint64_t before = q.dropped;
        const int oldest = static_cast<int>(before);
        static char buf[10 * 100];
        std::uint32_t lens[10];
        int n = 0;
        ASSERT_EQ(queuegather(&q, buf, sizeof buf, lens, 10, &n), 10u * 100);
        ASSERT_EQ(std::string(buf, 100), message(oldest));
        for (; pushed < 830; pushed++)
            (void)queuepush(&q, message(pushed).data(), message(pushed).size());
        /* 30 dropped: the 10 on their way are owed their pops. */
        EXPECT_EQ(q.dropped - before, 20u);
        if (c.sent)
            for (int i = 0; i < n; i++)
                queuepop(&q);
        else
            queuerelease(&q);
        EXPECT_EQ(q.dropped - before, c.sent ? 20u : 30u);
        EXPECT_EQ(drain(&q), range(oldest + 30, pushed - 1));
        queueclose(&q);
    }
}

TEST_F(QueueTest, SpoolLeftBehindIsSentByTheNextQueue)
{
    {
        logqueue q;
        ASSERT_EQ(queueopen(&q, "relay", 0, QUEUE_SPOOLDEFAULT), 0);
        for (int i = 0; i < 500; i++)
            ASSERT_EQ(queuepush(&q, message(i).data(), message(i).size()), 0);
        static char buf[QUEUE_RECMAX];
        for (int i = 0; i < 10; i++) {
            ASSERT_GE(queuepeek(&q, buf, sizeof buf), 0);
            queuepop(&q);
        }
        queuespill(&q);
        queueclose(&q);
    }
    logqueue again;
    ASSERT_EQ(queueopen(&again, "relay", QUEUE_MEMDEFAULT, QUEUE_SPOOLDEFAULT), 0);
    EXPECT_EQ(queuecount(&again), 490u);
    ASSERT_EQ(queuepush(&again, message(500).data(), message(500).size()), 0);
    EXPECT_EQ(drain(&again), range(10, 500));
    queueclose(&again);
    struct stat st;
    ASSERT_EQ(stat(spool("relay").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 100);
}

TEST_F(QueueTest, DamagedSpoolStartsAfresh)
{
    ASSERT_EQ(std::system(("mkdir -p " + root +
                           "/var/spool/annald && head -c 5000 /dev/urandom > " + spool("damaged"))
                              .c_str()),
              0);
    logqueue q;
    ASSERT_EQ(queueopen(&q, "damaged", 0, QUEUE_SPOOLDEFAULT), 0);
    EXPECT_EQ(queuecount(&q), 0u);
    ASSERT_EQ(queuepush(&q, message(1).data(), message(1).size()), 0);
    EXPECT_EQ(drain(&q), range(1, 1));
    queueclose(&q);
}

TEST_F(QueueTest, GatherTakesWholeMessagesInOrderWithoutRemovingThem)
{
    /* Most of the messages in the spool, the newest in memory. */
    logqueue q;
    ASSERT_EQ(queueopen(&q, "gather", 0, QUEUE_SPOOLDEFAULT), 0);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(queuepush(&q, message(i).data(), message(i).size()), 0);
    struct gathercase {
        const char *name;
        std::size_t room;
        int most;
        int want; /* messages gathered */
    };
    const std::vector<gathercase> cases = {
        {"bounded by the count", QUEUE_RECMAX * 4, 10, 10},
        {"bounded by the room, whole messages only", 250, 100, 2},
        {"across spool and memory", 100 * 400, 1000, 300},
    };
    static char buf[100 * 400];
    std::uint32_t lens[1000];
    for (const gathercase &c : cases) {
        SCOPED_TRACE(c.name);
        int n = -1;
        const std::size_t got = queuegather(&q, buf, c.room, lens, c.most, &n);
        ASSERT_EQ(n, c.want);
        std::size_t at = 0;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(std::string(buf + at, lens[i]), message(i));
            at += lens[i];
        }
        EXPECT_EQ(got, at);
        EXPECT_EQ(queuecount(&q), 300u);
    }
    EXPECT_EQ(drain(&q), range(0, 299));
    int n = -1;
    EXPECT_EQ(queuegather(&q, buf, sizeof buf, lens, 10, &n), 0u);
    EXPECT_EQ(n, 0);
    queueclose(&q);
}
