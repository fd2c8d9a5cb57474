// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/stream.cpp -- TCP and TLS listeners, connections and targets.
 *
 * State: the listeners, the connection slots and the target slots below,
 * all fixed arrays; a target's queue allocates its memory ring once, at its
 * first message.  Connections are served in turn, one read each per pass
 * of the loop, so none can hold up the others; a connection must deliver a
 * whole frame every 60 s (an idle one is closed too: its sender connects
 * again when it has something to say) and finish its TLS handshake in
 * 10 s.  While all 256 slots are taken the listeners are not waited on, so
 * further clients wait in the listen queue.
 *
 * A target connects when it has messages, sends its queue in order, and
 * closes its connection itself after 45 s without traffic, before the
 * peer's frame limit could cut it under a message on its way.  A failed
 * connect or handshake is reported once (until the target works again)
 * and retried after 1 s, doubling to 60 s.  A message is taken off the
 * queue once it was written whole to the connection.
 *
 * Beyond the obvious reading: a message from a verified TLS client is shown
 * under the host its structured header names only when that name is made
 * of letters, digits, '.', '-' and '_' and fits a host name; otherwise, and
 * for every other client, under the peer's address.
 */
#include "annald/stream.h"

#include "annald/channels.h"
#include "annald/dispatch.h"
#include "annald/framer.h"
#include "annald/intake.h"
#include "annald/names.h"
#include "annald/queue.h"
#include "annald/ratelimit.h"
#include "annald/rfc5424.h"
#include "annald/tlsctx.h"
#include "platform/root.h"
#include "platform/services.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

inline constexpr long long FRAMEMS = 60 * 1000LL;     /* a whole frame at least this often */
inline constexpr long long HANDSHAKEMS = 10 * 1000LL; /* a TLS handshake done within this */
inline constexpr long long IDLEMS = 45 * 1000LL;      /* a target's own connection kept idle */
inline constexpr long long DRAINMS = 2000;            /* clients read at termination at most */
inline constexpr int BACKOFFMIN = 1;                  /* seconds before the first retry */
inline constexpr int BACKOFFMAX = 60;                 /* seconds between retries at most */
inline constexpr int ACCEPTBATCH = 16;                /* connections taken per listener per pass */
inline constexpr std::size_t SENDBATCH =
    std::size_t{256} * 1024;                                    /* bytes sent per target per pass */
inline constexpr std::size_t OUTBATCH = 64 * std::size_t{1024}; /* bytes of messages per write */
inline constexpr int OUTRECS = 1024;                            /* messages per write at most */
static_assert(OUTBATCH >= QUEUE_RECMAX, "a write must hold the longest message");
inline constexpr int LISTENQUEUE = 1024;                     /* clients waiting to be taken */
inline constexpr std::size_t PEERSIZE = HOSTNAMEMAX + 1;     /* a peer's name */
inline constexpr std::size_t NAMESIZE = 16 + FWDHOSTLEN + 8; /* "tls-anyclient://" host ":" port */
inline constexpr std::size_t PORTSIZE = 32;                  /* a port number or service name */
inline constexpr int CUTLEN = 1024;                          /* characters of a stored line */

enum class lkind { TCP, TLS, TLSANY };

inline constexpr const char *lkindnames[] = {"tcp", "tls", "tls-anyclient"};

struct streamspec {
    lkind kind;
    char addr[INET6_ADDRSTRLEN]; /* empty: every address of both families */
    char port[PORTSIZE];         /* empty: the default */
};

struct listener {
    channel *ch; /* its row of the channel table */
    int fd;
    lkind kind;
    char name[NAMESIZE]; /* "tcp 127.0.0.1:514", for reports */
};

struct conn {
    channel *ch;         /* its row of the channel table */
    int fd;              /* -1 when the slot is free */
    SSL *ssl;            /* TLS listeners only */
    int lidx;            /* the listener it came from */
    int handshaking;     /* TLS: the handshake is not done */
    int wantwrite;       /* TLS: the handshake waits to write */
    int verified;        /* TLS: the client's certificate verified */
    long long deadline;  /* monotonic ms: the handshake, or the next whole frame, by then */
    char peer[PEERSIZE]; /* the peer's numeric address */
    struct sockaddr_storage addr; /* the peer */
    char name[NAMELEN + 1];       /* its name, once known */
    int named;                    /* 1 once name holds it */
    framer fr;                    /* the stream cut into frames */
};

enum class tstate { IDLE, CONNECTING, HANDSHAKE, UP, WAITING };

