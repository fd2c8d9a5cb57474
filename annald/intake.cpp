// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/intake.cpp -- from received text to message records for logmsg.
 *
 * A message may start with "<N>", N a priority code from 1 to 191; anything
 * else (no prefix, 0, too large, an overflowing number) gives the source's
 * default.  Socket messages are kept whole: printable ASCII and
 * well-formed UTF-8 stand as they are, control characters are shown as ^X
 * (a newline inside a datagram as ^J, so no sender can start a line of its
 * own in a file; one newline or CR LF at its very end only ends it), and
 * every other byte has its top bit cleared.  A datagram in the
 * structured format (version "1" after the priority, then timestamp, host,
 * app-name, procid, msgid and structured data) is rewritten into the
 * classic form "stamp tag: [data] message", its own timestamp turned into
 * the local stamp; one that does not parse as such is taken as classic text.
 * Kernel text is split into lines, each stamped with the time of the read.
 * Every message leaves as a record (annald/msgrec.h): a text that begins
 * with a stamp "Mmm dd hh:mm:ss " carries its own time, kept apart from the
 * text, and the tag before the text's first colon is marked.  Intake never
 * fails and reports nothing.
 *
 * Beyond the obvious reading: the C1 control characters, although valid
 * UTF-8, are converted byte by byte, since terminals may obey them; a
 * character that would not fit whole at the end of the line is left out,
 * and so is the start of one that the end of the input cut (a datagram cut
 * by the receive, a kernel record cut at the line's room), on every path;
 * the host field of a structured message is not shown, the sender being
 * named as for every datagram.
 */
#include "annald/intake.h"

#include "annald/state.h"
#include "annald/dispatch.h"
#include "annald/netaddr.h"
#include "annald/rfc5424.h"
#include "annald/stamp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline constexpr int LINEPRI = 13;           /* default for socket messages: user.notice */
inline constexpr int KERNPRI = 2;            /* default for kernel lines: kern.crit */
inline constexpr int MAXPRI = 191;           /* facility slots 0 to 23, every level */
inline constexpr std::size_t ROOM = 1024;    /* characters taken from one line */
inline constexpr std::size_t UTF8MAX = 4;    /* longest UTF-8 sequence */
inline constexpr std::size_t STAMPSIZE = 16; /* "Mmm dd hh:mm:ss" and its NUL */

/* Longest header fields of a structured message, as that format bounds them;
 * a timestamp may be longer than a valid one and is then replaced. */
inline constexpr std::size_t RFCSTAMP = 64;
inline constexpr std::size_t RFCHOST = 255;
inline constexpr std::size_t RFCAPP = 48;
inline constexpr std::size_t RFCPROCID = 128;
inline constexpr std::size_t RFCMSGID = 32;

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
 * Copies the run of printable ASCII (0x20 to 0x7e) at the start of `p` to
 * `out`, looking at no more than `most` bytes, and gives its length.  Bytes
 * of `out` past the run, up to `most`, may be overwritten as well.  Sixteen
 * bytes are tested and stored at a time where the processor has vector
 * registers, the last block overlapping the one before it, so that no byte
 * is read past `most`; elsewhere eight at a time, a word holding none of
 * the others when no byte has its top bit set, none is below 0x20 and none
 * equals 0x7f.
 */
std::size_t copyprintable(char *out, const unsigned char *p, std::size_t most)
{
    std::size_t run = 0;
#if defined(__SSE2__)
    if (most >= 16) {
        const __m128i low = _mm_set1_epi8(0x1f);
        const __m128i high = _mm_set1_epi8(0x7f);
        for (;;) {
            /* Bytes from 0x80 up are negative, so below 0x20 as well. */
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + run));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + run), v);
            const unsigned ok = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(v, low), _mm_cmplt_epi8(v, high))));
            if (ok != 0xffff)
                return run + static_cast<std::size_t>(__builtin_ctz(~ok));
            if (run + 16 == most)
                return most;
            /* The bytes before run + 16 are printable, so the first one that
             * is not lies at or after it even in an overlapping block. */
            run = run + 32 <= most ? run + 16 : most - 16;
        }
    }
