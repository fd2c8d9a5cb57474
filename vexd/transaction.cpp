/*
 * vexd/transaction.cpp -- the transaction engine.
 *
 * Keeps two views of the tape: the client's (moved by send_reply) and the
 * drive's (moved here and by the read-ahead).  With the record cache in use
 * the drive runs ahead of the client; before a close or a tape operation it
 * is moved back to where the client believes it is.
 *
 * Beyond the plain reading:
 *  - a failed fill of an empty read cache answers the read with the fill's
 *    error number (instead of an empty read that looks like the end of the
 *    file) and goes on uncached;
 *  - a rewind, off-line or file spacing always empties the cache entries, so
 *    a cache that comes back on afterwards starts clean;
 *  - after the remote has acknowledged the close, and when the session ends,
 *    the remote link is closed with a reset: no TIME_WAIT is left holding one
 *    of the few reserved ports;
 *  - the current entry never moves past the last entry of the array;
 *  - after a cached read the current entry moves on by the records the
 *    client was really sent, none when the reply became an error.
 */
#include "vexd/transaction.h"

#include "vexd/cache.h"
#include "vexd/client_proto.h"
#include "vexd/errmap.h"
#include "vexd/rmt_link.h"
#include "vexd/session.h"
#include "vexd/status.h"
#include "vexd/xfer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

/* The system log's record of an open that ends: how it ended and the data
 * moved for the client. */
static void record_close(const char *how)
{
    if (!sess.device_open)
        return;
    vexd_record("close: unit %s host %s uid %ld pid %ld, %s: %lld bytes read, %lld bytes "
                "written\n",
                sess.unit_name, sess.host, sess.client_uid, sess.client_pid, how,
                static_cast<long long>(sess.bytes_read),
                static_cast<long long>(sess.bytes_written));
}

void handle_internal_error(const char *where)
{
    vexd_trace(0, "handle_internal_error (%s, %u)\n", where, sess.reply_errno);
    std::uint32_t e = sess.reply_errno;
    if (e == 0 || e > vex_errno_max)
        e = vex_no_errno;
    char text[vex_pkt_len];
    std::snprintf(text, sizeof text, "ER%u\n", e);
    if (!send_packet(sess.client_fd, text))
        abort_client("handle_internal_error");
    vexd_trace(0, "\tsent to VEX the msg %s\n", text);
}

/* Tells the remote that the session is over and exits 1.  The two writes
 * never wait: a remote that does not read any more cannot hold the exit. */
