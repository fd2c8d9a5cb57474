// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/rcmd.h -- the host side of a remote command link.
 *
 * A thin wrapper over the C library's rcmd(3) and the TCP options the tape
 * daemon needs on the link, and the other way to make the same link: a local
 * remote shell program (ssh) started on one end of a socket pair.  It is a
 * unit of its own so that tests can put a fake in its place at link time.
 */
#pragma once

#include <sys/types.h>

/*
 * Runs `cmd` on `*host` as `remuser` through the remote shell service on
 * `port` (network byte order, as the services entry stores it), without a
 * secondary channel.  `*host` must be the caller's own char * variable: the
 * call may point it at the host's canonical name.  Returns the connected
 * socket (the command's standard input and output), or -1 with errno set
 * when the call failed (rcmd prints its own reasons on standard error).
 *
 * The call is made in a child process that hands the socket back, so that
 * the caller can stop waiting: after `limit_s` seconds (0: no limit) it
 * gives up and returns rcmd_timed_out, and as soon as `watch_fd` (-1: none)
 * hangs up, rcmd_watch_gone.  A remote that takes the connection and never
 * answers therefore never holds the caller for longer than it allows.
 */
inline constexpr int rcmd_timed_out = -2;
inline constexpr int rcmd_watch_gone = -3;
[[nodiscard]] int rcmd_connect(char **host, int port, const char *locuser, const char *remuser,
                               const char *cmd, int watch_fd, int limit_s);

/* Turns on TCP_NODELAY; the result is ignored. */
void rcmd_nodelay(int fd);

/* Re-arms TCP_QUICKACK after a read, so the next answer line is
 * acknowledged at once and the remote's data is not held back by its Nagle
 * rule waiting for our delayed acknowledgement.  Ignored on non-TCP sockets. */
void rcmd_quickack(int fd);

/* Closes the link with a reset (SO_LINGER 0), leaving no TIME_WAIT behind:
 * the reserved ports rcmd draws from are few. */
void rcmd_reset_close(int fd);

/*
 * Starts the program argv[0] (an absolute path) with the arguments argv (a
 * null-terminated list) and the environment envp (the same): its standard
 * input and output are one end of a new stream socket pair, its standard
 * error is `err_fd`, every other descriptor is closed, every signal has its
 * default action, its file creation mask is 077 and it leads a process
 * group of its own (the group is named by its process id), so that it and
 * every child it leaves can be ended together.  The program gets SIGTERM if
 * the caller dies first.  Returns the caller's end of the pair and stores
 * the process id in *pid, or -1 with errno set; a program that cannot be
 * executed says so on `err_fd` and exits 127.
 */
[[nodiscard]] int rcmd_spawn(const char *const argv[], const char *const envp[], int err_fd,
                             pid_t *pid);

/*
 * Reaps the program `pid` started by rcmd_spawn: waits up to `grace_ms`
 * milliseconds for it to end by itself, then sends its whole process group
 * SIGTERM and waits as long again, then SIGKILL.  Once it has ended, every
 * process still left in its group is ended with SIGKILL before it is
 * reaped.  Returns its wait status, or -1 when it is not the caller's child.
 */
int rcmd_reap(pid_t pid, int grace_ms);
