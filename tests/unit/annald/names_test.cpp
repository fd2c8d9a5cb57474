// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/names_test.cpp -- sender names: the look-up off the
 * loop, the wait of at most a second, the name check and the cache.
 *
 * The resolver thread's look-up is replaced by a stand-in that answers from
 * a table after a chosen delay, so no name service is ever asked.  The loop
 * is driven as the daemon drives it: waitchannels and runchannels until
 * the lines wanted are in the file or the time is up.
 */
#include "annald/channels.h"
#include "annald/names.h"
#include "tests/unit/annald/fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <netdb.h>
#include <thread>

namespace {

/* What the stand-in look-up answers: a name per address, and a delay. */
std::mutex fakemu;
std::map<in_addr_t, std::string> fakenames;
std::atomic<int> fakedelayms{0};
std::atomic<int> fakecalls{0};

int fakelookup(const struct sockaddr *a, socklen_t /*alen*/, char *name, std::size_t size)
{
    fakecalls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(fakedelayms.load()));
    std::lock_guard<std::mutex> lock(fakemu);
    auto it = fakenames.find(reinterpret_cast<const struct sockaddr_in *>(a)->sin_addr.s_addr);
    if (it == fakenames.end())
        return EAI_NONAME;
    std::snprintf(name, size, "%s", it->second.c_str());
    return 0;
}

class AnnaldNamesTest : public AnnaldTest {
  protected:
    void SetUp() override
    {
        AnnaldTest::SetUp();
        names_lookup = fakelookup;
        fakedelayms = 0;
        fakecalls = 0;
        {
            std::lock_guard<std::mutex> lock(fakemu);
            fakenames.clear();
        }
        emptynames();
        addfile("*.debug", "log/all");
        ASSERT_EQ(startresolver(), 0);
    }

    void TearDown() override
    {
        stopresolver();
        AnnaldTest::TearDown();
    }

    static void name(const char *addr, const std::string &n)
    {
        std::lock_guard<std::mutex> lock(fakemu);
        fakenames[inet_addr(addr)] = n;
    }

    static void remote(const char *addr, const std::string &text)
    {
        const struct sockaddr_storage a = inaddr(inet_addr(addr));
        takeremote(&a, text.c_str(), text.size(), time(nullptr));
    }

    /* Runs the loop until log/all holds `want` lines or `ms` pass; the lines. */
    std::vector<std::string> pump(std::size_t want, int ms)
    {
        const long long until = monotonicms() + ms;
        while (bodies("log/all").size() < want && monotonicms() < until) {
            /* The wait never outlasts the test's own limit. */
            channel *ch = findchannel(chankind::RESOLVER);
            if (ch->deadline == 0 || ch->deadline > until)
                ch->deadline = until;
            if (waitchannels() >= 0)
                runchannels();
        }
        return bodies("log/all");
    }
};

TEST_F(AnnaldNamesTest, NamesAreCheckedBeforeTheyAreShown)
{
    std::snprintf(ann.mydomain, sizeof ann.mydomain, "example.org");
    struct Case {
        const char *addr;
        const char *resolved; /* nullptr: no name */
        const char *shown;
    } cases[] = {
        {"192.0.2.1", "plain", "plain"},
        {"192.0.2.2", "web-1.example.org", "web-1"},
        {"192.0.2.3", "web_2.other.net", "web_2.other.net"},
        {"192.0.2.4", "evil\x1b[2Jname", "192.0.2.4"},
        {"192.0.2.5", "two words", "192.0.2.5"},
        {"192.0.2.6", "caf\xc3\xa9", "192.0.2.6"},
        {"192.0.2.7", "colon:name", "192.0.2.7"},
        {"192.0.2.8", nullptr, "192.0.2.8"},
    };
    for (const auto &c : cases)
        if (c.resolved != nullptr)
            name(c.addr, c.resolved);
    for (const auto &c : cases)
        remote(c.addr, std::string("<13>Jan  2 03:04:05 tok: from ") + c.addr);
    auto got = pump(std::size(cases), 5000);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].addr);
        EXPECT_EQ(got[i], std::string(cases[i].shown) + " tok:<1.5> from " + cases[i].addr);
    }
}

