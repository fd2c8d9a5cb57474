/*
 * annald/config.cpp -- reading "/etc/syslog.conf" into the log table.
 *
 * Fills `ann.logtab`.  A line is a selector (facility lists with a level each),
 * one or more TABs, and an action; a bad line leaves its entry UNUSED after a
 * report through reporterr, and still uses the entry up.  An entry's kind is
 * set last, once its descriptor and address are ready, because a mark or a
 * repeat record may be dispatched while the table is half rebuilt.
 *
 * An entry keeps a set of levels per facility.  The groups of a selector are
 * applied in order: a plain level takes it and every more severe one, "*"
 * every level and "none" none (each replacing what earlier groups chose),
 * "=level" adds that level alone, "!level" takes away it and every more
 * severe one, "!=level" it alone.  A line ending in a backslash goes on in
 * the next (its leading blanks skipped); "include PATTERN" reads the files
 * the pattern names, in name order, as part of the configuration (the
 * pattern's wildcards only in its last component; a relative pattern is
 * taken from the including file's directory).  Every report names the file
 * and the line it is about.  Entry lines beyond the table are each reported
 * and not used.
 *
 * Forwarding targets may be IPv4 or IPv6 hosts, "[address]" and either
 * with ":port"; they need no UDP listener, each entry having a socket of
 * its own.
 *
 * Decided beyond the obvious reading: a re-read closes the UDP sockets of
 * FORW entries as well as files and terminals; a path longer than 199
 * characters or a forwarding host longer than 64 is refused with a report,
 * never cut; a numeric facility whose slot would lie beyond the mark slot is
 * an unknown facility.  A path or a forwarding target may follow the
 * selector after blanks instead of TABs, and so may a lone "*": none of them
 * can begin a selector group, so nothing else changes meaning.  A "-"
 * before a path (written without a flush after each line elsewhere) is
 * accepted; every file line is written alike.  Files are read with fixed
 * buffers, not stdio; only the directory of an include is read through
 * opendir, whose buffer is freed before any file is read.
 *
 * Safety: a configuration that is no regular file (a directory, a FIFO) or
 * whose reading fails is treated as one that cannot be opened, with a
 * report: the built-in lines apply, so emergencies still reach someone.
 * Outputs are opened without waiting (a FIFO without reader is refused at
 * once); an output that is neither a file nor a terminal is reported and
 * left unused.  Character devices count as files (/dev/null, /dev/full).
 * A log file the daemon creates is created afresh (never through a link),
 * with mode 0640 and group "adm" when the host has that group, else mode
 * 0600; a file that exists keeps its owner and mode.  Includes nest at most
 * INCDEPTH deep, so a file that includes itself ends with a report, and
 * one reading opens at most INCTOTAL files and reads at most CONFBYTES,
 * so that files including one another cannot multiply the work; a reading
 * reports at most MAXREPORTS problems (a check still counts them all).
 */
#include "annald/config.h"

#include "annald/state.h"
#include "annald/dispatch.h"
#include "annald/stream.h"
#include "annald/logtab.h"
#include "annald/proc.h"
#include "platform/errtext.h"
#include "platform/group.h"
#include "platform/mac.h"
#include "platform/services.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline constexpr int NAMEMAX = 39;                      /* longer names match nothing */
inline constexpr std::size_t NAMEROOM = FWDHOSTLEN + 1; /* a forwarding target's host part */
inline constexpr int ALLFACS = 24;                      /* slots a "*" facility list covers */
inline constexpr std::size_t READSIZE = 4096;           /* bytes read from the file at once */
inline constexpr int INCDEPTH = 4;                      /* includes within includes, at most */
inline constexpr int INCFILES = 64;                     /* files one include reads, at most */
inline constexpr int INCTOTAL = 256; /* files one reading reads in all: includes that include
                                        each other must not multiply the work */
inline constexpr std::size_t CONFBYTES = std::size_t{1} << 20; /* bytes one reading reads */
inline constexpr int MAXREPORTS = 100;      /* problems one reading reports; the rest are counted */
inline constexpr std::size_t INCNAME = 256; /* a file name in a directory, with its NUL */
inline constexpr unsigned char ALLLEVELS = 0xff; /* the set of all eight levels */
inline constexpr int OFFLEVEL = 16;              /* the numeric level that selects nothing */
inline constexpr int LEVELS = 8;                 /* levels 0 to 7 */

