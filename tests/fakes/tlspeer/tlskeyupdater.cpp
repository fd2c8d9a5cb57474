// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/tlspeer/tlskeyupdater.cpp -- a TLS 1.3 client that asks for a
 * key update with every byte it sends and never reads: the server must
 * answer each request, and its answers pile up unread.
 *
 * usage: tlskeyupdater PORT SECONDS   (connects to 127.0.0.1, verifies nothing)
 * Exits 0 after SECONDS, or as soon as the server stops taking its writes.
 */
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: tlskeyupdater PORT SECONDS\n", stderr);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const time_t end = std::time(nullptr) + std::atoi(argv[2]);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    /* A small receive buffer fills soon, so the server's answers back up. */
    const int small = 4096;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        std::perror("tlskeyupdater: connect");
        return 1;
    }
    SSL *s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    if (SSL_connect(s) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    long sent = 0;
    while (std::time(nullptr) < end) {
        SSL_key_update(s, SSL_KEY_UPDATE_REQUESTED);
        if (SSL_write(s, "\n", 1) <= 0)
            break;
        sent++;
    }
    std::fprintf(stderr, "tlskeyupdater: %ld key updates asked for\n", sent);
    return 0;
}
