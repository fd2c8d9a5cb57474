// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/svcmgr.h -- the service manager's two protocols a daemon may
 * speak on this host: sockets passed at start (LISTEN_PID and LISTEN_FDS,
 * descriptors from 3 on) and the readiness notice sent to NOTIFY_SOCKET.
 *
 * Both variables are read with secure_getenv and removed from the
 * environment once read, so that the daemon's children never take them for
 * their own.  No library of the service manager is needed.
 */
#pragma once

/* First descriptor a service manager passes. */
inline constexpr int LISTEN_FDS_START = 3;

/*
 * The number of descriptors passed to this process (LISTEN_FDS when
 * LISTEN_PID names this process), from LISTEN_FDS_START on; 0 when none
 * were passed or the variables are malformed.  Every passed descriptor is
 * marked close-on-exec.  Call it before the first fork: the variables name
 * the process the service manager started.
 */
[[nodiscard]] int orvix_listen_fds();

/*
 * Non-zero when `fd` is a UNIX-domain datagram socket, the kind a log
 * daemon reads local messages from.
 */
[[nodiscard]] int orvix_is_unix_dgram(int fd);

/*
 * Takes the notification socket named by NOTIFY_SOCKET ("/path" or
 * "@abstract") for later notices and removes the variable.  Returns 1 when
 * one is set and usable, else 0.  Call it before the first fork.
 */
[[nodiscard]] int orvix_notify_init();

/*
 * Sends `state` ("READY=1\nMAINPID=...", ...) to the notification socket
 * taken by orvix_notify_init, without waiting.  Returns 0, or -1 with errno
 * set (also when no socket was taken).
 */
[[nodiscard]] int orvix_notify(const char *state);
