// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/lib/fuzz_entry.h -- the libFuzzer entry of a fuzz harness, and the
 * scratch root a harness works in.
 *
 * A harness is a function that takes one input and answers the number of
 * rules the code under test broke on it, 0 when the input was handled.  The
 * unit tests replay its corpus through it (corpus_replay.h); in a fuzz target
 * ORVIX_FUZZ_ENTRY or ORVIX_FUZZ_ENTRY_IN_ROOT makes it libFuzzer's entry,
 * which aborts on any broken rule, so that libFuzzer keeps the input as a
 * crash.  A harness that works on files gets a scratch root made once per
 * process, on its first input; it stays behind when the process ends, since
 * libFuzzer leaves through exit and a crash through abort.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <sys/stat.h>

/*
 * Makes the scratch directory of the mkdtemp template `tmpl` (which ends in
 * "XXXXXX" and is overwritten with the name made) and in it each directory of
 * `dirs`, in turn: a parent comes before its children ({"etc", "etc/tcb"}).
 * Returns tmpl.  Aborts when a directory cannot be made: without its root a
 * harness would report rules broken that are not.
 */
inline const char *fuzz_make_root(char *tmpl, std::initializer_list<const char *> dirs = {})
{
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    for (const char *dir : dirs)
        if (mkdir((std::string(tmpl) + "/" + dir).c_str(), 0755) != 0)
            std::abort();
    return tmpl;
}

/* libFuzzer's answer for an input on which `broken` rules were broken: 0, or an abort. */
inline int fuzz_verdict(int broken)
{
    if (broken != 0)
        std::abort();
    return 0;
}

/*
 * Defines LLVMFuzzerTestOneInput for the harness
 * `int harness(const std::uint8_t *data, std::size_t size)`.  A unit test
 * binary that links several harnesses must leave the entry out (each fuzz
 * target of those defines ORVIX_FUZZ_MAIN for this).
 */
#define ORVIX_FUZZ_ENTRY(harness)                                                                  \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);             \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)              \
    {                                                                                              \
        return fuzz_verdict(harness(data, size));                                                  \
    }

/*
 * Defines LLVMFuzzerTestOneInput for the harness
 * `int harness(const char *root, const std::uint8_t *data, std::size_t size)`,
 * which gets the scratch root that fuzz_make_root(tmpl, {dirs...}) makes on
 * the first input: ORVIX_FUZZ_ENTRY_IN_ROOT(one, "/tmp/orvix-fuzz-XXXXXX")
 * or ORVIX_FUZZ_ENTRY_IN_ROOT(one, "/tmp/orvix-fuzz-XXXXXX", "etc", "etc/tcb").
 */
#define ORVIX_FUZZ_ENTRY_IN_ROOT(harness, tmpl, ...)                                               \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);             \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)              \
    {                                                                                              \
        static char root[] = tmpl;                                                                 \
        static const char *const made = fuzz_make_root(root, {__VA_ARGS__});                       \
        return fuzz_verdict(harness(made, data, size));                                            \
    }
