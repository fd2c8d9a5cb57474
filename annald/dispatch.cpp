// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/dispatch.cpp -- every message passes through logmsg: time stamp,
 * repeat folding, the facility and level code, selection over the log table
 * and one six-piece gather write per output; during a round of the event
 * loop the lines for files are gathered and written once per file.
 *
 * Keeps the repeat state and the gathered lines in `ann` (rep, waiting).
 * Below it are only the log table's operations, the delivery to users and
 * the time stamps; the units above it (the event loop, intake and the
 * configuration reader) call it, and it never calls them.
 *
 * logmsg runs from the event loop only (signal handlers merely record their
 * signal), so neither a re-read nor a mark can change the table or the
 * repeat state under a dispatch; it is re-entered by flushrepeats and
 * reporterr.  An output whose write fails is taken out of use before the
 * failure is reported, so a report never recurses into the output that
 * failed.
 *
 * A message repeats the stored one only when its sender is the same too (name
 * and address): a remote host can never fold local events into its own.  A
 * message from another host is forwarded only with -r, and never back to
 * that host.  No
 * output can block the daemon: terminals and the console are written
 * without waiting, and a message that would block is dropped for that
 * output alone and counted (reported when it takes a line again, or at the
 * next mark).  A short write is followed by the rest; only when that fails
 * is the write a failure, and a line left unfinished is closed by a line end
 * before the next one.
 *
 * Beyond the obvious reading: the console before configuration is opened
 * for appending, so that a console that is a plain file keeps every line; a
 * message is folded as a repeat only once a message has been stored; reports
 * are built in a buffer large enough for any name a configuration line holds.
 */
#include "annald/dispatch.h"

#include "annald/state.h"
#include "annald/stream.h"
#include "annald/logtab.h"
#include "annald/netaddr.h"
#include "annald/proc.h"
#include "annald/stamp.h"
#include "annald/usersend.h"
#include "platform/errtext.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

inline constexpr std::size_t CODESIZE = 16;                    /* "<F.L>" with room to spare */
inline constexpr std::size_t TEXTSIZE = REPORTSIZE + CODESIZE; /* longest text plus its code */
inline constexpr std::size_t FWDSIZE = TEXTSIZE + 32;          /* "<pri>" + stamp + blank + text */
inline constexpr int WRITEPIECES = GATHERPIECES + 1;           /* pieces of one write: the
                                                                 gathered lines and a line end */
inline constexpr int MAXWRITES = 8; /* writes one line may take when the first ones are short */

/* Is the sender of `m` the one of the stored repeat message?  `len` is the
 * length of its name cut as stored (at most HOSTNAMEMAX). */
[[nodiscard]] int samesender(const msgrec *m, std::size_t len)
{
    const repeatstate *r = &ann.rep;
    return sameaddr(&m->addr, &r->lastaddr) && r->lasthost[len] == '\0' &&
           std::memcmp(m->from, r->lasthost, len) == 0;
}

/*
 * Writes the facility and level code "<F.L>" into `out` (room for CODESIZE)
 * and gives its length.  F is at most 127 and L at most 7, so the digits
 * are set down directly instead of through a format.
 */
std::size_t putcode(char *out, int fac, int lev)
{
    std::size_t n = 0;
    out[n++] = '<';
    if (fac >= 100)
        out[n++] = static_cast<char>('0' + fac / 100);
    if (fac >= 10)
        out[n++] = static_cast<char>('0' + fac / 10 % 10);
    out[n++] = static_cast<char>('0' + fac % 10);
    out[n++] = '.';
    out[n++] = static_cast<char>('0' + lev);
    out[n++] = '>';
    return n;
}

/*
 * Builds the coded text in `out` (`size` bytes): the text up to and
 * including its first colon, the code, then the rest; the code goes first
 * when there is no colon.  `tag`, when not 0, is where that colon stands
 * (the record's tag length), which spares the search.  What does not fit is
 * cut at size - 1, as a formatted print would cut it.  Gives the length.
 */
