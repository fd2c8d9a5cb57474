// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/test_engine.cpp -- whole sessions through the transaction
 * engine: the client's and the drive's views of the tape, the record cache
 * at work, close repositioning and the failure exits.
 */
#include "tests/unit/vexd/fixture.h"

#include "tests/lib/capture_output.h"

#include "tests/fakes/rcmd/fake_rcmd.h"
#include "vexd/cache.h"
#include "vexd/transaction.h"
#include "vexd/vexd_daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Each test drives one session through several requests and checks three things: the reply, the
// commands the remote received, and the engine's own state in sess. That state keeps the client's
// view (the pseudo fields) apart from the drive's (the real fields), and with the record cache the
// two drift apart. request() does the whole round on one thread, so it suits only exchanges that
// fit the socket buffers.
class VexdEngine : public VexdTest {
  protected:
    // The table has to exist before the session starts. No unit is opened here, so a test can
    // choose its unit and mode or check what happens without one. The tests that loop over cases
    // call this again for a fresh session.
    void SetUp() override
    {
        VexdTest::SetUp();
        write_file("etc/vextapetab", std_tapetab);
        start_session();
    }
    /* One request; returns the reply text and appends any read data to `data`. */
    std::string request(const std::string &ctrl, const std::string &answer = "",
                        const std::string &payload = "")
    {
        // Data and answers are queued first, because transaction() does not return until it has
        // what it needs from both sides. An answer text may hold several answers when one request
        // causes several commands, such as a flush and then a close.
        client_sends(ctrl, payload);
        remote_sends(answer);
        (void)transaction();
        std::string reply = client_reply();
        // Only a read sends data after its reply. The test on the request also keeps the number
        // parser away from the close, whose "OK" carries no number and would make it throw.
        if (reply.rfind("OK", 0) == 0 && ctrl.rfind("RD", 0) == 0)
            last_data = client_data(static_cast<std::size_t>(std::stoi(reply.substr(2))));
        else
            last_data.clear();
        return reply;
    }
    // Holds the data of the latest request only: a read replaces it, and any other request or a
    // failed read clears it.
    std::string last_data;
};

// A read that comes back short, 300 of 512 bytes, marks the end of the file; the next one gets 0
// bytes and marks the position beyond it. From then on a read is answered 6 without asking the
// remote, except one of 0 bytes. The successful tape operation 5 clears both marks and puts both
// views at the beginning, so that reading works again.
TEST_F(VexdEngine, EndOfFileFlagsUntilARewind)
{
    open_unit("plain", 0);
    EXPECT_EQ(request("RD512\n", "A300\n" + pattern(300)), "OK300\n");
    EXPECT_TRUE(sess.pseudo_at_eof);
    EXPECT_FALSE(sess.pseudo_past_eof);
    EXPECT_EQ(request("RD512\n", "A0\n"), "OK0\n");
    EXPECT_TRUE(sess.pseudo_past_eof);
    // Collects the commands of both reads. Each call takes what has arrived so far, so the checks
    // that follow see only newer commands.
    EXPECT_EQ(remote_got(), "R512\nR512\n");
    EXPECT_EQ(request("RD512\n"), "ER6\n");
    EXPECT_EQ(remote_got(), "");
    EXPECT_EQ(request("RD0\n", "A0\n"), "OK0\n"); /* zero bytes are still asked for */
    EXPECT_EQ(remote_got(), "R0\n");

    EXPECT_EQ(request("IO268397825\n5\n1\n", "A0\n"), "OK0\n");
    EXPECT_EQ(remote_got(), "I5\n1\n");
    EXPECT_FALSE(sess.pseudo_at_eof);
    EXPECT_FALSE(sess.pseudo_past_eof);
    EXPECT_TRUE(sess.pseudo_at_bot);
    EXPECT_TRUE(sess.real_at_bot);
    EXPECT_EQ(sess.pseudo_pos, 0);
    EXPECT_EQ(request("RD512\n", "A512\n" + pattern(512)), "OK512\n");
    EXPECT_EQ(last_data, pattern(512));

    EXPECT_EQ(request("CL\n", "A0\n"), "OK\n");
    EXPECT_FALSE(sess.device_open);
    EXPECT_EQ(fake_rcmd.reset_closes, 1); /* closed with a reset: no TIME_WAIT */
    EXPECT_EQ(sess.rmt_fd, -1);
}

