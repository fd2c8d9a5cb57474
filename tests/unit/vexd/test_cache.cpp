// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/test_cache.cpp -- the cache operations on their own: read-
 * ahead sizes and layout, sliding, fullness, flushing and the corrections
 * before tape operations.
 */
#include "tests/unit/vexd/fixture.h"

#include "tests/lib/capture_output.h"

#include "vexd/cache.h"
#include "vexd/errmap.h"
#include "vexd/vexd_daemon.h"
#include "vexd/xfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Drives the cache operations by direct calls, with the test playing the remote tape server. State
// passes through the global sess: load_cache fills it with a read-ahead, slide_cache closes up the
// part already consumed, dump_cache writes out gathered data, and reset_cache brings the drive
// into line with the client's position before a tape operation. A remote answer has to be queued
// with remote_sends before the call that reads it; remote_got afterwards returns the commands that
// went out. The flush tests extend this fixture with a write cache.
class VexdCache : public VexdTest {
  protected:
    void SetUp() override
    {
        VexdTest::SetUp();
        start_session();
        sess.rmt_fd = rmt_peer;
        // The numbers in the tests rest on this size: entry i begins i * 1024 bytes into
        // cache_data unless a test picks another record size.
        sess.record_size = 1024;
        sess.fixed_records = 1;
        sess.should_optimize = 1;
        sess.optimize_default = 1;
    }
    vexd_cache_ctrl &entry(int i)
    {
        return sess.cache_ctrl[i];
    }
    /* Fills an empty read cache with `bytes` bytes answered by the remote;
     * they are in cache_data afterwards unless `in_pipe`. */
    std::string fill(std::size_t bytes, std::size_t from = 0, bool in_pipe = false)
    {
        // A short answer marks the drive as at the end of the file, and load_cache then sends
        // nothing. Clearing the flag lets a test fill more than once.
        sess.real_at_eof = 0;
        // load_cache sends its command and reads the answer within one call, so the answer and its
        // data must already be waiting.
        remote_sends("A" + std::to_string(bytes) + "\n" + pattern(bytes, from));
        EXPECT_EQ(load_cache(sess.cache_ctrl, sess.cache_data, 0), 1);
        if (!in_pipe)
            cache_take_held();
        // The commands sent are returned, which also drains them so that they do not mix with
        // those of the test's next step.
        return remote_got();
    }
};

TEST_F(VexdCache, ReadAheadOfTwoAndAHalfRecords)
{
    /* Buffer room allows 1024 records, the entries 2048. */
    EXPECT_EQ(fill(2560), "R1048576\n");
    EXPECT_EQ(sess.cache_size, 2560u);
    EXPECT_EQ(sess.max_cache_ctrl, &entry(2));
    EXPECT_EQ(sess.cur_cache_ctrl, &entry(0));
    // An entry's bufsize counts from its own record to the end of the cached data, not just that
    // record: 2560, then 2560 - 1024 = 1536, then 2560 - 2048 = 512. The last entry is the half
    // record.
    int sizes[] = {2560, 1536, 512};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry(i).bufsize, sizes[i]);
        EXPECT_EQ(entry(i).replybuf, "A" + std::to_string(sizes[i]) + "\n");
        EXPECT_EQ(entry(i).databuf, sess.cache_data + i * 1024);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sess.cache_data), 2560), pattern(2560));
    // Getting 2560 bytes where 1048576 were asked for means that the drive has reached the end of
    // the file.
    EXPECT_TRUE(sess.real_at_eof);
    EXPECT_FALSE(sess.real_at_bof);
    EXPECT_FALSE(sess.real_at_bot);
    EXPECT_EQ(sess.real_pos, 2560);
}

