// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/rmt_link.cpp -- RMT commands and answers over the remote shell link.
 *
 * Commands are text lines; answers are "A" count newline, or "E" errno
 * newline text newline, 63 bytes at most.  An answer is read line by line
 * after a look at what is waiting, so that nothing after it (read data) is
 * consumed with it.
 *
 * The link is made in one of two ways: rcmd to the remote shell service, or
 * (option -r) a remote shell program such as ssh, started as
 * "program -l daemon host dir/rmt" with its standard input and output on a
 * socket pair, after the session has given up root for user daemon (with
 * rcmd that happens only once the reserved port is bound).  The host and
 * the directory become arguments of that program and a command line of the
 * remote shell, so a host that could read as an option or a user ("-o...",
 * "user@host") and a directory with characters a shell would interpret are
 * refused there.  A program that fails before answering the open fails the
 * open (error 5), like a refused rcmd; a link lost later ends the session
 * through abort_rmt as with rcmd.
 */
#include "vexd/rmt_link.h"

#include "vexd/cache.h"
#include "vexd/privdrop.h"
#include "vexd/progerr.h"
#include "vexd/transaction.h"
#include "vexd/session.h"
#include "vexd/xfer.h"

#include "platform/rcmd.h"
#include "platform/services.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* Milliseconds a remote shell program gets to end by itself once its link is
 * closed (it passes the end of input on to rmt and waits for its exit),
 * before it is ended with SIGTERM and, as long again later, SIGKILL. */
inline constexpr int program_grace_ms = 2000;
inline constexpr std::size_t program_args = 9;     /* longest argument list, with its null */
inline constexpr std::size_t program_env_vars = 5; /* the program's environment, with its null */
inline constexpr const char *program_path = "PATH=/usr/bin:/bin"; /* daemon's search path */

int rmtd_call(const char *text, const char *where)
{
    vexd_trace(0, "rmtd_call (cmd,ctrlbuf) is (%s,%s)\n", where, text);
    if (!send_info(sess.rmt_fd, text, std::strlen(text))) {
        vexd_msg("vexd: %s: rmtd_call: send_info() failed\n", where);
        abort_rmt("rmtd_call");
    }
    return 1;
}

/* Reads answer bytes into buf from `n` on, up to and including the next
 * newline, but never to `limit` or beyond: whatever is in the socket is
 * looked at first and only the line's bytes are taken, so read data after
 * the answer stays unread.  0 when a read failed (the link is lost). */
[[nodiscard]] static int read_line(char *buf, std::size_t &n, std::size_t limit)
{
    while (n < limit) {
        wait_remote(POLLIN);
        ssize_t seen = recv(sess.rmt_fd, buf + n, limit - n, MSG_PEEK);
        /* Nothing to look at (not a socket, end of stream, an error): one
         * byte, whose read reports any failure. */
        std::size_t take = 1;
        if (seen > 0) {
            const void *nl = std::memchr(buf + n, '\n', static_cast<std::size_t>(seen));
            take = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - (buf + n)) + 1
                      : static_cast<std::size_t>(seen);
        }
        if (!get_info(sess.rmt_fd, buf + n, take))
            return 0;
        n += take;
        if (buf[n - 1] == '\n')
            return 1;
    }
    return 1;
}

/* Reads and checks one answer as rmtd_reply does; sets *lost and returns 0
 * at once when the link fails before the answer is complete. */
[[nodiscard]] static int take_reply(char *buf, const char *where, vexd_answer *answer, int *lost)
{
    answer->status = 0;
    answer->number = 0;
    std::size_t n = 0;
    const char *problem = nullptr;
    *lost = 0;
    if (!read_line(buf, n, vexd_reply_read)) {
        *lost = 1;
        return 0;
    }
    if (n >= vexd_reply_read) {
        problem = "rmtd_reply: too large reply from RMT\n";
    } else if (buf[0] == 'E') {
        if (!read_line(buf, n, vexd_reply_read)) {
            *lost = 1;
            return 0;
        }
        if (n >= vexd_reply_read)
            problem = "rmtd_reply: too large reply from RMT\n";
    } else if (buf[0] != 'A') {
        problem = "rmtd_reply: invalid reply status from RMT\n";
    }
    /* A NUL would end the answer's text early: its count or number would be
     * read from part of it, and the line copied into the client's reply
     * would lose its newline. */
    if (problem == nullptr && std::memchr(buf, '\0', n) != nullptr)
        problem = "rmtd_reply: NUL byte in reply from RMT\n";
    /* The answer is taken: acknowledge it at once, so that data the server
     * sends after it is not held back waiting for a delayed acknowledgement. */
    if (sess.rmt_tcp)
        rcmd_quickack(sess.rmt_fd);
    buf[n] = '\0';
    /* An answer that cannot be framed leaves no way to tell where the next
     * one starts: taking it as a failure would answer every later request
     * with the answer of the one before.  The link is given up instead. */
    if (problem != nullptr) {
        vexd_msg("vexd: %s: %s", where, problem);
        abort_framing(where);
    }
    vexd_trace(0, "rmtd_reply (%s) got back %s\n", where, buf);
    answer->status = buf[0];
    answer->number = vexd_atoll(buf + 1);
    return 1;
}

