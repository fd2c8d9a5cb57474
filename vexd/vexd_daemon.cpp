// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/vexd_daemon.cpp -- start-up, the listener and the session processes.
 *
 * The launcher checks privilege and options, forks and leaves.  The listener
 * (detached, on the console, unless debugging) accepts connections on
 * "/etc/log/.vex" and forks one session process per connection; the session
 * runs transactions while the remote device is open, then exits.
 *
 * The socket's path is the fixed path under the system root; a root so long
 * that the path does not fit a UNIX socket address refuses the start (exit 1)
 * rather than binding a cut name.
 *
 * What keeps a local user from harming a tape host, and the daemon up:
 *  - the launcher returns only once the listener listens (status 0) or has
 *    failed (status 1, with the listener's message on its standard error);
 *  - a vexd that accepts on the socket path already refuses the start; a
 *    stale socket is replaced; anything else at the path (file, link,
 *    directory) is left alone and refuses the start;
 *  - the socket is mode 0660, owned by root and the tape group (-g), so only
 *    they may connect, as with a local tape device; another starting user
 *    keeps it under its own user and group;
 *  - at most max_sessions sessions run at once (-n); further clients wait in
 *    the listen queue, which is why the listener reaps its sessions itself
 *    instead of ignoring SIGCLD;
 *  - a client has idle_limit seconds (-i) for its first request;
 *  - with -t, no single wait for the remote lasts longer than rmt_timeout
 *    seconds (none by default: a rewind can take minutes);
 *  - an accept failure is reported once per run of failures and retried a
 *    second later; only a broken listening socket ends the listener;
 *  - a session gives up root for user "daemon" once its remote link is up
 *    (vexd/privdrop, called by the remote link).
 */
#include "vexd/vexd_daemon.h"

#include "vexd/cache.h"
#include "vexd/errmap.h"
#include "vexd/privdrop.h"
#include "vexd/rmt_link.h"
#include "vexd/transaction.h"

#include "platform/account.h"
#include "platform/logsock.h"
#include "platform/peer.h"
#include "platform/root.h"
#include "platform/svcmgr.h"
#include "platform/version.h"
#include "privilege/privilege.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ctime>
#include <poll.h>
#include <unistd.h>

inline constexpr int listen_backlog = SOMAXCONN; /* clients beyond the session bound wait here */
inline constexpr int client_sockbuf = 65535;     /* send and receive buffer of a client socket */
inline constexpr unsigned fork_pause = 4;        /* seconds after a failed session fork */
inline constexpr unsigned accept_pause = 1;      /* seconds after a failed accept */
inline constexpr mode_t socket_umask = 0117;     /* binds the socket as mode 0660 */
inline constexpr const char *vexd_default_group = "tape";      /* group of the socket without -g */
inline constexpr const char *vexd_sock_name = "/etc/log/.vex"; /* the socket, as messages name it */
inline constexpr std::size_t start_msg_max = 256;              /* a start-up failure's message */
inline constexpr char ready_byte = 'R';           /* the listener tells the launcher it listens */
inline constexpr int program_check_no_user = 255; /* the -r check found no daemon user */
inline constexpr int program_check_errno_mask = 0x7f; /* errno of the check, as its exit status */
inline constexpr int most_parked = 64;  /* connections held back for their user's share */
inline constexpr long unknown_uid = -1; /* a peer whose ids cannot be had: a user of its own */
inline constexpr mode_t socket_dir_mode = 0755; /* "/etc/log" when vexd makes it */

/* A decimal option value read as "%d" reads it: 0 and false when no digits. */
[[nodiscard]] static int option_number(const char *text, long *value)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text)
        return 0;
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        v = v < 0 ? INT_MIN : INT_MAX;
    *value = v;
    return 1;
}

/* The remote shell program of -r: an absolute path (the daemon runs in "/")
 * to a regular file that user daemon, as whom the sessions run it, can
 * execute.  Says why not on standard error. */
