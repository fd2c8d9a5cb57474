// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/tlsctx.cpp -- OpenSSL contexts and non-blocking TLS steps.
 *
 * The key is read from a descriptor opened without following links and
 * checked on that descriptor, so the file checked is the file used; a key
 * with a passphrase is refused rather than prompted for.  Renegotiation is
 * off: a peer could otherwise make the daemon work at will.
 */
#include "annald/tlsctx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline constexpr std::size_t KEYFILEMAX = std::size_t{64} * 1024; /* largest key file read */

/* The passphrase callback: never asks, so an encrypted key fails to load. */
int nopass(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*u*/)
{
    return 0;
}

void joinpath(char *out, std::size_t size, const char *dir, const char *file)
{
    std::snprintf(out, size, "%s/%s", dir, file);
}

/* Writes "WHAT PATH" and OpenSSL's last error, when it has one, into `buf`. */
void sslerr(char *buf, std::size_t size, const char *what, const char *path)
{
    const unsigned long e = ERR_get_error();
    char text[256] = "";
    if (e != 0)
        ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    std::snprintf(buf, size, "%s %s%s%s", what, path, e != 0 ? ": " : "", text);
}

/* Opens `path` read-only without following a link, with its status. */
[[nodiscard]] int openfile(const char *path, struct stat *st)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

/* Is a key file of status `st` kept from everyone but its owner? */
[[nodiscard]] bool keptprivate(const struct stat *st)
{
    return S_ISREG(st->st_mode) && (st->st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) == 0;
}

/* Loads this host's certificate chain and key into `ctx`; 0 or -1. */
[[nodiscard]] int loadown(SSL_CTX *ctx, const char *dir, char *err, std::size_t size)
{
    char path[PATH_MAX];
    joinpath(path, sizeof path, dir, "cert.pem");
    if (SSL_CTX_use_certificate_chain_file(ctx, path) != 1) {
        sslerr(err, size, "cannot load", path);
        return -1;
    }
    if (tlscheckkey(dir, err, size) != 0)
        return -1;
    joinpath(path, sizeof path, dir, "key.pem");
    struct stat st;
    const int fd = openfile(path, &st);
    if (fd < 0) {
        std::snprintf(err, size, "cannot open %s: %s", path, std::strerror(errno));
        return -1;
    }
    /* The file read is the one checked, whatever was at the path before. */
    if (!keptprivate(&st)) {
        close(fd);
        std::snprintf(err, size, "%s may be read by others than its owner", path);
        return -1;
    }
    static char text[KEYFILEMAX];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof text) {
        std::snprintf(err, size, "cannot read %s", path);
        return -1;
    }
    BIO *bio = BIO_new_mem_buf(text, static_cast<int>(n));
    EVP_PKEY *key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nopass, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(text, static_cast<std::size_t>(n));
    const int ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                   SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        sslerr(err, size, "cannot use the key", path);
        return -1;
    }
    return 0;
}

/* Makes `ctx` demand peers chaining to the directory's ca.pem; 0 or -1. */
[[nodiscard]] int loadca(SSL_CTX *ctx, const char *dir, char *err, std::size_t size)
{
    char path[PATH_MAX];
    joinpath(path, sizeof path, dir, "ca.pem");
    if (SSL_CTX_load_verify_locations(ctx, path, nullptr) != 1) {
        sslerr(err, size, "cannot load", path);
        return -1;
    }
    return 0;
}

[[nodiscard]] SSL_CTX *newctx(const SSL_METHOD *method, char *err, std::size_t size)
{
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (ctx == nullptr) {
        sslerr(err, size, "cannot make a TLS context", "");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    /* A peer that closes without saying so first is taken as closing, as over TCP. */
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(ctx, nopass);
    return ctx;
}

/* The state after an SSL call that gave `r`. */
[[nodiscard]] tlsio step(SSL *s, int r)
{
    switch (SSL_get_error(s, r)) {
    case SSL_ERROR_NONE:
        return tlsio::DONE;
    case SSL_ERROR_WANT_READ:
        return tlsio::WANTREAD;
    case SSL_ERROR_WANT_WRITE:
        return tlsio::WANTWRITE;
    case SSL_ERROR_ZERO_RETURN:
        return tlsio::CLOSED;
    default:
        return tlsio::FAILED;
    }
}

} // namespace

