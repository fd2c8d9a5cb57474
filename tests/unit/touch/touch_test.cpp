// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/touch/touch_test.cpp -- touch's command-name handling, option
 * tables and the two date forms, in UTC, in a zone with daylight-saving time
 * and in one whose standard offset changed over the years.
 */
#include "touch/touch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Runs the test with TZ set to `zone`, restoring the previous value afterwards. */
class TouchDate : public ::testing::Test {
  protected:
    // The old value is copied because setenv may invalidate the pointer from getenv. The flag
    // keeps an unset TZ, meaning the system's zone, apart from one set to the empty string.
    void SetUp() override
    {
        const char *old = std::getenv("TZ");
        had_tz_ = old != nullptr;
        if (had_tz_)
            old_tz_ = old;
        zone("UTC");
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // tzset makes the C library take up the new TZ at once; localtime_r is not required to look at
    // the variable by itself.
    static void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    bool had_tz_ = false;
    std::string old_tz_;
};

// timegm reads the fields as UTC whatever TZ says, so the expected instants do not depend on the
// zone under test. Years count from 1900 and months from 0: 1970-01 is stored as 70 and 0.
time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// The year is taken in the zone currently set, which is the one a yearless date is read in.
int this_year()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

// ok is the converter's expected return value, 1 for accepted. Refused cases leave out the
// remaining fields, which are then not looked at.
struct DateCase {
    const char *text;
    int ok;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0; /* the instant in UTC; y 0: this year */
};

// Both parsers have the same signature, so one loop serves them. A wrong return value ends the
// table at that case, before any time is compared.
void check_dates(int (*conv)(const char *, time_t *), const std::vector<DateCase> &cases)
{
    for (const DateCase &c : cases) {
        SCOPED_TRACE(c.text);
        // 12345 is 03:25:45 on 1 January 1970, an instant that no case expects, so a converter
        // that accepts a date without storing a time is caught.
        time_t t = 12345;
        int ok = conv(c.text, &t);
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(t, utc(c.y ? c.y : this_year(), c.mo, c.d, c.h, c.mi, c.s));
        }
    }
}

