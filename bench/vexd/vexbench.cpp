// SPDX-License-Identifier: BSD-2-Clause
/*
 * bench/vexd/vexbench.cpp -- the client side and the floors of the vexd benchmark.
 *
 *   vexbench read SOCKET UNIT RECSIZE MAXBYTES MAXSECONDS
 *       opens UNIT read-only and reads records until the end of the file,
 *       MAXBYTES or MAXSECONDS; prints "bytes B seconds S".
 *   vexbench write SOCKET UNIT RECSIZE TOTAL
 *       opens UNIT write-only, writes TOTAL bytes in records; prints the same.
 *   vexbench responder SOCKET UNITBYTES
 *       the floor: a bare server of the packet protocol that answers every
 *       request from memory (a unit of UNITBYTES bytes), one client at a time.
 *   vexbench rmt read|write PORT RMT FILE TOTAL PIECE
 *       the floor of the real-rmt transfer: the client itself runs the RMT
 *       server RMT through the remote shell service on 127.0.0.1:PORT (the
 *       same way vexd does) and writes TOTAL bytes to FILE, or reads them
 *       back, in RMT commands of PIECE bytes; prints the same.
 *   vexbench relay PORT TARGETPORT DELAY_US
 *       a TCP relay on 127.0.0.1:PORT to 127.0.0.1:TARGETPORT that holds each
 *       segment DELAY_US microseconds in each direction; its outgoing
 *       connection comes from a reserved port, as the remote shell requires.
 *
 * Only the data transfer is timed: from after the open reply to before the
 * close.
 */
#include "tools/vexclient/vexclient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(1);
}

int refused(const char *what, const vex_reply &r)
{
    std::fprintf(stderr, "vexbench: %s: %s", what, r.text);
    return 1;
}

int bench_read(const char *sock, const char *unit, long rec, long maxbytes, double maxsec)
{
    std::vector<char> buf(static_cast<std::size_t>(rec));
    int fd = vex_connect(sock);
    if (fd < 0)
        die("vexbench: connect");
    vex_reply r;
    if (!vex_open(fd, unit, 0, &r))
        die("vexbench: open");
    if (!r.ok)
        return refused("open", r);
    long total = 0;
    double t0 = now(), t1 = t0;
    while (total < maxbytes) {
        if (!vex_read(fd, buf.data(), buf.size(), &r))
            die("vexbench: read");
        if (!r.ok)
            return refused("read", r);
        if (r.value == 0)
            break;
        total += r.value;
        if ((total / rec) % 64 == 0 && (t1 = now()) - t0 > maxsec)
            break;
    }
    t1 = now();
    if (!vex_close(fd, &r))
        die("vexbench: close");
    close(fd);
    std::printf("bytes %ld seconds %.6f\n", total, t1 - t0);
    return 0;
}

int bench_write(const char *sock, const char *unit, long rec, long totalbytes)
{
    std::vector<char> buf(static_cast<std::size_t>(rec));
    for (std::size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<char>(i * 7 + 1);
    int fd = vex_connect(sock);
    if (fd < 0)
        die("vexbench: connect");
    vex_reply r;
    if (!vex_open(fd, unit, 1, &r))
        die("vexbench: open");
    if (!r.ok)
        return refused("open", r);
    long total = 0;
    double t0 = now();
    while (total < totalbytes) {
        if (!vex_write(fd, buf.data(), buf.size(), &r))
            die("vexbench: write");
        if (!r.ok)
            return refused("write", r);
        total += r.value;
    }
    /* The close flushes what the cache still holds: part of the transfer. */
    if (!vex_close(fd, &r))
        die("vexbench: close");
    double t1 = now();
    close(fd);
    std::printf("bytes %ld seconds %.6f\n", total, t1 - t0);
    return 0;
}

int read_all(int fd, char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t k = read(fd, p, n);
        if (k <= 0)
            return 0;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return 1;
}

int write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return 0;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return 1;
}

