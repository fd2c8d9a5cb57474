// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/netaddr.cpp -- address comparison and text.
 */
#include "annald/netaddr.h"

#include <cstring>
#include <netinet/in.h>

int sameaddr(const struct sockaddr_storage *a, const struct sockaddr_storage *b)
{
    if (a->ss_family != b->ss_family)
        return 0;
    switch (a->ss_family) {
    case AF_UNSPEC:
        return 1;
    case AF_INET: {
        const auto *x = reinterpret_cast<const struct sockaddr_in *>(a);
        const auto *y = reinterpret_cast<const struct sockaddr_in *>(b);
        return x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    case AF_INET6: {
        const auto *x = reinterpret_cast<const struct sockaddr_in6 *>(a);
        const auto *y = reinterpret_cast<const struct sockaddr_in6 *>(b);
        return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    default:
        return 0;
    }
}