std::size_t puttagged(char *out, std::size_t size, const char *text, std::size_t len,
                      std::size_t tag, int fac, int lev)
{
    const void *colon = tag > 0 ? text + tag : std::memchr(text, ':', len);
    std::size_t head = colon != nullptr
                           ? static_cast<std::size_t>(static_cast<const char *>(colon) - text) + 1
                           : 0;
    char code[CODESIZE];
    std::size_t clen = putcode(code, fac, lev);
    std::size_t room = size - 1;
    std::size_t n = head < room ? head : room;
    /* The compiler is told nothing of the copies' bounds, so that they go
     * to the library's memcpy (fast for the usual short texts) rather than
     * to a string instruction chosen for the largest size they could be. */
    asm("" : "+r"(n));
    std::memcpy(out, text, n);
    std::size_t c = clen < room - n ? clen : room - n;
    std::memcpy(out + n, code, c);
    n += c;
    std::size_t rest = len - head < room - n ? len - head : room - n;
    asm("" : "+r"(rest));
    std::memcpy(out + n, text + head, rest);
    n += rest;
    out[n] = '\0';
    return n;
}

/*
 * Writes all of the `cnt` pieces at `iov` to `fd`; 1 when everything was
 * written, else 0 with errno set and *done the bytes that did go out.  A
 * short write is followed by a write of the rest, so that only a real
 * failure (a full disk, a terminal that takes no more) ends it early.
 */
[[nodiscard]] int writeall(int fd, const struct iovec *iov, int cnt, std::size_t *done)
{
    struct iovec left[WRITEPIECES];
    int first = 0;
    for (int i = 0; i < cnt; i++)
        left[i] = iov[i];
    *done = 0;
    for (int tries = 0; tries < MAXWRITES; tries++) {
        while (first < cnt && left[first].iov_len == 0)
            first++;
        if (first == cnt)
            return 1;
        ssize_t n = writev(fd, left + first, cnt - first);
        if (n < 0)
            return 0;
        if (n == 0)
            break;
        *done += static_cast<std::size_t>(n);
        std::size_t rest = static_cast<std::size_t>(n);
        while (first < cnt && rest >= left[first].iov_len) {
            rest -= left[first].iov_len;
            first++;
        }
        if (first < cnt) {
            left[first].iov_base = static_cast<char *>(left[first].iov_base) + rest;
            left[first].iov_len -= rest;
        }
    }
    while (first < cnt && left[first].iov_len == 0)
        first++;
    if (first == cnt)
        return 1;
    errno = EIO;
    return 0;
}

/* Reports and clears the count of messages dropped by an output that would have blocked. */
void reportdropped(const char *path, int *dropped)
{
    int n = *dropped;
    *dropped = 0;
    errno = 0;
    reportf("%s: %d message%s dropped while it took no writes", path, n, n == 1 ? "" : "s");
}

/*
 * Writes the six pieces to the console device, opened for this message
 * alone and never waited on: a console that would block loses the message,
 * which is counted and reported once it takes a line again.
 */
void writeconsole(struct iovec *iov)
{
    int fd = open(ann.conspath, O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        iov[5].iov_base = const_cast<char *>("\r\n");
        iov[5].iov_len = 2;
        std::size_t done;
        int ok = writeall(fd, iov, NPIECES, &done);
        if (!ok && errno == EAGAIN)
            ann.consdropped++;
        close(fd);
        if (ok && ann.consdropped > 0)
            reportdropped(ann.conspath, &ann.consdropped);
    }
    dropctty();
}

/* The line end of `kind`: "\n" for a file, "\r\n" for a terminal. */
struct iovec lineendof(logkind kind)
{
    if (kind == logkind::FILE)
        return {const_cast<char *>("\n"), 1};
    return {const_cast<char *>("\r\n"), 2};
}

/* Sets piece 6 of a line to the line end of `kind`. */
void setlineend(struct iovec *iov, logkind kind)
{
    iov[5] = lineendof(kind);
}

/*
 * Writes `n` pieces, one line or the lines gathered for a file in one
 * round, their line ends in place, to a FILE, TTY or CONSOLE entry, taking
 * it out of use when that fails.  A terminal that would block loses this
 * message only (counted in `dropped`); a line that went out in part is
 * closed by a line end at the start of the next write (`torn`).
 */
