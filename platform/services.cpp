// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/services.cpp -- services(5) lookups under the system root.
 *
 * The root's file is read line by line on every call (lookups are rare: one
 * per remote open, one per log daemon start).  Lines longer than the line
 * buffer are skipped whole rather than misread.
 */
#include "platform/services.h"

#include "platform/root.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

inline constexpr int alias_max = 16;          /* aliases kept per entry */
inline constexpr std::size_t line_max = 1024; /* longer lines are not services entries */

char line[line_max];
char *aliases[alias_max + 1];
struct servent entry;

/* Parses one services line into `entry`; 1 when it names `name` with `proto`. */
int match_line(char *text, const char *name, const char *proto)
{
    if (char *hash = std::strchr(text, '#'))
        *hash = '\0';
    const char *sep = " \t\r\n";
    char *save = nullptr;
    char *sname = strtok_r(text, sep, &save);
    char *portproto = sname ? strtok_r(nullptr, sep, &save) : nullptr;
    if (portproto == nullptr)
        return 0;
    char *slash = std::strchr(portproto, '/');
    if (slash == nullptr || std::strcmp(slash + 1, proto) != 0)
        return 0;
    *slash = '\0';
    char *end = nullptr;
    long port = std::strtol(portproto, &end, 10);
    if (end == portproto || *end != '\0' || port < 0 || port > 65535)
        return 0;

    int found = std::strcmp(sname, name) == 0;
    int n = 0;
    for (char *a = strtok_r(nullptr, sep, &save); a != nullptr; a = strtok_r(nullptr, sep, &save)) {
        if (std::strcmp(a, name) == 0)
            found = 1;
        if (n < alias_max)
            aliases[n++] = a;
    }
    aliases[n] = nullptr;
    if (!found)
        return 0;
    entry.s_name = sname;
    entry.s_aliases = aliases;
    entry.s_port = htons(static_cast<uint16_t>(port));
    entry.s_proto = slash + 1;
    return 1;
}

} // namespace

struct servent *orvix_getservbyname(const char *name, const char *proto)
{
    char path[PATH_MAX];
    if (orvix_root() == nullptr || orvix_path("/etc/services", path, sizeof path) != 0)
        return getservbyname(name, proto);
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return getservbyname(name, proto);

    struct servent *result = nullptr;
    bool skipping = false; /* inside an over-long line */
    while (std::fgets(line, sizeof line, f) != nullptr) {
        bool whole = std::strchr(line, '\n') != nullptr || std::feof(f);
        if (skipping || !whole) {
            skipping = !whole;
            continue;
        }
        if (match_line(line, name, proto)) {
            result = &entry;
            break;
        }
    }
    std::fclose(f);
    return result;
}
