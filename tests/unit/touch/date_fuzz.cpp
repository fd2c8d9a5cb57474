// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/touch/date_fuzz.cpp -- the fuzz harness of touch's date parsers.
 *
 * Built into the unit tests, which replay its corpus (date_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.  The harness runs in UTC, where a local time is a
 * plain count of days and seconds, so every accepted date can be checked
 * against a count made here without the C library.  A date without a year
 * takes the current one; a run that crosses New Year may use either.
 */
#include "tests/unit/touch/date_fuzz.h"

#include "tests/lib/fuzz_entry.h"
#include "touch/touch.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

/* Days from 1970-01-01 to the first of month `mon` (1..12) of `year`. */
long long days_to(long long year, int mon)
{
    year -= mon <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    const long long mp = (mon + 9) % 12;
    const long long doy = (153 * mp + 2) / 5;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* Seconds from the epoch; days, hours and seconds beyond their ranges run on. */
long long seconds(long long year, int mon, int day, int hour, int min, int sec)
{
    return (days_to(year, mon) + day - 1) * 86400 + hour * 3600 + min * 60 + sec;
}

/* The two-digit field at `p`, or -1; `p` holds at least two bytes. */
int two(const char *p)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

[[nodiscard]] bool all_digits(const std::string &s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

int this_year()
{
    time_t now = time(nullptr);
    struct tm tm;
    return gmtime_r(&now, &tm) != nullptr ? tm.tm_year + 1900 : 1970;
}

int yy_year(int yy)
{
    return yy >= 69 ? 1900 + yy : 2000 + yy;
}

/* Is `got` the time of the fields, in the given year or, for a yearless date, the next? */
[[nodiscard]] bool same_time(time_t got, int year, bool yearless, int mon, int day, int hour,
                             int min, int sec)
{
    const long long t = static_cast<long long>(got);
    if (t == seconds(year, mon, day, hour, min, sec))
        return true;
    return yearless && t == seconds(year + 1, mon, day, hour, min, sec);
}

/* Broken invariants of the -t form [[CC]YY]MMDDhhmm[.SS]. */
int check_t(const std::string &text)
{
    int year0 = this_year();
    time_t t = 0;
    int r = touch_t_date(text.c_str(), &t);
    if (r != 0 && r != 1)
        return 1;

    std::string digits = text;
    int sec = 0;
    bool shaped = true;
    if (text.size() >= 3 && text[text.size() - 3] == '.') {
        digits = text.substr(0, text.size() - 3);
        sec = two(text.c_str() + text.size() - 2);
        shaped = sec >= 0;
    }
    shaped = shaped && all_digits(digits) &&
             (digits.size() == 8 || digits.size() == 10 || digits.size() == 12);
    if (!shaped)
        return r;

    const char *p = digits.c_str();
    int year = year0;
    int cc_ok = 1;
    if (digits.size() == 12) {
        int cc = two(p);
        cc_ok = cc == 19 || cc == 20;
        year = cc * 100 + two(p + 2);
        p += 4;
    } else if (digits.size() == 10) {
        year = yy_year(two(p));
        p += 2;
    }
    const int mon = two(p), day = two(p + 2), hour = two(p + 4), min = two(p + 6);
    const bool in_range = cc_ok && mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
                          min <= 59 && sec <= 61;
    if (!in_range)
        return r;
    if (r == 0)
        return 1;
    return same_time(t, year, digits.size() == 8, mon, day, hour, min, sec) ? 0 : 1;
}

/* Broken invariants of the old form MMDDhhmm[YY]. */
int check_old(const std::string &text)
{
    int year0 = this_year();
    time_t t = 0;
    int r = touch_old_date(text.c_str(), &t);
    if (r != 0 && r != 1)
        return 1;
    const int old = touch_is_old_date(text.c_str());
    if (r == 1 && !old)
        return 1;
    if (!old)
        return 0;
    const char *p = text.c_str();
    const int mon = two(p), day = two(p + 2), hour = two(p + 4), min = two(p + 6);
    const int year = text.size() == 10 ? yy_year(two(p + 8)) : year0;
    /* Hour 24 is midnight at the end of the day, which the count gives as it is. */
    const bool in_range = mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && hour <= 24 && min <= 59;
    if (!in_range)
        return r;
    if (r == 0)
        return 1;
    return same_time(t, year, text.size() == 8, mon, day, hour, min, 0) ? 0 : 1;
}

} // namespace

int touch_date_fuzz_one(const std::uint8_t *data, std::size_t size)
{
    static bool zoned = false;
    if (!zoned) {
        setenv("TZ", "UTC", 1);
        tzset();
        zoned = true;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    return check_t(text) + check_old(text);
}

ORVIX_FUZZ_ENTRY(touch_date_fuzz_one)