int rmtd_reply(char *buf, const char *where, vexd_answer *answer)
{
    int lost = 0;
    int ok = take_reply(buf, where, answer, &lost);
    if (lost)
        abort_rmt("rmtd_reply");
    return ok;
}

/* A host name the program takes as its host argument and nothing else: not
 * empty, no leading "-" (an option), no "@" (another user), letters, digits
 * and the punctuation of names and addresses only. */
[[nodiscard]] static int program_host_ok(const char *host)
{
    if (host[0] == '\0' || host[0] == '-')
        return 0;
    for (const char *p = host; *p != '\0'; ++p) {
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                  (*p >= '0' && *p <= '9') || std::strchr(".-_:", *p) != nullptr;
        if (!ok)
            return 0;
    }
    return 1;
}

/* A command the remote shell runs as the path it names: absolute, and only
 * characters that no shell interprets. */
[[nodiscard]] static int program_command_ok(const char *cmd)
{
    if (cmd[0] != '/')
        return 0;
    for (const char *p = cmd; *p != '\0'; ++p) {
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                  (*p >= '0' && *p <= '9') || std::strchr("/._+-", *p) != nullptr;
        if (!ok)
            return 0;
    }
    return 1;
}

/* Whether the program is ssh, which gets "-o BatchMode=yes" so that a
 * missing key fails at once instead of asking for a password. */
[[nodiscard]] static int program_is_ssh(const char *program)
{
    const char *slash = std::strrchr(program, '/');
    return std::strcmp(slash ? slash + 1 : program, "ssh") == 0;
}

/* How the program ended, for the notice. */
static void describe_end(int status, char *text, std::size_t size)
{
    if (status == -1)
        std::snprintf(text, size, "ended, no status");
    else if (WIFEXITED(status))
        std::snprintf(text, size, "exit status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::snprintf(text, size, "signal %d", WTERMSIG(status));
    else
        std::snprintf(text, size, "wait status %d", status);
}

/* SIGCHLD of the session while a program runs: a program that has ended
 * is reaped at once, with whatever it left in its group, and so is the relay
 * of its error output.  Only async-signal-safe calls. */
static void program_ended(int /*sig*/)
{
    int saved = errno;
    pid_t pid = sess.rmt_pid;
    if (pid > 0 && !sess.rmt_ended) {
        siginfo_t si = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            si.si_pid == pid) {
            (void)kill(-pid, SIGKILL);
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                sess.rmt_status = status;
                sess.rmt_ended = 1;
            }
        }
    }
    pid_t relay = sess.relay_pid;
    int status = 0;
    if (relay > 0 && waitpid(relay, &status, WNOHANG) == relay)
        sess.relay_pid = 0;
    errno = saved;
}

/* Reaps the program, bounded (rcmd_reap ends its group when it lingers),
 * unless it was reaped when it ended, and then its error relay; returns the
 * program's wait status.  SIGCHLD is held meanwhile, so that the handler
 * never takes the status from under the wait. */
static int reap_program()
{
    sigset_t chld;
    sigset_t old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &chld, &old);
    int status = -1;
    if (sess.rmt_ended)
        status = sess.rmt_status;
    else if (sess.rmt_pid > 0)
        status = rcmd_reap(sess.rmt_pid, program_grace_ms);
    sess.rmt_pid = 0;
    sess.rmt_ended = 0;
    progerr_end(sess.relay_pid, program_grace_ms);
    sess.relay_pid = 0;
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    return status;
}

/* The open failed before an answer: the program is ended and reaped, the
 * console told which host and program, the session left without a link. */
[[nodiscard]] static int program_failed(const char *why)
{
    char how[64];
    std::snprintf(how, sizeof how, "%s", why);
    if (sess.rmt_fd >= 0)
        (void)close(sess.rmt_fd);
    sess.rmt_fd = -1;
    if (sess.rmt_pid > 0)
        describe_end(reap_program(), how, sizeof how);
    else
        (void)reap_program();
    vexd_msg("vexd: NOTICE: rmtd_open: %s to host %s failed (%s)\n", sess.rmt_program, sess.host,
             how);
    return 0;
}

/* The environment the program starts with: daemon's PATH, HOME and LOGNAME
 * and LANG=C, nothing of the daemon's own. */
