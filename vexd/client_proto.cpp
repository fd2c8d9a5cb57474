// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/client_proto.cpp -- the packet protocol spoken with local clients.
 *
 * Reads one 32-byte request, checks it and composes the RMT command for it;
 * sends the 32-byte reply and any data after it, translating remote error
 * numbers into the local numbering.  The command table names, per command,
 * the check that reads its request into the request record (sess.req), the
 * remote step that serves it, and the forms of its replies; nothing after
 * this unit reads the control text again.
 *
 * Results: 1 success; 0 refusal, with the client's error number in
 * sess.reply_errno.  Losing the client never returns (abort_client).
 *
 * Departures from the plain reading, each to keep client input from doing
 * harm:
 *  - every number forwarded to the remote (read and write counts, tape
 *    operation and count, open mode) is the number read here and acted on,
 *    written anew in decimal: none of the client's text goes on to the
 *    remote, so text after a number cannot become RMT commands or data;
 *  - only the decimal open mode (0, 1 or 2) of an open request is forwarded;
 *    any other text after the unit name refuses the open with 22, since it
 *    could otherwise smuggle further RMT commands onto the link; for the
 *    same reason a device path holding a newline refuses the open with 22;
 *  - an open while the device is already open is refused with 22 (one
 *    remote server per session);
 *  - a write with a negative count is refused with 22 and nothing is
 *    discarded: its data length cannot be known;
 *  - a write never lands beyond the end of cache_data, whatever entry is
 *    current;
 *  - a gathered write that would overflow the cache flushes it first instead
 *    of refusing a request the cache could hold after the flush;
 *  - an accepted tape operation always updates mt_op and mt_count, so the
 *    position effects of a rewind or a file spacing also happen uncached;
 *  - a tape operation is sent in the remote vendor's numbering through the
 *    operation map, as the two numbers read from the request; one the map
 *    cannot translate is refused with 22 and nothing is sent;
 *  - a success reply whose copied line would not end within the packet is an
 *    internal error (512), never cut;
 *  - an open that refuses the cache keeps the first entry of the existing
 *    array as its only entry instead of allocating a new one-entry array.
 */
#include "vexd/client_proto.h"

#include "vexd/cache.h"
#include "vexd/errmap.h"
#include "vexd/status.h"
#include "vexd/tapetab.h"
#include "vexd/transaction.h"
#include "vexd/xfer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

/* Sends the reply packet `pkt` and the `count` data bytes after it in as few
 * calls as the socket allows; 1 when all went. */
static int send_with_data(int fd, const char *pkt, const unsigned char *data, std::size_t count)
{
    vexd_trace(8, "send_info in (byte_cnt == %zu)\n", vex_pkt_len + count);
    struct iovec iov[2] = {{const_cast<char *>(pkt), vex_pkt_len},
                           {const_cast<unsigned char *>(data), count}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    std::size_t total = vex_pkt_len + count;
    std::size_t put = 0;
    while (put < total) {
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        put += static_cast<std::size_t>(n);
        /* Skip what went out and go on with the rest. */
        auto left = static_cast<std::size_t>(n);
        while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
            left -= msg.msg_iov[0].iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (msg.msg_iovlen > 0) {
            msg.msg_iov[0].iov_base = static_cast<char *>(msg.msg_iov[0].iov_base) + left;
            msg.msg_iov[0].iov_len -= left;
        }
    }
    vexd_trace(8, "send_info out (byte_cnt == %zu)\n", put);
    if (put == total)
        return 1;
    /* Not a socket (a test's pipe): plain writes do the same. */
    if (put == 0 && errno == ENOTSOCK)
        return send_info(fd, pkt, vex_pkt_len) && send_info(fd, data, count);
    if (sess.debug_level > 0) {
        std::perror("vexd: send_info: write");
        std::fflush(stderr);
    }
    return 0;
}

int send_reply_data(const char *text, const void *data, std::size_t count)
{
    char pkt[vex_pkt_len] = {};
    std::size_t len = std::strlen(text);
    std::memcpy(pkt, text, len < vex_pkt_len - 1 ? len : vex_pkt_len - 1);
    return send_with_data(sess.client_fd, pkt, static_cast<const unsigned char *>(data), count);
}

/* Checks an open request, looks the unit up and decides on the cache. */
static int get_open(vexd_cache_ctrl *e)
{
    if (sess.device_open) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    const char *text = e->ctrlbuf + 2;
    if (host_info(text) != 1) {
        sess.reply_errno = vex_err_nxio;
        return 0;
    }
    /* The operation map is read with the unit it serves, so that its
     * reasons reach the console once per open, not for every connection. */
    sess.op_maps = load_op_maps();
    /* Only one line holding the decimal open mode may follow the unit name. */
    const char *nl = std::strchr(text, '\n');
    const char *mode = nl ? nl + 1 : nullptr;
    if (mode == nullptr || mode[0] < '0' || mode[0] > '2' ||
        !(mode[1] == '\0' || (mode[1] == '\n' && mode[2] == '\0'))) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    int n = std::snprintf(sess.rmt_ctrlbuf, sizeof sess.rmt_ctrlbuf, "O%s\n%d\n",
                          sess.remote_device, mode[0] - '0');
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof sess.rmt_ctrlbuf) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    /* A quoted device path may hold a newline, which would end the open
     * command early and turn the rest into commands of its own. */
    if (std::strchr(sess.remote_device, '\n') != nullptr) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    sess.req.open_mode = mode[0] - '0';
    sess.open_mode = sess.req.open_mode;
    if (sess.should_optimize && sess.open_mode != 2 && sess.fixed_records &&
        sess.record_size >= vexd_min_cached_record)
        return 1;
    sess.optimize_default = 0;
    sess.should_optimize = 0;
    cache_single_entry();
    return 1;
}

