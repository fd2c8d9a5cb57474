// SPDX-License-Identifier: BSD-2-Clause
/*
 * tools/vexclient/vexclient.cpp -- requests and replies of the packet protocol.
 *
 * Every transfer loops until the exact count has moved; a signal interrupting
 * a transfer is retried, since a client has no reason to give up on one.
 */
#include "tools/vexclient/vexclient.h"

#include "platform/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* Send buffer asked for: a request of a 1 MiB write, its packet and room to spare. */
constexpr int vex_send_room = 2 << 20;

// Returns 1 once all n bytes are sent and 0 on failure, the reverse of the usual zero-for-success,
// so that the request functions can chain calls with && and ||.
int write_all(int fd, const void *p, std::size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the calling process.
        ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (k == 0)
                errno = EPIPE;
            return 0;
        }
        c += k;
        n -= static_cast<std::size_t>(k);
    }
    return 1;
}

// The stream keeps no packet boundaries, so a single read may return part of a reply. An end of
// stream before n bytes counts as a failure and is given an errno of its own, since read sets none
// there. With n 0 it succeeds without touching the socket.
int read_all(int fd, void *p, std::size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t k = read(fd, c, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (k == 0)
                errno = ECONNRESET;
            return 0;
        }
        c += k;
        n -= static_cast<std::size_t>(k);
    }
    return 1;
}

} // namespace