TEST_F(VexdCache, ReadAheadSizeIsBoundByRoomAndByEntries)
{
    // The request is the smaller of two limits, in whole records. With 3000 bytes of room, two
    // records of 1024 fit, giving 2048; from entry 2040 of 2048, eight entries of 512 bytes give
    // 4096.
    struct Case {
        int start;       /* start entry */
        unsigned cached; /* bytes already held */
        unsigned record; /* record size */
        const char *command;
    } cases[] = {
        {0, 0, 1024, "R1048576\n"},           /* 1024 records fit */
        {3, 1048576 - 3000, 1024, "R2048\n"}, /* room for two records */
        {2040, 0, 512, "R4096\n"},            /* 8 entries left */
        {2047, 0, 512, "R512\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        sess.record_size = c.record;
        // The empty answer of the previous case left the drive at the end of the file, which would
        // suppress this case's read.
        sess.real_at_eof = 0;
        remote_sends("A0\n");
        ASSERT_EQ(load_cache(&entry(c.start), sess.cache_data, c.cached), 1);
        EXPECT_EQ(remote_got(), c.command);
    }
}

TEST_F(VexdCache, NoRoomForARecordReadsNothing)
{
    // Only 1048576 - 1048000 = 576 bytes are left, less than one record. That counts as success
    // with nothing to do, not as an error.
    ASSERT_EQ(load_cache(&entry(1), sess.cache_data + 1048000, 1048000), 1);
    /* Every entry in use: the start lies just past the array. */
    ASSERT_EQ(load_cache(sess.cache_ctrl + sess.do_ahead_amt, sess.cache_data + 4096, 4096), 1);
    EXPECT_EQ(remote_got(), "");
    // A read-ahead that was never sent says nothing about the tape, so the end of the file must
    // not be recorded.
    EXPECT_FALSE(sess.real_at_eof);
}

TEST_F(VexdCache, EmptyAndShortReadAheads)
{
    sess.cache_size = 0;
    remote_sends("A0\n");
    ASSERT_EQ(load_cache(sess.cache_ctrl, sess.cache_data, 0), 1);
    // An empty answer means an empty file, where the drive is at its beginning and its end at
    // once. Entry 0 still carries a complete "A0" reply for the client.
    EXPECT_TRUE(sess.real_at_eof);
    EXPECT_TRUE(sess.real_at_bof);
    EXPECT_EQ(entry(0).bufsize, 0);
    EXPECT_STREQ(entry(0).replybuf, "A0\n");
    EXPECT_EQ(sess.max_cache_ctrl, &entry(0));
    EXPECT_EQ(sess.cache_size, 0u);

    /* With the drive at the end of the file nothing more is read. */
    ASSERT_EQ(load_cache(sess.cache_ctrl, sess.cache_data, 0), 1);
    EXPECT_EQ(remote_got(), "R1048576\n");
}

TEST_F(VexdCache, FailedReadAheads)
{
    struct Case {
        std::string answer;
        unsigned err;
    } cases[] = {
        {"E28\nno space\n", 28},
        {"E4\nbusy\n", 4},
    };
    // An error answer has two lines, the number and a text. Both must be consumed, and the
    // end-of-file flag must stay clear because the failed read did not reach it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        remote_sends(c.answer);
        capture_stderr_begin();
        /* Room for one record: the read-ahead asks for 1024 bytes. */
        EXPECT_EQ(load_cache(&entry(1), sess.cache_data + 1024, 1047552), 0);
        (void)capture_stderr_end();
        EXPECT_EQ(sess.reply_errno, c.err);
        EXPECT_EQ(sess.cur_cache_ctrl, &entry(0));
        EXPECT_FALSE(sess.real_at_eof);
        (void)remote_got();
    }
    char c;
    // The session reads from this descriptor, so a leftover piece of the error text would turn up
    // here and be taken for the start of the next answer.
    EXPECT_EQ(recv(rmt_peer, &c, 1, MSG_DONTWAIT), -1); /* the link is in step */
}

TEST_F(VexdCache, SlideMovesUnreadRecordsToTheFront)
{
    fill(4096);
    slide_cache(); /* current entry is the first: nothing moves */
    EXPECT_EQ(sess.max_cache_ctrl, &entry(3));

    // Stages a client that has consumed two of the four records: the current entry moves on by two
    // and the size drops by 2 * 1024.
    sess.cur_cache_ctrl = &entry(2);
    sess.cache_size = 2048;
    ASSERT_EQ(slide_cache(), 1);
    EXPECT_EQ(sess.cur_cache_ctrl, &entry(0));
    EXPECT_EQ(sess.max_cache_ctrl, &entry(1));
    EXPECT_EQ(entry(0).bufsize, 2048);
    EXPECT_EQ(entry(1).bufsize, 1024);
    // Entries are renumbered along with the data, so entry 1 must point at the second record in
    // its new place, not at the old address.
    EXPECT_EQ(entry(1).databuf, sess.cache_data + 1024);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sess.cache_data), 2048), pattern(2048, 2048));

    /* The refill after the slide grows the older entries' counts. */
    sess.real_at_eof = 0;
    remote_sends("A1024\n" + pattern(1024, 4096));
    vexd_cache_ctrl *last = sess.max_cache_ctrl;
    // The refill starts at the entry after the last valid one and at the byte after the cached
    // data. With 2048 bytes held, the request is 1048576 - 2048 = 1046528.
    ASSERT_EQ(load_cache(last + 1, last->databuf + last->bufsize, sess.cache_size), 1);
    EXPECT_EQ(remote_got(), "R1046528\n");
    EXPECT_EQ(sess.cache_size, 3072u);
    // Each older entry gains the 1024 new bytes, since its count runs to the end of the data: 2048
    // becomes 3072 and 1024 becomes 2048. The reply texts have to follow.
    EXPECT_EQ(entry(0).bufsize, 3072);
    EXPECT_STREQ(entry(0).replybuf, "A3072\n");
    EXPECT_STREQ(entry(1).replybuf, "A2048\n");
    EXPECT_STREQ(entry(2).replybuf, "A1024\n");
    EXPECT_EQ(sess.max_cache_ctrl, &entry(2));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sess.cache_data), 3072), pattern(3072, 2048));
}

