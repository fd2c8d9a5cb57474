// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/test_rmt_link.cpp -- the remote link made both ways: rcmd
 * to the remote shell service, and the remote shell program of -r on a
 * socket pair.  The cases that differ only in how the link is made run over
 * both (a table of the two transports); the program's own argument list,
 * checks and failures follow.
 */
#include "tests/unit/vexd/fixture.h"

#include "tests/lib/capture_output.h"

#include "tests/fakes/rcmd/fake_rcmd.h"
#include "vexd/rmt_link.h"
#include "vexd/transaction.h"
#include "vexd/vexd_daemon.h"

#include <cerrno>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The name becomes the end of the generated test names, so it must be unique in the table and hold
// just letters, digits and underscores, which is what gtest accepts there.
struct Transport {
    const char *name;
    const char *program; /* -r value, null for rcmd */
};

const Transport transports[] = {
    {"rcmd", nullptr},
    {"ssh", "/usr/bin/ssh"},
};

// Runs each case once for every row of the table. The cases share their requests and replies;
// where the transports differ, over_program() picks the expected count or message.
class VexdLink : public VexdTest, public ::testing::WithParamInterface<Transport> {
  protected:
    void SetUp() override
    {
        VexdTest::SetUp();
        write_file("etc/vextapetab", std_tapetab);
        // The transport has to be set before the first open request, because the link is made
        // while that request is handled and not by start_session().
        sess.rmt_program = GetParam().program;
        start_session();
    }
    bool over_program() const
    {
        return GetParam().program != nullptr;
    }
    /* One request; returns the reply text. */
    std::string request(const std::string &ctrl, const std::string &answer = "")
    {
        // The request and the remote's answer are both queued before transaction() runs. The test
        // has one thread, so nothing could supply the answer while the daemon waits for it.
        client_sends(ctrl);
        remote_sends(answer);
        (void)transaction();
        return client_reply();
    }
};

TEST_P(VexdLink, OpenMakesOneLinkAndCloseEndsIt)
{
    open_unit("plain", 0);
    EXPECT_EQ(fake_rcmd.calls, over_program() ? 0 : 1);
    EXPECT_EQ(fake_rcmd.spawns, over_program() ? 1 : 0);
    EXPECT_EQ(sess.rmt_pid, over_program() ? fake_rcmd_pid : 0);
    // The client asks for 10 bytes and the remote has 3: "A3" becomes "OK3", and the three bytes
    // follow the reply on the client's socket.
    EXPECT_EQ(request("RD10\n", "A3\nabc"), "OK3\n");
    EXPECT_EQ(client_data(3), "abc");
    EXPECT_EQ(request("CL\n", "A0\n"), "OK\n");
    // RD10 goes out as R10, and CL as C with the device path from the table. The open's own
    // request is not in this text.
    EXPECT_EQ(remote_got(), "R10\nC/dev/rmt/0\n");
    rmtd_end();
    EXPECT_EQ(sess.rmt_fd, -1);
    /* rcmd's link closes with a reset; the program is reaped. */
    EXPECT_EQ(fake_rcmd.reset_closes, over_program() ? 0 : 1);
    EXPECT_EQ(fake_rcmd.reaps, over_program() ? 1 : 0);
    EXPECT_EQ(fake_rcmd.reaped_pid, over_program() ? fake_rcmd_pid : 0);
    EXPECT_EQ(sess.rmt_pid, 0);
    rmtd_end(); /* a second end finds nothing left */
    EXPECT_EQ(fake_rcmd.reaps, over_program() ? 1 : 0);
}

TEST_P(VexdLink, RemoteRefusalOfTheOpenEndsTheSession)
{
    // The remote's number reaches the client as ER2; its message line is read but not passed on.
    EXPECT_EQ(request("OPplain\n0\n", "E2\nNo such file\n"), "ER2\n");
    EXPECT_FALSE(sess.device_open);
    EXPECT_GE(sess.rmt_fd, 0); /* the link is ended with the session */
}

TEST_P(VexdLink, LinkThatFailsToComeUpFailsTheOpenWith5)
{
    // The two links fail at different points. The program is started and its socket then gives end
    // of file at the first read, while rcmd itself returns no descriptor.
    if (over_program())
        close(rmt); /* the program ends before any answer */
    else
        fake_rcmd.next_fd = -1;
    rmt = -1;
    // A wait status holds the exit code in its second byte, so 255 << 8 reads as "exit status
    // 255". It matters just for the program, as rcmd has no process to reap.
    fake_rcmd.reap_status = 255 << 8;
    client_sends("OPplain\n0\n");
    capture_stderr_begin();
    (void)transaction();
    std::string err = capture_stderr_end();
    EXPECT_EQ(client_reply(), "ER5\n");
    EXPECT_FALSE(sess.device_open);
    EXPECT_EQ(sess.rmt_fd, -1);
    EXPECT_EQ(sess.rmt_pid, 0);
    if (over_program()) {
        EXPECT_EQ(err, "vexd: NOTICE: rmtd_open: /usr/bin/ssh to host tapehost failed "
                       "(exit status 255)\n");
        EXPECT_EQ(fake_rcmd.reaps, 1);
    } else {
        EXPECT_EQ(err, "vexd: rmtd_open: rcmd () failed\n");
    }
}

