// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/status_fuzz.cpp -- one status text, whatever its bytes.
 *
 * Built into the unit tests, which replay its corpus (status_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.
 */
#include "tests/unit/vexd/status_fuzz.h"

#include "tests/lib/fuzz_entry.h"
#include "tools/vexclient/vexclient.h"

#include <cstring>
#include <string>

/* Whether a line of `text` starts with `key` and a blank. */
static bool has_line(const std::string &text, const char *key)
{
    const std::string head = std::string(key) + " ";
    for (std::size_t at = 0; at <= text.size();) {
        if (text.compare(at, head.size(), head) == 0)
            return true;
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return false;
}

int status_fuzz_one(const std::uint8_t *data, std::size_t size)
{
    if (size >= vex_status_text_max)
        size = vex_status_text_max - 1;
    /* The text as the client reads it: up to the first NUL. */
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));
    std::string copy = text;
    vex_status st;
    std::memset(&st, 0x5a, sizeof st);
    vex_status_parse(copy.data(), &st);

    int broken = 0;
    const char *end =
        static_cast<const char *>(std::memchr(st.drive_text, '\0', sizeof st.drive_text));
    if (end == nullptr ||
        std::memchr(st.drive_text, '\n', static_cast<std::size_t>(end - st.drive_text)) != nullptr)
        broken++;
    const struct {
        const char *key;
        long long value;
    } fields[] = {{"pos", st.pos},
                  {"records", st.records},
                  {"bot", st.bot},
                  {"bof", st.bof},
                  {"eof", st.eof},
                  {"past_eof", st.past_eof},
                  {"cache", st.cache},
                  {"cached", st.cached},
                  {"record_size", st.record_size},
                  {"type", st.type},
                  {"resid", st.resid},
                  {"dsreg", st.dsreg},
                  {"gstat", st.gstat},
                  {"erreg", st.erreg},
                  {"fileno", st.fileno},
                  {"blkno", st.blkno},
                  {"drive_error", st.drive_error}};
    for (const auto &f : fields)
        if (f.value != 0 && !has_line(text, f.key))
            broken++;
    if (st.drive_known != 0 && !has_line(text, "drive"))
        broken++;
    if (st.drive_text[0] != '\0' && !has_line(text, "drive_text"))
        broken++;
    return broken;
}

#ifdef ORVIX_FUZZ_MAIN
ORVIX_FUZZ_ENTRY(status_fuzz_one)
#endif