void writeentry(logent *f, const struct iovec *iov, int n, int flags)
{
    const struct iovec lineend = lineendof(f->kind);
    struct iovec out[WRITEPIECES];
    int cnt = 0;
    if (f->torn)
        out[cnt++] = lineend;
    for (int i = 0; i < n && cnt < WRITEPIECES; i++)
        out[cnt++] = iov[i];
    std::size_t done;
    if (writeall(f->fd, out, cnt, &done)) {
        f->torn = 0;
        if (flags & FSYNCOUT)
            fsync(f->fd);
        if (f->dropped > 0)
            reportdropped(f->path, &f->dropped);
        return;
    }
    int err = errno;
    if (done > 0)
        f->torn = 1;
    if (err == EAGAIN && f->kind != logkind::FILE) {
        f->dropped++;
        return;
    }
    close(f->fd);
    f->fd = -1;
    if (err == EBADF && f->kind != logkind::FILE) {
        int fd = entryfd(open(f->path, O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK));
        if (fd < 0) {
            f->kind = logkind::UNUSED;
            reporterr(f->path);
        } else {
            f->fd = static_cast<int16_t>(fd);
        }
    } else {
        f->kind = logkind::UNUSED;
        errno = err;
        reporterr(f->path);
    }
}

/*
 * Output gathering.  While a round of the event loop runs (`ann.gathering`
 * non-zero), the lines for FILE entries are not written at once: each
 * message's line is copied once into `pool`, and every FILE entry that
 * selects it keeps a piece pointing there (lines that lie side by side in
 * the pool make one piece).  flushout writes each entry's pieces in one
 * gather write.  An entry's lines keep their order, and the bytes are those
 * that one write per message would give.  The pool is storage only: how
 * much of it is in use and the pieces that point into it are in `ann`.
 */
char pool[POOLSIZE]; /* the gathered lines' bytes */

/*
 * Copies the line made of the six pieces into the pool; its place, or
 * nullptr when the pool has no room for it.  A line of the usual shape (the
 * 15-character stamp, single-byte blanks and line end) has its single bytes
 * set directly, with no copy call for them; any other shape is copied piece
 * by piece.
 */
