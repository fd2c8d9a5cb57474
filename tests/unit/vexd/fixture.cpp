// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/fixture.cpp -- scratch root and socket pairs for vexd tests.
 */
#include "tests/unit/vexd/fixture.h"

#include "tests/fakes/account/fake_account.h"
#include "tests/fakes/rcmd/fake_rcmd.h"
#include "vexd/transaction.h"
#include "vexd/vexd_daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs a vexd session inside the test process, with socket pairs as its client and remote. SetUp
// makes the root and the default state, the test writes its tables, and start_session connects the
// session. Requests and answers are queued before transaction() runs, and the replies are read
// back through the shared drain helper. The session and the fakes are globals, so SetUp gives each
// test fresh ones.
const char *const std_tapetab = "# unit host vendor device dir recsize optimize\n"
                                "plain   tapehost acme /dev/rmt/0 /usr/sbin 0    N\n"
                                "fixed   tapehost acme /dev/rmt/0 /usr/sbin 1024 N\n"
                                "cached  tapehost acme /dev/rmt/0 /usr/sbin 1024 Y\n"
                                "cachedn tapehost acme /dev/rmt/0n /usr/sbin 1024 Y\n"
                                "small   tapehost acme /dev/rmt/0 /usr/sbin 512  Y\n";

// Byte i depends only on from + i, so a later piece of a long pattern can be made on its own:
// pattern(3, 25) is "zab".
std::string pattern(std::size_t n, std::size_t from)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (from + i) % 26);
    return s;
}

void VexdTest::SetUp()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vexd-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("ORVIX_ROOT", root.c_str(), 1);
    mkdir((root + "/etc").c_str(), 0755);
    write_file("etc/services", "shell 5514/tcp cmd\n");
    session_defaults();
    fake_rcmd = {};
    fake_rcmd.next_fd = -1;
    fake_account = {};
    fake_account.result = 1;
}

void VexdTest::TearDown()
{
    for (int fd : {cli, rmt, sess.client_fd})
        if (fd >= 0)
            close(fd);
    // The session may own rmt_peer by now. It is closed directly only if sess holds no remote
    // descriptor and the fake counted neither a reset close nor a reap, because a second close
    // could hit a reused number.
    if (sess.rmt_fd >= 0)
        close(sess.rmt_fd);
    else if (fake_rcmd.reset_closes == 0 && fake_rcmd.reaps == 0 && rmt_peer >= 0)
        close(rmt_peer);
    std::free(sess.cache_data);
    std::free(sess.cache_ctrl);
    sess = {};
    std::string cmd = "rm -rf '" + root + "'";
    // A failed mkdtemp leaves root empty, but its ASSERT has then failed the test, so no rm runs.
    if (!HasFailure())
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    else
        std::fprintf(stderr, "scratch root kept: %s\n", root.c_str());
    unsetenv("ORVIX_ROOT");
}

void VexdTest::write_file(const std::string &rel, const std::string &text)
{
    // SetUp makes only etc, so any other directory in rel must exist first. An earlier file of
    // that name is replaced.
    std::string path = root + "/" + rel;
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void VexdTest::start_session(unsigned cache_size)
{
    int c[2];
    int r[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, r), 0);
    cli = c[0];
    rmt = r[0];
    rmt_peer = r[1];
    for (int fd : {rmt, rmt_peer}) {
        // 4 << 20 is 4194304 bytes. A send that did not fit would block the only thread. The
        // kernel may grant less, and the result is not checked.
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sess.max_cache_size = cache_size;
    session_setup(c[1]);
    fake_rcmd.next_fd = rmt_peer;
}

void VexdTest::client_sends(const std::string &ctrl, const std::string &data)
{
    std::string pkt = ctrl;
    // Pads or cuts to 32 bytes: "CL\n" gains 29 zeros, while a longer request loses its end.
    pkt.resize(32, '\0');
    pkt += data;
    ASSERT_EQ(send(cli, pkt.data(), pkt.size(), 0), static_cast<ssize_t>(pkt.size()));
}

void VexdTest::remote_sends(const std::string &bytes)
{
    ASSERT_EQ(send(rmt, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

/* Reads up to n bytes that are already there (non-blocking). */
static std::string drain(int fd, std::size_t n, bool exact)
{
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        // Asking only for what is missing leaves the bytes of the next reply in the socket.
        std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t got = recv(fd, buf, want, exact ? 0 : MSG_DONTWAIT);
        // End of stream, an error or, without waiting, an empty socket ends the loop, so the
        // result can be shorter than n.
        if (got <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

std::string VexdTest::client_reply()
{
    std::string pkt = drain(cli, 32, false);
    if (pkt.size() != 32)
        return pkt.empty() ? "" : "<short packet>";
    // Building from c_str() stops at the first NUL and so drops the padding.
    return std::string(pkt.c_str());
}

std::string VexdTest::client_data(std::size_t n)
{
    return drain(cli, n, false);
}

// Blocks for as long as fewer than n bytes have come and the session's end stays open.
std::string VexdTest::client_wait(std::size_t n)
{
    return drain(cli, n, true);
}

std::string VexdTest::drain_remote(std::size_t n)
{
    return drain(rmt, n, true);
}

std::string VexdTest::remote_got()
{
    return drain(rmt, SIZE_MAX, false);
}

std::string VexdTest::client_rest()
{
    return drain(cli, SIZE_MAX, false);
}

void VexdTest::open_unit(const std::string &unit, int mode)
{
    // Both sides are queued first because transaction() runs in this same thread. The device names
    // expected below are those of std_tapetab.
    client_sends("OP" + unit + "\n" + std::to_string(mode) + "\n");
    remote_sends("A0\n");
    (void)transaction();
    EXPECT_EQ(client_reply(), "OK\n");
    EXPECT_EQ(remote_got(), "O/dev/rmt/0" + std::string(unit == "cachedn" ? "n" : "") + "\n" +
                                std::to_string(mode) + "\n");
}
