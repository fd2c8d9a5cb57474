// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/svcmgr.cpp -- passed sockets and readiness notices of the
 * service manager (systemd's protocols, spoken without its library).
 *
 * Results: counts and 0/1 answers; orvix_notify 0 or -1 with errno.  A
 * malformed variable is treated as one that is not set.
 */
#include "platform/svcmgr.h"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* Most descriptors taken from a service manager: far more than any daemon here listens on. */
inline constexpr int MAXPASSED = 64;

struct sockaddr_un notifyaddr; /* the notification socket's address */
socklen_t notifylen;           /* its length; 0 when there is none */

/* Reads a whole decimal number; 0 when `s` is not one. */
[[nodiscard]] int number(const char *s, long *v)
{
    const char *end = s + std::strlen(s);
    auto r = std::from_chars(s, end, *v);
    return s != end && r.ec == std::errc() && r.ptr == end;
}

} // namespace

int orvix_listen_fds()
{
    const char *pidtext = secure_getenv("LISTEN_PID");
    const char *fdstext = secure_getenv("LISTEN_FDS");
    long pid = 0;
    long fds = 0;
    int ok = pidtext != nullptr && fdstext != nullptr && number(pidtext, &pid) &&
             number(fdstext, &fds) && pid == static_cast<long>(getpid()) && fds > 0 &&
             fds <= MAXPASSED;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ok)
        return 0;
    for (int fd = LISTEN_FDS_START; fd < LISTEN_FDS_START + fds; fd++) {
        int fl = fcntl(fd, F_GETFD);
        if (fl != -1)
            (void)fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
    return static_cast<int>(fds);
}

int orvix_is_unix_dgram(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM)
        return 0;
    struct sockaddr_storage ss {};
    len = sizeof ss;
    return getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0 &&
           ss.ss_family == AF_UNIX;
}

int orvix_notify_init()
{
    const char *name = secure_getenv("NOTIFY_SOCKET");
    notifylen = 0;
    if (name == nullptr)
        return 0;
    std::size_t n = std::strlen(name);
    if (n >= 2 && n < sizeof notifyaddr.sun_path && (name[0] == '/' || name[0] == '@')) {
        notifyaddr = {};
        notifyaddr.sun_family = AF_UNIX;
        std::memcpy(notifyaddr.sun_path, name, n);
        if (name[0] == '@')
            notifyaddr.sun_path[0] = '\0'; /* an abstract name */
        notifylen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n +
                                           (name[0] == '/' ? 1 : 0));
    }
    unsetenv("NOTIFY_SOCKET");
    return notifylen != 0;
}

int orvix_notify(const char *state)
{
    if (notifylen == 0) {
        errno = ENOTCONN;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    std::size_t len = std::strlen(state);
    ssize_t n = sendto(fd, state, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const struct sockaddr *>(&notifyaddr), notifylen);
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(len)) {
        errno = n < 0 ? err : EMSGSIZE;
        return -1;
    }
    return 0;
}
