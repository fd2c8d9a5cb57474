// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/cache.cpp -- cache control entries, read-ahead, gathered writes,
 * flushing and position correction before tape operations.
 *
 * The data never moves between the socket and cache_data except when
 * sliding unread records to the front.  Results are 1 for success and 0 for
 * failure with the client's error number in sess.reply_errno; a failed
 * transfer on the remote link never returns (abort_rmt).
 *
 * Beyond the plain reading: a read-ahead for which no whole record fits any
 * more reads nothing (an "R0" would look like the end of the file), and a
 * failed read-ahead leaves the first entry current, so data already held is
 * still served.  A flush that fails after part of the data was
 * acknowledged drops that part from the cache, so no later flush writes it
 * twice.
 *
 * Every error number a remote failure reply gives here is translated into
 * the local numbering before it is left for the client, as for the replies
 * to the client's own requests.
 *
 * A read cache that the client has emptied sends its next read-ahead right
 * after the reply (prefetch_cache) and takes the answer with the next request
 * (settle_prefetch), so the remote reads and sends while the client is being
 * answered.  The drive then runs up to one more buffer ahead of the client,
 * which the position corrections handle as for any read-ahead.
 *
 * A read-ahead into the empty cache is left in the data pipe (xfer.h) and
 * counted in cache_held: a reply that takes all of it passes it on from
 * there, and everything else that touches the cached bytes (a smaller
 * reply, a slide, emptying the cache) first reads it into cache_data
 * (cache_take_held).
 *
 * The client write that fills the write cache is passed on to the remote as
 * it arrives, behind the gathered data and in the same write command
 * (stream_write_out); dump_cache then only waits for the answer, so the
 * write still gets the flush's outcome as its reply.  A client lost in the
 * middle resets the link: nothing else may follow an incomplete command.
 */
#include "vexd/cache.h"

#include "vexd/errmap.h"
#include "vexd/rmt_link.h"
#include "vexd/transaction.h"
#include "vexd/xfer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

long cache_index(const vexd_cache_ctrl *e)
{
    return static_cast<long>(e - sess.cache_ctrl);
}

void cache_allocate()
{
    sess.cache_data = static_cast<unsigned char *>(std::malloc(sess.max_cache_size));
    if (sess.cache_data == nullptr) {
        std::perror("vexd: main: malloc");
        std::exit(1);
    }
    sess.do_ahead_amt = sess.max_cache_size / vexd_min_cached_record;
    if (sess.do_ahead_amt < vexd_min_ahead)
        sess.do_ahead_amt = vexd_min_ahead;
    sess.cache_ctrl =
        static_cast<vexd_cache_ctrl *>(std::calloc(sess.do_ahead_amt, sizeof(vexd_cache_ctrl)));
    if (sess.cache_ctrl == nullptr) {
        std::perror("vexd: main: malloc");
        std::exit(1);
    }
    sess.cur_cache_ctrl = sess.cache_ctrl;
    sess.cache_held = 0;
    datapipe_open(sess.max_cache_size);
    reset_cache_vars(0);
}

void cache_release()
{
    datapipe_close();
    sess.cache_held = 0;
    std::free(sess.cache_data);
    std::free(sess.cache_ctrl);
    sess.cache_data = nullptr;
    sess.cache_ctrl = nullptr;
    sess.cur_cache_ctrl = nullptr;
    sess.max_cache_ctrl = nullptr;
}

void cache_single_entry()
{
    sess.do_ahead_amt = 1;
    sess.cur_cache_ctrl = sess.cache_ctrl;
    sess.max_cache_ctrl = sess.cache_ctrl;
    sess.cache_ctrl[0].databuf = sess.cache_data;
}

void cache_take_held()
{
    std::uint32_t n = sess.cache_held;
    if (n == 0)
        return;
    sess.cache_held = 0;
    if (!datapipe_read(sess.cache_data, n)) {
        vexd_msg("vexd: INTERNAL ERROR: read-ahead data lost in the data pipe\n");
        abort_rmt("cache_take_held");
    }
}