[[nodiscard]] static int program_usable(const char *program)
{
    if (program[0] != '/') {
        vexd_msg("vexd: main: -r %s: the remote shell program must be an absolute path\n", program);
        return 0;
    }
    struct stat st;
    if (stat(program, &st) != 0) {
        vexd_msg("vexd: main: -r %s: %s\n", program, std::strerror(errno));
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        vexd_msg("vexd: main: -r %s: not a regular file\n", program);
        return 0;
    }
    if (access(program, X_OK) != 0) {
        vexd_msg("vexd: main: -r %s: %s\n", program, std::strerror(errno));
        return 0;
    }
    if (geteuid() != 0)
        return 1;
    /* The sessions run the program as daemon: it is checked with daemon's
     * rights, in a child that becomes daemon for the look. */
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("vexd: main: fork");
        return 0;
    }
    if (pid == 0) {
        if (orvix_become_user(vexd_session_user) != 1)
            _exit(program_check_no_user);
        _exit(access(program, X_OK) == 0 ? 0 : errno & program_check_errno_mask);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == program_check_no_user)
        vexd_msg("vexd: main: -r %s: no user %s to run it as\n", program, vexd_session_user);
    else if (WIFEXITED(status))
        vexd_msg("vexd: main: -r %s: user %s cannot run it: %s\n", program, vexd_session_user,
                 std::strerror(WEXITSTATUS(status)));
    else
        vexd_msg("vexd: main: -r %s: cannot be checked for user %s\n", program, vexd_session_user);
    return 0;
}

[[noreturn]] static void usage()
{
    vexd_msg("Usage: vexd [-c <cache_size>]\n");
    std::exit(1);
}

/* Forks until it works; the parent leaves with status 0. */
static void fork_and_leave()
{
    std::fflush(stdout);
    std::fflush(stderr);
    for (;;) {
        pid_t pid = fork();
        if (pid == 0)
            return;
        if (pid > 0)
            std::_Exit(0);
    }
}

/*
 * The launcher's fork: the child goes on to become the listener; the
 * launcher waits until the listener reports that it listens (exit 0) or
 * sends the message of its failure, which the launcher prints (exit 1).
 * A listener that ends without a word is a failure too.
 */
