// SPDX-License-Identifier: BSD-2-Clause
/*
 * tools/captables/mkevtab.cpp -- writes the four binary event tables from a text description.
 *
 * Usage: mkevtab [-o DIR] DESCRIPTION
 *
 * The description is text, one statement a line; "#" starts a comment that
 * runs to the end of the line, blank lines are ignored:
 *   table NAME FIRST   the following events belong to table NAME (sys, isv,
 *                      kernel or site), whose records start at event FIRST;
 *   NUMBER CAPS        event NUMBER requires CAPS: a comma-separated list of
 *                      capability names or bit numbers, or "-" for none.
 * Each table is described at most once and each event at most once; numbers
 * must lie in the table's range (sys 0-4999, isv 5000-9999, kernel
 * 10000-19999, site 20000-29999) and not below FIRST.  Between FIRST and the
 * highest event listed, an event not listed gets the full set, which no
 * process holds, so a gap is always refused.  A table not described is
 * written with its header only (every lookup in it fails).
 *
 * Each file is written as DIR/events.NAME.binary (DIR defaults to ".")
 * through a temporary file renamed into place, so a process that has the old
 * table mapped keeps a whole one.  File layout: a 48-byte header (first event
 * number and record count as little-endian 32-bit words, the rest zero), then
 * one 48-byte capability set per event.
 *
 * Exit status: 0 written, 1 a description or write error (reported on
 * standard error with the line number), 2 usage.
 */
#include "platform/tfac.h"
#include "platform/version.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

/* Bytes of a description line, newline included; longer lines are refused. */
inline constexpr std::size_t LINE_SIZE = 1024;
/* Bytes of a table header. */
inline constexpr std::size_t HEADER_SIZE = 48;
/* Events one table can hold: the widest range. */
inline constexpr int TABLE_EVENTS_MAX = 10000;
/* What separates the words of a statement. */
inline constexpr const char *BLANKS = " \t\r\n\v\f";

struct table_def {
    const char *name;                /* sys, isv, kernel, site */
    int low, high;                   /* the range of event numbers it serves */
    bool described;                  /* a "table" statement was seen */
    int first;                       /* number of its first record */
    int count;                       /* records up to the highest event listed */
    bool listed[TABLE_EVENTS_MAX];   /* which records the description gave */
    cap_set_t set[TABLE_EVENTS_MAX]; /* the records */
};

static table_def tabs[] = {
    {"sys", 0, 4999, false, 0, 0, {}, {}},
    {"isv", 5000, 9999, false, 0, 0, {}, {}},
    {"kernel", 10000, 19999, false, 0, 0, {}, {}},
    {"site", 20000, 29999, false, 0, 0, {}, {}},
};

static const char *desc_path; /* for messages */
static int lineno;            /* line being read */

/* Prints the usage line and exits with 2. */
[[noreturn]] static void usage()
{
    std::fprintf(stderr, "usage: mkevtab [-o dir] description\n");
    std::exit(2);
}

/* Reports a description error at the current line; returns -1. */
[[gnu::format(printf, 1, 2)]] static int bad(const char *fmt, ...)
{
    std::fprintf(stderr, "mkevtab: %s:%d: ", desc_path, lineno);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return -1;
}

