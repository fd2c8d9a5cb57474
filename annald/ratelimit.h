// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/ratelimit.h -- the rate limit of -L: at most a burst of messages per
 * sender in each period.
 *
 * A sender is a local program, known by the process id the kernel gives
 * with its datagram, or another host, known by its address.  Each sender's
 * period starts with its first message; messages beyond the burst are
 * dropped at once and counted, and the count is logged once that period is
 * over ("annald: N messages from SENDER dropped by the rate limit").
 * Kernel messages and the daemon's own are never limited, and no message is
 * ever delayed.
 */
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

inline constexpr int RATESENDERS = 1024; /* senders counted at once */

/*
 * Reads the value of -L ("burst/seconds", both at least 1) into `ann`;
 * 1, or 0 when it is no such value.
 */
[[nodiscard]] int parseratelimit(const char *arg);

/*
 * May a message from the local process `pid` (`addr` nullptr) or from the
 * host at `addr` be logged now?  1 yes; 0 no, and it is counted.  Always 1
 * when no limit is set.
 */
[[nodiscard]] int ratepermits(pid_t pid, const struct sockaddr_storage *addr);

/*
 * Logs the counts of senders whose period is over and frees their places;
 * the event loop calls it about once a second while counts wait.  Returns
 * 1 while counted senders remain.
 */
int ratesweep();

/* Empties the table without reports (at start). */
void rateclear();
