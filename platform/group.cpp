// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/group.cpp -- group(5) lookups under the system root.
 *
 * The root's file is read line by line on every call (lookups are rare: one
 * per log file the daemon creates).  Lines longer than the line buffer are
 * skipped whole rather than misread; a group id that is no decimal number in
 * the range of gid_t makes its line no entry.
 */
#include "platform/group.h"

#include "platform/root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <grp.h>

namespace {

inline constexpr std::size_t line_max = 4096; /* longer lines are not group entries */
inline constexpr std::size_t hostbuf = 16384; /* room the host's lookup may use for one entry */

/* Reads the group id of `name` from one group(5) line; 1 when the line is that group's. */
[[nodiscard]] int match_line(const char *text, const char *name, gid_t *gid)
{
    const std::size_t nlen = std::strlen(name);
    if (std::strncmp(text, name, nlen) != 0 || text[nlen] != ':')
        return 0;
    const char *field = std::strchr(text + nlen + 1, ':');
    if (field == nullptr)
        return 0;
    field++;
    unsigned long long v = 0;
    const char *p = field;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > UINT_MAX)
            return 0;
    }
    if (p == field || (*p != ':' && *p != '\n' && *p != '\0'))
        return 0;
    *gid = static_cast<gid_t>(v);
    return 1;
}

/* The host's own lookup, with a buffer of fixed size. */
[[nodiscard]] int host_lookup(const char *name, gid_t *gid)
{
    static char buf[hostbuf];
    struct group gr;
    struct group *found = nullptr;
    if (getgrnam_r(name, &gr, buf, sizeof buf, &found) != 0 || found == nullptr)
        return 0;
    *gid = found->gr_gid;
    return 1;
}

} // namespace

int orvix_group_id(const char *name, gid_t *gid)
{
    char path[PATH_MAX];
    if (orvix_root() == nullptr || orvix_path("/etc/group", path, sizeof path) != 0)
        return host_lookup(name, gid);
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return host_lookup(name, gid);
    static char line[line_max];
    int found = 0;
    bool skipping = false; /* inside an over-long line */
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        bool whole = std::strchr(line, '\n') != nullptr || std::feof(f);
        if (!skipping && whole)
            found = match_line(line, name, gid);
        skipping = !whole;
    }
    std::fclose(f);
    return found;
}
