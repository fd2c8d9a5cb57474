/*
 * annald/config.cpp -- reading "/etc/syslog.conf" into the log table.
 *
 * Fills `ann.logtab`.  A line is a selector (facility lists with a level each),
 * one or more TABs, and an action; a bad line leaves its entry UNUSED after a
 * report through reporterr, and still uses the entry up.  An entry's kind is
 * set last, once its descriptor and address are ready, because a mark or a
 * repeat record may be dispatched while the table is half rebuilt.
 *
 * Decided beyond the obvious reading: a re-read closes the UDP sockets of
 * FORW entries as well as files and terminals; a path longer than 199
 * characters or a forwarding host longer than 64 is refused with a report,
 * never cut; a numeric facility whose slot would lie beyond the mark slot is
 * an unknown facility.  The file is read with a fixed buffer, not stdio, so
 * a re-read allocates nothing.
 *
 * Safety: a configuration that is no regular file (a directory, a FIFO) or
 * whose reading fails is treated as one that cannot be opened, with a
 * report: the built-in lines apply, so emergencies still reach someone.
 * Outputs are opened without waiting (a FIFO without reader is refused at
 * once); an output that is neither a file nor a terminal is reported and
 * left unused.  Character devices count as files (/dev/null, /dev/full).
 */
#include "annald/config.h"

#include "annald/state.h"
#include "annald/dispatch.h"
#include "annald/stream.h"
#include "annald/logtab.h"
#include "annald/proc.h"
#include "platform/mac.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline constexpr int NAMEMAX = 39;            /* longer names match nothing */
inline constexpr int ALLFACS = 24;            /* slots a "*" facility list covers */
inline constexpr std::size_t READSIZE = 4096; /* bytes read from the file at once */

/* A line reader over a descriptor: lines of at most CONFLINELEN characters,
 * a longer physical line coming back in pieces. */
struct confreader {
    int fd;
    char buf[READSIZE];
    std::size_t pos, len;
    int err; /* errno of a failed read, else 0 */
};

/* Reads the next line (with its newline, if it has one within the limit) into `line`; 0 at the end.
 */
