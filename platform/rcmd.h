/*
 * platform/rcmd.h -- the host side of a remote command link.
 *
 * A thin wrapper over the C library's rcmd(3) and the TCP options the tape
 * daemon needs on the link.  It is a unit of its own so that tests can put
 * a fake in its place at link time.
 */
#pragma once

/*
 * Runs `cmd` on `*host` as `remuser` through the remote shell service on
 * `port` (network byte order, as the services entry stores it), without a
 * secondary channel.  `*host` must be the caller's own char * variable: the
 * call may point it at the host's canonical name.  Returns the connected
 * socket (the command's standard input and output) or -1.
 */
[[nodiscard]] int rcmd_connect(char **host, int port, const char *locuser, const char *remuser,
                               const char *cmd);

/* Turns on TCP_NODELAY; the result is ignored. */
void rcmd_nodelay(int fd);

/* Re-arms TCP_QUICKACK after a read, so the next answer line is
 * acknowledged at once and the remote's data is not held back by its Nagle
 * rule waiting for our delayed acknowledgement.  Ignored on non-TCP sockets. */
void rcmd_quickack(int fd);

/* Closes the link with a reset (SO_LINGER 0), leaving no TIME_WAIT behind:
 * the reserved ports rcmd draws from are few. */
void rcmd_reset_close(int fd);
