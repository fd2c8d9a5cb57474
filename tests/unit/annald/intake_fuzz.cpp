/*
 * tests/unit/annald/intake_fuzz.cpp -- the fuzz harness of message intake.
 *
 * Built into the unit tests, which replay its corpus (intake_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer in a scratch root of its own.  The expected line
 * is computed by a plain model of the prefix and character rules, written
 * apart from the daemon's word-at-a-time copy.
 */
#include "tests/unit/annald/intake_fuzz.h"

#include "annald/annald.h"
#include "annald/config.h"
#include "annald/dispatch.h"
#include "annald/intake.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

inline constexpr std::size_t DGRAM = 1024; /* longest datagram the loop receives */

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
    for (; p < in.size() && text->size() < 1024; p++) {
        unsigned char c = static_cast<unsigned char>(in[p]) & 0x7f;
        if (c == '\0' || c == '\n')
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

/* Sets the daemon up once: a scratch root, host "h", one FILE entry for everything. */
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
    std::string line = std::string("*.debug\t") + root + "/intake.out";
    cfline(line.c_str(), &logtab[0]);
    if (logtab[0].kind != logkind::FILE)
        return nullptr;
    out = &logtab[0];
    done = root;
    return out;
}

} // namespace

int intake_fuzz_one(const char *root, const std::uint8_t *data, std::size_t size)
{
    logent *out = setup(root);
    if (out == nullptr)
        return 1;
    if (ftruncate(out->fd, 0) != 0)
        return 1;
    rep = {};

    static char dgram[DGRAM + 1];
    std::size_t n = size < DGRAM ? size : DGRAM;
    std::memcpy(dgram, data, n);
    dgram[n] = '\0';
    intakeline("far", dgram, htonl(0x0a000002));

    std::string got;
    int fd = open((std::string(root) + "/intake.out").c_str(), O_RDONLY);
    if (fd < 0)
        return 1;
    char buf[4096];
    for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(r));
    close(fd);

    int pri;
    std::string text;
    model(std::string(dgram, std::strlen(dgram)), &pri, &text);
    std::string body = stamped(text) ? text.substr(16) : text;
    std::string want = " far " + tagged(body, pri) + "\n";

    int broken = 0;
    broken += got.size() != 15 + want.size();
    broken += got.find('\n') != got.size() - 1;
    for (char c : got.substr(0, got.size() - 1))
        broken += static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e;
    if (got.size() >= 15) {
        broken += got.substr(15) != want;
        if (stamped(text))
            broken += got.substr(0, 15) != text.substr(0, 15);
    }
    return broken;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static char root[] = "/tmp/orvix-fuzz-XXXXXX";
    static bool made = false;
    if (!made) {
        if (mkdtemp(root) == nullptr)
            std::abort();
        made = true;
    }
    if (intake_fuzz_one(root, data, size) != 0)
        std::abort();
    return 0;
}