static void fork_and_wait_for_listener()
{
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("vexd: main: pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid;
    while ((pid = fork()) < 0) {
    }
    if (pid == 0) {
        (void)close(fds[0]);
        sess.ready_fd = fds[1];
        return;
    }
    (void)close(fds[1]);
    char msg[start_msg_max];
    std::size_t got = 0;
    while (got < sizeof msg) {
        ssize_t n = read(fds[0], msg + got, sizeof msg - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 1 && msg[0] == ready_byte)
        std::_Exit(0);
    if (got == 0)
        vexd_msg("vexd: main: the listener ended before it listened\n");
    else if (write(2, msg, got) < 0) {
        /* Nowhere left to say it. */
    }
    std::_Exit(1);
}

/* Sends `text` (or the ready byte when null) to the launcher and closes the
 * pipe.  A launcher that is gone does not matter. */
static void report_to_launcher(const char *text)
{
    if (sess.ready_fd < 0)
        return;
    struct sigaction ign = {};
    struct sigaction old = {};
    ign.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ign, &old);
    const char *p = text ? text : &ready_byte;
    std::size_t len = text ? std::strlen(text) : 1;
    while (len > 0) {
        ssize_t n = write(sess.ready_fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    (void)sigaction(SIGPIPE, &old, nullptr);
    (void)close(sess.ready_fd);
    sess.ready_fd = -1;
}

/* A start-up failure of the listener: "vexd: main: " and `what`, then ": "
 * and the error text when `err` is not 0; sent to the launcher, which prints
 * it, or to standard error when there is no launcher to tell.  Exits 1. */
[[noreturn]] static void start_failure(const char *what, int err)
{
    char msg[start_msg_max];
    if (err != 0)
        std::snprintf(msg, sizeof msg, "vexd: main: %s: %s\n", what, std::strerror(err));
    else
        std::snprintf(msg, sizeof msg, "vexd: main: %s\n", what);
    if (sess.ready_fd >= 0)
        report_to_launcher(msg);
    else
        vexd_msg("%s", msg);
    std::exit(1);
}

/* The daemon's settings without its detaching (-F): the service manager
 * keeps the process, its session and its standard error. */
static void stay_in_foreground()
{
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTSTP, SIG_IGN);
    if (chdir("/") != 0) {
        /* Staying in the old directory harms nothing but an unmount. */
    }
    umask(0);
}

/* Detaches from the terminal and puts the console on descriptors 0, 1, 2. */
static void become_daemon()
{
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTSTP, SIG_IGN);
    (void)setsid();
    if (chdir("/") != 0) {
        /* Staying in the old directory harms nothing but an unmount. */
    }
    umask(0);
    fork_and_leave();
    for (int fd = getdtablesize() - 1; fd >= 3; --fd)
        if (fd != sess.ready_fd)
            (void)close(fd);
    (void)close(0);

    char console[PATH_MAX];
    int fd = -1;
    if (orvix_console_path(console, sizeof console) == 0)
        fd = open(console, O_WRONLY | O_NOCTTY);
    if (fd < 0) {
        std::perror("vexd: main: open");
        vexd_msg("vexd: NOTICE: can't open /dev/syscon\n");
        return;
    }
    (void)close(1);
    if (dup2(fd, 1) < 0) {
        std::perror("vexd: main: dup2");
        vexd_msg("vexd: NOTICE: can't duplicate stdout to /dev/syscon\n");
        return;
    }
    (void)close(2);
    if (dup2(fd, 2) < 0) {
        std::perror("vexd: main: dup2");
        std::printf("vexd: NOTICE: can't duplicate stderr to /dev/syscon\n");
        std::fflush(stdout);
    }
}

/* The group named by -g: a group name of the host or a decimal gid.  1 with
 * the gid in *gid, 0 when the host has no such group. */
[[nodiscard]] static int group_id(const char *name, long *gid)
{
    if (struct group *gr = getgrnam(name)) {
        *gid = static_cast<long>(gr->gr_gid);
        return 1;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(name, &end, 10);
    if (end == name || *end != '\0' || errno == ERANGE || name[0] == '-' ||
        v >= static_cast<unsigned long>(static_cast<gid_t>(-1)))
        return 0;
    *gid = static_cast<long>(v);
    return 1;
}

/* The socket's group when -g is not given: root's daemon serves the tape
 * group, as the host's own tape devices do, or root's group on a host
 * without one; any other starter keeps its own group. */
static long default_socket_group()
{
    if (geteuid() != 0)
        return -1;
    struct group *gr = getgrnam(vexd_default_group);
    return gr ? static_cast<long>(gr->gr_gid) : 0;
}

/*
 * Clears the way for the socket at `path`: nothing there, or a stale socket
 * that nobody accepts on (removed).  Refuses the start when a vexd accepts
 * there already, or when the path holds anything but a socket (a file, a
 * link, a directory), which is left as it is.
 */
static void claim_socket_path(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            start_failure("stat: /etc/log/.vex", errno);
        return; /* a missing directory shows at the bind */
    }
    if (!S_ISSOCK(st.st_mode))
        start_failure("/etc/log/.vex exists and is not a socket; left alone", 0);
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        start_failure("socket", errno);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path));
    auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(path));
    int r = connect(probe, reinterpret_cast<struct sockaddr *>(&addr), len);
    int err = r == 0 ? 0 : errno;
    (void)close(probe);
    /* A full listen queue (EAGAIN) is a listener too, a busy one. */
    if (r == 0 || err == EAGAIN || err == EINPROGRESS)
        start_failure("vexd already running on /etc/log/.vex", 0);
    if (err == ECONNREFUSED) {
        if (unlink(path) != 0 && errno != ENOENT)
            start_failure("unlink: /etc/log/.vex", errno);
        return;
    }
    if (err != ENOENT)
        start_failure("connect: /etc/log/.vex", err);
}

/* Creates, binds and listens on the client socket; a failure ends the start
 * (exit 1, the launcher prints why).  The socket is made mode 0660 as it is
 * bound (never wider, not even for a moment), then given its group without
 * following a link. */
static int make_listener()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        start_failure("socket", errno);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (orvix_path(vexd_sock_name, addr.sun_path, sizeof addr.sun_path) != 0)
        start_failure("bind: /etc/log/.vex", errno);
    claim_socket_path(addr.sun_path);
    auto len =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(addr.sun_path));
    mode_t old_mask = umask(socket_umask);
    int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
    int bind_err = errno;
    (void)umask(old_mask);
    if (bound != 0)
        start_failure("bind: /etc/log/.vex", bind_err);
    if (sess.socket_group >= 0 &&
        fchownat(AT_FDCWD, addr.sun_path, static_cast<uid_t>(-1),
                 static_cast<gid_t>(sess.socket_group), AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        (void)unlink(addr.sun_path);
        start_failure("chown: /etc/log/.vex", err);
    }
    if (listen(fd, listen_backlog) != 0) {
        int err = errno;
        (void)unlink(addr.sun_path);
        start_failure("listen", err);
    }
    return fd;
}

/* True for an accept error that says the listening socket itself is broken;
 * every other one (no descriptors, no memory, an aborted connection) passes. */
