// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/logsock.h -- messages for the host's system log socket.
 *
 * A Linux host's programs log to the datagram socket "/dev/log" (under the
 * system root when one is set).  A message goes out as one datagram in the
 * local form: "<" priority ">", the time stamp "Mmm dd hh:mm:ss", a blank,
 * the tag, "[" pid "]: " and the text.  Nothing here ever waits: a missing
 * socket, a full one or a log daemon that is gone loses the message, so no
 * log reader can hold up the caller.
 */
#pragma once

#include <cstddef>

inline constexpr int orvix_log_daemon = 3; /* facility "daemon" */
inline constexpr int orvix_log_err = 3;
inline constexpr int orvix_log_warning = 4;
inline constexpr int orvix_log_notice = 5;
inline constexpr int orvix_log_info = 6;

/*
 * Connects to the log socket now, unless connected already: a process about
 * to give up its rights keeps the connection it made with them.  1 when
 * connected; 0 when there is no socket to connect to (no error).
 */
int orvix_log_open();

/*
 * Sends `text` with `tag` at `facility` and `level`.  Newlines and other
 * control characters of the text are shown as "^X" so that one message
 * stays one line; a text longer than a datagram area of 1024 bytes is cut.
 * Returns 1 when the datagram went out, 0 otherwise (errno set).
 */
int orvix_log_send(int facility, int level, const char *tag, const char *text);