char *poolline(const struct iovec *iov, std::size_t len)
{
    if (len > POOLSIZE - ann.poolused)
        return nullptr;
    char *line = pool + ann.poolused;
    ann.poolused += len;
    auto byte = [](const struct iovec &v) {
        return *static_cast<const char *>(v.iov_base);
    };
    if (iov[0].iov_len == STAMPLEN && iov[1].iov_len == 1 && iov[3].iov_len == 1 &&
        iov[5].iov_len == 1) {
        char *at = line;
        std::memcpy(at, iov[0].iov_base, STAMPLEN);
        at[STAMPLEN] = byte(iov[1]);
        at += STAMPLEN + 1;
        std::memcpy(at, iov[2].iov_base, iov[2].iov_len);
        at += iov[2].iov_len;
        *at++ = byte(iov[3]);
        std::memcpy(at, iov[4].iov_base, iov[4].iov_len);
        at[iov[4].iov_len] = byte(iov[5]);
        return line;
    }
    std::size_t at = 0;
    for (int i = 0; i < NPIECES; i++) {
        std::memcpy(line + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
    }
    return line;
}

/* Writes the lines waiting for entry `i`, if any. */
void flushentry(int i)
{
    gathered *g = &ann.waiting[i];
    if (g->n == 0)
        return;
    int n = g->n;
    int flags = g->flags;
    g->n = 0;
    g->flags = 0;
    logent *f = &ann.logtab[i];
    if (f->kind == logkind::FILE)
        writeentry(f, g->iov, n, flags);
}

/*
 * Gathers one line of `len` bytes for a FILE entry, `line` being its copy
 * in the pool (made on first use by this message, through *line); writes at
 * once when not gathering or when the pool is full.
 */
void gatherline(logent *f, struct iovec *iov, std::size_t len, int flags, char **line)
{
    /* A full pool is written out first, which keeps every entry's lines in
     * order; only a report made while it is written, or while an outer
     * message's line lies in it, goes out at once. */
    if (*line == nullptr) {
        *line = poolline(iov, len);
        if (*line == nullptr && !ann.flushing && ann.pinned == 0) {
            flushout();
            *line = poolline(iov, len);
        }
        if (*line != nullptr)
            ann.pinned++;
    }
    if (*line == nullptr) {
        writeentry(f, iov, NPIECES, flags);
        return;
    }
    const int i = static_cast<int>(f - ann.logtab);
    gathered *g = &ann.waiting[i];
    if (g->n > 0 &&
        static_cast<char *>(g->iov[g->n - 1].iov_base) + g->iov[g->n - 1].iov_len == *line) {
        g->iov[g->n - 1].iov_len += len;
    } else {
        if (g->n == GATHERPIECES)
            flushentry(i);
        if (!g->listed) {
            ann.waitlist[ann.nwaiting++] = i;
            g->listed = 1;
        }
        g->iov[g->n].iov_base = *line;
        g->iov[g->n].iov_len = len;
        g->n++;
    }
    g->flags |= flags & FSYNCOUT;
}

/* Reports, once, the terminals skipped because the bound of delivery children was reached. */
void reportskipped()
{
    if (ann.userskipped == 0)
        return;
    int n = ann.userskipped;
    ann.userskipped = 0;
    errno = 0;
    reportf("%d deliver%s to terminals skipped: %d already under way", n, n == 1 ? "y" : "ies",
            MAXDELIVERIES);
}

/*
 * Delivers the line to the terminals of a USERS or WALL entry.  A delivery
 * asked for while one is under way (by a report that this one logs) is
 * dropped, so a failing delivery never recurses into itself.
 */
void deliverusers(const logent *f, struct iovec *iov)
{
    if (ann.usersbusy)
        return;
    ann.usersbusy = 1;
    if (usersend(f, iov) != 0)
        reporterr("/var/adm/utmpx");
    else if (tickseconds() == 0 && ann.livedeliveries < MAXDELIVERIES)
        reportskipped(); /* without alarm ticks, the next delivery with room tells of skips */
    ann.usersbusy = 0;
}

/*
 * Why the message `m` is not forwarded to the target at `to` (a FORW
 * entry's, or a TCP or TLS target's), or nullptr when it is.  A message from another host is
 * forwarded only by a relay
 * (-r), so that no set of hosts can pass one round for ever; even a relay
 * never sends it back to the host it came from, nor a message from an
 * address of this host to an address of this host.
 */
const char *noforward(const msgrec *m, const struct sockaddr_storage *to)
{
    if (m->src != msgsource::NET)
        return nullptr;
    if (!ann.relay)
        return "from another host";
    if (sameaddr(&m->addr, to))
        return "its sender";
    if (isselfaddr(&m->addr) && isselfaddr(to))
        return "from this host to this host";
    return nullptr;
}

/* Sends the forwarded datagram: "<pri>", the stamp, a blank and the uncoded text, cut to 1024. */
void forward(logent *f, int pri, const struct iovec *stamp, const char *text)
{
    static char dgram[FWDSIZE];
    if (ann.debuglevel)
        std::printf(" %s\n", f->fwd.fwdhost);
    int n = std::snprintf(dgram, sizeof dgram, "<%d>%.15s %s", pri,
                          static_cast<const char *>(stamp->iov_base), text);
    std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (len > static_cast<std::size_t>(MAXLINE))
        len = MAXLINE;
    errno = 0;
    ssize_t sent =
        sendto(f->fd, dgram, len, 0, reinterpret_cast<const struct sockaddr *>(&f->fwd.fwdaddr),
               f->fwd.fwdaddrlen);
    if (sent != static_cast<ssize_t>(len)) {
        int err = errno;
        close(f->fd);
        f->fd = -1;
        f->kind = logkind::UNUSED;
        errno = err;
        reporterr("sendto");
    }
}

} // namespace

