// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/netaddr.h -- comparing and showing the addresses of senders and
 * targets, of either family.
 *
 * Keeps the addresses of this host's interfaces in `ann` (selfaddrs).
 */
#pragma once

#include <cstddef>
#include <sys/socket.h>

/*
 * Do `a` and `b` name the same host?  Both of family AF_UNSPEC (this
 * host's own messages) count as the same; otherwise the families and the
 * addresses must be equal, the ports are not looked at.
 */
[[nodiscard]] int sameaddr(const struct sockaddr_storage *a, const struct sockaddr_storage *b);

/*
 * Copies address `src` into `dst`: only as much as its family uses (the
 * rest of `dst` is left as it was), so that the copy made for every message
 * stays short; an unknown family is copied whole.
 */
void copyaddr(struct sockaddr_storage *dst, const struct sockaddr_storage *src);

/* Reads the addresses of this host's interfaces into `ann` (at start and on every re-read). */
void learnselfaddrs();

/*
 * Is `a` an address of this host: 127.0.0.0/8, ::1, an IPv4 loopback
 * address mapped into IPv6, or the address of one of its interfaces?
 */
[[nodiscard]] int isselfaddr(const struct sockaddr_storage *a);
