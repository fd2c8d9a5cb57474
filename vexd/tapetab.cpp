// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/tapetab.cpp -- the tape host table "/etc/vextapetab".
 *
 * Each entry is seven words: unit, host, vendor, remote device, directory of
 * rmt, record size, optimize flag.  The table is read anew for every open and
 * the values are read as a stream of words, so an entry may go on over the
 * following lines.  A negative record size counts as 0 (variable records).
 * Both tables are opened without blocking and without following a link, and
 * only a regular file is read: a FIFO or a hung device at a table's path
 * never holds a session.
 */
#include "vexd/tapetab.h"

#include "vexd/session.h"
#include "vexd/xfer.h"

#include "platform/root.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE *open_table(const char *fixed)
{
    char path[PATH_MAX];
    if (orvix_path(fixed, path, sizeof path) != 0)
        return nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)close(fd);
        errno = EINVAL;
        return nullptr;
    }
    std::FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        int e = errno;
        (void)close(fd);
        errno = e;
    }
    return f;
}

static bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int drop_line(std::FILE *f)
{
    int c;
    while ((c = std::getc(f)) != EOF)
        if (c == '\n')
            return 1;
    return 0;
}

int read_word(std::FILE *f, char *buf, int limit)
{
    int c;
    for (;;) {
        c = std::getc(f);
        if (c == EOF)
            return 0;
        if (is_blank(c))
            continue;
        if (c == '#') {
            if (!drop_line(f))
                return 0;
            continue;
        }
        break;
    }
    bool quoted = c == '"';
    int n = 0;
    if (!quoted && limit > 0)
        buf[n++] = static_cast<char>(c);
    for (;;) {
        c = std::getc(f);
        if (c == EOF || n >= limit)
            break;
        if (!quoted && is_blank(c))
            break;
        if (c == '"') {
            if (quoted)
                break;
            buf[n] = '\0';
            return 0;
        }
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    return 1;
}

/* Reads the six values after the unit name into the session state. */
static int read_entry(std::FILE *f)
{
    char word[vexd_field_max + 1];
    if (!read_word(f, sess.host, vexd_host_max))
        return 0;
    if (!read_word(f, sess.remote_vendor, vexd_vendor_max))
        return 0;
    if (!read_word(f, sess.remote_device, vexd_device_max))
        return 0;
    if (!read_word(f, sess.rmt_command, vexd_dir_max))
        return 0;
    std::strcat(sess.rmt_command, "/rmt");
    if (!read_word(f, word, vexd_field_max))
        return 0;
    int size = vexd_atoi(word);
    sess.record_size = size > 0 ? static_cast<std::uint32_t>(size) : 0;
    sess.fixed_records = sess.record_size != 0;
    if (!read_word(f, word, vexd_field_max))
        return 0;
    sess.optimize_default = word[0] == 'Y' || word[0] == 'y';
    sess.should_optimize = sess.optimize_default;
    return 1;
}

int host_info(const char *text)
{
    char unit[vexd_unit_max + 1];
    std::size_t len = std::strcspn(text, "\n");
    if (len > vexd_unit_max)
        return 0; /* longer than any name the table can hold */
    std::memcpy(unit, text, len);
    unit[len] = '\0';

    std::FILE *f = open_table("/etc/vextapetab");
    if (f == nullptr) {
        vexd_msg("vexd: host_info: can't open %s\n", "/etc/vextapetab");
        return 0;
    }
    char word[vexd_unit_max + 1];
    for (;;) {
        if (!read_word(f, word, vexd_unit_max)) {
            std::fclose(f);
            return 0;
        }
        if (std::strcmp(word, unit) == 0)
            break;
        (void)drop_line(f);
    }
    std::strcpy(sess.unit_name, word);
    int ok = read_entry(f);
    std::fclose(f);
    if (!ok)
        vexd_msg("vexd: host_info: bad file format\n");
    return ok;
}