#endif
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    while (run + 8 <= most) {
        uint64_t w;
        std::memcpy(&w, p + run, 8);
        uint64_t del = w ^ (ones * 0x7f);
        if (((w | ((w - ones * 0x20) & ~w) | ((del - ones) & ~del)) & highs) != 0)
            break;
        std::memcpy(out + run, &w, 8);
        run += 8;
    }
    while (run < most && static_cast<unsigned char>(p[run] - 0x20) < 0x5f) {
        out[run] = static_cast<char>(p[run]);
        run++;
    }
    return run;
}

/*
 * The length (2 to 4) of the UTF-8 sequence that the byte `c` leads, with the
 * range its second byte must lie in (*lo to *hi); 0 when `c` leads none.
 */
std::size_t utf8lead(unsigned char c, unsigned char *lo, unsigned char *hi)
{
    *lo = 0x80;
    *hi = 0xbf;
    if (c == 0xc2) {
        *lo = 0xa0;
        return 2;
    }
    if (c >= 0xc3 && c <= 0xdf)
        return 2;
    if (c == 0xe0) {
        *lo = 0xa0;
        return 3;
    }
    if (c == 0xed) {
        *hi = 0x9f;
        return 3;
    }
    if (c >= 0xe1 && c <= 0xef)
        return 3;
    if (c == 0xf0) {
        *lo = 0x90;
        return 4;
    }
    if (c >= 0xf1 && c <= 0xf3)
        return 4;
    if (c == 0xf4) {
        *hi = 0x8f;
        return 4;
    }
    return 0;
}

/*
 * Length of the well-formed UTF-8 sequence of two to four bytes at `p`,
 * looking at no more than `most` bytes; 0 when there is none.  Overlong
 * forms, surrogates, code points above U+10FFFF and the C1 control
 * characters (U+0080 to U+009F, which some terminals obey as escapes) are
 * not taken: their bytes are converted one by one like any other.
 */