struct program_env {
    char home[sizeof "HOME=" + PATH_MAX];
    const char *list[program_env_vars];
};

static void make_program_env(program_env *env)
{
    const struct passwd *pw = getpwnam(vexd_session_user);
    std::snprintf(env->home, sizeof env->home, "HOME=%s",
                  pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/");
    std::size_t n = 0;
    env->list[n++] = program_path;
    env->list[n++] = env->home;
    env->list[n++] = "LOGNAME=daemon";
    env->list[n++] = "LANG=C";
    env->list[n] = nullptr;
}

/* rmtd_open through the remote shell program of -r. */
[[nodiscard]] static int open_program()
{
    if (!program_host_ok(sess.host)) {
        vexd_msg("vexd: rmtd_open: host name not usable with %s\n", sess.rmt_program);
        return 0;
    }
    if (!program_command_ok(sess.rmt_command)) {
        vexd_msg("vexd: rmtd_open: rmt directory not usable with %s\n", sess.rmt_program);
        return 0;
    }
    /* No reserved port is needed, so the session gives up root before the
     * program starts: the program runs as daemon, with daemon's key. */
    if (!session_drop_privilege())
        return 0;
    const char *argv[program_args];
    std::size_t argc = 0;
    argv[argc++] = sess.rmt_program;
    if (program_is_ssh(sess.rmt_program)) {
        argv[argc++] = "-o";
        argv[argc++] = "BatchMode=yes";
    }
    argv[argc++] = "-l";
    argv[argc++] = "daemon";
    argv[argc++] = sess.host;
    argv[argc++] = sess.rmt_command;
    argv[argc] = nullptr;

    /* The session reaps the program itself, as soon as it ends. */
    struct sigaction sa = {};
    sa.sa_handler = program_ended;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    (void)sigaction(SIGCHLD, &sa, nullptr);
    program_env env;
    make_program_env(&env);
    vexd_trace(0, "starting %s -l daemon %s %s\n", sess.rmt_program, sess.host, sess.rmt_command);
    /* Its error output reaches the session's (the console, or the trace)
     * only through the relay. */
    pid_t relay = 0;
    int err_fd = progerr_start(sess.host, sess.debug_level > 0 ? 1 : 2, &relay);
    if (err_fd < 0) {
        char why[64];
        std::snprintf(why, sizeof why, "no error relay: %s", std::strerror(errno));
        return program_failed(why);
    }
    sess.relay_pid = relay;
    pid_t pid = 0;
    int fd = rcmd_spawn(argv, env.list, err_fd, &pid);
    int spawn_err = errno;
    (void)close(err_fd);
    errno = spawn_err;
    if (fd < 0) {
        char why[64];
        std::snprintf(why, sizeof why, "cannot be started: %s", std::strerror(errno));
        return program_failed(why);
    }
    sess.rmt_fd = fd;
    sess.rmt_pid = pid;
    sess.rmt_tcp = 0;
    /* A program that ended before its id was noted is reaped now. */
    program_ended(SIGCHLD);
    vexd_trace(0, "rmtd_call (cmd,ctrlbuf) is (%s,%s)\n", "rmtd_open", sess.rmt_ctrlbuf);
    if (!send_info(sess.rmt_fd, sess.rmt_ctrlbuf, std::strlen(sess.rmt_ctrlbuf)))
        return program_failed("no answer");
    int lost = 0;
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    int ok = take_reply(e->replybuf, "rmtd_open", &e->answer, &lost);
    if (lost)
        return program_failed("no answer");
    return ok;
}

int rmtd_open()
{
    vexd_trace(0, "rmtd_open(host,ctrlbuf) got (%s,%s)\n", sess.host, sess.rmt_ctrlbuf);
    if (sess.rmt_program != nullptr)
        return open_program();
    struct servent *sp = orvix_getservbyname("shell", "tcp");
    if (sp == nullptr) {
        vexd_msg("vexd: rmtd_open: getservbyname: shell/tcp, unknown service\n");
        return 0;
    }
    int port = sp->s_port;
    if (sess.debug_level > 0) {
        std::printf("the service point entry we just got has:\n");
        std::printf("    name %s\n", sp->s_name);
        std::printf("    port %d\n", port);
        std::printf("    proto %s\n", sp->s_proto);
        std::printf("doing rcmd () to host %s\n", sess.host);
        std::fflush(stdout);
    }
    /* rcmd points its host argument at a name buffer of its own. */
    char host[vexd_host_max + 1];
    std::memcpy(host, sess.host, sizeof host);
    char *hostp = host;
    vexd_trace(0, "Going into rcmd () now\n");
    int fd = rcmd_connect(&hostp, port, "daemon", "daemon", sess.rmt_command,
                          sess.client_gone ? -1 : sess.client_fd, sess.rmt_timeout);
    vexd_trace(0, "Have now come out of rcmd ()\n");
    if (fd == rcmd_watch_gone)
        abort_client_waiting("rmtd_open");
    if (fd == rcmd_timed_out) {
        vexd_msg("vexd: NOTICE: no answer from RMT within %d seconds\n", sess.rmt_timeout);
        abort_rmt("rmtd_open");
    }
    if (fd < 0) {
        vexd_msg("vexd: rmtd_open: rcmd () failed\n");
        return 0;
    }
    /* Root was needed only for the reserved port of the remote shell call;
     * nothing is served over the link before it is given up. */
    if (!session_drop_privilege()) {
        rcmd_reset_close(fd);
        return 0;
    }
    sess.rmt_fd = fd;
    sess.rmt_tcp = 1;
    rcmd_nodelay(fd);
    rmtd_call(sess.rmt_ctrlbuf, "rmtd_open");
    return rmtd_reply(sess.cur_cache_ctrl->replybuf, "rmtd_open", &sess.cur_cache_ctrl->answer);
}

void rmtd_hangup()
{
    if (sess.rmt_fd < 0)
        return;
    if (sess.rmt_tcp)
        rcmd_reset_close(sess.rmt_fd);
    else
        (void)close(sess.rmt_fd);
    sess.rmt_fd = -1;
}

void rmtd_end()
{
    if (sess.rmt_fd >= 0) {
        (void)close(sess.rmt_fd);
        sess.rmt_fd = -1;
    }
    if (sess.rmt_pid > 0 || sess.relay_pid > 0)
        (void)reap_program();
}

int rmtd_close()
{
    rmtd_call(sess.rmt_ctrlbuf, "rmtd_close");
    return rmtd_reply(sess.cur_cache_ctrl->replybuf, "rmtd_close", &sess.cur_cache_ctrl->answer);
}

int rmtd_ioctl()
{
    rmtd_call(sess.rmt_ctrlbuf, "rmtd_ioctl");
    return rmtd_reply(sess.cur_cache_ctrl->replybuf, "rmtd_ioctl", &sess.cur_cache_ctrl->answer);
}

int rmtd_read()
{
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    rmtd_call(sess.rmt_ctrlbuf, "read");
    if (!rmtd_reply(e->replybuf, "rmtd_read", &e->answer))
        return 0;
    if (e->answer.status != 'A')
        return 1;
    std::int64_t n = e->answer.number;
    auto room = static_cast<std::int64_t>(sess.cache_data + sess.max_cache_size - e->databuf);
    if (n < 0 || n > room) {
        /* Waiting for bytes that may never come would wedge the session. */
        vexd_msg("vexd: rmtd_read: read reply announces more data than fits\n");
        abort_framing("rmtd_read");
    }
    if (!get_info(sess.rmt_fd, e->databuf, static_cast<std::size_t>(n)))
        abort_rmt("rmtd_read");
    cache_received(e, static_cast<std::uint32_t>(n));
    return 1;
}

int rmtd_write()
{
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    rmtd_call(sess.rmt_ctrlbuf, "write");
    vexd_trace(0, "vexd's write size is %d \n", e->bufsize);
    if (!send_info(sess.rmt_fd, e->databuf, static_cast<std::size_t>(e->bufsize)))
        abort_rmt("rmtd_write");
    if (!rmtd_reply(e->replybuf, "rmtd_write", &e->answer))
        return 0;
    if (e->answer.status != 'A')
        return 1;
    std::int64_t n = e->answer.number;
    if (n < 0 || n > e->bufsize) {
        vexd_msg("vexd: rmtd_write: write reply acknowledges more than was sent\n");
        abort_framing("rmtd_write");
    }
    cache_written(e, static_cast<std::uint32_t>(n));
    return 1;
}

int rmtd_status(char *reply, vexd_answer *answer, unsigned char *buf, std::size_t size,
                std::size_t *got)
{
    *got = 0;
    rmtd_call("S\n", "rmtd_status");
    if (!rmtd_reply(reply, "rmtd_status", answer))
        return 0;
    if (answer->status != 'A')
        return 1;
    std::int64_t n = answer->number;
    if (n < 0 || n > static_cast<std::int64_t>(vexd_status_limit)) {
        vexd_msg("vexd: rmtd_status: status answer announces %lld bytes\n",
                 static_cast<long long>(n));
        abort_framing("rmtd_status");
    }
    std::size_t keep = static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size;
    if (!get_info(sess.rmt_fd, buf, keep))
        abort_rmt("rmtd_status");
    if (static_cast<std::size_t>(n) > keep)
        cleanout_socket(sess.rmt_fd, static_cast<std::size_t>(n) - keep);
    *got = static_cast<std::size_t>(n);
    return 1;
}
