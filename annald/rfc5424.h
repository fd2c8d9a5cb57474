// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/rfc5424.h -- the structured message form that annald sends over
 * TCP and TLS and reads from relays: "<PRI>1 TIMESTAMP HOST APP-NAME PROCID
 * MSGID SD [MSG]".
 *
 * A message is read into a record whose fields point into the text read
 * (nothing is copied) and written from such a record.  Every field the
 * record holds is one the writer can send back unchanged, so reading what
 * was written gives the same record again.
 */
#pragma once

#include <cstddef>
#include <ctime>

inline constexpr std::size_t RFC_HOSTMAX = 255;   /* longest HOSTNAME */
inline constexpr std::size_t RFC_APPMAX = 48;     /* longest APP-NAME */
inline constexpr std::size_t RFC_PROCIDMAX = 128; /* longest PROCID */
inline constexpr std::size_t RFC_MSGIDMAX = 32;   /* longest MSGID */
inline constexpr int RFC_PRIMAX = 191;            /* highest priority code */

/* A field: `n` bytes at `s`; n 0 stands for the nil value "-". */
struct rfcfield {
    const char *s;
    std::size_t n;
};

/* One structured message. */
struct rfcmsg {
    int pri;         /* priority code, 0 to 191 */
    int havetime;    /* 0: the timestamp is nil */
    time_t sec;      /* the time, in seconds since the epoch */
    int usec;        /* its fraction in microseconds, or -1 when it carried none */
    int zone;        /* the sender's offset from UTC in minutes (east positive) */
    rfcfield host;   /* HOSTNAME */
    rfcfield app;    /* APP-NAME */
    rfcfield procid; /* PROCID */
    rfcfield msgid;  /* MSGID */
    rfcfield sd;     /* STRUCTURED-DATA, the elements whole; nil when "-" */
    rfcfield msg;    /* MSG, without the blank before it; may be empty */
};

/*
 * Reads the `len` bytes at `p` as one structured message into *m, whose
 * fields then point into `p`.  Returns 1, or 0 when the text is not such a
 * message (a classic one, a bad header field, a timestamp naming no time).
 */
[[nodiscard]] int rfcread(const char *p, std::size_t len, rfcmsg *m);

/*
 * Writes *m into `out` (`room` bytes) and returns the length written, no
 * NUL added.  A header field that does not fit its form (empty, too long,
 * a blank or a control character) is sent as nil; structured data is sent
 * as the record holds it.  The header always fits a room of RFC_HEADMAX; of
 * the message only what fits is written.
 */
std::size_t rfcwrite(char *out, std::size_t room, const rfcmsg *m);

/* Room for the longest header the writer makes, blank before MSG included. */
inline constexpr std::size_t RFC_HEADMAX =
    5 + 2 + 33 + 1 + RFC_HOSTMAX + 1 + RFC_APPMAX + 1 + RFC_PROCIDMAX + 1 + RFC_MSGIDMAX + 1 + 2;

/*
 * Takes the tag off a classic message text: "app[procid]: rest" or
 * "app: rest" gives the app-name, the procid (nil without brackets) and the
 * rest as msg; a text without such a tag leaves app and procid nil and the
 * whole text as msg.  Fills only app, procid and msg of *m.
 */
void rfcfromtag(const char *text, std::size_t len, rfcmsg *m);

/*
 * Length of the structured data at `p`, looking no further than `end`: one
 * or more elements "[id name="value" ...]" whose values may hold any byte, a
 * backslash escaping the next one; 0 when it is malformed (or "-", nil).
 */
std::size_t rfcsdlen(const char *p, const char *end);

/*
 * Reads the timestamp of exactly `n` bytes at `s`: "YYYY-MM-DDTHH:MM:SS", a
 * fraction of one to six digits or none, then "Z" or an offset "+HH:MM" or
 * "-HH:MM"; no leap second.  Leaves the time (UTC) in *t, the offset in
 * minutes east of UTC in *zone and, when `usec` is not null, the fraction
 * in microseconds in *usec (-1 without one).  Returns 1, or 0 when it is no
 * such timestamp or names a day that does not exist.
 */
[[nodiscard]] int rfcstamp(const char *s, std::size_t n, time_t *t, int *zone, int *usec);

/* Reads `n` decimal digits at `p` into *v; 0 when one is no digit. */
[[nodiscard]] int rfcdigits(const char *p, int n, int *v);

/* Days from 1970-01-01 to a date of the proleptic Gregorian calendar. */
long long rfcdays(int y, int m, int d);
