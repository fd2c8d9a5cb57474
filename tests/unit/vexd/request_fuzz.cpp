// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/request_fuzz.cpp -- one client request against a strict
 * fake RMT server.
 *
 * Inputs whose first byte is 0xF0 or more send the request before any open
 * instead, with the rest of the input after it: the session must answer it
 * once, without waiting for any data, and end.
 *
 * Built into the unit tests, which replay its corpus (request_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.
 */
#include "tests/unit/vexd/request_fuzz.h"

#include "tests/fakes/account/fake_account.h"
#include "tests/fakes/rcmd/fake_rcmd.h"
#include "tests/lib/fuzz_entry.h"
#include "tests/unit/vexd/fuzz_session.h"
#include "vexd/client_proto.h"
#include "vexd/transaction.h"
#include "vexd/vexd_daemon.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Scenario {
    const char *unit;
    int mode;
    const char *device;
};

const Scenario scenarios[] = {
    {"plain", 0, "/dev/rmt/0"},  {"plain", 1, "/dev/rmt/0"},    {"plain", 2, "/dev/rmt/0"},
    {"fixed", 0, "/dev/rmt/0"},  {"fixed", 1, "/dev/rmt/0"},    {"cached", 0, "/dev/rmt/0"},
    {"cached", 1, "/dev/rmt/0"}, {"cachedn", 0, "/dev/rmt/0n"}, {"small", 1, "/dev/rmt/0"},
};

/* Data a write may carry at most before the harness passes: the session
 * would discard it all, and zeros that long only cost time. */
constexpr long most_data = 4L << 20;
constexpr std::size_t read_answer_max = 8192; /* bytes the fake answers a read with */

const char *expected_device = nullptr;

/* The stream of commands as the fake RMT server reads it. */
struct Reader {
    int fd;
    std::string buf;
    std::size_t at = 0;
    bool more()
    {
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    /* One line without its newline; false at the end of the stream (a
     * partial line is then left in buf). */
    bool line(std::string *out)
    {
        for (;;) {
            std::size_t nl = buf.find('\n', at);
            if (nl != std::string::npos) {
                *out = buf.substr(at, nl - at);
                at = nl + 1;
                return true;
            }
            if (!more())
                return false;
        }
    }
    bool bytes(std::size_t n)
    {
        while (buf.size() - at < n)
            if (!more())
                return false;
        at += n;
        return true;
    }
    bool done() const
    {
        return at == buf.size();
    }
};

/* A decimal number written as the daemon must write it; false otherwise. */
bool plain_number(const std::string &s, long *v)
{
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i >= s.size() || s.size() - i > 10 || (s[i] == '0' && s.size() > i + 1) ||
        (i == 1 && s[1] == '0'))
        return false;
    for (std::size_t k = i; k < s.size(); k++)
        if (s[k] < '0' || s[k] > '9')
            return false;
    long n = std::strtol(s.c_str(), nullptr, 10);
    if (n > INT_MAX || n < INT_MIN)
        return false;
    *v = n;
    return true;
}

