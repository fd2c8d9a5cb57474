// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/tapetab_fuzz.cpp -- one tape host table, whatever its bytes.
 *
 * Built into the unit tests, which replay its corpus (tapetab_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.  The table lives in a scratch root of its own,
 * made once per process.
 */
#include "tests/unit/vexd/tapetab_fuzz.h"

#include "tests/lib/fuzz_entry.h"
#include "vexd/tapetab.h"
#include "vexd/vexd_daemon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const char *table_root()
{
    static char root[] = "/tmp/orvix-tapetabfuzz-XXXXXX";
    static const char *const made = fuzz_make_root(root, {"etc"});
    return made;
}

static void put_table(const std::uint8_t *data, std::size_t size)
{
    std::string path = std::string(table_root()) + "/etc/vextapetab";
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
}

/* Whether the text area `s` of `size` bytes holds its NUL. */
static bool ended(const char *s, std::size_t size)
{
    return std::memchr(s, '\0', size) != nullptr;
}

/* Reads every word of the input with `limit`; counts words that overran it. */
static int check_words(const std::uint8_t *data, std::size_t size, int limit, std::string *first,
                       std::string *last)
{
    if (size == 0)
        return 0;
    std::FILE *f = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    if (f == nullptr)
        std::abort();
    int broken = 0;
    char buf[vexd_device_max + 2];
    buf[limit + 1] = 'x'; /* the byte after the area: read_word must not touch it */
    for (int i = 0; i < 100000 && read_word(f, buf, limit); ++i) {
        if (buf[limit + 1] != 'x' || std::strlen(buf) > static_cast<std::size_t>(limit))
            broken++;
        if (first != nullptr) {
            if (i == 0)
                *first = buf;
            *last = buf;
        }
    }
    std::fclose(f);
    return broken;
}

static int check_lookup(const std::string &unit)
{
    sess = {};
    int found = host_info(unit.c_str());
    int broken = 0;
    if (!ended(sess.unit_name, sizeof sess.unit_name) || !ended(sess.host, sizeof sess.host) ||
        !ended(sess.remote_vendor, sizeof sess.remote_vendor) ||
        !ended(sess.remote_device, sizeof sess.remote_device) ||
        !ended(sess.rmt_command, sizeof sess.rmt_command))
        return 1;
    if (sess.fixed_records != (sess.record_size != 0))
        broken++;
    if (found) {
        std::string asked = unit.substr(0, unit.find('\n'));
        std::size_t len = std::strlen(sess.rmt_command);
        if (asked != sess.unit_name)
            broken++;
        if (len < 4 || std::strcmp(sess.rmt_command + len - 4, "/rmt") != 0)
            broken++;
        if (sess.should_optimize != sess.optimize_default)
            broken++;
    }
    return broken;
}

int tapetab_fuzz_one(const std::uint8_t *data, std::size_t size)
{
    setenv("ORVIX_ROOT", table_root(), 1);
    put_table(data, size);
    std::string first;
    std::string last;
    int broken = check_words(data, size, static_cast<int>(vexd_unit_max), &first, &last);
    for (std::size_t limit : {vexd_host_max, vexd_vendor_max, vexd_device_max, vexd_dir_max,
                              vexd_field_max, std::size_t{0}, std::size_t{1}})
        broken += check_words(data, size, static_cast<int>(limit), nullptr, nullptr);
    for (const std::string &unit : {first, last, first + "\n1\n", std::string("nosuchunit"),
                                    std::string(vexd_unit_max + 1, 'u')})
        broken += check_lookup(unit);
    sess = {};
    unsetenv("ORVIX_ROOT");
    return broken;
}

#ifdef ORVIX_FUZZ_MAIN
ORVIX_FUZZ_ENTRY(tapetab_fuzz_one)
#endif