std::size_t utf8len(const unsigned char *p, std::size_t most)
{
    unsigned char lo;
    unsigned char hi;
    const std::size_t n = utf8lead(p[0], &lo, &hi);
    if (n == 0 || most < n || p[1] < lo || p[1] > hi)
        return 0;
    for (std::size_t i = 2; i < n; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return n;
}

/*
 * Are the `most` bytes at `p`, fewer than a whole character, the start of a
 * well-formed UTF-8 sequence that the end of the input cut?
 */
[[nodiscard]] int utf8cut(const unsigned char *p, std::size_t most)
{
    unsigned char lo;
    unsigned char hi;
    const std::size_t n = most > 0 ? utf8lead(p[0], &lo, &hi) : 0;
    if (n == 0 || most >= n || (most > 1 && (p[1] < lo || p[1] > hi)))
        return 0;
    for (std::size_t i = 2; i < most; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return 1;
}

/* Does the text end at `p`: the end of the input, or a byte that reads as a NUL? */
[[nodiscard]] int textends(const unsigned char *p, const unsigned char *end)
{
    return p == end || (*p & 0x7f) == '\0';
}

/*
 * Where a kernel line of `n` bytes at `p`, cut to `room` bytes, may end:
 * `room` itself, or the start of a UTF-8 character that the cut would split.
 */
std::size_t cutwhole(const char *p, std::size_t n, std::size_t room)
{
    if (n <= room)
        return n;
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    std::size_t at = room;
    for (std::size_t back = 0; back < UTF8MAX - 1 && at > 0 && (u[at] & 0xc0) == 0x80; back++)
        at--;
    if (at < room && u[at] >= 0xc0) {
        const std::size_t len = u[at] < 0xe0 ? 2 : u[at] < 0xf0 ? 3 : 4;
        if (at + len > room)
            return at;
    }
    return room;
}

/*
 * Copies at most `len` bytes of `p` into `line` from place `q` on, as
 * stored text: printable ASCII and well-formed UTF-8 as they stand, control
 * characters as a caret and a letter, every other byte with its top bit
 * cleared; a newline as ^J.  Stops at a byte that reads as a NUL once its
 * top bit is cleared, at a newline or CR LF that ends the text, when the
 * line holds ROOM characters, or before a UTF-8 sequence that would not fit
 * whole or, when `cut` is set (the input was cut short), that the end of
 * `p` cut.  Gives the new length; *ended is set
 * when the copy stopped before the end of `p`.
 */
std::size_t putclean(char *line, std::size_t q, const unsigned char *p, std::size_t len, int cut,
                     int *ended)
{
    const unsigned char *end = p + len;
    *ended = 1;
    while (q < ROOM) {
        /* A run of printable ASCII, the common case, is copied as it stands. */
        std::size_t run =
            copyprintable(line + q, p, std::min(static_cast<std::size_t>(end - p), ROOM - q));
        q += run;
        p += run;
        if (q == ROOM)
            break;
        if (p == end) {
            *ended = 0;
            break;
        }
        if (*p & 0x80) {
            std::size_t n = utf8len(p, static_cast<std::size_t>(end - p));
            if (n != 0) {
                if (q + n > ROOM)
                    break;
                std::memcpy(line + q, p, n);
                q += n;
                p += n;
                continue;
            }
            if (cut && utf8cut(p, static_cast<std::size_t>(end - p)))
                break;
        }
        unsigned char c = *p++ & 0x7f;
        if (c == '\0' || (c == '\n' && textends(p, end)))
            break;
        if (c == '\r' && p < end && (*p & 0x7f) == '\n' && textends(p + 1, end))
            break;
        if (c < 0x20 || c == 0x7f) {
            line[q++] = '^';
            line[q++] = static_cast<char>(c ^ 0x40);
        } else {
            line[q++] = static_cast<char>(c);
        }
    }
    return q;
}

/* A piece of a datagram: its start and length. */
struct piece {
    const char *s;
    std::size_t n;
};

/*
 * Reads a header field of a structured message at `p`: 1 to `most`
 * printable ASCII characters other than the blank, then one blank.  The
 * position after the blank, or nullptr when there is no such field.
 */
const char *headfield(const char *p, std::size_t most, piece *f)
{
    std::size_t n = 0;
    while (n < most && p[n] > ' ' && p[n] < 0x7f)
        n++;
    if (n == 0 || p[n] != ' ')
        return nullptr;
    *f = {p, n};
    return p + n + 1;
}

/* Length of the structured data at `p`, looking no further than `end`: "-"
 * or elements as RFC 5424 has them; 0 when it is malformed. */
std::size_t sdlen(const char *p, const char *end)
{
    if (p < end && *p == '-')
        return 1;
    return rfcsdlen(p, end);
}

/* Writes the stamp "Mmm dd hh:mm:ss" of the local time `t` into `out` (16
 * bytes); 0 when the local time has no such text. */
[[nodiscard]] int putstamp(time_t t, char *out)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11)
        return 0;
    std::snprintf(out, STAMPSIZE, "%.3s %2d %02d:%02d:%02d",
                  months + 3 * static_cast<std::size_t>(tm.tm_mon), tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return 1;
}

/* Longest tag: an app-name of 48 characters, a procid of 128 in brackets. */
inline constexpr std::size_t TAGMAX = 48 + 128 + 2;

/*
 * Length of the tag at the start of `text`: the run of printable characters
 * other than the blank and the colon, at most TAGMAX, that a colon follows
 * ("prog:" or "prog[pid]:"); 0 when the text begins otherwise.
 */
std::size_t taglength(const char *text, std::size_t len)
{
    std::size_t n = 0;
    while (n < len && n < TAGMAX && text[n] > ' ' && text[n] < 0x7f && text[n] != ':')
        n++;
    return n > 0 && n < len && text[n] == ':' ? n : 0;
}

/*
 * Sets the record's stamp and text from the stored line `line` of `len`
 * characters: a line that reads "Mmm dd hh:mm:ss " at its start carries its
 * own stamp and its text follows it; any other line is all text and gets
 * STAMPNOW.
 */
void setbody(msgrec *r, const char *line, std::size_t len)
{
    constexpr std::size_t textoff = STAMPLEN + 1;
    if (len >= textoff && line[3] == ' ' && line[6] == ' ' && line[9] == ':' && line[12] == ':' &&
        line[15] == ' ') {
        std::memcpy(r->stamp, line, STAMPLEN);
        r->stamp[STAMPLEN] = '\0';
        r->text = line + textoff;
        r->textlen = len - textoff;
    } else {
        r->stamp[0] = '\0';
        r->flags |= STAMPNOW;
        r->text = line;
        r->textlen = len;
    }
    r->taglen = taglength(r->text, r->textlen);
}

/*
 * Starts a record: everything but its stamp and text, received now.  The
 * fields are set one by one, and of the address only what its family uses,
 * since this runs for every message and the record is large.
 */
void newrec(msgrec *r, int pri, int flags, msgsource src, const char *from,
            const struct sockaddr_storage *addr, time_t rcvtime = 0)
{
    r->pri = pri;
    r->flags = flags;
    r->src = src;
    r->rcvtime = rcvtime != 0 ? rcvtime : time(nullptr);
    r->stamp[0] = '\0';
    r->senttime = 0;
    r->sentzone = 0;
    r->hastime = 0;
    r->from = from;
    r->fromlen = std::strlen(from);
    if (addr != nullptr)
        copyaddr(&r->addr, addr);
    else
        r->addr.ss_family = AF_UNSPEC;
    r->pid = 0;
    r->text = "";
    r->textlen = 0;
    r->taglen = 0;
}

/*
 * Builds the record of a datagram in the structured format ("1 ",
 * timestamp, host, app-name, procid, msgid, structured data, then a blank
 * and the message) in the classic form: its stamp, the tag
 * "app-name[procid]:" (no procid when it is "-", no tag when the app-name is
 * "-"), the structured data unless it is "-", then the message without a
 * leading byte-order mark.  The sender's own time is kept with its zone.
 * `cut` says the datagram may have been cut short at its end.  Returns 0,
 * building nothing, when `p` (the text after the priority) is not such a
 * message.
 */
[[nodiscard]] int intakestructured(msgrec *r, const char *p, char *line, int cut)
{
    if (p[0] != '1' || p[1] != ' ')
        return 0;
    piece stamp;
    piece host;
    piece app;
    piece procid;
    piece msgid;
    const char *s = headfield(p + 2, RFCSTAMP, &stamp);
    if (s != nullptr)
        s = headfield(s, RFCHOST, &host);
    if (s != nullptr)
        s = headfield(s, RFCAPP, &app);
    if (s != nullptr)
        s = headfield(s, RFCPROCID, &procid);
    if (s != nullptr)
        s = headfield(s, RFCMSGID, &msgid);
    if (s == nullptr)
        return 0;
    /* The text runs to the end of the datagram, less one newline (or CR
     * LF) that ends it; newlines inside it stay, to be stored as ^J. */
    const char *end = s + std::strlen(s);
    if (end > s && end[-1] == '\n')
        end--;
    if (end > s && end[-1] == '\r' && end[0] == '\n')
        end--;
    const std::size_t sdn = sdlen(s, end);
    if (sdn == 0 || (s + sdn != end && s[sdn] != ' '))
        return 0;
    const piece sd = {s, sdn};
    const char *msg = s + sdn < end ? s + sdn + 1 : end;
    if (end - msg >= 3 && std::memcmp(msg, "\xef\xbb\xbf", 3) == 0)
        msg += 3;

    time_t t = 0;
    int zone = 0;
    char text[STAMPSIZE];
    if (rfcstamp(stamp.s, stamp.n, &t, &zone, nullptr)) {
        r->hastime = 1;
        r->senttime = t;
        r->sentzone = zone;
    }
    if (!r->hastime || !putstamp(t, text))
        std::memcpy(text, stamptext(r->rcvtime), STAMPSIZE - 1);
    /* The line is built as a stamped line, so that its text has the room a
     * classic message's text has. */
    std::memcpy(line, text, STAMPSIZE - 1);
    std::size_t q = STAMPSIZE - 1;
    line[q++] = ' ';
    const std::size_t textstart = q;
    if (!(app.n == 1 && app.s[0] == '-')) {
        std::memcpy(line + q, app.s, app.n);
        q += app.n;
        if (!(procid.n == 1 && procid.s[0] == '-')) {
            line[q++] = '[';
            std::memcpy(line + q, procid.s, procid.n);
            q += procid.n;
            line[q++] = ']';
        }
        line[q++] = ':';
    }
    int ended = 0;
    if (!(sd.n == 1 && sd.s[0] == '-')) {
        if (q > textstart)
            line[q++] = ' ';
        q = putclean(line, q, reinterpret_cast<const unsigned char *>(sd.s), sd.n, 0, &ended);
    }
    if (!ended && msg < end && q < ROOM) {
        if (q > textstart)
            line[q++] = ' ';
        q = putclean(line, q, reinterpret_cast<const unsigned char *>(msg),
                     static_cast<std::size_t>(end - msg), cut, &ended);
    }
    line[q] = '\0';
    setbody(r, line, q);
    return 1;
}

} // namespace