void answer(int fd, const std::string &text)
{
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

/* The fake RMT server: checks each command and answers it. */
void strict_remote(int fd, fuzz_session *fs)
{
    Reader r{fd, {}};
    std::string cmd;
    std::string arg;
    long n = 0;
    long m = 0;
    while (r.line(&cmd)) {
        bool ok = !cmd.empty();
        std::string reply = "A0\n";
        switch (ok ? cmd[0] : 0) {
        case 'O':
            ok = cmd.substr(1) == expected_device && r.line(&arg) &&
                 (arg == "0" || arg == "1" || arg == "2");
            break;
        case 'C':
            ok = cmd.substr(1) == expected_device;
            break;
        case 'R':
            ok = plain_number(cmd.substr(1), &n) && n >= 0 && n <= vexd_min_cache;
            if (ok) {
                std::size_t k = static_cast<std::size_t>(n) < read_answer_max
                                    ? static_cast<std::size_t>(n)
                                    : read_answer_max;
                reply = "A" + std::to_string(k) + "\n" + std::string(k, 'd');
            }
            break;
        case 'W':
            ok = plain_number(cmd.substr(1), &n) && n >= 0 && n <= vexd_min_cache &&
                 r.bytes(static_cast<std::size_t>(n));
            if (ok)
                reply = "A" + std::to_string(n) + "\n";
            break;
        case 'I':
            ok = plain_number(cmd.substr(1), &n) && r.line(&arg) && plain_number(arg, &m);
            break;
        case 'S':
            /* The status command has no arguments; a status of Linux's size. */
            ok = cmd.size() == 1;
            reply = "A48\n" + std::string(48, 's');
            break;
        default:
            ok = false;
        }
        if (!ok) {
            fs->broken++;
            return;
        }
        answer(fd, reply);
    }
    /* The session never leaves part of a command behind. */
    if (!r.done())
        fs->broken++;
}

/* Inputs whose first byte is at least this send their request before any
 * open. */
constexpr std::uint8_t before_open_mark = 0xF0;
/* Bytes after a request before an open that the harness sends at most: all
 * of them sit in the socket at once, unread. */
constexpr std::size_t before_open_data_max = 65536;

/* Ends the process with the status given to exit, running no later exit handler. */
void exit_as_is(int status, void * /*unused*/)
{
    std::_Exit(status);
}

/*
 * A request sent before any open, with whatever follows it: the session
 * gives it exactly one reply, reads nothing but its 32 bytes (a write's data
 * is never waited for) and ends.  The session runs in a child, as it may
 * end by exiting; the harness keeps both ends of the client's connection,
 * so that it sees what was left unread.
 */
int before_open_one(const std::string &pkt, const std::string &payload)
{
    int cli[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, cli) != 0)
        std::abort();
    std::string sent = pkt + payload.substr(0, before_open_data_max);
    std::size_t at = 0;
    while (at < sent.size()) {
        ssize_t n = send(cli[0], sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            std::abort();
        at += static_cast<std::size_t>(n);
    }
    (void)shutdown(cli[0], SHUT_WR);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        on_exit(exit_as_is, nullptr);
        (void)close(cli[0]);
        setenv("ORVIX_ROOT", fuzz_root(), 1);
        session_defaults();
        fake_rcmd = {};
        fake_account = {};
        fake_account.result = 1;
        session_setup(cli[1]);
        (void)transaction();
        std::_Exit(sess.device_open ? 3 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int broken = !(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1));
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(cli[0], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    broken += got.size() != 32;
    broken += fuzz_check_replies(got, -1, -1);
    /* Everything after the request is still unread. */
    std::size_t left = 0;
    while ((n = recv(cli[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        left += static_cast<std::size_t>(n);
    broken += left != sent.size() - pkt.size();
    (void)close(cli[0]);
    (void)close(cli[1]);
    return broken;
}

} // namespace

int request_fuzz_one(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] >= before_open_mark) {
        std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
        std::string pkt = fuzz_packet(rest);
        /* An open is no request before an open. */
        if (!(pkt[0] == 'O' && pkt[1] == 'P'))
            return before_open_one(pkt, rest.size() > 32 ? rest.substr(32) : std::string());
    }
    const Scenario &sc = scenarios[data[0] % (sizeof scenarios / sizeof scenarios[0])];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string pkt = fuzz_packet(rest);
    std::string payload = rest.size() > 32 ? rest.substr(32) : std::string();
    std::string text = pkt.substr(0, 31);
    long count = vexd_atoi(text.c_str() + 2);
    if (pkt[0] == 'W' && pkt[1] == 'R' && count > most_data)
        return 0;
    /* A read's reply carries its data, a status's its text; nothing
     * else's does. */
    bool read = pkt[0] == 'R' && pkt[1] == 'D';
    bool status = pkt[0] == 'S' && pkt[1] == 'T';
    expected_device = sc.device;
    fuzz_session fs;
    fs.client_feed =
        fuzz_packet(std::string("OP") + sc.unit + "\n" + std::to_string(sc.mode) + "\n") + pkt +
        payload;
    fuzz_start(fs, strict_remote);
    int broken = 0;
    (void)transaction();
    broken += !sess.device_open;
    (void)transaction();
    broken += sess.cache_size > sess.max_cache_size;
    fuzz_finish(fs);
    broken += fs.broken;
    long carried = read ? count : status ? static_cast<long>(vex_status_text_max) : -1;
    broken += fuzz_check_replies(fs.client_got, read || status ? 1 : -1, carried);
    return broken;
}

/* Only the fuzz target has the libFuzzer entry: the unit tests link both harnesses. */
#ifdef ORVIX_FUZZ_MAIN
ORVIX_FUZZ_ENTRY(request_fuzz_one)
#endif
