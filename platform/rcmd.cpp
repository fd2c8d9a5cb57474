// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/rcmd.cpp -- remote command links through glibc's rcmd(3) or a
 * remote shell program.
 *
 * rcmd needs a reserved local port, so it works only for root or with
 * CAP_NET_BIND_SERVICE; it prints its own reasons for failing on stderr.
 * It cannot be interrupted (it retries reads that a signal breaks), so it
 * runs in a child that passes the socket back over a socket pair, and the
 * caller waits for that with poll, under its own limits.
 * A program link needs no privilege.  The program leads a process group of
 * its own and is reaped with a bounded wait (a poll of waitid), so that a
 * program stuck on a dead network never holds the caller: its group is
 * ended with SIGTERM, then SIGKILL, and whatever it leaves in its group goes
 * with it.
 */
#include "platform/rcmd.h"

#include "platform/pollwait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Signals a daemon may have set to be ignored; the program gets them back. */
static constexpr int reset_signals[] = {SIGCHLD, SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,
                                        SIGTERM, SIGTTOU, SIGTTIN, SIGTSTP, SIGALRM};
inline constexpr long reap_step_ns = 2000000; /* 2 ms between looks at the child */
inline constexpr mode_t program_umask = 077;  /* the program creates files for its user only */

/*
 * Makes a stream socket pair `sv` and forks, standard output flushed first.
 * The child gets 0 with both ends open; the parent gets the child's id and
 * keeps sv[0] only.  -1 with errno set when either step fails.
 */
static pid_t fork_linked(int sv[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        (void)close(sv[0]);
        (void)close(sv[1]);
        errno = e;
        return -1;
    }
    if (child > 0)
        (void)close(sv[1]);
    return child;
}

/* What the rcmd child sends back; the socket itself travels with it as an
 * SCM_RIGHTS descriptor when the call worked. */
struct rcmd_answer {
    int sent; /* 1: the socket is attached */
    int err;  /* errno of the failed call, else 0 */
};

/* The answer as one message, with room for the one descriptor. */
struct answer_msg {
    rcmd_answer answer;
    struct iovec iov;
    struct msghdr msg;
    alignas(struct cmsghdr) char room[CMSG_SPACE(sizeof(int))];
};

/* Empties `m` and points its header at its own answer and descriptor room. */
static void frame_answer(answer_msg *m)
{
    *m = {};
    m->iov = {&m->answer, sizeof m->answer};
    m->msg.msg_iov = &m->iov;
    m->msg.msg_iovlen = 1;
    m->msg.msg_control = m->room;
    m->msg.msg_controllen = sizeof m->room;
}

/* In the child: makes the call and hands its result to the parent on `link`. */
[[noreturn]] static void rcmd_child(int link, pid_t parent, char **host, int port,
                                    const char *locuser, const char *remuser, const char *cmd)
{
    /* A parent that died before the death signal was armed sends none. */
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(1);
    /* The call needs nothing of the caller's but standard error and the link. */
    if (link != 3 && dup2(link, 3) < 0)
        _exit(1);
    link = 3;
    (void)close_range(4, ~0U, 0);
    errno = 0;
    int fd = rcmd(host, static_cast<unsigned short>(port), locuser, remuser, cmd, nullptr);
    const int err = errno;
    answer_msg m;
    frame_answer(&m);
    m.answer = {fd >= 0 ? 1 : 0, fd >= 0 ? 0 : err};
    if (fd >= 0) {
        struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    } else {
        m.msg.msg_control = nullptr;
        m.msg.msg_controllen = 0;
    }
    (void)sendmsg(link, &m.msg, MSG_NOSIGNAL);
    _exit(0);
}

/*
 * Waits for the child's answer on `link`, watching `watch_fd` and the time
 * limit: the socket, rcmd_timed_out, rcmd_watch_gone, or -1 with the reason
 * in *err.
 */
