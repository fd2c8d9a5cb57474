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
 */
#include "vexd/vexd_daemon.h"

#include "vexd/cache.h"
#include "vexd/errmap.h"
#include "vexd/rmt_link.h"
#include "vexd/transaction.h"

#include "platform/account.h"
#include "platform/peer.h"
#include "platform/root.h"
#include "privilege/privilege.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

inline constexpr int listen_backlog = 5;     /* pending connections; each is served at once */
inline constexpr int client_sockbuf = 65535; /* send and receive buffer of a client socket */
inline constexpr unsigned fork_pause = 4;    /* seconds after a failed session fork */
inline constexpr mode_t socket_umask = 0117; /* binds the socket as mode 0660 */
inline constexpr const char *vexd_default_group = "tape"; /* group of the socket without -g */

vexd_state sess;

void vexd_trace(int above, const char *fmt, ...)
{
    if (sess.debug_level <= above)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

long vexd_trace_addr(const void *p)
{
    return static_cast<long>(reinterpret_cast<std::intptr_t>(p));
}

void vexd_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}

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
 * to a file that can be executed.  Says why not on standard error. */
[[nodiscard]] static int program_usable(const char *program)
{
    if (program[0] != '/') {
        vexd_msg("vexd: main: -r %s: the remote shell program must be an absolute path\n", program);
        return 0;
    }
    if (access(program, X_OK) != 0) {
        vexd_msg("vexd: main: -r %s: %s\n", program, std::strerror(errno));
        return 0;
    }
    return 1;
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

/* Creates, binds and listens on the client socket; exits 1 on failure.
 * The socket is made mode 0660 as it is bound (never wider, not even for
 * a moment), then given its group without following a link. */
static int make_listener()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("vexd: main: socket");
        std::fflush(stderr);
        std::exit(1);
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (orvix_path("/etc/log/.vex", addr.sun_path, sizeof addr.sun_path) != 0) {
        std::perror("vexd: main: bind");
        std::exit(1);
    }
    (void)unlink(addr.sun_path);
    auto len =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(addr.sun_path));
    mode_t old_mask = umask(socket_umask);
    int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
    (void)umask(old_mask);
    if (bound != 0) {
        std::perror("vexd: main: bind");
        std::exit(1);
    }
    if (sess.socket_group >= 0 &&
        fchownat(AT_FDCWD, addr.sun_path, static_cast<uid_t>(-1),
                 static_cast<gid_t>(sess.socket_group), AT_SYMLINK_NOFOLLOW) != 0) {
        std::perror("vexd: main: chown");
        (void)unlink(addr.sun_path);
        std::exit(1);
    }
    if (listen(fd, listen_backlog) != 0) {
        std::perror("vexd: main: listen");
        std::exit(1);
    }
    return fd;
}

