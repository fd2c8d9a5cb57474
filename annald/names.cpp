// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/names.cpp -- the sender name cache, the resolver thread and the
 * datagrams that wait for names.
 *
 * Owns three fixed areas, file-local because nothing else reads them: the
 * cache (NAMECACHE entries in a hash table, least recently used out first),
 * the ring of held datagrams (HELDMAX, in arrival order), and the two pipes
 * to and from the resolver thread.  The thread only reads a request (an
 * address), calls names_lookup and writes the answer; it touches no other
 * state, and every signal is blocked in it.  Requests and answers are each
 * smaller than PIPE_BUF, so each is read and written whole.  The loop's end
 * of both pipes never blocks: a request that does not fit (a name server
 * that answers nothing while hundreds of new senders arrive) is not asked,
 * and the datagram is logged under its numeric address.
 *
 * A name is used only when it is made of letters, digits, ".", "-" and "_":
 * anything else from the resolver (escape sequences, blanks, bytes above
 * 0x7f) is never shown, the numeric address standing instead.  Names are
 * kept NAMEKEEP seconds, failures FAILKEEP seconds, both by the monotonic
 * clock; a look-up still unanswered after NAMEWAIT is not waited for again.
 */
#include "annald/names.h"

#include "annald/channels.h"
#include "annald/dispatch.h"
#include "annald/intake.h"
#include "annald/netaddr.h"
#include "annald/state.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

inline constexpr int HASHSIZE = 8192;          /* hash chains: twice the cache */
inline constexpr std::size_t DGRAMSIZE = 1024; /* longest datagram held */
inline constexpr int ANSWERSPERPASS = 256;     /* answers taken in one call of the handler */
inline constexpr int PIPEROOM = 1 << 20; /* bytes asked for each pipe: thousands of requests */

int defaultlookup(const struct sockaddr *a, socklen_t alen, char *name, std::size_t size)
{
    return getnameinfo(a, alen, name, static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD);
}

enum class namestate : unsigned char { FREE, ASKED, NAMED, FAILED };

/* One cached address. */
struct nameent {
    namestate state;
    struct sockaddr_storage addr;
    long long until; /* NAMED, FAILED: monotonic ms when it expires; ASKED: when it was asked */
    int hnext;       /* next entry in its hash chain, or -1 */
    int older;       /* the next less recently used entry, or -1 */
    int newer;       /* the next more recently used entry, or -1 */
    char name[NAMELEN + 1]; /* NAMED: the name to show */
};

/* One datagram waiting for its sender's name. */
struct helddgram {
    struct sockaddr_storage addr;
    time_t rcvtime;
    long long deadline; /* monotonic ms when it is logged whatever is known */
    std::size_t len;
    int waiting; /* 1 until it is logged */
    char data[DGRAMSIZE + 1];
};

/* A request to the resolver thread, and its answer. */
struct askmsg {
    struct sockaddr_storage addr;
};
struct answermsg {
    struct sockaddr_storage addr;
    int ok;
    char name[NI_MAXHOST];
};
static_assert(sizeof(askmsg) <= PIPE_BUF && sizeof(answermsg) <= PIPE_BUF,
              "requests and answers must travel through their pipes whole");

nameent cache[NAMECACHE];
int hashhead[HASHSIZE];
int newest = -1; /* the most recently used entry */
int oldest = -1; /* the least recently used entry */
int cacheready;  /* 1 once the table is set up */

helddgram held[HELDMAX];
int heldfirst; /* the oldest held datagram's place in the ring */
int heldcount; /* places in use from heldfirst on, waiting or already logged */

int askfd = -1; /* the loop's end of the request pipe */
int resolving;  /* 1 while the thread runs */

char numbuf[INET6_ADDRSTRLEN + 8]; /* the numeric form given out last */
char namebuf[NAMELEN + 1];         /* the cached name given out last */

/* Length of the address part of `a` that names the host. */
std::size_t addrbytes(const struct sockaddr_storage *a, const void **p)
{
    if (a->ss_family == AF_INET) {
        *p = &reinterpret_cast<const struct sockaddr_in *>(a)->sin_addr;
        return sizeof(struct in_addr);
    }
    if (a->ss_family == AF_INET6) {
        *p = &reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_addr;
        return sizeof(struct in6_addr);
    }
    *p = nullptr;
    return 0;
}

