/*
 * tests/fakes/rcmd/fake_rcmd.h -- a link-time stand-in for platform/rcmd.
 *
 * rcmd_connect hands out the descriptor a test put in fake_rcmd.next_fd and
 * records the arguments it was called with; the TCP options only count
 * their calls; the reset close closes the descriptor.
 */
#pragma once

#include <cstddef>

inline constexpr std::size_t fake_rcmd_text = 256; /* recorded argument texts */

struct fake_rcmd_state {
    int next_fd;                  /* result of the next rcmd_connect (-1 = fail) */
    int calls;                    /* rcmd_connect calls */
    int port;                     /* port it was given */
    char host[fake_rcmd_text];    /* host it was given */
    char locuser[fake_rcmd_text]; /* local user */
    char remuser[fake_rcmd_text]; /* remote user */
    char cmd[fake_rcmd_text];     /* remote command */
    int host_was_copy;            /* *host was not the session's own buffer */
    int nodelay_calls;            /* rcmd_nodelay calls */
    int quickack_calls;           /* rcmd_quickack calls */
    int reset_closes;             /* rcmd_reset_close calls */
};

extern fake_rcmd_state fake_rcmd;