using VexdLinkDeathTest = VexdLink;

TEST_P(VexdLinkDeathTest, LinkLostLaterGives134AndEndsTheLink)
{
    // The unit is opened once in the parent. Each EXPECT_EXIT below runs transaction() in a child
    // process, so the exit there leaves the parent's session open for the next case.
    open_unit("plain", 0);
    struct Case {
        const char *name;
        std::string answer; /* what the remote sends before it goes */
    } cases[] = {
        {"before the answer", ""},
        {"inside read data", "A100\nonly-a-few"},
        {"inside an error answer", "E5\nI/O"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // A fresh socket pair takes the place of the link in each round, since the one before has
        // been read to its end.
        sess.rmt_fd = pair[1];
        ASSERT_EQ(send(pair[0], c.answer.data(), c.answer.size(), 0),
                  static_cast<ssize_t>(c.answer.size()));
        // Shutting down just the sending side lets the daemon read the queued answer and then end
        // of file. The pair still accepts the daemon's own request; a full close would make that
        // write fail first.
        shutdown(pair[0], SHUT_WR);
        client_sends("RD100\n");
        // The cases stop the answer at different places: with no byte at all, after 10 of the 100
        // bytes promised by A100, and within the message line that follows E5.
        EXPECT_EXIT((void)transaction(), testing::ExitedWithCode(1),
                    "connection w/ RMT was broken");
        // The child shares the client socket with the parent, so its reply can be read here, and
        // the request it consumed is gone before the next round.
        EXPECT_EQ(client_reply(), "ER134\n");
        close(pair[0]);
        close(pair[1]);
    }
    // The last pair is closed, so the session must not keep its old descriptor number.
    sess.rmt_fd = -1;
}

INSTANTIATE_TEST_SUITE_P(Transports, VexdLink, ::testing::ValuesIn(transports),
                         [](const auto &info) { return std::string(info.param.name); });
// The alias is a suite of its own to gtest and needs its own instantiation. Its name ends in
// DeathTest, which makes gtest run it ahead of the ordinary suites.
INSTANTIATE_TEST_SUITE_P(Transports, VexdLinkDeathTest, ::testing::ValuesIn(transports),
                         [](const auto &info) { return std::string(info.param.name); });

/* The program's own side of the link. */
class VexdProgram : public VexdTest {
  protected:
    // Called by each test in place of a SetUp, because the program, and at times the table, differ
    // from test to test.
    void start(const char *program, const std::string &tapetab = std_tapetab)
    {
        write_file("etc/vextapetab", tapetab);
        sess.rmt_program = program;
        start_session();
    }
};

TEST_F(VexdProgram, ArgumentsAreDaemonHostAndRmtWithBatchModeForSsh)
{
    // The BatchMode option depends on the last part of the path being exactly "ssh": /opt/x/ssh
    // gets it, /usr/bin/sshx does not.
    struct Case {
        const char *program;
        int debug;
        const char *argv;
        int err_fd;
    } cases[] = {
        {"/usr/bin/ssh", 0, "/usr/bin/ssh -o BatchMode=yes -l daemon tapehost /usr/sbin/rmt", 2},
        {"/opt/x/ssh", 1, "/opt/x/ssh -o BatchMode=yes -l daemon tapehost /usr/sbin/rmt", 1},
        {"/usr/bin/rsh", 0, "/usr/bin/rsh -l daemon tapehost /usr/sbin/rmt", 2},
        {"/usr/bin/sshx", 0, "/usr/bin/sshx -l daemon tapehost /usr/sbin/rmt", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        start(c.program);
        sess.debug_level = c.debug;
        // Debug level 1 writes its trace to stdout, which is kept out of the test's own output.
        capture_stdout_begin();
        open_unit("plain", 0);
        (void)capture_stdout_end();
        EXPECT_STREQ(fake_rcmd.argv, c.argv);
        /* Its error output goes through the relay's pipe (to the console
         * in daemon mode, the trace else), never straight to either. */
        EXPECT_NE(fake_rcmd.err_fd, c.err_fd);
        // Differing from err_fd alone would also hold for some unrelated descriptor, so the pipe
        // is checked as well.
        EXPECT_TRUE(fake_rcmd.err_is_pipe);
        /* It gets daemon's environment, none of the daemon's own. */
        const struct passwd *pw = getpwnam("daemon");
        // The home directory of daemon varies between systems, so the expected text is built from
        // the password entry.
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(std::string(fake_rcmd.envp),
                  std::string("PATH=/usr/bin:/bin HOME=") + pw->pw_dir + " LOGNAME=daemon LANG=C");
        EXPECT_EQ(fake_rcmd.calls, 0);
        // The rest of the loop undoes start() and open_unit() by hand, as the fixture is set up
        // once for all rows. The link is ended first, while its descriptor and pid are still in
        // the session; then sockets, caches and the fake's counts are cleared.
        rmtd_end();
        close(cli);
        close(sess.client_fd);
        cli = sess.client_fd = -1;
        std::free(sess.cache_data);
        std::free(sess.cache_ctrl);
        sess.cache_data = nullptr;
        sess.cache_ctrl = nullptr;
        close(rmt);
        rmt = -1;
        fake_rcmd = {};
    }
}

TEST_F(VexdProgram, HostOrDirectoryThatCouldChangeTheCommandIsRefused)
{
    // A host starting with "-" would be read as an option, and the remote shell would act on ";"
    // or "$(id)". The directory must also start with "/", and the quoted row shows that a blank
    // inside one word is refused too.
    struct Case {
        const char *line;
        const char *msg;
    } cases[] = {
        {"u -oProxyCommand=sh acme /dev/rmt/0 /usr/sbin 0 N\n", "host name"},
        {"u root@tapehost acme /dev/rmt/0 /usr/sbin 0 N\n", "host name"},
        {"u tape;host acme /dev/rmt/0 /usr/sbin 0 N\n", "host name"},
        {"u tapehost acme /dev/rmt/0 /usr/sbin;reboot 0 N\n", "rmt directory"},
        {"u tapehost acme /dev/rmt/0 /usr/$(id) 0 N\n", "rmt directory"},
        {"u tapehost acme /dev/rmt/0 usr/sbin 0 N\n", "rmt directory"},
        {"u tapehost acme /dev/rmt/0 \"/usr/s bin\" 0 N\n", "rmt directory"},
    };
    start("/usr/bin/ssh");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The table is read again at each open, so one session serves all the rows.
        write_file("etc/vextapetab", c.line);
        client_sends("OPu\n0\n");
        capture_stderr_begin();
        (void)transaction();
        std::string err = capture_stderr_end();
        EXPECT_EQ(client_reply(), "ER5\n");
        EXPECT_EQ(err,
                  std::string("vexd: rmtd_open: ") + c.msg + " not usable with /usr/bin/ssh\n");
        // The refusal comes before anything is started, so the count stays 0 through all rows.
        EXPECT_EQ(fake_rcmd.spawns, 0);
        EXPECT_EQ(sess.rmt_fd, -1);
    }
}

TEST_F(VexdProgram, ProgramThatCannotBeStartedFailsTheOpen)
{
    start("/usr/bin/ssh");
    fake_rcmd.spawn_errno = EAGAIN;
    client_sends("OPplain\n0\n");
    capture_stderr_begin();
    (void)transaction();
    EXPECT_EQ(capture_stderr_end(),
              "vexd: NOTICE: rmtd_open: /usr/bin/ssh to host tapehost failed (cannot be "
              "started: Resource temporarily unavailable)\n");
    EXPECT_EQ(client_reply(), "ER5\n");
    // A failed start leaves no process, so there is nothing to wait for.
    EXPECT_EQ(fake_rcmd.reaps, 0);
}

TEST_F(VexdProgram, EndOfTheProgramIsNamedInTheNotice)
{
    // These are raw wait statuses: an exit code sits in the second byte, a bare number such as
    // SIGKILL means death by that signal, and -1 stands for a reap that got no status.
    struct Case {
        int status;
        const char *how;
    } cases[] = {
        {255 << 8, "exit status 255"},
        {127 << 8, "exit status 127"},
        {SIGKILL, "signal 9"},
        {-1, "ended, no status"},
    };
    start("/usr/bin/rsh");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // With the peer closed before the open, the daemon meets end of file in place of an answer
        // and goes on to reap the program.
        close(pair[0]);
        fake_rcmd.next_fd = pair[1];
        fake_rcmd.reap_status = c.status;
        client_sends("OPplain\n0\n");
        capture_stderr_begin();
        (void)transaction();
        EXPECT_EQ(capture_stderr_end(),
                  std::string("vexd: NOTICE: rmtd_open: /usr/bin/rsh to host tapehost failed (") +
                      c.how + ")\n");
        EXPECT_EQ(client_reply(), "ER5\n");
    }
}

} // namespace
