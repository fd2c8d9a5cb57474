/*
 * annald/config.h -- the configuration: the 50-entry log table, the facility
 * and level names, and the parser of "/etc/syslog.conf" lines.
 *
 * A priority code is an int: facility number times 8 plus a level 0 to 7
 * (0 the most severe).  Each entry holds a threshold per facility number: a
 * message passes when its level is at most the threshold.
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>

inline constexpr int LOGTABSIZE = 50;    /* entries in the table; further lines are refused */
inline constexpr int FACSLOTS = 25;      /* facility numbers 0 to 23, plus the mark slot */
inline constexpr int MARKFAC = 24;       /* slot selected only by marks (facility code 192) */
inline constexpr int LEVELOFF = 16;      /* threshold meaning "facility not selected" */
inline constexpr int USERSLOTS = 20;     /* user names of one USERS entry */
inline constexpr int USERNAMELEN = 8;    /* characters of a user name that are kept and matched */
inline constexpr int FWDHOSTLEN = 64;    /* longest forwarding host name */
inline constexpr int LOGPATHLEN = 199;   /* longest output path */
inline constexpr int CONFLINELEN = 1023; /* longest configuration line read at once */

/* Output kinds; kindnames gives their names in the same order. */
enum class logkind : int16_t { UNUSED, FILE, TTY, CONSOLE, FORW, USERS, WALL };

inline constexpr const char *kindnames[] = {"UNUSED", "FILE",  "TTY", "CONSOLE",
                                            "FORW",   "USERS", "WALL"};

/* Target of a FORW entry. */
struct fwdtarget {
    char fwdhost[FWDHOSTLEN + 1]; /* host name as configured */
    struct sockaddr_in fwdaddr;   /* its address and the syslog port */
};

/* One configured output. */
struct logent {
    logkind kind;                   /* output kind; set last, once the output is ready */
    int16_t fd;                     /* file, terminal or console; FORW: its own UDP socket */
    time_t lastwrite;               /* when a message was last dispatched here */
    int dropped;                    /* TTY, CONSOLE: messages lost to writes that would block */
    int16_t torn;                   /* FILE, TTY, CONSOLE: the last line is unfinished */
    unsigned char levels[FACSLOTS]; /* threshold per facility number, LEVELOFF when off */
    union {
        char users[USERSLOTS][USERNAMELEN + 1]; /* USERS: names; first empty slot ends */
        fwdtarget fwd;                          /* FORW */
        char path[LOGPATHLEN + 1];              /* FILE, TTY, CONSOLE */
    };
};

extern logent logtab[LOGTABSIZE];

/*
 * One past the highest table entry that was ever given a configuration line
 * (cfline).  Entries from here on have never selected anything, so logmsg
 * looks no further.  It only grows.
 */
extern int logtabtop;

/* One row of a name table. */
struct codename {
    const char *name;
    int value;
};

/* Level names, looked up in this order. */
inline constexpr codename leveltab[] = {
    {"panic", 0}, {"emerg", 0},   {"alert", 1},  {"crit", 2}, {"err", 3},   {"error", 3},
    {"warn", 4},  {"warning", 4}, {"notice", 5}, {"info", 6}, {"debug", 7}, {nullptr, -1},
};

/* Facility names with their facility codes (slot = code / 8). */
inline constexpr codename facilitytab[] = {
    {"kern", 0},      {"user", 8},     {"mail", 16},    {"daemon", 24},  {"auth", 32},
    {"security", 32}, {"lpr", 48},     {"printer", 48}, {"news", 56},    {"uucp", 64},
    {"em", 96},       {"rl", 104},     {"cron", 120},   {"local0", 128}, {"local1", 136},
    {"local2", 144},  {"local3", 152}, {"local4", 160}, {"local5", 168}, {"local6", 176},
    {"local7", 184},  {nullptr, -1},
};

/*
 * (Re)reads the configuration file into logtab: at start-up, and from the
 * event loop after a SIGHUP; the signal number is not used.  Without a
 * readable file, entries 0 and 1 get "*.ERR\t/dev/console" and "*.PANIC\t*".
 */
void init(int sig);

/* Parses one configuration line into `f`; on any error `f` stays UNUSED (with a report). */
void cfline(const char *line, logent *f);

/* The value of `name` in `table` (a number when it starts with a digit), or -1. */
[[nodiscard]] int nameval(const char *name, const codename *table);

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
