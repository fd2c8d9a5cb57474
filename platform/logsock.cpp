// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/logsock.cpp -- one datagram per message to the system log socket.
 *
 * The socket is opened on first use and kept for the life of the process
 * (close-on-exec, so that no program the process starts inherits it); a send
 * that finds the reader gone reconnects once.  Every send is non-blocking.
 */
#include "platform/logsock.h"

#include "platform/root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

inline constexpr std::size_t log_datagram_max = 1024; /* one message, header included */

static int log_fd = -1; /* connected to the log socket, -1 none yet */

/* Connects the log socket; 1 done, 0 with errno set. */
[[nodiscard]] static int log_connect()
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (orvix_path("/dev/log", addr.sun_path, sizeof addr.sun_path) != 0)
        return 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return 0;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        (void)close(fd);
        errno = err;
        return 0;
    }
    log_fd = fd;
    return 1;
}

int orvix_log_open()
{
    return log_fd >= 0 || log_connect();
}

/* Appends `text` to out[*n..size-1) with control characters as "^X". */
static void append_shown(char *out, std::size_t *n, std::size_t size, const char *text)
{
    for (const char *p = text; *p != '\0' && *n + 1 < size; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            if (*n + 2 >= size)
                break;
            out[(*n)++] = '^';
            out[(*n)++] = static_cast<char>(c == 0x7f ? '?' : c + '@');
        } else {
            out[(*n)++] = static_cast<char>(c);
        }
    }
    out[*n] = '\0';
}

int orvix_log_send(int facility, int level, const char *tag, const char *text)
{
    char msg[log_datagram_max];
    std::time_t now = std::time(nullptr);
    struct tm tm {};
    char stamp[32] = "";
    if (localtime_r(&now, &tm) != nullptr)
        (void)std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    int head = std::snprintf(msg, sizeof msg, "<%d>%s %s[%ld]: ", facility * 8 + (level & 7), stamp,
                             tag, static_cast<long>(getpid()));
    if (head < 0 || static_cast<std::size_t>(head) >= sizeof msg) {
        errno = EMSGSIZE;
        return 0;
    }
    auto n = static_cast<std::size_t>(head);
    append_shown(msg, &n, sizeof msg, text);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (log_fd < 0 && !log_connect())
            return 0;
        if (send(log_fd, msg, n, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(n))
            return 1;
        int err = errno;
        /* A full socket loses this message only; a reader that went away
         * (and may be back) is connected anew, once. */
        if (err != ECONNREFUSED && err != ENOTCONN && err != ENOENT)
            return 0;
        (void)close(log_fd);
        log_fd = -1;
        errno = err;
    }
    return 0;
}