[[nodiscard]] static bool listener_broken(int err)
{
    return err == EBADF || err == ENOTSOCK || err == EINVAL || err == EOPNOTSUPP || err == EFAULT;
}

/* One live session: its process and the user at its client's end. */
struct live_session {
    pid_t pid;
    long uid;
};

/* A connection held back until its user's share of the sessions has room. */
struct parked_conn {
    int fd;
    long uid;
};

/* The listener's books: live sessions (never more than -n, at most
 * vexd_most_sessions) and the connections held back for their user. */
static live_session live_tab[vexd_most_sessions];
static int live_count;
static parked_conn parked_tab[most_parked];
static int parked_count;

/* SIGCHLD only breaks the listener's wait; the reaping is done outside. */
static void child_ended(int /*sig*/) {}

/* Sessions one user other than root may hold at once: half of -n, at least one. */
[[nodiscard]] static int user_share()
{
    int share = sess.max_sessions / 2;
    return share < 1 ? 1 : share;
}

[[nodiscard]] static int sessions_of(long uid)
{
    int n = 0;
    for (int i = 0; i < live_count; ++i)
        n += live_tab[i].uid == uid;
    return n;
}

/* Whether a connection of `uid` may have a session now: there is room, and
 * its user (root excepted) holds less than its share. */
[[nodiscard]] static bool may_start(long uid)
{
    return live_count < sess.max_sessions && (uid == 0 || sessions_of(uid) < user_share());
}

/* Collects every session that has ended, as soon as it has. */
static void reap_sessions()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0 || (pid < 0 && errno == EINTR)) {
        for (int i = 0; i < live_count; ++i) {
            if (live_tab[i].pid == pid) {
                live_tab[i] = live_tab[--live_count];
                break;
            }
        }
    }
}

/* Forks the session of connection `fd` (of user `uid`).  The session
 * process keeps nothing of the listener's: not the listening socket, not
 * the connections held back, not its signal mask. */
static void start_session(int fd, long uid, int listen_fd)
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid > 0) {
        (void)close(fd);
        live_tab[live_count++] = {pid, uid};
        return;
    }
    if (pid < 0) {
        (void)close(fd);
        std::perror("vexd: main: fork");
        std::fflush(stderr);
        sleep(fork_pause);
        return;
    }
    (void)close(listen_fd);
    for (int i = 0; i < parked_count; ++i)
        (void)close(parked_tab[i].fd);
    parked_count = 0;
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    session_idle_timer_start();
    session_setup(fd);
    session_run();
}

/* Starts the sessions of held-back connections whose users have room now,
 * oldest first. */
static void start_parked(int listen_fd)
{
    for (int i = 0; i < parked_count && live_count < sess.max_sessions;) {
        if (!may_start(parked_tab[i].uid)) {
            ++i;
            continue;
        }
        parked_conn c = parked_tab[i];
        for (int k = i; k + 1 < parked_count; ++k)
            parked_tab[k] = parked_tab[k + 1];
        --parked_count;
        vexd_trace(0, "PARENT: a session for user %ld, held back until now\n", c.uid);
        start_session(c.fd, c.uid, listen_fd);
    }
}

/* Drops the held-back connection at `i`: its client has gone. */
static void drop_parked(int i)
{
    (void)close(parked_tab[i].fd);
    for (int k = i; k + 1 < parked_count; ++k)
        parked_tab[k] = parked_tab[k + 1];
    --parked_count;
}

/*
 * Accepts one connection: it gets a session at once, or waits (held back)
 * when its user already holds its share, or, with no room left to hold it,
 * is closed.  Only a broken listening socket ends the listener.
 */
static void accept_one(int listen_fd, bool *reported)
{
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)
            return;
        if (listener_broken(err) || !*reported) {
            errno = err;
            std::perror("vexd: main: accept");
            std::fflush(stderr);
        }
        if (listener_broken(err))
            std::exit(1);
        *reported = true;
        sleep(accept_pause);
        return;
    }
    *reported = false;
    long pid = 0;
    long uid = unknown_uid;
    long gid = 0;
    if (orvix_peer_ids(fd, &pid, &uid, &gid) != 0)
        uid = unknown_uid;
    if (may_start(uid)) {
        start_session(fd, uid, listen_fd);
        return;
    }
    if (parked_count < most_parked) {
        vexd_trace(0, "PARENT: user %ld holds %d sessions, its next waits\n", uid,
                   sessions_of(uid));
        parked_tab[parked_count++] = {fd, uid};
        return;
    }
    vexd_trace(0, "PARENT: no room to hold a connection of user %ld back, closed\n", uid);
    (void)close(fd);
}