TEST_F(VexdEngine, FailedRemoteOpenEndsTheSessionWithItsReply)
{
    EXPECT_EQ(request("OPplain\n0\n", "E2\nNo such file\n"), "ER2\n");
    EXPECT_FALSE(sess.device_open);
}

// The data sent along goes unused, and the session stays alive, unlike with the requests in the
// next test.
TEST_F(VexdEngine, FirstWriteBeforeAnOpenIsRefused)
{
    EXPECT_EQ(request("WR10\n", "", pattern(10)), "ER22\n");
    EXPECT_FALSE(sess.device_open);
}

using VexdEngineDeathTest = VexdEngine;

// A read, a tape operation or a close without a remote link ends the whole process, after an
// answer of 134. The loop can go on with the same session because the exit happens in a child: it
// took the request from the shared socket, and the parent's own state was never touched.
TEST_F(VexdEngineDeathTest, RequestWithoutRemoteGets134AndEnds)
{
    for (const char *req : {"RD10\n", "IO268397825\n5\n1\n", "CL\n"}) {
        SCOPED_TRACE(req);
        client_sends(req);
        EXPECT_EXIT((void)transaction(), testing::ExitedWithCode(1),
                    "vexd: NOTICE: connection w/ RMT was broken\n");
        EXPECT_EQ(client_reply(), "ER134\n");
    }
}

TEST_F(VexdEngineDeathTest, LostRemoteGets134)
{
    open_unit("plain", 0);
    // Closing the fake's end before the request makes the engine meet the broken link while it
    // handles the read.
    close(rmt);
    rmt = -1;
    client_sends("RD10\n");
    EXPECT_EXIT((void)transaction(), testing::ExitedWithCode(1), "connection w/ RMT was broken");
    EXPECT_EQ(client_reply(), "ER134\n");
}

TEST_F(VexdEngineDeathTest, LostRemoteDuringReadData)
{
    open_unit("plain", 0);
    remote_sends("A100\nonly-a-few");
    // Only 10 of the 100 announced bytes are sent, and this ends the stream, so the engine gets an
    // end of file instead of waiting for the other 90. The client must see 134 as its first reply:
    // no OK may go out before all the data is there.
    shutdown(rmt, SHUT_WR);
    client_sends("RD100\n");
    EXPECT_EXIT((void)transaction(), testing::ExitedWithCode(1), "connection w/ RMT was broken");
    EXPECT_EQ(client_reply(), "ER134\n");
}

TEST_F(VexdEngineDeathTest, LostClientTellsTheRemoteToClose)
{
    open_unit("plain", 0);
    close(cli);
    cli = -1;
    EXPECT_EXIT((void)transaction(), testing::ExitedWithCode(1), "");
    // The close is sent although the client is gone. No answer was queued for it, so the exit must
    // not depend on getting one.
    EXPECT_EQ(remote_got(), "C<dummy_name>\n!\n!\n");
}

// One record and then two are acknowledged to the client while they exist only in the cache.
// Leaving without a flush would lose data the client believes written, so the write has to go out
// before the close.
TEST_F(VexdEngineDeathTest, LostClientInACachedWriteSessionWritesTheGatheredData)
{
    open_unit("cached", 1);
    EXPECT_TRUE(sess.should_optimize);
    EXPECT_EQ(request("WR1024\n", "", pattern(1024)), "OK1024\n");
    EXPECT_EQ(request("WR2048\n", "", pattern(2048, 1024)), "OK2048\n");
    EXPECT_EQ(remote_got(), ""); /* gathered, not yet written */
    EXPECT_EQ(sess.cur_cache_ctrl, sess.cache_ctrl + 3);
    close(cli);
    cli = -1;
    // Answers the flush only; nothing is queued for the close that follows.
    remote_sends("A3072\n");
    EXPECT_EXIT((void)transaction(), testing::ExitedWithCode(1), "");
    EXPECT_EQ(remote_got(), "W3072\n" + pattern(3072) + "C<dummy_name>\n!\n!\n");
}

