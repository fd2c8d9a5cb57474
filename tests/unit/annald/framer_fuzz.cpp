// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/framer_fuzz.cpp -- the fuzz harness of the stream framer.
 *
 * Built into the unit tests, which replay its corpus (framer_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.  The rule it holds the framer to is that where
 * the reads happen to split the stream never changes what comes out.
 */
#include "tests/unit/annald/framer_fuzz.h"

#include "annald/framer.h"
#include "tests/lib/fuzz_entry.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct outcome {
    std::vector<std::string> frames;
    framestatus last;
    int broken;
};

/* Feeds `in` in pieces of the sizes `sizes` cycles through. */
outcome run(const std::string &in, const std::vector<std::size_t> &sizes)
{
    static framer f;
    framereset(&f);
    outcome o = {{}, framestatus::MORE, 0};
    std::size_t at = 0;
    std::size_t turn = 0;
    for (;;) {
        const char *msg;
        std::size_t len;
        framestatus st;
        while ((st = framenext(&f, &msg, &len)) == framestatus::FRAME) {
            if (len > FRAMEMAX || msg < f.buf || msg + len > f.buf + sizeof f.buf)
                o.broken++;
            o.frames.emplace_back(msg, len);
        }
        if (st != framestatus::MORE || at == in.size()) {
            o.last = st;
            return o;
        }
        std::size_t room;
        char *p = frameroom(&f, &room);
        if (room == 0) {
            o.broken++;
            o.last = framestatus::MORE;
            return o;
        }
        std::size_t n = sizes[turn++ % sizes.size()];
        n = std::min({n, room, in.size() - at});
        std::memcpy(p, in.data() + at, n);
        framefed(&f, n);
        at += n;
    }
}

} // namespace

int framer_fuzz_one(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    /* The first byte picks the pieces; the rest is the stream, repeated so that
     * short inputs also reach the largest frames. */
    const unsigned pick = data[0];
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((pick & 0x80) != 0 && !in.empty())
        while (in.size() < 3 * FRAMEMAX)
            in += in;
    const outcome whole = run(in, {FRAMEBUF});
    const outcome pieces = run(in, {1 + (pick & 7), 1, 3 + (pick >> 3 & 15) * 97});
    int broken = whole.broken + pieces.broken;
    if (whole.frames != pieces.frames || whole.last != pieces.last)
        broken++;
    return broken;
}

#ifndef ORVIX_FUZZ_MAIN_NONE
ORVIX_FUZZ_ENTRY(framer_fuzz_one)
#endif
