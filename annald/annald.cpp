/*
 * annald/annald.cpp -- the log daemon's skeleton: options, detaching, the
 * three input channels (local datagram socket, UDP syslog port, kernel error
 * device), the process-id file, the event loop and termination.
 *
 * Owns `ann`, the daemon-wide state.  Start-up failures of the local socket
 * end the daemon with status 0 after a report; a missing UDP or kernel
 * channel never does.  The event loop watches descriptors 0 to 19 only: an
 * input channel that lands on a higher descriptor is treated like one that
 * could not be opened, so the 32-bit wait mask can never overflow.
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

#include "annald/config.h"
#include "annald/dispatch.h"
#include "annald/intake.h"
#include "platform/mac.h"
#include "platform/root.h"
#include "platform/services.h"
#include "platform/svcmgr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

annald_state ann;

namespace {

inline constexpr int NWATCH = 20;             /* descriptors the event loop watches */
inline constexpr std::size_t RCVSIZE = 1024;  /* longest datagram received */
inline constexpr std::size_t KERNREAD = 400;  /* longest read from the kernel device */
inline constexpr std::size_t KMSGREAD = 8192; /* a whole record of Linux's kernel log: a
                                                 shorter read of a longer record fails */
inline constexpr int BATCH = 64;              /* datagrams taken from one socket per round */
inline constexpr int WAKEDRAIN = 64;          /* reads that empty the wake-up pipe at most */

/* The fixed paths mapped under the system root. */
char sockbuf[PATH_MAX];
char confbuf[PATH_MAX];
char pidbuf[PATH_MAX];
char consbuf[PATH_MAX];
char stdoutbuf[BUFSIZ]; /* line buffer of standard output when debugging */
int kernhold = -1;      /* the daemon's own writer on a kernel device that is a FIFO */

const char usage[] = "usage: annald [-d] [-s] [-m markinterval] [-p path] [-f conffile]\n";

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
 * Reads the command line into `ann`; anything it does not know is a usage
 * error.  The value of -m, -p and -f is the rest of the argument, or, when
 * that is empty, the next argument unless it begins with "-": so "-m 5"
 * works as "-m5" does, and an option without a value changes nothing.
 */
void options(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-')
            badusage();
        const char *rest = a + 2;
        if (a[1] != '\0' && a[2] == '\0' && std::strchr("mpf", a[1]) != nullptr && i + 1 < argc &&
            argv[i + 1][0] != '-')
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
        case 's':
            ann.tagcodes = 0;
            break;
        default:
            badusage();
        }
    }
}

/*
 * Detaches from the terminal: the parent exits, the child runs on with "/"
 * as its standard files.  `keep` (or -1) is a descriptor the service
 * manager passed, which stays open.
 */
void detach(int keep)
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid != 0)
        std::exit(0); /* the parent, and the only process when the fork failed */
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
        std::snprintf(ann.mydomain, sizeof ann.mydomain, "%.*s", MAXHOSTNAMELEN, dot + 1);
    }
    std::snprintf(ann.myhost, sizeof ann.myhost, "%.*s", MAXHOSTNAMELEN, name);
}

/* Sets `sig` to be ignored. */
void ignoresig(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

/* Keeps an input channel only on a descriptor the wait watches: `fd` itself
 * (-1 passes through), or closes a higher one and gives -1 with errno EMFILE. */
int watchable(int fd)
{
    if (fd < NWATCH)
        return fd;
    close(fd);
    errno = EMFILE;
    return -1;
}

/*
 * The local datagram socket among the descriptors the service manager
 * passed, or -1 when it passed none.  A manager that passed descriptors but
 * no such socket is reported; the daemon then makes its own.
 */
int takepassedsock()
{
    int n = orvix_listen_fds();
    for (int fd = LISTEN_FDS_START; fd < LISTEN_FDS_START + n && fd < NWATCH; fd++)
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

/* Creates the local datagram socket; its descriptor, or -1 with errno set. */
int makeunixsock()
{
    unlink(ann.sockpath);
    struct sockaddr_un sun {};
    std::size_t len = std::strlen(ann.sockpath);
    if (len > sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, ann.sockpath, len);
    int fd = watchable(socket(AF_UNIX, SOCK_DGRAM, 0));
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sun), static_cast<socklen_t>(len + 2)) != 0 ||
        chmod(ann.sockpath, 0666) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

/* Puts the user range on the local socket; skipped silently where MAC ranges are unknown. */
void setsockrange()
{
    static const char alias[] = "-L USER_LO -H USER_HI";
    mac_range_t range = nullptr;
    if (range_alias_to_range(&range, alias) != -1)
        (void)zu_setorange(2, ann.sockpath, range, 268, alias, static_cast<int>(sizeof alias - 1));
}

/* Creates and binds the UDP socket; its descriptor, or -1 when there is no UDP input. */
int makeudpsock()
{
    int fd = watchable(socket(AF_INET, SOCK_DGRAM, 0));
    if (fd < 0)
        return -1;
    struct servent *sp = orvix_getservbyname("syslog", "udp");
    if (sp == nullptr) {
        close(fd);
        errno = 0;
        reporterr("syslog/udp: unknown service");
        return -1;
    }
    ann.udpport = static_cast<uint16_t>(sp->s_port);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = ann.udpport;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        reporterr("bind");
        return -1;
    }
    ann.udpinuse = 1;
    return fd;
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
    int fd = watchable(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
        kernhold = hold;
    }
    return fd;
}

