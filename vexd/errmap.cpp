/*
 * vexd/errmap.cpp -- loading and applying the error number maps and the
 * tape operation maps, and the client's error number for a remote failure.
 *
 * Both files are read with the tape host table's word reader: the first
 * eight words name the vendors, then numbers follow eight to a row, at most
 * 511 rows.  A number word is at most 8 characters; a longer one is cut.
 *
 * The operation map is optional: without "/etc/vexoptab" operation numbers
 * go to the remote as the client gave them.  A file that is there but cannot
 * be read or has no full heading maps nothing, so every tape operation is
 * refused rather than sent in a numbering the remote may read as another
 * operation (a rewind read as "write a file mark" destroys the tape's rest).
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

/* Reads the heading and rows of one map file opened as `f` into `vendors`
 * and `map` (already filled with 512).  1 when the 8 vendor names were read. */
static int read_map(std::FILE *f, const char *fn, vexd_vendor *vendors, int (*map)[vexd_vendors])
{
    for (int i = 0; i < vexd_vendors; ++i) {
        vendors[i].column = i;
        if (!read_word(f, vendors[i].name, vexd_vendor_max)) {
            vexd_msg("vexd: %s: bad file format\n", fn);
            return 0;
        }
    }
    char word[errnum_word_max + 1];
    for (int r = 0; r < vexd_err_rows; ++r) {
        for (int c = 0; c < vexd_vendors; ++c) {
            if (!read_word(f, word, errnum_word_max))
                return 1;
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

    char path[PATH_MAX];
    std::FILE *f = nullptr;
    if (orvix_path("/etc/vexerrtab", path, sizeof path) == 0)
        f = std::fopen(path, "re");
    if (f == nullptr) {
        vexd_msg("vexd: load_errno_maps: can't open %s\n", "/etc/vexerrtab");
        return 0;
    }
    int result = read_map(f, "load_errno_maps", sess.vendor_tab, sess.errno_map);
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

    char path[PATH_MAX];
    if (orvix_path("/etc/vexoptab", path, sizeof path) != 0) {
        vexd_msg("vexd: load_op_maps: can't open %s\n", "/etc/vexoptab");
        return vexd_ops_unusable;
    }
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        if (errno == ENOENT)
            return vexd_ops_unmapped;
        vexd_msg("vexd: load_op_maps: can't open %s\n", "/etc/vexoptab");
        return vexd_ops_unusable;
    }
    int result = read_map(f, "load_op_maps", sess.op_vendor_tab, sess.op_map);
    std::fclose(f);
    return result ? vexd_ops_mapped : vexd_ops_unusable;
}

int map_tape_op(int op, int *remote_op)
{
    *remote_op = op;
    switch (sess.op_maps) {
    case vexd_ops_unmapped:
        return 1;
    case vexd_ops_unusable:
        break;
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