/* The level word that selects nothing. */
inline constexpr codename noneword[] = {{"none", 0}, {nullptr, -1}};

/* A line reader over a descriptor: lines of at most CONFLINELEN characters,
 * a longer physical line coming back in pieces. */
struct confreader {
    int fd;
    char buf[READSIZE];
    std::size_t pos, len;
    int err;          /* errno of a failed read, else 0 */
    int lineno;       /* the line the next piece starts on, counted from 1 */
    std::size_t left; /* bytes still to be read: the file's size when it was opened */
};

/* Reads the next line (with its newline, if it has one within the limit) into `line`; 0 at the end.
 */
[[nodiscard]] int readpiece(confreader *r, char *line)
{
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(CONFLINELEN)) {
        if (r->pos == r->len) {
            /* What is appended while the file is read (a log file included by
             * mistake, and the reports of its lines) is not read: every
             * reading ends. */
            const std::size_t want = r->left < sizeof r->buf ? r->left : sizeof r->buf;
            if (want == 0)
                break;
            ssize_t got;
            do
                got = read(r->fd, r->buf, want);
            while (got < 0 && errno == EINTR);
            if (got > 0)
                r->left -= static_cast<std::size_t>(got);
            if (got < 0)
                r->err = errno;
            if (got <= 0)
                break;
            r->pos = 0;
            r->len = static_cast<std::size_t>(got);
        }
        char c = r->buf[r->pos++];
        line[n++] = c;
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return n > 0;
}

/* Where the configuration is being read: the file and the line, or no file. */
const char *curfile;
int curline;
int reported; /* problems reported by the reading under way */

/*
 * Reports a problem of the configuration: "FILE:LINE: " (when a file is
 * being read) and the formatted text, with the text of errno when it is
 * set.  When only checking, the report goes to standard error and is
 * counted; else it is logged through reporterr.  Leaves errno 0.
 */
__attribute__((format(printf, 1, 2))) void confreport(const char *fmt, ...)
{
    int err = errno;
    char what[REPORTSIZE];
    int n = 0;
    if (curfile != nullptr)
        n = std::snprintf(what, sizeof what, "%s:%d: ", curfile, curline);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof what)
        n = 0;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(what + n, sizeof what - static_cast<std::size_t>(n), fmt, ap);
    va_end(ap);
    /* A file full of bad lines (an output included by mistake) is not
     * reported line by line without end. */
    if (++reported > MAXREPORTS) {
        ann.confproblems++;
        errno = 0;
        return;
    }
    if (reported == MAXREPORTS)
        std::snprintf(what, sizeof what, "more than %d problems; the rest not reported",
                      MAXREPORTS - 1);
    if (!ann.checkonly) {
        errno = err;
        reporterr(what);
        return;
    }
    ann.confproblems++;
    char numbuf[32];
    const char *errtext = err != 0 ? orvix_errtext(err, numbuf, sizeof numbuf) : nullptr;
    if (err == 0)
        std::fprintf(stderr, "annald: %s\n", what);
    else if (errtext != nullptr)
        std::fprintf(stderr, "annald: %s: %s\n", what, errtext);
    else
        std::fprintf(stderr, "annald: %s: error %d\n", what, err);
    errno = 0;
}

/*
 * Reads the next logical line into `line` (room for CONFLINELEN characters):
 * a physical line without its newline, joined with the following ones while
 * it ends in a backslash (the backslash dropped, the next line's leading
 * blanks skipped).  Comment and empty lines come back as they are, newline
 * included, and are never continued.  *first is the line it starts on, and
 * *toolong is set when the joined line did not fit (it is then cut).
 * Returns 0 at the end of the file.
 */
[[nodiscard]] int readentry(confreader *r, char *line, int *first, int *toolong)
{
    static char piece[CONFLINELEN + 1];
    *first = r->lineno;
    *toolong = 0;
    if (!readpiece(r, line))
        return 0;
    std::size_t n = std::strlen(line);
    if (line[n - 1] == '\n')
        r->lineno++;
    if (line[0] == '#' || line[0] == '\n')
        return 1;
    if (line[n - 1] == '\n')
        line[--n] = '\0';
    while (n > 0 && line[n - 1] == '\\') {
        line[--n] = '\0';
        if (!readpiece(r, piece))
            break;
        std::size_t m = std::strlen(piece);
        if (piece[m - 1] == '\n') {
            r->lineno++;
            piece[--m] = '\0';
        }
        const std::size_t skip = std::strspn(piece, " \t");
        m -= skip;
        if (n + m > static_cast<std::size_t>(CONFLINELEN)) {
            *toolong = 1;
            m = static_cast<std::size_t>(CONFLINELEN) - n;
        }
        std::memcpy(line + n, piece + skip, m);
        n += m;
        line[n] = '\0';
    }
    return 1;
}