/* Parses a whole decimal int; false when it is not one. */
static bool parse_int(const char *s, int *out)
{
    if (s == nullptr || *s == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

/* Handles one statement (comment already cut); 0, or -1 reported. */
static int statement(char *line, table_def **cur)
{
    char *save = nullptr;
    const char *w1 = strtok_r(line, BLANKS, &save);
    if (w1 == nullptr)
        return 0;
    const char *w2 = strtok_r(nullptr, BLANKS, &save);
    const char *w3 = strtok_r(nullptr, BLANKS, &save);
    const char *more = strtok_r(nullptr, BLANKS, &save);

    if (std::strcmp(w1, "table") == 0) {
        if (w2 == nullptr || w3 == nullptr || more != nullptr)
            return bad("expected: table NAME FIRST");
        table_def *t = nullptr;
        for (table_def &d : tabs)
            if (std::strcmp(d.name, w2) == 0)
                t = &d;
        if (t == nullptr)
            return bad("unknown table \"%s\" (sys, isv, kernel or site)", w2);
        if (t->described)
            return bad("table %s described twice", w2);
        int first = 0;
        if (!parse_int(w3, &first) || first < t->low || first > t->high)
            return bad("first event of table %s must be a number from %d to %d", w2, t->low,
                       t->high);
        t->described = true;
        t->first = first;
        *cur = t;
        return 0;
    }

    if (w2 == nullptr || w3 != nullptr)
        return bad("expected: NUMBER CAPABILITIES");
    int n = 0;
    if (!parse_int(w1, &n))
        return bad("\"%s\" is not an event number", w1);
    table_def *t = *cur;
    if (t == nullptr)
        return bad("event %d before any table statement", n);
    if (n < t->first || n > t->high)
        return bad("event %d outside table %s (%d to %d)", n, t->name, t->first, t->high);
    int index = n - t->first;
    if (t->listed[index])
        return bad("event %d listed twice", n);
    cap_set_t set = {};
    if (std::strcmp(w2, "-") != 0 && cap_list_to_set(w2, std::strlen(w2), &set) != 0)
        return bad("bad capability list \"%s\"", w2);
    t->listed[index] = true;
    t->set[index] = set;
    if (index + 1 > t->count)
        t->count = index + 1;
    return 0;
}

/* Reads the description at `path` into the tables; 0, or -1 reported. */
static int read_description(const char *path)
{
    desc_path = path;
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        std::fprintf(stderr, "mkevtab: %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    char line[LINE_SIZE];
    table_def *cur = nullptr;
    int rc = 0;
    lineno = 0;
    while (rc == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        lineno++;
        std::size_t len = std::strlen(line);
        if (len == sizeof line - 1 && line[len - 1] != '\n' && !std::feof(f)) {
            rc = bad("line longer than %zu bytes", sizeof line - 2);
            break;
        }
        if (char *hash = std::strchr(line, '#'))
            *hash = '\0';
        rc = statement(line, &cur);
    }
    if (rc == 0 && std::ferror(f)) {
        std::fprintf(stderr, "mkevtab: %s: read error\n", path);
        rc = -1;
    }
    std::fclose(f);
    return rc;
}

/* Stores v as a little-endian 32-bit word. */
static void put32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

/* Writes all of buf, restarting after signals; 0, or -1 with errno. */
static int write_all(int fd, const void *buf, std::size_t len)
{
    const auto *p = static_cast<const unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

/* Writes one table through a temporary file; 0, or -1 reported. */
static int write_table(const char *dir, table_def &t)
{
    char path[PATH_MAX];
    char tmp[PATH_MAX];
    int n1 = std::snprintf(path, sizeof path, "%s/events.%s.binary", dir, t.name);
    int n2 = std::snprintf(tmp, sizeof tmp, "%s/.events.%s.binary.%ld", dir, t.name,
                           static_cast<long>(getpid()));
    if (n1 < 0 || n2 < 0 || static_cast<std::size_t>(n1) >= sizeof path ||
        static_cast<std::size_t>(n2) >= sizeof tmp) {
        std::fprintf(stderr, "mkevtab: %s: path too long\n", dir);
        return -1;
    }
    if (!t.described)
        t.first = t.low;

    /* Events the description skipped are never granted. */
    cap_set_t none;
    std::memset(&none, 0xff, sizeof none);
    for (int i = 0; i < t.count; i++)
        if (!t.listed[i])
            t.set[i] = none;

    unsigned char header[HEADER_SIZE] = {};
    put32(header, static_cast<std::uint32_t>(t.first));
    put32(header + 4, static_cast<std::uint32_t>(t.count));

    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "mkevtab: %s: %s\n", tmp, std::strerror(errno));
        return -1;
    }
    bool ok = write_all(fd, header, sizeof header) == 0 &&
              write_all(fd, t.set, sizeof(cap_set_t) * static_cast<std::size_t>(t.count)) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp, path) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(tmp);
        std::fprintf(stderr, "mkevtab: %s: %s\n", path, std::strerror(e));
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (orvix_version_asked("mkevtab", argc, argv))
        return 0;
    const char *dir = ".";
    int c;
    while ((c = getopt(argc, argv, "o:")) != -1) {
        switch (c) {
        case 'o':
            dir = optarg;
            break;
        default:
            usage();
        }
    }
    if (optind != argc - 1)
        usage();
    if (read_description(argv[optind]) != 0)
        return 1;
    for (table_def &t : tabs)
        if (write_table(dir, t) != 0)
            return 1;
    return 0;
}
