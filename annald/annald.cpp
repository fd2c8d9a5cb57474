// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/annald.cpp -- the log daemon's skeleton: options, detaching, the
 * three input channels (local datagram socket, UDP syslog port, kernel error
 * device or Linux's kernel log), the process-id file, the event loop and
 * termination.
 *
 * The local socket is the one the service manager passed, when it passed
 * one (it is then neither created nor removed); readiness is told to the
 * service manager when it asks for it, before the launching process ends.
 * Each round of the loop takes from every ready socket all the datagrams
 * waiting, up to BATCH, and the kernel channel one read; the lines for log
 * files are gathered over the round and written once per file at its end
 * (gatherout), so a busy host costs one write per file per round.
 *
 * Owns `ann`, the daemon-wide state.  A start-up failure of the local socket
 * ends the daemon with status 1 after a report; a missing UDP or kernel
 * channel never does.  The launching process returns only once the daemon
 * has its sockets (status 0) or has failed (status 1, the reason on its
 * standard error).  The process-id file is locked before the socket is
 * touched, so a second daemon refuses to start instead of taking the
 * first one's socket; it is never opened through a link.  The lock does not
 * carry the rule alone: a local socket that takes a connection is a live
 * daemon, and a second one refuses to start whatever the state of the
 * process-id file (missing directory, read-only file system).  A file that
 * cannot be opened for writing is locked through a read-only open and
 * reported; a start that fails removes the file it created or wrote.  The input
 * channels are rows of the channel table (annald/channels), waited on with
 * poll, so they may have any descriptor number.
 *
 * Signals: every handler only records its signal and writes a byte to the
 * wake-up pipe, which the loop waits on with the input channels.  The loop
 * acts on recorded signals (takesignals) at the top of every pass and again
 * after each receive, before the message is handed on: a message that
 * arrives after a SIGHUP is always dispatched under the new configuration,
 * and re-reads, marks and termination run as ordinary code, never on top of
 * a dispatch.  Handlers restart interrupted system calls, so a delivery
 * child finishing never makes a write to a terminal fail.
 */
#include "annald/annald.h"

#include "annald/channels.h"
#include "annald/config.h"
#include "annald/dispatch.h"
#include "annald/intake.h"
#include "annald/stream.h"
#include "annald/tlsctx.h"
#include "annald/logtab.h"
#include "annald/names.h"
#include "annald/netaddr.h"
#include "annald/proc.h"
#include "annald/ratelimit.h"
#include "annald/state.h"
#include "annald/usersend.h"
#include "platform/errtext.h"
#include "platform/mac.h"
#include "platform/root.h"
#include "platform/services.h"
#include "platform/svcmgr.h"
#include "platform/version.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

inline constexpr std::size_t RCVSIZE = 1024;  /* longest datagram received */
inline constexpr std::size_t KERNREAD = 400;  /* longest read from the kernel device */
inline constexpr std::size_t KMSGREAD = 8192; /* a whole record of Linux's kernel log: a
                                                 shorter read of a longer record fails */
inline constexpr int BATCH = 64;              /* datagrams taken from one socket per round */
inline constexpr int WAKEDRAIN = 64;          /* reads that empty the wake-up pipe at most */

char stdoutbuf[BUFSIZ]; /* line buffer of standard output when debugging */

/* Lowest descriptor for what the daemon keeps across detaching, which closes 0 to 9. */
inline constexpr int KEPTFD = 10;

const char usage[] = "usage: annald [-d] [-r] [-s] [-N] [-l listener] [-L burst/seconds] "
                     "[-m markinterval] [-p path] [-f conffile] [-T tlsdir] [-q mem[:spool]]\n";

[[noreturn]] void badusage()
{
    std::fputs(usage, stderr);
    std::exit(1);
}

/* Reads a decimal number the way atoi does (optional sign, digits), saturating at the int range. */
int atoinum(const char *s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    int neg = 0;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (neg)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    return static_cast<int>(v);
}

/*
 * Reads the value of one -l option into `ann`: "none", or
 * "udp:[address][:port]" with an IPv4 address, an IPv6 address in brackets
 * or none, and a port number or service name.  Returns 1, or 0 for a value
 * that is none of these.
 */
[[nodiscard]] int parselisten(const char *arg)
{
    if (std::strcmp(arg, "none") == 0) {
        ann.nonet = 1;
        return 1;
    }
    if (std::strncmp(arg, "udp:", 4) != 0 || ann.nlisten == MAXLISTEN)
        return 0;
    const char *p = arg + 4;
    const char *addr = p;
    std::size_t addrlen;
    const char *port = nullptr;
    int family = AF_INET;
    if (*p == '[') {
        const char *end = std::strchr(p, ']');
        if (end == nullptr)
            return 0;
        addr = p + 1;
        addrlen = static_cast<std::size_t>(end - addr);
        family = AF_INET6;
        if (end[1] == ':')
            port = end + 2;
        else if (end[1] != '\0')
            return 0;
    } else {
        const char *colon = std::strchr(p, ':');
        if (colon != nullptr && std::strchr(colon + 1, ':') != nullptr)
            return 0; /* an IPv6 address needs its brackets */
        addrlen = colon != nullptr ? static_cast<std::size_t>(colon - p) : std::strlen(p);
        if (colon != nullptr)
            port = colon + 1;
    }
    listenspec *l = &ann.listens[ann.nlisten];
    if (addrlen >= sizeof l->addr || (port != nullptr && std::strlen(port) >= sizeof l->port))
        return 0;
    std::memcpy(l->addr, addr, addrlen);
    l->addr[addrlen] = '\0';
    unsigned char bin[sizeof(struct in6_addr)];
    if ((addrlen > 0 || family == AF_INET6) && inet_pton(family, l->addr, bin) != 1)
        return 0;
    l->port[0] = '\0';
    if (port != nullptr) {
        for (const char *c = port; *c != '\0'; c++)
            if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '_')
                return 0;
        std::strcpy(l->port, port);
    }
    ann.nlisten++;
    return 1;
}

