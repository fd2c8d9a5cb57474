// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/progerr.h -- the error output of the remote shell program, on its way
 * to the console.
 *
 * The program (ssh and whatever runs behind it) writes what it likes on its
 * standard error.  It reaches the console only through a pipe that a small
 * relay process of the session reads: each line prefixed "vexd: HOST: ",
 * control characters shown as "^[" and the like, at most progerr_budget
 * bytes a minute; what is held back is counted and reported once, at the
 * end.
 */
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/types.h>

inline constexpr std::size_t progerr_budget = 4096;  /* console bytes a session's program may fill
                                                        in one window */
inline constexpr long progerr_window_s = 60;         /* the window, in seconds */
inline constexpr std::size_t progerr_line_max = 256; /* program bytes of one shown line; a longer
                                                        line is shown in pieces */
inline constexpr std::size_t progerr_host_max = 64;  /* the host name of the prefix */
/* One shown line: the prefix, every byte of the piece shown in at most two
 * characters, the newline and a NUL. */
inline constexpr std::size_t progerr_out_max =
    sizeof "vexd: : " + progerr_host_max + 2 * progerr_line_max + 2;

/* The relay's reading state: the line being gathered and the window. */
struct progerr_state {
    char host[progerr_host_max + 1]; /* for the prefix */
    char line[progerr_line_max];     /* bytes of the line so far */
    std::size_t len;                 /* how many */
    std::size_t used;                /* console bytes written in this window */
    long window_start;               /* seconds (monotonic) the window began */
    unsigned long held_back;         /* program bytes not shown */
};

/* Starts the state for the program of `host`. */
void progerr_begin(progerr_state *st, const char *host);

/* Formats the `n` program bytes `text` as the console line `out` (room for
 * progerr_out_max bytes): the prefix, printable bytes and whole UTF-8
 * characters as they are, every other byte shown as "^" and a letter (ESC
 * as "^[", DEL as "^?"), a newline.  Returns its length. */
std::size_t progerr_format(const char *host, const char *text, std::size_t n, char *out);

/* Takes `n` bytes the program wrote, at `now` (seconds, monotonic); each
 * complete line, and each piece of progerr_line_max bytes, is written to
 * `out_fd` while the window's budget lasts, else counted as held back. */
void progerr_take(progerr_state *st, const char *bytes, std::size_t n, long now, int out_fd);

/* The program's output has ended: shows the last partial line, and says
 * once how many bytes were held back, if any. */
void progerr_finish(progerr_state *st, long now, int out_fd);

/* Starts the relay for the program of `host`, writing to `out_fd` (standard
 * output or standard error, the only descriptors it keeps): returns
 * the pipe's write end (the program's standard error; close-on-exec, the
 * caller closes it once the program has it) and the relay's process id in
 * *relay, or -1 with errno.  The relay ends at the end of its input, when
 * every process that holds the write end is gone. */
[[nodiscard]] int progerr_start(const char *host, int out_fd, pid_t *relay);

/* Waits up to `grace_ms` milliseconds for the relay `relay` to end (its
 * input ends once the program's group is gone), then ends it with SIGKILL,
 * and reaps it. */
void progerr_end(pid_t relay, int grace_ms);
