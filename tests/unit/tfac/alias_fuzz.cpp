// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/tfac/alias_fuzz.cpp -- the fuzz harness of the alias database reader.
 *
 * Built into the unit tests, which replay its corpus (alias_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.
 */
#include "tests/unit/tfac/alias_fuzz.h"

#include "platform/tfac.h"
#include "tests/lib/fuzz_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int alias_fuzz_one(const char *path, const std::uint8_t *data, std::size_t size)
{
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr)
        return 1;
    bool ok = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok)
        return 1;

    int broken = 0;
    int lines = 1;
    for (std::size_t i = 0; i < size; i++)
        lines += data[i] == '\n';
    cap_alias_db_t db = nullptr;
    int bad = -1;
    int r = cap_init_alias_database(path, &db, &bad);
    if (r != 0) {
        broken += db != nullptr;
        broken += bad < 1 || bad > lines;
        return broken;
    }
    broken += db == nullptr || bad != 0;
    cap_set_t sets[3] = {};
    std::memset(&sets[1], 0xff, sizeof sets[1]);
    sets[2].word[0] = 1u << 10;
    for (const cap_set_t &s : sets) {
        char *text = nullptr;
        if (cap_set_to_alias(&s, &db, 1, 0, &text) != 0 || text == nullptr) {
            broken++;
            continue;
        }
        /* An alias name given for a set must give that set back (a text that
         * reads as a capability list may be the list itself). */
        cap_set_t back = {};
        cap_set_t as_list = {};
        if (cap_list_to_set(text, std::strlen(text), &as_list) != 0 &&
            cap_alias_to_set(text, &db, &back) == 0)
            broken += std::memcmp(&back, &s, sizeof s) != 0;
        std::free(text);
    }
    cap_free_alias_database(&db);
    return broken;
}

/* The harness on the database file of a scratch directory made on the first input. */
static int alias_fuzz_in_scratch(const std::uint8_t *data, std::size_t size)
{
    static char root[] = "/tmp/orvix-aliasfuzz-XXXXXX";
    static const std::string path = std::string(fuzz_make_root(root)) + "/cap_alias_defs";
    return alias_fuzz_one(path.c_str(), data, size);
}

ORVIX_FUZZ_ENTRY(alias_fuzz_in_scratch)