/* Copies a name of `len` characters into `buf`, which holds a whole configuration line. */
void takename(const char *p, std::size_t len, char *buf)
{
    std::memcpy(buf, p, len);
    buf[len] = '\0';
}

/* The entry's output path: the console for both console names, else the action itself. */
const char *outputpath(const char *action)
{
    if (std::strcmp(action, "/dev/console") == 0 || std::strcmp(action, "/dev/syscon") == 0)
        return ann.conspath;
    return action;
}

/*
 * Splits a forwarding target "host", "host:port", "[address]" or
 * "[address]:port" into its host (into `name`, NAMEROOM bytes) and its port
 * text (nullptr when none is given).  An IPv6 address without brackets is
 * taken whole, without a port.  0 when the brackets do not close or the
 * host is empty.
 */
[[nodiscard]] int splittarget(const char *target, char *name, const char **port)
{
    *port = nullptr;
    const char *host = target;
    std::size_t len;
    if (*target == '[') {
        const char *end = std::strchr(target, ']');
        if (end == nullptr || (end[1] != '\0' && end[1] != ':'))
            return 0;
        host = target + 1;
        len = static_cast<std::size_t>(end - host);
        if (end[1] == ':')
            *port = end + 2;
    } else {
        const char *colon = std::strchr(target, ':');
        if (colon != nullptr && std::strchr(colon + 1, ':') == nullptr) {
            len = static_cast<std::size_t>(colon - target);
            *port = colon + 1;
        } else {
            len = std::strlen(target);
        }
    }
    if (len == 0 || len >= NAMEROOM)
        return 0;
    std::memcpy(name, host, len);
    name[len] = '\0';
    return 1;
}

/* The UDP port (network order) a target's port text names, or 0 when it names none. */
uint16_t targetport(const char *port)
{
    if (port == nullptr)
        return ann.udpport;
    if (*port >= '0' && *port <= '9') {
        char *end;
        long n = std::strtol(port, &end, 10);
        return *end == '\0' && n >= 1 && n <= 65535 ? htons(static_cast<uint16_t>(n)) : 0;
    }
    struct servent *sp = *port != '\0' ? orvix_getservbyname(port, "udp") : nullptr;
    return sp != nullptr ? static_cast<uint16_t>(sp->s_port) : 0;
}

/*
 * Sets up a FORW entry for the target `host` (a host name or an address of
 * either family, with an optional port); the kind is set only on success.
 * Forwarding does not need a UDP listener: the entry has its own socket.
 */
void cfforward(const char *host, logent *f)
{
    if (std::strlen(host) > static_cast<std::size_t>(FWDHOSTLEN)) {
        errno = 0;
        confreport("host name too long: %s", host);
        return;
    }
    std::strcpy(f->fwd.fwdhost, host);
    char name[NAMEROOM];
    const char *porttext;
    uint16_t port = 0;
    if (splittarget(host, name, &porttext))
        port = targetport(porttext);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (port == 0 || getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr ||
        (res->ai_family != AF_INET && res->ai_family != AF_INET6) ||
        res->ai_addrlen > sizeof f->fwd.fwdaddr) {
        if (res != nullptr)
            freeaddrinfo(res);
        errno = 0;
        confreport("unknown host %s", host);
        return;
    }
    if (ann.checkonly) {
        freeaddrinfo(res);
        return;
    }
    std::memset(&f->fwd.fwdaddr, 0, sizeof f->fwd.fwdaddr);
    std::memcpy(&f->fwd.fwdaddr, res->ai_addr, res->ai_addrlen);
    f->fwd.fwdaddrlen = res->ai_addrlen;
    const int family = res->ai_family;
    freeaddrinfo(res);
    if (family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(&f->fwd.fwdaddr)->sin_port = port;
    else
        reinterpret_cast<struct sockaddr_in6 *>(&f->fwd.fwdaddr)->sin6_port = port;
    int fd = entryfd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        confreport("socket");
        return;
    }
    f->fd = static_cast<int16_t>(fd);
    f->kind = logkind::FORW;
}

