// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/utmpx.h -- the login records: who is logged in on which terminal.
 *
 * Under a system root the records are read from "$ORVIX_ROOT/var/adm/utmpx",
 * otherwise from the host's own login-record file.  Only two fields of a
 * record are ever used: the user name and the terminal line name (relative
 * to "/dev").
 */
#pragma once

#include <cstddef>

/* Longest user or line name a record can hold. */
inline constexpr std::size_t UTMPX_NAMELEN = 32;

/* The two fields of one login record, each NUL-terminated. */
struct orvix_login {
    char user[UTMPX_NAMELEN + 1]; /* login name; empty for an unused slot */
    char line[UTMPX_NAMELEN + 1]; /* terminal name under /dev, e.g. "pts/3" */
};

/* Opens the login-record file read-only; a descriptor, or -1 with errno set. */
[[nodiscard]] int orvix_utmpx_open();

/*
 * Reads the next record from `fd` into `rec`.  Returns 1 for a whole record,
 * 0 at the end of the file or when a read yields less than a record.
 */
[[nodiscard]] int orvix_utmpx_next(int fd, orvix_login *rec);