/* Writes the gathered data out before a write of `n` bytes is read; 1 done.
 * On failure the gathered data is given up (the write is answered with the
 * flush's error), its `n` bytes are dropped and the open goes on uncached
 * from an empty buffer: 0. */
static int flush_first(std::uint32_t n)
{
    if (dump_cache())
        return 1;
    sess.should_optimize = 0;
    reset_cache_vars(1);
    cleanout_socket(sess.client_fd, n);
    return 0;
}

/* Refuses a write with 22 after dropping its data. */
static int refuse_write(std::uint32_t n)
{
    sess.reply_errno = vex_err_inval;
    cleanout_socket(sess.client_fd, n);
    return 0;
}

/*
 * A request that is malformed (an unknown command, a missing line, another
 * request number): its message, for the first malformed_told of an open;
 * then one line saying the rest go unreported; the one after
 * malformed_most ends the session (abort_malformed), after its reply.  Before
 * an open the session ends after its one request anyway.
 */
static void malformed(const char *text)
{
    if (!sess.device_open) {
        vexd_msg("%s", text);
        return;
    }
    ++sess.malformed_seen;
    if (sess.malformed_seen <= malformed_told)
        vexd_msg("%s", text);
    else if (sess.malformed_seen == malformed_told + 1)
        vexd_msg("vexd: get_ctrl: more malformed requests from vex, not reported\n");
}

/*
 * Checks that the parameter lines of `cmd` end within the request and reads
 * the first number of `params` into *count.  The numbers are read from the
 * client's text, but the command sent on is written anew from them: nothing
 * the client put after a number can reach the remote, and the remote acts on
 * the number checked here.  A read or write command is composed here; a tape
 * operation's is composed once its second number is checked.  1 done; 0
 * with 512 when a line is missing.
 */
static int read_count(const char *params, int lines, int *count)
{
    if (copy_lines(params, sess.rmt_ctrlbuf + 1, sizeof sess.rmt_ctrlbuf - 1, '\n', lines) != 1) {
        malformed("vexd: get_ctrl: too few parameters sent by vex\n");
        sess.reply_errno = vex_no_errno;
        return 0;
    }
    *count = vexd_atoi(params);
    return 1;
}

/* The read or write command for the count checked: its letter and the
 * number, written anew. */
static void compose_count(int count)
{
    std::snprintf(sess.rmt_ctrlbuf, sizeof sess.rmt_ctrlbuf, "%c%d\n", sess.cur_cmd->letter, count);
}

/* Checks a write request and takes its data into the current entry,
 * flushing gathered data first when the cache could not hold it. */