TEST_F(VexdCache, SlideBeyondTheLastValidEntryEmptiesTheCache)
{
    fill(2048);
    // The two cached records are entries 0 and 1, so entry 2 means that both were consumed,
    // although cache_size still says 2048.
    sess.cur_cache_ctrl = &entry(2);
    ASSERT_EQ(slide_cache(), 1);
    EXPECT_EQ(sess.cache_size, 0u);
    EXPECT_EQ(sess.max_cache_ctrl, &entry(0));
}

/* A read-ahead into the empty cache waits in the data pipe: a reply of all
 * of it is handed it from there, anything else first has it in cache_data. */
TEST_F(VexdCache, ReadAheadsWaitInTheRelayPipe)
{
    if (sess.datapipe[0] < 0)
        GTEST_SKIP() << "this host gives the session no pipe of 1 MiB";
    fill(8192, 0, true);
    EXPECT_EQ(sess.cache_held, 8192u);
    EXPECT_EQ(cache_held_reply(&entry(0), 8192), 1);
    EXPECT_EQ(sess.cache_held, 8192u) << "asking does not move the data";
    // A reply of 1024 out of 8192 held bytes cannot be served by passing the whole pipe on, so
    // this call moves the data to cache_data and reports 0.
    EXPECT_EQ(cache_held_reply(&entry(0), 1024), 0);
    EXPECT_EQ(sess.cache_held, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sess.cache_data), 8192), pattern(8192));

    /* Emptying the cache empties the pipe: the next read-ahead is its own. */
    fill(2048, 8192, true);
    reset_cache_vars(0);
    fill(3072, 10240, true);
    ASSERT_EQ(cache_held_reply(&entry(0), 3072), 1);
    char buf[3072];
    // Bytes left from the fill at offset 8192 would come out first here and spoil the comparison
    // with the pattern at 10240.
    ASSERT_EQ(datapipe_read(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf, sizeof buf), pattern(3072, 10240));
}

/* Handing data on to a client that has hung up fails like a send, without a
 * SIGPIPE ending the session. */
TEST_F(VexdCache, HandingOnToAClientThatHungUpFails)
{
    if (sess.datapipe[0] < 0)
        GTEST_SKIP() << "this host gives the session no pipe of 1 MiB";
    fill(4096, 0, true);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    (void)close(sv[1]);
    EXPECT_EQ(datapipe_to(sv[0], 4096), 0);
    (void)close(sv[0]);
}

TEST_F(VexdCache, FullAtTheLastEntryOrAboveSevenEighths)
{
    // Seven eighths of 1048576 is 917504: exactly that much is not yet full, one byte more is.
    // Entry 2047 is the last, so it counts as full however little is cached.
    struct Case {
        int cur;
        unsigned size;
        int full;
    } cases[] = {
        {0, 0, 0}, {2046, 10, 0}, {2047, 10, 1}, {0, 917504, 0}, {0, 917505, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cur);
        sess.cur_cache_ctrl = &entry(c.cur);
        sess.cache_size = c.size;
        EXPECT_EQ(cache_is_full(), c.full);
    }
}