int cache_held_reply(const vexd_cache_ctrl *e, std::uint32_t n)
{
    if (sess.cache_held != 0 && sess.cache_held == n && e->databuf == sess.cache_data)
        return 1;
    cache_take_held();
    return 0;
}

void cache_took_write(vexd_cache_ctrl *e, std::uint32_t n)
{
    sess.cache_size += n;
    e->bufsize = static_cast<int>(n);
}

void cache_handed_out(vexd_cache_ctrl *e, std::uint32_t n)
{
    if (sess.cache_held == n && e->databuf == sess.cache_data)
        sess.cache_held = 0;
    sess.cache_size -= n;
    e->bufsize -= static_cast<int>(n);
}

void cache_received(vexd_cache_ctrl *e, std::uint32_t n)
{
    e->bufsize = static_cast<int>(n);
    sess.cache_size += n;
}

void cache_written(vexd_cache_ctrl *e, std::uint32_t n)
{
    e->bufsize = static_cast<int>(n);
    sess.cache_size -= n;
}

void cache_advance(long k, bool write)
{
    long idx = cache_index(sess.cur_cache_ctrl) + k;
    long last = static_cast<long>(sess.do_ahead_amt) - 1;
    sess.cur_cache_ctrl = sess.cache_ctrl + (idx < last ? idx : last);
    if (write)
        sess.cur_cache_ctrl->databuf = sess.cache_data + sess.cache_size;
}

void cache_mark_drained()
{
    sess.cur_cache_ctrl->bufsize = 0;
}

void reset_cache_vars(int keep)
{
    cache_take_held();
    vexd_cache_ctrl *first = sess.cache_ctrl;
    vexd_cache_ctrl *cur = sess.cur_cache_ctrl;
    if (sess.debug_level > 0) {
        std::printf("reset_cache_vars (%d)\n", keep);
        if (keep) {
            std::printf("\tctrlbuf is %s\n", cur->ctrlbuf);
            std::printf("\treplybuf is %s\n", cur->replybuf);
        }
        std::fflush(stdout);
    }
    if (keep && cur != first) {
        std::memcpy(first->ctrlbuf, cur->ctrlbuf, sizeof first->ctrlbuf);
        std::memcpy(first->replybuf, cur->replybuf, sizeof first->replybuf);
        first->answer = cur->answer;
    }
    sess.cur_cache_ctrl = first;
    sess.max_cache_ctrl = first;
    sess.cache_size = 0;
    first->bufsize = 0;
    first->databuf = sess.cache_data;
}

int cache_is_empty()
{
    if (sess.debug_level > 1) {
        std::printf("cache_is_empty () has :\n");
        std::printf("\t_cache_size == %u\n", sess.cache_size);
        std::printf("\t_max_cache_ctrl == %ld\n", vexd_trace_addr(sess.max_cache_ctrl));
        std::printf("\t_cur_cache_ctrl == %ld\n", vexd_trace_addr(sess.cur_cache_ctrl));
    }
    int empty = sess.cache_size == 0;
    vexd_trace(0, "cache_is_empty () returned == %d\n", empty);
    return empty;
}

static std::uint32_t full_limit();

int cache_is_full()
{
    std::uint32_t limit = full_limit();
    int full = cache_index(sess.cur_cache_ctrl) >= static_cast<long>(sess.do_ahead_amt) - 1 ||
               sess.cache_size > limit;
    if (sess.debug_level > 0) {
        std::printf("cache_is_full () == %d\n", full);
        if (sess.debug_level > 1) {
            std::printf("\tcache size == %u\n", sess.cache_size);
            std::printf("\tmax cache size == %u\n", sess.max_cache_size);
            std::printf("\tcache ctrl == %ld\n", vexd_trace_addr(sess.cur_cache_ctrl));
            std::printf("\tdo ahead amt == %u\n", sess.do_ahead_amt);
        }
        std::fflush(stdout);
    }
    return full;
}