TEST(TouchBasename, StripsDirectoriesAndTrailingSlashes)
{
    // Trailing slashes are dropped before the last component is taken, so "bin/touch//" still
    // gives "touch". A string made of slashes alone gives "/", and an empty one gives ".".
    struct {
        const char *in, *out;
    } cases[] = {
        {"touch", "touch"},
        {"/usr/bin/datemark", "datemark"},
        {"bin/touch//", "touch"},
        {"", "."},
        {"///", "/"},
        {"/", "/"},
        {"a/b/", "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The function takes a writable string, so it gets a copy and not the literal. The copy
        // has to outlive the comparison, since the result may point into it.
        std::string copy = c.in;
        EXPECT_STREQ(touch_basename(copy.data()), c.out);
    }
}

// first is the expected index in argv of the first operand, counting the program name as 0. The
// flags are compared as exact counts, not as true or false.
struct OptCase {
    const char *prog;
    std::vector<const char *> args;
    int aflag, mflag, nocreate, errors, first;
    const char *ref, *date;
};

TEST(TouchOptions, CountersReferencesAndRejections)
{
    // The expected counts fit a pair that starts at 1 and 1, where -a moves one from mflag to
    // aflag and -m moves one back. "-a -a -m" thus goes 2/0, 3/-1, 2/0, and "-am" ends where it
    // began. nocreate counts each -c and starts at 1 for datemark. -f takes no argument for touch
    // but names the reference file for datemark.
    const OptCase cases[] = {
        {"touch", {"f"}, 1, 1, 0, 0, 1, nullptr, nullptr},
        {"touch", {"-a", "f"}, 2, 0, 0, 0, 2, nullptr, nullptr},
        {"touch", {"-m", "f"}, 0, 2, 0, 0, 2, nullptr, nullptr},
        {"touch", {"-am", "f"}, 1, 1, 0, 0, 2, nullptr, nullptr},
        {"touch", {"-a", "-a", "-m", "f"}, 2, 0, 0, 0, 4, nullptr, nullptr},
        {"touch", {"-cc", "-f", "f"}, 1, 1, 2, 0, 3, nullptr, nullptr},
        {"touch", {"-r", "ref", "f"}, 1, 1, 0, 0, 3, "ref", nullptr},
        {"touch", {"-t0101000070", "f"}, 1, 1, 0, 0, 2, nullptr, "0101000070"},
        {"touch", {"-x", "f"}, 1, 1, 0, 1, 2, nullptr, nullptr},
        {"touch", {"-t"}, 1, 1, 0, 1, 2, nullptr, nullptr},
        /* Options end at the first operand: a later "-a" is a file. */
        {"touch", {"f", "-a"}, 1, 1, 0, 0, 1, nullptr, nullptr},
        {"touch", {"--", "-a"}, 1, 1, 0, 0, 2, nullptr, nullptr},
        /* datemark never creates and knows only -f. */
        {"datemark", {"f"}, 1, 1, 1, 0, 1, nullptr, nullptr},
        {"datemark", {"-f", "ref", "f"}, 1, 1, 1, 0, 3, "ref", nullptr},
        {"datemark", {"-a", "f"}, 1, 1, 1, 1, 2, nullptr, nullptr},
        {"datemark", {"-t", "0101000070", "f"}, 1, 1, 1, 1, 2, nullptr, nullptr},
    };
    for (const OptCase &c : cases) {
        std::vector<std::string> store = {c.prog};
        for (const char *a : c.args)
            store.push_back(a);
        // The pointers are collected only once store is complete: adding a string could move the
        // earlier ones and leave their pointers dangling.
        std::vector<char *> argv;
        std::string trace;
        for (std::string &s : store) {
            argv.push_back(s.data());
            trace += s + " ";
        }
        // The list ends in a null pointer, as a real argv does, but the count passed is
        // store.size(), which leaves it out.
        argv.push_back(nullptr);
        SCOPED_TRACE(trace);
        int first = touch_options(c.prog, static_cast<int>(store.size()), argv.data());
        // The results are read from tch, which all cases share and the loop does not clear. Each
        // call therefore has to start from fresh defaults, or the 2/0 left by "-a" would spoil the
        // "-m" case after it.
        EXPECT_EQ(tch.mode,
                  std::strcmp(c.prog, "datemark") == 0 ? touch_mode::DATEMARK : touch_mode::TOUCH);
        EXPECT_EQ(tch.aflag, c.aflag);
        EXPECT_EQ(tch.mflag, c.mflag);
        EXPECT_EQ(tch.nocreate, c.nocreate);
        EXPECT_EQ(tch.opt_errors, c.errors);
        EXPECT_EQ(first, c.first);
        // EXPECT_STREQ accepts null pointers and treats null as equal only to null, so these two
        // also check that no reference or date was recorded.
        EXPECT_STREQ(tch.ref_file, c.ref);
        EXPECT_STREQ(tch.date_text, c.date);
    }
}

TEST(TouchOldDate, Recognition)
{
    struct {
        const char *text;
        int old_form; /* 8 or 10 decimal digits */
    } cases[] = {
        {"01010000", 1},   {"0101000070", 1},   {"010100007", 0},
        {"01010000a0", 0}, {"010100000700", 0}, {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The answer is compared as true or false, so any nonzero return counts as recognised.
        EXPECT_EQ(touch_is_old_date(c.text) != 0, c.old_form != 0);
    }
}

TEST_F(TouchDate, OldDateFieldsRolloverAndCentury)
{
    // The year comes last in this form: "0229123024" splits into 02 29 12 30 24. Years 69 to 99
    // belong to the 1900s and 00 to 68 to the 2000s, with cases on both sides of the split. The
    // refusals step just outside each field: hour 25, months 13 and 0, days 0 and 32, minute 60.
    check_dates(touch_old_date,
                {
                    {"0101000070", 1, 1970, 1, 1, 0, 0, 0},
                    {"1231235999", 1, 1999, 12, 31, 23, 59, 0},
                    {"0101000069", 1, 1969, 1, 1, 0, 0, 0},
                    {"0101000000", 1, 2000, 1, 1, 0, 0, 0},
                    {"0229123024", 1, 2024, 2, 29, 12, 30, 0},
                    {"1231235968", 1, 2068, 12, 31, 23, 59, 0},
                    {"06151200", 1, 0, 6, 15, 12, 0, 0},
                    /* Hour 24 is hour 0 of the next day, even past the month's end. */
                    {"0131240070", 1, 1970, 2, 1, 0, 0, 0},
                    {"1231240099", 1, 2000, 1, 1, 0, 0, 0},
                    /* Day 31 of a 30-day month, or of February, rolls into the next month. */
                    {"0431000070", 1, 1970, 5, 1, 0, 0, 0},
                    {"0231000001", 1, 2001, 3, 3, 0, 0, 0},
                    {"0101250070", 0},
                    {"1301000070", 0},
                    {"0001000070", 0},
                    {"0100000070", 0},
                    {"0132000070", 0},
                    {"0101006070", 0},
                    {"010100007", 0},
                    {"01010000a0", 0},
                });
}

TEST_F(TouchDate, TDateFormsSecondsAndLimits)
{
    // Here the year comes first, so 8, 10 or 12 digits may precede the seconds; 9, 13 and 14 are
    // refused. A written century has to be 19 or 20. Seconds run to 61, and 60 and 61 carry into
    // the next minute. Hour 24 is refused, although the old form accepts it.
    check_dates(touch_t_date, {
                                  {"0001010000", 1, 2000, 1, 1, 0, 0, 0},
                                  {"9901010000", 1, 1999, 1, 1, 0, 0, 0},
                                  {"6801010000", 1, 2068, 1, 1, 0, 0, 0},
                                  {"6901010000", 1, 1969, 1, 1, 0, 0, 0},
                                  {"197001010000", 1, 1970, 1, 1, 0, 0, 0},
                                  {"203806150102.03", 1, 2038, 6, 15, 1, 2, 3},
                                  {"06151200", 1, 0, 6, 15, 12, 0, 0},
                                  {"01010000.59", 1, 0, 1, 1, 0, 0, 59},
                                  {"01010000.60", 1, 0, 1, 1, 0, 1, 0},
                                  {"01010000.61", 1, 0, 1, 1, 0, 1, 1},
                                  /* mktime carries day 31 of April into May. */
                                  {"7004310000", 1, 1970, 5, 1, 0, 0, 0},
                                  /* mktime gives -1 here: a time, not a failure. */
                                  {"196912312359.59", 1, 1969, 12, 31, 23, 59, 59},
                                  {"210001010000", 0},
                                  {"180001010000", 0},
                                  {"010100000", 0},
                                  {"0101000", 0},
                                  {"01010000.62", 0},
                                  {"01010000.6", 0},
                                  {"01010000.6a", 0},
                                  {"01010000x", 0},
                                  {"0101000.00", 0},
                                  {"7013010000", 0},
                                  {"7001320000", 0},
                                  {"7001012400", 0},
                                  {"7001010060", 0},
                                  {"20000101000000", 0},
                                  {"2000010100000.00", 0},
                                  {"", 0},
                              });
}

TEST_F(TouchDate, DaylightSavingTimeIsLocal)
{
    // The zone's rule is spelled out in the string, so no zone files are needed. Noon is 17:00 UTC
    // in January, five hours behind, and 16:00 in July, four hours behind. The last -t case
    // reaches the time -1 from a zone other than UTC.
    zone("EST5EDT,M3.2.0,M11.1.0");
    check_dates(touch_old_date, {
                                    {"0115120099", 1, 1999, 1, 15, 17, 0, 0},
                                    {"0715120099", 1, 1999, 7, 15, 16, 0, 0},
                                    {"0715120020", 1, 2020, 7, 15, 16, 0, 0},
                                    {"1215120030", 1, 2030, 12, 15, 17, 0, 0},
                                });
    check_dates(touch_t_date, {
                                  {"199901151200", 1, 1999, 1, 15, 17, 0, 0},
                                  {"200707151200.30", 1, 2007, 7, 15, 16, 0, 30},
                                  {"2007151200", 1, 2020, 7, 15, 16, 0, 0},
                                  {"196912311859.59", 1, 1969, 12, 31, 23, 59, 59},
                              });
}

TEST_F(TouchDate, HistoricalStandardOffset)
{
    /* London kept summer time all year from 1968 to 1971: noon was 11:00 UTC. */
    zone("Europe/London");
    // Noon UTC on that day reads 13 on a London clock when the host has the zone's history. Any
    // other hour means the data is missing, and the cases below could not hold.
    time_t probe = utc(1970, 1, 1, 12, 0, 0);
    struct tm tm;
    localtime_r(&probe, &tm);
    if (tm.tm_hour != 13)
        GTEST_SKIP() << "no historical zone data for Europe/London on this host";
    // The winter dates of 1970 and 2001 differ by an hour in UTC, so a converter that applied one
    // fixed standard offset to both would fail.
    check_dates(touch_old_date, {
                                    {"0101120070", 1, 1970, 1, 1, 11, 0, 0},
                                    {"0101120001", 1, 2001, 1, 1, 12, 0, 0},
                                    {"0701120001", 1, 2001, 7, 1, 11, 0, 0},
                                });
}

} // namespace