static int get_write(vexd_cache_ctrl *e)
{
    /* Before an open nothing waits for the data: the write gets its one
     * reply and the session ends, whatever the client sends after it. */
    if (!sess.device_open) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    int count = 0;
    if (!read_count(e->ctrlbuf + 2, 1, &count))
        return 0;
    compose_count(count);
    sess.req.count = count;
    auto n = static_cast<std::uint32_t>(count);
    if (count < 0) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    if (n > sess.max_cache_size)
        return refuse_write(n);
    if (sess.fixed_records && n % sess.record_size != 0)
        return refuse_write(n);
    if (sess.open_mode == 0)
        return refuse_write(n);
    if (sess.should_optimize &&
        n + static_cast<std::uint64_t>(sess.cache_size) > sess.max_cache_size) {
        /* The gathered data goes out first; this write then starts an
         * empty cache. */
        if (!flush_first(n))
            return 0;
        e = sess.cur_cache_ctrl;
    }
    std::size_t room = static_cast<std::size_t>(sess.cache_data + sess.max_cache_size - e->databuf);
    if (n > room)
        return refuse_write(n);
    /* Before a write that fills the cache is read, the writes gathered and
     * acknowledged before it go out in a write command of their own and
     * are answered: a client lost inside this write then loses this write
     * only, never what it was told was written. */
    if (sess.should_optimize && sess.open_mode == 1 && sess.cache_size > 0 &&
        e->databuf == sess.cache_data + sess.cache_size && cache_would_fill(n)) {
        if (!flush_first(n))
            return 0;
        e = sess.cur_cache_ctrl;
    }
    /* A write that fills the cache by itself goes on to the remote as it
     * arrives, in one write command. */
    if (sess.should_optimize && sess.open_mode == 1 &&
        e->databuf == sess.cache_data + sess.cache_size && cache_would_fill(n)) {
        if (!stream_write_out(e, n))
            abort_client("get_ctrl");
    } else if (!get_info(sess.client_fd, e->databuf, n)) {
        abort_client("get_ctrl");
    }
    cache_took_write(e, n);
    return 1;
}

/* Checks a read request against the session's records and the client's
 * view of the file. */
static int get_read(vexd_cache_ctrl *e)
{
    int count = 0;
    if (!read_count(e->ctrlbuf + 2, 1, &count))
        return 0;
    compose_count(count);
    sess.req.count = count;
    auto n = static_cast<std::uint32_t>(count);
    if (n > sess.max_cache_size || (sess.fixed_records && n % sess.record_size != 0) ||
        sess.open_mode == 1) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    if (count > 0 && sess.pseudo_at_eof && sess.pseudo_past_eof) {
        sess.reply_errno = vex_err_nxio;
        return 0;
    }
    return 1;
}

/* Checks a tape operation request (its request number, then the operation
 * and its count) and composes the command in the remote's numbering. */
static int get_ioctl(vexd_cache_ctrl *e)
{
    if (vexd_atoi(e->ctrlbuf + 2) != vex_ioctl_req) {
        malformed("vexd: get_ctrl: unsupported ioctl\n");
        sess.reply_errno = vex_no_errno;
        return 0;
    }
    const char *first = std::strchr(e->ctrlbuf + 2, '\n');
    const char *params = first ? first + 1 : e->ctrlbuf + std::strlen(e->ctrlbuf);
    int op = 0;
    if (!read_count(params, 2, &op))
        return 0;
    /* read_count has seen both lines end. */
    const char *nl = std::strchr(params, '\n');
    int op_count = vexd_atoi(nl + 1);
    if (sess.should_optimize && !(op == vex_mt_weof || op == vex_mt_fsf || op == vex_mt_bsf ||
                                  op == vex_mt_rew || op == vex_mt_offl || op == vex_mt_nop)) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    /* The operation goes to the remote in its vendor's numbering, written
     * anew from the numbers acted on here. */
    int remote_op = op;
    if (!map_tape_op(op, &remote_op)) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    std::snprintf(sess.rmt_ctrlbuf, sizeof sess.rmt_ctrlbuf, "I%d\n%d\n", remote_op, op_count);
    sess.req.op = op;
    sess.req.op_count = op_count;
    sess.mt_op = op;
    sess.mt_count = op_count;
    return 1;
}

