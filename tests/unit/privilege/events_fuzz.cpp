// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/privilege/events_fuzz.cpp -- the fuzz harness of the event table readers.
 *
 * Built into the unit tests, which replay its corpus (events_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer in a scratch root of its own.
 */
#include "tests/unit/privilege/events_fuzz.h"

#include "privilege/privilege.h"
#include "privilege/privilege_internal.h"
#include "tests/fakes/tfac/tfac_fake.h"
#include "tests/lib/fuzz_entry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// The stream is closed before the fwrite result is looked at, so it is closed on a short write
// too. A buffered write may fail as late as fclose, hence both checks.
static bool put(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// strchr also finds the terminating zero of its string, so a zero byte has to be excluded by hand.
static bool white(char c)
{
    return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0';
}

int events_fuzz_one(const char *root, const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // A first byte of 18 asks for 2 name bytes. If fewer remain the name takes what there is and
    // the file part is empty.
    std::size_t nlen = data[0] % 16;
    if (nlen > size - 1)
        nlen = size - 1;
    std::string name(reinterpret_cast<const char *>(data + 1), nlen);
    const std::uint8_t *file = data + 1 + nlen;
    std::size_t flen = size - 1 - nlen;

    std::string cap = std::string(root) + "/etc/tcb/cap";
    if (!put(cap + "/events", file, flen) || !put(cap + "/events.sys.binary", file, flen))
        return 1;
    // The library keeps its mappings between calls, so without the reset this input would be
    // judged against an earlier one's files. With running set, lookups read the events file
    // instead of taking the superuser fallback.
    setenv("ORVIX_ROOT", root, 1);
    zu_privilege_reset_for_tests();
    tfac_fake_reset();
    tfac_fake.running = 1;
    tfac_fake.alias[0] = {"bind", {}};

    int broken = 0;
    // The 32 bytes beyond CAP_ALIAS_SIZE are guards: any that is no longer '@' counts as a broken
    // invariant.
    char alias[CAP_ALIAS_SIZE + 32];
    std::memset(alias, '@', sizeof alias);
    int r = zu_cap_event_alias(name.c_str(), alias, 0);
    broken += r < 0 || r > 2;
    for (std::size_t i = CAP_ALIAS_SIZE; i < sizeof alias; i++)
        broken += alias[i] != '@';
    if (r == 1 || r == 2) {
        std::size_t n = strnlen(alias, CAP_ALIAS_SIZE);
        broken += n == 0 || n >= static_cast<std::size_t>(CAP_ALIAS_SIZE);
        for (std::size_t i = 0; i < n; i++)
            broken += white(alias[i]);
        // The result 2 and the alias "-" must go together, in both directions.
        broken += (r == 2) != (std::strcmp(alias, "-") == 0);
        // Built with its length, so that zero bytes in the input do not end the search early.
        std::string text(reinterpret_cast<const char *>(file), flen);
        broken += text.find(std::string(alias, n)) == std::string::npos;
    }
    cap_set_t set;
    int s = zu_cap_event_name_to_set(name.c_str(), &set);
    broken += s < 0 || s > 2;

    /* The first record's number, widened so that the numbers around it cannot overflow. */
    std::int32_t raw = 0;
    if (flen >= 4)
        std::memcpy(&raw, file, 4);
    const std::int64_t first = raw;
    for (std::int64_t n = first - 1; n <= first + 3; n++) {
        if (n < INT32_MIN || n > INT32_MAX)
            continue;
        int t = zu_cap_event_number_to_set(static_cast<int>(n), &set);
        broken += t != 0 && t != 1;
        // Record n ends at byte 48 + 48 * (n - first + 1). With first = 10, granting event 11
        // needs a file of at least 144 bytes.
        if (t == 1)
            broken += 48 + 48 * (n - first + 1) > static_cast<std::int64_t>(flen);
    }
    zu_privilege_reset_for_tests();
    return broken;
}

// The harness creates no directories itself, so those it writes into are named here, parents
// first.
ORVIX_FUZZ_ENTRY_IN_ROOT(events_fuzz_one, "/tmp/orvix-fuzz-XXXXXX", "etc", "etc/tcb", "etc/tcb/cap")
