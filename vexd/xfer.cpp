// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/xfer.cpp -- moving bytes on the session's connections, and reading
 * numbers and lines out of protocol texts.
 *
 * The helpers below every other unit of a session: the request reader, the
 * remote link and the cache all move their bytes and read their numbers
 * here.  They own no state; they read the session's descriptors and its
 * -t limit.
 *
 * Results: 1 when everything moved (or fitted), 0 otherwise.  A transfer on
 * the remote link that cannot go at once waits for the link with
 * wait_remote, which leaves through the designed exits (abort_client_waiting,
 * abort_rmt) when the client hangs up or the remote stays silent past the
 * limit; cleanout_socket leaves the same way when its bytes cannot be read.
 *
 * Two helpers serve speed alone and change nothing that is sent: waits poll
 * briefly before they sleep (spin_poll), and read-ahead data may wait in a
 * pipe and go to the client from there uncopied (the data pipe).
 */
#include "vexd/xfer.h"

#include "vexd/transaction.h"
#include "vexd/session.h"

#include "platform/pollwait.h"
#include "platform/rcmd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

std::int64_t vexd_atoll(const char *text)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    std::int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > (INT64_MAX - 9) / 10) {
            v = INT64_MAX;
            continue;
        }
        v = v * 10 + (*p - '0');
    }
    return negative ? -v : v;
}

int vexd_atoi(const char *text)
{
    return vexd_clamp_int(vexd_atoll(text));
}

int vexd_clamp_int(std::int64_t v)
{
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

/* Traces a transfer that stopped short: the system's reason, then where it
 * stopped and how much was left.  Only when debugging. */
static void report_short(const char *fn, const char *call, const void *at, std::size_t left)
{
    if (sess.debug_level <= 0)
        return;
    int saved = errno;
    char what[32];
    std::snprintf(what, sizeof what, "vexd: %s: %s", fn, call);
    errno = saved;
    std::perror(what);
    std::fflush(stderr);
    vexd_trace(0, "%s ptr && size were 0x%lx && %zu\n", fn,
               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(at)), left);
}

static long long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int spin_poll(vexd_spin *s, struct pollfd *p, nfds_t n)
{
    s->since = now_us();
    if (!s->on)
        return 0;
    long long end = s->since + vexd_spin_us;
    do {
        int r = poll(p, n, 0);
        if (r != 0)
            return r;
        /* Another process of this processor (the peer itself, maybe) runs first. */
        (void)sched_yield();
    } while (now_us() < end);
    return 0;
}

void spin_learn(vexd_spin *s)
{
    s->on = now_us() - s->since <= vexd_spin_us;
}

static vexd_spin remote_spin;

void wait_remote(short events)
{
    if (sess.rmt_fd < 0)
        return;
    for (;;) {
        struct pollfd p[2] = {{sess.rmt_fd, events, 0}, {sess.client_fd, 0, 0}};
        nfds_t n = sess.client_fd >= 0 && !sess.client_gone ? 2 : 1;
        if (spin_poll(&remote_spin, p, n) > 0 && (p[0].revents & events) != 0 &&
            (n == 1 || p[1].revents == 0))
            return;
        /* A flush whose client has gone is bounded even without -t. */
        int limit = sess.rmt_timeout;
        if (n == 1 && sess.flushing && (limit == 0 || limit > vexd_flush_grace))
            limit = vexd_flush_grace;
        int r = orvix_poll_within(p, n, limit);
        spin_learn(&remote_spin);
        if (r < 0)
            return; /* the transfer itself reports the failure */
        if (r == 0) {
            vexd_msg("vexd: NOTICE: no answer from RMT within %d seconds\n", limit);
            abort_rmt("wait_remote");
        }
        if (n == 2 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            /* Data the client was told was written, on its way to a remote
             * that takes it: the flush goes on without the client. */
            if (sess.flushing && (events & POLLOUT) != 0) {
                sess.client_gone = 1;
                if ((p[0].revents & (POLLOUT | POLLHUP | POLLERR)) != 0)
                    return;
                continue;
            }
            /* Otherwise a client that hung up is gone for good: the session
             * ends without waiting for the rest of this exchange. */
            abort_client_waiting("wait_remote");
        }
        return;
    }
}