static int take_answer(int link, int watch_fd, int limit_s, int *err)
{
    struct pollfd p[2] = {{link, POLLIN, 0}, {watch_fd, 0, 0}};
    int r = orvix_poll_within(p, watch_fd >= 0 ? 2 : 1, limit_s);
    if (r < 0) {
        *err = errno;
        return -1;
    }
    if (r == 0)
        return rcmd_timed_out;
    if (watch_fd >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return rcmd_watch_gone;
    answer_msg m;
    frame_answer(&m);
    ssize_t got;
    do
        got = recvmsg(link, &m.msg, 0);
    while (got < 0 && errno == EINTR);
    int fd = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg); c != nullptr; c = CMSG_NXTHDR(&m.msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    const bool whole = got == static_cast<ssize_t>(sizeof m.answer);
    if (whole && m.answer.sent && fd >= 0)
        return fd;
    if (fd >= 0)
        (void)close(fd);
    /* A child that died before it answered (a signal in the call) says nothing. */
    *err = whole ? m.answer.err : ECONNRESET;
    return -1;
}

int rcmd_connect(char **host, int port, const char *locuser, const char *remuser, const char *cmd,
                 int watch_fd, int limit_s)
{
    int sv[2];
    const pid_t parent = getpid();
    const pid_t child = fork_linked(sv);
    if (child < 0)
        return -1;
    if (child == 0) {
        (void)close(sv[0]);
        rcmd_child(sv[1], parent, host, port, locuser, remuser, cmd);
    }
    int err = 0;
    int fd = take_answer(sv[0], watch_fd, limit_s, &err);
    (void)close(sv[0]);
    /* The child has answered and is ending, or is given up on. */
    if (fd < 0)
        (void)kill(child, SIGKILL);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    errno = err;
    return fd;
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
[[noreturn]] static void exec_program(const char *const argv[], const char *const envp[], int link,
                                      int err_fd, pid_t parent)
{
    /* A group of its own: whatever it leaves behind is ended with it. */
    (void)setpgid(0, 0);
    (void)umask(program_umask);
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
    execve(argv[0], const_cast<char *const *>(argv), const_cast<char *const *>(envp));
    int e = errno;
    const char *what = strerror(e);
    (void)!write(2, "vexd: exec ", 11);
    (void)!write(2, argv[0], strlen(argv[0]));
    (void)!write(2, ": ", 2);
    (void)!write(2, what, strlen(what));
    (void)!write(2, "\n", 1);
    _exit(127);
}

int rcmd_spawn(const char *const argv[], const char *const envp[], int err_fd, pid_t *pid)
{
    int sv[2];
    const pid_t parent = getpid();
    const pid_t child = fork_linked(sv);
    if (child < 0)
        return -1;
    if (child == 0)
        exec_program(argv, envp, sv[1], err_fd, parent);
    /* Made on both sides, so that the group exists before either goes on
     * (the child's exec makes the second call fail, harmlessly). */
    (void)setpgid(child, child);
    *pid = child;
    return sv[0];
}

/* Waits up to ms milliseconds for pid to end, leaving it unreaped (so that
 * its process id, which names its group, is not given to another process
 * meanwhile).  1 when it has ended or is no child of ours. */
static int ended_within(pid_t pid, int ms)
{
    const struct timespec step = {0, reap_step_ns};
    long left = static_cast<long>(ms) * 1000000L;
    for (;;) {
        siginfo_t si = {};
        int r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && si.si_pid == pid)
            return 1;
        if (r < 0 && errno != EINTR)
            return 1;
        if (left <= 0)
            return 0;
        (void)nanosleep(&step, nullptr);
        left -= reap_step_ns;
    }
}

/* Sends `sig` to the program's group and to the program itself (should it
 * have left the group). */
static void signal_program(pid_t pid, int sig)
{
    (void)kill(-pid, sig);
    (void)kill(pid, sig);
}

int rcmd_reap(pid_t pid, int grace_ms)
{
    if (!ended_within(pid, grace_ms)) {
        signal_program(pid, SIGTERM);
        if (!ended_within(pid, grace_ms))
            signal_program(pid, SIGKILL);
    }
    /* The program has ended; what it left in its group goes now. */
    (void)kill(-pid, SIGKILL);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
