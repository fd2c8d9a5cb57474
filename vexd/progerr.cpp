// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/progerr.cpp -- the relay between the remote shell program's standard
 * error and the console.
 *
 * Nothing the program writes reaches the console as it stands: an escape
 * sequence could drive the operator's terminal, a line could pose as one of
 * vexd's own notices, a flood could bury every other message.  So each line
 * carries the prefix "vexd: HOST: ", control characters are shown in caret
 * form as the log daemon shows them, and a window of a minute holds a
 * budget of console bytes; what is held back is counted and reported once,
 * when the program's output ends.
 *
 * The relay is a child of the session, forked after the session has given
 * up root, that owns nothing but the pipe's read end and the console.  It
 * reads until every holder of the write end (the program, its children) is
 * gone; the session waits for it, bounded, when it ends.
 */
#include "vexd/progerr.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

inline constexpr std::size_t relay_read = 4096; /* bytes the relay reads at once */
inline constexpr long relay_step_ns = 2000000;  /* 2 ms between looks at an ending relay */

void progerr_begin(progerr_state *st, const char *host)
{
    *st = {};
    std::snprintf(st->host, sizeof st->host, "%s", host);
    st->window_start = -1;
}

/* The length of the well-formed UTF-8 character of 2 to 4 bytes at `p`
 * (at most `n` bytes there), or 0.  C1 controls (U+0080 to U+009F), which
 * some terminals obey, do not count as characters. */
static std::size_t utf8_char(const unsigned char *p, std::size_t n)
{
    std::size_t len = 0;
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        len = 2;
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
        len = 3;
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
        len = 4;
    if (len == 0 || len > n)
        return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    if (p[0] == 0xC2 && p[1] < 0xA0)
        return 0;
    if ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xF0 && p[1] < 0x90) ||
        (p[0] == 0xF4 && p[1] > 0x8F) || (p[0] == 0xED && p[1] > 0x9F))
        return 0;
    return len;
}

std::size_t progerr_format(const char *host, const char *text, std::size_t n, char *out)
{
    if (n > progerr_line_max)
        n = progerr_line_max;
    int k = std::snprintf(out, progerr_out_max, "vexd: %.*s: ", static_cast<int>(progerr_host_max),
                          host);
    std::size_t q = k > 0 ? static_cast<std::size_t>(k) : 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (std::size_t i = 0; i < n && q + 3 < progerr_out_max;) {
        unsigned char c = p[i];
        if (c >= 0x80) {
            std::size_t len = utf8_char(p + i, n - i);
            if (len != 0) {
                std::memcpy(out + q, p + i, len);
                q += len;
                i += len;
                continue;
            }
            c &= 0x7f;
        }
        if (c < 0x20 || c == 0x7f) {
            out[q++] = '^';
            out[q++] = static_cast<char>(c ^ 0x40);
        } else {
            out[q++] = static_cast<char>(c);
        }
        ++i;
    }
    out[q++] = '\n';
    out[q] = '\0';
    return q;
}

/* Writes all of `n` bytes, giving up on a console that fails. */
static void put(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

/* Shows the gathered line, or counts it held back when the window's budget
 * does not cover it. */
static void show_line(progerr_state *st, long now, int out_fd)
{
    if (st->window_start < 0 || now - st->window_start >= progerr_window_s) {
        st->window_start = now;
        st->used = 0;
    }
    char out[progerr_out_max];
    std::size_t n = progerr_format(st->host, st->line, st->len, out);
    if (st->used + n <= progerr_budget) {
        put(out_fd, out, n);
        st->used += n;
    } else {
        st->held_back += st->len + 1;
    }
    st->len = 0;
}

void progerr_take(progerr_state *st, const char *bytes, std::size_t n, long now, int out_fd)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] == '\n') {
            show_line(st, now, out_fd);
            continue;
        }
        st->line[st->len++] = bytes[i];
        if (st->len == sizeof st->line)
            show_line(st, now, out_fd);
    }
}

void progerr_finish(progerr_state *st, long now, int out_fd)
{
    if (st->len > 0)
        show_line(st, now, out_fd);
    if (st->held_back == 0)
        return;
    char out[progerr_out_max];
    int k = std::snprintf(out, sizeof out, "vexd: %s: %lu more bytes of error output not shown\n",
                          st->host, st->held_back);
    if (k > 0)
        put(out_fd, out,
            static_cast<std::size_t>(k) < sizeof out ? static_cast<std::size_t>(k)
                                                     : sizeof out - 1);
    st->held_back = 0;
}

static long monotonic_seconds()
{
    struct timespec ts;
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

/* The relay's life: reads the pipe to its end, then exits. */
[[noreturn]] static void relay(int in_fd, int out_fd, const char *host)
{
    progerr_state st;
    progerr_begin(&st, host);
    char buf[relay_read];
    for (;;) {
        ssize_t n = read(in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        progerr_take(&st, buf, static_cast<std::size_t>(n), monotonic_seconds(), out_fd);
    }
    progerr_finish(&st, monotonic_seconds(), out_fd);
    _exit(0);
}

int progerr_start(const char *host, int out_fd, pid_t *relay_pid)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        (void)close(p[0]);
        (void)close(p[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        /* The relay keeps the read end and the console, nothing else. */
        (void)close(p[1]);
        auto in_fd = static_cast<unsigned>(p[0]);
        if (in_fd > 3)
            (void)close_range(3, in_fd - 1, 0);
        (void)close_range(in_fd + 1, ~0U, 0);
        relay(p[0], out_fd, host);
    }
    (void)close(p[0]);
    *relay_pid = pid;
    return p[1];
}

void progerr_end(pid_t relay, int grace_ms)
{
    if (relay <= 0)
        return;
    const struct timespec step = {0, relay_step_ns};
    long left = static_cast<long>(grace_ms) * 1000000L;
    int status;
    for (;;) {
        pid_t r = waitpid(relay, &status, WNOHANG);
        if (r == relay || (r < 0 && errno != EINTR))
            return;
        if (left <= 0)
            break;
        (void)nanosleep(&step, nullptr);
        left -= relay_step_ns;
    }
    (void)kill(relay, SIGKILL);
    while (waitpid(relay, &status, 0) < 0 && errno == EINTR) {
    }
}
