// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/errmap.cpp -- loading and applying the error number maps and the
 * tape operation maps, and the client's error number for a remote failure.
 *
 * Both files are read with the tape host table's word reader: the first
 * eight words name the vendors, then numbers follow eight to a row, at most
 * 511 rows.  A number word is at most 8 characters; a longer one is cut.
 *
 * The operation map fails safe.  Without "/etc/vexoptab" operation numbers
 * go to the remote as the client gave them, except for a unit of vendor
 * "linux", whose numbering is known to differ: its tape operations are
 * refused (one notice a session), while opens, reads and writes go on.  A
 * file that is there but cannot be read, is no regular file, has no full
 * heading or holds a cell that is not a plain number of at most eight digits
 * maps nothing, so every tape operation is refused rather than sent in a
 * numbering the remote may read as another operation (a rewind read as
 * "write a file mark" destroys the tape's rest).
 */
#include "vexd/errmap.h"

#include "vexd/tapetab.h"
#include "vexd/session.h"
#include "vexd/xfer.h"

#include "platform/root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

inline constexpr int errnum_word_max = 8; /* characters of one number word */
inline constexpr int cell_word_max = 64;  /* an operation map cell read whole, to be judged */
inline constexpr const char *map_vendor_linux = "linux"; /* numbering known to differ */

static void dump_maps()
{
    std::printf("dumping errno maps ...... \n\n");
    for (const vexd_vendor &v : sess.vendor_tab) {
        std::printf("%s ", v.name);
        std::printf("%d\n", v.column);
    }
    std::printf("\n--- --- --- ---\n");
    for (const auto &row : sess.errno_map) {
        for (int c = 0; c < vexd_vendors - 1; ++c)
            std::printf("%d  ", row[c]);
        std::printf("%d  \n", row[vexd_vendors - 1]);
    }
    std::printf("end of errno map dumps\n");
    std::fflush(stdout);
}

/* A cell of the operation map: a plain decimal number of at most eight
 * digits, nothing else. */
[[nodiscard]] static bool plain_cell(const char *word)
{
    std::size_t n = std::strlen(word);
    if (n == 0 || n > errnum_word_max)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (word[i] < '0' || word[i] > '9')
            return false;
    return true;
}

/* Reads the heading and rows of one map file opened as `f` into `vendors`
 * and `map` (already filled with 512).  1 when the 8 vendor names were read.
 * With `strict`, a cell that is not a plain number of at most eight digits
 * makes the whole map unusable (0, the cell named on the console): such a
 * cell would otherwise be read as operation 0, or as part of its digits. */
static int read_map(std::FILE *f, const char *fn, vexd_vendor *vendors, int (*map)[vexd_vendors],
                    bool strict)
{
    for (int i = 0; i < vexd_vendors; ++i) {
        vendors[i].column = i;
        if (!read_word(f, vendors[i].name, vexd_vendor_max)) {
            vexd_msg("vexd: %s: bad file format\n", fn);
            return 0;
        }
    }
    char word[cell_word_max + 1];
    int limit = strict ? cell_word_max : errnum_word_max;
    for (int r = 0; r < vexd_err_rows; ++r) {
        for (int c = 0; c < vexd_vendors; ++c) {
            if (!read_word(f, word, limit))
                return 1;
            if (strict && !plain_cell(word)) {
                /* The cell itself is not shown: it may hold anything. */
                vexd_msg("vexd: %s: row %d, column %d is not a number of at most %d digits; "
                         "no tape operation is sent\n",
                         fn, r + 1, c + 1, errnum_word_max);
                return 0;
            }
            map[r][c] = vexd_atoi(word);
        }
    }
    return 1;
}

int load_errno_maps()
{
    for (auto &row : sess.errno_map)
        for (int &cell : row)
            cell = vex_no_errno;

    std::FILE *f = open_table("/etc/vexerrtab");
    if (f == nullptr) {
        vexd_msg("vexd: load_errno_maps: can't open %s\n", "/etc/vexerrtab");
        return 0;
    }
    int result = read_map(f, "load_errno_maps", sess.vendor_tab, sess.errno_map, false);
    std::fclose(f);
    if (sess.debug_level > 8)
        dump_maps();
    return result;
}

int load_op_maps()
{
    for (auto &row : sess.op_map)
        for (int &cell : row)
            cell = vexd_no_op;
    for (vexd_vendor &v : sess.op_vendor_tab)
        v.name[0] = '\0';

    sess.op_notice_given = 0;
    std::FILE *f = open_table("/etc/vexoptab");
    if (f == nullptr) {
        if (errno == ENOENT)
            return vexd_ops_unmapped;
        vexd_msg("vexd: load_op_maps: can't open %s: %s\n", "/etc/vexoptab",
                 errno == ELOOP    ? "a link, not followed"
                 : errno == EINVAL ? "not a regular file"
                                   : std::strerror(errno));
        return vexd_ops_unusable;
    }
    int result = read_map(f, "load_op_maps", sess.op_vendor_tab, sess.op_map, true);
    std::fclose(f);
    return result ? vexd_ops_mapped : vexd_ops_unusable;
}

int map_tape_op(int op, int *remote_op)
{
    *remote_op = op;
    switch (sess.op_maps) {
    case vexd_ops_unmapped:
        /* Without a map only a vendor whose numbering is known to differ
         * is refused: for it a rewind would arrive as a file mark. */
        if (std::strcmp(sess.remote_vendor, map_vendor_linux) != 0)
            return 1;
        if (!sess.op_notice_given)
            vexd_msg("vexd: NOTICE: no operation map for vendor %s\n", sess.remote_vendor);
        sess.op_notice_given = 1;
        return 0;
    case vexd_ops_unusable:
        /* The reason was given once, when the map was read. */
        return 0;
    case vexd_ops_mapped: {
        int lcol = -1;
        int rcol = -1;
        for (const vexd_vendor &v : sess.op_vendor_tab) {
            if (lcol < 0 && std::strcmp(v.name, "zu") == 0)
                lcol = v.column;
            if (rcol < 0 && std::strcmp(v.name, sess.remote_vendor) == 0)
                rcol = v.column;
        }
        if (lcol < 0 || rcol < 0)
            break;
        /* The number 512 marks a cell the file did not fill; it names no
         * operation on either side. */
        if (op == vexd_no_op)
            break;
        for (const auto &row : sess.op_map) {
            if (row[lcol] == op) {
                if (row[rcol] == vexd_no_op)
                    break;
                *remote_op = row[rcol];
                vexd_trace(0, "map_tape_op () %d became %d for %s\n", op, *remote_op,
                           sess.remote_vendor);
                return 1;
            }
        }
        break;
    }
    }
    vexd_msg("vexd: map_tape_op: no operation %d for vendor %s\n", op, sess.remote_vendor);
    return 0;
}

int find_vendor(const char *name, int *column)
{
    for (const vexd_vendor &v : sess.vendor_tab) {
        if (std::strcmp(v.name, name) == 0) {
            *column = v.column;
            return 1;
        }
    }
    return 0;
}

int map_errno_val(const char *remote_vendor, int remote_err, const char *local_vendor,
                  int *local_err)
{
    if (sess.debug_level > 0) {
        std::printf("map_errno_val () entered\n");
        std::printf("\tremote_vendor is %s\n", remote_vendor);
        std::printf("\tlocal_vendor is %s\n", local_vendor);
        std::printf("\tremote_err is %d\n", remote_err);
        std::fflush(stdout);
    }
    *local_err = vex_no_errno;
    int rcol = 0;
    int lcol = 0;
    int found = 0;
    if (find_vendor(remote_vendor, &rcol) && find_vendor(local_vendor, &lcol)) {
        for (const auto &row : sess.errno_map) {
            if (row[rcol] == remote_err) {
                *local_err = row[lcol];
                found = 1;
                break;
            }
        }
    }
    vexd_trace(0, "\tlocal_err became %d\n", *local_err);
    return found;
}

int client_errno(int e)
{
    if (sess.errno_maps_loaded) {
        int local = vex_no_errno;
        if (!map_errno_val(sess.remote_vendor, e, "zu", &local))
            return vex_no_errno;
        e = local == vex_no_errno ? vex_err_io : local;
    } else if (e == vex_no_errno) {
        return e;
    }
    if (e == 0 || static_cast<unsigned>(e) > vex_errno_max)
        e = vex_err_io;
    return e;
}