/*
 * The last byte of the regular file `path` whose status is `st` (read
 * through a descriptor of its own, checked to be the same file), or -1.  A
 * file whose last line is unfinished, as a disk that filled up leaves it,
 * gets its next line on a line of its own.
 */
[[nodiscard]] int lastbyte(const char *path, const struct stat *st)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat rst;
    unsigned char last;
    int c = -1;
    if (fstat(fd, &rst) == 0 && rst.st_dev == st->st_dev && rst.st_ino == st->st_ino &&
        pread(fd, &last, 1, st->st_size - 1) == 1)
        c = last;
    close(fd);
    return c;
}

/*
 * Opens the log file `path` for appending: created afresh when it is missing
 * (never through a link: a name that is a link is only ever opened, never
 * created), with mode 0640 and group "adm" when the host has that group,
 * else 0600.  Its descriptor or -1 with errno set; *created says whether
 * this open made the file.
 */
[[nodiscard]] int openlog(const char *path, int *created)
{
    const int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    *created = 0;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        *created = 1;
        gid_t adm;
        if (orvix_group_id("adm", &adm) && fchown(fd, static_cast<uid_t>(-1), adm) == 0)
            (void)fchmod(fd, 0640);
        else
            (void)fchmod(fd, 0600);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    return open(path, flags);
}

/*
 * Checks, without opening anything, that the daemon could write `path`: an
 * existing file it may write, or a directory it may create the file in.  0,
 * or -1 with errno set.
 */