void intakerec(msgrec *r, const char *from, const struct sockaddr_storage *addr, const char *msg,
               std::size_t len, time_t rcvtime)
{
    static char line[ROOM + 2]; /* a control character at the limit takes two places */
    int pri;
    const char *p = readprefix(msg, LINEPRI, &pri);
    if ((pri & 7) == 0)
        pri |= 8;
    newrec(r, pri, 0, addr != nullptr ? msgsource::NET : msgsource::LOCAL, from, addr, rcvtime);
    /* A datagram that filled the receive buffer may have been cut there, in
     * the middle of a character. */
    const int cut = len >= static_cast<std::size_t>(MAXLINE);
    if (p > msg && p[-1] == '>' && intakestructured(r, p, line, cut))
        return;
    /* A little past the room, so that a character at its end is seen whole.
     * The prefix ends at the NUL at the latest, so it lies within `len`; a
     * NUL inside the datagram ends the copy as the end of the text would. */
    const std::size_t rest = len - static_cast<std::size_t>(p - msg);
    int ended;
    std::size_t q = putclean(line, 0, reinterpret_cast<const unsigned char *>(p),
                             std::min(rest, ROOM + UTF8MAX), cut, &ended);
    line[q] = '\0';
    setbody(r, line, q);
}

void intakedgram(const char *from, const struct sockaddr_storage *addr, const char *msg,
                 std::size_t len, time_t rcvtime)
{
    msgrec r;
    intakerec(&r, from, addr, msg, len, rcvtime);
    logmsg(&r);
}

