// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/mac.cpp -- MAC calls on a host without MAC labels.
 *
 * Every call reports that the mechanism is absent; errno is ENOSYS after the
 * failing ones, so a report that includes the error text says why.
 */
#include "platform/mac.h"

#include <cerrno>

int zu_running_with_mac()
{
    return 0;
}

int mac_alias_to_label(mac_label_t *label, const char * /*alias*/)
{
    if (label != nullptr)
        *label = nullptr;
    errno = ENOSYS;
    return -1;
}

int zu_setomac(int /*kind*/, const char * /*path*/, mac_label_t /*label*/, int /*flags*/,
               int /*arg1*/, int /*arg2*/)
{
    errno = ENOSYS;
    return -1;
}

int range_alias_to_range(mac_range_t *range, const char * /*alias*/)
{
    if (range != nullptr)
        *range = nullptr;
    errno = ENOSYS;
    return -1;
}

int zu_setorange(int /*kind*/, const char * /*path*/, mac_range_t /*range*/, int /*flags*/,
                 const char * /*alias*/, int /*alias_len*/)
{
    errno = ENOSYS;
    return -1;
}