TEST_F(VexdCache, ResetCacheVarsKeepsTheCurrentTexts)
{
    std::strcpy(entry(0).ctrlbuf, "first");
    std::strcpy(entry(4).ctrlbuf, "RD1024\n");
    std::strcpy(entry(4).replybuf, "A1024\n");
    sess.cur_cache_ctrl = &entry(4);
    sess.cache_size = 5000;
    entry(0).bufsize = 77;
    // With 1, the current entry's command and reply texts are carried to entry 0, which becomes
    // current; with 0, as further down, entry 0 keeps its own text.
    reset_cache_vars(1);
    EXPECT_STREQ(entry(0).ctrlbuf, "RD1024\n");
    EXPECT_STREQ(entry(0).replybuf, "A1024\n");
    EXPECT_EQ(sess.cur_cache_ctrl, &entry(0));
    EXPECT_EQ(sess.max_cache_ctrl, &entry(0));
    EXPECT_EQ(entry(0).bufsize, 0);
    EXPECT_EQ(entry(0).databuf, sess.cache_data);
    EXPECT_EQ(sess.cache_size, 0u);

    std::strcpy(entry(0).ctrlbuf, "first");
    sess.cur_cache_ctrl = &entry(4);
    reset_cache_vars(0);
    EXPECT_STREQ(entry(0).ctrlbuf, "first");
}

TEST_F(VexdCache, FormCacheReplyBoundsReadsByTheEntry)
{
    fill(2048);
    sess.cmd = vexd_cmd_code::read;
    // The client asks for more than the entry holds. A read may only announce the 2048 bytes
    // present, while a write acknowledges the full count of 4096.
    sess.req.count = 4096;
    form_cache_reply();
    EXPECT_STREQ(entry(0).replybuf, "A2048\n");
    EXPECT_EQ(entry(0).answer.number, 2048);
    sess.cmd = vexd_cmd_code::write;
    form_cache_reply();
    EXPECT_STREQ(entry(0).replybuf, "A4096\n");
    EXPECT_EQ(entry(0).answer.number, 4096);
}

class VexdFlush : public VexdCache {
  protected:
    // Puts n bytes straight into the cache as if client writes had gathered them. Open mode 1
    // makes reset_cache treat it as a write cache to be flushed.
    void gather(std::size_t n)
    {
        std::string data = pattern(n);
        std::memcpy(sess.cache_data, data.data(), n);
        sess.cache_size = static_cast<unsigned>(n);
        sess.open_mode = 1;
    }
};

TEST_F(VexdFlush, WritesInAcknowledgedParts)
{
    gather(3000);
    // After 1000 of 3000 bytes are acknowledged, the flush must announce the remaining 2000 and
    // resend from byte 1000, neither repeating nor skipping data.
    remote_sends("A1000\nA2000\n");
    ASSERT_EQ(dump_cache(), 1);
    EXPECT_EQ(remote_got(), "W3000\n" + pattern(3000) + "W2000\n" + pattern(3000).substr(1000));
    EXPECT_EQ(sess.cache_size, 0u);
}

TEST_F(VexdFlush, EmptyCacheSendsNothing)
{
    ASSERT_EQ(dump_cache(), 1);
    EXPECT_EQ(remote_got(), "");
}

TEST_F(VexdFlush, FailuresKeepWhatWasNotAcknowledged)
{
    struct Case {
        std::string answers;
        unsigned err;
        unsigned kept; /* the last bytes of the gathered data still held */
    } cases[] = {
        {"A0\n", 5, 3000},        /* no progress */
        {"A1000\nA0\n", 5, 2000}, /* the same after a good partial one */
        {"E28\nfull\n", 28, 3000},
        {"A1000\nE28\nfull\n", 28, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answers);
        gather(3000);
        // This is where the next client write would be stored. When a failed flush moves the kept
        // bytes to the front, the pointer has to move back with them, from 3000 to 2000 after 1000
        // acknowledged bytes.
        sess.cur_cache_ctrl->databuf = sess.cache_data + 3000;
        remote_sends(c.answers);
        capture_stderr_begin();
        EXPECT_EQ(dump_cache(), 0);
        (void)capture_stderr_end();
        EXPECT_EQ(sess.reply_errno, c.err);
        ASSERT_EQ(sess.cache_size, c.kept);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(sess.cache_data), c.kept),
                  pattern(3000).substr(3000 - c.kept));
        EXPECT_EQ(sess.cur_cache_ctrl->databuf, sess.cache_data + c.kept);
        (void)remote_got();
    }
    /* A later flush writes only the part the remote has not acknowledged. */
    remote_sends("A1000\nE28\nfull\nA2000\n");
    gather(3000);
    EXPECT_EQ(dump_cache(), 0);
    (void)remote_got();
    EXPECT_EQ(dump_cache(), 1);
    EXPECT_EQ(remote_got(), "W2000\n" + pattern(3000).substr(1000));
}