/*
 * Reads the command line into `ann`; anything it does not know is a usage
 * error.  The value of -m, -p, -f and -l is the rest of the argument, or, when
 * that is empty, the next argument unless it begins with "-": so "-m 5"
 * works as "-m5" does, and an option without a value changes nothing.
 * -l none beside a UDP listener is a usage error.
 */
void options(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-')
            badusage();
        const char *rest = a + 2;
        if (a[1] != '\0' && a[2] == '\0' && std::strchr("mpflLTq", a[1]) != nullptr &&
            i + 1 < argc && argv[i + 1][0] != '-')
            rest = argv[++i];
        switch (a[1]) {
        case 'd':
            ann.debuglevel++;
            break;
        case 'm':
            if (rest[0] != '\0')
                ann.markmins = atoinum(rest);
            break;
        case 'p':
        case 'f':
            if (std::strlen(rest) > MAXOPTPATH)
                badusage();
            if (rest[0] != '\0')
                *(a[1] == 'p' ? &ann.sockpath : &ann.confpath) = rest;
            break;
        case 'l': {
            /* TCP and TLS listeners first; the rest are the datagram ones. */
            const int stream = streamoption(rest);
            if (stream < 0 || (stream == 0 && !parselisten(rest)))
                badusage();
            break;
        }
        case 'r':
            ann.relay = 1;
            break;
        case 'L':
            if (!parseratelimit(rest))
                badusage();
            break;
        case 's':
            ann.tagcodes = 0;
            break;
        case 'T':
            if (rest[0] == '\0' || std::strlen(rest) > MAXOPTPATH)
                badusage();
            streamtlsdir(rest);
            break;
        case 'q':
            if (streamqueueoption(rest) != 0)
                badusage();
            break;
        case 'N':
            ann.checkonly = 1;
            break;
        default:
            badusage();
        }
    }
    if (ann.nonet && ann.nlisten > 0)
        badusage();
}

/*
 * Tells the launching process how the start went and lets it go: an empty
 * text for success, else the failure's text.  Nothing when the daemon runs
 * in the foreground or has told it already.
 */
void tellstart(const char *text)
{
    if (ann.readyfd < 0)
        return;
    const char ok = '\0';
    std::size_t len = text[0] == '\0' ? 1 : std::strlen(text);
    if (write(ann.readyfd, text[0] == '\0' ? &ok : text, len) < 0) {
        /* A launcher that is gone needs no answer. */
    }
    close(ann.readyfd);
    ann.readyfd = -1;
}

/* Removes the process-id file when this start made it (defined below). */
void droppidfile();

/*
 * Ends a start that cannot go on: "annald: WHAT" and the text of errno go
 * to the launching process, or to standard error in the foreground; the
 * daemon then ends through goingdown with 0 (status 1).
 */
[[noreturn]] void startfail(const char *what)
{
    int err = errno;
    char numbuf[32];
    const char *errtext = orvix_errtext(err, numbuf, sizeof numbuf);
    char text[REPORTSIZE];
    if (errtext != nullptr)
        std::snprintf(text, sizeof text, "annald: %s: %s\n", what, errtext);
    else
        std::snprintf(text, sizeof text, "annald: %s\n", what);
    /* The process-id file goes before the launcher hears of the failure,
     * so that nothing sees it after the launcher's status. */
    droppidfile();
    if (ann.readyfd >= 0)
        tellstart(text);
    else
        std::fputs(text, stderr);
    goingdown(0);
}