int tlscheckkey(const char *dir, char *err, std::size_t size)
{
    char path[PATH_MAX];
    joinpath(path, sizeof path, dir, "key.pem");
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0;
    if (!keptprivate(&st)) {
        std::snprintf(err, size, "%s may be read by others than its owner", path);
        return -1;
    }
    return 0;
}

SSL_CTX *tlsserverctx(const char *dir, int anyclient, char *err, std::size_t size)
{
    SSL_CTX *ctx = newctx(TLS_server_method(), err, size);
    if (ctx == nullptr)
        return nullptr;
    if (loadown(ctx, dir, err, size) != 0 || (!anyclient && loadca(ctx, dir, err, size) != 0)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (anyclient) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        char path[PATH_MAX];
        joinpath(path, sizeof path, dir, "ca.pem");
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(path);
        if (names != nullptr)
            SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    ERR_clear_error();
    return ctx;
}

SSL_CTX *tlsclientctx(const char *dir, char *err, std::size_t size)
{
    SSL_CTX *ctx = newctx(TLS_client_method(), err, size);
    if (ctx == nullptr)
        return nullptr;
    if (loadca(ctx, dir, err, size) != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    char path[PATH_MAX];
    joinpath(path, sizeof path, dir, "cert.pem");
    struct stat st;
    if (stat(path, &st) == 0 && loadown(ctx, dir, err, size) != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ERR_clear_error();
    return ctx;
}

SSL *tlsnewclient(SSL_CTX *ctx, int fd, const char *host)
{
    SSL *s = SSL_new(ctx);
    if (s == nullptr)
        return nullptr;
    unsigned char addr[sizeof(struct in6_addr)];
    const bool literal =
        inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
    int ok = SSL_set_fd(s, fd);
    if (literal) {
        ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host) == 1;
    } else {
        ok = ok && SSL_set1_host(s, host) == 1 && SSL_set_tlsext_host_name(s, host) == 1;
    }
    if (!ok) {
        SSL_free(s);
        return nullptr;
    }
    SSL_set_connect_state(s);
    return s;
}

SSL *tlsnewserver(SSL_CTX *ctx, int fd)
{
    SSL *s = SSL_new(ctx);
    if (s == nullptr)
        return nullptr;
    if (SSL_set_fd(s, fd) != 1) {
        SSL_free(s);
        return nullptr;
    }
    SSL_set_accept_state(s);
    return s;
}

tlsio tlshandshake(SSL *s)
{
    ERR_clear_error();
    return step(s, SSL_do_handshake(s));
}

tlsio tlsread(SSL *s, char *buf, std::size_t n, std::size_t *got)
{
    ERR_clear_error();
    *got = 0;
    const int r = SSL_read_ex(s, buf, n, got);
    return r == 1 ? tlsio::DONE : step(s, r);
}

tlsio tlswrite(SSL *s, const char *buf, std::size_t n, std::size_t *done)
{
    ERR_clear_error();
    *done = 0;
    const int r = SSL_write_ex(s, buf, n, done);
    return r == 1 ? tlsio::DONE : step(s, r);
}

int tlspeerverified(SSL *s)
{
    X509 *peer = SSL_get0_peer_certificate(s);
    return peer != nullptr && SSL_get_verify_result(s) == X509_V_OK;
}

void tlslasterror(SSL *s, char *buf, std::size_t size)
{
    if (s != nullptr) {
        const long v = SSL_get_verify_result(s);
        if (v != X509_V_OK) {
            std::snprintf(buf, size, "certificate verify failed: %s",
                          X509_verify_cert_error_string(v));
            ERR_clear_error();
            return;
        }
    }
    const unsigned long e = ERR_get_error();
    if (e == 0) {
        std::snprintf(buf, size, "%s", errno != 0 ? std::strerror(errno) : "connection lost");
    } else {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        std::snprintf(buf, size, "%s", text);
    }
    ERR_clear_error();
}
