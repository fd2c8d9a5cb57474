// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/dispatch.h -- log dispatch: stamping, repeat folding, selection over
 * the log table and the writes to every kind of output; the mark timer and
 * the daemon's own error reports.
 */
#pragma once

#include "annald/msgrec.h"
#include "annald/state.h"

#include <cstddef>
#include <ctime>

/* Message flags passed with every message. */
inline constexpr int NOCONSOLE = 0x01;     /* never write to CONSOLE entries */
inline constexpr int FSYNCOUT = 0x02;      /* flush files and terminals to stable storage */
inline constexpr int NOREPEATCHECK = 0x04; /* take no part in repeat folding */
inline constexpr int STAMPNOW = 0x08;      /* no stamp of its own: use the current time */
inline constexpr int MARKMSG = 0x10;       /* a periodic mark */

inline constexpr int MAXLINE = 1024;            /* longest datagram, and the forwarding cut */
inline constexpr std::size_t REPORTSIZE = 1400; /* longest report: a configuration line's
                                                   worth of name plus an error text */
inline constexpr int ERRPRI = 43;        /* the daemon's own error reports: facility 5, level 3 */
inline constexpr int MARKPRI = 6;        /* marks: facility 0, level 6 */
inline constexpr int RESTARTPRI = 46;    /* the re-read notice: facility 5, level 6 */
inline constexpr int PRIFACBITS = 0x3f8; /* the facility code's bits of a priority code */
inline constexpr int PRILEVBITS = 0x007; /* the level's bits */

/*
 * Logs the message `m`, as intake or the daemon itself built it.  Called
 * from the event loop only, never from a handler.
 */
void logmsg(const msgrec *m);

/*
 * Logs a message of the daemon's own making (a report, a mark, a notice):
 * priority `pri`, the text `text`, this host as the sender, no stamp of
 * its own, `flags` besides.
 */
void logself(int pri, const char *text, int flags);

/* Bytes of all lines gathered in one round: well above what one round of
 * the loop gives. */
inline constexpr std::size_t POOLSIZE = std::size_t{512} * 1024;

/*
 * Starts (non-zero) or ends (0) output gathering: between the two, lines
 * for FILE entries are kept and written by flushout, one gather write per
 * entry; ending writes what is left.  The event loop gathers for each of
 * its rounds; outside them every line is written at once.
 */
void gatherout(int on);

/* Writes every gathered line now (before the table is closed or the daemon ends). */
void flushout();

/* Logs the pending repeat record, if any. */
void flushrepeats();

/* An alarm tick, taken by the event loop: repeat flushing every tick, a
 * mark every tenth; sets the next alarm. */
void marktick(int sig);

/*
 * Logs "annald: WHAT", followed by ": " and the text of errno when it is
 * set, at priority 43.  Leaves errno 0.
 */
void reporterr(const char *what);

/* printf-like front of reporterr for texts that name something; errno as for reporterr. */
void reportf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