/*
 * The listener's loop.  SIGCHLD stays blocked but inside the one wait, so
 * an ended session is reaped at once and never left a zombie.  While -n
 * sessions run, nothing is accepted (further clients wait in the listen
 * queue); held-back connections are watched only for their client leaving.
 */
[[noreturn]] static void listen_loop(int listen_fd)
{
    struct sigaction sa = {};
    sa.sa_handler = child_ended;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGCHLD, &sa, nullptr);
    sigset_t chld;
    sigset_t waiting;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &chld, &waiting);
    sigdelset(&waiting, SIGCHLD);
    int flags = fcntl(listen_fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);

    bool reported = false; /* the current run of accept failures was reported */
    struct pollfd set[1 + most_parked];
    for (;;) {
        reap_sessions();
        start_parked(listen_fd);
        bool room = live_count < sess.max_sessions;
        if (room)
            vexd_trace(0, "PARENT: blocking until get vex connect req\n");
        else
            vexd_trace(0, "PARENT: %d sessions, waiting for one to end\n", live_count);
        set[0] = {room ? listen_fd : -1, POLLIN, 0};
        for (int i = 0; i < parked_count; ++i)
            set[1 + i] = {parked_tab[i].fd, 0, 0};
        int held = parked_count;
        int r = ppoll(set, static_cast<nfds_t>(held) + 1, nullptr, &waiting);
        if (r < 0)
            continue; /* a session ended (EINTR): reap it */
        for (int i = held - 1; i >= 0; --i)
            if ((set[1 + i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                drop_parked(i);
        if ((set[0].revents & POLLIN) != 0)
            accept_one(listen_fd, &reported);
    }
}

/* The socket's directories, "/etc" and "/etc/log" under the system root:
 * each must be a directory (not a link), owned by root or the daemon's own
 * user and writable by its owner alone, or any local user could put another
 * socket in the place of vexd's and take the tape data.  "/etc/log" is made
 * (mode 0755) when it is missing. */
static void check_socket_dirs()
{
    static constexpr const char *dirs[] = {"/etc", "/etc/log"};
    for (const char *name : dirs) {
        char path[PATH_MAX];
        if (orvix_path(name, path, sizeof path) != 0)
            start_failure("bind: /etc/log/.vex", errno);
        struct stat st;
        if (lstat(path, &st) != 0 && errno == ENOENT && std::strcmp(name, "/etc/log") == 0) {
            if (mkdir(path, socket_dir_mode) != 0 && errno != EEXIST)
                start_failure("mkdir: /etc/log", errno);
            /* The mode is set whatever the mask, on the directory made. */
            int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                start_failure("open: /etc/log", errno);
            int r = fchmod(fd, socket_dir_mode);
            int err = errno;
            (void)close(fd);
            if (r != 0)
                start_failure("chmod: /etc/log", err);
        }
        char what[start_msg_max];
        if (lstat(path, &st) != 0) {
            std::snprintf(what, sizeof what, "stat: %s", name);
            start_failure(what, errno);
        }
        if (!S_ISDIR(st.st_mode)) {
            std::snprintf(what, sizeof what, "%s is not a directory", name);
            start_failure(what, 0);
        }
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            std::snprintf(what, sizeof what, "%s is owned by user %ld", name,
                          static_cast<long>(st.st_uid));
            start_failure(what, 0);
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            std::snprintf(what, sizeof what, "%s is writable by others", name);
            start_failure(what, 0);
        }
    }
}

void session_setup(int client_fd)
{
    vexd_trace(0, "CHILD: vexd child beginning new session\n");
    session_clear();
    /* The session gives up root (here, or once its link is up); the log
     * socket it connects first stays usable after that. */
    if (sess.debug_level == 0)
        (void)orvix_log_open();
    /* A remote shell program needs no reserved port: root is given up
     * before anything is read, from a table or from the client. */
    if (sess.rmt_program != nullptr && !session_drop_privilege())
        std::exit(1);
    sess.client_fd = client_fd;
    cache_allocate();
    long pid = 0;
    long uid = 0;
    long gid = 0;
    if (orvix_peer_ids(client_fd, &pid, &uid, &gid) == 0) {
        vexd_trace(0, "CHILD: client pid %ld uid %ld gid %ld\n", pid, uid, gid);
        sess.client_pid = pid;
        sess.client_uid = uid;
    }
    sess.errno_maps_loaded = load_errno_maps() == 1;
    sess.op_maps = vexd_ops_unmapped;
    int size = client_sockbuf;
    if (setsockopt(client_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        std::perror("vexd: main: setsockopt");
        std::exit(1);
    }
    /* Room for a whole read reply in the send buffer, so that a large reply
     * goes out in one piece instead of in turns with the client's reads.  A
     * host that caps buffers lower keeps the size above. */
    int reply_room = static_cast<int>(vex_pkt_len + sess.max_cache_size);
    (void)setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &reply_room, sizeof reply_room);
}

void session_run()
{
    do
        (void)transaction();
    while (sess.device_open);
    cache_release();
    rmtd_hangup();
    rmtd_end();
    vexd_trace(0, "tape closed, CHILD exiting\n");
    std::exit(0);
}

/*
 * Reads the command line into the daemon settings of `sess`.  1 when the
 * program may start; 0 after a message on standard error for a value out of
 * its range (the caller exits 1).  An unknown option prints the usage text
 * and exits 1.
 */
[[nodiscard]] static int read_options(int argc, char **argv)
{
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "d:c:g:i:n:r:t:F")) != -1) {
        long v = 0;
        switch (c) {
        case 'c':
            sess.max_cache_size = option_number(optarg, &v) && v >= vexd_min_cache
                                      ? static_cast<std::uint32_t>(v)
                                      : vexd_min_cache;
            break;
        case 't':
            if (!option_number(optarg, &v) || v < 1 || v > vexd_longest_wait) {
                vexd_msg("vexd: main: -t wants a number of seconds from 1 to %d\n",
                         vexd_longest_wait);
                return 0;
            }
            sess.rmt_timeout = static_cast<int>(v);
            break;
        case 'd':
            sess.debug_level =
                option_number(optarg, &v) && v >= 1 && v <= 9 ? static_cast<int>(v) : 1;
            break;
        case 'g':
            if (!group_id(optarg, &sess.socket_group)) {
                vexd_msg("vexd: main: unknown group %s\n", optarg);
                return 0;
            }
            break;
        case 'n':
            if (!option_number(optarg, &v) || v < 1 || v > vexd_most_sessions) {
                vexd_msg("vexd: main: -n wants a session count from 1 to %d\n", vexd_most_sessions);
                return 0;
            }
            sess.max_sessions = static_cast<int>(v);
            break;
        case 'i':
            if (!option_number(optarg, &v) || v < 1 || v > vexd_longest_idle) {
                vexd_msg("vexd: main: -i wants a number of seconds from 1 to %d\n",
                         vexd_longest_idle);
                return 0;
            }
            sess.idle_limit = static_cast<int>(v);
            break;
        case 'r':
            sess.rmt_program = optarg;
            break;
        case 'F':
            sess.foreground = 1;
            break;
        default:
            usage();
        }
    }
    return 1;
}

