/*
 * annald/intake.cpp -- from received text to logmsg calls.
 *
 * A message may start with "<N>", N a priority code from 1 to 191; anything
 * else (no prefix, 0, too large, an overflowing number) gives the source's
 * default.  Socket messages keep their first line only, with the top bit of
 * every byte cleared and control characters shown as ^X; kernel text is
 * split into lines, each stamped with the time of the read.  Intake never
 * fails and reports nothing.
 */
#include "annald/intake.h"

#include "annald/annald.h"
#include "annald/dispatch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <sys/socket.h>

namespace {

inline constexpr int LINEPRI = 13;        /* default for socket messages: user.notice */
inline constexpr int KERNPRI = 2;         /* default for kernel lines: kern.crit */
inline constexpr int MAXPRI = 191;        /* facility slots 0 to 23, every level */
inline constexpr std::size_t ROOM = 1024; /* characters taken from one line */
inline constexpr std::size_t NAMESIZE = MAXSENDER + 1; /* a resolved host name */

/* Reads an optional "<N>" prefix at `p` into *pri (default `def`); the position after it. */
const char *readprefix(const char *p, int def, int *pri)
{
    *pri = def;
    if (*p != '<')
        return p;
    p++;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if (n <= MAXPRI)
            n = n * 10 + (*p - '0');
    if (*p == '>')
        p++;
    if (n >= 1 && n <= MAXPRI)
        *pri = static_cast<int>(n);
    return p;
}

/*
 * Length of the run of printable ASCII (0x20 to 0x7e) at the start of `p`,
 * looking at no more than `most` bytes.  Eight bytes are tested at a time:
 * a word holds none of the others when no byte has its top bit set, none is
 * below 0x20 and none equals 0x7f.
 */
std::size_t printable(const unsigned char *p, std::size_t most)
{
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    std::size_t run = 0;
    while (run + 8 <= most) {
        uint64_t w;
        std::memcpy(&w, p + run, 8);
        uint64_t del = w ^ (ones * 0x7f);
        if (((w | ((w - ones * 0x20) & ~w) | ((del - ones) & ~del)) & highs) != 0)
            break;
        run += 8;
    }
    while (run < most && static_cast<unsigned char>(p[run] - 0x20) < 0x5f)
        run++;
    return run;
}

} // namespace

void intakeline(const char *from, const char *msg, in_addr_t fromaddr)
{
    static char line[ROOM + 2]; /* a control character at the limit takes two places */
    int pri;
    const unsigned char *p =
        reinterpret_cast<const unsigned char *>(readprefix(msg, LINEPRI, &pri));
    if ((pri & 7) == 0)
        pri |= 8;
    std::size_t q = 0;
    const unsigned char *end = p + strnlen(reinterpret_cast<const char *>(p), ROOM);
    while (q < ROOM) {
        /* A run of printable ASCII, the common case, is copied as it stands. */
        std::size_t run = printable(p, std::min(static_cast<std::size_t>(end - p), ROOM - q));
        std::memcpy(line + q, p, run);
        q += run;
        p += run;
        if (q == ROOM)
            break;
        unsigned char c = *p++ & 0x7f;
        if (c == '\0' || c == '\n')
            break;
        if (c < 0x20 || c == 0x7f) {
            line[q++] = '^';
            line[q++] = static_cast<char>(c ^ 0x40);
        } else {
            line[q++] = static_cast<char>(c);
        }
    }
    line[q] = '\0';
    logmsg(pri, line, from, 0, fromaddr);
}

void intakekern(const char *msg)
{
    static char line[ROOM + 1];
    if (*msg == '\0')
        return;
    int plen = std::snprintf(line, sizeof line, "%.15s orvix: ", stamptext(time(nullptr)));
    const char *p = msg;
    do {
        int flags = FSYNCOUT;
        int pri;
        if (*p == '<') {
            p = readprefix(p, KERNPRI, &pri);
        } else {
            pri = KERNPRI;
            flags |= NOCONSOLE;
        }
        std::size_t q = static_cast<std::size_t>(plen);
        while (*p != '\0' && *p != '\n' && q < ROOM)
            line[q++] = *p++;
        if (*p == '\n')
            p++;
        line[q] = '\0';
        logmsg(pri, line, ann.myhost, flags);
    } while (*p != '\0');
}

const char *cvthname(const struct sockaddr_in *f)
{
    static char name[NAMESIZE];
    if (ann.debuglevel)
        std::printf("cvthname(%s)\n", inet_ntoa(f->sin_addr));
    if (f->sin_family != AF_INET) {
        if (ann.debuglevel)
            std::printf("Malformed from address\n");
        return "???";
    }
    struct hostent *hp = gethostbyaddr(&f->sin_addr, sizeof f->sin_addr, AF_INET);
    if (hp == nullptr || hp->h_name == nullptr || std::strlen(hp->h_name) >= sizeof name) {
        const char *dotted = inet_ntoa(f->sin_addr);
        if (ann.debuglevel)
            std::printf("Host name for your address (%s) unknown\n", dotted);
        return dotted;
    }
    std::strcpy(name, hp->h_name);
    if (char *dot = std::strchr(name, '.');
        dot != nullptr && std::strcmp(dot + 1, ann.mydomain) == 0)
        *dot = '\0';
    return name;
}