/*
 * The launching process's side of detaching: waits until the daemon says
 * how its start went (or ends without a word), then exits 0 only on success,
 * after printing the daemon's failure text otherwise.
 */
[[noreturn]] void awaitdaemon(int fromdaemon)
{
    char text[REPORTSIZE];
    std::size_t got = 0;
    while (got < sizeof text - 1) {
        ssize_t n = read(fromdaemon, text + got, sizeof text - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text[got] = '\0';
    if (got == 1 && text[0] == '\0')
        std::exit(0);
    if (got == 0)
        std::fputs("annald: the daemon ended before it was ready\n", stderr);
    else
        std::fputs(text, stderr);
    std::exit(1);
}

/*
 * Detaches from the terminal: the parent waits for the child's word on how
 * the start went (awaitdaemon); the child runs on with "/" as its standard
 * files.  The descriptors the child keeps (the locked process-id file, its
 * end of the pipe to the launcher) lie above the ones it closes.
 */
void detach(int keep)
{
    std::fflush(stdout);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        std::perror("annald: pipe");
        std::exit(1);
    }
    int up = fcntl(p[1], F_DUPFD_CLOEXEC, KEPTFD);
    close(p[1]);
    if (up < 0) {
        std::perror("annald: pipe");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("annald: fork");
        std::exit(1);
    }
    if (pid != 0) {
        close(up);
        awaitdaemon(p[0]);
    }
    ann.readyfd = up;
    for (int fd = 0; fd < 10; fd++)
        if (fd != keep)
            close(fd);
    int fd = open("/", O_RDONLY);
    if (fd == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
    dropctty();
}

/* Sets the local host name and domain from the system name. */
void hostnames()
{
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        name[0] = '\0';
    name[sizeof name - 1] = '\0';
    ann.mydomain[0] = '\0';
    if (char *dot = std::strchr(name, '.')) {
        *dot = '\0';
        std::snprintf(ann.mydomain, sizeof ann.mydomain, "%.*s", HOSTNAMEMAX, dot + 1);
    }
    std::snprintf(ann.myhost, sizeof ann.myhost, "%.*s", HOSTNAMEMAX, name);
}

/*
 * The local datagram socket among the descriptors the service manager
 * passed, or -1 when it passed none.  A manager that passed descriptors but
 * no such socket is reported; the daemon then makes its own.
 */
int takepassedsock()
{
    int n = orvix_listen_fds();
    for (int fd = LISTEN_FDS_START; fd < LISTEN_FDS_START + n; fd++)
        if (orvix_is_unix_dgram(fd))
            return fd;
    if (n > 0) {
        errno = 0;
        reporterr("no local datagram socket among the passed descriptors");
    }
    return -1;
}

/* Tells the service manager, when it asked for it, that the daemon is ready. */
void notifyready()
{
    char state[64];
    std::snprintf(state, sizeof state, "READY=1\nMAINPID=%d\n", static_cast<int>(getpid()));
    if (orvix_notify(state) != 0)
        reporterr("cannot notify the service manager");
}

/*
 * Creates the local datagram socket; its descriptor, or -1 with errno set.
 * Only a socket is removed from the path first: any other file there makes
 * the bind fail instead of being deleted.  The socket file is created with
 * mode 0666 by the umask, so no mode is ever changed by name.
 */
int makeunixsock()
{
    struct stat st;
    if (lstat(ann.sockpath, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(ann.sockpath);
    struct sockaddr_un sun {};
    std::size_t len = std::strlen(ann.sockpath);
    if (len > sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, ann.sockpath, len);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    mode_t mask = umask(0111);
    int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&sun), static_cast<socklen_t>(len + 2));
    int err = errno;
    umask(mask);
    if (rc != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    ann.sockbound = 1;
    return fd;
}

/* Puts the user range on the local socket; skipped silently where MAC ranges are unknown. */
void setsockrange()
{
    static const char alias[] = "-L USER_LO -H USER_HI";
    mac_range_t range = nullptr;
    if (range_alias_to_range(&range, alias) != -1)
        (void)zu_setorange(MAC_OBJ_PATH, ann.sockpath, range, MAC_SOCKRANGE, alias,
                           static_cast<int>(sizeof alias - 1));
}

/*
 * The UDP port (network order) a listener's port text names: empty for the
 * syslog service, else a number from 1 to 65535 or a service name.  0 when
 * there is no such port or service, after a report.
 */
uint16_t listenport(const char *port)
{
    if (port[0] == '\0') {
        if (ann.syslogknown)
            return ann.udpport;
        errno = 0;
        reporterr("syslog/udp: unknown service");
        return 0;
    }
    if (std::isdigit(static_cast<unsigned char>(port[0]))) {
        long n = std::strtol(port, nullptr, 10);
        if (n >= 1 && n <= 65535 && std::strspn(port, "0123456789") == std::strlen(port))
            return htons(static_cast<uint16_t>(n));
    } else if (struct servent *sp = orvix_getservbyname(port, "udp")) {
        return static_cast<uint16_t>(sp->s_port);
    }
    errno = 0;
    reportf("%s/udp: unknown service", port);
    return 0;
}

/* Bytes asked for as each UDP socket's receive buffer: bursts from many hosts wait there. */
inline constexpr int UDPRCVBUF = 4 * 1024 * 1024;

/* A bound UDP listener: its descriptor until its channel takes it, its
 * address as reports show it, and the kernel's count of the datagrams it
 * dropped for want of room. */
struct udplistener {
    int fd;
    char name[ADDRTEXT + 16];
    uint32_t ovfl;       /* the kernel's count at the last datagram */
    uint32_t unreported; /* drops not reported yet */
    time_t reported;     /* when drops were last reported, or 0 */
};
udplistener udpl[2 * MAXLISTEN];
int nudpfds;

/*
 * Opens one UDP listener of `family` on the numeric address `addr` (empty:
 * every address of that family) and `port`.  A failure is reported; a
 * family the host does not offer is skipped without a word when `quiet`.
 */
void openudp(int family, const char *addr, uint16_t port, int quiet)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (!(quiet && errno == EAFNOSUPPORT))
            reporterr("socket");
        return;
    }
    struct sockaddr_storage ss {};
    socklen_t len;
    if (family == AF_INET6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = port;
        sin6->sin6_addr = in6addr_any;
        if (addr[0] != '\0')
            (void)inet_pton(AF_INET6, addr, &sin6->sin6_addr);
        /* IPv4 senders come through the IPv4 listener, never as mapped addresses. */
        int on = 1;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        len = sizeof *sin6;
    } else {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = port;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        if (addr[0] != '\0')
            (void)inet_pton(AF_INET, addr, &sin->sin_addr);
        len = sizeof *sin;
    }
    int size = UDPRCVBUF;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    /* Each datagram then carries the kernel's count of the ones it dropped. */
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        if (!(quiet && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)))
            reporterr("bind");
        return;
    }
    if (nudpfds == 2 * MAXLISTEN) {
        close(fd);
        return;
    }
    udplistener *l = &udpl[nudpfds++];
    *l = {};
    l->fd = fd;
    char text[INET6_ADDRSTRLEN];
    const void *bin =
        family == AF_INET6
            ? static_cast<const void *>(&reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_addr)
            : static_cast<const void *>(&reinterpret_cast<struct sockaddr_in *>(&ss)->sin_addr);
    if (inet_ntop(family, bin, text, sizeof text) == nullptr)
        std::strcpy(text, "?");
    std::snprintf(l->name, sizeof l->name, family == AF_INET6 ? "[%s]:%u" : "%s:%u", text,
                  static_cast<unsigned>(ntohs(port)));
    ann.udpinuse = 1;
}

