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

int mac_alias_to_label(mac_label_t *label, const char *)
{
    if (label != nullptr)
        *label = nullptr;
    errno = ENOSYS;
    return -1;
}

int zu_setomac(int, const char *, mac_label_t, int, int, int)
{
    errno = ENOSYS;
    return -1;
}

int range_alias_to_range(mac_range_t *range, const char *)
{
    if (range != nullptr)
        *range = nullptr;
    errno = ENOSYS;
    return -1;
}

int zu_setorange(int, const char *, mac_range_t, int, const char *, int)
{
    errno = ENOSYS;
    return -1;
}
