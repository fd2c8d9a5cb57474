// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/usersend.cpp -- writing a message to users' terminals.
 *
 * The login records name the terminals; each terminal is written by a child
 * process of its own with a 30-second alarm, so a terminal that blocks never
 * stalls the daemon.  Children put every signal the daemon handles back to
 * its default action: a delivery child never runs the daemon's handlers.
 * Nothing here reports: failures and skips are counted or returned, and the
 * dispatcher reports them.
 *
 * Beyond the obvious reading: at most MAXDELIVERIES children live at once,
 * so a flood of messages for users cannot fill the process table; a
 * terminal that finds the bound reached is skipped and counted in
 * `ann.userskipped`.  Line names come from a file other
 * programs write: one that is absolute or holds a ".." component is
 * skipped, and a child writes only to a descriptor that is a terminal.
 */
#include "annald/usersend.h"

#include "annald/state.h"
#include "annald/logtab.h"
#include "annald/stamp.h"
#include "platform/root.h"
#include "platform/utmpx.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

inline constexpr std::size_t LINEPLACES = 8; /* characters of a line name kept in the path */
/* The banner's fixed text (57 characters) with the longest sender name. */
inline constexpr std::size_t BANNERSIZE = MAXSENDER + 64;

/* Is the line name usable under "/dev/": not absolute, no ".." component, not empty? */
[[nodiscard]] int safeline(const char *line, std::size_t len)
{
    if (len == 0 || line[0] == '/')
        return 0;
    for (std::size_t i = 0; i < len;) {
        std::size_t end = i;
        while (end < len && line[end] != '/')
            end++;
        if (end - i == 2 && line[i] == '.' && line[i + 1] == '.')
            return 0;
        i = end + 1;
    }
    return 1;
}

/* Does the login name `user` match one of the entry's names, on at most 8 characters? */
[[nodiscard]] int listed(const logent *f, const char *user)
{
    for (int i = 0; i < USERSLOTS && f->users[i][0] != '\0'; i++)
        if (std::strncmp(user, f->users[i], USERNAMELEN) == 0)
            return 1;
    return 0;
}

[[noreturn]] void deliver(const logent *f, struct iovec *iov, const char *ttypath,
                          const char *banner)
{
    if (f->kind == logkind::WALL) {
        iov[0].iov_base = const_cast<char *>(banner);
        iov[0].iov_len = std::strlen(banner);
        iov[1].iov_len = 0;
    }
    const int dflsigs[] = {SIGALRM, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD};
    for (int sig : dflsigs)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    /* The daemon's lock on its process-id file must not outlive it in a child. */
    if (ann.pidfd >= 0)
        close(ann.pidfd);
    alarm(USERTIMEOUT);
    /* The open never waits; only a terminal is written, and its write may
     * wait, under the alarm. */
    int fd = open(ttypath, O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || !isatty(fd))
        _exit(0);
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (writev(fd, iov, NPIECES) < 0) {
        /* A terminal that refuses the line simply does not get it. */
    }
    _exit(0);
}

} // namespace

void childdone()
{
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0)
        if (ann.livedeliveries > 0)
            ann.livedeliveries--;
}

int usersend(const logent *f, struct iovec *iov)
{
    int ufd = orvix_utmpx_open();
    if (ufd < 0)
        return -1;

    char banner[BANNERSIZE];
    char nowtext[CTIMESIZE];
    ctimetext(time(nullptr), nowtext);
    std::snprintf(banner, sizeof banner, "\r\n\aMessage from annald@%.*s at %.24s ...\r\n",
                  static_cast<int>(iov[2].iov_len), static_cast<const char *>(iov[2].iov_base),
                  nowtext);

    /* The terminal path: "/dev/" under the root, then up to 8 places of line name. */
    char ttypath[PATH_MAX];
    std::size_t base = 0;
    if (orvix_path("/dev/", ttypath, sizeof ttypath - LINEPLACES) == 0)
        base = std::strlen(ttypath);

    orvix_login rec;
    while (base != 0 && orvix_utmpx_next(ufd, &rec)) {
        if (rec.user[0] == '\0')
            continue;
        if (f->kind == logkind::USERS && !listed(f, rec.user))
            continue;
        std::size_t n = strnlen(rec.line, LINEPLACES);
        if (!safeline(rec.line, n))
            continue;
        std::memcpy(ttypath + base, rec.line, n);
        ttypath[base + n] = '\0';
        if (ann.livedeliveries >= MAXDELIVERIES)
            childdone();
        if (ann.livedeliveries >= MAXDELIVERIES) {
            ann.userskipped++;
            continue;
        }
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0)
            deliver(f, iov, ttypath, banner);
        /* The parent goes on at once, also when the fork failed. */
        if (pid > 0)
            ann.livedeliveries++;
    }
    close(ufd);
    return 0;
}