struct target {
    int inuse;                    /* the slot holds a target */
    int named;                    /* the current reading names it */
    int tls;                      /* TLS, else plain TCP */
    char host[FWDHOSTLEN + 1];    /* as configured */
    char port[PORTSIZE];          /* as configured, or the default */
    char name[NAMESIZE];          /* "tcp://host:port" */
    struct sockaddr_storage addr; /* where it is */
    socklen_t addrlen;
    logqueue q;  /* what waits for it */
    channel *ch; /* its connection's row of the channel table */
    int fd;      /* its connection, or -1 */
    SSL *ssl;    /* TLS */
    tstate st;
    int wantwrite;                  /* the handshake or a write waits for room */
    int readwait;                   /* TLS: a read waits for room to write */
    long long next;                 /* WAITING: monotonic ms of the next attempt */
    int backoff;                    /* seconds of the next wait */
    long long lastio;               /* monotonic ms of the last traffic */
    long long hsdeadline;           /* CONNECTING or HANDSHAKE: given up at this time */
    int failing;                    /* a failure was reported and nothing worked since */
    char out[OUTBATCH];             /* the messages on their way, whole, oldest first */
    std::uint32_t outlens[OUTRECS]; /* their lengths */
    int outrecs;                    /* how many */
    int outdone;                    /* of them written whole (and taken off the queue) */
    std::size_t outnext;            /* where the first not written whole ends */
    std::size_t outlen;             /* bytes held, 0 when none */
    std::size_t outoff;             /* bytes of them written */
};

streamspec specs[STREAMLISTENMAX];
int nspecs;
listener listeners[STREAMLISTENMAX];
int nlisteners;
conn conns[STREAMCONNMAX];
int nconns;
target targets[STREAMTARGETMAX];

char tlsdirbuf[PATH_MAX];
const char *tlsdir;
SSL_CTX *serverctx;
SSL_CTX *anyctx;
SSL_CTX *clientctx;
std::uint64_t memmax = QUEUE_MEMDEFAULT;
std::uint64_t spoolmax = QUEUE_SPOOLDEFAULT;

int draining;       /* at termination: connections are read to their end */
long long cutcount; /* messages cut to the stored line's length since the last report */

channel *clockch; /* wakes the targets that wait to try again */

long long nowms()
{
    return monotonicms();
}

/* Logs a report with no error text. */
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char *fmt, ...)
{
    char text[REPORTSIZE];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    errno = 0;
    reportf("%s", text);
}

[[nodiscard]] const char *tlspath()
{
    if (tlsdir == nullptr) {
        if (orvix_path("/etc/annald/tls", tlsdirbuf, sizeof tlsdirbuf) != 0)
            tlsdirbuf[0] = '\0';
        tlsdir = tlsdirbuf;
    }
    return tlsdir;
}

/* The default port of a kind, from the services file, else the registered number. */
void defaultport(bool tls, char *out, std::size_t size)
{
    const struct servent *sp = orvix_getservbyname(tls ? "syslog-tls" : "syslog", "tcp");
    const int port = sp != nullptr ? ntohs(static_cast<uint16_t>(sp->s_port)) : tls ? 6514 : 514;
    std::snprintf(out, size, "%d", port);
}

/* The port `text` (a number or a service name) in host order, or -1. */
int portof(const char *text)
{
    if (text[0] >= '0' && text[0] <= '9') {
        char *end;
        const long v = std::strtol(text, &end, 10);
        return *end == '\0' && v > 0 && v <= 65535 ? static_cast<int>(v) : -1;
    }
    const struct servent *sp = orvix_getservbyname(text, "tcp");
    return sp != nullptr ? ntohs(static_cast<uint16_t>(sp->s_port)) : -1;
}

/*
 * Splits "[address][:port]" (an IPv6 address in brackets) into its parts.
 * Returns 0, or -1 when malformed or too long.
 */
[[nodiscard]] int splithostport(const char *s, char *host, std::size_t hsize, char *port,
                                std::size_t psize)
{
    const char *colon;
    std::size_t hlen;
    const char *h = s;
    if (*s == '[') {
        const char *close = std::strchr(s, ']');
        if (close == nullptr || (close[1] != '\0' && close[1] != ':'))
            return -1;
        h = s + 1;
        hlen = static_cast<std::size_t>(close - h);
        colon = close[1] == ':' ? close + 1 : nullptr;
        if (std::memchr(h, ':', hlen) == nullptr)
            return -1;
    } else {
        colon = std::strchr(s, ':');
        hlen = colon != nullptr ? static_cast<std::size_t>(colon - s) : std::strlen(s);
        if (colon != nullptr && std::strchr(colon + 1, ':') != nullptr)
            return -1;
    }
    if (hlen >= hsize || (colon != nullptr && std::strlen(colon + 1) >= psize) ||
        (colon != nullptr && colon[1] == '\0'))
        return -1;
    std::memcpy(host, h, hlen);
    host[hlen] = '\0';
    std::snprintf(port, psize, "%s", colon != nullptr ? colon + 1 : "");
    return 0;
}

/* Makes one listening socket on `sa`; the descriptor, or -1 (errno). */
int listenon(const struct sockaddr *sa, socklen_t len)
{
    const int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (sa->sa_family == AF_INET6)
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, sa, len) != 0 || listen(fd, LISTENQUEUE) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