/* One client of the responder: every reply comes from memory. */
void respond(int fd, long unitbytes)
{
    static char data[1 << 20];
    std::vector<char> in;
    long pos = 0;
    char pkt[vex_pkt_len];
    std::string out;
    while (read_all(fd, pkt, sizeof pkt)) {
        pkt[vex_pkt_len - 1] = 0;
        char reply[vex_pkt_len] = {};
        long n = std::atol(pkt + 2);
        out.clear();
        if (!std::strncmp(pkt, "RD", 2)) {
            if (n < 0 || n > static_cast<long>(sizeof data))
                n = 0;
            if (n > unitbytes - pos)
                n = unitbytes - pos;
            std::snprintf(reply, sizeof reply, "OK%ld\n", n);
            out.assign(reply, sizeof reply);
            out.append(data, static_cast<std::size_t>(n));
            pos += n;
        } else if (!std::strncmp(pkt, "WR", 2)) {
            in.resize(static_cast<std::size_t>(n > 0 ? n : 0));
            if (!read_all(fd, in.data(), in.size()))
                return;
            std::snprintf(reply, sizeof reply, "OK%ld\n", n);
            out.assign(reply, sizeof reply);
        } else if (!std::strncmp(pkt, "IO", 2)) {
            out.assign("OK0\n", 4);
            out.resize(vex_pkt_len);
        } else {
            out.assign("OK\n", 3);
            out.resize(vex_pkt_len);
        }
        if (!write_all(fd, out.data(), out.size()))
            return;
        if (!std::strncmp(pkt, "CL", 2))
            return;
    }
}

int responder(const char *path, long unitbytes)
{
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof sun.sun_path)
        return 2;
    std::strcpy(sun.sun_path, path);
    unlink(path);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&sun), sizeof sun) < 0 || listen(ls, 5) < 0)
        die("vexbench: responder");
    for (;;) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0)
            continue;
        int sz = 65535;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
        respond(fd, unitbytes);
        close(fd);
    }
}

/* Bytes on their way in one direction, each chunk released at its time. */
struct Held {
    double due;
    std::string bytes;
};

void relay_one(int a, int b, double delay)
{
    std::deque<Held> q[2]; /* 0: a to b, 1: b to a */
    int fds[2] = {a, b};
    int open_in[2] = {1, 1};
    std::vector<char> buf(1 << 16);
    for (;;) {
        double t = now();
        for (int d = 0; d < 2; d++) {
            while (!q[d].empty() && q[d].front().due <= t) {
                if (!write_all(fds[1 - d], q[d].front().bytes.data(), q[d].front().bytes.size()))
                    return;
                q[d].pop_front();
            }
            if (!open_in[d] && q[d].empty()) {
                shutdown(fds[1 - d], SHUT_WR);
                open_in[d] = -1;
            }
        }
        if (open_in[0] < 0 && open_in[1] < 0)
            return;
        pollfd p[2];
        int np = 0, map[2];
        for (int d = 0; d < 2; d++)
            if (open_in[d] == 1) {
                p[np] = {fds[d], POLLIN, 0};
                map[np++] = d;
            }
        int timeout = -1;
        double next = 1e300;
        for (int d = 0; d < 2; d++)
            if (!q[d].empty() && q[d].front().due < next)
                next = q[d].front().due;
        if (next < 1e300) {
            double wait = next - now();
            timeout = wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1;
            /* Sub-millisecond holds are finished by a short spin below. */
            if (wait < 0.002)
                timeout = 0;
        }
        if (np == 0 && timeout < 0)
            return;
        int n = poll(p, static_cast<nfds_t>(np), timeout);
        if (n < 0 && errno != EINTR)
            return;
        for (int i = 0; i < np && n > 0; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int d = map[i];
            ssize_t k = read(fds[d], buf.data(), buf.size());
            if (k <= 0) {
                open_in[d] = 0;
                continue;
            }
            q[d].push_back({now() + delay, std::string(buf.data(), static_cast<std::size_t>(k))});
        }
    }
}

