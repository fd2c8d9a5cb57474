// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/queue.cpp -- target queues in memory and in spool files.
 *
 * Both parts are rings of records, each a 4-byte length (little-endian)
 * and the message, wrapping at the end of their storage.  The spool file
 * begins with a header (a magic line and the ring's four numbers) that is
 * rewritten after every change, so a daemon that stops leaves a file the
 * next start reads; its data area is never larger than the bound, and is
 * cut back to nothing whenever the spool empties.  A spool whose header
 * does not hold together is started afresh: its contents cannot be cut
 * into messages reliably.
 */
#include "annald/queue.h"

#include "platform/root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline constexpr std::size_t RECHEAD = 4;             /* the length before each record */
inline constexpr char MAGIC[16] = "annald queue 1\n"; /* first bytes of a spool file */
inline constexpr std::size_t FILEHEAD = 16 + 4 * 8;   /* magic and the four numbers */

/* Where the bytes of a ring live: memory, or a file's data area. */
struct store {
    char *mem;
    int fd;
};

/* Copies `n` bytes at ring offset `off` of the store into `buf`, wrapping. */
[[nodiscard]] int storeread(const store &s, const qring &r, std::uint64_t off, char *buf,
                            std::size_t n)
{
    off %= r.cap;
    while (n > 0) {
        const std::size_t k = off + n > r.cap ? static_cast<std::size_t>(r.cap - off) : n;
        if (s.mem != nullptr) {
            std::memcpy(buf, s.mem + off, k);
        } else {
            const ssize_t done = pread(s.fd, buf, k, static_cast<off_t>(FILEHEAD + off));
            if (done < 0)
                return -1;
            if (static_cast<std::size_t>(done) != k) {
                errno = EIO;
                return -1;
            }
        }
        buf += k;
        n -= k;
        off = (off + k) % r.cap;
    }
    return 0;
}

/* Copies `n` bytes of `buf` into the store at ring offset `off`, wrapping. */
[[nodiscard]] int storewrite(const store &s, const qring &r, std::uint64_t off, const char *buf,
                             std::size_t n)
{
    off %= r.cap;
    while (n > 0) {
        const std::size_t k = off + n > r.cap ? static_cast<std::size_t>(r.cap - off) : n;
        if (s.mem != nullptr) {
            std::memcpy(s.mem + off, buf, k);
        } else {
            const ssize_t done = pwrite(s.fd, buf, k, static_cast<off_t>(FILEHEAD + off));
            if (done < 0)
                return -1;
            if (static_cast<std::size_t>(done) != k) {
                errno = ENOSPC;
                return -1;
            }
        }
        buf += k;
        n -= k;
        off = (off + k) % r.cap;
    }
    return 0;
}

[[nodiscard]] std::uint32_t getlen(const unsigned char *b)
{
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void putlen(unsigned char *b, std::uint32_t n)
{
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<unsigned char>(n >> (8 * i));
}

/* Length of the oldest record of the ring, or -1 (errno) when it cannot be read. */
[[nodiscard]] long headlen(const store &s, const qring &r)
{
    unsigned char b[RECHEAD];
    if (storeread(s, r, r.head, reinterpret_cast<char *>(b), RECHEAD) != 0)
        return -1;
    const std::uint32_t n = getlen(b);
    if (n > QUEUE_RECMAX || RECHEAD + n > r.used) {
        errno = EILSEQ;
        return -1;
    }
    return static_cast<long>(n);
}

[[nodiscard]] int ringput(const store &s, qring *r, const char *rec, std::size_t len)
{
    unsigned char b[RECHEAD];
    putlen(b, static_cast<std::uint32_t>(len));
    const std::uint64_t tail = r->head + r->used;
    if (storewrite(s, *r, tail, reinterpret_cast<const char *>(b), RECHEAD) != 0 ||
        storewrite(s, *r, tail + RECHEAD, rec, len) != 0)
        return -1;
    r->used += RECHEAD + len;
    r->count++;
    return 0;
}

void ringdrop(qring *r, std::size_t len)
{
    r->head = (r->head + RECHEAD + len) % r->cap;
    r->used -= RECHEAD + len;
    r->count--;
    if (r->count == 0) {
        r->head = 0;
        r->used = 0;
    }
}

[[nodiscard]] store memstore(const logqueue *q)
{
    return {q->mem, -1};
}

[[nodiscard]] store spoolstore(const logqueue *q)
{
    return {nullptr, q->spoolfd};
}

/* Writes the spool's header; an empty spool is also cut back to its header. */
void saveheader(logqueue *q)
{
    unsigned char h[FILEHEAD];
    std::memcpy(h, MAGIC, 16);
    const std::uint64_t v[4] = {q->spoolring.cap, q->spoolring.head, q->spoolring.used,
                                q->spoolring.count};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 8; k++)
            h[16 + 8 * i + k] = static_cast<unsigned char>(v[i] >> (8 * k));
    if (pwrite(q->spoolfd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        q->spoolerr = errno != 0 ? errno : EIO;
    if (q->spoolring.count == 0 && ftruncate(q->spoolfd, FILEHEAD) != 0)
        q->spoolerr = errno;
}

/* Reads the header of the spool file just opened; 0 when it holds together. */
[[nodiscard]] int loadheader(logqueue *q)
{
    unsigned char h[FILEHEAD];
    if (pread(q->spoolfd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        std::memcmp(h, MAGIC, 16) != 0)
        return -1;
    std::uint64_t v[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 8; k++)
            v[i] |= static_cast<std::uint64_t>(h[16 + 8 * i + k]) << (8 * k);
    if (v[0] < RECHEAD + QUEUE_RECMAX || v[0] > (std::uint64_t{1} << 40) || v[1] >= v[0] ||
        v[2] > v[0] || v[3] > v[2] / RECHEAD)
        return -1;
    q->spoolring = {v[0], v[1], v[2], v[3]};
    return 0;
}

/*
 * Opens the spool directory under the system root, making it (mode 0700)
 * and its parents when missing, none of them through a link.  The
 * directory's descriptor, or -1.
 */
[[nodiscard]] int spooldir(bool make)
{
    char path[PATH_MAX];
    if (orvix_path("/var/spool/annald", path, sizeof path) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || !make || errno != ENOENT)
        return fd;
    for (char *p = path + 1; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(path, 0755) != 0 && errno != EEXIST)
            return -1;
        *p = '/';
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return -1;
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Opens (or, with `create`, makes) the queue's spool file; 0 or -1. */
[[nodiscard]] int openspool(logqueue *q, bool create)
{
    const int dir = spooldir(create);
    if (dir < 0)
        return -1;
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (create)
        flags |= O_CREAT;
    const int fd = openat(dir, q->name, flags, 0600);
    const int err = errno;
    close(dir);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    if ((st.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0) {
        close(fd);
        return -1;
    }
    q->spoolfd = fd;
    if (loadheader(q) != 0) {
        q->spoolring = {q->spoolmax, 0, 0, 0};
        saveheader(q);
    }
    return 0;
}

/* The head of the queue was dropped: counted, or owed its pop when it is on its way. */
void headdropped(logqueue *q)
{
    if (q->onway > 0) {
        q->onway--;
        q->popskip++;
    } else {
        q->dropped++;
    }
}

/* Gives up a spool that cannot be read; its messages are dropped, the
 * oldest first. */
void spoolgiveup(logqueue *q)
{
    for (std::uint64_t k = q->spoolring.count; k > 0; k--)
        headdropped(q);
    q->spoolring = {q->spoolring.cap, 0, 0, 0};
}

/* Makes room for `need` more bytes in the spool by dropping its oldest messages. */
void spoolroom(logqueue *q, std::uint64_t need)
{
    while (q->spoolring.count > 0 && q->spoolring.used + need > q->spoolring.cap) {
        const long n = headlen(spoolstore(q), q->spoolring);
        if (n < 0) {
            spoolgiveup(q);
            break;
        }
        ringdrop(&q->spoolring, static_cast<std::size_t>(n));
        headdropped(q);
    }
}

/* Appends a message to the spool, making the file when needed; 0 or -1. */
[[nodiscard]] int spoolput(logqueue *q, const char *rec, std::size_t len)
{
    if (q->spoolfd < 0 && openspool(q, true) != 0)
        return -1;
    spoolroom(q, RECHEAD + len);
    if (q->spoolring.used + RECHEAD + len > q->spoolring.cap) {
        errno = ENOSPC;
        return -1;
    }
    if (ringput(spoolstore(q), &q->spoolring, rec, len) != 0) {
        q->spoolerr = errno;
        return -1;
    }
    return 0;
}

/* Moves the oldest message in memory to the end of the spool, or drops it
 * when the spool cannot take it.  false when it is on its way behind
 * messages of the spool, where no drop can keep the pops in step: it stays. */
[[nodiscard]] bool spilloldest(logqueue *q)
{
    char rec[QUEUE_RECMAX];
    const long n = headlen(memstore(q), q->memring);
    if (n < 0)
        return true;
    if (storeread(memstore(q), q->memring, q->memring.head + RECHEAD, rec,
                  static_cast<std::size_t>(n)) != 0 ||
        q->spoolmax < RECHEAD + QUEUE_RECMAX ||
        spoolput(q, rec, static_cast<std::size_t>(n)) != 0) {
        if (q->spoolring.count > 0 && q->onway > q->spoolring.count)
            return false;
        if (q->spoolring.count > 0)
            q->dropped++;
        else
            headdropped(q);
    }
    ringdrop(&q->memring, static_cast<std::size_t>(n));
    return true;
}

} // namespace

void queuename(const char *target, char *out, std::size_t size)
{
    std::size_t n = 0;
    for (; target[n] != '\0' && n + 1 < size && n < QUEUE_NAMEMAX; n++) {
        const char c = target[n];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || (c == '.' && n > 0);
        out[n] = ok ? c : '_';
    }
    if (size > 0)
        out[n] = '\0';
}

int queueopen(logqueue *q, const char *name, std::uint64_t memmax, std::uint64_t spoolmax)
{
    queuename(name, q->name, sizeof q->name);
    q->mem = nullptr;
    q->memring = {memmax < RECHEAD + QUEUE_RECMAX ? RECHEAD + QUEUE_RECMAX : memmax, 0, 0, 0};
    q->spoolfd = -1;
    q->spoolmax = spoolmax;
    q->spoolring = {spoolmax, 0, 0, 0};
    q->dropped = 0;
    q->onway = 0;
    q->popskip = 0;
    q->spoolerr = 0;
    if (q->name[0] == '\0' || spoolmax < RECHEAD + QUEUE_RECMAX)
        return 0;
    if (openspool(q, false) != 0)
        return errno == ENOENT ? 0 : -1;
    return 0;
}

void queueclose(logqueue *q)
{
    std::free(q->mem);
    q->mem = nullptr;
    q->memring.head = q->memring.used = q->memring.count = 0;
    if (q->spoolfd >= 0) {
        saveheader(q);
        close(q->spoolfd);
    }
    q->spoolfd = -1;
}

std::uint64_t queuecount(const logqueue *q)
{
    return q->memring.count + q->spoolring.count;
}

int queuepush(logqueue *q, const char *rec, std::size_t len)
{
    if (len > QUEUE_RECMAX) {
        q->dropped++;
        errno = EMSGSIZE;
        return -1;
    }
    if (q->mem == nullptr) {
        q->mem = static_cast<char *>(std::malloc(q->memring.cap));
        if (q->mem == nullptr) {
            q->dropped++;
            return -1;
        }
    }
    bool spilled = false;
    bool room = true;
    while (room && q->memring.count > 0 && q->memring.used + RECHEAD + len > q->memring.cap) {
        room = spilloldest(q);
        spilled = true;
    }
    if (spilled && q->spoolfd >= 0)
        saveheader(q);
    if (!room || ringput(memstore(q), &q->memring, rec, len) != 0) {
        q->dropped++;
        return -1;
    }
    return 0;
}

long queuepeek(logqueue *q, char *buf, std::size_t room)
{
    const bool fromspool = q->spoolring.count > 0;
    if (!fromspool && q->memring.count == 0) {
        errno = ENOENT;
        return -1;
    }
    const store s = fromspool ? spoolstore(q) : memstore(q);
    const qring &r = fromspool ? q->spoolring : q->memring;
    const long n = headlen(s, r);
    if (n >= 0 && static_cast<std::size_t>(n) <= room &&
        storeread(s, r, r.head + RECHEAD, buf, static_cast<std::size_t>(n)) == 0)
        return n;
    if (fromspool) {
        /* A spool that cannot be read is given up, so the queue can go on. */
        const int err = errno;
        spoolgiveup(q);
        saveheader(q);
        errno = err;
    }
    return -1;
}

namespace {

std::size_t gather(logqueue *q, char *buf, std::size_t room, std::uint32_t *lens, int most, int *n)
{
    std::size_t used = 0;
    *n = 0;
    for (int part = 0; part < 2; part++) {
        const bool spool = part == 0;
        const store s = spool ? spoolstore(q) : memstore(q);
        const qring &r = spool ? q->spoolring : q->memring;
        std::uint64_t off = r.head;
        for (std::uint64_t k = 0; k < r.count && *n < most; k++) {
            unsigned char b[RECHEAD];
            if (storeread(s, r, off, reinterpret_cast<char *>(b), RECHEAD) != 0) {
                if (spool && *n == 0)
                    (void)queuepeek(q, buf, room);
                return used;
            }
            const std::uint32_t len = getlen(b);
            if (len > QUEUE_RECMAX || used + len > room)
                return used;
            if (storeread(s, r, off + RECHEAD, buf + used, len) != 0) {
                if (spool && *n == 0)
                    (void)queuepeek(q, buf, room);
                return used;
            }
            lens[(*n)++] = len;
            used += len;
            off = (off + RECHEAD + len) % r.cap;
        }
        /* Memory follows the spool only once the whole spool is taken. */
        if (*n < static_cast<int>(r.count))
            return used;
    }
    return used;
}

} // namespace

std::size_t queuegather(logqueue *q, char *buf, std::size_t room, std::uint32_t *lens, int most,
                        int *n)
{
    const std::size_t used = gather(q, buf, room, lens, most, n);
    q->onway = static_cast<std::uint64_t>(*n);
    q->popskip = 0;
    return used;
}

void queuepop(logqueue *q)
{
    if (q->popskip > 0) {
        q->popskip--;
        return;
    }
    if (q->onway > 0)
        q->onway--;
    if (q->spoolring.count > 0) {
        const long n = headlen(spoolstore(q), q->spoolring);
        if (n < 0) {
            /* This pop's own message is sent; the rest are dropped. */
            q->spoolring.count--;
            spoolgiveup(q);
        } else {
            ringdrop(&q->spoolring, static_cast<std::size_t>(n));
        }
        saveheader(q);
        return;
    }
    if (q->memring.count == 0)
        return;
    const long n = headlen(memstore(q), q->memring);
    if (n >= 0)
        ringdrop(&q->memring, static_cast<std::size_t>(n));
}

void queuerelease(logqueue *q)
{
    q->dropped += q->popskip;
    q->popskip = 0;
    q->onway = 0;
}

void queuespill(logqueue *q)
{
    /* Nothing is on its way any more, so every message can move. */
    queuerelease(q);
    while (q->memring.count > 0)
        (void)spilloldest(q);
    if (q->spoolfd >= 0)
        saveheader(q);
}
