// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/test_client_proto.cpp -- copy_lines and the request and
 * reply packets, one request at a time through the engine.
 */
#include "tests/unit/vexd/fixture.h"

#include "tests/lib/capture_output.h"

#include "tests/fakes/account/fake_account.h"
#include "tests/fakes/rcmd/fake_rcmd.h"
#include "vexd/client_proto.h"
#include "vexd/transaction.h"
#include "vexd/vexd_daemon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <sys/socket.h>

#include <string>

namespace {

// The result says how the copy ended: 1 when all n lines came with their terminator, 0 when the
// source ran out first, -1 when the text and its NUL do not fit in size. With size 4, "12\n" takes
// three bytes plus the NUL and fits, while "123\n" would need five. A short source is still copied
// as far as it goes, so a caller has to look at the result and not at the text to tell whether a
// line is missing.
TEST(VexdCopyLines, CopiesWholeLinesWithinTheArea)
{
    struct Case {
        const char *src;
        std::size_t size;
        int n;
        int result;
        const char *dst;
    } cases[] = {
        {"12\n34\n56\n", 32, 2, 1, "12\n34\n"},
        {"12\n34", 32, 2, 0, "12\n34"},
        {"", 32, 1, 0, ""},
        {"12\n", 4, 1, 1, "12\n"},
        {"123\n", 4, 1, -1, ""}, /* the NUL would not fit */
        {"12345", 4, 1, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        // The old content shows that a failing copy, or one from an empty source, still leaves a
        // terminated empty string behind and not what was there before.
        char dst[32] = "junk";
        EXPECT_EQ(copy_lines(c.src, dst, c.size, '\n', c.n), c.result);
        EXPECT_STREQ(dst, c.dst);
    }
}

// Leading blanks, one sign and trailing text are treated as atoi treats them, but a number too
// large for int stops at the nearest limit. The counts in client requests can therefore be
// absurdly long without wrapping round to a small or negative value.
TEST(VexdAtoi, ReadsAsAtoiWithoutOverflow)
{
    EXPECT_EQ(vexd_atoi("  -12x"), -12);
    EXPECT_EQ(vexd_atoi("+7\n"), 7);
    EXPECT_EQ(vexd_atoi("x1"), 0);
    EXPECT_EQ(vexd_atoi("99999999999999999999"), 2147483647);
    // The lowest int is written as a subtraction because 2147483648 does not fit in an int, so its
    // negation would have a wider type.
    EXPECT_EQ(vexd_atoi("-99999999999999999999"), -2147483647 - 1);
}

/* One request of a session: what the client gets and what the remote sees. */
struct Exchange {
    const char *name;
    const char *unit; /* opened first with open_mode, or "" */
    int open_mode;
    // Sent as the control text of one request. The lines after the two-letter name are its
    // parameters, and lines beyond the ones a command needs are ignored by a read but refused by
    // an open.
    std::string request;   /* control text */
    // Follows the control text on the same connection. A refused write has to consume it too, or
    // the next request would start in the middle of old data.
    std::string data;      /* bytes after the request */
    // May hold several answers back to back, each with its data, in the order in which the engine
    // sends its commands.
    std::string answer;    /* the remote's answer */
    std::string reply;     /* expected reply text */
    // Compared byte for byte. Numbers are parsed and written anew for the remote, so "RD +0010"
    // must come out as "R10", and in "RD10x\nC\n" neither the x nor the C line may reach the
    // remote, where a line of its own could be taken as a command.
    std::string rmt;       /* expected RMT command bytes */
    // Only the amount is compared in this table, not the content; the engine tests and the status
    // tests look at the bytes themselves.
    std::size_t data_back; /* data bytes expected after the reply */
    const char *message;   /* expected in standard error, or "" */
};

// Two letters, 29 digits and the newline make exactly 32 bytes. The newline is the byte that gets
// lost, so the count line has no end and the request is refused for a missing parameter before any
// command goes to the remote.
const std::string full_ctrl = "RD" + std::string(29, '1') + "\n"; /* 32 bytes */

/* The status text of a freshly opened uncached unit of vendor acme, up to
 * its drive part. */
const std::string fresh_view = "pos 0\nrecords 0\nbot 0\nbof 1\neof 0\npast_eof 0\ncache 0\n"
                               "cached 0\nrecord_size 0\n";
// The remote does answer with 48 bytes, but without a layout for the vendor they are not
// interpreted. The request still succeeds, with the reason given in drive_text.
const std::string acme_status = fresh_view + "drive none\ndrive_error 0\n"
                                             "drive_text no status layout known for vendor acme\n";
// A status refused by the remote does not fail the request either. Its number and text move into
// the drive part, and the client still gets OK and the engine's own view of the tape.
const std::string refused_status = fresh_view + "drive none\ndrive_error 125\n"
                                                "drive_text Inappropriate ioctl\n";

// The rows compute their lengths from the status strings above, which have to be defined first:
// objects of one source file are initialised from top to bottom. Unit, mode and request decide
// whether the remote is asked at all. A read of 1048577 bytes is one above the buffer and is
// refused locally, while a remote that gives 600 bytes for 512 is only cut. The forty zeros make
// an answer the link accepts, but "OK" followed by them would not fit the 32-byte reply packet.
const Exchange exchanges[] = {
    {"lower-case name", "", 0, "rd10\n", "", "", "ER512\n", "", 0, "invalid cmd code from vex"},
    {"SL has no remote operation", "", 0, "SL\n1\n", "", "", "ER512\n", "", 0,
     "vexd: INTERNAL ERROR: get_ctrl: invalid vexd_rmtd_dispatch_code\n"},
    {"last byte of a full control text is lost", "plain", 0, full_ctrl, "", "", "ER512\n", "", 0,
     "vexd: get_ctrl: too few parameters sent by vex\n"},
    {"read of 0 bytes", "plain", 0, "RD0\n", "", "A0\n", "OK0\n", "R0\n", 0, ""},
    {"read", "plain", 0, "RD1024\n", "", "A1024\n" + pattern(1024), "OK1024\n", "R1024\n", 1024,
     ""},
    {"remote count above the asked one is cut", "plain", 0, "RD512\n", "", "A600\n" + pattern(600),
     "OK512\n", "R512\n", 512, ""},
    {"read above the buffer", "plain", 0, "RD1048577\n", "", "", "ER22\n", "", 0, ""},
    {"read not a record multiple", "fixed", 0, "RD1000\n", "", "", "ER22\n", "", 0, ""},
    {"remote read not a record multiple", "fixed", 0, "RD1024\n", "", "A1000\n" + pattern(1000),
     "ER512\n", "R1024\n", 0, ""},
    {"read on a write-only open", "plain", 1, "RD10\n", "", "", "ER22\n", "", 0, ""},
    {"write on a read-only open drops its data", "plain", 0, "WR2000\n", pattern(2000), "",
     "ER22\n", "", 0, ""},
    {"write not a record multiple", "fixed", 1, "WR1000\n", pattern(1000), "", "ER22\n", "", 0, ""},
    {"write", "plain", 1, "WR100\n", pattern(100), "A100\n", "OK100\n", "W100\n" + pattern(100), 0,
     ""},
    {"write acknowledged in part", "plain", 1, "WR100\n", pattern(100), "A60\n", "OK60\n",
     "W100\n" + pattern(100), 0, ""},
    {"tape operation", "plain", 0, "IO268397825\n5\n1\n", "", "A0\n", "OK0\n", "I5\n1\n", 0, ""},
    {"read count with trailing text", "plain", 0, "RD10x\nC\n", "", "A10\n" + pattern(10), "OK10\n",
     "R10\n", 10, ""},
    {"read count with leading blanks and a sign", "plain", 0, "RD +0010\n", "",
     "A10\n" + pattern(10), "OK10\n", "R10\n", 10, ""},
    {"write count with trailing text", "plain", 1, "WR5x\n", "abcde", "A5\n", "OK5\n", "W5\nabcde",
     0, ""},
    {"tape operation and count with trailing text", "plain", 0, "IO268397825\n5x\n1 R9\n", "",
     "A0\n", "OK0\n", "I5\n1\n", 0, ""},
    {"tape operation numbers written anew", "plain", 0, "IO268397825\n 07\n+3\n", "", "A0\n",
     "OK0\n", "I7\n3\n", 0, ""},
    {"tape operation with another request number", "plain", 0, "IO5\n5\n1\n", "", "", "ER512\n", "",
     0, "vexd: get_ctrl: unsupported ioctl\n"},
    {"tape operation without its count", "plain", 0, "IO268397825\n5\n", "", "", "ER512\n", "", 0,
     "too few parameters"},
    {"uncached tape operation 3 is forwarded", "plain", 0, "IO268397825\n3\n2\n", "", "A0\n",
     "OK0\n", "I3\n2\n", 0, ""},
    {"cached tape operation 3 is refused", "cached", 0, "IO268397825\n3\n1\n", "", "", "ER22\n", "",
     0, ""},
    {"cached tape operation -1 is refused", "cached", 0, "IO268397825\n-1\n1\n", "", "", "ER22\n",
     "", 0, ""},
    {"success line too long for the packet", "plain", 0, "IO268397825\n7\n1\n", "",
     "A" + std::string(40, '0') + "\n", "ER512\n", "I7\n1\n", 0, "reply too long"},
    {"remote error 0", "plain", 0, "RD10\n", "", "E0\nodd\n", "ER5\n", "R10\n", 0, ""},
    {"remote error 600", "plain", 0, "RD10\n", "", "E600\nodd\n", "ER5\n", "R10\n", 0, ""},
    {"remote error 512 untranslated", "plain", 0, "RD10\n", "", "E512\nodd\n", "ER512\n", "R10\n",
     0, ""},
    {"refused close is a bare ER", "plain", 0, "CL\n", "", "E5\nbusy\n", "ER\n", "C/dev/rmt/0\n", 0,
     ""},
    {"close", "plain", 0, "CL\n", "", "A0\n", "OK\n", "C/dev/rmt/0\n", 0, ""},
    {"unknown unit", "", 0, "OPnone\n0\n", "", "", "ER6\n", "", 0, ""},
    {"open carrying an extra command", "", 0, "OPplain\n0\nR5\n", "", "", "ER22\n", "", 0, ""},
    {"open mode 3", "", 0, "OPplain\n3\n", "", "", "ER22\n", "", 0, ""},
    {"open mode with a sign", "", 0, "OPplain\n+1\n", "", "", "ER22\n", "", 0, ""},
    {"open without a mode line", "", 0, "OPplain", "", "", "ER22\n", "", 0, ""},
    {"open while open", "plain", 0, "OPplain\n0\n", "", "", "ER22\n", "", 0, ""},
    {"status", "plain", 0, "ST\n", "", "A48\n" + std::string(48, '\1'),
     "OK" + std::to_string(acme_status.size()) + "\n", "S\n", acme_status.size(), ""},
    {"status the remote refuses", "plain", 0, "ST\n", "", "E125\nInappropriate ioctl\n",
     "OK" + std::to_string(refused_status.size()) + "\n", "S\n", refused_status.size(), ""},
    {"status before an open", "", 0, "ST\n", "", "", "ER22\n", "", 0, ""},
    {"open refused by the remote", "", 0, "OPplain\n0\n", "", "E2\nnope\n", "ER2\n",
     "O/dev/rmt/0\n0\n", 0, ""},
};

class VexdPackets : public VexdTest, public ::testing::WithParamInterface<Exchange> {};

// Request and answer are both queued before transaction() runs, since one thread plays all three
// sides. Rows must therefore stay small enough for the socket buffers; larger exchanges need
// threads, as in the engine tests.
TEST_P(VexdPackets, Exchange)
{
    const Exchange &x = GetParam();
    write_file("etc/vextapetab", std_tapetab);
    start_session();
    // Rows without a unit run on a session that has no device open, which is what the tests of OP
    // and of requests before an open need.
    if (x.unit[0] != '\0')
        open_unit(x.unit, x.open_mode);
    client_sends(x.request, x.data);
    remote_sends(x.answer);
    capture_stderr_begin();
    (void)transaction();
    std::string err = capture_stderr_end();
    EXPECT_EQ(client_reply(), x.reply);
    // A short transfer shows up here as a smaller size, and surplus bytes show up in the check of
    // the rest that follows.
    EXPECT_EQ(client_data(x.data_back).size(), x.data_back);
    EXPECT_EQ(client_rest(), "");
    EXPECT_EQ(remote_got(), x.rmt);
    EXPECT_NE(err.find(x.message), std::string::npos) << err;
    /* Nothing of the request is left for the next one. */
    char c;
    // A result of -1 means that the queue is empty while the client is still connected; 0 would
    // mean that it had hung up. The peek takes nothing out of the stream.
    EXPECT_EQ(recv(sess.client_fd, &c, 1, MSG_DONTWAIT | MSG_PEEK), -1);
}

INSTANTIATE_TEST_SUITE_P(Vexd, VexdPackets, ::testing::ValuesIn(exchanges),
                         [](const testing::TestParamInfo<Exchange> &info) {
                             // Test names may hold only letters, digits and underscores, so "read
                             // of 0 bytes" becomes "read_of_0_bytes". Two rows whose names differ
                             // only in punctuation would end up with the same name, which the
                             // framework does not accept.
                             std::string n;
                             for (const char *p = info.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

class VexdProtocol : public VexdTest {};

// A count below zero gives no length to discard, so the bytes after the packet stay in the stream.
// The two bytes sent as data must still be there afterwards, and the larger buffer would reveal
// any more.
TEST_F(VexdProtocol, NegativeWriteCountDiscardsNothing)
{
    write_file("etc/vextapetab", std_tapetab);
    start_session();
    open_unit("plain", 1);
    client_sends("WR-5\n", "RD");
    (void)transaction();
    EXPECT_EQ(client_reply(), "ER22\n");
    char buf[4];
    EXPECT_EQ(recv(sess.client_fd, buf, sizeof buf, MSG_DONTWAIT), 2);
}

TEST_F(VexdProtocol, OpenRunsRmtAsDaemonOnACopyOfTheHost)
{
    write_file("etc/vextapetab", std_tapetab);
    start_session();
    open_unit("plain", 0);
    EXPECT_EQ(fake_rcmd.calls, 1);
    EXPECT_STREQ(fake_rcmd.host, "tapehost");
    EXPECT_TRUE(fake_rcmd.host_was_copy);
    // The port is handed over in network byte order, so the expected number has to be converted as
    // well.
    EXPECT_EQ(fake_rcmd.port, htons(5514));
    EXPECT_STREQ(fake_rcmd.locuser, "daemon");
    EXPECT_STREQ(fake_rcmd.remuser, "daemon");
    EXPECT_STREQ(fake_rcmd.cmd, "/usr/sbin/rmt");
    EXPECT_EQ(fake_rcmd.nodelay_calls, 1);
    EXPECT_TRUE(sess.device_open);
    // Opening a device also switches the session to the daemon account, once. The next test covers
    // the two ways in which that can fail.
    EXPECT_EQ(fake_account.calls, 1);
    EXPECT_STREQ(fake_account.user, "daemon");
}

// The account call has two kinds of failure: 0 stands for an unknown user and sets no error, -1
// comes with an errno whose text goes into the notice. Both happen after the remote link has been
// made, so the open must close that link again, leave no descriptor in the session and answer the
// client with 5.
TEST_F(VexdProtocol, OpenRefusedWhenTheSessionCannotGiveUpRoot)
{
    struct Case {
        int result;
        int fail_errno;
        const char *notice;
    } cases[] = {
        {0, 0, "vexd: NOTICE: no user daemon on this host, open refused\n"},
        {-1, EPERM,
         "vexd: NOTICE: can't become user daemon: Operation not permitted, open "
         "refused\n"},
    };
    write_file("etc/vextapetab", std_tapetab);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.notice);
        start_session();
        fake_account.result = c.result;
        fake_account.fail_errno = c.fail_errno;
        client_sends("OPplain\n0\n");
        capture_stderr_begin();
        (void)transaction();
        EXPECT_EQ(capture_stderr_end(), c.notice);
        EXPECT_EQ(client_reply(), "ER5\n");
        EXPECT_FALSE(sess.device_open);
        EXPECT_EQ(sess.rmt_fd, -1);
        EXPECT_EQ(fake_rcmd.reset_closes, 1) << "the remote link is closed unused";
        // The counter runs on across the cases, and each one expects exactly 1.
        fake_rcmd.reset_closes = 0;
        close(cli);
        close(rmt);
        close(sess.client_fd);
        std::free(sess.cache_data);
        std::free(sess.cache_ctrl);
        // Each round builds a new session in the same fixture, so the descriptors and cache
        // buffers of the last one are released by hand. Clearing them afterwards keeps a later
        // close or free from hitting the same ones twice.
        cli = rmt = rmt_peer = sess.client_fd = -1;
        sess.cache_data = nullptr;
        sess.cache_ctrl = nullptr;
    }
}

// Commands to the remote are lines, so this device name would put "R9" on a line of its own. The
// open is refused before a connection is made, as the untouched call counter shows.
TEST_F(VexdProtocol, DevicePathWithANewlineIsNotSent)
{
    write_file("etc/vextapetab", "u1 h acme \"/dev/a\nR9\" /usr/sbin 0 N\n");
    start_session();
    client_sends("OPu1\n0\n");
    remote_sends("A0\n");
    (void)transaction();
    EXPECT_EQ(client_reply(), "ER22\n");
    EXPECT_EQ(fake_rcmd.calls, 0);
}

TEST_F(VexdProtocol, OpenFailsWithoutServiceOrRemoteShell)
{
    write_file("etc/vextapetab", std_tapetab);
    start_session();
    // Makes the fake report a failed connection.
    fake_rcmd.next_fd = -1;
    client_sends("OPplain\n0\n");
    capture_stderr_begin();
    (void)transaction();
    EXPECT_EQ(capture_stderr_end(), "vexd: rmtd_open: rcmd () failed\n");
    EXPECT_EQ(client_reply(), "ER5\n");
    EXPECT_FALSE(sess.device_open);

    // Without a shell entry the port lookup fails, and its message is the only one expected. The
    // request goes through the same session as the first, which shows that a failed open leaves it
    // able to serve another.
    write_file("etc/services", "other 1/tcp\n");
    client_sends("OPplain\n0\n");
    capture_stderr_begin();
    (void)transaction();
    EXPECT_EQ(capture_stderr_end(), "vexd: rmtd_open: getservbyname: shell/tcp, unknown service\n");
    EXPECT_EQ(client_reply(), "ER5\n");
}

// Each row of the table pairs the client's number in the first column with the vendor's in its
// own: 101 becomes 5. A number that maps to 512 or to 0 is answered as 5, and one without an entry
// as 512. Without a table, as in the packet rows above, a remote 512 is passed on unchanged.
TEST_F(VexdProtocol, ErrorNumbersGoThroughTheMaps)
{
    write_file("etc/vextapetab", std_tapetab);
    write_file("etc/vexerrtab", "zu acme b c d e f g\n"
                                "5 101 0 0 0 0 0 0\n"
                                "512 102 0 0 0 0 0 0\n"
                                "0 103 0 0 0 0 0 0\n");
    start_session();
    // The table is read when the session starts, so it has to be written before that. Without the
    // maps the replies below would prove nothing about them.
    ASSERT_TRUE(sess.errno_maps_loaded);
    open_unit("plain", 0);
    struct Case {
        const char *answer;
        const char *reply;
    } cases[] = {
        {"E101\nx\n", "ER5\n"},   /* mapped */
        {"E102\nx\n", "ER5\n"},   /* mapped to 512 */
        {"E103\nx\n", "ER5\n"},   /* mapped to 0 */
        {"E999\nx\n", "ER512\n"}, /* no entry */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        client_sends("RD10\n");
        remote_sends(c.answer);
        (void)transaction();
        EXPECT_EQ(client_reply(), c.reply);
        EXPECT_EQ(remote_got(), "R10\n");
    }
}

// The longest answer the link takes is 63 bytes, counted over the status line for a success and
// over both lines for a failure: "E7\n" is 3, the text 59 and its newline 1. One byte more ends
// the session, as the death test below shows.
TEST_F(VexdProtocol, RemoteAnswerLengths)
{
    write_file("etc/vextapetab", std_tapetab);
    start_session();
    open_unit("plain", 0);
    struct Case {
        std::string answer;
        const char *reply;
    } cases[] = {
        {"A" + std::string(60, '0') + "7\n", "OK7\n"},   /* 63 bytes: accepted */
        {"E7\n" + std::string(59, 'x') + "\n", "ER7\n"}, /* 63 bytes in all */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        client_sends("RD7\n");
        // The second letter of the reply, K or R, tells the two cases apart. Only a successful
        // read is followed by data; after a failure those seven bytes would be left in the stream.
        remote_sends(c.answer + (c.reply[1] == 'K' ? "1234567" : ""));
        (void)transaction();
        EXPECT_EQ(client_reply(), c.reply);
        EXPECT_EQ(client_rest(), c.reply[1] == 'K' ? "1234567" : "");
        EXPECT_EQ(remote_got(), "R7\n");
    }
}

using VexdProtocolDeathTest = VexdProtocol;

/* An answer the link cannot frame is never taken as a failure of the
 * request: the next answer would then be taken for the next request's. */
TEST_F(VexdProtocolDeathTest, AnswerThatCannotBeFramedEndsTheSessionWith5)
{
    // Most answers are followed by a second, well-formed one. An engine that merely failed the
    // request would read that one as the answer to the next command. The string with the NUL needs
    // its length spelled out, 6 bytes, because construction from a plain literal would stop at the
    // NUL.
    struct Case {
        const char *name;
        const char *unit;
        int mode;
        const char *request;
        std::string data;
        std::string answer;
        const char *message;
    } cases[] = {
        {"success line of 64 bytes", "plain", 0, "RD7\n", "",
         "A" + std::string(61, '0') + "7\nA7\n1234567", "too large reply from RMT"},
        {"failure text making 64 bytes", "plain", 0, "RD7\n", "",
         "E4\n" + std::string(60, 'x') + "\nA0\n", "too large reply from RMT"},
        {"answer holding a NUL", "plain", 1, "WR5\n", "abcde", std::string("A\0\nA5\n", 6),
         "vexd: rmtd_write: rmtd_reply: NUL byte in reply from RMT\n"},
        {"another status letter", "plain", 0, "RD10\n", "", "X10\nA0\n",
         "vexd: rmtd_read: rmtd_reply: invalid reply status from RMT\n"},
        {"write acknowledged for more than was sent", "plain", 1, "WR100\n", pattern(100), "A101\n",
         "write reply acknowledges more than was sent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The exit happens in a child process that shares the sockets but not the memory, so
        // afterwards the parent's session no longer matches the streams. Every case therefore
        // starts from a new fixture; the framework does the first SetUp and the last TearDown.
        TearDown();
        SetUp();
        write_file("etc/vextapetab", std_tapetab);
        start_session();
        open_unit(c.unit, c.mode);
        client_sends(c.request, c.data);
        remote_sends(c.answer);
        EXPECT_EXIT((void)transaction(), testing::ExitedWithCode(1), c.message);
        // Written by the child before it exited, and readable here because both processes hold the
        // same connection.
        EXPECT_EQ(client_reply(), "ER5\n");
    }
}

/* Linux's tape status on x86-64: five 64-bit fields, the file and block
 * numbers as 32-bit ones, little-endian. */
static std::string linux_status(long long type, long long dsreg, long long gstat, long long erreg,
                                int fileno, int blkno)
{
    // Bytes 8 to 15, the residual count, are not written below and stay zero, which the status
    // text shows as "resid 0".
    std::string st(48, '\0');
    // Stores the lowest byte first and shifts the rest down. The value 0x25000400 in 8 bytes
    // becomes 00 04 00 25 followed by four zeros.
    auto put = [&st](std::size_t at, unsigned long long v, int width) {
        for (int i = 0; i < width; ++i, v >>= 8)
            st[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    };
    put(0, static_cast<unsigned long long>(type), 8);
    put(16, static_cast<unsigned long long>(dsreg), 8);
    put(24, static_cast<unsigned long long>(gstat), 8);
    put(32, static_cast<unsigned long long>(erreg), 8);
    put(40, static_cast<unsigned int>(fileno), 4);
    // Going through unsigned int keeps -1 at 32 bits, so that four bytes of ff are stored.
    put(44, static_cast<unsigned int>(blkno), 4);
    return st;
}

TEST_F(VexdProtocol, StatusReadsLinuxStatusAndLeavesTheCacheAlone)
{
    write_file("etc/vextapetab", "lin tapehost linux /dev/rmt/0 /usr/sbin 1024 Y\n");
    start_session();
    open_unit("lin", 0);
    /* One read fills the cache with three records and hands out one. */
    client_sends("RD1024\n");
    remote_sends("A3072\n" + pattern(3072));
    (void)transaction();
    EXPECT_EQ(client_reply(), "OK1024\n");
    EXPECT_EQ(client_data(1024), pattern(1024));
    (void)remote_got();

    client_sends("ST\n");
    remote_sends("A48\n" + linux_status(114, 0x25000400, 0x81000000, 2, 3, -1));
    (void)transaction();
    // Position and record count are the client's: one record was handed out, and two of the three
    // fetched are still cached. The drive's registers are printed as unsigned decimals, so
    // 0x81000000 appears as 2164260864 and not as a negative number.
    const std::string text = "pos 1024\nrecords 1\nbot 0\nbof 0\neof 0\npast_eof 0\ncache 1\n"
                             "cached 2\nrecord_size 1024\ndrive linux\ntype 114\nresid 0\n"
                             "dsreg 620758016\ngstat 2164260864\nerreg 2\nfileno 3\nblkno -1\n";
    EXPECT_EQ(client_reply(), "OK" + std::to_string(text.size()) + "\n");
    EXPECT_EQ(client_data(text.size()), text);
    EXPECT_EQ(remote_got(), "S\n");

    /* The next read is served from the cache, the remote untouched. */
    client_sends("RD1024\n");
    (void)transaction();
    EXPECT_EQ(client_reply(), "OK1024\n");
    // The second argument is the offset in the pattern, so this is the second record. A status
    // that had disturbed the cache would show here as wrong data or as a new command to the
    // remote.
    EXPECT_EQ(client_data(1024), pattern(1024, 1024));
    EXPECT_EQ(remote_got(), "");
}

// A status of a length other than 48 bytes is not interpreted but is still read in full, to keep
// the link in step. An announced length beyond what the engine will take cannot be skipped that
// way, so the session ends.
TEST_F(VexdProtocol, StatusOfAnotherLengthOrAnnouncingTooMuch)
{
    write_file("etc/vextapetab", "lin tapehost linux /dev/rmt/0 /usr/sbin 0 N\n");
    start_session();
    open_unit("lin", 0);
    client_sends("ST\n");
    remote_sends("A300\n" + std::string(300, 'x'));
    (void)transaction();
    std::string reply = client_reply();
    // Stops the test here on a failure, because the length is parsed from the text after "OK".
    ASSERT_EQ(reply.substr(0, 2), "OK");
    std::string text = client_data(static_cast<std::size_t>(std::atoi(reply.c_str() + 2)));
    EXPECT_NE(text.find("drive none\ndrive_error 0\ndrive_text status of 300 bytes"),
              std::string::npos)
        << text;
    /* Everything the remote sent was taken: nothing is left for the next answer. */
    char c;
    EXPECT_EQ(recv(rmt_peer, &c, 1, MSG_DONTWAIT), -1);
    client_sends("ST\n");
    remote_sends("A99999999\n");
    capture_stderr_begin();
    EXPECT_EXIT((void)transaction(), testing::ExitedWithCode(1), "");
    (void)capture_stderr_end();
}

} // namespace