/* Opens the sockets of one -l value; 0, or -1 with the reason in `err`. */
[[nodiscard]] int openlistener(const streamspec &s, char *err, std::size_t size)
{
    char port[PORTSIZE];
    if (s.port[0] != '\0')
        std::snprintf(port, sizeof port, "%s", s.port);
    else
        defaultport(s.kind != lkind::TCP, port, sizeof port);
    const int p = portof(port);
    if (p < 0) {
        std::snprintf(err, size, "%s: unknown port %s", lkindnames[static_cast<int>(s.kind)], port);
        return -1;
    }
    struct sockaddr_in in4 = {};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(static_cast<uint16_t>(p));
    struct sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(p));
    const bool any = s.addr[0] == '\0';
    const bool is4 = !any && inet_pton(AF_INET, s.addr, &in4.sin_addr) == 1;
    const bool is6 = !any && !is4 && inet_pton(AF_INET6, s.addr, &in6.sin6_addr) == 1;
    if (!any && !is4 && !is6) {
        std::snprintf(err, size, "%s: bad address %s", lkindnames[static_cast<int>(s.kind)],
                      s.addr);
        return -1;
    }
    int opened = 0;
    for (int fam = 0; fam < 2; fam++) {
        if ((fam == 0 && !(any || is4)) || (fam == 1 && !(any || is6)))
            continue;
        if (nlisteners == STREAMLISTENMAX) {
            std::snprintf(err, size, "too many listeners");
            return -1;
        }
        const int fd = fam == 0 ? listenon(reinterpret_cast<struct sockaddr *>(&in4), sizeof in4)
                                : listenon(reinterpret_cast<struct sockaddr *>(&in6), sizeof in6);
        if (fd < 0) {
            /* A host without IPv6 still listens on IPv4 for an empty address. */
            if (any && fam == 1 && errno == EAFNOSUPPORT)
                continue;
            std::snprintf(err, size, "%s: cannot listen on %s%s%s:%d: %s",
                          lkindnames[static_cast<int>(s.kind)], fam == 1 ? "[" : "",
                          any ? (fam == 0 ? "0.0.0.0" : "::") : s.addr, fam == 1 ? "]" : "", p,
                          std::strerror(errno));
            return -1;
        }
        listener &l = listeners[nlisteners++];
        l.fd = fd;
        l.kind = s.kind;
        std::snprintf(l.name, sizeof l.name, "%s %s%s%s:%d", lkindnames[static_cast<int>(s.kind)],
                      fam == 1 ? "[" : "", any ? (fam == 0 ? "0.0.0.0" : "::") : s.addr,
                      fam == 1 ? "]" : "", p);
        opened++;
    }
    return opened > 0 ? 0 : -1;
}

/* Lets the listeners take clients while slots are free, and not while none is. */
void pauselisteners()
{
    for (int i = 0; i < nlisteners; i++)
        if (listeners[i].ch != nullptr)
            listeners[i].ch->events = nconns < STREAMCONNMAX ? POLLIN : 0;
}

void closeconn(conn *c)
{
    if (c->ssl != nullptr)
        SSL_free(c->ssl);
    c->ssl = nullptr;
    dropchannel(c->ch);
    c->ch = nullptr;
    c->fd = -1;
    nconns--;
    pauselisteners();
}

/* What the connection's channel waits for: its next read or write, and its deadline
 * (at once when TLS holds bytes already decrypted, which no wait would show). */
void waitconn(conn *c)
{
    if (c->fd < 0)
        return;
    c->ch->events = c->wantwrite ? POLLOUT : POLLIN;
    c->ch->deadline = c->deadline;
    if (c->ssl != nullptr && !c->handshaking && SSL_pending(c->ssl) > 0)
        c->ch->deadline = nowms();
}

/* Ends a connection with a report naming its peer and its listener. */
void dropconn(conn *c, const char *why)
{
    char what[PEERSIZE + NAMESIZE + 8];
    std::snprintf(what, sizeof what, "%s on %s", c->peer, listeners[c->lidx].name);
    report("connection from %s closed: %s", what, why);
    closeconn(c);
}

/* Whether `s` (`n` bytes) is a host name fit to be shown. */
[[nodiscard]] bool goodhostname(const char *s, std::size_t n)
{
    if (n == 0 || n > static_cast<std::size_t>(HOSTNAMEMAX))
        return false;
    for (std::size_t i = 0; i < n; i++) {
        const char ch = s[i];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '-' || ch == '_'))
            return false;
    }
    return true;
}

/* Hands one frame of connection `c` to intake. */
void deliver(conn *c, const char *msg, std::size_t len, time_t now)
{
    /* Under -L the peer is a sender like a host sending datagrams. */
    if (!ratepermits(0, &c->addr))
        return;
    /* The frame is ended by a NUL in place, for as long as intake reads it. */
    char *text = c->fr.buf + (msg - c->fr.buf);
    const char after = text[len];
    text[len] = '\0';
    if (len > static_cast<std::size_t>(CUTLEN))
        cutcount++;
    rfcmsg m;
    if (c->verified && rfcread(text, len, &m) && goodhostname(m.host.s, m.host.n)) {
        char from[PEERSIZE];
        std::memcpy(from, m.host.s, m.host.n);
        from[m.host.n] = '\0';
        intakedgram(from, &c->addr, text, len, now);
    } else if (c->named) {
        intakedgram(c->name, &c->addr, text, len, now);
    } else {
        /* Under the peer's name, as a datagram from it would be; once the
         * name is known it serves the rest of the connection, so later
         * frames need no look-up (nothing of the peer is held any longer
         * once its name is there). */
        const char *name = cvthname(&c->addr);
        if (std::strcmp(name, c->peer) != 0 && std::strlen(name) < sizeof c->name) {
            std::snprintf(c->name, sizeof c->name, "%s", name);
            c->named = 1;
            intakedgram(c->name, &c->addr, text, len, now);
        } else {
            takeremote(&c->addr, text, len, now);
        }
    }
    text[len] = after;
    /* Signals are taken after the frame, which has left the framer: a
     * termination taken before it would lose it. */
    if (!draining && ann.takesignals != nullptr)
        ann.takesignals();
}

