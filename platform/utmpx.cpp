// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/utmpx.cpp -- login records in the glibc x86-64 layout.
 *
 * The record is glibc's struct utmpx: 384 bytes, the line name at offset 8
 * and the user name at offset 44, both 32 bytes and not necessarily ended by
 * a NUL.  The layout is checked at compile time because the file is shared
 * with every other program that writes login records on the host.
 */
#include "platform/utmpx.h"

#include "platform/root.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utmpx.h>

static_assert(sizeof(struct utmpx) == 384, "login record size");
static_assert(offsetof(struct utmpx, ut_line) == 8, "line name offset");
static_assert(offsetof(struct utmpx, ut_user) == 44, "user name offset");
static_assert(sizeof(((struct utmpx *)nullptr)->ut_line) == UTMPX_NAMELEN, "line name size");
static_assert(sizeof(((struct utmpx *)nullptr)->ut_user) == UTMPX_NAMELEN, "user name size");

int orvix_utmpx_open()
{
    char path[PATH_MAX];
    if (orvix_root() == nullptr) {
        if (std::strlen(_PATH_UTMPX) >= sizeof path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::strcpy(path, _PATH_UTMPX);
    } else if (orvix_path("/var/adm/utmpx", path, sizeof path) != 0) {
        return -1;
    }
    return open(path, O_RDONLY | O_CLOEXEC);
}

int orvix_utmpx_next(int fd, orvix_login *rec)
{
    struct utmpx u;
    ssize_t n;
    do
        n = read(fd, &u, sizeof u);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof u))
        return 0;
    std::memcpy(rec->user, u.ut_user, UTMPX_NAMELEN);
    rec->user[UTMPX_NAMELEN] = '\0';
    std::memcpy(rec->line, u.ut_line, UTMPX_NAMELEN);
    rec->line[UTMPX_NAMELEN] = '\0';
    return 1;
}