/* One read / write on the remote link.  It is tried at once and waited for
 * (wait_remote) only when it would block: bytes already there or room
 * already free cost no poll, and every wait still watches the client and
 * the -t limit.  A link that is no socket is waited for first. */
static ssize_t remote_read(unsigned char *p, std::size_t n)
{
    ssize_t k = recv(sess.rmt_fd, p, n, MSG_DONTWAIT);
    if (k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK))
        return k;
    wait_remote(POLLIN);
    return read(sess.rmt_fd, p, n);
}

static ssize_t remote_write(const unsigned char *p, std::size_t n)
{
    ssize_t k = send(sess.rmt_fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK))
        return k;
    wait_remote(POLLOUT);
    k = send(sess.rmt_fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == ENOTSOCK)
        k = write(sess.rmt_fd, p, n);
    return k;
}

int get_info(int fd, void *buf, std::size_t count)
{
    auto *p = static_cast<unsigned char *>(buf);
    vexd_trace(8, "get_info in (byte_cnt == %zu)\n", count);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n =
            fd == sess.rmt_fd ? remote_read(p + got, count - got) : read(fd, p + got, count - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
        /* Within long data transfers from the remote, keep acknowledging at
         * once, so that a short last segment is not held back either. */
        if (fd == sess.rmt_fd && sess.rmt_tcp && got < count)
            rcmd_quickack(fd);
    }
    if (got < count)
        report_short("get_info", "read", p + got, count - got);
    vexd_trace(8, "get_info out (byte_cnt == %zu)\n", got);
    return got == count;
}

int send_info(int fd, const void *buf, std::size_t count)
{
    const auto *p = static_cast<const unsigned char *>(buf);
    vexd_trace(8, "send_info in (byte_cnt == %zu)\n", count);
    std::size_t put = 0;
    while (put < count) {
        ssize_t n = fd == sess.rmt_fd ? remote_write(p + put, count - put)
                                      : send(fd, p + put, count - put, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, p + put, count - put);
        if (n <= 0)
            break;
        put += static_cast<std::size_t>(n);
    }
    if (put < count)
        report_short("send_info", "write", p + put, count - put);
    vexd_trace(8, "send_info out (byte_cnt == %zu)\n", put);
    return put == count;
}

void cleanout_socket(int fd, std::size_t count)
{
    void *scratch;
    while ((scratch = std::malloc(vexd_discard_piece)) == nullptr)
        sleep(4);
    while (count > 0) {
        std::size_t piece = count < vexd_discard_piece ? count : vexd_discard_piece;
        if (!get_info(fd, scratch, piece)) {
            std::free(scratch);
            if (fd == sess.client_fd)
                abort_client("cleanout_socket");
            if (fd == sess.rmt_fd)
                abort_rmt("cleanout_socket");
            vexd_msg("vexd: cleanout_socket: unknown socket in use\n");
            std::exit(1);
        }
        count -= piece;
    }
    std::free(scratch);
}

/* Splicing to a peer that hung up raises SIGPIPE, which no flag of splice
 * turns off; the session takes it as a failed write.  A handler, unlike an
 * ignored signal, is not passed on to the programs the session starts. */
static void pipe_broken(int /*signo*/) {}

/* A pipe of at least `room` bytes in `fds`; 0 when the host refuses it. */
static int make_pipe(int fds[2], std::uint32_t room)
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    /* Pages may be left part empty by what is spliced in: twice the size
     * keeps the room for `room` bytes whatever the page use. */
    int want = room > INT_MAX / 2 ? INT_MAX : static_cast<int>(room) * 2;
    int got = fcntl(fds[0], F_SETPIPE_SZ, want);
    if (got < 0)
        got = fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(room > INT_MAX ? INT_MAX : room));
    if (got >= 0 && static_cast<std::uint32_t>(got) >= room)
        return 1;
    (void)close(fds[0]);
    (void)close(fds[1]);
    fds[0] = fds[1] = -1;
    return 0;
}

