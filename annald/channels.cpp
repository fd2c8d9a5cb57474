// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/channels.cpp -- the channel table walked into a poll set.
 *
 * Works on `ann.chans` only and reports nothing; what a channel's input
 * means is its handler's business.  The poll set and the rows it was built
 * from are kept here between the wait and the run of one pass.
 */
#include "annald/channels.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace {

struct pollfd pollset[MAXCHANNELS]; /* the set of the last wait */
int pollrow[MAXCHANNELS];           /* the row each entry of the set was built from */
unsigned pollserial[MAXCHANNELS];   /* that row's serial number at the time */
int npoll;                          /* entries in the set */

} // namespace

channel *addchannel(int fd, chankind kind, chanfn handler, short events, char *buf,
                    std::size_t bufsize, int arg)
{
    for (int i = 0; i < MAXCHANNELS; i++) {
        channel *ch = &ann.chans[i];
        if (ch->fd >= 0)
            continue;
        *ch = {};
        ch->fd = fd;
        ch->kind = kind;
        ch->handler = handler;
        ch->events = events;
        ch->buf = buf;
        ch->bufsize = bufsize;
        ch->arg = arg;
        ch->serial = ++ann.chanserial;
        if (i >= ann.chantop)
            ann.chantop = i + 1;
        return ch;
    }
    errno = EMFILE;
    return nullptr;
}

void dropchannel(channel *ch)
{
    if (ch->fd >= 0)
        close(ch->fd);
    *ch = {};
    ch->fd = -1;
    while (ann.chantop > 0 && ann.chans[ann.chantop - 1].fd < 0)
        ann.chantop--;
}

channel *findchannel(chankind kind)
{
    for (int i = 0; i < ann.chantop; i++)
        if (ann.chans[i].fd >= 0 && ann.chans[i].kind == kind)
            return &ann.chans[i];
    return nullptr;
}

long long monotonicms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int waitchannels()
{
    npoll = 0;
    long long earliest = 0;
    for (int i = 0; i < ann.chantop; i++) {
        channel *ch = &ann.chans[i];
        ch->revents = 0;
        if (ch->fd < 0)
            continue;
        if (ch->deadline != 0 && (earliest == 0 || ch->deadline < earliest))
            earliest = ch->deadline;
        pollset[npoll] = {ch->fd, ch->events, 0};
        pollrow[npoll] = i;
        pollserial[npoll] = ch->serial;
        npoll++;
    }
    int timeout = -1;
    if (earliest != 0) {
        long long wait = earliest - monotonicms();
        timeout = wait <= 0 ? 0 : wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
    }
    int n = poll(pollset, static_cast<nfds_t>(npoll), timeout);
    if (n <= 0)
        return n;
    for (int k = 0; k < npoll; k++) {
        channel *ch = &ann.chans[pollrow[k]];
        if (pollset[k].revents != 0 && ch->serial == pollserial[k])
            ch->revents = pollset[k].revents;
    }
    return n;
}

void runchannels()
{
    const long long now = monotonicms();
    for (int k = 0; k < npoll; k++) {
        channel *ch = &ann.chans[pollrow[k]];
        /* A row closed or given out again during this pass is left alone. */
        if (ch->fd < 0 || ch->serial != pollserial[k])
            continue;
        const int revents = ch->revents;
        ch->revents = 0;
        if (revents != 0) {
            ch->handler(ch, revents);
        } else if (ch->deadline != 0 && ch->deadline <= now) {
            ch->deadline = 0;
            ch->handler(ch, 0);
        }
    }
    npoll = 0;
}