/*
 * Opens the UDP listeners: those of -l, or, without -l, one on every
 * address of each family at the syslog service's port; none with -l none.
 * The syslog service's port is looked up in any case, as forwarding's
 * default (514 when the service is unknown).
 */
void makeudpsocks()
{
    struct servent *sp = orvix_getservbyname("syslog", "udp");
    ann.syslogknown = sp != nullptr;
    ann.udpport = sp != nullptr ? static_cast<uint16_t>(sp->s_port) : htons(514);
    if (ann.nonet)
        return;
    if (ann.nlisten == 0) {
        uint16_t port = listenport("");
        if (port == 0)
            return;
        openudp(AF_INET, "", port, 0);
        openudp(AF_INET6, "", port, 1);
        return;
    }
    for (int i = 0; i < ann.nlisten; i++) {
        const listenspec *l = &ann.listens[i];
        uint16_t port = listenport(l->port);
        if (port == 0)
            continue;
        unsigned char bin[sizeof(struct in6_addr)];
        if (l->addr[0] == '\0') {
            openudp(AF_INET, "", port, 0);
            openudp(AF_INET6, "", port, 1);
        } else {
            openudp(inet_pton(AF_INET, l->addr, bin) == 1 ? AF_INET : AF_INET6, l->addr, port, 0);
        }
    }
}

/*
 * Opens a kernel device, the fixed path `fixed` ("/dev/error" or Linux's
 * kernel log "/dev/kmsg"), read-only and non-blocking; its descriptor or
 * -1.  When the device is a FIFO the daemon also holds it open for writing,
 * so that reads never see end of input when the last outside writer leaves
 * (a FIFO without writers would be readable for ever and spin the loop); the
 * next writer's lines are read as before.
 */
