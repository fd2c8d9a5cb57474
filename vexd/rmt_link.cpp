/*
 * vexd/rmt_link.cpp -- RMT commands and answers over the remote shell link.
 *
 * Commands are text lines; answers are "A" count newline, or "E" errno
 * newline text newline, 63 bytes at most.  An answer is read line by line
 * after a look at what is waiting, so that nothing after it (read data) is
 * consumed with it.
 */
#include "vexd/rmt_link.h"

#include "vexd/client_proto.h"
#include "vexd/transaction.h"
#include "vexd/vexd_daemon.h"

#include "platform/rcmd.h"
#include "platform/services.h"

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

int rmtd_call(const char *text, const char *where)
{
    vexd_trace(0, "rmtd_call (cmd,ctrlbuf) is (%s,%s)\n", where, text);
    if (!send_info(sess.rmt_fd, text, std::strlen(text))) {
        vexd_msg("vexd: %s: rmtd_call: send_info() failed\n", where);
        abort_rmt("rmtd_call");
    }
    return 1;
}

/* Reads answer bytes into buf from `n` on, up to and including the next
 * newline, but never to `limit` or beyond: whatever is in the socket is
 * looked at first and only the line's bytes are taken, so read data after
 * the answer stays unread.  A failed read aborts the session. */
static void read_line(char *buf, std::size_t &n, std::size_t limit)
{
    while (n < limit) {
        wait_remote(POLLIN);
        ssize_t seen = recv(sess.rmt_fd, buf + n, limit - n, MSG_PEEK);
        /* Nothing to look at (not a socket, end of stream, an error): one
         * byte, whose read reports any failure. */
        std::size_t take = 1;
        if (seen > 0) {
            const void *nl = std::memchr(buf + n, '\n', static_cast<std::size_t>(seen));
            take = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - (buf + n)) + 1
                      : static_cast<std::size_t>(seen);
        }
        if (!get_info(sess.rmt_fd, buf + n, take))
            abort_rmt("rmtd_reply");
        n += take;
        if (buf[n - 1] == '\n')
            return;
    }
}

int rmtd_reply(char *buf, const char *where)
{
    std::size_t n = 0;
    const char *problem = nullptr;
    read_line(buf, n, vexd_reply_read);
    if (n >= vexd_reply_read) {
        problem = "rmtd_reply: too large reply from RMT\n";
    } else if (buf[0] == 'E') {
        read_line(buf, n, vexd_reply_read);
        if (n >= vexd_reply_read)
            problem = "rmtd_reply: too large reply from RMT\n";
    } else if (buf[0] != 'A') {
        problem = "rmtd_reply: invalid reply status from RMT\n";
    }
    /* A NUL would end the answer's text early: its count or number would be
     * read from part of it, and the line copied into the client's reply
     * would lose its newline. */
    if (problem == nullptr && std::memchr(buf, '\0', n) != nullptr)
        problem = "rmtd_reply: NUL byte in reply from RMT\n";
    /* The answer is taken: acknowledge it at once, so that data the server
     * sends after it is not held back waiting for a delayed acknowledgement. */
    if (sess.rmt_tcp)
        rcmd_quickack(sess.rmt_fd);
    if (problem != nullptr)
        vexd_msg("vexd: %s: %s", where, problem);
    buf[n] = '\0';
    vexd_trace(0, "rmtd_reply (%s) got back %s\n", where, buf);
    return problem == nullptr;
}

int rmtd_open()
{
    vexd_trace(0, "rmtd_open(host,ctrlbuf) got (%s,%s)\n", sess.host, sess.rmt_ctrlbuf);
    struct servent *sp = orvix_getservbyname("shell", "tcp");
    if (sp == nullptr) {
        vexd_msg("vexd: rmtd_open: getservbyname: shell/tcp, unknown service\n");
        return 0;
    }
    int port = sp->s_port;
    if (sess.debug_level > 0) {
        std::printf("the service point entry we just got has:\n");
        std::printf("    name %s\n", sp->s_name);
        std::printf("    port %d\n", port);
        std::printf("    proto %s\n", sp->s_proto);
        std::printf("doing rcmd () to host %s\n", sess.host);
        std::fflush(stdout);
    }
    /* rcmd points its host argument at a name buffer of its own. */
    char host[vexd_host_max + 1];
    std::memcpy(host, sess.host, sizeof host);
    char *hostp = host;
    vexd_trace(0, "Going into rcmd () now\n");
    int fd = rcmd_connect(&hostp, port, "daemon", "daemon", sess.rmt_command);
    vexd_trace(0, "Have now come out of rcmd ()\n");
    if (fd < 0) {
        vexd_msg("vexd: rmtd_open: rcmd () failed\n");
        return 0;
    }
    /* Root was needed only for the reserved port of the remote shell call;
     * nothing is served over the link before it is given up. */
    if (!session_drop_privilege()) {
        rcmd_reset_close(fd);
        return 0;
    }
    sess.rmt_fd = fd;
    sess.rmt_tcp = 1;
    rcmd_nodelay(fd);
    rmtd_call(sess.rmt_ctrlbuf, "rmtd_open");
    return rmtd_reply(sess.cur_cache_ctrl->replybuf, "rmtd_open");
}

int rmtd_close()
{
    rmtd_call(sess.rmt_ctrlbuf, "rmtd_close");
    return rmtd_reply(sess.cur_cache_ctrl->replybuf, "rmtd_close");
}

int rmtd_ioctl()
{
    rmtd_call(sess.rmt_ctrlbuf, "rmtd_ioctl");
    return rmtd_reply(sess.cur_cache_ctrl->replybuf, "rmtd_ioctl");
}

int rmtd_read()
{
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    rmtd_call(sess.rmt_ctrlbuf, "read");
    if (!rmtd_reply(e->replybuf, "rmtd_read"))
        return 0;
    if (e->replybuf[0] != 'A')
        return 1;
    int n = vexd_atoi(e->replybuf + 1);
    auto room = static_cast<std::size_t>(sess.cache_data + sess.max_cache_size - e->databuf);
    if (n < 0 || static_cast<std::size_t>(n) > room) {
        /* Waiting for bytes that may never come would wedge the session. */
        vexd_msg("vexd: rmtd_read: read reply announces more data than fits\n");
        abort_framing("rmtd_read");
    }
    e->bufsize = n;
    if (!get_info(sess.rmt_fd, e->databuf, static_cast<std::size_t>(n)))
        abort_rmt("rmtd_read");
    sess.cache_size += static_cast<std::uint32_t>(n);
    return 1;
}

int rmtd_write()
{
    vexd_cache_ctrl *e = sess.cur_cache_ctrl;
    rmtd_call(sess.rmt_ctrlbuf, "write");
    vexd_trace(0, "vexd's write size is %d \n", e->bufsize);
    if (!send_info(sess.rmt_fd, e->databuf, static_cast<std::size_t>(e->bufsize)))
        abort_rmt("rmtd_write");
    if (!rmtd_reply(e->replybuf, "rmtd_write"))
        return 0;
    if (e->replybuf[0] != 'A')
        return 1;
    int n = vexd_atoi(e->replybuf + 1);
    if (n < 0 || n > e->bufsize) {
        vexd_msg("vexd: rmtd_write: write reply acknowledges more than was sent\n");
        return 0;
    }
    e->bufsize = n;
    sess.cache_size -= static_cast<std::uint32_t>(n);
    return 1;
}