void intakeline(const char *from, const char *msg, const struct sockaddr_storage *addr)
{
    intakedgram(from, addr, msg, std::strlen(msg));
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
        const std::size_t n = std::strcspn(p, "\n");
        const std::size_t take = cutwhole(p, n, ROOM - q);
        std::memcpy(line + q, p, take);
        q += take;
        p += take;
        /* The rest of a line that did not fit is the next line, as before;
         * a character that did not fit whole goes with it. */
        if (*p == '\n')
            p++;
        line[q] = '\0';
        msgrec r;
        newrec(&r, pri, flags, msgsource::KERNEL, ann.myhost, nullptr);
        setbody(&r, line, q);
        logmsg(&r);
    } while (*p != '\0');
}

void intakekmsg(const char *buf, std::size_t len)
{
    static char line[ROOM + 1];
    const int plen = std::snprintf(line, sizeof line, "%.15s orvix: ", stamptext(time(nullptr)));
    const char *end = buf + len;
    for (const char *p = buf; p < end;) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', end - p));
        if (eol == nullptr)
            eol = end;
        const char *rec = p;
        p = eol + 1;
        if (rec == eol || *rec == ' ')
            continue; /* a record's continuation ("KEY=value") or nothing */
        /* The level is the record's priority modulo 8: the facility of a
         * record written from user space is not the kernel's, but every
         * record of this log is logged as a kernel message. */
        int pri = 0;
        const char *q = rec;
        while (q < eol && *q >= '0' && *q <= '9' && pri < 1000)
            pri = pri * 10 + (*q++ - '0');
        const char *semi = static_cast<const char *>(std::memchr(q, ';', eol - q));
        int flags = FSYNCOUT;
        const char *text = semi != nullptr ? semi + 1 : rec;
        int level = pri & 7;
        if (q == rec || *q != ',' || semi == nullptr) {
            /* Not a record header: kept as a line without a priority of its own. */
            level = KERNPRI;
            flags |= NOCONSOLE;
        }
        std::size_t n = cutwhole(text, static_cast<std::size_t>(eol - text), ROOM - plen);
        std::memcpy(line + plen, text, n);
        line[plen + n] = '\0';
        msgrec r;
        newrec(&r, level, flags, msgsource::KERNEL, ann.myhost, nullptr);
        setbody(&r, line, plen + n);
        logmsg(&r);
    }
}

void logtext(int pri, const char *msg, const char *from, int flags)
{
    msgrec r;
    newrec(&r, pri, flags, msgsource::SELF, from, nullptr);
    setbody(&r, msg, std::strlen(msg));
    logmsg(&r);
}