int openkerndev(const char *fixed)
{
    char path[PATH_MAX];
    if (orvix_path(fixed, path, sizeof path) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (S_ISFIFO(st.st_mode)) {
        /* The writer must be this very FIFO, not whatever the name holds now. */
        int hold = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat hst;
        if (hold < 0 || fstat(hold, &hst) != 0 || hst.st_dev != st.st_dev ||
            hst.st_ino != st.st_ino) {
            int err = hold < 0 ? errno : EBUSY;
            if (hold >= 0)
                close(hold);
            close(fd);
            errno = err;
            return -1;
        }
        ann.kernhold = hold;
    }
    return fd;
}

/* The process id of the daemon named in the locked process-id file `fd`, or 0. */
int lockholder(int fd)
{
    char text[32];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return atoinum(text) > 0 ? atoinum(text) : 0;
}

/* Is the process-id file at `pidpath` still the one open as `fd`? */
[[nodiscard]] int samepidfile(int fd)
{
    struct stat fst;
    struct stat pst;
    return fstat(fd, &fst) == 0 && lstat(ann.pidpath, &pst) == 0 && fst.st_dev == pst.st_dev &&
           fst.st_ino == pst.st_ino;
}

/* Removes the process-id file when this start made it and it is still the one open. */
void droppidfile()
{
    if (ann.pidfd >= 0 && ann.pidmade && samepidfile(ann.pidfd))
        unlink(ann.pidpath);
}

/*
 * Opens and locks the process-id file before anything else is touched, so
 * that a second daemon leaves the first one's socket alone.  A file that is
 * held by another daemon ends the start with a message and status 1.  A path
 * that is a symbolic link or no regular file is reported and not used; the
 * daemon then runs without the file.  A regular file that cannot be opened
 * for writing (a read-only file system) is opened read-only for the lock
 * alone; that, and a file that cannot be created at all, is reported when
 * the file would be written.  The descriptor is kept (above the ones
 * detaching closes) for the daemon's life: the lock lives as long as it.
 */
void lockpidfile()
{
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(ann.pidpath, O_RDWR | O_CREAT | O_EXCL | flags, 0644);
    ann.pidmade = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = open(ann.pidpath, O_RDWR | flags);
    struct stat st;
    if (fd < 0) {
        const int err = errno;
        if (lstat(ann.pidpath, &st) != 0) {
            ann.piderr = err;
            return;
        }
        if (S_ISREG(st.st_mode)) {
            ann.piderr = err;
            fd = open(ann.pidpath, O_RDONLY | flags);
            if (fd < 0)
                return;
            ann.pidrdonly = 1;
        }
    }
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        ann.piderr = 0;
        ann.pidrdonly = 0;
        errno = 0;
        reportf("%s: not a regular file; running without a process-id file", ann.pidpath);
        return;
    }
    ann.pidfd = fcntl(fd, F_DUPFD_CLOEXEC, KEPTFD);
    close(fd);
    if (ann.pidfd < 0)
        return;
    if (flock(ann.pidfd, LOCK_EX | LOCK_NB) == 0)
        return;
    if (errno == EWOULDBLOCK) {
        /* A file this start cannot write was not written by the holder either. */
        int pid = ann.pidrdonly ? 0 : lockholder(ann.pidfd);
        if (pid != 0)
            std::fprintf(stderr, "annald: another annald (process %d) holds %s\n", pid,
                         ann.pidpath);
        else
            std::fprintf(stderr, "annald: another annald holds %s\n", ann.pidpath);
        std::exit(1);
    }
    /* Where locks are not offered the file is still written. */
}

/*
 * Refuses the start (status 1, a message) when a daemon answers on the
 * local socket `sockpath`: a datagram socket that takes a connection has a
 * live reader.  A stale socket file refuses the connection and is left to
 * be replaced.
 */
void refuselive()
{
    struct sockaddr_un sun {};
    const std::size_t len = std::strlen(ann.sockpath);
    if (len > sizeof sun.sun_path)
        return;
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, ann.sockpath, len);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int live = connect(fd, reinterpret_cast<struct sockaddr *>(&sun),
                             static_cast<socklen_t>(len + 2)) == 0;
    close(fd);
    if (!live)
        return;
    std::fprintf(stderr, "annald: another annald is running on %s\n", ann.sockpath);
    droppidfile();
    std::exit(1);
}

/*
 * Writes the daemon's process id to the locked process-id file; a file that
 * cannot be written is reported.
 */