static void trace_load_entry()
{
    if (sess.debug_level <= 0)
        return;
    std::printf("load_cache () has :\n");
    std::printf("\t\tcache_size was %u\n", sess.cache_size);
    std::printf("\t\treal_at_bot was %d\n", sess.real_at_bot);
    std::printf("\t\treal_at_bof was %d\n", sess.real_at_bof);
    std::printf("\t\treal_at_eof was %d\n", sess.real_at_eof);
    std::printf("\t\tmax_cache_size was %u\n", sess.max_cache_size);
    std::printf("\t\tdo_ahead_amt was %u\n", sess.do_ahead_amt);
    std::fflush(stdout);
}

static void trace_load_done()
{
    if (sess.debug_level <= 0)
        return;
    std::printf("load_cache () cache_size became %u\n", sess.cache_size);
    std::printf("              real_pos became %lld\n", static_cast<long long>(sess.real_pos));
    std::printf("              real_at_bot became %d\n", sess.real_at_bot);
    std::printf("              real_at_bof became %d\n", sess.real_at_bof);
    std::printf("              real_at_eof became %d\n", sess.real_at_eof);
    std::printf("              %u sb equal to %d\n", sess.cache_size, sess.cache_ctrl[0].bufsize);
    std::fflush(stdout);
}

/* The entry's answer becomes a success with `count`, as text and record. */
static void set_answer(vexd_cache_ctrl *e, std::int64_t count)
{
    std::snprintf(e->replybuf, sizeof e->replybuf, "A%lld\n", static_cast<long long>(count));
    e->answer.status = 'A';
    e->answer.number = count;
}

static void set_count(vexd_cache_ctrl *e, std::uint32_t count)
{
    e->bufsize = static_cast<int>(count);
    set_answer(e, count);
}

/* Fails a read-ahead: the first entry, which holds any data left, is current again. */
static int load_failed(std::uint32_t err)
{
    sess.reply_errno = err;
    sess.cur_cache_ctrl = sess.cache_ctrl;
    return 0;
}

static int load_answer(vexd_cache_ctrl *start, std::uint32_t cached, std::uint32_t asked);

/* Takes the `got` data bytes of a read-ahead's answer into start's databuf.
 * A whole buffer read into an empty cache is left in the data pipe
 * (cache_held), from which a reply that takes it all hands it on uncopied;
 * anything else is read into cache_data. */
static void take_data(vexd_cache_ctrl *start, std::uint32_t cached, std::uint32_t got)
{
    long moved = 0;
    if (cached == 0 && start == sess.cache_ctrl && sess.cache_held == 0)
        moved = datapipe_from_remote(got);
    else
        cache_take_held();
    if (moved < 0)
        abort_rmt("load_cache");
    auto in_pipe = static_cast<std::uint32_t>(moved);
    if (in_pipe == got) {
        sess.cache_held = got;
        return;
    }
    if (in_pipe > 0 && !datapipe_read(start->databuf, in_pipe))
        abort_rmt("load_cache");
    if (!get_info(sess.rmt_fd, start->databuf + in_pipe, got - in_pipe))
        abort_rmt("load_cache");
}

int load_cache(vexd_cache_ctrl *start, unsigned char *data, std::uint32_t cached)
{
    trace_load_entry();
    if (sess.real_at_eof)
        return 1;
    long start_idx = cache_index(start);
    std::uint32_t records = 0;
    if (sess.fixed_records) {
        if (start_idx >= static_cast<long>(sess.do_ahead_amt))
            return 1; /* every entry is in use */
        std::uint32_t room = (sess.max_cache_size - cached) / sess.record_size;
        auto left = static_cast<std::uint32_t>(sess.do_ahead_amt - start_idx);
        records = room < left ? room : left;
        if (records == 0)
            return 1;
    }
    sess.cur_cache_ctrl = start;
    start->databuf = data;
    start->bufsize = 0;
    if (!sess.fixed_records) {
        vexd_msg("vexd: INTERNAL ERROR: old code section hit\n");
        return load_failed(vex_no_errno);
    }
    std::uint32_t asked = records * sess.record_size;
    char cmd[vexd_short_cmd_area];
    std::snprintf(cmd, sizeof cmd, "R%u\n", asked);
    rmtd_call(cmd, "load_cache");
    return load_answer(start, cached, asked);
}

