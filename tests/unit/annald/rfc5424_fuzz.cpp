// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/rfc5424_fuzz.cpp -- the round-trip fuzz harness of the
 * structured message reader and writer.
 *
 * Built into the unit tests, which replay its corpus (rfc5424_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.  A relay reads what it receives and writes what
 * it sends, so what one writes the next must read as the same message.
 */
#include "tests/unit/annald/rfc5424_fuzz.h"

#include "annald/rfc5424.h"
#include "tests/lib/fuzz_entry.h"

#include <cstring>
#include <string>

namespace {

inline constexpr std::size_t OUTROOM = RFC_HEADMAX + 70000; /* any fuzz input fits */

[[nodiscard]] std::string str(const rfcfield &f)
{
    return std::string(f.s, f.n);
}

/* Fields that differ between two records. */
int differ(const rfcmsg &a, const rfcmsg &b)
{
    int n = 0;
    n += a.pri != b.pri;
    n += a.havetime != b.havetime;
    if (a.havetime && b.havetime)
        n += a.sec != b.sec || a.usec != b.usec || a.zone != b.zone;
    n += str(a.host) != str(b.host);
    n += str(a.app) != str(b.app);
    n += str(a.procid) != str(b.procid);
    n += str(a.msgid) != str(b.msgid);
    n += str(a.sd) != str(b.sd);
    n += str(a.msg) != str(b.msg);
    return n;
}

} // namespace

int rfc5424_fuzz_one(const std::uint8_t *data, std::size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    int broken = 0;

    rfcmsg tag;
    rfcfromtag(text, size, &tag);
    if (tag.app.n > RFC_APPMAX || tag.procid.n > RFC_PROCIDMAX ||
        tag.msg.s + tag.msg.n != text + size || (tag.app.n == 0 && tag.procid.n != 0))
        broken++;

    rfcmsg first;
    if (rfcread(text, size, &first) == 0)
        return broken;
    static char out[OUTROOM];
    static char out2[OUTROOM];
    const std::size_t n = rfcwrite(out, sizeof out, &first);
    rfcmsg second;
    if (rfcread(out, n, &second) == 0)
        return broken + 1;
    broken += differ(first, second);
    const std::size_t n2 = rfcwrite(out2, sizeof out2, &second);
    if (n2 != n || std::memcmp(out, out2, n) != 0)
        broken++;
    return broken;
}

#ifndef ORVIX_FUZZ_MAIN_NONE
ORVIX_FUZZ_ENTRY(rfc5424_fuzz_one)
#endif