void writepidfile()
{
    if (ann.pidfd < 0 || ann.pidrdonly) {
        if (ann.piderr != 0) {
            errno = ann.piderr;
            reportf("cannot write %s", ann.pidpath);
        }
        return;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    ann.pidmade = 1;
    if (ftruncate(ann.pidfd, 0) != 0 ||
        pwrite(ann.pidfd, text, static_cast<std::size_t>(n), 0) != n) {
        reportf("cannot write %s", ann.pidpath);
        return;
    }
    (void)fchmod(ann.pidfd, 0644);
}

/* Makes the wake-up pipe (both ends non-blocking); 0, or -1 with errno set. */
[[nodiscard]] int makewakepipe()
{
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    ann.wakeread = p[0];
    ann.wakefd = p[1];
    return 0;
}

/* Empties the wake-up pipe; the recorded flags say what happened. */
void drainwake(channel *ch, int /*revents*/)
{
    char junk[64];
    for (int i = 0; i < WAKEDRAIN; i++)
        if (read(ch->fd, junk, sizeof junk) <= 0)
            break;
}

/* Room for the control data of one datagram: the sender's credentials or the drop count. */
inline constexpr std::size_t CTRLSIZE =
    CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(uint32_t));

/* Seconds between two reports of kernel drops on one listener: the mark interval. */
time_t dropgap()
{
    return ann.markmins > 0 ? static_cast<time_t>(ann.markmins) * 60 : static_cast<time_t>(20) * 60;
}

/* Reports the drops of listener `l` not reported yet, once per mark interval at most. */
void reportdrops(udplistener *l, time_t now)
{
    if (l->unreported == 0 || (l->reported != 0 && now - l->reported < dropgap()))
        return;
    const uint32_t n = l->unreported;
    l->unreported = 0;
    l->reported = now;
    errno = 0;
    reportf("%u datagram%s dropped by the kernel on udp %s", static_cast<unsigned>(n),
            n == 1 ? "" : "s", l->name);
}

/*
 * Takes the recorded signals before a message already read is handed on.
 * A termination waits until the handler is done, so that nothing taken from
 * a channel is lost; the loop takes it at the top of its next pass.
 */
void signalsbefore()
{
    if (ann.gotterm == 0)
        takesignals();
}

/*
 * Receives the datagrams waiting on a local socket (`l` nullptr) or on the
 * UDP listener `l`, at most BATCH of them in one call, and hands each to
 * intake in the order received, taking recorded signals before each one
 * (a termination only once the batch is logged).
 * A datagram longer than the receive buffer is cut to it.  With a rate
 * limit, a sender beyond its burst loses the datagram here.  Datagrams
 * never span passes, so the sockets share one batch area instead of buffers
 * of their own.
 */
void receive(int sock, udplistener *l)
{
    static char bufs[BATCH][RCVSIZE + 1];
    static struct iovec iovs[BATCH];
    static struct sockaddr_storage froms[BATCH];
    static char ctrls[BATCH][CTRLSIZE];
    static struct mmsghdr msgs[BATCH];
    const int inet = l != nullptr;
    /* A local sender's address is never used, so it is not asked for; the
     * control data carries the sender's credentials (with -L) or the drop
     * count of the listener. */
    const int wantctrl = inet || ann.rateburst > 0;
    for (int i = 0; i < BATCH; i++) {
        iovs[i].iov_base = bufs[i];
        iovs[i].iov_len = RCVSIZE;
        struct msghdr *h = &msgs[i].msg_hdr;
        h->msg_iov = &iovs[i];
        h->msg_iovlen = 1;
        h->msg_name = inet ? &froms[i] : nullptr;
        h->msg_namelen = inet ? sizeof froms[i] : 0;
        h->msg_control = wantctrl ? ctrls[i] : nullptr;
        h->msg_controllen = wantctrl ? sizeof ctrls[i] : 0;
    }
    int n = recvmmsg(sock, msgs, BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            reporterr(inet ? "recvfrom inet" : "recvfrom unix");
        return;
    }
    const time_t now = time(nullptr);
    for (int i = 0; i < n; i++) {
        const std::size_t len = msgs[i].msg_len;
        pid_t pid = 0;
        struct msghdr *h = &msgs[i].msg_hdr;
        for (struct cmsghdr *c = wantctrl ? CMSG_FIRSTHDR(h) : nullptr; c != nullptr;
             c = CMSG_NXTHDR(h, c)) {
            if (c->cmsg_level != SOL_SOCKET)
                continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
                struct ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                pid = cred.pid;
            } else if (inet && c->cmsg_type == SO_RXQ_OVFL &&
                       c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
                uint32_t count;
                std::memcpy(&count, CMSG_DATA(c), sizeof count);
                /* The count only grows (modulo 2^32): the step is what was lost. */
                l->unreported += count - l->ovfl;
                l->ovfl = count;
            }
        }
        if (len == 0)
            continue;
        bufs[i][len] = '\0';
        signalsbefore();
        if (!ratepermits(pid, inet ? &froms[i] : nullptr))
            continue;
        if (inet)
            takeremote(&froms[i], bufs[i], len, now);
        else
            intakedgram(ann.myhost, nullptr, bufs[i], len);
    }
    if (inet)
        reportdrops(l, now);
}

