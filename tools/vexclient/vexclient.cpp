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

// Returns 1 once the kernel has taken all n bytes, at once when n is 0. MSG_NOSIGNAL turns a write
// to a closed peer into EPIPE instead of a SIGPIPE that could end the process.
int write_all(int fd, const void *p, std::size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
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

int read_all(int fd, void *p, std::size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t k = read(fd, c, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            // End of stream is no error to read(), which leaves errno alone, so one is set here
            // for callers that print it.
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
    // Declared outside the if because path may point into it until the copy into sun_path.
    char mapped[sizeof(sockaddr_un::sun_path)];
    if (!path) {
        if (orvix_path("/etc/log/.vex", mapped, sizeof mapped) != 0)
            return -1;
        path = mapped;
    }
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof sun.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(sun.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
        // close() may overwrite errno, and the caller needs the reason connect() failed.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int vex_send(int fd, const char *text, const void *data, std::size_t len)
{
    // Zero-filling supplies the NUL padding and keeps stale stack bytes off the socket. A
    // 31-character text plus its NUL fills the packet exactly.
    char pkt[vex_packet] = {};
    std::size_t tl = std::strlen(text);
    if (tl >= vex_packet) {
        errno = EINVAL;
        return 0;
    }
    std::memcpy(pkt, text, tl + 1);
    if (!write_all(fd, pkt, sizeof pkt))
        return 0;
    return len == 0 || write_all(fd, data, len);
}

int vex_recv(int fd, vex_reply *r)
{
    char pkt[vex_packet];
    if (!read_all(fd, pkt, sizeof pkt))
        return 0;
    // The reply may fill all 32 bytes without a NUL; the extra byte in r->text ends the string for
    // strncmp and strtol.
    std::memcpy(r->text, pkt, sizeof pkt);
    r->text[vex_packet] = 0;
    if (std::strncmp(r->text, "OK", 2) == 0)
        r->ok = 1;
    else if (std::strncmp(r->text, "ER", 2) == 0)
        r->ok = 0;
    else {
        errno = EPROTO;
        return 0;
    }
    char *end;
    // "OK512\n" gives value 512 with has_value 1. "OK\n" has no digits, so strtol leaves end at
    // its start: value 0, has_value 0.
    r->value = std::strtol(r->text + 2, &end, 10);
    r->has_value = end != r->text + 2;
    return 1;
}

int vex_open(int fd, const char *unit, int mode, vex_reply *r)
{
    char text[vex_packet + 64];
    int n = std::snprintf(text, sizeof text, "OP%s\n%d\n", unit, mode);
    // The limit is the packet, not the larger local buffer: with a one-digit mode, "OP", two
    // newlines and the digit take 5 bytes, leaving at most 26 for unit.
    if (n < 0 || static_cast<std::size_t>(n) >= vex_packet) {
        errno = ENAMETOOLONG;
        return 0;
    }
    return vex_send(fd, text, nullptr, 0) && vex_recv(fd, r);
}

int vex_read(int fd, void *buf, std::size_t count, vex_reply *r)
{
    char text[vex_packet];
    std::snprintf(text, sizeof text, "RD%zu\n", count);
    if (!vex_send(fd, text, nullptr, 0) || !vex_recv(fd, r))
        return 0;
    // A refusal still counts as a completed exchange. Its value is an error number, so it must not
    // reach the length check or read_all below.
    if (!r->ok)
        return 1;
    // Checked before any data is read, since a larger count would make read_all run past buf.
    if (r->value < 0 || static_cast<unsigned long>(r->value) > count) {
        errno = EPROTO;
        return 0;
    }
    return read_all(fd, buf, static_cast<std::size_t>(r->value));
}

int vex_write(int fd, const void *buf, std::size_t len, vex_reply *r)
{
    char text[vex_packet];
    std::snprintf(text, sizeof text, "WR%zu\n", len);
    // Returning 1 does not mean all len bytes were written; the caller compares r->value with len.
    return vex_send(fd, text, buf, len) && vex_recv(fd, r);
}

int vex_ioctl(int fd, int op, long count, vex_reply *r)
{
    char text[vex_packet];
    // fsf with count 3 becomes "IO268397825\n1\n3\n". With a one-digit op, count has room for 16
    // characters, sign included.
    int n = std::snprintf(text, sizeof text, "IO%ld\n%d\n%ld\n", vex_ioctl_request, op, count);
    if (n < 0 || static_cast<std::size_t>(n) >= vex_packet) {
        errno = EINVAL;
        return 0;
    }
    return vex_send(fd, text, nullptr, 0) && vex_recv(fd, r);
}

int vex_close(int fd, vex_reply *r)
{
    // Takes one reply only. After a refusal that carries a number, vextape calls vex_recv again
    // for the close's own reply.
    return vex_send(fd, "CL\n", nullptr, 0) && vex_recv(fd, r);
}

const char *vex_strerror(long err)
{
    switch (err) {
    case 5:
        return "I/O error on the remote tape host";
    case 6:
        return "unit unknown, or end of file already read";
    case 22:
        return "invalid parameter for this unit or open mode";
    case 134:
        return "connection to the remote tape host lost";
    case 512:
        return "malformed request or internal error in the proxy";
    default:
        return "remote error";
    }
}

int vex_op_by_name(const char *name)
{
    static constexpr struct {
        const char *name;
        int op;
    } ops[] = {{"weof", VEX_WEOF},       {"fsf", VEX_FSF}, {"bsf", VEX_BSF},
               {"fsr", VEX_FSR},         {"bsr", VEX_BSR}, {"rewind", VEX_REWIND},
               {"offline", VEX_OFFLINE}, {"nop", VEX_NOP}};
    for (const auto &o : ops)
        if (std::strcmp(o.name, name) == 0)
            return o.op;
    // Callers must test for a negative result, because 0 is a valid code (VEX_WEOF).
    return -1;
}
