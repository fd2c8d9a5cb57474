// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/pollwait.h -- waiting on descriptors under a time limit.
 */
#pragma once

#include <poll.h>

/*
 * poll(2) for at most `limit_s` seconds (0: no limit), restarted with the
 * time left when a signal interrupts it: returns as poll does, 0 once the
 * limit has passed, and never fails with EINTR.
 */
[[nodiscard]] int orvix_poll_within(struct pollfd *fds, nfds_t n, int limit_s);