void session_setup(int client_fd)
{
    vexd_trace(0, "CHILD: vexd child beginning new session\n");
    sess.client_fd = client_fd;
    sess.client_gone = 0;
    sess.rmt_fd = -1;
    sess.cache_data = static_cast<unsigned char *>(std::malloc(sess.max_cache_size));
    if (sess.cache_data == nullptr) {
        std::perror("vexd: main: malloc");
        std::exit(1);
    }
    long pid = 0, uid = 0, gid = 0;
    if (orvix_peer_ids(client_fd, &pid, &uid, &gid) == 0)
        vexd_trace(0, "CHILD: client pid %ld uid %ld gid %ld\n", pid, uid, gid);
    sess.errno_maps_loaded = load_errno_maps() == 1;
    sess.op_maps = load_op_maps();
    int size = client_sockbuf;
    if (setsockopt(client_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        std::perror("vexd: main: setsockopt");
        std::exit(1);
    }
    sess.device_open = 0;
    sess.pseudo_at_bot = 0;
    sess.pseudo_at_bof = 1;
    sess.pseudo_at_eof = 0;
    sess.pseudo_past_eof = 0;
    sess.real_at_bot = 0;
    sess.real_at_bof = 1;
    sess.real_at_eof = 0;
    sess.pseudo_pos = 0;
    sess.real_pos = 0;
    sess.mt_op = 7;
    sess.mt_count = 0;
    sess.do_ahead_amt = sess.max_cache_size / 512;
    if (sess.do_ahead_amt < vexd_min_ahead)
        sess.do_ahead_amt = vexd_min_ahead;
    sess.cache_ctrl =
        static_cast<vexd_cache_ctrl *>(std::calloc(sess.do_ahead_amt, sizeof(vexd_cache_ctrl)));
    if (sess.cache_ctrl == nullptr) {
        std::perror("vexd: main: malloc");
        std::exit(1);
    }
    sess.cur_cache_ctrl = sess.cache_ctrl;
    reset_cache_vars(0);
}

int session_drop_privilege(const char *user)
{
    int r = orvix_become_user(user);
    if (r == 1) {
        vexd_trace(0, "CHILD: session now runs as uid %d gid %d\n", static_cast<int>(getuid()),
                   static_cast<int>(getgid()));
        return 1;
    }
    if (r == 0)
        vexd_msg("vexd: NOTICE: no user %s on this host, open refused\n", user);
    else
        vexd_msg("vexd: NOTICE: can't become user %s: %s, open refused\n", user,
                 std::strerror(errno));
    return 0;
}

void session_run()
{
    do
        (void)transaction();
    while (sess.device_open);
    std::free(sess.cache_data);
    std::free(sess.cache_ctrl);
    sess.cache_data = nullptr;
    sess.cache_ctrl = nullptr;
    rmtd_hangup();
    rmtd_end();
    vexd_trace(0, "tape closed, CHILD exiting\n");
    std::exit(0);
}

int vexd_main(int argc, char **argv)
{
    if (zu_event_privilege_check_ruid("OP_ET_CMD_VEXD") == 0) {
        vexd_msg("User lacks appropriate privilege to start vexd.\n");
        return 1;
    }
    sess.debug_level = 0;
    sess.max_cache_size = vexd_min_cache;
    sess.socket_group = default_socket_group();
    opterr = 0;
    int c;
    sess.rmt_timeout = 0;
    while ((c = getopt(argc, argv, "d:c:g:r:t:")) != -1) {
        long v = 0;
        switch (c) {
        case 'c':
            sess.max_cache_size = option_number(optarg, &v) && v >= vexd_min_cache
                                      ? static_cast<std::uint32_t>(v)
                                      : vexd_min_cache;
            break;
        case 't':
            if (!option_number(optarg, &v) || v < 1)
                usage();
            sess.rmt_timeout = static_cast<int>(v);
            break;
        case 'd':
            sess.debug_level =
                option_number(optarg, &v) && v >= 1 && v <= 9 ? static_cast<int>(v) : 1;
            break;
        case 'g':
            if (!group_id(optarg, &sess.socket_group)) {
                vexd_msg("vexd: main: unknown group %s\n", optarg);
                return 1;
            }
            break;
        case 'r':
            sess.rmt_program = optarg;
            break;
        default:
            usage();
        }
    }
    if (sess.rmt_program != nullptr && !program_usable(sess.rmt_program))
        return 1;

    fork_and_leave();
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    if (sess.debug_level == 0)
        become_daemon();
    int listen_fd = make_listener();

    for (;;) {
        vexd_trace(0, "PARENT: blocking until get vex connect req\n");
        int fd;
        while ((fd = accept(listen_fd, nullptr, nullptr)) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("vexd: main: accept");
            std::fflush(stderr);
            std::exit(1);
        }
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid > 0) {
            (void)close(fd);
            continue;
        }
        if (pid < 0) {
            (void)close(fd);
            std::perror("vexd: main: fork");
            std::fflush(stderr);
            sleep(fork_pause);
            continue;
        }
        (void)close(listen_fd);
        session_setup(fd);
        session_run();
    }
}