unsigned hashof(const struct sockaddr_storage *a)
{
    const void *p;
    std::size_t n = addrbytes(a, &p);
    uint32_t h = 2166136261U ^ a->ss_family;
    for (std::size_t i = 0; i < n; i++)
        h = (h ^ static_cast<const unsigned char *>(p)[i]) * 16777619U;
    return h % HASHSIZE;
}

void unlinklru(int i)
{
    nameent *e = &cache[i];
    if (e->older >= 0)
        cache[e->older].newer = e->newer;
    else
        oldest = e->newer;
    if (e->newer >= 0)
        cache[e->newer].older = e->older;
    else
        newest = e->older;
    e->older = e->newer = -1;
}

void linknewest(int i)
{
    nameent *e = &cache[i];
    e->older = newest;
    e->newer = -1;
    if (newest >= 0)
        cache[newest].newer = i;
    newest = i;
    if (oldest < 0)
        oldest = i;
}

/* Sets the cache up empty: every entry free and on the use list. */
void setupcache()
{
    for (int &h : hashhead)
        h = -1;
    newest = oldest = -1;
    for (int i = 0; i < NAMECACHE; i++) {
        cache[i].state = namestate::FREE;
        cache[i].hnext = -1;
        linknewest(i);
    }
    cacheready = 1;
}

/* The entry of `a`, or -1. */
int findent(const struct sockaddr_storage *a)
{
    if (!cacheready)
        setupcache();
    for (int i = hashhead[hashof(a)]; i >= 0; i = cache[i].hnext)
        if (sameaddr(&cache[i].addr, a))
            return i;
    return -1;
}

/* Takes entry `i` out of its hash chain and frees it. */
void freeent(int i)
{
    nameent *e = &cache[i];
    if (e->state == namestate::FREE)
        return;
    int *link = &hashhead[hashof(&e->addr)];
    while (*link >= 0 && *link != i)
        link = &cache[*link].hnext;
    if (*link == i)
        *link = e->hnext;
    e->hnext = -1;
    e->state = namestate::FREE;
}

/* A new entry for `a`, the least recently used one given up for it. */
int newent(const struct sockaddr_storage *a)
{
    int i = oldest;
    freeent(i);
    nameent *e = &cache[i];
    e->addr = *a;
    unsigned h = hashof(a);
    e->hnext = hashhead[h];
    hashhead[h] = i;
    unlinklru(i);
    linknewest(i);
    return i;
}

/* Marks entry `i` as used just now. */
void touch(int i)
{
    unlinklru(i);
    linknewest(i);
}

/* The numeric form of `a` ("192.0.2.1", "2001:db8::1"), or "???" for another family. */
const char *numeric(const struct sockaddr_storage *a)
{
    const void *p;
    if (addrbytes(a, &p) == 0 || inet_ntop(a->ss_family, p, numbuf, sizeof numbuf) == nullptr)
        return "???";
    return numbuf;
}

/* The thread: answers requests until its pipe is closed. */
void *resolverthread(void *arg)
{
    const int *fds = static_cast<const int *>(arg);
    const int in = fds[0];
    const int out = fds[1];
    for (;;) {
        askmsg ask;
        ssize_t n = read(in, &ask, sizeof ask);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof ask))
            break;
        static answermsg ans;
        std::memset(&ans, 0, sizeof ans);
        ans.addr = ask.addr;
        socklen_t alen = ask.addr.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                        : sizeof(struct sockaddr_in);
        ans.ok = names_lookup(reinterpret_cast<const struct sockaddr *>(&ask.addr), alen, ans.name,
                              sizeof ans.name) == 0;
        ans.name[sizeof ans.name - 1] = '\0';
        if (write(out, &ans, sizeof ans) != static_cast<ssize_t>(sizeof ans))
            break;
    }
    close(in);
    close(out);
    return nullptr;
}

