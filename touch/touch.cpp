// SPDX-License-Identifier: BSD-2-Clause
/*
 * touch/touch.cpp -- sets file times from the clock, a date or a reference
 * file; run as datemark it is the restricted form that never creates files.
 *
 * State: the record `tch`, one run's options, times and failure count.
 * Results: the steps answer 1/0; touch_main answers the exit status.
 *
 * Departures from the obvious reading, and why:
 * - Times are applied with utimensat.  "Use the current time" passes no
 *   times, so that a writable file owned by someone else can be touched; a
 *   time that is to be kept is passed as UTIME_OMIT, which keeps it to the
 *   nanosecond, and a reference file's times are copied to the nanosecond, so
 *   that the touched file never reads as older than its reference.
 * - A missing file is created without truncation (O_CREAT without O_TRUNC):
 *   a file that appears between the failed examination and the creation keeps
 *   its data.
 * - Both date forms are converted with mktime, so that daylight-saving time
 *   and the zone's historical offsets come out right for every year; the old
 *   form reads YY with the century rule of -t.  A converted time of -1 is
 *   the last second of 1969, not a failure: failure is told by the fields
 *   mktime leaves unconverted.
 * - Option parsing stops at the first operand, and getopt prints nothing of
 *   its own: a rejected option is answered by the usage text alone.
 * - The exit status is the failure count capped at 255, so that 256 failures
 *   never read as success.
 */
#include "touch/touch.h"

#include "platform/msgcat.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

touch_state tch;

namespace {

/* Reads a two-digit decimal field; -1 when either character is not a digit. */
int field(const char *p)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

/* The current year in local time. */
int current_year()
{
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr)
        return 1970;
    return tm.tm_year + 1900;
}

/* Two-digit years: 69..99 are 1969..1999, 00..68 are 2000..2068. */
int century_year(int yy)
{
    return yy >= 69 ? 1900 + yy : 2000 + yy;
}

/*
 * Converts a broken-down local time; out-of-range days and hours roll over
 * into the next month or day.  Returns 1 with *out set, 0 when the time
 * cannot be represented.  mktime's -1 is also the second before the epoch,
 * so failure is told by the weekday, which only a conversion fills in.
 */
[[nodiscard]] int local_time(int year, int mon, int day, int hour, int min, int sec, time_t *out)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    tm.tm_wday = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) && tm.tm_wday == -1)
        return 0;
    *out = t;
    return 1;
}

/* Prints the usage text of the mode as an action line. */
void usage(const char *prog)
{
    if (tch.mode == touch_mode::DATEMARK)
        pfmt(stderr, MM_ACTION, ":583:Usage: %s [%s] [mmddhhmm[yy]] file ...\n", prog,
             gettxt(":584", "-f file"));
    else
        pfmt(stderr, MM_ACTION,
             "zucore:571:Usage: %s [%s] [-r ref_file | -t [[CC]YY]MMDDhhmm[.SS]] file "
             "...\n\t\t\t%s [%s] [MMDDhhmm[YY]] file ...\n",
             prog, "-amc", prog, "-amc");
}

/* Sets the times of one operand, creating it when allowed; failures are counted. */
void touch_file(const char *file)
{
    struct stat st;
    if (stat(file, &st) < 0) {
        if (tch.nocreate > 0) {
            tch.failures++;
            return;
        }
        int fd = open(file, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) {
            pfmt(stderr, MM_ERROR, ":148:Cannot create %s: %s\n", file, strerror(errno));
            tch.failures++;
            return;
        }
        close(fd);
        if (stat(file, &st) < 0) {
            pfmt(stderr, MM_ERROR, ":5:Cannot access %s: %s\n", file, strerror(errno));
            tch.failures++;
            return;
        }
    }

    timespec times[2] = {tch.times[0], tch.times[1]};
    if (tch.mflag <= 0)
        times[1].tv_nsec = UTIME_OMIT;
    if (tch.aflag <= 0)
        times[0].tv_nsec = UTIME_OMIT;
    int rc =
        tch.use_now ? utimensat(AT_FDCWD, file, nullptr, 0) : utimensat(AT_FDCWD, file, times, 0);
    if (rc < 0) {
        pfmt(stderr, MM_ERROR, ":586:Cannot change times on %s: %s\n", file, strerror(errno));
        tch.failures++;
    }
}

} // namespace

char *touch_basename(char *name)
{
    static char dot[] = ".";
    static char slash[] = "/";
    if (name == nullptr || name[0] == '\0')
        return dot;
    std::size_t len = std::strlen(name);
    while (len > 0 && name[len - 1] == '/')
        name[--len] = '\0';
    if (len == 0)
        return slash;
    char *last = std::strrchr(name, '/');
    return last ? last + 1 : name;
}

