// SPDX-License-Identifier: BSD-2-Clause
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
 *    client was really sent, none when the reply became an error;
 *  - the middle file reset reads forward to the client's position in reads
 *    of at most a buffer of whole records, checking that they add up, so it
 *    works at any offset and on a drive that returns a record a read.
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

int step_open()
{
    session_idle_timer_stop();
    int result = rmtd_open();
    if (result == 1 && sess.cur_cache_ctrl->answer.status == 'A') {
        vexd_trace(0, "Setting device_open flag\n");
        sess.device_open = 1;
        sess.bytes_read = 0;
        sess.bytes_written = 0;
        vexd_record("open: unit %s host %s uid %ld pid %ld mode %d\n", sess.unit_name, sess.host,
                    sess.client_uid, sess.client_pid, sess.open_mode);
    }
    return result;
}

int step_close()
{
    int result = rmtd_close();
    if (result == 1 && sess.cur_cache_ctrl->answer.status == 'A') {
        vexd_trace(0, "Clearing device_open flag\n");
        record_close("closed");
        sess.device_open = 0;
        rmtd_hangup();
    }
    return result;
}

int step_read()
{
    int result = rmtd_read();
    const vexd_answer &a = sess.cur_cache_ctrl->answer;
    if (result == 1 && a.status == 'A') {
        std::int64_t n = a.number;
        sess.real_pos += n;
        if (n < sess.req.count)
            sess.real_at_eof = 1;
        if (n > 0) {
            sess.real_at_bot = 0;
            sess.real_at_bof = 0;
        }
    }
    return result;
}

int step_write()
{
    return rmtd_write();
}

int step_ioctl()
{
    int result = rmtd_ioctl();
    if (result == 1 && sess.cur_cache_ctrl->answer.status == 'A')
        move_real_view();
    return result;
}