/* Logs held datagram `h` under what is known of its sender now. */
void logheld(helddgram *h)
{
    h->waiting = 0;
    const char *name = cvthname(&h->addr);
    msgrec r;
    intakerec(&r, name, &h->addr, h->data, h->len, h->rcvtime);
    logmsg(&r);
}

/* Drops the places of datagrams already logged from the front of the ring. */
void trimheld()
{
    while (heldcount > 0 && !held[heldfirst].waiting) {
        heldfirst = (heldfirst + 1) % HELDMAX;
        heldcount--;
    }
}

/* Logs, in arrival order, every held datagram from `a`. */
void releasefrom(const struct sockaddr_storage *a)
{
    for (int k = 0; k < heldcount; k++) {
        helddgram *h = &held[(heldfirst + k) % HELDMAX];
        if (h->waiting && sameaddr(&h->addr, a))
            logheld(h);
    }
    trimheld();
}

/* Sets the deadline of the answers' channel to that of the oldest waiting datagram. */
void setdeadline()
{
    channel *ch = findchannel(chankind::RESOLVER);
    if (ch == nullptr)
        return;
    trimheld();
    ch->deadline = heldcount > 0 ? held[heldfirst].deadline : 0;
}

/* Stores the answer `ans` in the cache and logs the datagrams that waited for it. */
void takeanswer(const answermsg *ans)
{
    int i = findent(&ans->addr);
    if (i < 0)
        i = newent(&ans->addr);
    nameent *e = &cache[i];
    if (ans->ok) {
        showname(ans->name, &ans->addr, e->name);
        e->state = namestate::NAMED;
        e->until = monotonicms() + NAMEKEEP * 1000LL;
    } else {
        e->state = namestate::FAILED;
        e->until = monotonicms() + FAILKEEP * 1000LL;
    }
    if (ann.debuglevel)
        std::printf("name of %s: %s\n", numeric(&ans->addr), ans->ok ? e->name : "unknown");
    releasefrom(&ans->addr);
}

/*
 * The handler of the answers' channel: takes the answers that came, then
 * logs every held datagram whose wait is over.
 */
void answers(channel *ch, int revents)
{
    if (revents & POLLIN) {
        static answermsg ans;
        for (int k = 0; k < ANSWERSPERPASS; k++) {
            ssize_t n = read(ch->fd, &ans, sizeof ans);
            if (n != static_cast<ssize_t>(sizeof ans)) {
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    /* The thread is gone: names are no longer looked up. */
                    errno = n < 0 ? errno : 0;
                    reporterr("resolver");
                    resolving = 0;
                    dropchannel(ch);
                    releaseheld();
                    return;
                }
                break;
            }
            takeanswer(&ans);
        }
    }
    const long long now = monotonicms();
    for (int k = 0; k < heldcount; k++) {
        helddgram *h = &held[(heldfirst + k) % HELDMAX];
        if (h->deadline > now)
            break;
        if (h->waiting)
            logheld(h);
    }
    setdeadline();
}

/* Asks the thread for the name of `a`; 1 when the request went out. */
[[nodiscard]] int ask(const struct sockaddr_storage *a)
{
    if (!resolving)
        return 0;
    askmsg m{};
    m.addr = *a;
    return write(askfd, &m, sizeof m) == static_cast<ssize_t>(sizeof m);
}

/* Holds a datagram until its sender's name is known; the oldest held one goes first when full. */
void hold(const struct sockaddr_storage *a, const char *dgram, std::size_t len, time_t rcvtime)
{
    trimheld();
    if (heldcount == HELDMAX) {
        helddgram *h = &held[heldfirst];
        if (h->waiting)
            logheld(h);
        trimheld();
    }
    helddgram *h = &held[(heldfirst + heldcount) % HELDMAX];
    heldcount++;
    h->addr = *a;
    h->rcvtime = rcvtime;
    h->deadline = monotonicms() + NAMEWAIT;
    h->len = len < DGRAMSIZE ? len : DGRAMSIZE;
    std::memcpy(h->data, dgram, h->len);
    h->data[h->len] = '\0';
    h->waiting = 1;
    setdeadline();
}

