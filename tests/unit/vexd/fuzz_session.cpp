// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/fuzz_session.cpp -- socket pairs and peer threads for the
 * vexd fuzz harnesses.
 */
#include "tests/unit/vexd/fuzz_session.h"

#include "tests/fakes/account/fake_account.h"
#include "tests/fakes/rcmd/fake_rcmd.h"
#include "vexd/vexd_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs a session for a fuzz harness in the calling thread while peer threads feed and drain the
// other ends of its sockets. fuzz_start prepares the root and the global state and starts the
// peers, the harness runs its transactions, and fuzz_finish shuts the connections, joins the
// threads and frees the buffers. The peers write client_got and remote_got without a lock, so
// these may be read only after fuzz_finish. fuzz_check_replies then walks the client's stream.
static const char tapetab[] = "plain   tapehost acme /dev/rmt/0 /usr/sbin 0    N\n"
                              "fixed   tapehost acme /dev/rmt/0 /usr/sbin 1024 N\n"
                              "cached  tapehost acme /dev/rmt/0 /usr/sbin 1024 Y\n"
                              "cachedn tapehost acme /dev/rmt/0n /usr/sbin 1024 Y\n"
                              "small   tapehost acme /dev/rmt/0 /usr/sbin 512  Y\n"
                              "linst   tapehost linux /dev/rmt/0 /usr/sbin 0   N\n";

static void put(const std::string &path, const char *text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    // fputs may only fill the buffer, so a failed write can first show at fclose.
    if (f == nullptr || std::fputs(text, f) < 0 || std::fclose(f) != 0)
        std::abort();
}

const char *fuzz_root()
{
    // Static, so the returned pointer stays valid. The made flag has no lock, so calls must not
    // overlap.
    static char root[] = "/tmp/orvix-vexfuzz-XXXXXX";
    static bool made = false;
    if (!made) {
        if (mkdtemp(root) == nullptr)
            std::abort();
        std::string etc = std::string(root) + "/etc";
        mkdir(etc.c_str(), 0755);
        put(etc + "/vextapetab", tapetab);
        put(etc + "/services", "shell 5514/tcp cmd\n");
        made = true;
    }
    return root;
}

std::string fuzz_packet(const std::string &text)
{
    std::string p = text.substr(0, 32);
    p.resize(32, '\0');
    return p;
}

/* Sends `first`, then zeros (or `tail` over and over, when it is not empty)
 * until the other end stops reading. */
static void feed(int fd, std::string first, std::string tail)
{
    std::size_t at = 0;
    while (at < first.size()) {
        // MSG_NOSIGNAL turns a send to a closed end into an error; SIGPIPE would by default end
        // the whole process.
        ssize_t n = send(fd, first.data() + at, first.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += static_cast<std::size_t>(n);
    }
    static const char zeros[65536] = {};
    std::string block;
    // Adds whole tails until the block holds at least 65536 bytes, so the next block starts on a
    // tail boundary: "A0\n" is repeated 21846 times, giving 65538 bytes.
    while (!tail.empty() && block.size() < sizeof zeros)
        block += tail;
    const char *rest = block.empty() ? zeros : block.data();
    std::size_t len = block.empty() ? sizeof zeros : block.size();
    while (send(fd, rest, len, MSG_NOSIGNAL) > 0) {
    }
}

/* Takes everything until the end of the stream. */
static void drain(int fd, std::string *out)
{
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        out->append(buf, static_cast<std::size_t>(n));
}

void fuzz_start(fuzz_session &fs, fuzz_remote_fn remote)
{
    setenv("ORVIX_ROOT", fuzz_root(), 1);
    /* Blocked before the peers start, so that they inherit it too. */
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    (void)pthread_sigmask(SIG_BLOCK, &alarm_only, &fs.oldmask);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fs.cli) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM, 0, fs.rmt) != 0)
        std::abort();
    session_defaults();
    fake_rcmd = {};
    fake_rcmd.next_fd = fs.rmt[1];
    fake_account = {};
    fake_account.result = 1;
    session_setup(fs.cli[1]);
    // The thread gets its own copy of client_feed, so later changes to it have no effect. The
    // drain gets a pointer into fs, which must therefore stay in place until fuzz_finish.
    fs.threads[0] = std::thread(feed, fs.cli[0], fs.client_feed, std::string());
    fs.threads[1] = std::thread(drain, fs.cli[0], &fs.client_got);
    if (remote != nullptr) {
        fs.threads[2] = std::thread(remote, fs.rmt[0], &fs);
    } else {
        /* The feed runs beside the drain, on a descriptor of its own. */
        int dup_fd = dup(fs.rmt[0]);
        if (dup_fd < 0)
            std::abort();
        // dup_fd is captured by value because the variable is gone once this block ends, while the
        // thread runs on.
        fs.threads[2] = std::thread([&fs, dup_fd]() {
            std::thread f(feed, dup_fd, fs.remote_feed, fs.remote_tail);
            drain(fs.rmt[0], &fs.remote_got);
            // The shutdown that ends the drain also makes the feed's send fail, so this join
            // returns. Closing dup_fd earlier could let the feed write to a reused number.
            f.join();
            close(dup_fd);
        });
    }
}