/* A close: the remote device's close command; the rest of the text is not
 * read. */
static int get_close(vexd_cache_ctrl * /*e*/)
{
    std::snprintf(sess.rmt_ctrlbuf, sizeof sess.rmt_ctrlbuf, "C%s\n", sess.remote_device);
    return 1;
}

/* "SL" is a known name without a remote operation: always refused. */
static int get_sleep(vexd_cache_ctrl * /*e*/)
{
    vexd_msg("vexd: INTERNAL ERROR: get_ctrl: invalid vexd_rmtd_dispatch_code\n");
    sess.reply_errno = vex_no_errno;
    return 0;
}

/* The client command table: each row names its check, its remote step and
 * the form of its replies; a new request is one row and its functions. */
static const vexd_cmd cmd_table[] = {
    {vex_req_read, vexd_cmd_code::read, 'R', get_read, step_read, vexd_ok_form::data,
     vexd_err_form::number},
    {vex_req_write, vexd_cmd_code::write, 'W', get_write, step_write, vexd_ok_form::line,
     vexd_err_form::number},
    {vex_req_ioctl, vexd_cmd_code::ioctl, 'I', get_ioctl, step_ioctl, vexd_ok_form::line,
     vexd_err_form::number},
    {vex_req_open, vexd_cmd_code::open, 'O', get_open, step_open, vexd_ok_form::bare,
     vexd_err_form::number},
    {vex_req_close, vexd_cmd_code::close, 'C', get_close, step_close, vexd_ok_form::bare,
     vexd_err_form::bare},
    {vex_req_sleep, vexd_cmd_code::sleep, 0, get_sleep, nullptr, vexd_ok_form::line,
     vexd_err_form::bare},
    {vex_req_status, vexd_cmd_code::status, 'S', check_status, send_status, vexd_ok_form::own,
     vexd_err_form::number},
};

/* The command table row named by the first two characters of `ctrl`, or
 * null when none is. */
static const vexd_cmd *find_cmd(const char *ctrl)
{
    for (const vexd_cmd &row : cmd_table)
        if (ctrl[0] == row.name[0] && ctrl[1] == row.name[1])
            return &row;
    return nullptr;
}

/* The wait for the next request polls first (xfer.h). */
static vexd_spin request_spin;

int get_ctrl()
{
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    struct pollfd p = {sess.client_fd, POLLIN, 0};
    bool sleeps = spin_poll(&request_spin, &p, 1) == 0;
    if (!get_info(sess.client_fd, e->ctrlbuf, vex_pkt_len))
        abort_client("get_ctrl");
    if (sleeps)
        spin_learn(&request_spin);
    e->ctrlbuf[vex_pkt_len - 1] = '\0';
    vexd_trace(0, "get_ctrl () got vex pckt %s\n", e->ctrlbuf);

    const vexd_cmd *cmd = find_cmd(e->ctrlbuf);
    if (cmd == nullptr) {
        malformed("vexd: get_ctrl: invalid cmd code from vex\n");
        sess.reply_errno = vex_no_errno;
        return 0;
    }
    sess.cur_cmd = cmd;
    sess.cmd = cmd->code;
    sess.rmtd_dispatch_code = cmd->letter;
    sess.rmt_ctrlbuf[0] = cmd->letter;
    return cmd->check(e);
}

/* Moves the client's view after a tape operation's success reply. */
static void move_pseudo_view()
{
    switch (sess.mt_op) {
    case vex_mt_fsf:
        if (sess.mt_count == 0)
            return;
        sess.pseudo_at_bot = 0;
        break;
    case vex_mt_bsf:
        break;
    case vex_mt_rew:
    case vex_mt_offl:
        sess.pseudo_at_bot = 1;
        break;
    default:
        return;
    }
    sess.pseudo_pos = 0;
    sess.pseudo_records = 0;
    sess.pseudo_at_bof = 1;
    sess.pseudo_at_eof = 0;
    sess.pseudo_past_eof = 0;
    sess.should_optimize = sess.optimize_default;
}

/* Sends the success reply of a read: "OK" and the count the client gets
 * (the smaller of the answer's and the one asked for), the data after it,
 * and moves the client's view; a count that is not whole records is an
 * error reply (512) instead. */
