// SPDX-License-Identifier: BSD-2-Clause
/*
 * bench/stream/stream_bench.cpp -- the senders and the floor of the TCP and
 * TLS benchmarks that bench/stream/run.py drives.
 *
 *   stream_bench send HOST PORT COUNT [CADIR|-] [SOURCE]
 *       Sends COUNT octet-counted frames over one connection (over TLS with
 *       the ca.pem, cert.pem and key.pem of CADIR, "-" for plain TCP), from
 *       the address SOURCE when given, in large writes, then closes it.
 *   stream_bench floor PORT CONNS OUTFILE
 *       The floor: takes CONNS connections on 127.0.0.1:PORT, waits on them
 *       with poll, reads what each has and writes every whole frame of the
 *       round, each as a line, with one writev; ends when all have closed.
 *
 * Results: exit status 0, or 1 with a message on standard error.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

inline constexpr int MAXCONNS = 64;                  /* connections the floor takes */
inline constexpr std::size_t READSIZE = 64 * 1024;   /* bytes read per connection per round */
inline constexpr std::size_t SENDCHUNK = 256 * 1024; /* bytes per write of a sender */

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "stream_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

/* The frames of one sender: "<13>Jan  3 10:00:00 bench: message N ..." padded to about 100 bytes.
 */
std::string frames(long first, long count)
{
    std::string out;
    char msg[160];
    for (long i = first; i < first + count; i++) {
        const int n = std::snprintf(msg, sizeof msg,
                                    "<13>Jan  3 10:00:00 bench[42]: message %09ld of the stream "
                                    "benchmark, padded to a usual length",
                                    i);
        out += std::to_string(n);
        out += ' ';
        out.append(msg, static_cast<std::size_t>(n));
    }
    return out;
}

int send_main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const char *host = argv[2];
    const char *port = argv[3];
    const long count = std::atol(argv[4]);
    const char *cadir = argc > 5 && std::strcmp(argv[5], "-") != 0 ? argv[5] : nullptr;
    const char *source = argc > 6 ? argv[6] : nullptr;
    const std::string data = frames(static_cast<long>(getpid()) * 10000000L, count);

    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res;
    if (getaddrinfo(host, port, &hints, &res) != 0)
        die("getaddrinfo");
    const int fd = socket(res->ai_family, SOCK_STREAM, 0);
    if (fd < 0)
        die("socket");
    if (source != nullptr) {
        struct sockaddr_in src = {};
        src.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &src.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<struct sockaddr *>(&src), sizeof src) != 0)
            die("bind");
    }
    if (connect(fd, res->ai_addr, res->ai_addrlen) != 0)
        die("connect");
    freeaddrinfo(res);
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    if (cadir != nullptr) {
        ctx = SSL_CTX_new(TLS_client_method());
        const std::string d = cadir;
        if (ctx == nullptr ||
            SSL_CTX_load_verify_locations(ctx, (d + "/ca.pem").c_str(), nullptr) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx, (d + "/cert.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (d + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
            die("TLS material");
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, host);
        if (SSL_connect(ssl) != 1) {
            ERR_print_errors_fp(stderr);
            die("TLS handshake");
        }
    }
    for (std::size_t off = 0; off < data.size();) {
        const std::size_t n = std::min(SENDCHUNK, data.size() - off);
        if (ssl != nullptr) {
            std::size_t done = 0;
            if (SSL_write_ex(ssl, data.data() + off, n, &done) != 1)
                die("SSL_write");
            off += done;
        } else {
            const ssize_t done = send(fd, data.data() + off, n, MSG_NOSIGNAL);
            if (done <= 0)
                die("send");
            off += static_cast<std::size_t>(done);
        }
    }
    if (ssl != nullptr) {
        (void)SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    /* Waits for the receiver to close first, so that nothing is cut off in flight. */
    (void)shutdown(fd, SHUT_WR);
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    return 0;
}

struct floorconn {
    int fd;
    std::vector<char> buf;
    std::size_t len;     /* bytes held */
    std::size_t pending; /* bytes of whole frames written this round */
};

int floor_main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const int port = std::atoi(argv[2]);
    const int nconns = std::atoi(argv[3]);
    const int out = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    if (out < 0 || nconns < 1 || nconns > MAXCONNS)
        die("output");
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 64) != 0)
        die("listen");
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<floorconn> conns;
    for (int i = 0; i < nconns; i++) {
        const int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            die("accept");
        conns.push_back({fd, std::vector<char>(2 * READSIZE + 16384), 0, 0});
    }
    std::vector<struct pollfd> fds(conns.size());
    std::vector<struct iovec> iov;
    int open = nconns;
    while (open > 0) {
        for (std::size_t i = 0; i < conns.size(); i++)
            fds[i] = {conns[i].fd, POLLIN, 0};
        if (poll(fds.data(), fds.size(), -1) < 0)
            die("poll");
        iov.clear();
        for (std::size_t i = 0; i < conns.size(); i++) {
            floorconn &c = conns[i];
            if (c.fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(c.fd, c.buf.data() + c.len, READSIZE);
            if (n <= 0) {
                close(c.fd);
                c.fd = -1;
                open--;
                continue;
            }
            c.len += static_cast<std::size_t>(n);
        }
        /* Every whole frame of the round, each a line, in one gather write. */
        for (floorconn &c : conns) {
            std::size_t p = 0;
            for (;;) {
                std::size_t d = p;
                std::size_t len = 0;
                while (d < c.len && c.buf[d] >= '0' && c.buf[d] <= '9')
                    len = len * 10 + static_cast<std::size_t>(c.buf[d++] - '0');
                if (d >= c.len || c.buf[d] != ' ' || c.len - d - 1 < len)
                    break;
                iov.push_back({c.buf.data() + d + 1, len});
                iov.push_back({const_cast<char *>("\n"), 1});
                p = d + 1 + len;
            }
            c.pending = p;
        }
        for (std::size_t k = 0; k < iov.size(); k += IOV_MAX) {
            const int n = static_cast<int>(std::min<std::size_t>(IOV_MAX, iov.size() - k));
            if (writev(out, iov.data() + k, n) < 0)
                die("writev");
        }
        for (floorconn &c : conns) {
            std::memmove(c.buf.data(), c.buf.data() + c.pending, c.len - c.pending);
            c.len -= c.pending;
            c.pending = 0;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "send") == 0)
        return send_main(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "floor") == 0)
        return floor_main(argc, argv);
    std::fprintf(
        stderr,
        "usage: stream_bench send HOST PORT COUNT [CADIR|-] [SOURCE] | floor PORT CONNS OUT\n");
    return 2;
}