/* Takes the answer to a read-ahead of `asked` bytes into the entries from
 * `start` on (its databuf already set), `cached` bytes being held before. */
static int load_answer(vexd_cache_ctrl *start, std::uint32_t cached, std::uint32_t asked)
{
    long start_idx = cache_index(start);
    char reply[vexd_reply_area];
    vexd_answer a;
    if (!rmtd_reply(reply, "load_cache", &a))
        return load_failed(5);
    if (a.status == 'E')
        return load_failed(static_cast<std::uint32_t>(client_errno(vexd_clamp_int(a.number))));
    std::int64_t got_i = a.number;
    if (got_i < 0 || got_i > static_cast<std::int64_t>(asked)) {
        vexd_msg("vexd: load_cache: read-ahead reply announces more than was asked\n");
        abort_framing("load_cache");
    }
    auto got = static_cast<std::uint32_t>(got_i);

    if (got == 0) {
        set_count(start, 0);
        sess.max_cache_ctrl = start;
        sess.real_at_eof = 1;
    } else {
        if (got < asked)
            sess.real_at_eof = 1;
        sess.real_at_bot = 0;
        sess.real_at_bof = 0;
        sess.real_pos += got_i;

        /* The records lie back to back from the start entry on, so the whole
         * answer is read in one go and then spread over the entries. */
        take_data(start, cached, got);
        vexd_cache_ctrl *end = sess.cache_ctrl + sess.do_ahead_amt;
        vexd_cache_ctrl *e = start;
        vexd_cache_ctrl *last = start;
        std::uint32_t rest = got;
        while (rest >= sess.record_size) {
            set_count(e, rest);
            if (e + 1 < end)
                e[1].databuf = e->databuf + sess.record_size;
            rest -= sess.record_size;
            last = e++;
        }
        if (rest != 0) {
            set_count(e, rest);
            last = e;
        }
        sess.max_cache_ctrl = last;

        if (start != sess.cache_ctrl) {
            for (vexd_cache_ctrl *o = sess.cache_ctrl; o < start; ++o)
                set_count(o, static_cast<std::uint32_t>(o->bufsize) + got);
            vexd_trace(0, "\tupdated %ld old cache entries\n", start_idx);
        }
    }
    sess.cache_size = cached + got;
    sess.cur_cache_ctrl = sess.cache_ctrl;
    trace_load_done();
    return 1;
}