int touch_options(const char *prog, int argc, char **argv)
{
    tch = {};
    tch.mode = std::strcmp(prog, "datemark") == 0 ? touch_mode::DATEMARK : touch_mode::TOUCH;
    tch.aflag = 1;
    tch.mflag = 1;

    /* "+" keeps getopt from looking past the first operand. */
    const char *optstring = tch.mode == touch_mode::DATEMARK ? "+f:" : "+amcfr:t:";
    /* Zero restarts getopt completely, so a second parse in one process starts clean. */
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, optstring)) != -1) {
        if (tch.mode == touch_mode::DATEMARK) {
            if (c == 'f')
                tch.ref_file = optarg;
            else
                tch.opt_errors++;
            continue;
        }
        switch (c) {
        case 'a':
            tch.aflag++;
            tch.mflag--;
            break;
        case 'm':
            tch.mflag++;
            tch.aflag--;
            break;
        case 'c':
            tch.nocreate++;
            break;
        case 'f':
            break;
        case 'r':
            tch.ref_file = optarg;
            break;
        case 't':
            tch.date_text = optarg;
            break;
        default:
            tch.opt_errors++;
            break;
        }
    }
    if (tch.mode == touch_mode::DATEMARK)
        tch.nocreate = 1;
    return optind;
}

int touch_is_old_date(const char *text)
{
    std::size_t len = std::strlen(text);
    if (len != 8 && len != 10)
        return 0;
    for (std::size_t i = 0; i < len; i++)
        if (text[i] < '0' || text[i] > '9')
            return 0;
    return 1;
}

int touch_old_date(const char *text, time_t *out)
{
    if (!touch_is_old_date(text))
        return 0;
    tzset();
    int mon = field(text);
    int day = field(text + 2);
    int hour = field(text + 4);
    int min = field(text + 6);
    if (mon < 1 || mon > 12 || day < 1 || day > 31)
        return 0;
    /* Hour 24 is midnight at the end of the day: hour 0 of the next one. */
    if (hour == 24) {
        hour = 0;
        day++;
    }
    if (min < 0 || min > 59)
        return 0;
    int year = text[8] != '\0' ? century_year(field(text + 8)) : current_year();
    if (hour < 0 || hour > 23)
        return 0;
    return local_time(year, mon, day, hour, min, 0, out);
}

int touch_t_date(const char *text, time_t *out)
{
    long len = static_cast<long>(std::strlen(text));
    if (len > touch_tdate_max)
        return 0;
    long digits = std::strchr(text, '.') ? len - 3 : len;
    const char *p = text;
    int year;
    if (digits == 12) {
        int cc = field(p);
        int yy = field(p + 2);
        if ((cc != 19 && cc != 20) || yy < 0)
            return 0;
        year = cc * 100 + yy;
        p += 4;
    } else if (digits == 10) {
        int yy = field(p);
        if (yy < 0)
            return 0;
        year = century_year(yy);
        p += 2;
    } else if (digits == 8) {
        year = current_year();
    } else {
        return 0;
    }

    int mon = field(p);
    int day = field(p + 2);
    int hour = field(p + 4);
    int min = field(p + 6);
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || min < 0 || min > 59)
        return 0;
    p += 8;

    int sec = 0;
    if (*p == '.') {
        sec = field(p + 1);
        if (sec < 0 || sec > 61 || p[3] != '\0')
            return 0;
    } else if (*p != '\0') {
        return 0;
    }
    return local_time(year, mon, day, hour, min, sec, out);
}

int touch_main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    setcat("uxcore.abi");
    static char fallback[] = "touch";
    char *prog = argc > 0 && argv[0] != nullptr ? touch_basename(argv[0]) : fallback;
    int first = touch_options(prog, argc, argv);
    (void)setlabel(tch.mode == touch_mode::DATEMARK ? "UX:datemark" : "UX:touch");

    int n = argc - first;
    int both = tch.ref_file != nullptr && tch.date_text != nullptr;
    if (tch.opt_errors == 0 && (n == 0 || both))
        pfmt(stderr, MM_ERROR, ":8:Incorrect usage\n");
    if (tch.opt_errors > 0 || n == 0 || both) {
        usage(prog);
        return 2;
    }

    if (tch.ref_file != nullptr) {
        struct stat st;
        if (stat(tch.ref_file, &st) < 0) {
            pfmt(stderr, MM_ERROR, ":12:%s: %s\n", tch.ref_file, strerror(errno));
            return 2;
        }
        tch.times[0] = st.st_atim;
        tch.times[1] = st.st_mtim;
    } else if (tch.date_text != nullptr) {
        time_t t;
        if (!touch_t_date(tch.date_text, &t)) {
            pfmt(stderr, MM_ERROR, ":585:Bad date conversion\n");
            return 2;
        }
        tch.times[0] = tch.times[1] = timespec{t, 0};
    } else if (n != 1 && touch_is_old_date(argv[first])) {
        time_t t;
        if (!touch_old_date(argv[first], &t)) {
            pfmt(stderr, MM_ERROR, ":585:Bad date conversion\n");
            return 2;
        }
        tch.times[0] = tch.times[1] = timespec{t, 0};
        first++;
    } else if (tch.aflag > 0 && tch.mflag > 0) {
        tch.use_now = 1;
    } else {
        time_t now = time(nullptr);
        tch.times[0] = tch.times[1] = timespec{now, 0};
    }

    for (int i = first; i < argc; i++)
        touch_file(argv[i]);
    return tch.failures > touch_status_max ? touch_status_max : tch.failures;
}
