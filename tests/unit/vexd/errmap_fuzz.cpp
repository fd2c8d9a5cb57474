// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/errmap_fuzz.cpp -- one error map and operation map,
 * whatever their bytes.
 *
 * Built into the unit tests, which replay its corpus (errmap_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.  Both files live in a scratch root of their own,
 * made once per process.
 */
#include "tests/unit/vexd/errmap_fuzz.h"

#include "tests/lib/fuzz_entry.h"
#include "vexd/errmap.h"
#include "vexd/vexd_daemon.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The checks below fill remote_vendor with a memcpy of its full size from a heading's name, which
// would read too far or cut the name if the sizes differed.
static_assert(sizeof(vexd_state::remote_vendor) == sizeof(vexd_vendor::name),
              "a heading's vendor name is copied whole as the remote's");

// The initialiser of a static local runs once, so later inputs reuse the same directory.
static const char *map_root()
{
    static char root[] = "/tmp/orvix-errmapfuzz-XXXXXX";
    static const char *const made = fuzz_make_root(root, {"etc"});
    return made;
}

// A failed write aborts, since it is a fault of the harness and not a broken rule to count. fclose
// is checked too, because buffered bytes may fail only then.
static void put(const char *name, const std::uint8_t *data, std::size_t size)
{
    std::string path = std::string(map_root()) + "/etc/" + name;
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
}

/* Broken rules of one heading: names not ended within their area, columns
 * out of place. */
static int check_heading(const vexd_vendor *vendors)
{
    // An unended name gives 1 at once, without looking at later slots. A slot with a name has to
    // carry its own index as its column; empty slots may hold any column.
    int broken = 0;
    for (int i = 0; i < vexd_vendors; ++i) {
        if (std::memchr(vendors[i].name, '\0', sizeof vendors[i].name) == nullptr)
            return 1;
        if (vendors[i].column != i && vendors[i].name[0] != '\0')
            broken++;
    }
    return broken;
}

/* The column of the first vendor named `name` in `vendors`, or -1. */
static int column_of(const vexd_vendor *vendors, const char *name)
{
    // When a name appears twice the first one wins, so the second slot is checked against the
    // first one's column.
    for (int i = 0; i < vexd_vendors; ++i)
        if (std::strcmp(vendors[i].name, name) == 0)
            return vendors[i].column;
    return -1;
}

/* Numbers worth translating: the map's first cells and a few at the edges. */
static std::vector<int> probes(const int (*map)[vexd_vendors])
{
    std::vector<int> v = {0, 1, 5, -1, 511, vex_no_errno, INT_MAX, INT_MIN};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < vexd_vendors; ++c)
            v.push_back(map[r][c]);
    return v;
}

static int check_errno_map()
{
    // The expected answer is worked out here with a plain scan: the first row holding the number
    // in the remote column gives the "zu" cell. With no such row, or no "zu" column, the result
    // has to be vex_no_errno and not found.
    int broken = check_heading(sess.vendor_tab);
    int lcol = column_of(sess.vendor_tab, "zu");
    for (const vexd_vendor &v : sess.vendor_tab) {
        int rcol = column_of(sess.vendor_tab, v.name);
        // client_errno is passed only the number, so the remote vendor is set in sess before it is
        // called.
        std::memcpy(sess.remote_vendor, v.name, sizeof sess.remote_vendor);
        for (int e : probes(sess.errno_map)) {
            int local = 0;
            int found = map_errno_val(v.name, e, "zu", &local);
            int expect = vex_no_errno;
            int expect_found = 0;
            for (int r = 0; lcol >= 0 && r < vexd_err_rows; ++r) {
                if (sess.errno_map[r][rcol] == e) {
                    expect = sess.errno_map[r][lcol];
                    expect_found = 1;
                    break;
                }
            }
            if (found != expect_found || local != expect)
                broken++;
            // With the maps marked loaded or not, the number meant for the client has to lie
            // between 1 and vex_no_errno.
            for (unsigned char loaded : {0, 1}) {
                sess.errno_maps_loaded = loaded;
                int c = client_errno(e);
                if (c < 1 || c > vex_no_errno)
                    broken++;
            }
        }
    }
    return broken;
}

static int check_op_map()
{
    int broken = sess.op_maps == vexd_ops_mapped ? check_heading(sess.op_vendor_tab) : 0;
    int lcol = column_of(sess.op_vendor_tab, "zu");
    for (const vexd_vendor &v : sess.op_vendor_tab) {
        std::memcpy(sess.remote_vendor, v.name, sizeof sess.remote_vendor);
        int rcol = column_of(sess.op_vendor_tab, v.name);
        for (int op : probes(sess.op_map)) {
            int remote_op = -12345;
            // A refusal is a valid outcome in each state; only successful translations are
            // checked.
            if (!map_tape_op(op, &remote_op))
                continue;
            if (sess.op_maps == vexd_ops_unusable) {
                broken++;
                continue;
            }
            // Without a map the operation has to come through unchanged.
            if (sess.op_maps == vexd_ops_unmapped) {
                if (remote_op != op)
                    broken++;
                continue;
            }
            if (remote_op == vexd_no_op || lcol < 0 || rcol < 0) {
                broken++;
                continue;
            }
            // Some row has to pair the operation under "zu" with the result under the remote
            // vendor. Unlike the error map, it need not be the first match.
            bool row = false;
            for (int r = 0; r < vexd_err_rows && !row; ++r)
                row = sess.op_map[r][lcol] == op && sess.op_map[r][rcol] == remote_op;
            if (!row)
                broken++;
        }
    }
    return broken;
}

// The root has to be set before the loaders run. sess is cleared first so that nothing from the
// last input remains, and again at the end so that later tests in the process do not see these
// maps.
int errmap_fuzz_one(const std::uint8_t *data, std::size_t size)
{
    setenv("ORVIX_ROOT", map_root(), 1);
    put("vexerrtab", data, size);
    put("vexoptab", data, size);
    sess = {};
    (void)load_errno_maps();
    int broken = check_errno_map();
    sess.op_maps = load_op_maps();
    broken += check_op_map();
    sess = {};
    unsetenv("ORVIX_ROOT");
    return broken;
}

#ifdef ORVIX_FUZZ_MAIN
ORVIX_FUZZ_ENTRY(errmap_fuzz_one)
#endif
