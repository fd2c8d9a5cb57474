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

#include "platform/logsock.h"

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
    sess.client_uid = -1;
    sess.client_pid = -1;
    sess.bytes_read = 0;
    sess.bytes_written = 0;
    sess.client_gone = 0;
    sess.rmt_fd = -1;
    sess.rmt_tcp = 0;
    sess.rmt_pid = 0;
    sess.rmt_ended = 0;
    sess.rmt_status = 0;
    sess.relay_pid = 0;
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
    sess.pseudo_records = 0;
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
    sess.datapipe[0] = -1;
    sess.datapipe[1] = -1;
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

inline constexpr std::size_t msg_max = 1024;        /* longest message passed on whole */
inline constexpr const char *log_tag = "vexd";      /* tag of every system log message */
inline constexpr const char *msg_prefix = "vexd: "; /* dropped: the tag says it */

/* Sends a message to the system log as one line: the leading "vexd: " goes
 * (the tag says it), newlines become blanks. */
static void to_system_log(int level, const char *text)
{
    char line[msg_max];
    while (*text == '\n')
        ++text;
    if (std::strncmp(text, msg_prefix, std::strlen(msg_prefix)) == 0)
        text += std::strlen(msg_prefix);
    std::size_t n = 0;
    for (; text[n] != '\0' && n + 1 < sizeof line; ++n)
        line[n] = text[n] == '\n' ? ' ' : text[n];
    while (n > 0 && line[n - 1] == ' ')
        --n;
    line[n] = '\0';
    if (n > 0)
        (void)orvix_log_send(orvix_log_daemon, level, log_tag, line);
}

void vexd_msg(const char *fmt, ...)
{
    char text[msg_max];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    std::fputs(text, stderr);
    std::fflush(stderr);
    if (sess.debug_level != 0)
        return;
    int level = orvix_log_err;
    if (std::strstr(text, "NOTICE") != nullptr)
        level = orvix_log_notice;
    else if (std::strstr(text, "WARNING") != nullptr)
        level = orvix_log_warning;
    to_system_log(level, text);
}

void vexd_record(const char *fmt, ...)
{
    if (sess.debug_level != 0)
        return;
    char text[msg_max];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n >= 0)
        to_system_log(orvix_log_info, text);
}