TEST_F(VexdEngine, CachedWritesAreWrittenAtCloseInOneCommand)
{
    open_unit("cached", 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(request("WR1024\n", "", pattern(1024, i * 1024)), "OK1024\n");
    EXPECT_EQ(sess.cache_size, 4096u);
    // The first answer belongs to the flush, the second to the close itself. The client gets a
    // single reply for both.
    EXPECT_EQ(request("CL\n", "A4096\nA0\n"), "OK\n");
    EXPECT_EQ(remote_got(), "W4096\n" + pattern(4096) + "C/dev/rmt/0\n");
}

// The cache holds 1024 records of 1024 bytes. With 896 gathered, 256 more would make 1152, so the
// old ones are written out first and the new ones then start at the front of the cache. The state
// is set up by hand to save sending 896 records.
TEST_F(VexdEngine, WriteThatWouldOverflowTheCacheFlushesItFirst)
{
    open_unit("cached", 1);
    /* 896 records gathered: not yet full, but a 256-record write does not fit. */
    const std::uint32_t held = 917504;
    std::string old = pattern(held);
    std::memcpy(sess.cache_data, old.data(), held);
    sess.cache_size = held;
    sess.cur_cache_ctrl = sess.cache_ctrl + 896;
    // Data, size, control cursor and the cursor's buffer pointer describe the same fill level and
    // have to be set together: 896 records, or 917504 bytes, with the next free byte right behind
    // them.
    sess.cur_cache_ctrl->databuf = sess.cache_data + held;
    std::string fresh = pattern(262144, 5);
    remote_sends("A917504\n");
    // Neither the request nor the flush can be counted on to fit the socket buffers. One thread
    // feeds the client side while another empties the remote side; otherwise the engine and the
    // test could block on each other.
    std::thread client([&] { client_sends("WR262144\n", fresh); });
    std::string got;
    // Eight bytes for "W917504\n", then the data of the flush.
    std::thread remote([&] { got = drain_remote(8 + held); });
    (void)transaction();
    client.join();
    remote.join();
    EXPECT_EQ(client_reply(), "OK262144\n");
    // Compared as a plain condition so that a failure prints the first 16 bytes and not almost a
    // megabyte.
    EXPECT_TRUE(got == "W917504\n" + old) << got.substr(0, 16);
    EXPECT_EQ(sess.cache_size, 262144u);
    EXPECT_EQ(std::memcmp(sess.cache_data, fresh.data(), fresh.size()), 0);
    EXPECT_EQ(sess.cur_cache_ctrl, sess.cache_ctrl + 256);
}

// The write and the close fail or succeed separately: 28 answers the flush, 0 the close. The
// client gets only the flush error, since that is what tells it about lost data, and the device is
// closed on both sides all the same.
TEST_F(VexdEngine, FailedFlushAtCloseIsTheOneReplyOfTheClose)
{
    open_unit("cached", 1);
    EXPECT_EQ(request("WR1024\n", "", pattern(1024)), "OK1024\n");
    client_sends("CL\n");
    remote_sends("E28\nNo space\nA0\n");
    (void)transaction();
    EXPECT_EQ(client_reply(), "ER28\n");
    EXPECT_EQ(client_rest(), "");
    EXPECT_EQ(remote_got(), "W1024\n" + pattern(1024) + "C/dev/rmt/0\n");
    EXPECT_FALSE(sess.device_open);
}

// An uncached answer may exceed the request and is then cut, but not the buffer of 1048576 bytes.
// The read-ahead asks for that whole buffer, so 1048577 is out of range there too. Once the length
// is unusable, the end of the data cannot be found, and the link has to be given up.
TEST_F(VexdEngineDeathTest, ReplyThatCannotBeFramedEndsTheSessionWith5)
{
    struct Case {
        const char *name;
        const char *unit;
        const char *request;
        std::string answer;
    } cases[] = {
        {"uncached read announcing less than nothing", "plain", "RD10\n", "A-1\n"},
        {"uncached read announcing more than fits", "plain", "RD10\n", "A1048577\n"},
        {"read-ahead announcing more than asked", "cached", "RD1024\n", "A1048577\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open_unit(c.unit, 0);
        client_sends(c.request);
        /* Only part of what the answer announces ever comes. */
        remote_sends(c.answer + pattern(100));
        EXPECT_EXIT((void)transaction(), testing::ExitedWithCode(1),
                    "reply from RMT cannot be framed, link closed");
        EXPECT_EQ(client_reply(), "ER5\n");
    }
}

// Gathered records belong on the tape before the operation takes place, so the flush goes first
// and its result decides whether the operation is sent. In the second half the only queued answer
// is the flush error, and the client gets it as the answer to its tape operation.
TEST_F(VexdEngine, TapeOperationFlushesTheWriteCacheFirst)
{
    open_unit("cached", 1);
    EXPECT_EQ(request("WR1024\n", "", pattern(1024)), "OK1024\n");
    EXPECT_EQ(request("IO268397825\n0\n1\n", "A1024\nA0\n"), "OK0\n");
    EXPECT_EQ(remote_got(), "W1024\n" + pattern(1024) + "I0\n1\n");
    EXPECT_EQ(sess.cache_size, 0u);

    /* A failed flush refuses the operation: it is not sent. */
    EXPECT_EQ(request("WR1024\n", "", pattern(1024)), "OK1024\n");
    EXPECT_EQ(request("IO268397825\n0\n1\n", "E5\nio\n"), "ER5\n");
    EXPECT_EQ(remote_got(), "W1024\n" + pattern(1024));
}

// The first read asks for the full 1048576 bytes and gets three records, a short answer that marks
// the drive's end of file. The client's view reaches that end only later: the third read gets the
// one record left, the next 0 bytes, the one after that error 6, just as without a cache.
TEST_F(VexdEngine, CachedReadsFromOneReadAhead)
{
    open_unit("cached", 0);
    std::string tape = pattern(3072);
    EXPECT_EQ(request("RD1024\n", "A3072\n" + tape), "OK1024\n");
    EXPECT_EQ(last_data, tape.substr(0, 1024));
    EXPECT_EQ(remote_got(), "R1048576\n");
    EXPECT_EQ(request("RD1024\n"), "OK1024\n");
    EXPECT_EQ(last_data, tape.substr(1024, 1024));
    /* The drive is at the end of the file: what is left is served, no refill. */
    EXPECT_EQ(request("RD2048\n"), "OK1024\n");
    EXPECT_EQ(last_data, tape.substr(2048));
    EXPECT_TRUE(sess.pseudo_at_eof);
    EXPECT_EQ(request("RD1024\n"), "OK0\n");
    EXPECT_TRUE(sess.pseudo_past_eof);
    EXPECT_EQ(request("RD1024\n"), "ER6\n");
    EXPECT_EQ(remote_got(), "");
}

// 2560 bytes are two records of 1024 and one of 512. A refused read must leave size and cursor
// untouched, so that the client can fetch the two whole records with smaller requests.
TEST_F(VexdEngine, CachedReadRefusedForAShortRecordSkipsNothing)
{
    open_unit("cached", 0);
    std::string tape = pattern(2560); /* two records and a short last one */
    /* The answer would end in the short record: refused, nothing handed over. */
    EXPECT_EQ(request("RD3072\n", "A2560\n" + tape), "ER512\n");
    EXPECT_EQ(sess.cache_size, 2560u);
    EXPECT_EQ(sess.cur_cache_ctrl, sess.cache_ctrl);
    EXPECT_EQ(request("RD1024\n"), "OK1024\n");
    EXPECT_EQ(last_data, tape.substr(0, 1024));
    EXPECT_EQ(request("RD1024\n"), "OK1024\n");
    EXPECT_EQ(last_data, tape.substr(1024, 1024));
    // Only the short record is left, so the bytes still cached equal the size noted for the record
    // at the cursor, 512.
    EXPECT_EQ(sess.cache_size, static_cast<unsigned>(sess.cur_cache_ctrl->bufsize));
    EXPECT_EQ(remote_got(), "R1048576\n");
}

// A full answer leaves the drive's end of file unmarked, so the cache may be refilled later. One
// record and then 1022 are handed out, 1046528 bytes for the second read, which leaves one of
// 1024.
TEST_F(VexdEngine, CachedReadSlidesAndRefills)
{
    open_unit("cached", 0);
    std::string first = pattern(1048576);
    // The megabyte is sent from a second thread, as it may not fit the socket buffer before the
    // engine starts reading.
    std::thread remote([&] { remote_sends("A1048576\n" + first); });
    client_sends("RD1024\n");
    (void)transaction();
    remote.join();
    EXPECT_EQ(client_reply(), "OK1024\n");
    EXPECT_EQ(client_data(1024), first.substr(0, 1024));
    EXPECT_FALSE(sess.real_at_eof);

    /* 1022 records go to the client, one is left in the cache. */
    client_sends("RD1046528\n");
    // Here the roles are swapped: the engine runs in the thread while this one empties the client
    // side, or the engine could block on its own output.
    std::thread session([&] { (void)transaction(); });
    std::string reply = client_wait(32);
    std::string got = client_wait(1046528);
    session.join();
    EXPECT_STREQ(reply.c_str(), "OK1046528\n");
    EXPECT_EQ(got, first.substr(1024, 1046528));
    EXPECT_EQ(sess.cache_size, 1024u);
    EXPECT_EQ(remote_got(), "R1048576\n");

    /* Asking for two records slides the last one to the front and refills after it. */
    EXPECT_EQ(request("RD2048\n", "A1024\n" + pattern(1024, 7)), "OK2048\n");
    EXPECT_EQ(last_data, first.substr(1047552) + pattern(1024, 7));
    // The kept record takes 1024 bytes, so the refill asks for 1048576 - 1024 = 1047552. Only 1024
    // arrive, which marks the drive's end of file.
    EXPECT_EQ(remote_got(), "R1047552\n");
    EXPECT_TRUE(sess.real_at_eof);
}

// With nothing in the cache to serve, the error goes to the client and caching is switched off for
// the unit. The second read therefore asks the remote for just 1024 bytes.
TEST_F(VexdEngine, FailedFillOfAnEmptyCacheAnswersTheErrorAndGoesOnUncached)
{
    open_unit("cached", 0);
    EXPECT_EQ(request("RD1024\n", "E5\nio\n"), "ER5\n");
    EXPECT_FALSE(sess.should_optimize);
    EXPECT_EQ(request("RD1024\n", "A1024\n" + pattern(1024)), "OK1024\n");
    EXPECT_EQ(remote_got(), "R1048576\nR1024\n");
}

// Mode 2 allows both reads and writes, and for it the engine leaves the cache out even though the
// unit is set up for one.
TEST_F(VexdEngine, CachedOpenReadWriteIsNotCached)
{
    open_unit("cached", 2);
    EXPECT_FALSE(sess.should_optimize);
    EXPECT_EQ(sess.do_ahead_amt, 1u);
    EXPECT_EQ(request("RD1024\n", "A1024\n" + pattern(1024)), "OK1024\n");
    EXPECT_EQ(remote_got(), "R1024\n");
}

// Before closing, the engine brings the drive to where the client believes it to be. On the
// non-rewinding unit, after a tape operation, that means going back to the start of the file,
// reading up to the client's position and repeating the operation. The reads ask for what remains:
// 3072, 2048 and 1024 if each gives one record, and at most one buffer at a time. If the file ends
// early, 1000 bytes and then 0 for the missing 24, the operation is not repeated and the close
// answers 512.
TEST_F(VexdEngine, CloseRepositioning)
{
    struct Case {
        const char *name;
        const char *unit;
        char prev;                      /* letter of the request before the close */
        int p_bot, p_bof, p_eof, p_pos; /* the client's view */
        int r_bot, r_bof, r_pos;        /* the drive's view */
        // One answer for each expected command, in the same order, with the data of reads
        // included.
        std::string answers;            /* the remote's answers from the close on */
        std::string commands;           /* the commands from the close on */
        int ok;                         /* 1: the close answers OK, 0: ER512 */
        const char *warning;
    } cases[] = {
        {"client at bot, drive not: rewind", "cached", 'R', 1, 1, 0, 0, 0, 0, 4096, "A0\nA0\n",
         "I5\n1\nC/dev/rmt/0\n", 1, ""},
        {"client at bof, drive not: back space", "cached", 'R', 0, 1, 0, 0, 0, 0, 4096, "A0\nA0\n",
         "I2\n1\nC/dev/rmt/0\n", 1, ""},
        {"back space answered 5 counts as done", "cached", 'R', 0, 1, 0, 0, 0, 0, 4096,
         "E5\nio\nA0\n", "I2\n1\nC/dev/rmt/0\n", 1, ""},
        {"back space answered otherwise", "cached", 'R', 0, 1, 0, 0, 0, 0, 4096, "E6\nx\nA0\n",
         "I2\n1\nC/dev/rmt/0\n", 0, ""},
        {"views agree", "cached", 'R', 0, 0, 0, 1024, 0, 0, 4096, "A0\n", "C/dev/rmt/0\n", 1, ""},
        {"middle file reset", "cachedn", 'I', 0, 0, 0, 1024, 0, 0, 4096,
         "A0\nA1024\n" + pattern(1024) + "A0\nA0\n", "I2\n1\nR1024\nI7\n1\nC/dev/rmt/0n\n", 1,
         "\nvexd: WARNING: close: unit cachedn may not be left in the proper\n"
         "position if the tape was not opened at Beginning-Of-File.\n\n"},
        {"middle file ends before the client's position", "cachedn", 'I', 0, 0, 0, 1024, 0, 0, 4096,
         "A0\nA1000\n" + pattern(1000) + "A0\nA0\n", "I2\n1\nR1024\nR24\nC/dev/rmt/0n\n", 0,
         "WARNING"},
        {"middle file reset from a drive giving a record a read", "cachedn", 'I', 0, 0, 0, 3072, 0,
         0, 4096,
         "A0\nA1024\n" + pattern(1024) + "A1024\n" + pattern(1024) + "A1024\n" + pattern(1024) +
             "A0\nA0\n",
         "I2\n1\nR3072\nR2048\nR1024\nI7\n1\nC/dev/rmt/0n\n", 1, "WARNING"},
        {"middle file reset beyond a buffer reads a buffer at a time", "cachedn", 'I', 0, 0, 0,
         2 * 1048576 + 1024, 0, 0, 3 * 1048576,
         "A0\nA1048576\n" + pattern(1048576) + "A1048576\n" + pattern(1048576) + "A1024\n" +
             pattern(1024) + "A0\nA0\n",
         "I2\n1\nR1048576\nR1048576\nR1024\nI7\n1\nC/dev/rmt/0n\n", 1, "WARNING"},
        {"no middle file reset on a rewinding unit", "cached", 'I', 0, 0, 0, 1024, 0, 0, 4096,
         "A0\n", "C/dev/rmt/0\n", 1, ""},
        {"no middle file reset after a read", "cachedn", 'R', 0, 0, 0, 1024, 0, 0, 4096, "A0\n",
         "C/dev/rmt/0n\n", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open_unit(c.unit, 0);
        // These values are set after the open, which starts the views afresh. They stand in for a
        // history of requests, so that each row can pick its own mismatch between client and
        // drive.
        sess.rmtd_dispatch_code = c.prev;
        sess.pseudo_at_bot = c.p_bot;
        sess.pseudo_at_bof = c.p_bof;
        sess.pseudo_at_eof = c.p_eof;
        sess.pseudo_pos = c.p_pos;
        sess.real_at_bot = c.r_bot;
        sess.real_at_bof = c.r_bof;
        sess.real_pos = c.r_pos;
        // The last tape operation and its count; they reappear as "I7\n1\n" in the rows where the
        // operation is repeated.
        sess.mt_op = 7;
        sess.mt_count = 1;
        client_sends("CL\n");
        remote_sends(c.answers);
        capture_stderr_begin();
        (void)transaction();
        std::string err = capture_stderr_end();
        EXPECT_EQ(remote_got(), c.commands);
        /* One reply, whatever happened; the close reaches the remote anyway. */
        std::string replies = client_rest();
        // One reply packet is 32 bytes, so a second reply of any kind would show up here as a
        // larger size.
        EXPECT_EQ(replies.size(), 32u);
        EXPECT_STREQ(replies.c_str(), c.ok ? "OK\n" : "ER512\n");
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    }
}

} // namespace