/* Writes the daemon's process id to the process-id file; a failure goes unreported. */
void writepidfile()
{
    int fd = open(ann.pidpath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        char text[32];
        int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
        if (write(fd, text, static_cast<std::size_t>(n)) != n) {
            /* A pid file that cannot be written is not reported. */
        }
        close(fd);
    }
    chmod(ann.pidpath, 0644);
}

/* The read end of the wake-up pipe the signal handlers write to. */
int wakeread = -1;

/* Makes the wake-up pipe (both ends non-blocking); 0, or -1 with errno set. */
[[nodiscard]] int makewakepipe()
{
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    if (watchable(p[0]) < 0) {
        close(p[1]);
        return -1;
    }
    wakeread = p[0];
    ann.wakefd = p[1];
    return 0;
}

/* Empties the wake-up pipe; the recorded flags say what happened. */
void drainwake()
{
    char junk[64];
    for (int i = 0; i < WAKEDRAIN; i++)
        if (read(wakeread, junk, sizeof junk) <= 0)
            break;
}

/* The handler of every caught signal: records it and wakes the loop, keeping errno. */
void recordsig(int sig)
{
    int saved = errno;
    switch (sig) {
    case SIGHUP:
        ann.gothup = 1;
        break;
    case SIGALRM:
        ann.gotalrm = 1;
        break;
    case SIGCHLD:
        ann.gotchld = 1;
        break;
    default:
        ann.gotterm = sig;
        break;
    }
    if (ann.wakefd >= 0 && write(ann.wakefd, "", 1) < 0) {
        /* A full pipe already holds a wake-up; the flag is set either way. */
    }
    errno = saved;
}

/* The channel's bit in the wait mask, or 0 for a channel that is not open. */
uint32_t maskof(int fd)
{
    return fd >= 0 && fd < NWATCH ? static_cast<uint32_t>(1) << fd : 0;
}

/* Builds the wait set from the wake-up pipe and the channels being watched (masks non-zero). */
void setwatched(fd_set *set, int unixsock, uint32_t unixmask, int udpsock, uint32_t udpmask,
                int kerndev, uint32_t kernmask)
{
    FD_ZERO(set);
    FD_SET(wakeread, set);
    if (unixmask != 0)
        FD_SET(unixsock, set);
    if (udpmask != 0)
        FD_SET(udpsock, set);
    if (kernmask != 0)
        FD_SET(kerndev, set);
}

/* The channel's mask when the wait left it ready, else 0. */
uint32_t readywatched(const fd_set *set, int fd, uint32_t mask)
{
    return mask != 0 && FD_ISSET(fd, set) ? mask : 0;
}

/*
 * Receives the datagrams waiting on the local socket (`inet` 0) or the UDP
 * socket (`inet` 1), at most BATCH of them in one call, and hands each to
 * intake in the order received, taking recorded signals before each one.
 * A datagram longer than the receive buffer is cut to it.
 */
void receive(int sock, int inet)
{
    static char bufs[BATCH][RCVSIZE + 1];
    static struct mmsghdr msgs[BATCH];
    static struct iovec iovs[BATCH];
    static struct sockaddr_in froms[BATCH];
    for (int i = 0; i < BATCH; i++) {
        iovs[i].iov_base = bufs[i];
        iovs[i].iov_len = RCVSIZE;
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        /* A local sender's address is never used, so it is not asked for. */
        if (inet) {
            msgs[i].msg_hdr.msg_name = &froms[i];
            msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
        }
    }
    int n = recvmmsg(sock, msgs, BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            reporterr(inet ? "recvfrom inet" : "recvfrom unix");
        return;
    }
    for (int i = 0; i < n; i++) {
        if (msgs[i].msg_len == 0)
            continue;
        bufs[i][msgs[i].msg_len] = '\0';
        takesignals();
        intakeline(inet ? cvthname(&froms[i]) : ann.myhost, bufs[i]);
    }
}