int vex_connect(const char *path)
{
    char mapped[sizeof(sockaddr_un::sun_path)];
    if (!path) {
        if (orvix_path("/etc/log/.vex", mapped, sizeof mapped) != 0)
            return -1;
        path = mapped;
    }
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating NUL, which is what lets the strcpy below go
    // unbounded.
    if (std::strlen(path) >= sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(sun.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    /* A write request goes into the socket whole, so the client does not
     * wait for the daemon to take each part of it: every such wait costs a
     * wake-up on both sides.  A host that caps buffers lower keeps its cap. */
    int room = vex_send_room;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
        // close may change errno, and the caller needs the reason connect failed.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The packet always goes out at its full fixed length, because the receiver cannot tell from the
// stream where a shorter one would end. A text that is too long is refused before anything is
// sent, so the connection stays usable.
int vex_send(int fd, const char *text, const void *data, std::size_t len)
{
    char pkt[vex_pkt_len] = {};
    std::size_t tl = std::strlen(text);
    if (tl >= vex_pkt_len) {
        errno = EINVAL;
        return 0;
    }
    std::memcpy(pkt, text, tl + 1);
    if (!write_all(fd, pkt, sizeof pkt))
        return 0;
    // With len 0 data is never looked at, so requests without a payload pass nullptr.
    return len == 0 || write_all(fd, data, len);
}

// A refusal still returns 1 with r->ok 0; callers must test both. Data announced by the reply is
// left in the stream for the caller to take before the next request.
int vex_recv(int fd, vex_reply *r)
{
    char pkt[vex_pkt_len];
    if (!read_all(fd, pkt, sizeof pkt))
        return 0;
    std::memcpy(r->text, pkt, sizeof pkt);
    r->text[vex_pkt_len] = 0;
    if (std::strncmp(r->text, vex_reply_ok, 2) == 0)
        r->ok = 1;
    else if (std::strncmp(r->text, vex_reply_err, 2) == 0)
        r->ok = 0;
    else {
        errno = EPROTO;
        return 0;
    }
    char *end;
    // For "OK512" parsing starts after the two letters and gives 512. Without digits end stays at
    // the start, so value is 0 and has_value 0.
    r->value = std::strtol(r->text + 2, &end, 10);
    r->has_value = end != r->text + 2;
    return 1;
}

int vex_open(int fd, const char *unit, int mode, vex_reply *r)
{
    char text[vex_pkt_len + 64];
    int n = std::snprintf(text, sizeof text, "%s%s\n%d\n", vex_req_open, unit, mode);
    // snprintf returns the length the whole text would have had, so this also catches a unit name
    // that was cut to fit.
    if (n < 0 || static_cast<std::size_t>(n) >= vex_pkt_len) {
        errno = ENAMETOOLONG;
        return 0;
    }
    return vex_send(fd, text, nullptr, 0) && vex_recv(fd, r);
}

// Returns 1 with buf untouched when the read is refused. An OK with value 0 also leaves buf alone;
// vextape takes that as the end of the file.
int vex_read(int fd, void *buf, std::size_t count, vex_reply *r)
{
    char text[vex_pkt_len];
    std::snprintf(text, sizeof text, "%s%zu\n", vex_req_read, count);
    if (!vex_send(fd, text, nullptr, 0) || !vex_recv(fd, r))
        return 0;
    if (!r->ok)
        return 1;
    // This must come before the data is read, as it keeps the peer's count within buf. After this
    // failure the announced bytes are still unread, so the connection is out of step.
    if (r->value < 0 || static_cast<unsigned long>(r->value) > count) {
        errno = EPROTO;
        return 0;
    }
    return read_all(fd, buf, static_cast<std::size_t>(r->value));
}

// An OK reply may carry a count below len; comparing r->value with len is left to the caller.
int vex_write(int fd, const void *buf, std::size_t len, vex_reply *r)
{
    char text[vex_pkt_len];
    std::snprintf(text, sizeof text, "%s%zu\n", vex_req_write, len);
    return vex_send(fd, text, buf, len) && vex_recv(fd, r);
}

int vex_ioctl(int fd, int op, long count, vex_reply *r)
{
    char text[vex_pkt_len];
    int n = std::snprintf(text, sizeof text, "%s%ld\n%d\n%ld\n", vex_req_ioctl, vex_ioctl_req, op,
                          count);
    if (n < 0 || static_cast<std::size_t>(n) >= vex_pkt_len) {
        errno = EINVAL;
        return 0;
    }
    return vex_send(fd, text, nullptr, 0) && vex_recv(fd, r);
}

// Only the request is sent here; the descriptor stays open and remains the caller's to close.
int vex_close(int fd, vex_reply *r)
{
    char text[vex_pkt_len];
    std::snprintf(text, sizeof text, "%s\n", vex_req_close);
    return vex_send(fd, text, nullptr, 0) && vex_recv(fd, r);
}

/* Stores one "key value" line of a status text in *st; unknown keys pass. */
static void status_line(vex_status *st, const char *key, const char *value)
{
    // Built on each call because the entries point into the caller's *st. A new numeric key needs
    // only a field and a row here.
    const struct {
        const char *key;
        long long *field;
    } fields[] = {{"pos", &st->pos},
                  {"records", &st->records},
                  {"bot", &st->bot},
                  {"bof", &st->bof},
                  {"eof", &st->eof},
                  {"past_eof", &st->past_eof},
                  {"cache", &st->cache},
                  {"cached", &st->cached},
                  {"record_size", &st->record_size},
                  {"type", &st->type},
                  {"resid", &st->resid},
                  {"dsreg", &st->dsreg},
                  {"gstat", &st->gstat},
                  {"erreg", &st->erreg},
                  {"fileno", &st->fileno},
                  {"blkno", &st->blkno},
                  {"drive_error", &st->drive_error}};
    if (std::strcmp(key, "drive") == 0) {
        st->drive_known = std::strcmp(value, "linux") == 0;
        return;
    }
    // Takes the rest of the line, blanks included, cut to 127 characters if longer.
    if (std::strcmp(key, "drive_text") == 0) {
        std::snprintf(st->drive_text, sizeof st->drive_text, "%s", value);
        return;
    }
    for (const auto &f : fields)
        if (std::strcmp(key, f.key) == 0) {
            *f.field = std::strtoll(value, nullptr, 10);
            return;
        }
}

int vex_status_get(int fd, vex_status *st, vex_reply *r)
{
    char text[vex_pkt_len];
    std::snprintf(text, sizeof text, "%s\n", vex_req_status);
    if (!vex_send(fd, text, nullptr, 0) || !vex_recv(fd, r))
        return 0;
    if (!r->ok)
        return 1;
    // A length equal to the limit is refused too, so the NUL stored at body[r->value] is always
    // inside the array.
    if (r->value < 0 || static_cast<unsigned long>(r->value) >= vex_status_text_max) {
        errno = EPROTO;
        return 0;
    }
    char body[vex_status_text_max + 1];
    if (!read_all(fd, body, static_cast<std::size_t>(r->value)))
        return 0;
    body[r->value] = '\0';
    vex_status_parse(body, st);
    return 1;
}

// Everything is zeroed first, so a key absent from the text reads as 0 or an empty string.
void vex_status_parse(char *text, vex_status *st)
{
    *st = {};
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line != nullptr;
         line = strtok_r(nullptr, "\n", &save)) {
        // Only the first blank splits: "pos 4096" gives key "pos" and value "4096", while later
        // blanks stay in the value.
        char *blank = std::strchr(line, ' ');
        if (blank == nullptr)
            continue;
        *blank = '\0';
        status_line(st, line, blank + 1);
    }
}

const char *vex_strerror(long err)
{
    switch (err) {
    case vex_err_io:
        return "I/O error on the remote tape host";
    case vex_err_nxio:
        return "unit unknown, or end of file already read";
    case vex_err_inval:
        return "invalid parameter for this unit or open mode";
    case vex_err_lost:
        return "connection to the remote tape host lost";
    case vex_no_errno:
        return "no usable error number: the remote's error has no row in the error map "
               "(/etc/vexerrtab), or the request was malformed";
    default:
        break;
    }
    /* Any other number is the remote's, translated into this host's
     * numbering, so the host's own text names it. */
    if (err > 0 && err <= vex_errno_max)
        return std::strerror(static_cast<int>(err));
    return "remote error";
}

// Names must match exactly, case included; vextape cuts off "=COUNT" beforehand and takes any
// negative result as unknown.
int vex_op_by_name(const char *name)
{
    static constexpr struct {
        const char *name;
        int op;
    } ops[] = {{"weof", vex_mt_weof},    {"fsf", vex_mt_fsf}, {"bsf", vex_mt_bsf},
               {"fsr", vex_mt_fsr},      {"bsr", vex_mt_bsr}, {"rewind", vex_mt_rew},
               {"offline", vex_mt_offl}, {"nop", vex_mt_nop}};
    for (const auto &o : ops)
        if (std::strcmp(o.name, name) == 0)
            return o.op;
    return -1;
}
