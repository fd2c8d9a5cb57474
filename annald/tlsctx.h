// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/tlsctx.h -- TLS for annald's listeners and targets, from OpenSSL:
 * the material in the TLS directory, the contexts made from it, and
 * handshakes, reads and writes on non-blocking sockets.
 *
 * The TLS directory holds ca.pem (the authority every peer must chain to),
 * cert.pem (this host's certificate, with its chain) and key.pem (its key,
 * readable by its owner only).  Every connection speaks TLS 1.2 or later.
 * Results: 0 success, -1 failure with the reason in the caller's buffer.
 */
#pragma once

#include <cstddef>
#include <openssl/ssl.h>

inline constexpr std::size_t TLSERRSIZE = 512; /* room for a failure's text */

/*
 * Refuses a key that anyone but its owner may read: 0 when `dir`/key.pem is
 * missing or readable by its owner only, else -1 with a text naming the
 * file in `err`.
 */
[[nodiscard]] int tlscheckkey(const char *dir, char *err, std::size_t size);

/*
 * A context for a TLS listener: this host's certificate and key; the client
 * must present a certificate chaining to ca.pem unless `anyclient`.
 * nullptr with the reason in `err` when the material is missing or bad.
 */
SSL_CTX *tlsserverctx(const char *dir, int anyclient, char *err, std::size_t size);

/*
 * A context for TLS targets: the target must chain to ca.pem; cert.pem and
 * key.pem, when present, are offered as the client certificate.
 */
SSL_CTX *tlsclientctx(const char *dir, char *err, std::size_t size);

/* A connection on the connected socket `fd` towards `host`, whose
 * certificate must name it (a host name, or an IPv4 or IPv6 address). */
SSL *tlsnewclient(SSL_CTX *ctx, int fd, const char *host);

/* A connection on the accepted socket `fd`. */
SSL *tlsnewserver(SSL_CTX *ctx, int fd);

/* The state of a TLS step on a non-blocking socket. */
enum class tlsio {
    DONE,      /* the step is done (or some bytes moved) */
    WANTREAD,  /* wait until the socket is readable, then call again */
    WANTWRITE, /* wait until it is writable, then call again */
    CLOSED,    /* the peer closed the connection */
    FAILED,    /* the connection failed; tlslasterror tells why */
};

/* One step of the handshake. */
[[nodiscard]] tlsio tlshandshake(SSL *s);

/* Reads up to `n` bytes; *got the bytes read on DONE. */
[[nodiscard]] tlsio tlsread(SSL *s, char *buf, std::size_t n, std::size_t *got);

/* Writes up to `n` bytes; *done the bytes written on DONE. */
[[nodiscard]] tlsio tlswrite(SSL *s, const char *buf, std::size_t n, std::size_t *done);

/* Whether the peer presented a certificate that verified. */
[[nodiscard]] int tlspeerverified(SSL *s);

/*
 * The reason the last step on `s` failed (a verification failure named as
 * such), or OpenSSL's own last error; `s` may be nullptr.  Empties
 * OpenSSL's error queue.
 */
void tlslasterror(SSL *s, char *buf, std::size_t size);