[[noreturn]] static void abort_remote_and_exit()
{
    /* In the middle of a write command anything sent would be taken as its
     * data: the link is reset instead (a remote shell program only sees the
     * end of its input), and the remote drops the short command. */
    if (sess.rmt_fd >= 0 && sess.write_streaming) {
        rmtd_hangup();
        rmtd_end();
        std::exit(1);
    }
    if (sess.rmt_fd >= 0) {
        (void)send(sess.rmt_fd, "C<dummy_name>\n", 14, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)send(sess.rmt_fd, "!\n!\n", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    rmtd_end();
    std::exit(1);
}

void abort_client(const char *where)
{
    vexd_trace(0, "NOTICE --- AborT, lost vex socket connection during %s.\n", where);
    sess.client_gone = 1;
    record_close("client lost");
    if (sess.should_optimize && sess.open_mode == 1 && !sess.write_streaming && !dump_cache())
        vexd_msg("vexd: dump_cache: unable to write data to device\n");
    abort_remote_and_exit();
}

void abort_client_waiting(const char *where)
{
    vexd_trace(0, "NOTICE --- AborT, lost vex socket connection during %s.\n", where);
    sess.client_gone = 1;
    record_close("client lost");
    /* The remote owes an answer it has not given: a flush sent now would be
     * answered out of step, and the data of a flush under way is already
     * on the link. */
    abort_remote_and_exit();
}

void abort_rmt(const char *where)
{
    char text[vex_pkt_len];
    std::snprintf(text, sizeof text, "ER%d\n", vex_err_lost);
    (void)send_packet(sess.client_fd, text);
    vexd_trace(0, "NOTICE --- AborT, lost RMT socket connection during %s.\n", where);
    vexd_msg("vexd: NOTICE: connection w/ RMT was broken\n");
    record_close("link lost");
    rmtd_end();
    std::exit(1);
}

void abort_framing(const char *where)
{
    char text[vex_pkt_len];
    std::snprintf(text, sizeof text, "ER%d\n", 5);
    (void)send_packet(sess.client_fd, text);
    vexd_trace(0, "NOTICE --- AborT, lost RMT framing during %s.\n", where);
    vexd_msg("vexd: NOTICE: reply from RMT cannot be framed, link closed\n");
    record_close("link closed");
    rmtd_hangup();
    rmtd_end();
    std::exit(1);
}

/* Moves the drive's view after a successful tape operation. */
static void move_real_view()
{
    switch (sess.mt_op) {
    case vex_mt_fsf:
        if (sess.mt_count == 0)
            return;
        sess.real_at_bot = 0;
        break;
    case vex_mt_bsf:
        break;
    case vex_mt_rew:
    case vex_mt_offl:
        sess.real_at_bot = 1;
        break;
    default:
        return;
    }
    reset_cache_vars(1);
    sess.real_pos = 0;
    sess.real_at_bof = 1;
    sess.real_at_eof = 0;
}

int remote()
{
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    int result = 0;
    switch (sess.rmtd_dispatch_code) {
    case 'O':
        session_idle_timer_stop();
        result = rmtd_open();
        if (result == 1 && e->replybuf[0] == 'A') {
            vexd_trace(0, "Setting device_open flag\n");
            sess.device_open = 1;
            sess.bytes_read = 0;
            sess.bytes_written = 0;
            vexd_record("open: unit %s host %s uid %ld pid %ld mode %d\n", sess.unit_name,
                        sess.host, sess.client_uid, sess.client_pid, sess.open_mode);
        }
        break;
    case 'C':
        result = rmtd_close();
        if (result == 1 && e->replybuf[0] == 'A') {
            vexd_trace(0, "Clearing device_open flag\n");
            record_close("closed");
            sess.device_open = 0;
            rmtd_hangup();
        }
        break;
    case 'R':
        result = rmtd_read();
        if (result == 1 && e->replybuf[0] == 'A') {
            int n = vexd_atoi(e->replybuf + 1);
            sess.real_pos += n;
            if (n < vexd_atoi(sess.rmt_ctrlbuf + 1))
                sess.real_at_eof = 1;
            if (n > 0) {
                sess.real_at_bot = 0;
                sess.real_at_bof = 0;
            }
        }
        break;
    case 'W':
        result = rmtd_write();
        break;
    case 'I':
        result = rmtd_ioctl();
        if (result == 1 && e->replybuf[0] == 'A')
            move_real_view();
        break;
    default:
        vexd_msg("vexd: INTERNAL ERROR: remote: invalid rmtd_dispatch_code code\n");
        sess.reply_errno = vex_no_errno;
        return 0;
    }
    if (result != 1)
        sess.reply_errno = vex_err_io;
    return result;
}

/* Fails a close repositioning step: 0 with 512 for the close's reply. */
static int reposition_failed()
{
    sess.reply_errno = vex_no_errno;
    return 0;
}

/* Sends one repositioning command and reads its answer into `reply`;
 * 1 when the answer is well formed. */
static int reposition_call(const char *cmd, char *reply)
{
    rmtd_call(cmd, "transaction");
    return rmtd_reply(reply, "transaction");
}

/* Moves the drive back to where the client believes it is before a close
 * of a read cache.  1 done or nothing to do; 0 with reply_errno set. */
static int close_reposition()
{
    bool middle = sess.prev_dispatch_code == 'I' && !sess.pseudo_at_bof && !sess.pseudo_at_eof &&
                  sess.pseudo_pos <= sess.real_pos && sess.unit_name[0] != '\0' &&
                  sess.unit_name[std::strlen(sess.unit_name) - 1] == 'n';
    int op;
    if (sess.pseudo_at_bot && !sess.real_at_bot) {
        op = vex_mt_rew;
        middle = false;
    } else if (middle) {
        op = vex_mt_bsf;
        vexd_trace(0, "attempting middle file reset\n");
    } else if (sess.pseudo_at_bof && !sess.real_at_bof) {
        op = vex_mt_bsf;
    } else {
        return 1;
    }

    int remote_op = op;
    int remote_last = sess.mt_op;
    if (!map_tape_op(op, &remote_op) || (middle && !map_tape_op(sess.mt_op, &remote_last))) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    char cmd[vexd_short_cmd_area];
    char reply[vexd_reply_area];
    std::snprintf(cmd, sizeof cmd, "I%d\n1\n", remote_op);
    if (!reposition_call(cmd, reply) ||
        !(reply[0] == 'A' || (op == vex_mt_bsf && vexd_atoi(reply + 1) == vex_err_io)))
        return reposition_failed();
    if (!middle)
        return 1;

    vexd_msg("\nvexd: WARNING: close: unit %s may not be left in the proper\n"
             "position if the tape was not opened at Beginning-Of-File.\n\n",
             sess.unit_name);
    std::snprintf(cmd, sizeof cmd, "R%lld\n", static_cast<long long>(sess.pseudo_pos));
    if (!reposition_call(cmd, reply) || reply[0] != 'A')
        return reposition_failed();
    std::int64_t got = vexd_atoll(reply + 1);
    if (got < 0 || got > sess.pseudo_pos)
        abort_framing("transaction");
    if (got > 0)
        cleanout_socket(sess.rmt_fd, static_cast<std::size_t>(got));
    if (got != sess.pseudo_pos)
        return reposition_failed();
    std::snprintf(cmd, sizeof cmd, "I%d\n%d\n", remote_last, sess.mt_count);
    if (!reposition_call(cmd, reply) || reply[0] != 'A')
        return reposition_failed();
    vexd_trace(0, "performed a middle file reset\n");
    return 1;
}

static void trace_state()
{
    if (sess.debug_level <= 0)
        return;
    std::printf("starting new transaction -------------------------------------\n");
    std::printf("\tpseudo_at_bot is %d\n", sess.pseudo_at_bot);
    std::printf("\tpseudo_at_bof is %d\n", sess.pseudo_at_bof);
    std::printf("\tpseudo_at_eof is %d\n", sess.pseudo_at_eof);
    std::printf("\treal_at_bot is %d\n", sess.real_at_bot);
    std::printf("\treal_at_bof is %d\n", sess.real_at_bof);
    std::printf("\treal_at_eof is %d\n", sess.real_at_eof);
    std::printf("\tbufsize is %d\n", sess.cur_cache_ctrl->bufsize);
    std::printf("\tcache_size is %u\n", sess.cache_size);
    std::printf("\tpseudo_pos is %lld\n", static_cast<long long>(sess.pseudo_pos));
    std::printf("\treal_pos is %lld\n", static_cast<long long>(sess.real_pos));
    std::printf("\tshould_optimize is %d\n", sess.should_optimize);
    if (sess.debug_level > 1) {
        std::printf("\tcur_cache_ctrl ptr is %ld\n", vexd_trace_addr(sess.cur_cache_ctrl));
        std::printf("\tmax_cache_ctrl ptr is %ld\n", vexd_trace_addr(sess.max_cache_ctrl));
        std::printf("\tnum of valid cache entries is %ld\n",
                    cache_index(sess.max_cache_ctrl) - cache_index(sess.cur_cache_ctrl) + 1);
        std::printf("\tnum of old cache entries is %ld\n", cache_index(sess.cur_cache_ctrl));
    }
    std::fflush(stdout);
}

static void trace_after_remote()
{
    if (sess.debug_level <= 0)
        return;
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    std::printf("after remote () :\n");
    std::printf("\trmtd_dispatch_code is %c\n", sess.rmtd_dispatch_code);
    std::printf("\tmt_op is %d\n", sess.mt_op);
    std::printf("\tctrlbuf is %s\n", e->ctrlbuf);
    std::printf("\treplybuf is %s\n", e->replybuf);
    std::printf("\treal_at_bot is %d\n", sess.real_at_bot);
    std::printf("\treal_at_bof is %d\n", sess.real_at_bof);
    std::printf("\treal_at_eof is %d\n", sess.real_at_eof);
    std::printf("\treal_pos is %lld\n", static_cast<long long>(sess.real_pos));
    std::fflush(stdout);
}

/* After a flush failed: the gathered data is given up, and the rest of the
 * open goes uncached from an empty buffer, so that later writes find room. */
static void flush_failed()
{
    sess.should_optimize = 0;
    reset_cache_vars(1);
}

/* Moves the cache along after a reply while the cache is in use. */
static int cache_bookkeeping()
{
    vexd_trace(0, "possibly optimizing via cache\n");
    if (sess.open_mode == 0 && cache_is_empty()) {
        vexd_trace(0, "_real_at_eof is %d\n", sess.real_at_eof);
        if (sess.real_at_eof) {
            cache_mark_drained();
            vexd_trace(0, "setting bufsize to 0\n");
        }
    } else if (sess.open_mode == 1 && cache_is_full()) {
        if (!dump_cache()) {
            flush_failed();
            return 0;
        }
    } else if (sess.fixed_records) {
        /* A read moves on by what the client was really sent: a reply that
         * was turned into an error carried no records. */
        int count = sess.rmtd_dispatch_code == 'R' ? sess.reply_sent
                                                   : vexd_atoi(sess.cur_cache_ctrl->replybuf + 1);
        long k = count > 0 ? count / static_cast<long>(sess.record_size) : 0;
        cache_advance(k, sess.rmtd_dispatch_code == 'W');
    } else {
        cache_advance(1, false);
    }
    return 1;
}

/* Serves a read from the cache, filling it first when it holds too little. */
static int cached_read()
{
    if (sess.ahead_failed != 0 || (sess.ahead_pending != 0 && settle_prefetch() != 1)) {
        if (sess.ahead_failed != 0)
            sess.reply_errno = sess.ahead_failed;
        sess.ahead_failed = 0;
        sess.should_optimize = 0;
        handle_internal_error("load_cache");
        return 0;
    }
    auto asked = static_cast<std::uint32_t>(vexd_atoi(sess.cur_cache_ctrl->ctrlbuf + 2));
    if (sess.cache_size < asked && !sess.real_at_eof) {
        if (cache_is_empty()) {
            if (load_cache(sess.cache_ctrl, sess.cache_data, 0) != 1) {
                sess.should_optimize = 0;
                handle_internal_error("load_cache");
                return 0;
            }
        } else {
            slide_cache();
            vexd_cache_ctrl *last = sess.max_cache_ctrl;
            (void)load_cache(last + 1, last->databuf + last->bufsize, sess.cache_size);
        }
    }
    return form_cache_reply();
}

/* The close while caching: flushes a write cache or repositions a read cache,
 * then closes the remote device whatever happened; one reply, the error of
 * the failed step when there was one. */
static int cached_close()
{
    int ok = 1;
    if (sess.open_mode == 1) {
        ok = dump_cache();
        if (!ok)
            flush_failed();
    } else if (sess.open_mode == 0) {
        ok = close_reposition();
    }
    std::uint32_t first_error = sess.reply_errno;
    vexd_trace(0, "calling remote () w/ ctrlbuf %s\n", sess.rmt_ctrlbuf);
    int closed = remote();
    if (closed == 1)
        trace_after_remote();
    if (!ok) {
        sess.reply_errno = first_error;
        handle_internal_error(sess.open_mode == 1 ? "dump_cache" : "transaction");
        return 0;
    }
    if (closed != 1) {
        handle_internal_error("remote");
        return 0;
    }
    if (send_reply() != 1) {
        handle_internal_error("send_reply");
        return 0;
    }
    return 1;
}

int transaction()
{
    sess.prev_dispatch_code = sess.rmtd_dispatch_code;
    trace_state();
    if (get_ctrl() != 1) {
        handle_internal_error("get_ctrl");
        return 0;
    }
    char code = sess.rmtd_dispatch_code;
    /* A read-ahead sent in advance is answered before anything else goes to
     * the remote; for a request that is no read its data just fills the
     * cache, and a failure leaves the cache empty. */
    if ((code != 'R' || !sess.should_optimize) && sess.ahead_pending != 0)
        (void)settle_prefetch();
    if (code != 'R' || !sess.should_optimize)
        sess.ahead_failed = 0;
    if (code == 'S') {
        /* A status changes nothing the next request sees, not even which
         * request came before it. */
        sess.rmtd_dispatch_code = sess.prev_dispatch_code;
        if (send_status() != 1) {
            handle_internal_error("send_status");
            return 0;
        }
        return 1;
    }
    if (sess.should_optimize) {
        if (code == 'C')
            return cached_close();
        if (code == 'I' && reset_cache() != 1) {
            handle_internal_error("reset_cache");
            return 0;
        }
    }
    bool flushed = false;
    if (code == 'O' || code == 'C' || code == 'I' || !sess.should_optimize) {
        vexd_trace(0, "calling remote () w/ ctrlbuf %s\n", sess.rmt_ctrlbuf);
        if (remote() != 1) {
            handle_internal_error("remote");
            return 0;
        }
        trace_after_remote();
    } else if (code == 'R') {
        if (!cached_read())
            return 0;
    } else {
        form_cache_reply();
        /* A write that fills the cache is written out before it is
         * answered, so a failed flush reaches the client as this write's
         * error instead of as a success followed by silence. */
        if (sess.write_sent != 0 || (sess.open_mode == 1 && cache_is_full())) {
            if (!dump_cache()) {
                flush_failed();
                handle_internal_error("dump_cache");
                return 0;
            }
            flushed = true;
        }
    }
    if (send_reply() != 1) {
        handle_internal_error("send_reply");
        return 0;
    }
    if (!flushed && sess.device_open && sess.should_optimize && !cache_bookkeeping())
        return 0;
    if (code == 'R') {
        prefetch_cache();
        /* The reply's data is in the socket by now, so the buffer is free:
         * take the answer while the client reads. */
        if (sess.ahead_pending != 0 && settle_prefetch() != 1)
            sess.ahead_failed = sess.reply_errno;
    }
    return 1;
}
