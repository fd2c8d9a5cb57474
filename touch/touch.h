// SPDX-License-Identifier: BSD-2-Clause
/*
 * touch/touch.h -- the file time setter, run as touch or as datemark.
 *
 * One run sets the access and modification times of its file operands to the
 * current time, to a date from the command line or to the times of a
 * reference file.  The program's state lives in the record `tch`; tests reset
 * it with `tch = {}` and call the steps one by one.
 *
 * Results: the conversion and parsing steps answer 1 for success and 0 for
 * failure; touch_main answers the exit status (2 for usage and date errors,
 * otherwise the number of failed operands, capped at 255).
 */
#pragma once

#include <ctime>

enum class touch_mode { TOUCH, DATEMARK };

/* The largest exit status: failure counts above it would wrap to success. */
inline constexpr int touch_status_max = 255;

/* The longest -t text: CCYYMMDDhhmm.SS. */
inline constexpr int touch_tdate_max = 15;

struct touch_state {
    touch_mode mode;       /* chosen once from the command name */
    int aflag;             /* the access time is set when above 0 */
    int mflag;             /* the modification time is set when above 0 */
    int nocreate;          /* above 0: missing files are not created */
    const char *ref_file;  /* from -r (touch) or -f (datemark), or nullptr */
    const char *date_text; /* from -t, or nullptr */
    int opt_errors;        /* options getopt rejected */
    int use_now;           /* ask the system for the current time */
    timespec times[2];     /* access time, modification time to apply */
    int failures;          /* file operands that failed */
};

extern touch_state tch;

/*
 * Replaces the program name by its base name, in place: trailing slashes are
 * removed, then what follows the last slash is kept.  An empty name gives "."
 * and a name made only of slashes gives "/".  Returns the base name.
 */
char *touch_basename(char *name);

/*
 * Resets `tch` for the command name `prog` (a base name) and parses the
 * options of its mode from argv.  Returns the index of the first operand.
 */
int touch_options(const char *prog, int argc, char **argv);

/*
 * Converts the old date-first form MMDDhhmm[YY] as local time.  Returns 1
 * with *out set, or 0 when the text is not a valid date.  YY 69..99 is
 * 1969..1999 and 00..68 is 2000..2068; without YY the current local year.
 */
[[nodiscard]] int touch_old_date(const char *text, time_t *out);

/*
 * Converts the -t form [[CC]YY]MMDDhhmm[.SS] as local time.  Returns 1 with
 * *out set, or 0 when the text is not a valid date.
 */
[[nodiscard]] int touch_t_date(const char *text, time_t *out);

/* Non-zero when `text` looks like an old-form date: 8 or 10 decimal digits. */
[[nodiscard]] int touch_is_old_date(const char *text);

/* The whole command: returns the exit status. */
int touch_main(int argc, char **argv);
