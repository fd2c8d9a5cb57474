// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/netaddr.h -- comparing and showing the addresses of senders and
 * targets, of either family.
 *
 * Works on socket addresses alone and owns no state.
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
