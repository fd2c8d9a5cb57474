// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/intake_fuzz.cpp -- the fuzz harness of message intake.
 *
 * Built into the unit tests, which replay its corpus (intake_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer in a scratch root of its own.  The message record
 * intake builds is checked first (priority, stamp and text kept apart, the
 * sender and its address, the tag), then the line it gives in a file.  The
 * expected text is computed by a plain model of the prefix and character
 * rules, written apart from the daemon's word-at-a-time copy.  A datagram that may be in
 * the structured format ("<N>1 " ...) and is not logged as classic text is
 * held to what every line must be: one line, a stamp, the sender, and text
 * without control characters.
 */
#include "tests/unit/annald/intake_fuzz.h"

#include "annald/config.h"
#include "annald/dispatch.h"
#include "annald/intake.h"
#include "annald/state.h"
#include "tests/lib/fuzz_entry.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline constexpr std::size_t DGRAM = 1024; /* longest datagram the loop receives */

/* Length of the well-formed UTF-8 character at in[p] that is no C1 control, or 0. */
std::size_t utf8char(const std::string &in, std::size_t p)
{
    const unsigned char c = static_cast<unsigned char>(in[p]);
    const std::size_t n = c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (n == 0 || p + n > in.size())
        return 0;
    std::uint32_t cp = c & (0x7fu >> n);
    for (std::size_t i = 1; i < n; i++) {
        const unsigned char d = static_cast<unsigned char>(in[p + i]);
        if ((d & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (d & 0x3f);
    }
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f)
        return 0;
    return n;
}

/*
 * Whether the bytes of `in` from place p to its end, fewer than the
 * character their first byte leads, begin a well-formed UTF-8 character
 * (no C1 control): what a cut at the end of a full datagram leaves.
 */
[[nodiscard]] bool utf8start(const std::string &in, std::size_t p)
{
    struct Lead {
        unsigned char first, last; /* lead bytes of the row */
        std::size_t n;             /* the character's length */
        unsigned char lo, hi;      /* where its second byte may lie */
    } leads[] = {
        {0xc2, 0xc2, 2, 0xa0, 0xbf}, {0xc3, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf},
        {0xe1, 0xec, 3, 0x80, 0xbf}, {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf},
        {0xf0, 0xf0, 4, 0x90, 0xbf}, {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
    };
    const unsigned char c = static_cast<unsigned char>(in[p]);
    for (const auto &l : leads) {
        if (c < l.first || c > l.last)
            continue;
        const std::size_t have = in.size() - p;
        if (have >= l.n)
            return false;
        for (std::size_t i = 1; i < have; i++) {
            const unsigned char d = static_cast<unsigned char>(in[p + i]);
            if (i == 1 ? d < l.lo || d > l.hi : (d & 0xc0) != 0x80)
                return false;
        }
        return true;
    }
    return false;
}

/* Whether `t` is printable ASCII and well-formed UTF-8 without control characters. */
[[nodiscard]] bool cleantext(const std::string &t)
{
    for (std::size_t i = 0; i < t.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c >= 0x20 && c <= 0x7e)
            continue;
        const std::size_t n = c >= 0x80 ? utf8char(t, i) : 0;
        if (n == 0)
            return false;
        i += n - 1;
    }
    return true;
}

/* Whether `in` begins as a structured message may: "<digits>1 ". */
[[nodiscard]] bool structuredlike(const std::string &in)
{
    std::size_t p = in.find('>');
    return !in.empty() && in[0] == '<' && p != std::string::npos &&
           in.find_first_not_of("0123456789", 1) == p && in.compare(p + 1, 2, "1 ") == 0;
}

off_t seen; /* bytes of the output file already checked */

/* The priority and converted text intake should give for the datagram `in`. */
void model(const std::string &in, int *pri, std::string *text)
{
    std::size_t p = 0;
    *pri = 13;
    if (!in.empty() && in[0] == '<') {
        p = 1;
        long long n = 0;
        while (p < in.size() && in[p] >= '0' && in[p] <= '9') {
            if (n <= 191)
                n = n * 10 + (in[p] - '0');
            p++;
        }
        if (p < in.size() && in[p] == '>')
            p++;
        if (n >= 1 && n <= 191)
            *pri = static_cast<int>(n);
    }
    if ((*pri & 7) == 0)
        *pri |= 8;
    text->clear();
    /* A datagram that filled the receive buffer may have been cut. */
    const bool cut = in.size() >= DGRAM;
    auto ends = [&](std::size_t q) {
        return q >= in.size() || (static_cast<unsigned char>(in[q]) & 0x7f) == 0;
    };
    for (; p < in.size() && text->size() < 1024; p++) {
        if (static_cast<unsigned char>(in[p]) & 0x80) {
            /* Well-formed UTF-8 is kept, but only a character that fits whole. */
            std::size_t n = utf8char(in, p);
            if (n != 0 && text->size() + n > 1024)
                break;
            if (n != 0) {
                *text += in.substr(p, n);
                p += n - 1;
                continue;
            }
            if (cut && utf8start(in, p))
                break;
        }
        unsigned char c = static_cast<unsigned char>(in[p]) & 0x7f;
        /* A newline, or CR LF, that ends the text only ends it; any other is ^J. */
        if (c == '\0' || (c == '\n' && ends(p + 1)))
            break;
        if (c == '\r' && p + 1 < in.size() &&
            (static_cast<unsigned char>(in[p + 1]) & 0x7f) == '\n' && ends(p + 2))
            break;
        if (c < 0x20 || c == 0x7f) {
            *text += '^';
            *text += static_cast<char>(c ^ 0x40);
        } else {
            *text += static_cast<char>(c);
        }
    }
}

/* The text with its facility and level code, as a FILE entry stores it. */
std::string tagged(const std::string &text, int pri)
{
    std::string code = "<" + std::to_string(pri >> 3) + "." + std::to_string(pri & 7) + ">";
    std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return code + text;
    return text.substr(0, colon + 1) + code + text.substr(colon + 1);
}

[[nodiscard]] bool stamped(const std::string &t)
{
    return t.size() >= 16 && t[3] == ' ' && t[6] == ' ' && t[9] == ':' && t[12] == ':' &&
           t[15] == ' ';
}

/* Sets the daemon up once: a scratch root, host "h", one FILE entry for everything
 * (created empty). */
[[nodiscard]] logent *setup(const char *root)
{
    static logent *out = nullptr;
    static std::string done;
    if (out != nullptr && done == root)
        return out;
    setenv("ORVIX_ROOT", root, 1);
    if (annald_reset() != 0)
        return nullptr;
    std::snprintf(ann.myhost, sizeof ann.myhost, "h");
    ann.configured = 1;
    closelogtab();
    unlink((std::string(root) + "/intake.out").c_str());
    std::string line = std::string("*.debug\t") + root + "/intake.out";
    cfline(line.c_str(), &ann.logtab[0]);
    if (ann.logtab[0].kind != logkind::FILE)
        return nullptr;
    out = &ann.logtab[0];
    seen = 0;
    done = root;
    return out;
}

/*
 * Checks what every record intake builds must hold: a datagram from another
 * host, its sender's name and address as given, a priority intake accepts,
 * the text's length its own, a stamp exactly when STAMPNOW is clear, and a
 * tag that is the start of the text, a colon after it.  For a datagram in
 * the classic form the stamp and text are those the model gives.  Returns
 * the number of broken invariants.
 */
int checkrec(const msgrec &r, const std::string &in)
{
    int broken = 0;
    broken += r.src != msgsource::NET;
    broken += std::strcmp(r.from, "far") != 0 || r.fromlen != 3;
    broken +=
        r.addr.ss_family != AF_INET ||
        reinterpret_cast<const struct sockaddr_in *>(&r.addr)->sin_addr.s_addr != htonl(0x0a000002);
    broken += r.pri < 1 || r.pri > 191;
    broken += std::strlen(r.text) != r.textlen || r.textlen > 1025;
    const bool own = (r.flags & STAMPNOW) == 0;
    broken += own != (std::strlen(r.stamp) == 15);
    broken += r.taglen > r.textlen || (r.taglen > 0 && r.text[r.taglen] != ':') ||
              std::memchr(r.text, ' ', r.taglen) != nullptr;
    int pri;
    std::string text;
    model(in, &pri, &text);
    if (!structuredlike(in)) {
        broken += r.pri != pri;
        broken += own != stamped(text);
        const std::string whole = own ? std::string(r.stamp) + " " + r.text : r.text;
        broken += whole != text;
    }
    return broken;
}

} // namespace

int intake_fuzz_one(const char *root, const std::uint8_t *data, std::size_t size)
{
    logent *out = setup(root);
    if (out == nullptr)
        return 1;
    /* The file is cut back only now and then: cutting it for every input
     * would make some file systems flush it each time. */
    if (seen > (1 << 20)) {
        if (ftruncate(out->fd, 0) != 0)
            return 1;
        seen = 0;
    }
    ann.rep = {};

    static char dgram[DGRAM + 1];
    std::size_t n = size < DGRAM ? size : DGRAM;
    if (n > 0)
        std::memcpy(dgram, data, n);
    dgram[n] = '\0';
    struct sockaddr_storage from {};
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&from);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0x0a000002);
    msgrec rec;
    intakerec(&rec, "far", &from, dgram, std::strlen(dgram));
    int broken = checkrec(rec, std::string(dgram, std::strlen(dgram)));
    logmsg(&rec);

    std::string got;
    int fd = open((std::string(root) + "/intake.out").c_str(), O_RDONLY);
    if (fd < 0)
        return 1;
    char buf[4096];
    for (ssize_t r; (r = pread(fd, buf, sizeof buf, seen)) > 0; seen += r)
        got.append(buf, static_cast<std::size_t>(r));
    close(fd);

    int pri;
    std::string text;
    model(std::string(dgram, std::strlen(dgram)), &pri, &text);
    std::string body = stamped(text) ? text.substr(16) : text;
    std::string want = " far " + tagged(body, pri) + "\n";

    broken += got.find('\n') != got.size() - 1;
    broken += !cleantext(got.substr(0, got.size() - 1));
    const std::string in(dgram, std::strlen(dgram));
    const bool classic = got.size() == 15 + want.size() && got.substr(15) == want &&
                         (!stamped(text) || got.substr(0, 15) == text.substr(0, 15));
    if (!classic && structuredlike(in))
        broken += got.size() < 21 || !stamped(got) || got.compare(15, 5, " far ") != 0;
    else
        broken += !classic;
    return broken;
}

ORVIX_FUZZ_ENTRY_IN_ROOT(intake_fuzz_one, "/tmp/orvix-fuzz-XXXXXX")