namespace {

/* One message's output line and what the outputs need of it besides. */
struct outline {
    struct iovec iov[NPIECES]; /* stamp, blank, sender, blank, text, line end */
    const char *text;          /* the message's text without its own stamp (forwarding) */
    std::size_t linelen;       /* a file's line, its line end being one byte */
    char tagged[TEXTSIZE];     /* the text with its <F.L> code, when codes are on */
};

/*
 * The time a stamp "Mmm dd hh:mm:ss" names, in the local zone: the latest
 * such time not more than a day after `now`, since the stamp has no year.
 * `now` itself when the stamp names no time.
 */
time_t stamptime(const char *stamp, time_t now)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr)
        return now;
    int mon = -1;
    for (int m = 0; m < 12; m++)
        if (std::memcmp(stamp, months + static_cast<std::ptrdiff_t>(3) * m, 3) == 0)
            mon = m;
    const auto num = [&](int at) {
        const char a = stamp[at] == ' ' ? '0' : stamp[at];
        const char b = stamp[at + 1];
        return a >= '0' && a <= '9' && b >= '0' && b <= '9' ? (a - '0') * 10 + (b - '0') : -1;
    };
    const int day = num(4);
    const int hour = num(7);
    const int min = num(10);
    const int sec = num(13);
    if (mon < 0 || day < 1 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 60)
        return now;
    const auto inyear = [&](int year) {
        struct tm want = {};
        want.tm_year = year;
        want.tm_mon = mon;
        want.tm_mday = day;
        want.tm_hour = hour;
        want.tm_min = min;
        want.tm_sec = sec;
        want.tm_isdst = -1;
        return mktime(&want);
    };
    time_t t = inyear(tm.tm_year);
    if (t != static_cast<time_t>(-1) && t > now + 86400)
        t = inyear(tm.tm_year - 1);
    return t == static_cast<time_t>(-1) ? now : t;
}

/* Queues the message for a TCP or TLS target, in the structured form, under
 * its origin's name and its own time (the receive time when it has none). */
void streamout(const logent *f, const msgrec *m)
{
    time_t when = m->rcvtime;
    int zone = 0;
    if (m->hastime) {
        when = m->senttime;
        zone = m->sentzone;
    } else {
        if (!(m->flags & STAMPNOW))
            when = stamptime(m->stamp, m->rcvtime);
        struct tm tm;
        if (localtime_r(&when, &tm) != nullptr)
            zone = static_cast<int>(tm.tm_gmtoff / 60);
    }
    streamforward(f->target, m->pri, when, zone, m->from, m->text, m->textlen);
}

/*
 * Repeat folding: a message that repeats the pending one (same sender, same
 * text) only counts and takes its stamp, and the answer is 1: nothing is
 * logged.  Any other message flushes the pending repeats and, unless it
 * carries no stamp of its own or is a mark, becomes the pending one; the
 * answer is then 0.
 */
[[nodiscard]] int foldrepeat(const msgrec *m, std::size_t hostlen)
{
    repeatstate *r = &ann.rep;
    if (m->flags & (STAMPNOW | MARKMSG)) {
        flushrepeats();
    } else if (r->stored && samesender(m, hostlen) && m->textlen == r->lasttextlen &&
               std::memcmp(m->text, r->lasttext, m->textlen) == 0) {
        std::memcpy(r->laststamp, m->stamp, sizeof r->laststamp);
        r->repeatcount++;
        return 1;
    } else {
        flushrepeats();
        if (m->textlen < sizeof r->lasttext) {
            std::memcpy(r->lasttext, m->text, m->textlen);
            r->lasttext[m->textlen] = '\0';
            r->lasttextlen = m->textlen;
            std::memcpy(r->laststamp, m->stamp, sizeof r->laststamp);
            std::memcpy(r->lasthost, m->from, hostlen);
            r->lasthost[hostlen] = '\0';
            copyaddr(&r->lastaddr, &m->addr);
            r->lastsrc = m->src;
            r->lastflags = m->flags;
            r->lastpri = m->pri;
            r->stored = 1;
        } else {
            r->stored = 0; /* too long to fold: nothing is stored */
        }
    }
    return 0;
}

/*
 * Builds the line of a message in `line`: its own stamp or the one of its
 * receive time, the sender, the text (with its code when codes are on) and
 * a newline.
 */