[[nodiscard]] int readline(confreader *r, char *line)
{
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(CONFLINELEN)) {
        if (r->pos == r->len) {
            ssize_t got;
            do
                got = read(r->fd, r->buf, sizeof r->buf);
            while (got < 0 && errno == EINTR);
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

/* Sets up a FORW entry for the host named `host`; the kind is set only on success. */
void cfforward(const char *host, logent *f)
{
    if (!ann.udpinuse)
        return;
    if (std::strlen(host) > static_cast<std::size_t>(FWDHOSTLEN)) {
        errno = 0;
        reportf("host name too long: %s", host);
        return;
    }
    std::strcpy(f->fwd.fwdhost, host);
    struct hostent *hp = gethostbyname(f->fwd.fwdhost);
    struct sockaddr_in sin {};
    if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_addr_list[0] == nullptr ||
        hp->h_length < 0 || static_cast<std::size_t>(hp->h_length) > sizeof sin.sin_addr) {
        errno = 0;
        reportf("unknown host %s", host);
        return;
    }
    sin.sin_family = AF_INET;
    sin.sin_port = ann.udpport;
    std::memcpy(&sin.sin_addr, hp->h_addr_list[0], static_cast<std::size_t>(hp->h_length));
    std::memset(&f->fwd.fwdaddr, 0, sizeof f->fwd.fwdaddr);
    std::memcpy(&f->fwd.fwdaddr, &sin, sizeof sin);
    f->fwd.fwdaddrlen = sizeof sin;
    int fd = entryfd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        reporterr("socket");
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

/* Sets up a FILE, TTY or CONSOLE entry writing to `action`. */
void cfpath(const char *action, logent *f)
{
    const char *path = outputpath(action);
    if (std::strlen(path) > static_cast<std::size_t>(LOGPATHLEN)) {
        errno = ENAMETOOLONG;
        reporterr(path);
        return;
    }
    std::strcpy(f->path, path);
    int existed = access(f->path, F_OK) == 0;
    int fd = entryfd(
        open(f->path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644));
    if (fd < 0) {
        reporterr(f->path);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        errno = 0;
        reportf("%s: not a file or a terminal", f->path);
        return;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0 && lastbyte(f->path, &st) != '\n')
        f->torn = 1;
    if (!existed && zu_running_with_mac()) {
        mac_label_t label = nullptr;
        if (mac_alias_to_label(&label, "ADMIN_GEN") == -1 ||
            zu_setomac(MAC_OBJ_PATH, f->path, label, MAC_NEWFILELABEL, 0, 0) == -1)
            reportf("Unable to set MAC label on %s", f->path);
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
        while (*next == ',' || *next == ' ' || *next == ';')
            next++;
        int pri = nameval(name, leveltab);
        if (pri < 0) {
            errno = 0;
            reportf("unknown priority name \"%s\"", name);
            return nullptr;
        }
        const unsigned char level = static_cast<unsigned char>(pri & 0xff);

        while (*p != '\0' && *p != '\t' && *p != '.' && *p != ';') {
            std::size_t flen = std::strcspn(p, "\t,;.");
            takename(p, flen, name);
            if (name[0] == '*') {
                for (int s = 0; s < ALLFACS; s++)
                    f->levels[s] = level;
            } else {
                int code = nameval(name, facilitytab);
                if (code < 0 || code / 8 >= FACSLOTS) {
                    errno = 0;
                    reportf("unknown facility name \"%s\"", name);
                    return nullptr;
                }
                f->levels[code / 8] = level;
            }
            p += flen;
            while (*p == ',' || *p == ' ')
                p++;
        }
        p = next;
    }
    return p;
}

void dumptable()
{
    for (int i = 0; i < LOGTABSIZE; i++) {
        const logent *f = &ann.logtab[i];
        for (int s = 0; s < FACSLOTS; s++) {
            if (f->levels[s] == LEVELOFF)
                std::printf("X ");
            else
                std::printf("%d ", f->levels[s]);
        }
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
    cfline("*.ERR\t/dev/console", &ann.logtab[0]);
    cfline("*.PANIC\t*", &ann.logtab[1]);
}

} // namespace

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
    char low[NAMEMAX + 1];
    std::size_t len = std::strlen(name);
    if (len > static_cast<std::size_t>(NAMEMAX))
        return -1;
    for (std::size_t i = 0; i <= len; i++) {
        char c = name[i];
        low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const codename *c = table; c->name != nullptr; c++)
        if (std::strcmp(c->name, low) == 0)
            return c->value;
    return -1;
}

void cfline(const char *line, logent *f)
{
    if (ann.debuglevel)
        std::printf("cfline(%s)\n", line);
    std::memset(static_cast<void *>(f), 0, sizeof *f);
    f->kind = logkind::UNUSED;
    f->fd = -1;
    std::memset(f->levels, LEVELOFF, sizeof f->levels);
    const uintptr_t at = reinterpret_cast<uintptr_t>(f) - reinterpret_cast<uintptr_t>(ann.logtab);
    if (at < sizeof ann.logtab && static_cast<int>(at / sizeof *f) >= ann.logtabtop)
        ann.logtabtop = static_cast<int>(at / sizeof *f) + 1;
    if (std::strlen(line) > static_cast<std::size_t>(CONFLINELEN)) {
        errno = 0;
        reporterr("configuration line too long");
        return;
    }

    const char *p = cfselector(line, f);
    if (p == nullptr)
        return;
    while (*p == '\t')
        p++;
    switch (*p) {
    case '@': {
        /* TCP and TLS targets first; what is none of theirs is forwarding over UDP. */
        const int t = streamtarget(p);
        if (t >= 0) {
            f->target = static_cast<int16_t>(t);
            f->kind = logkind::STREAM;
        } else if (t == -2) {
            cfforward(p + 1, f);
        }
        break;
    }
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

    static confreader r;
    r.fd = open(ann.confpath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (r.fd < 0) {
        if (ann.debuglevel)
            std::printf("cannot open %s\n", ann.confpath);
        builtins();
        errno = saved;
        return;
    }
    struct stat st;
    if (fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(r.fd);
        if (ann.debuglevel)
            std::printf("cannot open %s\n", ann.confpath);
        builtins();
        errno = 0;
        reportf("%s: not a regular file", ann.confpath);
        errno = saved;
        return;
    }
    r.pos = r.len = 0;
    r.err = 0;
    static char line[CONFLINELEN + 1];
    int n = 0;
    while (readline(&r, line)) {
        if (line[0] == '#' || line[0] == '\n')
            continue;
        if (n >= LOGTABSIZE) {
            errno = 0;
            reportf("configuration file has more than %d entries", LOGTABSIZE);
            break;
        }
        if (char *nl = std::strchr(line, '\n'))
            *nl = '\0';
        cfline(line, &ann.logtab[n++]);
    }
    if (r.err != 0) {
        /* Half a configuration is no configuration: as if it could not be opened. */
        close(r.fd);
        closelogtab();
        if (ann.debuglevel)
            std::printf("cannot open %s\n", ann.confpath);
        builtins();
        errno = r.err;
        reporterr(ann.confpath);
        errno = saved;
        return;
    }
    close(r.fd);
    ann.configured = 1;
    if (ann.debuglevel)
        dumptable();
    logself(RESTARTPRI, "annald: restart", STAMPNOW);
    if (ann.debuglevel)
        std::printf("annald: restarted\n");
    errno = saved;
}