[[nodiscard]] int checkpath(const char *path)
{
    if (access(path, W_OK) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    char dir[LOGPATHLEN + 1];
    std::snprintf(dir, sizeof dir, "%s", path);
    char *slash = std::strrchr(dir, '/');
    if (slash == dir)
        slash[1] = '\0';
    else if (slash != nullptr)
        *slash = '\0';
    return access(dir, W_OK | X_OK);
}

/* Sets up a FILE, TTY or CONSOLE entry writing to `action`. */
void cfpath(const char *action, logent *f)
{
    const char *path = outputpath(action);
    if (std::strlen(path) > static_cast<std::size_t>(LOGPATHLEN)) {
        errno = ENAMETOOLONG;
        confreport("%s", path);
        return;
    }
    std::strcpy(f->path, path);
    if (ann.checkonly) {
        if (checkpath(f->path) != 0)
            confreport("%s", f->path);
        return;
    }
    int created;
    int fd = entryfd(openlog(f->path, &created));
    if (fd < 0) {
        confreport("%s", f->path);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        errno = 0;
        confreport("%s: not a file or a terminal", f->path);
        return;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0 && lastbyte(f->path, &st) != '\n')
        f->torn = 1;
    if (created && zu_running_with_mac()) {
        mac_label_t label = nullptr;
        if (mac_alias_to_label(&label, "ADMIN_GEN") == -1 ||
            zu_setomac(MAC_OBJ_PATH, f->path, label, MAC_NEWFILELABEL, 0, 0) == -1)
            confreport("Unable to set MAC label on %s", f->path);
    }
    f->fd = static_cast<int16_t>(fd);
    logkind kind = logkind::FILE;
    if (isatty(fd)) {
        kind = logkind::TTY;
        dropctty();
    }
    if (std::strcmp(f->path, ann.conspath) == 0)
        kind = logkind::CONSOLE;
    f->kind = kind;
}

/* Fills the user slots of a USERS entry from the comma-separated list at `p`. */
void cfusers(const char *p, logent *f)
{
    for (int i = 0; i < USERSLOTS && *p != '\0'; i++) {
        std::size_t len = std::strcspn(p, ",");
        std::size_t keep = len < static_cast<std::size_t>(USERNAMELEN) ? len : USERNAMELEN;
        std::memcpy(f->users[i], p, keep);
        f->users[i][keep] = '\0';
        p += len;
        while (*p == ',' || *p == ' ')
            p++;
    }
    f->kind = logkind::USERS;
}

/* What one selector group does to the level set of each facility it names. */
enum class levelop { SET, ADD, REMOVE };

/* The levels from 0 (the most severe) to the numeric level `t`; none for the level 16. */
unsigned char upto(int t)
{
    if (t == OFFLEVEL)
        return 0;
    if (t >= LEVELS - 1)
        return ALLLEVELS;
    return static_cast<unsigned char>((2U << t) - 1);
}

/*
 * Reads the level of a group, `name`: "*", "none", a level name or number,
 * each plain or after "=", "!" or "!=".  Gives the operation and the levels
 * it concerns in *op and *set; 0 when the level is unknown, with *bad the
 * name to report.
 */
[[nodiscard]] int levelof(const char *name, levelop *op, unsigned char *set, const char **bad)
{
    *op = levelop::SET;
    int exact = 0;
    const char *p = name;
    if (*p == '!') {
        *op = levelop::REMOVE;
        p++;
    }
    if (*p == '=') {
        exact = 1;
        if (*op == levelop::SET)
            *op = levelop::ADD;
        p++;
    }
    *bad = p;
    if (p == name && std::strcmp(p, "*") == 0) {
        *set = ALLLEVELS;
        return 1;
    }
    if (p == name && namerow(p, noneword) != nullptr) {
        *set = 0;
        return 1;
    }
    const int v = nameval(p, leveltab);
    if (v < 0)
        return 0;
    /* A numeric level keeps its low eight bits, as a stored threshold always has. */
    const int t = v & 0xff;
    if (exact)
        *set = t < LEVELS ? static_cast<unsigned char>(1U << t) : 0;
    else
        *set = upto(t);
    return 1;
}

/* Applies one group's operation to the level set `levels`. */
void applylevel(unsigned char *levels, levelop op, unsigned char set)
{
    switch (op) {
    case levelop::SET:
        *levels = set;
        break;
    case levelop::ADD:
        *levels = static_cast<unsigned char>(*levels | set);
        break;
    case levelop::REMOVE:
        *levels = static_cast<unsigned char>(*levels & ~set);
        break;
    }
}

/*
 * Does the action start at `p`, after the blanks that followed a level?  A
 * path (also after "-"), a forwarding target or a lone "*" cannot begin a
 * selector group.
 */
[[nodiscard]] int actionstarts(const char *p)
{
    if (*p == '/' || *p == '@' || (p[0] == '-' && p[1] == '/'))
        return 1;
    return p[0] == '*' && p[std::strspn(p + 1, " ") + 1] == '\0';
}

/* Reads the selector groups at the start of `line` into f->levels; the position of the
 * action's TABs, or nullptr after a report of a bad name. */
const char *cfselector(const char *line, logent *f)
{
    char name[CONFLINELEN + 1];
    const char *p = line;
    while (*p != '\0' && *p != '\t') {
        /* The level name follows the first "." of the group. */
        const char *q = p + std::strcspn(p, ".\t");
        if (*q == '.')
            q++;
        std::size_t llen = std::strcspn(q, "\t,; ");
        takename(q, llen, name);
        const char *next = q + llen;
        const char *sep = next;
        while (*next == ',' || *next == ' ' || *next == ';')
            next++;
        levelop op;
        unsigned char set;
        const char *bad;
        if (!levelof(name, &op, &set, &bad)) {
            errno = 0;
            confreport("unknown priority name \"%s\"", bad);
            return nullptr;
        }

        while (*p != '\0' && *p != '\t' && *p != '.' && *p != ';') {
            std::size_t flen = std::strcspn(p, "\t,;.");
            takename(p, flen, name);
            if (name[0] == '*') {
                for (int s = 0; s < ALLFACS; s++)
                    applylevel(&f->levels[s], op, set);
            } else {
                const codename *row = namerow(name, facilitytab);
                int code = row != nullptr ? row->value : nameval(name, facilitytab);
                if (code < 0 || code / 8 >= FACSLOTS) {
                    errno = 0;
                    confreport("unknown facility name \"%s\"", name);
                    return nullptr;
                }
                applylevel(&f->levels[code / 8], op, set);
                if (row != nullptr && row->also >= 0)
                    applylevel(&f->levels[row->also / 8], op, set);
            }
            p += flen;
            while (*p == ',' || *p == ' ')
                p++;
        }
        p = next;
        if (std::memchr(sep, ' ', static_cast<std::size_t>(next - sep)) != nullptr &&
            actionstarts(next))
            break;
    }
    return p;
}

/* Prints one level set for the table dump: "X" for none, the threshold for a
 * level and every more severe one, else the set as a bit mask. */
void dumplevels(unsigned char set)
{
    if (set == 0) {
        std::printf("X ");
        return;
    }
    for (int t = 0; t < LEVELS; t++) {
        if (set == upto(t)) {
            std::printf("%d ", t);
            return;
        }
    }
    std::printf("%#x ", set);
}

void dumptable()
{
    for (int i = 0; i < LOGTABSIZE; i++) {
        const logent *f = &ann.logtab[i];
        for (int s = 0; s < FACSLOTS; s++)
            dumplevels(f->levels[s]);
        std::printf("%s: ", kindnames[static_cast<int>(f->kind)]);
        switch (f->kind) {
        case logkind::FILE:
        case logkind::TTY:
        case logkind::CONSOLE:
            std::printf("%s", f->path);
            break;
        case logkind::FORW:
            std::printf("%s", f->fwd.fwdhost);
            break;
        case logkind::STREAM:
            std::printf("%s", streamtargetname(f->target));
            break;
        case logkind::USERS:
            for (int u = 0; u < USERSLOTS && f->users[u][0] != '\0'; u++)
                std::printf("%s, ", f->users[u]);
            break;
        case logkind::UNUSED:
        case logkind::WALL:
            break;
        }
        std::printf("\n");
    }
}

/* The built-in lines of a configuration that cannot be read. */
void builtins()
{
    curfile = nullptr;
    cfline("*.ERR\t/dev/console", &ann.logtab[0]);
    cfline("*.PANIC\t*", &ann.logtab[1]);
}

/* The state of one reading of the configuration, over all its files. */
struct confread {
    int n;             /* entries filled */
    int failed;        /* errno of a failed read of any file, else 0 */
    int files;         /* files opened so far */
    int over;          /* 1 once the INCTOTAL limit has been reported */
    std::size_t bytes; /* bytes the reading may still read */
    int big;           /* 1 once the CONFBYTES limit has been reported */
};

void readfile(const char *path, int depth, confread *cr);

/* Is `c` a character that makes a pattern match more than one name? */
[[nodiscard]] int wild(char c)
{
    return c == '*' || c == '?' || c == '[';
}

/* Orders two file names byte by byte, for qsort. */
int byname(const void *a, const void *b)
{
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

/*
 * Reads the files that the include pattern `pattern` names, met in the file
 * `from` at depth `depth`: the one file of a pattern without wildcards,
 * else every file of the pattern's directory whose name matches its last
 * component (names beginning with "." only when the pattern's does), in
 * name order.
 */
void include(const char *pattern, const char *from, int depth, confread *cr)
{
    static char full[INCDEPTH][PATH_MAX];
    static char names[INCDEPTH][INCFILES][INCNAME];
    if (depth >= INCDEPTH) {
        errno = 0;
        confreport("include %s: includes nested more than %d deep", pattern, INCDEPTH);
        return;
    }
    char *pat = full[depth];
    int len;
    if (pattern[0] == '/') {
        len = std::snprintf(pat, PATH_MAX, "%s", pattern);
    } else {
        const char *slash = std::strrchr(from, '/');
        const int dirlen = slash != nullptr ? static_cast<int>(slash - from) + 1 : 0;
        len = std::snprintf(pat, PATH_MAX, "%.*s%s", dirlen, from, pattern);
    }
    if (len < 0 || len >= PATH_MAX) {
        errno = ENAMETOOLONG;
        confreport("include %s", pattern);
        return;
    }
    char *slash = std::strrchr(pat, '/');
    char *base = slash != nullptr ? slash + 1 : pat;
    for (const char *c = pat; c < base; c++) {
        if (wild(*c)) {
            errno = 0;
            confreport("include %s: wildcards only in the file name", pattern);
            return;
        }
    }
    int haswild = 0;
    for (const char *c = base; *c != '\0'; c++)
        haswild |= wild(*c);
    const int keepline = curline;
    if (!haswild) {
        readfile(pat, depth + 1, cr);
        curfile = from;
        curline = keepline;
        return;
    }

    /* The directory is read whole before any of its files, so that what a
     * file does cannot change which names are read. */
    DIR *d;
    if (slash == nullptr) {
        d = opendir(".");
    } else if (slash == pat) {
        d = opendir("/");
    } else {
        *slash = '\0';
        d = opendir(pat);
        *slash = '/';
    }
    if (d == nullptr) {
        confreport("include %s", pattern);
        return;
    }
    int n = 0;
    int over = 0;
    while (struct dirent *e = readdir(d)) {
        if (fnmatch(base, e->d_name, FNM_PERIOD) != 0)
            continue;
        if (n == INCFILES || std::strlen(e->d_name) >= INCNAME) {
            over = 1;
            continue;
        }
        std::snprintf(names[depth][n++], INCNAME, "%s", e->d_name);
    }
    closedir(d);
    if (over) {
        errno = 0;
        confreport("include %s: more than %d files; the rest not read", pattern, INCFILES);
    }
    std::qsort(names[depth], static_cast<std::size_t>(n), INCNAME, byname);
    for (int i = 0; i < n; i++) {
        const std::size_t dirlen = static_cast<std::size_t>(base - pat);
        if (dirlen + std::strlen(names[depth][i]) >= PATH_MAX)
            continue;
        std::strcpy(base, names[depth][i]);
        readfile(pat, depth + 1, cr);
        curfile = from;
        curline = keepline;
    }
}

/* Does `line` ask for an include?  The pattern it names, or nullptr. */
const char *includeline(char *line)
{
    if (std::strncmp(line, "include", 7) != 0 || (line[7] != ' ' && line[7] != '\t'))
        return nullptr;
    char *p = line + 7 + std::strspn(line + 7, " \t");
    std::size_t n = std::strlen(p);
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        p[--n] = '\0';
    return p;
}

/*
 * Reads the configuration file `path`, met at include depth `depth` (0 for
 * the file itself), into the table from entry cr->n on.  A file that cannot
 * be opened or is no regular file is reported; a failed read is left in
 * cr->failed.
 */
void readfile(const char *path, int depth, confread *cr)
{
    static confreader readers[INCDEPTH + 1];
    static char lines[INCDEPTH + 1][CONFLINELEN + 1];
    if (cr->files == INCTOTAL) {
        if (!cr->over) {
            errno = 0;
            confreport("include %s: more than %d files in all; the rest not read", path, INCTOTAL);
            cr->over = 1;
        }
        return;
    }
    cr->files++;
    confreader *r = &readers[depth];
    r->fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (r->fd < 0) {
        confreport("cannot open %s", path);
        return;
    }
    struct stat st;
    if (fstat(r->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(r->fd);
        errno = 0;
        confreport("%s: not a regular file", path);
        return;
    }
    r->pos = r->len = 0;
    r->err = 0;
    r->lineno = 1;
    r->left = static_cast<std::size_t>(st.st_size);
    if (r->left > cr->bytes) {
        r->left = cr->bytes;
        if (!cr->big) {
            errno = 0;
            confreport("%s: more than %zu bytes in all; the rest not read", path, CONFBYTES);
            cr->big = 1;
        }
    }
    const std::size_t taken = r->left;
    char *line = lines[depth];
    int toolong;
    while (readentry(r, line, &curline, &toolong)) {
        curfile = path;
        if (line[0] == '#' || line[0] == '\n')
            continue;
        if (toolong) {
            errno = 0;
            confreport("line too long; not used");
            continue;
        }
        if (const char *pattern = includeline(line)) {
            include(pattern, path, depth, cr);
            continue;
        }
        if (cr->n >= LOGTABSIZE) {
            errno = 0;
            confreport("configuration file has more than %d entries; line not used", LOGTABSIZE);
            continue;
        }
        cfline(line, &ann.logtab[cr->n++]);
    }
    if (r->err != 0 && cr->failed == 0)
        cr->failed = r->err;
    const std::size_t used = taken - r->left;
    cr->bytes -= used < cr->bytes ? used : cr->bytes;
    close(r->fd);
}

/*
 * Checks that the configuration file `confpath` opens and is a regular file:
 * 0, or -1 with the report of why the built-in lines are used in `why`
 * (`size` bytes).
 */
[[nodiscard]] int openconf(char *why, std::size_t size)
{
    int fd = open(ann.confpath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        char numbuf[32];
        const char *errtext = orvix_errtext(err, numbuf, sizeof numbuf);
        std::snprintf(why, size, "cannot open %s: %s; using the built-in lines", ann.confpath,
                      errtext != nullptr ? errtext : "unknown error");
        return -1;
    }
    struct stat st;
    int regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) {
        std::snprintf(why, size, "%s: not a regular file; using the built-in lines", ann.confpath);
        return -1;
    }
    return 0;
}

} // namespace

const codename *namerow(const char *name, const codename *table)
{
    if (name[0] >= '0' && name[0] <= '9')
        return nullptr;
    char low[NAMEMAX + 1];
    std::size_t len = std::strlen(name);
    if (len > static_cast<std::size_t>(NAMEMAX))
        return nullptr;
    for (std::size_t i = 0; i <= len; i++) {
        char c = name[i];
        low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const codename *c = table; c->name != nullptr; c++)
        if (std::strcmp(c->name, low) == 0)
            return c;
    return nullptr;
}

int nameval(const char *name, const codename *table)
{
    if (name[0] >= '0' && name[0] <= '9') {
        long long v = 0;
        for (const char *p = name; *p >= '0' && *p <= '9'; p++) {
            v = v * 10 + (*p - '0');
            if (v > INT32_MAX)
                return -1; /* no table value is this large */
        }
        return static_cast<int>(v);
    }
    const codename *row = namerow(name, table);
    return row != nullptr ? row->value : -1;
}

void cfline(const char *line, logent *f)
{
    if (ann.debuglevel)
        std::printf("cfline(%s)\n", line);
    std::memset(static_cast<void *>(f), 0, sizeof *f);
    f->kind = logkind::UNUSED;
    f->fd = -1;
    std::memset(f->levels, NOLEVELS, sizeof f->levels);
    const uintptr_t at = reinterpret_cast<uintptr_t>(f) - reinterpret_cast<uintptr_t>(ann.logtab);
    if (at < sizeof ann.logtab && static_cast<int>(at / sizeof *f) >= ann.logtabtop)
        ann.logtabtop = static_cast<int>(at / sizeof *f) + 1;
    if (std::strlen(line) > static_cast<std::size_t>(CONFLINELEN)) {
        errno = 0;
        confreport("configuration line too long");
        return;
    }

    const char *p = cfselector(line, f);
    if (p == nullptr)
        return;
    while (*p == '\t' || *p == ' ')
        p++;
    switch (*p) {
    case '@': {
        /* TCP and TLS targets first; what is none of theirs is forwarding over UDP. */
        char why[FWDHOSTLEN + 64];
        const int t = streamtarget(p, ann.checkonly, why, sizeof why);
        if (t == -1) {
            errno = 0;
            confreport("%s", why);
        } else if (t >= 0 && !ann.checkonly) {
            f->target = static_cast<int16_t>(t);
            f->kind = logkind::STREAM;
        } else if (t == -2) {
            cfforward(p + 1, f);
        }
        break;
    }
    case '-':
        if (p[1] == '/') {
            cfpath(p + 1, f);
            break;
        }
        cfusers(p, f);
        break;
    case '/':
        cfpath(p, f);
        break;
    case '*':
        f->kind = logkind::WALL;
        break;
    default:
        cfusers(p, f);
        break;
    }
}

void init(int /*sig*/)
{
    int saved = errno;
    if (ann.debuglevel)
        std::printf("init\n");
    flushrepeats();
    closelogtab();

    curfile = nullptr;
    reported = 0;
    char why[REPORTSIZE];
    if (openconf(why, sizeof why) != 0) {
        if (ann.debuglevel)
            std::printf("cannot open %s\n", ann.confpath);
        /* The report goes to the built-in outputs on a re-read (to the
         * console before the first reading). */
        builtins();
        errno = 0;
        confreport("%s", why);
        errno = saved;
        return;
    }
    confread cr = {0, 0, 0, 0, CONFBYTES, 0};
    readfile(ann.confpath, 0, &cr);
    curfile = nullptr;
    if (cr.failed != 0) {
        /* Half a configuration is no configuration: as if it could not be opened. */
        closelogtab();
        if (ann.debuglevel)
            std::printf("cannot open %s\n", ann.confpath);
        builtins();
        errno = cr.failed;
        reporterr(ann.confpath);
        errno = saved;
        return;
    }
    ann.configured = 1;
    if (ann.debuglevel)
        dumptable();
    logself(RESTARTPRI, "annald: restart", STAMPNOW);
    if (ann.debuglevel)
        std::printf("annald: restarted\n");
    errno = saved;
}

int checkconf()
{
    ann.checkonly = 1;
    ann.confproblems = 0;
    curfile = nullptr;
    reported = 0;
    char why[REPORTSIZE];
    if (openconf(why, sizeof why) != 0) {
        errno = 0;
        confreport("%s", why);
    } else {
        confread cr = {0, 0, 0, 0, CONFBYTES, 0};
        readfile(ann.confpath, 0, &cr);
        curfile = nullptr;
        if (cr.failed != 0) {
            errno = cr.failed;
            confreport("%s", ann.confpath);
        }
    }
    emptylogtab();
    ann.checkonly = 0;
    return ann.confproblems == 0 ? 0 : 1;
}