using VexdFlushDeathTest = VexdFlush;

/* A flush acknowledged for more than it sent, or answered with no framable
 * answer, gives up the link: the client gets 5 and the session ends. */
TEST_F(VexdFlushDeathTest, AnswersThatCannotBeFramedEndTheSession)
{
    const char *cases[] = {"A3001\n", "A2000\nA1001\n", "?\n"};
    // The second case fails only on its running total: after 2000 bytes 1000 remain, so 1001 is
    // too many although it is below 3000.
    for (const char *answers : cases) {
        SCOPED_TRACE(answers);
        gather(3000);
        remote_sends(answers);
        // The flush runs in a child process, so sess in this process is unchanged, but the
        // commands the child sent still arrive and are drained afterwards.
        EXPECT_EXIT((void)dump_cache(), testing::ExitedWithCode(1),
                    "reply from RMT cannot be framed, link closed");
        (void)remote_got();
    }
}

TEST_F(VexdFlushDeathTest, MalformedCorrectionAnswerEndsTheSession)
{
    sess.open_mode = 0;
    sess.mt_op = 2;
    sess.mt_count = 1;
    sess.real_at_bof = 0;
    // Client at the beginning of the file and drive not: this mismatch makes reset_cache send a
    // correction, whose answer is the malformed one.
    sess.pseudo_at_bof = 1;
    remote_sends("?\n");
    EXPECT_EXIT((void)reset_cache(), testing::ExitedWithCode(1),
                "reply from RMT cannot be framed, link closed");
    EXPECT_EQ(remote_got(), "I2\n1\n");
}

TEST_F(VexdFlush, ResetCacheOfAWriteCacheEmptiesItEvenWhenTheFlushFails)
{
    gather(2048);
    remote_sends("E28\nfull\n");
    EXPECT_EQ(reset_cache(), 0);
    EXPECT_EQ(sess.reply_errno, 28u);
    // Unlike dump_cache, which keeps unacknowledged bytes for a later flush, reset_cache discards
    // them after a failure.
    EXPECT_EQ(sess.cache_size, 0u);
    gather(2048);
    remote_sends("A2048\n");
    EXPECT_EQ(reset_cache(), 1);
}