static void reply_read(vexd_cache_ctrl *e, char *text, std::size_t size)
{
    int got = vexd_clamp_int(e->answer.number);
    int asked = sess.req.count;
    int n = got < asked ? got : asked;
    if (n < 0)
        n = 0;
    if (sess.fixed_records && static_cast<std::uint32_t>(n) % sess.record_size != 0) {
        std::snprintf(text, size, "%s%d\n", vex_reply_err, vex_no_errno);
        if (!send_packet(sess.client_fd, text))
            abort_client("send_reply");
        return;
    }
    std::snprintf(text, size, "%s%d\n", vex_reply_ok, n);
    auto count = static_cast<std::size_t>(n);
    if (cache_held_reply(e, static_cast<std::uint32_t>(n))) {
        if (!send_with_data(sess.client_fd, text, nullptr, 0) ||
            !datapipe_to(sess.client_fd, count))
            abort_client("send_reply");
    } else if (!send_with_data(sess.client_fd, text, e->databuf, count)) {
        abort_client("send_reply");
    }
    sess.reply_sent = n;
    sess.pseudo_pos += n;
    cache_handed_out(e, static_cast<std::uint32_t>(n));
    sess.bytes_read += n;
    if (n > 0) {
        sess.pseudo_records += sess.fixed_records ? n / sess.record_size : 1;
        sess.pseudo_at_bot = 0;
        sess.pseudo_at_bof = 0;
    }
    if (n < asked)
        sess.pseudo_at_eof = 1;
    if (n == 0 && asked > 0)
        sess.pseudo_past_eof = 1;
}

/* The text of a success reply that carries the answer's line or nothing:
 * 0 when the line would not end within the packet. */
static int ok_text(const vexd_cache_ctrl *e, vexd_ok_form form, char *text, std::size_t size)
{
    std::memcpy(text, vex_reply_ok, 2);
    if (form == vexd_ok_form::bare) {
        text[2] = '\n';
        return 1;
    }
    return copy_lines(e->replybuf + 1, text + 2, size - 2, '\n', 1) >= 0;
}

int send_reply()
{
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    const vexd_cmd *cmd = sess.cur_cmd;
    if (sess.debug_level > 0) {
        std::printf("send_reply () got ctrlbuf as %s\n", e->ctrlbuf);
        std::printf("                  replybuf as %s\n", e->replybuf);
        std::fflush(stdout);
    }
    char text[vex_pkt_len] = {};
    sess.reply_sent = 0;
    if (e->answer.status == 'A') {
        switch (cmd->ok_form) {
        case vexd_ok_form::data:
            reply_read(e, text, sizeof text);
            break;
        case vexd_ok_form::line:
        case vexd_ok_form::bare:
            if (!ok_text(e, cmd->ok_form, text, sizeof text)) {
                vexd_msg("vexd: INTERNAL ERROR: send_reply: reply too long for vex\n");
                sess.reply_errno = vex_no_errno;
                return 0;
            }
            if (!send_packet(sess.client_fd, text))
                abort_client("send_reply");
            if (cmd->code == vexd_cmd_code::ioctl)
                move_pseudo_view();
            if (cmd->code == vexd_cmd_code::write)
                sess.bytes_written += e->answer.number;
            break;
        case vexd_ok_form::own:
            vexd_msg("vexd: INTERNAL ERROR: send_reply:  invalid rmtd_dispatch_code\n");
            return 0;
        }
    } else if (e->answer.status == 'E') {
        switch (cmd->err_form) {
        case vexd_err_form::bare:
            std::snprintf(text, sizeof text, "%s\n", vex_reply_err);
            break;
        case vexd_err_form::number:
            std::snprintf(text, sizeof text, "%s%d\n", vex_reply_err,
                          client_errno(vexd_clamp_int(e->answer.number)));
            break;
        }
        if (!send_packet(sess.client_fd, text))
            abort_client("send_reply");
    } else {
        vexd_msg("vexd: INTERNAL ERROR: send_reply: illegal reply status\n");
        return 0;
    }
    vexd_trace(0, "send_reply () succeeded in sending to vex %s\n", text);
    return 1;
}