void datapipe_open(std::uint32_t room)
{
    datapipe_close();
    if (!make_pipe(sess.datapipe, room))
        return;
    sess.datapipe_room = room;
    struct sigaction sa = {};
    sa.sa_handler = pipe_broken;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    (void)sigaction(SIGPIPE, &sa, nullptr);
}

void datapipe_close()
{
    for (int &fd : sess.datapipe) {
        if (fd >= 0)
            (void)close(fd);
        fd = -1;
    }
    sess.datapipe_room = 0;
}

/* The remote link without blocking while it is spliced: wait_remote does
 * the waiting, watching the client and the -t limit.  Returns the flags to
 * give back to rmt_unblocked_end, -1 when they cannot be changed. */
static int rmt_unblocked()
{
    int flags = fcntl(sess.rmt_fd, F_GETFL);
    if (flags < 0 ||
        ((flags & O_NONBLOCK) == 0 && fcntl(sess.rmt_fd, F_SETFL, flags | O_NONBLOCK) != 0))
        return -1;
    return flags;
}

static void rmt_unblocked_end(int flags)
{
    if ((flags & O_NONBLOCK) == 0) {
        int saved = errno;
        (void)fcntl(sess.rmt_fd, F_SETFL, flags);
        errno = saved;
    }
}

static bool would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

long datapipe_from_remote(std::size_t count)
{
    if (sess.datapipe[1] < 0 || sess.rmt_fd < 0 || count > sess.datapipe_room)
        return 0;
    int flags = rmt_unblocked();
    if (flags < 0)
        return 0;
    std::size_t got = 0;
    bool waited = false;
    long result = -1;
    while (got < count) {
        ssize_t k = splice(sess.rmt_fd, nullptr, sess.datapipe[1], nullptr, count - got,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (k > 0) {
            got += static_cast<std::size_t>(k);
            waited = false;
            if (sess.rmt_tcp && got < count)
                rcmd_quickack(sess.rmt_fd);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && would_block() && !waited) {
            wait_remote(POLLIN);
            waited = true;
            continue;
        }
        /* Nothing taken although the link was ready: the pipe is full.  A
         * link that cannot be spliced sends all the plain way. */
        if (k < 0 && (would_block() || errno == EINVAL))
            result = static_cast<long>(got);
        break;
    }
    rmt_unblocked_end(flags);
    if (got == count)
        return static_cast<long>(got);
    if (result < 0)
        report_short("datapipe_from_remote", "splice", nullptr, count - got);
    return result;
}

int datapipe_to(int fd, std::size_t count)
{
    std::size_t put = 0;
    while (put < count) {
        ssize_t k = splice(sess.datapipe[0], nullptr, fd, nullptr, count - put, SPLICE_F_MOVE);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            report_short("datapipe_to", "splice", nullptr, count - put);
            return 0;
        }
        put += static_cast<std::size_t>(k);
    }
    return 1;
}

int datapipe_read(void *buf, std::size_t count)
{
    return get_info(sess.datapipe[0], buf, count);
}

int copy_lines(const char *src, char *dst, std::size_t size, char sep, int n)
{
    std::size_t i = 0;
    for (;;) {
        if (i >= size) {
            if (size > 0)
                dst[0] = '\0';
            return -1;
        }
        char c = src[i];
        dst[i++] = c;
        if (c == '\0')
            return 0;
        if (c == sep && --n <= 0)
            break;
    }
    if (i >= size) {
        dst[0] = '\0';
        return -1;
    }
    dst[i] = '\0';
    return 1;
}

int send_packet(int fd, const char *text)
{
    char pkt[vex_pkt_len] = {};
    std::size_t len = std::strlen(text);
    std::memcpy(pkt, text, len < vex_pkt_len - 1 ? len : vex_pkt_len - 1);
    return send_info(fd, pkt, sizeof pkt);
}