/* Waits for input on the three channels and hands every message to intake; never returns. */
[[noreturn]] void eventloop(int unixsock, int udpsock, int kerndev, int kmsg)
{
    static char kline[KMSGREAD + 1];
    uint32_t unixmask = maskof(unixsock);
    uint32_t udpmask = maskof(udpsock);
    uint32_t kernmask = maskof(kerndev);
    const uint32_t wakemask = maskof(wakeread);

    /* The wait set changes only when the kernel device is dropped, so it is
     * built once and copied for every wait. */
    fd_set watched;
    setwatched(&watched, unixsock, unixmask, udpsock, udpmask, kerndev, kernmask);
    for (;;) {
        takesignals();
        uint32_t want = wakemask | unixmask | udpmask | kernmask;
        fd_set readfds = watched;
        errno = 0;
        if (ann.debuglevel)
            std::printf("readfds = %#x %#x %#x %#x\n", want, unixsock, udpsock, kerndev);
        int nfds = select(NWATCH, &readfds, nullptr, nullptr, nullptr);
        uint32_t got = 0;
        if (nfds > 0)
            got = readywatched(&readfds, wakeread, wakemask) |
                  readywatched(&readfds, unixsock, unixmask) |
                  readywatched(&readfds, udpsock, udpmask) |
                  readywatched(&readfds, kerndev, kernmask);
        if (ann.debuglevel)
            std::printf("got a message (%d, %#x)\n", nfds, got);
        if (nfds == 0)
            continue;
        if (nfds < 0) {
            if (errno != EINTR)
                reporterr("select");
            continue;
        }
        if (got & wakemask)
            drainwake();
        /* One round: every channel that is ready gives what it holds, up to
         * BATCH messages each; the lines for files are written at its end. */
        gatherout(1);
        if (got & kernmask) {
            ssize_t n = read(kerndev, kline, kmsg ? KMSGREAD : KERNREAD);
            if (n > 0) {
                kline[n] = '\0';
                takesignals();
                if (kmsg)
                    intakekmsg(kline, static_cast<std::size_t>(n));
                else
                    intakekern(kline);
            } else if (n < 0 && kmsg && errno == EPIPE) {
                /* Records overwritten before they were read: the next read
                 * gives the oldest one left. */
            } else if ((n == 0 && kernhold < 0) || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                /* The end of a device that is no FIFO cannot be waited out:
                 * it would be readable for ever. */
                if (n == 0)
                    errno = 0;
                reporterr(n == 0 ? "klog: end of input" : "klog");
                close(kerndev);
                kernmask = 0;
                kerndev = -1;
                setwatched(&watched, unixsock, unixmask, udpsock, udpmask, kerndev, kernmask);
            }
        }
        if (got & unixmask)
            receive(unixsock, 0);
        if (got & udpmask)
            receive(udpsock, 1);
        gatherout(0);
    }
}

} // namespace

void catchsig(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = recordsig;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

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
        init(SIGHUP);
    }
    if (ann.gotalrm) {
        ann.gotalrm = 0;
        marktick(SIGALRM);
    }
}

int annald_reset()
{
    ann = {};
    ann.markmins = 20;
    ann.tagcodes = 1;
    ann.wakefd = -1;
    if (orvix_path("/dev/syslog", sockbuf, sizeof sockbuf) != 0 ||
        orvix_path("/etc/syslog.conf", confbuf, sizeof confbuf) != 0 ||
        orvix_path("/etc/syslog.pid", pidbuf, sizeof pidbuf) != 0 ||
        orvix_console_path(consbuf, sizeof consbuf) != 0)
        return -1;
    ann.sockpath = sockbuf;
    ann.confpath = confbuf;
    ann.pidpath = pidbuf;
    ann.conspath = consbuf;
    return 0;
}

unsigned tickseconds()
{
    if (ann.markmins <= 0)
        return 0;
    long long s = static_cast<long long>(ann.markmins) * 6;
    return s > UINT_MAX ? UINT_MAX : static_cast<unsigned>(s);
}

void dropctty()
{
    if (ann.debuglevel)
        return;
    int fd = open("/dev/tty", O_RDWR);
    if (fd >= 0) {
        ioctl(fd, TIOCNOTTY, 0);
        close(fd);
    }
}

void childdone()
{
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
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
    flushout();
    if (!ann.sockpassed)
        unlink(ann.sockpath);
    std::exit(0);
}

int annald_main(int argc, char **argv)
{
    if (annald_reset() != 0) {
        std::perror("annald: system root");
        return 1;
    }
    options(argc, argv);
    /* What the service manager passed names the process it started, so it
     * is taken before detaching. */
    int passed = takepassedsock();
    int notify = orvix_notify_init();
    if (ann.debuglevel == 0)
        detach(passed);
    else
        std::setvbuf(stdout, stdoutbuf, _IOLBF, sizeof stdoutbuf);
    hostnames();

    if (makewakepipe() != 0) {
        std::perror("annald: wake-up pipe");
        return 1;
    }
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
        goingdown(0);
    }
    if (!ann.sockpassed)
        setsockrange();
    int udpsock = makeudpsock();
    int kerndev = openkerndev("/dev/error");
    int kmsg = 0;
    if (kerndev < 0) {
        if (ann.debuglevel)
            std::printf("can't open /dev/error (%d)\n", errno);
        kerndev = openkerndev("/dev/kmsg");
        kmsg = kerndev >= 0;
        /* The log's old records were logged by an earlier start, or by
         * whatever ran before: reading begins after the last one. */
        if (kmsg && kernhold < 0)
            (void)lseek(kerndev, 0, SEEK_END);
        if (kmsg && ann.debuglevel)
            std::printf("reading /dev/kmsg\n");
    }
    writepidfile();
    if (ann.debuglevel)
        std::printf("off & running....\n");
    init(0);
    catchsig(SIGHUP);
    if (notify)
        notifyready();
    eventloop(unixsock, udpsock, kerndev, kmsg);
}