/*
 * The handler of the once-a-second timer: the rate limit's counts of the
 * senders whose period is over, and the drops of the listeners that could
 * not be reported yet.
 */
void taketimer(channel *ch, int /*revents*/)
{
    uint64_t ticks;
    if (read(ch->fd, &ticks, sizeof ticks) < 0) {
        /* A timer read without a tick: nothing to do. */
    }
    (void)ratesweep();
    const time_t now = time(nullptr);
    for (int i = 0; i < nudpfds; i++)
        reportdrops(&udpl[i], now);
}

/* Opens the once-a-second timer channel; without it counts wait for the next datagram. */
void opentimer()
{
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        reporterr("timerfd_create");
        return;
    }
    struct itimerspec every {};
    every.it_interval.tv_sec = 1;
    every.it_value.tv_sec = 1;
    if (timerfd_settime(fd, 0, &every, nullptr) != 0) {
        reporterr("timerfd_settime");
        close(fd);
        return;
    }
    if (addchannel(fd, chankind::TIMER, taketimer, POLLIN, nullptr, 0, 0) == nullptr) {
        close(fd);
        reporterr("channel table");
    }
}

/* The handler of the local socket. */
void takelocal(channel *ch, int /*revents*/)
{
    receive(ch->fd, nullptr);
}

/* The handler of a UDP listener. */
void takeudp(channel *ch, int /*revents*/)
{
    receive(ch->fd, &udpl[ch->arg]);
}

/*
 * The handler of the kernel channel: one read (Linux's kernel log when the
 * channel's arg is 1: one record) handed to intake.  The channel is closed
 * after a report on an error, or at the end of a device that is no FIFO,
 * which cannot be waited out since it would be readable for ever.
 */
void takekern(channel *ch, int /*revents*/)
{
    const int kmsg = ch->arg;
    ssize_t n = read(ch->fd, ch->buf, kmsg ? KMSGREAD : KERNREAD);
    if (n > 0) {
        ch->buf[n] = '\0';
        signalsbefore();
        if (kmsg)
            intakekmsg(ch->buf, static_cast<std::size_t>(n));
        else
            intakekern(ch->buf);
        return;
    }
    if (n < 0 && kmsg && errno == EPIPE) {
        /* Records overwritten before they were read: the next read gives
         * the oldest one left. */
        return;
    }
    if ((n == 0 && ann.kernhold >= 0) || (n < 0 && (errno == EINTR || errno == EAGAIN)))
        return;
    if (n == 0)
        errno = 0;
    reporterr(n == 0 ? "klog: end of input" : "klog");
    dropchannel(ch);
}

/*
 * Puts an input channel into the table; a full table (which the channels
 * opened at start never fill) closes it and reports it.
 */
void openchannel(int fd, chankind kind, chanfn handler, char *buf, std::size_t bufsize, int arg)
{
    if (fd < 0)
        return;
    if (addchannel(fd, kind, handler, POLLIN, buf, bufsize, arg) == nullptr) {
        close(fd);
        reporterr("channel table");
    }
}

/* Waits for input on the channels and hands every message to intake; never returns. */
[[noreturn]] void eventloop()
{
    for (;;) {
        takesignals();
        errno = 0;
        if (ann.debuglevel)
            std::printf("waiting on %d channels\n", ann.chantop);
        int nready = waitchannels();
        if (ann.debuglevel)
            std::printf("got a message (%d)\n", nready);
        if (nready == 0) {
            runchannels();
            continue;
        }
        if (nready < 0) {
            if (errno != EINTR)
                reporterr("poll");
            continue;
        }
        /* One round: every channel that is ready gives what it holds, up to
         * BATCH messages each; the lines for files are written at its end. */
        gatherout(1);
        runchannels();
        gatherout(0);
    }
}

} // namespace

void takesignals()
{
    if (ann.gotterm != 0)
        goingdown(ann.gotterm);
    if (ann.gotchld) {
        ann.gotchld = 0;
        childdone();
    }
    if (ann.gothup) {
        ann.gothup = 0;
        /* The lines gathered so far go out under the table that chose them. */
        flushout();
        emptynames();
        learnselfaddrs();
        streamconfbegin();
        init(SIGHUP);
        streamconfend();
    }
    if (ann.gotalrm) {
        ann.gotalrm = 0;
        marktick(SIGALRM);
        if (ann.markticks % 10 == 0)
            streamreport();
    }
}

