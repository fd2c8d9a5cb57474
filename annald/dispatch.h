/*
 * annald/dispatch.h -- log dispatch: stamping, repeat folding, selection over
 * the log table and the writes to every kind of output; the mark timer and
 * the daemon's own error reports.
 */
#pragma once

#include "annald/annald.h"

#include <cstddef>
#include <ctime>
#include <netinet/in.h>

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
 * Logs one message: `pri` the priority code, `msg` the text (with or without
 * its own 15-character stamp and a blank), `from` the sender, `flags` the
 * message flags, `fromaddr` the address (network order) of a sender on
 * another host, 0 for a local message.  Called from the event loop only,
 * never from a handler.
 */
void logmsg(int pri, const char *msg, const char *from, int flags, in_addr_t fromaddr = 0);

/* logmsg for a text whose length `msglen` (up to its NUL) the caller already knows. */
void logmsgn(int pri, const char *msg, std::size_t msglen, const char *from, int flags,
             in_addr_t fromaddr = 0);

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
