// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/netaddr.cpp -- address comparison and the addresses of this host.
 */
#include "annald/netaddr.h"

#include "annald/state.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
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
        // Only the 16 address bytes count, so the scope id is ignored too.
        return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    default:
        return 0;
    }
}

void copyaddr(struct sockaddr_storage *dst, const struct sockaddr_storage *src)
{
    /* Each copy has a size known here, so that it compiles to a few moves. */
    switch (src->ss_family) {
    case AF_UNSPEC:
        // Old address bytes stay in `dst`, so readers must check the family before using them.
        dst->ss_family = AF_UNSPEC;
        break;
    case AF_INET:
        std::memcpy(dst, src, sizeof(struct sockaddr_in));
        break;
    case AF_INET6:
        std::memcpy(dst, src, sizeof(struct sockaddr_in6));
        break;
    default:
        *dst = *src;
        break;
    }
}

void learnselfaddrs()
{
    // Reset before the call that can fail: after a failure isselfaddr() still knows the loopback
    // addresses, but no interface ones.
    ann.nself = 0;
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return;
    // Addresses beyond MAXSELF are left out, which keeps the index below within the array.
    for (struct ifaddrs *i = list; i != nullptr && ann.nself < MAXSELF; i = i->ifa_next) {
        // getifaddrs() may list an interface that has no address.
        if (i->ifa_addr == nullptr)
            continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        struct sockaddr_storage *ss = &ann.selfaddrs[ann.nself++];
        // The copy below fills only part of the slot, which may hold a longer address from an
        // earlier read.
        std::memset(ss, 0, sizeof *ss);
        std::memcpy(ss, i->ifa_addr,
                    family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6));
    }
    freeifaddrs(list);
}

int isselfaddr(const struct sockaddr_storage *a)
{
    if (a->ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(a);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127)
            return 1;
    } else if (a->ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(a);
        if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr))
            return 1;
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && sin6->sin6_addr.s6_addr[12] == 127)
            return 1;
    } else {
        // AF_UNSPEC ends here as well, so this host's own messages give 0.
        return 0;
    }
    for (int i = 0; i < ann.nself; i++)
        if (sameaddr(&ann.selfaddrs[i], a))
            return 1;
    return 0;
}