int slide_cache()
{
    vexd_cache_ctrl *first = sess.cache_ctrl;
    long n = cache_index(sess.max_cache_ctrl) - cache_index(sess.cur_cache_ctrl) + 1;
    if (sess.debug_level > 0) {
        std::printf("slide_cache () sliding %ld cache entries\n", n);
        std::printf("\tcur_cache_ctrl ptr is %ld\n", vexd_trace_addr(sess.cur_cache_ctrl));
        std::printf("\tmax_cache_ctrl ptr is %ld\n", vexd_trace_addr(sess.max_cache_ctrl));
        std::printf("\tentry size is %zu\n", sizeof(vexd_cache_ctrl));
        std::fflush(stdout);
    }
    if (sess.cur_cache_ctrl == first)
        return 1;
    cache_take_held();
    if (n <= 0) {
        vexd_trace(0, "     RESETTING cache_size from %u to %d via reset_cache_vars\n",
                   sess.cache_size, 0);
        reset_cache_vars(1);
        return 1;
    }
    vexd_cache_ctrl *src = sess.cur_cache_ctrl;
    for (long i = 0; i < n; ++i, ++src) {
        vexd_cache_ctrl *dst = first + i;
        unsigned char *old = src->databuf;
        *dst = *src;
        dst->databuf = sess.cache_data + static_cast<std::size_t>(i) * sess.record_size;
        std::size_t bytes = static_cast<std::uint32_t>(src->bufsize) < sess.record_size
                                ? static_cast<std::size_t>(src->bufsize)
                                : sess.record_size;
        std::memmove(dst->databuf, old, bytes);
        if (sess.debug_level > 1) {
            if (i == 0)
                std::printf("\tslid entry number ...\n0 ");
            else
                std::printf("%ld ", i);
            if (sess.debug_level > 2)
                std::printf("src(%ld,%ld)  dst(%ld,%ld)\n", vexd_trace_addr(src),
                            vexd_trace_addr(old), vexd_trace_addr(dst),
                            vexd_trace_addr(dst->databuf));
        }
    }
    sess.max_cache_ctrl = first + n - 1;
    sess.cur_cache_ctrl = first;
    if (sess.debug_level > 0) {
        std::printf("\nslide_cache () slid %ld entries and left first entry as :\n", n);
        std::printf("\tbufsize %d\n", first->bufsize);
        std::printf("\tctrlbuf %s\n", first->ctrlbuf);
        std::printf("and the last entry as :\n");
        std::printf("\tbufsize %d\n", sess.max_cache_ctrl->bufsize);
        std::printf("\tctrlbuf %s\n", sess.max_cache_ctrl->ctrlbuf);
        std::printf("\tcache size == %u\n", sess.cache_size);
        std::fflush(stdout);
    }
    return 1;
}

int form_cache_reply()
{
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    int asked = sess.req.count;
    std::uint32_t count = static_cast<std::uint32_t>(asked);
    if (sess.cmd == vexd_cmd_code::read && static_cast<std::uint32_t>(e->bufsize) < count)
        count = static_cast<std::uint32_t>(e->bufsize);
    set_answer(e, static_cast<int>(count));
    if (sess.debug_level > 0) {
        std::printf("form_cache_reply () ctrlbufsize && databufsize are ");
        std::printf("%d && %d\n", asked, e->bufsize);
        std::printf("\tformed reply pckt == %s", e->replybuf);
        if (sess.debug_level > 1)
            std::printf("\tvexd_cache_ctrl ptr is %ld\n", vexd_trace_addr(e));
        std::fflush(stdout);
    }
    return 1;
}

/* Fails a flush after `done` bytes were acknowledged: those bytes are on the
 * tape, so they leave the cache and only the rest is kept for a later flush. */
static int dump_failed(std::uint32_t done, std::uint32_t err)
{
    if (done > 0) {
        /* The place of the next gathered write follows the data it ends. */
        vexd_cache_ctrl *e = sess.cur_cache_ctrl;
        bool at_end = e->databuf == sess.cache_data + sess.cache_size;
        std::memmove(sess.cache_data, sess.cache_data + done, sess.cache_size - done);
        sess.cache_size -= done;
        if (at_end)
            e->databuf = sess.cache_data + sess.cache_size;
    }
    sess.reply_errno = err;
    return 0;
}

static std::uint32_t full_limit()
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sess.max_cache_size) * 7 / 8);
}

int cache_would_fill(std::uint32_t n)
{
    return cache_index(sess.cur_cache_ctrl) >= static_cast<long>(sess.do_ahead_amt) - 1 ||
           static_cast<std::uint64_t>(sess.cache_size) + n > full_limit();
}

inline constexpr std::size_t stream_piece = 262144; /* client bytes forwarded per read */