void goingdown(int sig)
{
    if (sig != 0) {
        ignoresig(sig);
        if (ann.debuglevel)
            std::printf("annald: going down on signal %d\n", sig);
        flushrepeats();
        char text[64];
        std::snprintf(text, sizeof text, "going down on signal %d", sig);
        errno = 0;
        reporterr(text);
    }
    /* Clients are read to their end first; what they said is written with the rest. */
    streamshutdown();
    releaseheld();
    flushout();
    if (ann.sockbound)
        unlink(ann.sockpath);
    /* A failed start leaves no process-id file naming a process that is
     * gone; only the file still open here is removed, never another. */
    if (sig == 0)
        droppidfile();
    std::exit(sig == 0 ? 1 : 0);
}

int annald_main(int argc, char **argv)
{
    if (orvix_version_asked("annald", argc, argv))
        return 0;
    if (annald_reset() != 0) {
        std::perror("annald: system root");
        return 1;
    }
    options(argc, argv);
    if (ann.checkonly) {
        /* A check prints its problems and nothing else, traces included. */
        ann.debuglevel = 0;
        return checkconf();
    }
    if (ann.debuglevel)
        std::setvbuf(stdout, stdoutbuf, _IOLBF, sizeof stdoutbuf);
    hostnames();
    /* What the service manager passed names the process it started, so it
     * is taken before detaching. */
    int passed = takepassedsock();
    int notify = orvix_notify_init();
    lockpidfile();
    if (passed < 0)
        refuselive();
    if (ann.debuglevel == 0)
        detach(passed);

    if (makewakepipe() != 0)
        startfail("wake-up pipe");
    catchsig(SIGTERM);
    if (ann.debuglevel) {
        catchsig(SIGINT);
        catchsig(SIGQUIT);
    } else {
        ignoresig(SIGINT);
        ignoresig(SIGQUIT);
    }
    catchsig(SIGCHLD);
    catchsig(SIGALRM);
    alarm(tickseconds());

    int unixsock = passed;
    if (passed >= 0) {
        ann.sockpassed = 1;
        if (ann.debuglevel)
            std::printf("local socket passed as descriptor %d\n", passed);
    } else {
        unixsock = makeunixsock();
    }
    if (unixsock < 0) {
        int err = errno;
        reportf("cannot create %s", ann.sockpath);
        if (ann.debuglevel)
            std::printf("cannot create %s (%d)\n", ann.sockpath, err);
        errno = err;
        char what[MAXOPTPATH + 32];
        std::snprintf(what, sizeof what, "cannot create %s", ann.sockpath);
        startfail(what);
    }
    if (!ann.sockpassed)
        setsockrange();
    /* The rate limit knows a local sender by the process id the kernel gives. */
    int on = 1;
    if (ann.rateburst > 0 && setsockopt(unixsock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        reporterr("SO_PASSCRED");
    makeudpsocks();
    {
        char why[TLSERRSIZE];
        if (streamstart(why, sizeof why) != 0) {
            errno = 0;
            startfail(why);
        }
    }
    int kerndev = openkerndev("/dev/error");
    int kmsg = 0;
    if (kerndev < 0) {
        if (ann.debuglevel)
            std::printf("can't open /dev/error (%d)\n", errno);
        kerndev = openkerndev("/dev/kmsg");
        kmsg = kerndev >= 0;
        /* The log's old records were logged by an earlier start, or by
         * whatever ran before: reading begins after the last one. */
        if (kmsg && ann.kernhold < 0)
            (void)lseek(kerndev, 0, SEEK_END);
        if (kmsg && ann.debuglevel)
            std::printf("reading /dev/kmsg\n");
    }
    writepidfile();
    /* The service manager hears of the daemon before the launcher ends, so
     * that it takes the daemon, not the launcher, for the service's process;
     * messages sent from now on wait in the socket until the loop runs. */
    if (notify)
        notifyready();
    tellstart("");
    if (ann.debuglevel)
        std::printf("off & running....\n");
    /* Every channel is in place before the configuration is read, so the
     * daemon has all it holds once it says it restarted. */
    static char kline[KMSGREAD + 1];
    openchannel(ann.wakeread, chankind::WAKE, drainwake, nullptr, 0, 0);
    openchannel(kerndev, chankind::KERN, takekern, kline, sizeof kline, kmsg);
    openchannel(unixsock, chankind::LOCAL, takelocal, nullptr, 0, 0);
    for (int i = 0; i < nudpfds; i++)
        openchannel(udpl[i].fd, chankind::UDP, takeudp, nullptr, 0, i);
    if (ann.udpinuse || ann.rateburst > 0)
        opentimer();
    if (ann.udpinuse && startresolver() != 0)
        reporterr("resolver thread");
    learnselfaddrs();
    streamconfbegin();
    init(0);
    streamconfend();
    catchsig(SIGHUP);
    ann.takesignals = takesignals;
    eventloop();
}
