// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/logtab.h -- the log table's layout: one entry per configured
 * output, with its kind, descriptor and per-facility thresholds; and the
 * table operations that sit below both the configuration reader that fills
 * it and the dispatcher that writes to it.
 *
 * A priority code is an int: facility number times 8 plus a level 0 to 7
 * (0 the most severe).  Each entry holds a set of levels per facility
 * number, bit L standing for level L: a message passes when its level is in
 * the set of its facility.  The table itself
 * is `ann.logtab` (annald/state.h).
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/socket.h>

inline constexpr int LOGTABSIZE = 50;        /* entries in the table; further lines are refused */
inline constexpr int FACSLOTS = 25;          /* facility numbers 0 to 23, plus the mark slot */
inline constexpr int MARKFAC = 24;           /* slot selected only by marks (facility code 192) */
inline constexpr unsigned char NOLEVELS = 0; /* the level set of a facility not selected */
inline constexpr int USERSLOTS = 20;         /* user names of one USERS entry */
inline constexpr int USERNAMELEN = 8;  /* characters of a user name that are kept and matched */
inline constexpr int FWDHOSTLEN = 64;  /* longest forwarding host name */
inline constexpr int LOGPATHLEN = 199; /* longest output path */

/* Output kinds; kindnames gives their names in the same order. */
enum class logkind : int16_t { UNUSED, FILE, TTY, CONSOLE, FORW, USERS, WALL, STREAM };

inline constexpr const char *kindnames[] = {"UNUSED", "FILE",  "TTY",  "CONSOLE",
                                            "FORW",   "USERS", "WALL", "STREAM"};

/* Target of a FORW entry. */
struct fwdtarget {
    char fwdhost[FWDHOSTLEN + 1];    /* host name as configured */
    struct sockaddr_storage fwdaddr; /* its address and port */
    socklen_t fwdaddrlen;            /* the length of that address */
};

/* One configured output. */
struct logent {
    logkind kind;                   /* output kind; set last, once the output is ready */
    int16_t fd;                     /* file, terminal or console; FORW: its own UDP socket */
    time_t lastwrite;               /* when a message was last dispatched here */
    int dropped;                    /* TTY, CONSOLE: messages lost to writes that would block */
    int16_t torn;                   /* FILE, TTY, CONSOLE: the last line is unfinished */
    int16_t target;                 /* STREAM: the TCP or TLS target (annald/stream) */
    unsigned char levels[FACSLOTS]; /* levels taken per facility number, bit L for level L */
    union {
        char users[USERSLOTS][USERNAMELEN + 1]; /* USERS: names; first empty slot ends */
        fwdtarget fwd;                          /* FORW */
        char path[LOGPATHLEN + 1];              /* FILE, TTY, CONSOLE */
    };
};

/* Closes the outputs of every entry and marks it UNUSED. */
void closelogtab();

/* Empties every entry without closing anything: UNUSED, no descriptor, every level off. */
void emptylogtab();

/*
 * Fits a freshly opened descriptor to an entry's 16-bit field: gives `fd`
 * itself (-1 passes through), or closes one too large and gives -1 with
 * errno EMFILE.
 */
[[nodiscard]] int entryfd(int fd);