void buildline(outline *line, const msgrec *m)
{
    struct iovec *iov = line->iov;
    if (m->flags & STAMPNOW)
        iov[0].iov_base = const_cast<char *>(stamptext(m->rcvtime));
    else
        iov[0].iov_base = const_cast<char *>(m->stamp);
    line->text = m->text;
    iov[0].iov_len = STAMPLEN;
    iov[1].iov_base = const_cast<char *>(" ");
    iov[1].iov_len = 1;
    iov[2].iov_base = const_cast<char *>(m->from);
    iov[2].iov_len = m->fromlen;
    iov[3].iov_base = const_cast<char *>(" ");
    iov[3].iov_len = 1;

    const int fac = (m->pri & PRIFACBITS) >> 3;
    const int lev = m->pri & PRILEVBITS;
    if (ann.tagcodes) {
        iov[4].iov_len =
            puttagged(line->tagged, sizeof line->tagged, m->text, m->textlen, m->taglen, fac, lev);
        iov[4].iov_base = line->tagged;
    } else {
        iov[4].iov_base = const_cast<char *>(m->text);
        iov[4].iov_len = m->textlen;
    }
    iov[5].iov_base = const_cast<char *>("\n");
    iov[5].iov_len = 1;
    line->linelen = STAMPLEN + 1 + m->fromlen + 1 + iov[4].iov_len + 1;
}

/*
 * The table walk: writes, gathers, forwards or delivers the line to every
 * entry whose level set for the message's facility (or the marks' slot)
 * holds its level; a mark only to entries not written for half a mark
 * interval.
 */
void walktable(outline *line, const msgrec *m, time_t now)
{
    struct iovec *iov = line->iov;
    const int flags = m->flags;
    const int fac = (m->pri & PRIFACBITS) >> 3;
    const int lev = m->pri & PRILEVBITS;
    const int slot = (flags & MARKMSG) ? MARKFAC : fac;
    if (slot >= FACSLOTS)
        return;

    const long long markgap = static_cast<long long>(ann.markmins) * 30;
    char *pooled = nullptr; /* this message's line in the gathering pool, once copied */
    const int top = ann.logtabtop;
    for (int i = 0; i < top; i++) {
        logent *f = &ann.logtab[i];
        if ((f->levels[slot] & (1U << lev)) == 0)
            continue;
        if ((flags & MARKMSG) && static_cast<long long>(now - f->lastwrite) < markgap)
            continue;
        if (ann.debuglevel)
            std::printf("Logging to %s", kindnames[static_cast<int>(f->kind)]);
        f->lastwrite = now;
        switch (f->kind) {
        case logkind::UNUSED:
            if (ann.debuglevel)
                std::printf("\n");
            break;
        case logkind::CONSOLE:
            if (flags & NOCONSOLE) {
                if (ann.debuglevel)
                    std::printf(" (ignored)\n");
                break;
            }
            [[fallthrough]];
        case logkind::TTY:
            if (ann.debuglevel)
                std::printf(" %s\n", f->path);
            setlineend(iov, f->kind);
            writeentry(f, iov, NPIECES, flags);
            break;
        case logkind::FILE:
            if (ann.debuglevel)
                std::printf(" %s\n", f->path);
            setlineend(iov, f->kind);
            if (ann.gathering)
                gatherline(f, iov, line->linelen, flags, &pooled);
            else
                writeentry(f, iov, NPIECES, flags);
            break;
        case logkind::FORW:
            if (const char *why = noforward(m, &f->fwd.fwdaddr)) {
                if (ann.debuglevel)
                    std::printf(" %s (%s)\n", f->fwd.fwdhost, why);
                break;
            }
            forward(f, m->pri, &iov[0], line->text);
            break;
        case logkind::STREAM:
            if (ann.debuglevel)
                std::printf(" %s", streamtargetname(f->target));
            /* The same rules as for forwarding over UDP. */
            if (const char *why = noforward(m, streamtargetaddr(f->target))) {
                if (ann.debuglevel)
                    std::printf(" (%s)\n", why);
                break;
            }
            if (ann.debuglevel)
                std::printf("\n");
            streamout(f, m);
            break;
        case logkind::USERS:
        case logkind::WALL:
            if (ann.debuglevel)
                std::printf("\n");
            iov[5].iov_base = const_cast<char *>("\r\n");
            iov[5].iov_len = 2;
            deliverusers(f, iov);
            break;
        }
    }
    if (pooled != nullptr)
        ann.pinned--;
}

} // namespace