int stream_write_out(vexd_cache_ctrl *e, std::uint32_t n)
{
    std::uint32_t total = sess.cache_size + n;
    char cmd[vexd_short_cmd_area];
    std::snprintf(cmd, sizeof cmd, "W%u\n", total);
    vexd_trace(0, "dump_cache () dumping %u bytes as they come\n", total);
    vexd_trace(0, "rmtd_call (cmd,ctrlbuf) is (%s,%s)\n", "dump_cache", cmd);
    sess.write_streaming = 1;
    if (!send_info(sess.rmt_fd, cmd, std::strlen(cmd)) ||
        !send_info(sess.rmt_fd, sess.cache_data, sess.cache_size))
        abort_rmt("dump_cache");
    std::uint32_t got = 0;
    while (got < n) {
        std::size_t want = n - got < stream_piece ? n - got : stream_piece;
        ssize_t k = read(sess.client_fd, e->databuf + got, want);
        if (k <= 0)
            return 0;
        if (!send_info(sess.rmt_fd, e->databuf + got, static_cast<std::size_t>(k)))
            abort_rmt("dump_cache");
        got += static_cast<std::uint32_t>(k);
    }
    sess.write_streaming = 0;
    sess.write_sent = total;
    return 1;
}

static int write_gathered();

/* The data written here was acknowledged to the client: while it is being
 * sent, a client that hangs up does not end the session (xfer's
 * wait_remote), so what the client was told was written reaches the tape. */
int dump_cache()
{
    unsigned char was = sess.flushing;
    sess.flushing = 1;
    int r = write_gathered();
    sess.flushing = was;
    return r;
}

static int write_gathered()
{
    vexd_trace(0, "dump_cache () dumping %u bytes\n", sess.cache_size);
    std::uint32_t done = 0;
    while (done < sess.cache_size) {
        std::uint32_t rest = sess.cache_size - done;
        if (sess.write_sent == rest) {
            /* stream_write_out has sent this command and its data already. */
            sess.write_sent = 0;
        } else {
            char cmd[vexd_short_cmd_area];
            std::snprintf(cmd, sizeof cmd, "W%u\n", rest);
            vexd_trace(0, "rmtd_call (cmd,ctrlbuf) is (%s,%s)\n", "dump_cache", cmd);
            if (!send_info(sess.rmt_fd, cmd, std::strlen(cmd)) ||
                !send_info(sess.rmt_fd, sess.cache_data + done, rest))
                abort_rmt("dump_cache");
        }
        char reply[vexd_reply_area];
        vexd_answer a;
        if (!rmtd_reply(reply, "dump_cache", &a))
            return dump_failed(done, 5);
        if (a.status == 'E')
            return dump_failed(done,
                               static_cast<std::uint32_t>(client_errno(vexd_clamp_int(a.number))));
        std::int64_t acked = a.number;
        /* More acknowledged than was sent: the remote counts another
         * stream than ours, and nothing it says can be trusted any more. */
        if (acked < 0 || acked > static_cast<std::int64_t>(rest)) {
            vexd_msg("vexd: dump_cache: write reply acknowledges more than was sent\n");
            abort_framing("dump_cache");
        }
        /* No progress: the remote took nothing, so writing again would loop. */
        if (acked == 0)
            return dump_failed(done, 5);
        done += static_cast<std::uint32_t>(acked);
    }
    vexd_trace(0, "dump_cache () completed error free\n");
    reset_cache_vars(1);
    return 1;
}

/* Finishes reset_cache: empties the cache and traces the result. */
static int reset_done(int result)
{
    reset_cache_vars(1);
    if (sess.debug_level > 0) {
        std::printf("reset_cache has cur ctrlbuf as %s\n", sess.cur_cache_ctrl->ctrlbuf);
        std::printf("reset_cache () ret-ed %d\n", result);
        std::printf("reset_cache () reset-ed %d\n", 1);
        std::fflush(stdout);
    }
    return result;
}