TEST_F(AnnaldNamesTest, ASlowNameDelaysOnlyItsOwnSenderAndAtMostASecond)
{
    name("192.0.2.10", "slow");
    name("192.0.2.11", "quick");
    /* Learn the quick sender's name first, then make every look-up slow. */
    remote("192.0.2.11", "<13>Jan  2 03:04:05 a: first");
    ASSERT_EQ(pump(1, 3000).size(), 1u);
    fakedelayms = 3000;
    const long long start = monotonicms();
    remote("192.0.2.10", "<13>Jan  2 03:04:06 b: waits for its name");
    remote("192.0.2.10", "<13>Jan  2 03:04:07 b: second of the same sender");
    remote("192.0.2.11", "<13>Jan  2 03:04:08 a: known sender");
    logtext(13, "Jan  2 03:04:09 local: not delayed", "h", 0);
    /* The known sender and the local message are written at once. */
    auto got = bodies("log/all");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "quick a:<1.5> known sender");
    EXPECT_EQ(got[2], "h local:<1.5> not delayed");
    /* The slow sender's datagrams follow in order, numeric, within about a second. */
    got = pump(5, 2500);
    const long long took = monotonicms() - start;
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3], "192.0.2.10 b:<1.5> waits for its name");
    EXPECT_EQ(got[4], "192.0.2.10 b:<1.5> second of the same sender");
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 1800);
    /* While the look-up is still under way, the sender is shown by number at once. */
    remote("192.0.2.10", "<13>Jan  2 03:04:10 b: still unanswered");
    got = bodies("log/all");
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[5], "192.0.2.10 b:<1.5> still unanswered");
}

TEST_F(AnnaldNamesTest, ANameComingInTimeIsUsedAndKept)
{
    name("192.0.2.20", "kept");
    fakedelayms = 200;
    remote("192.0.2.20", "<13>Jan  2 03:04:05 c: one");
    remote("192.0.2.20", "<13>Jan  2 03:04:06 c: two");
    auto got = pump(2, 3000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "kept c:<1.5> one");
    EXPECT_EQ(got[1], "kept c:<1.5> two");
    const int calls = fakecalls;
    /* From the cache: at once, with no further look-up. */
    remote("192.0.2.20", "<13>Jan  2 03:04:07 c: three");
    got = bodies("log/all");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], "kept c:<1.5> three");
    EXPECT_EQ(fakecalls, calls);
    /* A re-read forgets it: the next datagram is looked up again. */
    emptynames();
    name("192.0.2.20", "renamed");
    remote("192.0.2.20", "<13>Jan  2 03:04:08 c: four");
    got = pump(4, 3000);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], "renamed c:<1.5> four");
    EXPECT_EQ(fakecalls, calls + 1);
}

TEST_F(AnnaldNamesTest, TheCacheIsBounded)
{
    /* More senders than the cache holds: the first is looked up again. */
    fakedelayms = 0;
    for (int i = 0; i <= NAMECACHE; i++) {
        const std::string addr = "10." + std::to_string(i / 65536) + "." +
                                 std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        remote(addr.c_str(), "<13>x");
        if (i % 200 == 199)
            pump(static_cast<std::size_t>(i + 1), 5000);
    }
    ASSERT_EQ(pump(NAMECACHE + 1, 10000).size(), static_cast<std::size_t>(NAMECACHE + 1));
    const int calls = fakecalls;
    remote("10.0.0.0", "<13>again");
    pump(NAMECACHE + 2, 3000);
    EXPECT_EQ(fakecalls, calls + 1);
}

} // namespace