/* Reads what connection `c` has and takes its frames; closes it on a fault. */
void readconn(conn *c)
{
    std::size_t room;
    char *p = frameroom(&c->fr, &room);
    std::size_t got = 0;
    if (c->ssl != nullptr) {
        const tlsio r = tlsread(c->ssl, p, room, &got);
        /* A read that must write first (a key update the peer asked for)
         * waits for room, not for input: the unread input would wake the
         * loop at once, again and again. */
        c->wantwrite = r == tlsio::WANTWRITE;
        if (r == tlsio::WANTREAD || r == tlsio::WANTWRITE)
            return;
        if (r == tlsio::CLOSED) {
            closeconn(c);
            return;
        }
        if (r == tlsio::FAILED) {
            /* A peer that just goes away is no fault worth a report. */
            if (ERR_peek_error() == 0) {
                closeconn(c);
                return;
            }
            char why[TLSERRSIZE];
            tlslasterror(c->ssl, why, sizeof why);
            dropconn(c, why);
            return;
        }
    } else {
        const ssize_t n = recv(c->fd, p, room, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            closeconn(c);
            return;
        }
        got = static_cast<std::size_t>(n);
    }
    framefed(&c->fr, got);
    /* One clock reading serves every frame of the read. */
    const long long next = nowms() + FRAMEMS;
    const time_t now = time(nullptr);
    for (;;) {
        const char *msg;
        std::size_t len;
        const framestatus st = framenext(&c->fr, &msg, &len);
        if (st == framestatus::MORE)
            return;
        if (st == framestatus::TOOLONG) {
            dropconn(c, "frame longer than 8192 octets");
            return;
        }
        if (st == framestatus::BADLEN) {
            dropconn(c, "bad frame length");
            return;
        }
        c->deadline = next;
        deliver(c, msg, len, now);
        if (c->fd < 0)
            return;
    }
}

/* One step of a connection's handshake. */
void shakeconn(conn *c)
{
    const tlsio r = tlshandshake(c->ssl);
    c->wantwrite = r == tlsio::WANTWRITE;
    if (r == tlsio::DONE) {
        c->handshaking = 0;
        c->verified = tlspeerverified(c->ssl);
        c->deadline = nowms() + FRAMEMS;
        readconn(c);
        return;
    }
    if (r == tlsio::FAILED || r == tlsio::CLOSED) {
        char why[TLSERRSIZE];
        tlslasterror(c->ssl, why, sizeof why);
        char text[TLSERRSIZE + 32];
        std::snprintf(text, sizeof text, "TLS handshake failed: %s", why);
        dropconn(c, text);
    }
}

/* The handler of a connection: its events, or its deadline. */
void takeconn(channel *ch, int revents)
{
    conn *c = &conns[ch->arg];
    if (c->fd < 0 || c->ch != ch)
        return;
    if (revents == 0) {
        if (nowms() >= c->deadline) {
            dropconn(c,
                     c->handshaking ? "TLS handshake not done in 10 s" : "no whole frame in 60 s");
            return;
        }
        if (c->ssl != nullptr && !c->handshaking && SSL_pending(c->ssl) > 0)
            readconn(c);
    } else if (c->handshaking) {
        shakeconn(c);
    } else {
        readconn(c);
    }
    waitconn(c);
}

/* Takes waiting connections of listener `li` while slots are free. */
void acceptfrom(int li)
{
    if (nconns >= STREAMCONNMAX) {
        pauselisteners();
        return;
    }
    listener &l = listeners[li];
    for (int k = 0; k < ACCEPTBATCH && nconns < STREAMCONNMAX; k++) {
        struct sockaddr_storage sa;
        socklen_t salen = sizeof sa;
        const int fd = accept4(l.fd, reinterpret_cast<struct sockaddr *>(&sa), &salen,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED) {
                char what[NAMESIZE + 8];
                std::snprintf(what, sizeof what, "accept %s", l.name);
                reporterr(what);
            }
            return;
        }
        conn *c = nullptr;
        for (conn &s : conns)
            if (s.fd < 0) {
                c = &s;
                break;
            }
        if (c == nullptr) {
            close(fd);
            return;
        }
        c->ch = addchannel(fd, chankind::STREAMCONN, takeconn, POLLIN, nullptr, 0,
                           static_cast<int>(c - conns));
        if (c->ch == nullptr) {
            close(fd);
            errno = 0;
            reporterr("channel table full");
            return;
        }
        c->fd = fd;
        c->ssl = nullptr;
        c->lidx = li;
        c->handshaking = 0;
        c->wantwrite = 0;
        c->verified = 0;
        c->named = 0;
        c->deadline = nowms() + FRAMEMS;
        framereset(&c->fr);
        std::memcpy(&c->addr, &sa, sizeof sa);
        if (getnameinfo(reinterpret_cast<struct sockaddr *>(&sa), salen, c->peer, sizeof c->peer,
                        nullptr, 0, NI_NUMERICHOST) != 0)
            std::snprintf(c->peer, sizeof c->peer, "???");
        nconns++;
        if (l.kind != lkind::TCP) {
            c->ssl = tlsnewserver(l.kind == lkind::TLS ? serverctx : anyctx, fd);
            if (c->ssl == nullptr) {
                dropconn(c, "no TLS connection could be made");
                continue;
            }
            c->handshaking = 1;
            c->deadline = nowms() + HANDSHAKEMS;
            shakeconn(c);
        }
        waitconn(c);
    }
    pauselisteners();
}

