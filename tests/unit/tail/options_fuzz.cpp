// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/tail/options_fuzz.cpp -- the fuzz harness of tail's option parser.
 *
 * Built into the unit tests, which replay its corpus (options_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.  The parser only fills the record `tl`, so each
 * input starts from a reset record and nothing else is touched.
 */
#include "tests/unit/tail/options_fuzz.h"

#include "tail/tail.h"
#include "tests/lib/fuzz_entry.h"

#include <cstring>
#include <string>

namespace {

/* The result and the record it left, for comparing two parses. */
struct parsed {
    int ok;
    tail_state st;
};

parsed parse(const std::string &arg)
{
    tl = {};
    int ok = tail_options(arg.c_str());
    return {ok, tl};
}

/* Does an accepted option fit the grammar: a sign, digits, then letters? */
[[nodiscard]] bool well_formed(const std::string &arg)
{
    if (arg.empty() || (arg[0] != '-' && arg[0] != '+'))
        return false;
    std::size_t i = 1;
    while (i < arg.size() && arg[i] >= '0' && arg[i] <= '9')
        i++;
    for (; i < arg.size(); i++)
        if (std::strchr("lbcfr", arg[i]) == nullptr || arg[i] == '\0')
            return false;
    return true;
}

} // namespace

int tail_options_fuzz_one(const std::uint8_t *data, std::size_t size)
{
    std::string arg(reinterpret_cast<const char *>(data), size);
    arg = arg.substr(0, arg.find('\0'));
    if (arg.empty() || (arg[0] != '-' && arg[0] != '+'))
        arg.insert(0, 1, '-');

    parsed first = parse(arg);
    int broken = 0;
    broken += first.ok != 0 && first.ok != 1;
    if (first.ok == 1) {
        const tail_state &s = first.st;
        broken += !well_formed(arg);
        broken += s.count < 0 || s.count > tail_count_max;
        broken += s.unit == tail_unit::UNSET;
        broken += s.fromend != (arg[0] == '-' || s.reverse);
        if (s.reverse)
            broken += s.unit != tail_unit::LINES || s.fromend != 1 || s.follow != 0;
        broken += s.follow != 0 && arg.find('f') == std::string::npos;
    }
    parsed again = parse(arg);
    broken += again.ok != first.ok;
    if (first.ok == 1)
        broken += std::memcmp(&again.st, &first.st, sizeof first.st) != 0;
    tl = {};
    return broken;
}

ORVIX_FUZZ_ENTRY(tail_options_fuzz_one)
