/*
 * platform/rcmd.cpp -- remote command links through glibc's rcmd(3) or a
 * remote shell program.
 *
 * rcmd needs a reserved local port, so it works only for root or with
 * CAP_NET_BIND_SERVICE; it prints its own reasons for failing on stderr.
 * A program link needs no privilege.  Its child is reaped with a bounded
 * wait (a poll of waitpid), so that a program stuck on a dead network never
 * holds the caller: it is ended with SIGTERM, then SIGKILL.
 */
#include "platform/rcmd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* Signals a daemon may have set to be ignored; the program gets them back. */
static constexpr int reset_signals[] = {SIGCHLD, SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,
                                        SIGTERM, SIGTTOU, SIGTTIN, SIGTSTP, SIGALRM};
inline constexpr long reap_step_ns = 2000000; /* 2 ms between looks at the child */

int rcmd_connect(char **host, int port, const char *locuser, const char *remuser, const char *cmd)
{
    return rcmd(host, static_cast<unsigned short>(port), locuser, remuser, cmd, nullptr);
}

void rcmd_nodelay(int fd)
{
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void rcmd_quickack(int fd)
{
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void rcmd_reset_close(int fd)
{
    struct linger lg = {1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    (void)close(fd);
}

/* In the child: the descriptors and signals the program starts with.  Only
 * async-signal-safe calls, as the caller may be anywhere. */
[[noreturn]] static void exec_program(const char *const argv[], int link, int err_fd, pid_t parent)
{
    if (err_fd != 2 && dup2(err_fd, 2) < 0)
        _exit(127);
    if (dup2(link, 0) < 0 || dup2(link, 1) < 0)
        _exit(127);
    (void)close_range(3, ~0U, 0);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : reset_signals)
        (void)sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    /* A parent that died before the death signal was armed sends none. */
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
        _exit(127);
    execv(argv[0], const_cast<char *const *>(argv));
    int e = errno;
    const char *what = strerror(e);
    (void)!write(2, "vexd: exec ", 11);
    (void)!write(2, argv[0], strlen(argv[0]));
    (void)!write(2, ": ", 2);
    (void)!write(2, what, strlen(what));
    (void)!write(2, "\n", 1);
    _exit(127);
}

int rcmd_spawn(const char *const argv[], int err_fd, pid_t *pid)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        (void)close(sv[0]);
        (void)close(sv[1]);
        errno = e;
        return -1;
    }
    if (child == 0)
        exec_program(argv, sv[1], err_fd, parent);
    (void)close(sv[1]);
    *pid = child;
    return sv[0];
}

/* Waits up to ms milliseconds for pid; 1 and the status when it ended. */
static int wait_bounded(pid_t pid, int ms, int *status)
{
    const struct timespec step = {0, reap_step_ns};
    long left = static_cast<long>(ms) * 1000000L;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return 1;
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return 1;
        }
        if (left <= 0)
            return 0;
        (void)nanosleep(&step, nullptr);
        left -= reap_step_ns;
    }
}

int rcmd_reap(pid_t pid, int grace_ms)
{
    int status = -1;
    if (wait_bounded(pid, grace_ms, &status))
        return status;
    (void)kill(pid, SIGTERM);
    if (wait_bounded(pid, grace_ms, &status))
        return status;
    (void)kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