/* The handler of a listener. */
void takelisten(channel *ch, int revents)
{
    if (revents & POLLIN)
        acceptfrom(ch->arg);
}

/* ---- targets ---- */

void taketarget(channel *ch, int revents);

void settle(target *t, tstate st)
{
    t->st = st;
    t->wantwrite = 0;
    t->readwait = 0;
}

void closetarget(target *t)
{
    if (t->ssl != nullptr) {
        if (t->st == tstate::UP)
            (void)SSL_shutdown(t->ssl);
        SSL_free(t->ssl);
    }
    t->ssl = nullptr;
    if (t->ch != nullptr)
        dropchannel(t->ch);
    else if (t->fd >= 0)
        close(t->fd);
    t->ch = nullptr;
    t->fd = -1;
    /* A message cut short goes again, whole, on the next connection. */
    t->outlen = 0;
    t->outoff = 0;
    queuerelease(&t->q);
}

/* A connect or handshake failed: report it once and wait before the next try. */
void targetfailed(target *t, const char *why)
{
    closetarget(t);
    if (!t->failing) {
        report("cannot send to %s: %s", t->name, why);
        t->failing = 1;
    }
    settle(t, tstate::WAITING);
    t->next = nowms() + t->backoff * 1000LL;
    t->backoff = t->backoff * 2 > BACKOFFMAX ? BACKOFFMAX : t->backoff * 2;
}

/* The connection is up: the target works again. */
void targetup(target *t)
{
    settle(t, tstate::UP);
    t->lastio = nowms();
    t->backoff = BACKOFFMIN;
    if (t->failing) {
        report("sending to %s again", t->name);
        t->failing = 0;
    }
}

void shaketarget(target *t)
{
    const tlsio r = tlshandshake(t->ssl);
    if (r == tlsio::DONE) {
        targetup(t);
        return;
    }
    if (r == tlsio::WANTREAD || r == tlsio::WANTWRITE) {
        t->wantwrite = r == tlsio::WANTWRITE;
        return;
    }
    char why[TLSERRSIZE];
    tlslasterror(t->ssl, why, sizeof why);
    targetfailed(t, why);
}

/* Starts a connection to target `t`. */
void connecttarget(target *t)
{
    const int fd = socket(t->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        targetfailed(t, std::strerror(errno));
        return;
    }
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    t->fd = fd;
    t->ch = addchannel(fd, chankind::STREAMTARGET, taketarget, POLLOUT, nullptr, 0,
                       static_cast<int>(t - targets));
    if (t->ch == nullptr) {
        targetfailed(t, "channel table full");
        return;
    }
    t->hsdeadline = nowms() + HANDSHAKEMS;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&t->addr), t->addrlen) != 0 &&
        errno != EINPROGRESS) {
        targetfailed(t, std::strerror(errno));
        return;
    }
    settle(t, tstate::CONNECTING);
    t->wantwrite = 1;
}

/* The connect finished (the socket is writable): on to TLS or to sending. */
void connected(target *t)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        targetfailed(t, std::strerror(err));
        return;
    }
    if (!t->tls) {
        targetup(t);
        return;
    }
    if (clientctx == nullptr) {
        char why[TLSERRSIZE];
        clientctx = tlsclientctx(tlspath(), why, sizeof why);
        if (clientctx == nullptr) {
            targetfailed(t, why);
            return;
        }
    }
    t->ssl = tlsnewclient(clientctx, t->fd, t->host);
    if (t->ssl == nullptr) {
        targetfailed(t, "no TLS connection could be made");
        return;
    }
    settle(t, tstate::HANDSHAKE);
    shaketarget(t);
}

/* The connection went away while up: connect again at once if there is more to send. */
void targetlost(target *t)
{
    closetarget(t);
    settle(t, tstate::IDLE);
}

