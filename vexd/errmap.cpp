/*
 * vexd/errmap.cpp -- loading and applying the error number maps.
 *
 * The file is read with the tape host table's word reader: the first eight
 * words name the vendors, then numbers follow eight to a row, at most 511
 * rows.  A number word is at most 8 characters; a longer one is cut.
 */
#include "vexd/errmap.h"

#include "vexd/client_proto.h"
#include "vexd/tapetab.h"
#include "vexd/vexd_daemon.h"

#include "platform/root.h"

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

int load_errno_maps()
{
    for (auto &row : sess.errno_map)
        for (int &cell : row)
            cell = vexd_no_errno;

    char path[PATH_MAX];
    std::FILE *f = nullptr;
    if (orvix_path("/etc/vexerrtab", path, sizeof path) == 0)
        f = std::fopen(path, "re");
    if (f == nullptr) {
        vexd_msg("vexd: load_errno_maps: can't open %s\n", "/etc/vexerrtab");
        return 0;
    }
    int result = 1;
    for (int i = 0; i < vexd_vendors; ++i) {
        sess.vendor_tab[i].column = i;
        if (!read_word(f, sess.vendor_tab[i].name, vexd_vendor_max)) {
            vexd_msg("vexd: load_errno_maps: bad file format\n");
            result = 0;
            break;
        }
    }
    if (result) {
        char word[errnum_word_max + 1];
        bool more = true;
        for (int r = 0; more && r < vexd_err_rows; ++r) {
            for (int c = 0; c < vexd_vendors; ++c) {
                if (!read_word(f, word, errnum_word_max)) {
                    more = false;
                    break;
                }
                sess.errno_map[r][c] = vexd_atoi(word);
            }
        }
    }
    std::fclose(f);
    if (sess.debug_level > 8)
        dump_maps();
    return result;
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
    *local_err = vexd_no_errno;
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