int remote()
{
    if (sess.cur_cmd == nullptr || sess.cur_cmd->step == nullptr) {
        vexd_msg("vexd: INTERNAL ERROR: remote: invalid rmtd_dispatch_code code\n");
        sess.reply_errno = vex_no_errno;
        return 0;
    }
    int result = sess.cur_cmd->step();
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
static int reposition_call(const char *cmd, char *reply, vexd_answer *a)
{
    rmtd_call(cmd, "transaction");
    return rmtd_reply(reply, "transaction", a);
}

/*
 * Reads `pos` bytes forward from the beginning of the file, to put the drive
 * back at the client's position, and drops them.  Each read asks for at most
 * a buffer of whole records, so that no count grows past what one RMT read
 * can carry (an offset past 2 GiB), and a drive, which returns one record a
 * read, is followed record by record.  The position is checked on the way:
 * 1 only when the answers add up to `pos` exactly; a read that comes back
 * empty first (the file ends before the client's position) fails.
 */
static int read_forward(std::int64_t pos)
{
    std::int64_t piece = sess.max_cache_size;
    if (sess.fixed_records && sess.record_size <= sess.max_cache_size)
        piece -= piece % sess.record_size;
    std::int64_t done = 0;
    while (done < pos) {
        std::int64_t want = pos - done < piece ? pos - done : piece;
        char cmd[vexd_short_cmd_area];
        char reply[vexd_reply_area];
        vexd_answer a = {};
        std::snprintf(cmd, sizeof cmd, "R%lld\n", static_cast<long long>(want));
        if (!reposition_call(cmd, reply, &a) || a.status != 'A')
            return 0;
        std::int64_t got = a.number;
        if (got < 0 || got > want)
            abort_framing("transaction");
        if (got == 0)
            return 0;
        cleanout_socket(sess.rmt_fd, static_cast<std::size_t>(got));
        done += got;
    }
    vexd_trace(0, "read forward %lld bytes\n", static_cast<long long>(done));
    return 1;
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
    vexd_answer a;
    std::snprintf(cmd, sizeof cmd, "I%d\n1\n", remote_op);
    if (!reposition_call(cmd, reply, &a) ||
        !(a.status == 'A' || (op == vex_mt_bsf && a.number == vex_err_io)))
        return reposition_failed();
    if (!middle)
        return 1;

    vexd_msg("\nvexd: WARNING: close: unit %s may not be left in the proper\n"
             "position if the tape was not opened at Beginning-Of-File.\n\n",
             sess.unit_name);
    if (!read_forward(sess.pseudo_pos))
        return reposition_failed();
    std::snprintf(cmd, sizeof cmd, "I%d\n%d\n", remote_last, sess.mt_count);
    if (!reposition_call(cmd, reply, &a) || a.status != 'A')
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
        std::int64_t count =
            sess.cmd == vexd_cmd_code::read ? sess.reply_sent : sess.cur_cache_ctrl->answer.number;
        long k = count > 0 ? static_cast<long>(count / sess.record_size) : 0;
        cache_advance(k, sess.cmd == vexd_cmd_code::write);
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
    auto asked = static_cast<std::uint32_t>(sess.req.count);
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

/* A client that keeps sending malformed requests after its open is let go
 * once it passes malformed_most, as a lost client is: what it wrote and was
 * told was written goes to the tape, and the remote is told to close. */
[[noreturn]] static void end_for_malformed()
{
    vexd_msg("vexd: NOTICE: %d malformed requests from vex, session ended\n", sess.malformed_seen);
    record_close("malformed requests");
    if (sess.should_optimize && sess.open_mode == 1 && !sess.write_streaming &&
        sess.ahead_pending == 0 && !dump_cache())
        vexd_msg("vexd: dump_cache: unable to write data to device\n");
    abort_remote_and_exit();
}

/* Serves a request whose step answers it itself (a status): nothing of the
 * cache or of either view of the tape changes, not even which request
 * came before. */
static int own_answer()
{
    sess.rmtd_dispatch_code = sess.prev_dispatch_code;
    if (sess.cur_cmd->step() != 1) {
        handle_internal_error("remote");
        return 0;
    }
    return 1;
}

/* Serves a write while caching: gathered, and written out before it is
 * answered when it fills the cache, so that a failed flush reaches the
 * client as this write's error instead of as a success followed by
 * silence.  1 to go on to the reply, with *flushed set when written out;
 * 0 after the error reply. */
static int cached_write(bool *flushed)
{
    form_cache_reply();
    if (sess.write_sent != 0 || (sess.open_mode == 1 && cache_is_full())) {
        if (!dump_cache()) {
            flush_failed();
            handle_internal_error("dump_cache");
            return 0;
        }
        *flushed = true;
    }
    return 1;
}

int transaction()
{
    sess.prev_dispatch_code = sess.rmtd_dispatch_code;
    trace_state();
    if (get_ctrl() != 1) {
        handle_internal_error("get_ctrl");
        if (sess.device_open && sess.malformed_seen > malformed_most)
            end_for_malformed();
        return 0;
    }
    vexd_cmd_code code = sess.cmd;
    bool read = code == vexd_cmd_code::read;
    /* A read-ahead sent in advance is answered before anything else goes to
     * the remote; for a request that is no read its data just fills the
     * cache, and a failure leaves the cache empty. */
    if ((!read || !sess.should_optimize) && sess.ahead_pending != 0)
        (void)settle_prefetch();
    if (!read || !sess.should_optimize)
        sess.ahead_failed = 0;
    if (sess.cur_cmd->ok_form == vexd_ok_form::own)
        return own_answer();
    /* A read-ahead left in the data pipe is read into cache_data before
     * any request but a cached read, which may hand it on from there. */
    if (!read || !sess.should_optimize)
        cache_take_held();
    if (sess.should_optimize) {
        if (code == vexd_cmd_code::close)
            return cached_close();
        if (code == vexd_cmd_code::ioctl && reset_cache() != 1) {
            handle_internal_error("reset_cache");
            return 0;
        }
    }
    bool cached = sess.should_optimize && (read || code == vexd_cmd_code::write);
    bool flushed = false;
    if (!cached) {
        vexd_trace(0, "calling remote () w/ ctrlbuf %s\n", sess.rmt_ctrlbuf);
        if (remote() != 1) {
            handle_internal_error("remote");
            return 0;
        }
        trace_after_remote();
    } else if (read ? !cached_read() : !cached_write(&flushed)) {
        return 0;
    } else if (read) {
        prefetch_before_reply();
    }
    if (send_reply() != 1) {
        handle_internal_error("send_reply");
        return 0;
    }
    if (!flushed && sess.device_open && sess.should_optimize && !cache_bookkeeping())
        return 0;
    if (read) {
        if (sess.ahead_pending != 0)
            reset_cache_vars(1); /* sent before the reply, which emptied the cache */
        else
            prefetch_cache();
        /* The reply's data is in the socket by now, so the buffer is free:
         * take the answer while the client reads. */
        if (sess.ahead_pending != 0 && settle_prefetch() != 1)
            sess.ahead_failed = sess.reply_errno;
    }
    return 1;
}