int relay(int port, int target, double delay)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    (void)setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 ||
        listen(ls, 16) < 0)
        die("vexbench: relay");
    std::signal(SIGCHLD, SIG_IGN);
    for (;;) {
        int a = accept(ls, nullptr, nullptr);
        if (a < 0)
            continue;
        if (fork() != 0) {
            close(a);
            continue;
        }
        close(ls);
        int b = -1;
        for (int lp = 1023; lp >= 600 && b < 0; lp--) {
            b = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(static_cast<uint16_t>(lp));
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sockaddr_in to = from;
            to.sin_port = htons(static_cast<uint16_t>(target));
            if (bind(b, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                connect(b, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                close(b);
                b = -1;
            }
        }
        if (b < 0)
            _exit(1);
        (void)setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        (void)setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        relay_one(a, b, delay);
        /* No TIME_WAIT on the reserved port. */
        linger lg = {1, 0};
        (void)setsockopt(b, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        _exit(0);
    }
}

/* One RMT answer line into `line`; the count of an "A" answer, or -1 (the
 * error text is printed) for anything else. */
long rmt_answer(int fd, const char *what)
{
    char line[128];
    std::size_t n = 0;
    while (n + 1 < sizeof line) {
        if (read(fd, line + n, 1) != 1)
            die("vexbench: rmt answer");
        if (line[n++] == '\n')
            break;
    }
    line[n] = '\0';
    if (line[0] == 'A')
        return std::atol(line + 1);
    std::fprintf(stderr, "vexbench: rmt %s: %s", what, line);
    return -1;
}

int bench_rmt(const char *kind, int port, const char *rmt, const char *file, long total, long piece)
{
    bool writing = !std::strcmp(kind, "write");
    char host_buf[] = "127.0.0.1";
    char *host = host_buf;
    int fd = rcmd(&host, htons(static_cast<uint16_t>(port)), "daemon", "daemon", rmt, nullptr);
    if (fd < 0)
        die("vexbench: rcmd");
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string cmd = std::string("O") + file + "\n" + (writing ? "1" : "0") + "\n";
    if (!write_all(fd, cmd.data(), cmd.size()) || rmt_answer(fd, "open") < 0)
        return 1;
    std::vector<char> buf(static_cast<std::size_t>(piece));
    for (std::size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<char>(i * 7 + 1);
    long done = 0;
    double t0 = now();
    while (done < total) {
        long n = std::min(piece, total - done);
        char head[32];
        int hl = std::snprintf(head, sizeof head, "%c%ld\n", writing ? 'W' : 'R', n);
        if (!write_all(fd, head, static_cast<std::size_t>(hl)))
            die("vexbench: rmt command");
        if (writing && !write_all(fd, buf.data(), static_cast<std::size_t>(n)))
            die("vexbench: rmt data");
        long got = rmt_answer(fd, writing ? "write" : "read");
        if (got <= 0)
            return got < 0 ? 1 : (std::fprintf(stderr, "vexbench: rmt: end of file\n"), 1);
        if (!writing && !read_all(fd, buf.data(), static_cast<std::size_t>(got)))
            die("vexbench: rmt read data");
        done += got;
    }
    double t1 = now();
    if (!write_all(fd, "C\n", 2) || rmt_answer(fd, "close") < 0)
        return 1;
    if (writing)
        t1 = now();
    linger lg = {1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    std::printf("bytes %ld seconds %.6f\n", done, t1 - t0);
    return 0;
}

int usage()
{
    std::fputs("usage: vexbench read SOCKET UNIT RECSIZE MAXBYTES MAXSECONDS\n"
               "       vexbench write SOCKET UNIT RECSIZE TOTAL\n"
               "       vexbench responder SOCKET UNITBYTES\n"
               "       vexbench rmt read|write PORT RMT FILE TOTAL PIECE\n"
               "       vexbench relay PORT TARGETPORT DELAY_US\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 7 && !std::strcmp(argv[1], "read"))
        return bench_read(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]),
                          std::atof(argv[6]));
    if (argc == 6 && !std::strcmp(argv[1], "write"))
        return bench_write(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]));
    if (argc == 4 && !std::strcmp(argv[1], "responder"))
        return responder(argv[2], std::atol(argv[3]));
    if (argc == 8 && !std::strcmp(argv[1], "rmt"))
        return bench_rmt(argv[2], std::atoi(argv[3]), argv[4], argv[5], std::atol(argv[6]),
                         std::atol(argv[7]));
    if (argc == 5 && !std::strcmp(argv[1], "relay"))
        return relay(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]) * 1e-6);
    return usage();
}