/* Sends from the queue while the connection takes it, up to SENDBATCH bytes. */
void sendtarget(target *t)
{
    std::size_t sent = 0;
    t->wantwrite = 0;
    while (sent < SENDBATCH) {
        if (t->outlen == 0) {
            /* As many waiting messages as fit go out in one write; each
             * leaves the queue once it is written whole. */
            t->outlen = queuegather(&t->q, t->out, sizeof t->out, t->outlens, OUTRECS, &t->outrecs);
            if (t->outlen == 0)
                return;
            t->outoff = 0;
            t->outdone = 0;
            t->outnext = t->outlens[0];
        }
        std::size_t done = 0;
        if (t->ssl != nullptr) {
            const tlsio r = tlswrite(t->ssl, t->out + t->outoff, t->outlen - t->outoff, &done);
            if (r == tlsio::WANTWRITE || r == tlsio::WANTREAD) {
                t->wantwrite = r == tlsio::WANTWRITE;
                return;
            }
            if (r != tlsio::DONE) {
                targetlost(t);
                return;
            }
        } else {
            const ssize_t n =
                send(t->fd, t->out + t->outoff, t->outlen - t->outoff, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                t->wantwrite = 1;
                return;
            }
            if (n <= 0) {
                targetlost(t);
                return;
            }
            done = static_cast<std::size_t>(n);
        }
        t->outoff += done;
        sent += done;
        t->lastio = nowms();
        while (t->outdone < t->outrecs && t->outoff >= t->outnext) {
            queuepop(&t->q);
            if (++t->outdone < t->outrecs)
                t->outnext += t->outlens[t->outdone];
        }
        if (t->outoff == t->outlen) {
            t->outlen = 0;
            t->outoff = 0;
        }
    }
    /* More is waiting: come back on the next pass. */
    t->wantwrite = 1;
}

/* The peer of an established connection said something: only its end matters. */
void readtarget(target *t)
{
    char buf[512];
    if (t->ssl != nullptr) {
        std::size_t got;
        const tlsio r = tlsread(t->ssl, buf, sizeof buf, &got);
        t->readwait = r == tlsio::WANTWRITE;
        if (r == tlsio::CLOSED || r == tlsio::FAILED)
            targetlost(t);
        return;
    }
    const ssize_t n = recv(t->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        targetlost(t);
}

/* Moves target `t` on as time and its queue say. */
void steptarget(target *t, long long now)
{
    switch (t->st) {
    case tstate::WAITING:
        if (now < t->next)
            return;
        settle(t, tstate::IDLE);
        [[fallthrough]];
    case tstate::IDLE:
        if (queuecount(&t->q) > 0)
            connecttarget(t);
        return;
    case tstate::CONNECTING:
    case tstate::HANDSHAKE:
        if (now >= t->hsdeadline)
            targetfailed(t, t->st == tstate::CONNECTING ? "connection timed out"
                                                        : "TLS handshake timed out");
        return;
    case tstate::UP:
        if (queuecount(&t->q) == 0 && t->outlen == 0 && now - t->lastio >= IDLEMS) {
            closetarget(t);
            settle(t, tstate::IDLE);
        }
        return;
    }
}

/* What the target's channel waits for, and the clock's next wake-up. */
void waittarget(target *t)
{
    if (t->ch != nullptr) {
        const bool busy = queuecount(&t->q) > 0 || t->outlen > 0;
        t->ch->events = static_cast<short>(
            (t->readwait ? 0 : POLLIN) |
            (t->wantwrite || t->readwait || (t->st == tstate::UP && busy) ? POLLOUT : 0));
        t->ch->deadline = t->st == tstate::UP ? (busy ? 0 : t->lastio + IDLEMS) : t->hsdeadline;
    }
    if (clockch == nullptr)
        return;
    long long earliest = 0;
    for (const target &w : targets)
        if (w.inuse && w.st == tstate::WAITING && (earliest == 0 || w.next < earliest))
            earliest = w.next;
    clockch->deadline = earliest;
}

/* The handler of a target's connection. */
void taketarget(channel *ch, int revents)
{
    target *t = &targets[ch->arg];
    if (!t->inuse || t->ch != ch)
        return;
    if (revents == 0) {
        steptarget(t, nowms());
    } else if (t->st == tstate::CONNECTING) {
        connected(t);
    } else if (t->st == tstate::HANDSHAKE) {
        shaketarget(t);
    } else if (t->st == tstate::UP) {
        if ((revents & (POLLIN | POLLERR | POLLHUP)) || (t->readwait && (revents & POLLOUT)))
            readtarget(t);
        if (t->st == tstate::UP && (revents & POLLOUT))
            sendtarget(t);
    }
    /* A connection lost with messages waiting is made again at once. */
    if (t->st == tstate::IDLE)
        steptarget(t, nowms());
    waittarget(t);
}

/* The handler of the targets' clock: every target whose wait is over tries again. */
void taketick(channel * /*ch*/, int /*revents*/)
{
    const long long now = nowms();
    for (target &t : targets)
        if (t.inuse && t.st == tstate::WAITING && now >= t.next) {
            steptarget(&t, now);
            waittarget(&t);
        }
    waittarget(&targets[0]);
}

void freetarget(target *t)
{
    closetarget(t);
    queuespill(&t->q);
    queueclose(&t->q);
    t->inuse = 0;
}

} // namespace

int streamoption(const char *arg)
{
    lkind kind;
    const char *rest;
    if (std::strncmp(arg, "tcp:", 4) == 0) {
        kind = lkind::TCP;
        rest = arg + 4;
    } else if (std::strncmp(arg, "tls:", 4) == 0) {
        kind = lkind::TLS;
        rest = arg + 4;
    } else if (std::strncmp(arg, "tls-anyclient:", 14) == 0) {
        kind = lkind::TLSANY;
        rest = arg + 14;
    } else {
        return 0;
    }
    if (nspecs == STREAMLISTENMAX)
        return -1;
    streamspec &s = specs[nspecs];
    s.kind = kind;
    if (splithostport(rest, s.addr, sizeof s.addr, s.port, sizeof s.port) != 0)
        return -1;
    if (s.port[0] != '\0' && portof(s.port) < 0)
        return -1;
    nspecs++;
    return 1;
}