/* Is a datagram from `a` held? */
[[nodiscard]] int isheld(const struct sockaddr_storage *a)
{
    for (int k = 0; k < heldcount; k++) {
        const helddgram *h = &held[(heldfirst + k) % HELDMAX];
        if (h->waiting && sameaddr(&h->addr, a))
            return 1;
    }
    return 0;
}

} // namespace

namelookup names_lookup = defaultlookup;

void showname(const char *name, const struct sockaddr_storage *a, char *out)
{
    std::size_t n = 0;
    for (; name[n] != '\0'; n++) {
        const char c = name[n];
        const int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
        if (!ok || n == NAMELEN)
            break;
    }
    if (n == 0 || name[n] != '\0') {
        std::snprintf(out, NAMELEN + 1, "%s", numeric(a));
        return;
    }
    std::memcpy(out, name, n + 1);
    if (char *dot = std::strchr(out, '.');
        dot != nullptr && std::strcmp(dot + 1, ann.mydomain) == 0)
        *dot = '\0';
}

int startresolver()
{
    if (!cacheready)
        setupcache();
    int req[2];
    int ans[2];
    if (pipe2(req, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(ans, O_CLOEXEC) != 0) {
        close(req[0]);
        close(req[1]);
        return -1;
    }
    (void)fcntl(req[1], F_SETPIPE_SZ, PIPEROOM);
    (void)fcntl(ans[1], F_SETPIPE_SZ, PIPEROOM);
    (void)fcntl(req[1], F_SETFL, O_NONBLOCK);
    (void)fcntl(ans[0], F_SETFL, O_NONBLOCK);
    static int threadfds[2];
    threadfds[0] = req[0];
    threadfds[1] = ans[1];
    /* The thread takes no signal: they are all the loop's. */
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, resolverthread, threadfds);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0 ||
        addchannel(ans[0], chankind::RESOLVER, answers, POLLIN, nullptr, 0, 0) == nullptr) {
        int err = rc != 0 ? rc : EMFILE;
        if (rc != 0) {
            close(req[0]);
            close(ans[1]);
        }
        close(req[1]);
        close(ans[0]);
        errno = err;
        return -1;
    }
    askfd = req[1];
    resolving = 1;
    return 0;
}

void takeremote(const struct sockaddr_storage *a, const char *dgram, std::size_t len,
                time_t rcvtime)
{
    const long long now = monotonicms();
    int i = findent(a);
    const char *name = nullptr;
    if (i >= 0) {
        nameent *e = &cache[i];
        if (e->state == namestate::ASKED) {
            /* A look-up under way is waited for while it is young; after that
             * the sender is shown by its number until the answer comes. */
            touch(i);
            if (now - e->until < NAMEWAIT) {
                hold(a, dgram, len, rcvtime);
                return;
            }
            name = numeric(a);
        } else if (now < e->until) {
            touch(i);
            name = e->state == namestate::NAMED ? e->name : numeric(a);
        } else {
            freeent(i);
        }
    }
    if (name == nullptr && ask(a)) {
        i = newent(a);
        cache[i].state = namestate::ASKED;
        cache[i].until = now;
        hold(a, dgram, len, rcvtime);
        return;
    }
    if (name == nullptr)
        name = numeric(a);
    /* Older datagrams of the same sender that still wait go first. */
    if (heldcount > 0 && isheld(a))
        releasefrom(a);
    msgrec r;
    intakerec(&r, name, a, dgram, len, rcvtime);
    logmsg(&r);
}

const char *cvthname(const struct sockaddr_storage *a)
{
    int i = findent(a);
    if (i >= 0 && cache[i].state == namestate::NAMED) {
        std::memcpy(namebuf, cache[i].name, sizeof namebuf);
        return namebuf;
    }
    return numeric(a);
}

void stopresolver()
{
    releaseheld();
    if (channel *ch = findchannel(chankind::RESOLVER))
        dropchannel(ch);
    if (askfd >= 0)
        close(askfd);
    askfd = -1;
    resolving = 0;
}

void emptynames()
{
    setupcache();
}

void releaseheld()
{
    for (int k = 0; k < heldcount; k++) {
        helddgram *h = &held[(heldfirst + k) % HELDMAX];
        if (h->waiting)
            logheld(h);
    }
    trimheld();
    setdeadline();
}