void fuzz_finish(fuzz_session &fs)
{
    /* The session's ends go quiet: the peers see the end of the stream
     * after the last byte sent, and their sends fail. */
    (void)shutdown(fs.cli[1], SHUT_RDWR);
    (void)shutdown(fs.rmt[1], SHUT_RDWR);
    // The joins come before the closes, so no peer still uses a descriptor whose number could be
    // given out again.
    for (std::thread &t : fs.threads)
        if (t.joinable())
            t.join();
    for (int fd : {fs.cli[0], fs.cli[1], fs.rmt[0], fs.rmt[1]})
        if (fd >= 0)
            close(fd);
    std::free(sess.cache_data);
    std::free(sess.cache_ctrl);
    sess = {};
    unsetenv("ORVIX_ROOT");
    (void)pthread_sigmask(SIG_SETMASK, &fs.oldmask, nullptr);
}

int fuzz_check_replies(const std::string &got, int read_at, long asked)
{
    int broken = 0;
    std::size_t at = 0;
    for (int i = 0; at < got.size(); i++) {
        // Once the framing is lost, the rest cannot be judged, so the walk stops with one more
        // broken rule.
        if (got.size() - at < 32)
            return broken + 1;
        const char *pkt = got.data() + at;
        std::size_t len = strnlen(pkt, 32);
        at += 32;
        // A length of 32 means there is no NUL in the packet. The shortest valid texts, "OK\n" and
        // "ER\n", have 3 bytes.
        if (len == 32 || len < 3 || pkt[len - 1] != '\n')
            return broken + 1;
        std::string text(pkt, len);
        if (text.compare(0, 2, "ER") == 0) {
            if (text != "ER\n") {
                char *end = nullptr;
                long e = std::strtol(text.c_str() + 2, &end, 10);
                // "ER512\n" passes and "ER513\n" counts as one broken rule. The walk goes on,
                // since the next packet still starts 32 bytes later.
                broken += *end != '\n' || e < 1 || e > 512;
            }
            continue;
        }
        if (text.compare(0, 2, "OK") != 0)
            return broken + 1;
        // Errors count in the index too, but an error at read_at has already moved on and carries
        // no data.
        if (i == read_at && asked >= 0) {
            char *end = nullptr;
            long n = std::strtol(text.c_str() + 2, &end, 10);
            // For "OK100\n" with asked at 2048, 100 more bytes must follow, and they are skipped.
            // A bare "OK\n" reads as 0. Surplus data would be taken for the next packet and
            // checked as one.
            if (*end != '\n' || n < 0 || n > asked || got.size() - at < static_cast<std::size_t>(n))
                return broken + 1;
            at += static_cast<std::size_t>(n);
        }
    }
    return broken;
}
