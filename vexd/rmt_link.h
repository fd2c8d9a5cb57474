// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/rmt_link.h -- the session's link to the remote RMT server.
 *
 * The five operations send rmt_ctrlbuf (composed by get_ctrl) and read the
 * answer into the current entry's replybuf.  1 means a well-formed "A" or "E"
 * answer arrived.  A failed socket transfer (abort_rmt) or an answer that
 * cannot be framed (abort_framing) never returns.
 */
#pragma once

#include "vexd/session.h"

#include <cstddef>

/* Commands the daemon composes itself ("R", "W" or "I" with their counts):
 * two numbers of at most ten digits each and their newlines. */
inline constexpr std::size_t vexd_short_cmd_area = 32;
static_assert(vexd_short_cmd_area >= sizeof "I-2147483648\n-2147483648\n",
              "a tape operation command with two int numbers fits");

/* Starts rmt on the unit's host and sends the open command: through the
 * remote shell service (rcmd), or with -r through the remote shell program,
 * run as "program -l daemon host dir/rmt" on a socket pair.  0 when the
 * service is unknown or rcmd fails; with a program, also when the host or
 * directory could change what the program runs, or when the program cannot
 * be started or ends before the answer (a notice names host and program). */
[[nodiscard]] int rmtd_open();
[[nodiscard]] int rmtd_close();
[[nodiscard]] int rmtd_ioctl();

/* Read: on "A" reads the announced bytes into the current entry's databuf
 * and counts them in cache_size.  An announcement that does not fit the data
 * buffer (or is negative) loses the link's framing: the session ends
 * (abort_framing). */
[[nodiscard]] int rmtd_read();

/* Write: sends the current entry's bufsize bytes; on "A" the remote's count
 * becomes bufsize and leaves cache_size.  A count that is negative or above
 * what was sent cannot be framed and ends the session (abort_framing). */
[[nodiscard]] int rmtd_write();

/* The most status bytes the daemon takes from a remote's status answer; a
 * longer status is read and dropped past this many. */
inline constexpr std::size_t vexd_status_max = 256;
/* A status answer announcing more than this loses the link's framing. */
inline constexpr std::size_t vexd_status_limit = 65536;

/* Status: sends "S" and reads the answer into `reply`; on "A" the announced
 * bytes follow, of which the first `size` (at most) land in `buf`, and
 * their announced number goes to *got.  1 for a well-formed answer ("A" or "E"), 0 otherwise.
 * An announcement above vexd_status_limit or below 0 ends the session
 * (abort_framing).  Nothing of the session's cache or position changes. */
[[nodiscard]] int rmtd_status(char *reply, vexd_answer *answer, unsigned char *buf,
                              std::size_t size, std::size_t *got);

/* Closes rmt_fd: with a reset for rcmd (no TIME_WAIT on its few reserved
 * ports); a remote shell program sees the end of its input and ends. */
void rmtd_hangup();

/* Ends the link when the session ends: closes rmt_fd if it is still open
 * (an ordinary close, so that the last commands sent still arrive) and reaps
 * the remote shell program, ending it if it lingers. */
void rmtd_end();

/* Sends the command `text` on rmt_fd; always 1 (a failure aborts). */
int rmtd_call(const char *text, const char *where);

/* Reads one answer into `buf` (at least 65 bytes), NUL-terminated, and
 * takes it apart into *answer: a well-formed "A" or "E" answer of at most 63
 * bytes, 1.  Any other answer (too long, another status letter, a NUL)
 * loses the link's framing and ends the session (abort_framing); a lost
 * link ends it through abort_rmt. */
[[nodiscard]] int rmtd_reply(char *buf, const char *where, vexd_answer *answer);
