// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/rfc5424.cpp -- reading and writing structured messages.
 *
 * The reader accepts what the format allows: a priority of one to three
 * digits without leading zeros, version 1, a timestamp with a fraction of
 * one to six digits and "Z" or an offset, header fields of printable ASCII
 * within their lengths, and structured data of whole elements.  The writer
 * sends the time in the sender's own zone, so a relay passes on what the
 * origin said; a time without a fraction is sent without one.
 */
#include "annald/rfc5424.h"

#include <cstdio>
#include <cstring>

namespace {

inline constexpr std::size_t SDNAMEMAX = 32; /* longest SD-ID or PARAM-NAME */

[[nodiscard]] bool isdig(char c)
{
    return c >= '0' && c <= '9';
}

/* Whether `c` may stand in a header field: printable ASCII other than the blank. */
[[nodiscard]] bool isfieldc(char c)
{
    return c > ' ' && c < 0x7f;
}

/* A cursor over the text being read. */
struct cursor {
    const char *p;
    const char *end;
};

/* Reads one header field of 1 to `most` characters and the blank after it;
 * "-" gives the nil field.  0 when there is no such field. */
[[nodiscard]] int field(cursor *c, std::size_t most, rfcfield *f)
{
    std::size_t n = 0;
    while (c->p + n < c->end && n <= most && isfieldc(c->p[n]))
        n++;
    if (n == 0 || n > most || c->p + n == c->end || c->p[n] != ' ')
        return 0;
    *f = {c->p, n};
    if (n == 1 && c->p[0] == '-')
        *f = {c->p, 0};
    c->p += n + 1;
    return 1;
}

/* Reads the timestamp at the cursor, with the blank after it. */
[[nodiscard]] int timestamp(cursor *c, rfcmsg *m)
{
    const std::size_t avail = static_cast<std::size_t>(c->end - c->p);
    if (avail >= 2 && c->p[0] == '-' && c->p[1] == ' ') {
        m->havetime = 0;
        m->sec = 0;
        m->usec = -1;
        m->zone = 0;
        c->p += 2;
        return 1;
    }
    const char *blank = static_cast<const char *>(std::memchr(c->p, ' ', avail));
    if (blank == nullptr ||
        !rfcstamp(c->p, static_cast<std::size_t>(blank - c->p), &m->sec, &m->zone, &m->usec))
        return 0;
    m->havetime = 1;
    c->p = blank + 1;
    return 1;
}

/* Length of an SD-ID or PARAM-NAME at `p`: 1 to 32 printable characters other
 * than '=', blank, ']' and '"'; 0 when there is none. */
std::size_t sdname(const char *p, const char *end)
{
    std::size_t n = 0;
    while (p + n < end && n <= SDNAMEMAX && isfieldc(p[n]) && p[n] != '=' && p[n] != ']' &&
           p[n] != '"')
        n++;
    return n <= SDNAMEMAX ? n : 0;
}

/* A writer into a bounded buffer; what does not fit is left out. */
struct outbuf {
    char *p;
    std::size_t room;
    std::size_t n;
};

/* A writer over the `room` bytes at `p`. */
outbuf outto(char *p, std::size_t room)
{
    return {p, room, 0};
}

void put(outbuf *o, const char *s, std::size_t n)
{
    const std::size_t k = n < o->room - o->n ? n : o->room - o->n;
    std::memcpy(o->p + o->n, s, k);
    o->n += k;
}

/* Whether `f` may be sent as a header field of at most `most` characters. */
[[nodiscard]] bool sendable(const rfcfield &f, std::size_t most)
{
    if (f.n == 0 || f.n > most || (f.n == 1 && f.s[0] == '-'))
        return false;
    for (std::size_t i = 0; i < f.n; i++)
        if (!isfieldc(f.s[i]))
            return false;
    return true;
}

void putfield(outbuf *o, const rfcfield &f, std::size_t most)
{
    if (sendable(f, most))
        put(o, f.s, f.n);
    else
        put(o, "-", 1);
    put(o, " ", 1);
}

/* Writes the timestamp of *m, in its own zone, with the blank after it. */
void puttime(outbuf *o, const rfcmsg *m)
{
    char t[48];
    struct tm tm;
    const time_t local = m->sec + static_cast<time_t>(m->zone) * 60;
    if (!m->havetime || m->zone < -(23 * 60 + 59) || m->zone > 23 * 60 + 59 ||
        gmtime_r(&local, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
        put(o, "- ", 2);
        return;
    }
    int n = std::snprintf(t, sizeof t, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (m->usec >= 0 && m->usec < 1000000)
        n += std::snprintf(t + n, sizeof t - static_cast<std::size_t>(n), ".%06d", m->usec);
    if (m->zone == 0) {
        n += std::snprintf(t + n, sizeof t - static_cast<std::size_t>(n), "Z ");
    } else {
        const int z = m->zone < 0 ? -m->zone : m->zone;
        n += std::snprintf(t + n, sizeof t - static_cast<std::size_t>(n), "%c%02d:%02d ",
                           m->zone < 0 ? '-' : '+', z / 60, z % 60);
    }
    put(o, t, static_cast<std::size_t>(n));
}

} // namespace

/* Reads `n` digits at `p` into *v; 0 when one is no digit. */
int rfcdigits(const char *p, int n, int *v)
{
    *v = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return 0;
        *v = *v * 10 + (p[i] - '0');
    }
    return 1;
}

/* Days from 1970-01-01 to a date of the proleptic Gregorian calendar. */
int rfcstamp(const char *s, std::size_t n, time_t *t, int *zone, int *usec)
{
    const char *end = s + n;
    int year;
    int mon;
    int day;
    int hour;
    int min;
    int sec;
    if (n < 20 || !rfcdigits(s, 4, &year) || s[4] != '-' || !rfcdigits(s + 5, 2, &mon) ||
        s[7] != '-' || !rfcdigits(s + 8, 2, &day) || s[10] != 'T' || !rfcdigits(s + 11, 2, &hour) ||
        s[13] != ':' || !rfcdigits(s + 14, 2, &min) || s[16] != ':' || !rfcdigits(s + 17, 2, &sec))
        return 0;
    static const int mdays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (mon < 1 || mon > 12 || day < 1 || day > mdays[mon - 1] ||
        (mon == 2 && day == 29 && !leap) || hour > 23 || min > 59 || sec > 59)
        return 0;
    s += 19;
    int frac = -1;
    if (s < end && *s == '.') {
        s++;
        int nd = 0;
        frac = 0;
        while (s < end && isdig(*s) && nd < 6) {
            frac = frac * 10 + (*s - '0');
            s++;
            nd++;
        }
        if (nd == 0)
            return 0;
        for (int k = nd; k < 6; k++)
            frac *= 10;
    }
    /* The offset is the rest, whole: "Z" or a sign, hours, colon, minutes. */
    int minutes = 0;
    if (end - s == 6 && (*s == '+' || *s == '-') && s[3] == ':') {
        int oh;
        int om;
        if (!rfcdigits(s + 1, 2, &oh) || !rfcdigits(s + 4, 2, &om) || oh > 23 || om > 59)
            return 0;
        minutes = (*s == '-' ? -1 : 1) * (oh * 60 + om);
    } else if (!(end - s == 1 && *s == 'Z')) {
        return 0;
    }
    *t = static_cast<time_t>(rfcdays(year, mon, day) * 86400 + hour * 3600LL + min * 60LL + sec -
                             minutes * 60LL);
    *zone = minutes;
    if (usec != nullptr)
        *usec = frac;
    return 1;
}

long long rfcdays(int y, int m, int d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::size_t rfcsdlen(const char *p, const char *end)
{
    const char *s = p;
    while (s < end && *s == '[') {
        s++;
        std::size_t n = sdname(s, end);
        if (n == 0)
            return 0;
        s += n;
        while (s < end && *s == ' ') {
            s++;
            n = sdname(s, end);
            if (n == 0)
                return 0;
            s += n;
            if (end - s < 2 || s[0] != '=' || s[1] != '"')
                return 0;
            s += 2;
            while (s < end && *s != '"')
                s += (*s == '\\' && end - s > 1) ? 2 : 1;
            if (s == end)
                return 0;
            s++;
        }
        if (s == end || *s != ']')
            return 0;
        s++;
    }
    return static_cast<std::size_t>(s - p);
}

int rfcread(const char *p, std::size_t len, rfcmsg *m)
{
    cursor c = {p, p + len};
    if (len < 4 || p[0] != '<')
        return 0;
    std::size_t d = 1;
    int pri = 0;
    while (d < len && d <= 4 && isdig(p[d])) {
        pri = pri * 10 + (p[d] - '0');
        d++;
    }
    if (d == 1 || d > 4 || (p[1] == '0' && d > 2) || pri > RFC_PRIMAX || d + 2 >= len ||
        p[d] != '>' || p[d + 1] != '1' || p[d + 2] != ' ')
        return 0;
    m->pri = pri;
    c.p = p + d + 3;
    if (!timestamp(&c, m) || !field(&c, RFC_HOSTMAX, &m->host) || !field(&c, RFC_APPMAX, &m->app) ||
        !field(&c, RFC_PROCIDMAX, &m->procid) || !field(&c, RFC_MSGIDMAX, &m->msgid))
        return 0;
    if (c.p < c.end && *c.p == '-') {
        m->sd = {c.p, 0};
        c.p++;
    } else {
        const std::size_t n = rfcsdlen(c.p, c.end);
        if (n == 0)
            return 0;
        m->sd = {c.p, n};
        c.p += n;
    }
    if (c.p == c.end) {
        m->msg = {c.end, 0};
        return 1;
    }
    if (*c.p != ' ')
        return 0;
    m->msg = {c.p + 1, static_cast<std::size_t>(c.end - c.p - 1)};
    return 1;
}

std::size_t rfcwrite(char *out, std::size_t room, const rfcmsg *m)
{
    outbuf o = outto(out, room);
    char pri[16];
    const int pn =
        std::snprintf(pri, sizeof pri, "<%d>1 ", m->pri >= 0 && m->pri <= RFC_PRIMAX ? m->pri : 13);
    put(&o, pri, static_cast<std::size_t>(pn));
    puttime(&o, m);
    putfield(&o, m->host, RFC_HOSTMAX);
    putfield(&o, m->app, RFC_APPMAX);
    putfield(&o, m->procid, RFC_PROCIDMAX);
    putfield(&o, m->msgid, RFC_MSGIDMAX);
    if (m->sd.n > 0 && rfcsdlen(m->sd.s, m->sd.s + m->sd.n) == m->sd.n)
        put(&o, m->sd.s, m->sd.n);
    else
        put(&o, "-", 1);
    if (m->msg.n > 0) {
        put(&o, " ", 1);
        put(&o, m->msg.s, m->msg.n);
    }
    return o.n;
}

void rfcfromtag(const char *text, std::size_t len, rfcmsg *m)
{
    m->app = {text, 0};
    m->procid = {text, 0};
    m->msg = {text, len};
    std::size_t a = 0;
    while (a < len && a <= RFC_APPMAX && isfieldc(text[a]) && text[a] != ':' && text[a] != '[')
        a++;
    if (a == 0 || a > RFC_APPMAX || a == len)
        return;
    std::size_t p = a;
    rfcfield procid = {text, 0};
    if (text[p] == '[') {
        std::size_t q = p + 1;
        while (q < len && q - p - 1 <= RFC_PROCIDMAX && isfieldc(text[q]) && text[q] != ']')
            q++;
        if (q == len || text[q] != ']' || q == p + 1 || q - p - 1 > RFC_PROCIDMAX)
            return;
        procid = {text + p + 1, q - p - 1};
        p = q + 1;
    }
    if (p == len || text[p] != ':')
        return;
    p++;
    if (p < len && text[p] == ' ')
        p++;
    m->app = {text, a};
    m->procid = procid;
    m->msg = {text + p, len - p};
}
