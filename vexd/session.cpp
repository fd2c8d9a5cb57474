// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/session.cpp -- the process-wide state of vexd, its first values, and
 * the trace and message writers every unit uses.
 *
 * Traces go to standard output and are flushed after each call; messages go
 * to standard error and are flushed at once, so that lines from sessions
 * sharing the console never interleave within a line.
 */
#include "vexd/session.h"

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

inline constexpr std::size_t idle_note_max = 96; /* the first-request timer's trace line */

vexd_state sess;

/* The trace line of a first-request timer that runs out, made when it is
 * started: the handler may only write it. */
static char idle_note[idle_note_max];
static std::size_t idle_note_len;

static void idle_ran_out(int /*sig*/)
{
    if (idle_note_len > 0)
        (void)!write(1, idle_note, idle_note_len);
    _exit(1);
}

void session_idle_timer_start()
{
    if (sess.idle_limit <= 0)
        return;
    idle_note_len = 0;
    if (sess.debug_level > 0) {
        int n = std::snprintf(idle_note, sizeof idle_note,
                              "CHILD: no request within %d seconds, connection dropped\n",
                              sess.idle_limit);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof idle_note)
            idle_note_len = static_cast<std::size_t>(n);
    }
    std::fflush(stdout);
    struct sigaction sa = {};
    sa.sa_handler = idle_ran_out;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGALRM, &sa, nullptr);
    sess.idle_timer_on = 1;
    (void)alarm(static_cast<unsigned>(sess.idle_limit));
}

void session_idle_timer_stop()
{
    if (!sess.idle_timer_on)
        return;
    (void)alarm(0);
    std::signal(SIGALRM, SIG_DFL);
    sess.idle_timer_on = 0;
}

void session_clear()
{
    sess.client_fd = -1;
    sess.client_gone = 0;
    sess.rmt_fd = -1;
    sess.rmt_tcp = 0;
    sess.rmt_pid = 0;
    sess.ahead_pending = 0;
    sess.ahead_failed = 0;
    sess.write_streaming = 0;
    sess.write_sent = 0;
    sess.device_open = 0;
    sess.pseudo_at_bot = 0;
    sess.pseudo_at_bof = 1;
    sess.pseudo_at_eof = 0;
    sess.pseudo_past_eof = 0;
    sess.real_at_bot = 0;
    sess.real_at_bof = 1;
    sess.real_at_eof = 0;
    sess.pseudo_pos = 0;
    sess.real_pos = 0;
    sess.mt_op = vex_mt_nop;
    sess.mt_count = 0;
}

void session_defaults()
{
    sess = {};
    sess.debug_level = 0;
    sess.max_cache_size = vexd_min_cache;
    sess.rmt_program = nullptr;
    sess.rmt_timeout = 0;
    sess.socket_group = -1;
    sess.max_sessions = vexd_default_sessions;
    sess.idle_limit = vexd_default_idle;
    sess.ready_fd = -1;
    session_clear();
}

void vexd_trace(int above, const char *fmt, ...)
{
    if (sess.debug_level <= above)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

long vexd_trace_addr(const void *p)
{
    return static_cast<long>(reinterpret_cast<std::intptr_t>(p));
}

void vexd_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}