void logmsg(const msgrec *m)
{
    if (ann.debuglevel)
        std::printf("logmsg: pri %o, flags %x, from %s, msg %s%s%s\n",
                    static_cast<unsigned>(m->pri), static_cast<unsigned>(m->flags), m->from,
                    (m->flags & STAMPNOW) ? "" : m->stamp, (m->flags & STAMPNOW) ? "" : " ",
                    m->text);
    const std::size_t hostlen = m->fromlen < HOSTNAMEMAX ? m->fromlen : HOSTNAMEMAX;
    if (!(m->flags & NOREPEATCHECK) && foldrepeat(m, hostlen))
        return;

    time_t now = time(nullptr);
    outline line;
    buildline(&line, m);
    if (!ann.configured) {
        writeconsole(line.iov);
        return;
    }
    walktable(&line, m, now);
}

void logself(int pri, const char *text, int flags)
{
    msgrec m{};
    m.pri = pri;
    m.flags = flags | STAMPNOW;
    m.src = msgsource::SELF;
    m.rcvtime = time(nullptr);
    m.from = ann.myhost;
    m.fromlen = std::strlen(ann.myhost);
    m.addr.ss_family = AF_UNSPEC;
    m.text = text;
    m.textlen = std::strlen(text);
    logmsg(&m);
}

void gatherout(int on)
{
    if (!on)
        flushout();
    ann.gathering = on;
}

void flushout()
{
    /* A failed write logs a report, which may gather lines for entries
     * already passed over: passes go on until none is left waiting.  Each
     * failure takes an entry out of use, so the passes are bounded. */
    ann.flushing = 1;
    for (int pass = 0; ann.nwaiting > 0 && pass <= LOGTABSIZE; pass++) {
        int list[LOGTABSIZE];
        const int n = ann.nwaiting;
        std::memcpy(list, ann.waitlist, sizeof list[0] * static_cast<std::size_t>(n));
        ann.nwaiting = 0;
        for (int i = 0; i < n; i++)
            ann.waiting[list[i]].listed = 0;
        for (int i = 0; i < n; i++)
            flushentry(list[i]);
    }
    ann.flushing = 0;
    if (ann.nwaiting == 0 && ann.pinned == 0)
        ann.poolused = 0;
}

void flushrepeats()
{
    repeatstate *r = &ann.rep;
    if (r->repeatcount == 0)
        return;
    if (r->repeatcount > 1) {
        int n = std::snprintf(r->lasttext, sizeof r->lasttext, "last message repeated %d times",
                              r->repeatcount);
        r->lasttextlen = static_cast<std::size_t>(n);
    }
    r->repeatcount = 0;
    msgrec m{};
    m.pri = r->lastpri;
    m.flags = r->lastflags | NOREPEATCHECK;
    m.src = r->lastsrc;
    m.rcvtime = time(nullptr);
    std::memcpy(m.stamp, r->laststamp, sizeof m.stamp);
    m.from = r->lasthost;
    m.fromlen = std::strlen(r->lasthost);
    m.addr = r->lastaddr;
    m.text = r->lasttext;
    m.textlen = r->lasttextlen;
    logmsg(&m);
}

void marktick(int /*sig*/)
{
    int saved = errno;
    ann.markticks++;
    if (ann.markticks % 10 == 0) {
        logself(MARKPRI, "-- MARK --", STAMPNOW | MARKMSG);
        /* Outputs that still take no writes are told about at every mark. */
        if (ann.consdropped > 0)
            reportdropped(ann.conspath, &ann.consdropped);
        for (int i = 0; i < ann.logtabtop; i++)
            if (ann.logtab[i].dropped > 0)
                reportdropped(ann.logtab[i].path, &ann.logtab[i].dropped);
    } else {
        flushrepeats();
    }
    reportskipped();
    alarm(tickseconds());
    errno = saved;
}

void reporterr(const char *what)
{
    int err = errno;
    char report[REPORTSIZE];
    char numbuf[32];
    const char *errtext = orvix_errtext(err, numbuf, sizeof numbuf);
    if (err == 0)
        std::snprintf(report, sizeof report, "annald: %s", what);
    else if (errtext != nullptr)
        std::snprintf(report, sizeof report, "annald: %s: %s", what, errtext);
    else
        std::snprintf(report, sizeof report, "annald: %s: error %d", what, err);
    errno = 0;
    if (ann.debuglevel)
        std::printf("%s\n", report);
    logself(ERRPRI, report, STAMPNOW);
}

void reportf(const char *fmt, ...)
{
    int err = errno;
    char what[REPORTSIZE];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    errno = err;
    reporterr(what);
}