int reset_cache()
{
    sess.reply_errno = vex_no_errno;
    if (sess.open_mode == 1)
        return reset_done(dump_cache());

    int fix = 0;
    switch (sess.mt_op) {
    case vex_mt_rew:
    case vex_mt_offl:
    case vex_mt_nop:
        return 1;
    case vex_mt_fsf:
        if (sess.mt_count == 0)
            return 1;
        if (sess.real_at_eof && !sess.pseudo_at_eof)
            fix = vex_mt_bsf;
        else if (!sess.real_at_eof && sess.pseudo_at_eof)
            fix = vex_mt_fsf;
        else
            return 1;
        break;
    case vex_mt_bsf:
        if (sess.mt_count == 0 && !sess.real_at_eof && !sess.pseudo_at_eof)
            return 1;
        if ((!sess.real_at_bof && sess.pseudo_at_bof) || (sess.real_at_eof && !sess.pseudo_at_eof))
            fix = vex_mt_bsf;
        else if (sess.real_at_bof && !sess.pseudo_at_bof)
            fix = vex_mt_fsf;
        else
            return 1;
        break;
    default:
        vexd_msg("vexd: INTERNAL ERROR: ioctl-O_RDONLY conflict\n");
        return 0;
    }

    /* A correction the remote's numbering cannot express is not made, and
     * the cache stays as it is: nothing has moved. */
    int remote_fix = fix;
    if (!map_tape_op(fix, &remote_fix)) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    char cmd[vexd_short_cmd_area];
    std::snprintf(cmd, sizeof cmd, "I%d\n1\n", remote_fix);
    rmtd_call(cmd, "reset_cache");
    char reply[vexd_reply_area];
    vexd_answer a;
    int result = 0;
    bool moved = false;
    if (rmtd_reply(reply, "reset_cache", &a)) {
        if (a.status == 'A') {
            result = 1;
            moved = true;
        } else if (sess.mt_op == vex_mt_bsf && a.number == vex_err_io) {
            moved = true;
        } else {
            sess.reply_errno = static_cast<std::uint32_t>(client_errno(vexd_clamp_int(a.number)));
        }
    }
    if (moved) {
        sess.real_pos = 0;
        sess.real_at_bof = 1;
        sess.real_at_eof = 0;
        if (sess.mt_op == vex_mt_fsf)
            sess.real_at_bot = 0;
    }
    return reset_done(result);
}

/* Sends the read-ahead of a whole buffer; the answer is pending. */
static void send_read_ahead()
{
    std::uint32_t records = sess.max_cache_size / sess.record_size;
    if (records > sess.do_ahead_amt)
        records = sess.do_ahead_amt;
    if (records == 0)
        return;
    std::uint32_t asked = records * sess.record_size;
    char cmd[vexd_short_cmd_area];
    std::snprintf(cmd, sizeof cmd, "R%u\n", asked);
    vexd_trace(0, "prefetch_cache () asking for %u bytes ahead\n", asked);
    rmtd_call(cmd, "load_cache");
    sess.ahead_pending = asked;
}

/* Whether a read-ahead may be sent in advance now. */
static bool ahead_allowed()
{
    return sess.ahead_pending == 0 && sess.device_open && sess.should_optimize &&
           sess.open_mode == 0 && sess.fixed_records && !sess.real_at_eof;
}

void prefetch_cache()
{
    if (!ahead_allowed() || sess.cache_size != 0)
        return;
    reset_cache_vars(1);
    send_read_ahead();
}

void prefetch_before_reply()
{
    const vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    /* The reply carries e's count: it empties the cache only when that is
     * everything held and whole records (else it becomes an error reply). */
    if (!ahead_allowed() || e->answer.status != 'A' || sess.cache_size == 0 ||
        e->answer.number != static_cast<std::int64_t>(sess.cache_size) ||
        sess.cache_size % sess.record_size != 0)
        return;
    send_read_ahead();
}

int settle_prefetch()
{
    std::uint32_t asked = sess.ahead_pending;
    if (asked == 0)
        return 1;
    sess.ahead_pending = 0;
    trace_load_entry();
    vexd_cache_ctrl *first = sess.cache_ctrl;
    first->databuf = sess.cache_data;
    first->bufsize = 0;
    return load_answer(first, 0, asked);
}