void streamtlsdir(const char *dir)
{
    tlsdir = dir;
}

int streamqueueoption(const char *value)
{
    std::uint64_t v[2] = {memmax, spoolmax};
    const char *p = value;
    for (int i = 0; i < 2; i++) {
        char *end;
        errno = 0;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (end == p || errno != 0 || *p == '-')
            return -1;
        std::uint64_t mul = 1;
        if (*end == 'K' || *end == 'k')
            mul = 1024;
        else if (*end == 'M' || *end == 'm')
            mul = std::uint64_t{1024} * 1024;
        else if (*end == 'G' || *end == 'g')
            mul = std::uint64_t{1024} * 1024 * 1024;
        if (mul != 1)
            end++;
        if (n > (std::uint64_t{1} << 40) / mul)
            return -1;
        v[i] = n * mul;
        if (*end == '\0')
            break;
        if (*end != ':' || i == 1)
            return -1;
        p = end + 1;
    }
    memmax = v[0];
    spoolmax = v[1];
    return 0;
}

int streamstart(char *err, std::size_t size)
{
    for (conn &c : conns)
        c.fd = -1;
    for (target &t : targets)
        t.fd = -1;
    if (tlscheckkey(tlspath(), err, size) != 0)
        return -1;
    for (int i = 0; i < nspecs; i++) {
        const streamspec &s = specs[i];
        if (s.kind == lkind::TLS && serverctx == nullptr)
            serverctx = tlsserverctx(tlspath(), 0, err, size);
        if (s.kind == lkind::TLSANY && anyctx == nullptr)
            anyctx = tlsserverctx(tlspath(), 1, err, size);
        if ((s.kind == lkind::TLS && serverctx == nullptr) ||
            (s.kind == lkind::TLSANY && anyctx == nullptr))
            return -1;
        if (openlistener(s, err, size) != 0)
            return -1;
    }
    for (int i = 0; i < nlisteners; i++) {
        listeners[i].ch =
            addchannel(listeners[i].fd, chankind::STREAMLISTEN, takelisten, POLLIN, nullptr, 0, i);
        if (listeners[i].ch == nullptr) {
            std::snprintf(err, size, "channel table full");
            return -1;
        }
    }
    /* The targets' clock: a descriptor that never becomes ready, woken by its deadline. */
    const int clockfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (clockfd >= 0)
        clockch = addchannel(clockfd, chankind::STREAMCLOCK, taketick, 0, nullptr, 0, 0);
    if (clockch == nullptr) {
        if (clockfd >= 0)
            close(clockfd);
        std::snprintf(err, size, "no clock for the targets: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

void streamconfbegin()
{
    for (target &t : targets)
        t.named = 0;
}

int streamtarget(const char *action, int checkonly, char *why, std::size_t size)
{
    int tls;
    const char *rest;
    if (std::strncmp(action, "@tcp://", 7) == 0) {
        tls = 0;
        rest = action + 7;
    } else if (std::strncmp(action, "@tls://", 7) == 0) {
        tls = 1;
        rest = action + 7;
    } else if (std::strncmp(action, "@@", 2) == 0) {
        tls = 0;
        rest = action + 2;
    } else {
        return -2;
    }
    char host[FWDHOSTLEN + 1];
    char port[PORTSIZE];
    if (splithostport(rest, host, sizeof host, port, sizeof port) != 0 || host[0] == '\0') {
        std::snprintf(why, size, "bad target %s", action);
        return -1;
    }
    if (port[0] == '\0')
        defaultport(tls != 0, port, sizeof port);
    const int p = portof(port);
    if (p < 0) {
        std::snprintf(why, size, "unknown port in %s", action);
        return -1;
    }
    char name[NAMESIZE];
    std::snprintf(name, sizeof name, "%s://%s:%d", tls ? "tls" : "tcp", host, p);
    int freeslot = -1;
    for (int i = 0; i < STREAMTARGETMAX; i++) {
        target &t = targets[i];
        if (t.inuse && std::strcmp(t.name, name) == 0) {
            t.named = 1;
            return i;
        }
        if (!t.inuse && freeslot < 0)
            freeslot = i;
    }
    if (freeslot < 0) {
        std::snprintf(why, size, "too many targets: %s", name);
        return -1;
    }
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char pnum[16];
    std::snprintf(pnum, sizeof pnum, "%d", p);
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, pnum, &hints, &res) != 0 || res == nullptr) {
        std::snprintf(why, size, "unknown host %s", host);
        return -1;
    }
    if (checkonly) {
        freeaddrinfo(res);
        return 0;
    }
    target &t = targets[freeslot];
    std::memcpy(&t.addr, res->ai_addr, res->ai_addrlen);
    t.addrlen = res->ai_addrlen;
    freeaddrinfo(res);
    t.tls = tls;
    std::snprintf(t.host, sizeof t.host, "%s", host);
    std::snprintf(t.port, sizeof t.port, "%d", p);
    std::snprintf(t.name, sizeof t.name, "%s", name);
    if (queueopen(&t.q, name, memmax, spoolmax) != 0) {
        errno = errno == 0 ? EIO : errno;
        char what[NAMESIZE + 16];
        std::snprintf(what, sizeof what, "spool of %s", name);
        reporterr(what);
    }
    t.fd = -1;
    t.ch = nullptr;
    t.ssl = nullptr;
    t.st = tstate::IDLE;
    t.wantwrite = 0;
    t.readwait = 0;
    t.backoff = BACKOFFMIN;
    t.failing = 0;
    t.outlen = 0;
    t.outoff = 0;
    t.lastio = nowms();
    t.inuse = 1;
    t.named = 1;
    return freeslot;
}

void streamconfend()
{
    for (target &t : targets)
        if (t.inuse && !t.named)
            freetarget(&t);
    /* A spool left by an earlier run is sent as soon as the target is there. */
    const long long now = nowms();
    for (target &t : targets)
        if (t.inuse) {
            steptarget(&t, now);
            waittarget(&t);
        }
}

const struct sockaddr_storage *streamtargetaddr(int t)
{
    static const struct sockaddr_storage none = {};
    return t >= 0 && t < STREAMTARGETMAX && targets[t].inuse ? &targets[t].addr : &none;
}

const char *streamtargetname(int t)
{
    return t >= 0 && t < STREAMTARGETMAX && targets[t].inuse ? targets[t].name : "?";
}

void streamforward(int ti, int pri, time_t when, int zone, const char *from, const char *text,
                   std::size_t len)
{
    if (ti < 0 || ti >= STREAMTARGETMAX || !targets[ti].inuse)
        return;
    target &t = targets[ti];
    static char frame[RFC_HEADMAX + FRAMEMAX + 8];
    rfcmsg m = {};
    m.pri = pri;
    m.havetime = 1;
    m.sec = when;
    m.usec = -1;
    m.zone = zone;
    m.host = {from, std::strlen(from)};
    rfcfromtag(text, len, &m);
    m.msgid = {"", 0};
    m.sd = {"", 0};
    /* Room for the octet count in front, filled in once the length is known. */
    constexpr std::size_t LENROOM = 6;
    const std::size_t n = rfcwrite(frame + LENROOM, sizeof frame - LENROOM, &m);
    char count[LENROOM + 1];
    const int cn = std::snprintf(count, sizeof count, "%zu ", n);
    char *start = frame + LENROOM - cn;
    std::memcpy(start, count, static_cast<std::size_t>(cn));
    (void)queuepush(&t.q, start, n + static_cast<std::size_t>(cn));
    if (t.st == tstate::UP)
        sendtarget(&t);
    else
        steptarget(&t, nowms());
    waittarget(&t);
}

void streamreport()
{
    if (cutcount > 0) {
        report("%lld messages over TCP or TLS cut to 1024 characters", cutcount);
        cutcount = 0;
    }
    for (target &t : targets) {
        if (!t.inuse)
            continue;
        if (t.q.dropped > 0) {
            report("%llu messages for %s dropped: its queue is full",
                   static_cast<unsigned long long>(t.q.dropped), t.name);
            t.q.dropped = 0;
        }
        if (t.q.spoolerr != 0) {
            errno = t.q.spoolerr;
            t.q.spoolerr = 0;
            char what[NAMESIZE + 16];
            std::snprintf(what, sizeof what, "spool of %s", t.name);
            reporterr(what);
        }
    }
}

void streamshutdown()
{
    /* No new clients; every client is told the end is coming (a FIN, or TLS's
     * close notice) and read until it closes its side, for a short while at
     * most: what it sent before it heard of the end still arrives and is
     * logged, and a sender of this kind keeps the rest for later. */
    for (int i = 0; i < nlisteners; i++)
        if (listeners[i].ch != nullptr) {
            dropchannel(listeners[i].ch);
            listeners[i].ch = nullptr;
        }
    draining = 1;
    for (conn &c : conns) {
        if (c.ch == nullptr)
            continue;
        if (c.ssl != nullptr && !c.handshaking)
            (void)SSL_shutdown(c.ssl);
        else if (c.ssl == nullptr)
            (void)shutdown(c.fd, SHUT_WR);
        else
            closeconn(&c);
    }
    const long long end = nowms() + DRAINMS;
    while (nconns > 0) {
        const long long left = end - nowms();
        if (left <= 0)
            break;
        static struct pollfd fds[STREAMCONNMAX];
        static int which[STREAMCONNMAX];
        nfds_t n = 0;
        for (int i = 0; i < STREAMCONNMAX; i++)
            if (conns[i].ch != nullptr) {
                fds[n] = {conns[i].fd, POLLIN, 0};
                which[n++] = i;
            }
        if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (nfds_t k = 0; k < n; k++)
            if (fds[k].revents != 0 && conns[which[k]].ch != nullptr)
                readconn(&conns[which[k]]);
    }
    for (conn &c : conns)
        if (c.ch != nullptr)
            closeconn(&c);
    for (target &t : targets)
        if (t.inuse) {
            /* What is written whole is gone; what is still here waits in the spool. */
            if (t.st == tstate::UP)
                sendtarget(&t);
            freetarget(&t);
        }
}
