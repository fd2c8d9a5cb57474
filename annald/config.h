// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/config.h -- the configuration: the facility and level names and
 * the reader of "/etc/syslog.conf", which fills the log table
 * (annald/logtab.h) and reports what it refuses through the dispatcher.
 */
#pragma once

#include "annald/logtab.h"

inline constexpr int CONFLINELEN = 1023; /* longest configuration line read at once */

/* One row of a name table. */
struct codename {
    const char *name;
    int value;
    int also = -1; /* a facility name that selects a second code as well, else -1 */
};

/* Level names, looked up in this order. */
inline constexpr codename leveltab[] = {
    {"panic", 0}, {"emerg", 0},   {"alert", 1},  {"crit", 2}, {"err", 3},   {"error", 3},
    {"warn", 4},  {"warning", 4}, {"notice", 5}, {"info", 6}, {"debug", 7}, {nullptr, -1},
};

/*
 * Facility names with their facility codes (slot = code / 8).  Linux
 * programs send the host's numbering: "syslog" (where the daemon's own
 * messages are), "authpriv" and "ftp" name the host's slots 5, 10 and 11,
 * and "cron" selects the host's cron (slot 9) as well as slot 15.
 */
inline constexpr codename facilitytab[] = {
    {"kern", 0},       {"user", 8},      {"mail", 16},    {"daemon", 24},  {"auth", 32},
    {"security", 32},  {"syslog", 40},   {"lpr", 48},     {"printer", 48}, {"news", 56},
    {"uucp", 64},      {"authpriv", 80}, {"ftp", 88},     {"em", 96},      {"rl", 104},
    {"cron", 120, 72}, {"local0", 128},  {"local1", 136}, {"local2", 144}, {"local3", 152},
    {"local4", 160},   {"local5", 168},  {"local6", 176}, {"local7", 184}, {nullptr, -1},
};

/*
 * (Re)reads the configuration file into the log table: at start-up, once
 * annald_reset has emptied it, and from the event loop after a SIGHUP; the
 * signal number is not used.  Pending repeats are logged first, under the
 * old table, and a read that succeeds logs the restart notice.  Without a
 * readable file, entries 0 and 1 get "*.ERR\t/dev/console" and "*.PANIC\t*",
 * after a report saying so.
 */
void init(int sig);

/*
 * Reads the configuration as init would, opening no output and creating
 * nothing, and prints each problem on standard error as init would report
 * it.  Returns 0 when the configuration is clean, 1 otherwise.
 */
[[nodiscard]] int checkconf();

/* Parses one configuration line into `f`; on any error `f` stays UNUSED (with a report). */
void cfline(const char *line, logent *f);

/* The row of `name` in `table`, compared without regard to case; nullptr for none or a number. */
const codename *namerow(const char *name, const codename *table);

/* The value of `name` in `table` (a number when it starts with a digit), or -1. */
[[nodiscard]] int nameval(const char *name, const codename *table);
