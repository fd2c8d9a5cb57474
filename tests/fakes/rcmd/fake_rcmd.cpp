// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/rcmd/fake_rcmd.cpp -- the stand-in for platform/rcmd.
 */
#include "tests/fakes/rcmd/fake_rcmd.h"

#include "platform/rcmd.h"
#include "vexd/vexd_daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// The functions below write their arguments or call counts into this one record, and answers come
// from it. It starts all zero, so next_fd is descriptor 0 until set; a failing connect needs -1.
fake_rcmd_state fake_rcmd;

int rcmd_connect(char **host, int port, const char *locuser, const char *remuser, const char *cmd,
                 int watch_fd, int limit_s)
{
    ++fake_rcmd.calls;
    fake_rcmd.watch_fd = watch_fd;
    fake_rcmd.limit_s = limit_s;
    fake_rcmd.port = port;
    // Compares pointers, not text: an equal name held in another buffer still counts as a copy.
    fake_rcmd.host_was_copy = *host != sess.host;
    std::snprintf(fake_rcmd.host, sizeof fake_rcmd.host, "%s", *host);
    std::snprintf(fake_rcmd.locuser, sizeof fake_rcmd.locuser, "%s", locuser);
    std::snprintf(fake_rcmd.remuser, sizeof fake_rcmd.remuser, "%s", remuser);
    std::snprintf(fake_rcmd.cmd, sizeof fake_rcmd.cmd, "%s", cmd);
    return fake_rcmd.next_fd;
}

void rcmd_nodelay(int)
{
    ++fake_rcmd.nodelay_calls;
}

void rcmd_quickack(int)
{
    ++fake_rcmd.quickack_calls;
}

void rcmd_reset_close(int fd)
{
    ++fake_rcmd.reset_closes;
    (void)close(fd);
}

int rcmd_spawn(const char *const argv[], const char *const envp[], int err_fd, pid_t *pid)
{
    fake_rcmd.envp[0] = '\0';
    for (const char *const *e = envp; *e != nullptr; ++e) {
        std::size_t used = std::strlen(fake_rcmd.envp);
        std::snprintf(fake_rcmd.envp + used, sizeof fake_rcmd.envp - used, "%s%s",
                      e == envp ? "" : " ", *e);
    }
    struct stat st;
    fake_rcmd.err_is_pipe = fstat(err_fd, &st) == 0 && S_ISFIFO(st.st_mode);
    ++fake_rcmd.spawns;
    fake_rcmd.argv[0] = '\0';
    for (const char *const *a = argv; *a != nullptr; ++a) {
        std::size_t used = std::strlen(fake_rcmd.argv);
        std::snprintf(fake_rcmd.argv + used, sizeof fake_rcmd.argv - used, "%s%s",
                      a == argv ? "" : " ", *a);
    }
    fake_rcmd.err_fd = err_fd;
    if (fake_rcmd.spawn_errno != 0) {
        errno = fake_rcmd.spawn_errno;
        return -1;
    }
    *pid = fake_rcmd_pid;
    return fake_rcmd.next_fd;
}

int rcmd_reap(pid_t pid, int)
{
    ++fake_rcmd.reaps;
    fake_rcmd.reaped_pid = pid;
    return fake_rcmd.reap_status;
}
