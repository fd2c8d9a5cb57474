// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/pollwait.cpp -- poll with a deadline on the monotonic clock.
 */
#include "platform/pollwait.h"

#include <cerrno>
#include <ctime>

/* Milliseconds of the monotonic clock. */
static long long now_ms()
{
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int orvix_poll_within(struct pollfd *fds, nfds_t n, int limit_s)
{
    // Fixed once, so repeated signals cannot stretch the wait: limit 5 at 10000 ms gives 15000,
    // and an interruption at 12000 leaves 3000.
    const long long deadline = limit_s > 0 ? now_ms() + limit_s * 1000LL : 0;
    for (;;) {
        int ms = -1;
        if (deadline != 0) {
            long long left = deadline - now_ms();
            // Past the deadline a zero timeout still polls once, so descriptors already ready are
            // reported.
            ms = left > 0 ? static_cast<int>(left) : 0;
        }
        int r = poll(fds, n, ms);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}
