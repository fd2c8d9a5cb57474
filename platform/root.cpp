// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/root.cpp -- the system root (ORVIX_ROOT) and the console's name.
 *
 * The root is read once per call with secure_getenv; nothing is cached, so a
 * test that changes the variable between calls sees the change.
 */
#include "platform/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

const char *orvix_root()
{
    const char *root = secure_getenv("ORVIX_ROOT");
    if (root == nullptr || root[0] != '/')
        return nullptr;
    return root;
}

int orvix_path(const char *fixed, char *buf, std::size_t size)
{
    const char *root = orvix_root();
    int n = std::snprintf(buf, size, "%s%s", root ? root : "", fixed);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int orvix_console_path(char *buf, std::size_t size)
{
    if (orvix_root() != nullptr)
        return orvix_path("/dev/syscon", buf, size);
    const char *dev = access("/dev/syscon", F_OK) == 0 ? "/dev/syscon" : "/dev/console";
    if (std::strlen(dev) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(buf, dev);
    return 0;
}