int vexd_main(int argc, char **argv)
{
    if (orvix_version_asked("vexd", argc, argv))
        return 0;
    if (zu_event_privilege_check_ruid("OP_ET_CMD_VEXD") == 0) {
        vexd_msg("User lacks appropriate privilege to start vexd.\n");
        return 1;
    }
    session_defaults();
    sess.socket_group = default_socket_group();
    if (!read_options(argc, argv))
        return 1;
    if (sess.rmt_program != nullptr && !program_usable(sess.rmt_program))
        return 1;

    /* The service manager's notification socket names the process it
     * started: it is taken before any fork. */
    bool notify = sess.foreground && orvix_notify_init();
    if (!sess.foreground)
        fork_and_wait_for_listener();
    /* Sessions are reaped by the listener, which counts them (listen_loop). */
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    if (sess.foreground && sess.debug_level == 0)
        stay_in_foreground();
    else if (sess.debug_level == 0)
        become_daemon();
    check_socket_dirs();
    int listen_fd = make_listener();
    report_to_launcher(nullptr);
    if (notify) {
        char state[64];
        std::snprintf(state, sizeof state, "READY=1\nMAINPID=%ld", static_cast<long>(getpid()));
        if (orvix_notify(state) != 0)
            vexd_msg("vexd: NOTICE: readiness not sent to the service manager: %s\n",
                     std::strerror(errno));
    }
    listen_loop(listen_fd);
}