TEST_F(VexdCache, ResetCacheCorrectsTheReadPosition)
{
    // A correction goes out only where drive and client differ in a way that matters to the
    // operation. For example, with the drive at eof and the client before it, a forward space
    // first needs one file back, "I2\n1\n". A correction that was sent empties the cache even if
    // it fails. An err of 512 marks rows where reply_errno takes no number from the remote,
    // including the backward space answered E5.
    struct Case {
        const char *name;
        int op, count;
        int real_bof, real_eof, pseudo_bof, pseudo_eof;
        const char *answer;
        const char *command; /* correction sent, or "" */
        int result;
        int emptied;
        unsigned err;
    } cases[] = {
        {"rewind needs nothing", 5, 1, 0, 1, 0, 0, "", "", 1, 0, 512},
        {"no-op needs nothing", 7, 1, 0, 1, 0, 0, "", "", 1, 0, 512},
        {"fsf count 0", 1, 0, 0, 1, 0, 0, "", "", 1, 0, 512},
        {"fsf, drive at eof, client not", 1, 1, 0, 1, 0, 0, "A0\n", "I2\n1\n", 1, 1, 512},
        {"fsf, client at eof, drive not", 1, 1, 0, 0, 0, 1, "A0\n", "I1\n1\n", 1, 1, 512},
        {"fsf, both at eof", 1, 1, 0, 1, 0, 1, "", "", 1, 0, 512},
        {"bsf, client at bof, drive not", 2, 1, 0, 0, 1, 0, "A0\n", "I2\n1\n", 1, 1, 512},
        {"bsf, drive at eof, client not", 2, 1, 1, 1, 0, 0, "A0\n", "I2\n1\n", 1, 1, 512},
        {"bsf, drive inside the file", 2, 1, 0, 0, 0, 0, "", "", 1, 0, 512},
        {"bsf, drive at bof, client not", 2, 1, 1, 0, 0, 0, "A0\n", "I1\n1\n", 1, 1, 512},
        {"bsf, both at bof", 2, 1, 1, 0, 1, 0, "", "", 1, 0, 512},
        {"bsf count 0 without eof", 2, 0, 0, 0, 1, 0, "", "", 1, 0, 512},
        {"bsf correction error 5", 2, 1, 0, 0, 1, 0, "E5\nio\n", "I2\n1\n", 0, 1, 512},
        {"fsf correction error 5", 1, 1, 0, 1, 0, 0, "E5\nio\n", "I2\n1\n", 0, 1, 5},
        {"bsf correction other error", 2, 1, 0, 0, 1, 0, "E6\nx\n", "I2\n1\n", 0, 1, 6},
        {"file mark on a read cache", 0, 1, 0, 0, 0, 0, "", "", 0, 0, 512},
        {"record spacing on a read cache", 3, 1, 0, 0, 0, 0, "", "", 0, 0, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fill(2048);
        sess.open_mode = 0;
        sess.mt_op = c.op;
        sess.mt_count = c.count;
        // The flags are set after the fill because load_cache changes the drive's flags itself.
        sess.real_at_bof = c.real_bof;
        sess.real_at_eof = c.real_eof;
        sess.pseudo_at_bof = c.pseudo_bof;
        sess.pseudo_at_eof = c.pseudo_eof;
        // A known nonzero position lets the check below tell a position reset to 0 from one left
        // alone.
        sess.real_pos = 2048;
        (void)remote_got();
        remote_sends(c.answer);
        capture_stderr_begin();
        EXPECT_EQ(reset_cache(), c.result);
        std::string err = capture_stderr_end();
        EXPECT_EQ(remote_got(), c.command);
        EXPECT_EQ(sess.cache_size, c.emptied ? 0u : 2048u);
        EXPECT_EQ(sess.reply_errno, c.err);
        // The position goes back to 0 after an accepted correction, and also when a backward space
        // (op 2) is answered with error 5. Error 5 on a forward space, or any other error, leaves
        // it at 2048.
        bool moved =
            c.command[0] != '\0' && (c.answer[0] == 'A' || (c.op == 2 && c.answer[1] == '5'));
        EXPECT_EQ(sess.real_pos, moved ? 0 : 2048);
        if (moved) {
            EXPECT_TRUE(sess.real_at_bof);
            EXPECT_FALSE(sess.real_at_eof);
        }
        if (c.op == 0 || c.op == 3) {
            EXPECT_EQ(err, "vexd: INTERNAL ERROR: ioctl-O_RDONLY conflict\n");
        }
    }
}

TEST_F(VexdCache, CorrectionsGoOutInTheRemoteNumbering)
{
    write_file("etc/vexoptab", "zu acme b c d e f g\n1 11 0 0 0 0 0 0\n2 12 0 0 0 0 0 0\n");
    // The table entry is chosen by vendor name, so the name has to be in place before the maps are
    // loaded.
    std::snprintf(sess.remote_vendor, sizeof sess.remote_vendor, "%s", "acme");
    sess.op_maps = load_op_maps();
    // Corrections use the same mapping as client operations: back one file, 2, leaves as 12, and
    // forward one file, 1, leaves as 11.
    struct Case {
        const char *name;
        int op, real_eof, pseudo_eof;
        const char *command;
    } cases[] = {
        {"back one file", 1, 1, 0, "I12\n1\n"},
        {"forward one file", 1, 0, 1, "I11\n1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fill(2048);
        sess.open_mode = 0;
        sess.mt_op = c.op;
        sess.mt_count = 1;
        sess.real_at_eof = c.real_eof;
        sess.pseudo_at_eof = c.pseudo_eof;
        remote_sends("A0\n");
        EXPECT_EQ(reset_cache(), 1);
        EXPECT_EQ(remote_got(), c.command);
    }

    /* A correction the map cannot express is not made: nothing is sent and
     * the cache is kept. */
    write_file("etc/vexoptab", "zu acme b c d e f g\n1 11 0 0 0 0 0 0\n");
    sess.op_maps = load_op_maps();
    fill(2048);
    // The client's own operation 1 is still mapped; what lacks an entry is the correction 2 that
    // has to come before it.
    sess.mt_op = 1;
    sess.real_at_eof = 1;
    sess.pseudo_at_eof = 0;
    capture_stderr_begin();
    EXPECT_EQ(reset_cache(), 0);
    EXPECT_EQ(capture_stderr_end(), "vexd: map_tape_op: no operation 2 for vendor acme\n");
    EXPECT_EQ(sess.reply_errno, 22u);
    EXPECT_EQ(remote_got(), "");
    // The refusal comes before anything is sent, so the drive has not moved and the cached data
    // still matches it, unlike after a correction the remote rejected.
    EXPECT_EQ(sess.cache_size, 2048u);
}

} // namespace
