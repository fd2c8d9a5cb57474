/*
 * annald/dispatch.cpp -- every message passes through logmsg: time stamp,
 * repeat folding, the facility and level code, selection over the log table
 * and one six-piece gather write per output.
 *
 * Owns the repeat state `rep`.  logmsg blocks SIGHUP and SIGALRM for its
 * whole run, so neither a re-read nor a mark changes the table or the repeat
 * state under a dispatch; it is re-entered by flushrepeats and reporterr,
 * and every level restores the mask it found.  An output whose write fails is
 * taken out of use before the failure is reported, so a report never
 * recurses into the output that failed.
 *
 * Beyond the obvious reading: the console before configuration is opened
 * for appending, so that a console that is a plain file keeps every line; a
 * message is folded as a repeat only once a message has been stored; reports
 * are built in a buffer large enough for any name a configuration line holds.
 */
#include "annald/dispatch.h"

#include "annald/config.h"
#include "annald/usersend.h"
#include "platform/errtext.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

repeatstate rep;
volatile sig_atomic_t hupalrmheld;

namespace {

inline constexpr std::size_t STAMPLEN = 15; /* "Mmm dd hh:mm:ss" */
inline constexpr std::size_t TEXTOFF = 16;  /* a stamped message's text starts here */
inline constexpr std::size_t CODESIZE = 16; /* "<F.L>" with room to spare */
inline constexpr std::size_t TEXTSIZE = REPORTSIZE + CODESIZE; /* longest text plus its code */
inline constexpr std::size_t FWDSIZE = TEXTSIZE + 32; /* "<pri>" + stamp + blank + text */

/*
 * Blocks SIGHUP and SIGALRM for the life of the object and restores the mask
 * it found.  When the event loop already holds both blocked (hupalrmheld),
 * there is nothing to block and no system call is made.
 */
struct maskguard {
    sigset_t old;
    int active;
    maskguard()
    {
        active = !hupalrmheld;
        if (!active)
            return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGALRM);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~maskguard()
    {
        if (active)
            sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    maskguard(const maskguard &) = delete;
    maskguard &operator=(const maskguard &) = delete;
};

/* A message carries its own stamp when it reads "Mmm dd hh:mm:ss " at its start. */
int hasstamp(const char *msg)
{
    return strnlen(msg, TEXTOFF) == TEXTOFF && msg[3] == ' ' && msg[6] == ' ' && msg[9] == ':' &&
           msg[12] == ':' && msg[15] == ' ';
}

/* Writes the six pieces to the console device, opened for this message alone. */
void writeconsole(struct iovec *iov)
{
    int fd = open(ann.conspath, O_WRONLY | O_APPEND | O_NOCTTY);
    if (fd >= 0) {
        iov[5].iov_base = const_cast<char *>("\r\n");
        iov[5].iov_len = 2;
        if (writev(fd, iov, NPIECES) < 0) {
            /* Nothing can be told about a console that does not take a line. */
        }
        close(fd);
    }
    dropctty();
}

/* Writes to a FILE, TTY or CONSOLE entry, taking it out of use when that fails. */
void writeentry(logent *f, struct iovec *iov, int flags)
{
    if (ann.debuglevel)
        std::printf(" %s\n", f->path);
    if (f->kind == logkind::FILE) {
        iov[5].iov_base = const_cast<char *>("\n");
        iov[5].iov_len = 1;
    } else {
        iov[5].iov_base = const_cast<char *>("\r\n");
        iov[5].iov_len = 2;
    }
    if (writev(f->fd, iov, NPIECES) < 0) {
        int err = errno;
        close(f->fd);
        f->fd = -1;
        if (err == EBADF && f->kind != logkind::FILE) {
            int fd = open(f->path, O_WRONLY | O_APPEND | O_NOCTTY);
            if (fd > INT16_MAX) {
                close(fd);
                fd = -1;
                errno = EMFILE;
            }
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
        return;
    }
    if (flags & FSYNCOUT)
        fsync(f->fd);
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
    ssize_t sent = sendto(f->fd, dgram, len, 0, reinterpret_cast<const struct sockaddr *>(&f->fwd.fwdaddr),
                          sizeof f->fwd.fwdaddr);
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

void logmsg(int pri, const char *msg, const char *from, int flags)
{
    if (ann.debuglevel)
        std::printf("logmsg: pri %o, flags %x, from %s, msg %s\n", static_cast<unsigned>(pri),
                    static_cast<unsigned>(flags), from, msg);
    maskguard blocked;

    if (!hasstamp(msg))
        flags |= STAMPNOW;

    if (!(flags & NOREPEATCHECK)) {
        if (flags & (STAMPNOW | MARKMSG)) {
            flushrepeats();
        } else if (rep.lastline[0] != '\0' && std::strcmp(msg + TEXTOFF, rep.lastline + TEXTOFF) == 0) {
            std::memcpy(rep.lastline, msg, STAMPLEN);
            rep.repeatcount++;
            return;
        } else {
            flushrepeats();
            if (std::strlen(msg) < sizeof rep.lastline) {
                std::strcpy(rep.lastline, msg);
                std::snprintf(rep.lasthost, sizeof rep.lasthost, "%.*s", MAXHOSTNAMELEN, from);
                rep.lastflags = flags;
                rep.lastpri = pri;
            } else {
                rep.lastline[0] = '\0'; /* too long to fold: nothing is stored */
            }
        }
    }

    time_t now = time(nullptr);
    char nowtext[32];
    struct iovec iov[NPIECES];
    const char *text;
    if (flags & STAMPNOW) {
        struct tm tmbuf;
        if (localtime_r(&now, &tmbuf) == nullptr || asctime_r(&tmbuf, nowtext) == nullptr)
            std::strcpy(nowtext, "??? ??? ?? ??:??:?? ????\n");
        iov[0].iov_base = nowtext + 4;
        text = msg;
    } else {
        iov[0].iov_base = const_cast<char *>(msg);
        text = msg + TEXTOFF;
    }
    iov[0].iov_len = STAMPLEN;
    iov[1].iov_base = const_cast<char *>(" ");
    iov[1].iov_len = 1;
    iov[2].iov_base = const_cast<char *>(from);
    iov[2].iov_len = std::strlen(from);
    iov[3].iov_base = const_cast<char *>(" ");
    iov[3].iov_len = 1;

    const int fac = (pri & 0x3f8) >> 3;
    const int lev = pri & 7;
    char tagged[TEXTSIZE];
    if (ann.tagcodes) {
        const char *colon = std::strchr(text, ':');
        std::size_t head = colon != nullptr ? static_cast<std::size_t>(colon - text) + 1 : 0;
        std::snprintf(tagged, sizeof tagged, "%.*s<%d.%d>%s", static_cast<int>(head), text, fac, lev,
                      text + head);
        iov[4].iov_base = tagged;
    } else {
        iov[4].iov_base = const_cast<char *>(text);
    }
    iov[4].iov_len = std::strlen(static_cast<const char *>(iov[4].iov_base));
    iov[5].iov_base = const_cast<char *>("\n");
    iov[5].iov_len = 1;

    const int slot = (flags & MARKMSG) ? MARKFAC : fac;

    if (!ann.configured) {
        writeconsole(iov);
        return;
    }
    if (slot >= FACSLOTS)
        return;

    const long long markgap = static_cast<long long>(ann.markmins) * 30;
    for (int i = 0; i < LOGTABSIZE; i++) {
        logent *f = &logtab[i];
        if (f->levels[slot] == LEVELOFF || lev > f->levels[slot])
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
            writeentry(f, iov, flags);
            break;
        case logkind::FILE:
        case logkind::TTY:
            writeentry(f, iov, flags);
            break;
        case logkind::FORW:
            forward(f, pri, &iov[0], text);
            break;
        case logkind::USERS:
        case logkind::WALL:
            if (ann.debuglevel)
                std::printf("\n");
            iov[5].iov_base = const_cast<char *>("\r\n");
            iov[5].iov_len = 2;
            usersend(f, iov);
            break;
        }
    }
}

void flushrepeats()
{
    if (rep.repeatcount == 0)
        return;
    if (rep.repeatcount > 1)
        std::snprintf(rep.lastline + TEXTOFF, sizeof rep.lastline - TEXTOFF,
                      "last message repeated %d times", rep.repeatcount);
    rep.repeatcount = 0;
    logmsg(rep.lastpri, rep.lastline, rep.lasthost, rep.lastflags | NOREPEATCHECK);
}

void marktick(int)
{
    int saved = errno;
    ann.markticks = ann.markticks + 1;
    if (ann.markticks % 10 == 0)
        logmsg(MARKPRI, "-- MARK --", ann.myhost, STAMPNOW | MARKMSG);
    else
        flushrepeats();
    setsig(SIGALRM, marktick);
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
    logmsg(ERRPRI, report, ann.myhost, STAMPNOW);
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
