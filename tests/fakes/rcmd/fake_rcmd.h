// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/rcmd/fake_rcmd.h -- a link-time stand-in for platform/rcmd.
 *
 * rcmd_connect hands out the descriptor a test put in fake_rcmd.next_fd and
 * records the arguments it was called with; the TCP options only count
 * their calls; the reset close closes the descriptor.  rcmd_spawn starts no
 * program: it hands out next_fd too, records the argument list and gives the
 * made-up process id fake_rcmd_pid; rcmd_reap records the id and answers
 * reap_status.
 */
#pragma once

#include <cstddef>

inline constexpr std::size_t fake_rcmd_text = 256; /* recorded argument texts */
inline constexpr int fake_rcmd_pid = 424242;       /* the process id rcmd_spawn gives */

struct fake_rcmd_state {
    int next_fd;                  /* result of the next rcmd_connect (-1 = fail) */
    int calls;                    /* rcmd_connect calls */
    int port;                     /* port it was given */
    char host[fake_rcmd_text];    /* host it was given */
    char locuser[fake_rcmd_text]; /* local user */
    char remuser[fake_rcmd_text]; /* remote user */
    char cmd[fake_rcmd_text];     /* remote command */
    int host_was_copy;            /* *host was not the session's own buffer */
    int watch_fd;                 /* descriptor it was to watch */
    int limit_s;                  /* its time limit */
    int nodelay_calls;            /* rcmd_nodelay calls */
    int quickack_calls;           /* rcmd_quickack calls */
    int reset_closes;             /* rcmd_reset_close calls */
    int spawns;                   /* rcmd_spawn calls */
    char argv[fake_rcmd_text];    /* its argument list, joined by blanks */
    int err_fd;                   /* its error descriptor */
    int err_is_pipe;              /* that descriptor was a pipe */
    char envp[fake_rcmd_text];    /* its environment, joined by blanks */
    int spawn_errno;              /* non-zero: rcmd_spawn fails with this errno */
    int reaps;                    /* rcmd_reap calls */
    int reaped_pid;               /* the process id it was given */
    int reap_status;              /* the wait status it answers */
};

extern fake_rcmd_state fake_rcmd;
