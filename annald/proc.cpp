// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/proc.cpp -- the daemon process's own controls: signals, the alarm
 * interval and the controlling terminal.
 *
 * Owns no state: the handler writes the signal flags of `ann` and one byte to
 * the wake-up pipe, keeping errno; a full pipe already holds a wake-up.
 */
#include "annald/proc.h"

#include "annald/state.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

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

} // namespace

void catchsig(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = recordsig;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void ignoresig(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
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
