/*
 * annald/annald.h -- the system log daemon: its process-wide state, the sizes
 * and codes several units share, start-up, the event loop and termination.
 *
 * Every unit reads and writes the one state record `ann`; only the event
 * loop calls back into this unit's functions.  Signal handlers (annald/proc)
 * only record the signal in `ann` and wake the event loop through a pipe; the
 * loop acts on what was recorded (takesignals) before it hands any further
 * message to intake.
 */
#pragma once

#include "annald/logtab.h"

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/uio.h>

/* Longest host name kept for the local host and for repeat records. */
inline constexpr int MAXHOSTNAMELEN = 64;

/* Longest value of -p or -f; longer ones are a usage error, so that every
 * report naming them fits its buffer. */
inline constexpr int MAXOPTPATH = 1023;

/* Longest sender name cvthname gives: a resolved host name of any length the
 * receive buffer could carry. */
inline constexpr std::size_t MAXSENDER = 1024;

/* The pieces of one output line: stamp, blank, sender, blank, text, line end. */
inline constexpr int NPIECES = 6;

/* Room for the local time in the ctime form: 24 characters, newline and NUL, with room to spare. */
inline constexpr std::size_t CTIMESIZE = 32;

/*
 * The codes the daemon passes to the trusted facility's MAC calls; what they
 * mean is the facility's, the daemon only passes them on.
 */
inline constexpr int MAC_OBJ_PATH = 2;       /* the object is named by a path */
inline constexpr int MAC_SOCKRANGE = 268;    /* access code of the local socket's range */
inline constexpr int MAC_NEWFILELABEL = 132; /* access code of a new log file's label */

/* Longest text a message may have when it reaches dispatch (1025), plus its NUL. */
inline constexpr std::size_t MSGSIZE = 1026;

/* Lines gathered for one FILE entry before it is written: well above what
 * one round of the event loop gives. */
inline constexpr int GATHERPIECES = 256;

/* The repeat state: the last message that took part in folding. */
struct repeatstate {
    char lastline[MSGSIZE];            /* stamp (15), blank, text */
    char lasthost[MAXHOSTNAMELEN + 1]; /* its sender, cut to 64 characters */
    in_addr_t lastaddr;                /* its sender's address; 0 for a local message */
    int repeatcount;                   /* repeats since it was logged */
    int lastflags;                     /* its flags */
    int lastpri;                       /* its priority code */
};

/* The lines gathered for one FILE entry during a round of the event loop. */
struct gathered {
    struct iovec iov[GATHERPIECES]; /* the lines waiting, in the dispatcher's pool */
    int n;                          /* pieces in use */
    int flags;                      /* FSYNCOUT when a waiting line asked for it */
    int listed;                     /* 1 while the entry is in waitlist */
};

/* The daemon-wide state: one instance, given its initial values by annald_reset. */
struct annald_state {
    /* Settings, from the options and the host. */
    int debuglevel;                    /* number of -d options; non-zero: foreground, traces */
    const char *sockpath;              /* local datagram socket; -p */
    const char *confpath;              /* configuration file; -f */
    const char *pidpath;               /* process-id file */
    const char *conspath;              /* the console device */
    int markmins;                      /* mark interval in minutes; -m */
    int tagcodes;                      /* non-zero: stored texts carry <F.L> codes; -s clears */
    char myhost[MAXHOSTNAMELEN + 1];   /* local host name, cut at its first dot */
    char mydomain[MAXHOSTNAMELEN + 1]; /* text after the first dot of the system name */
    uint16_t udpport;                  /* syslog/udp port, network order */
    char sockbuf[PATH_MAX];            /* the fixed paths mapped under the system root */
    char confbuf[PATH_MAX];
    char pidbuf[PATH_MAX];
    char consbuf[PATH_MAX];

    /* The process and its channels. */
    int udpinuse;   /* 1 once the UDP socket is bound */
    int sockpassed; /* 1: the local socket came from the service manager,
                       so sockpath is neither created nor removed */
    int sockbound;  /* 1 once the local socket file is the daemon's own */
    int wakefd;     /* write end of the loop's wake-up pipe, or -1 */
    int wakeread;   /* read end of the loop's wake-up pipe, or -1 */
    int pidfd;      /* the locked process-id file, or -1 */
    int readyfd;    /* detached: the pipe to the launching process until it is told, or -1 */
    int kernhold;   /* the daemon's own writer on a kernel device that is a FIFO, or -1 */
    int markticks;  /* alarm ticks so far */
    volatile sig_atomic_t gothup;  /* SIGHUP seen: re-read the configuration */
    volatile sig_atomic_t gotalrm; /* SIGALRM seen: an alarm tick is due */
    volatile sig_atomic_t gotchld; /* SIGCHLD seen: delivery children to reap */
    volatile sig_atomic_t gotterm; /* number of a terminating signal seen, or 0 */

    /* The log table (filled by config, written to by dispatch). */
    logent logtab[LOGTABSIZE]; /* the configured outputs, in configuration order */
    int logtabtop;             /* one past the highest entry ever given a configuration line:
                                  the table walk looks no further; only grows */
    int configured;            /* 1 after the configuration was read once */
    int checkonly;             /* -N: the configuration is only checked, its problems
                                  printed on standard error */
    int confproblems;          /* problems found by the last check */

    /* Dispatch. */
    repeatstate rep;              /* the message repeats are folded into */
    int consdropped;              /* messages the console lost before configuration
                                     because it took no writes */
    gathered waiting[LOGTABSIZE]; /* lines gathered per table entry */
    int waitlist[LOGTABSIZE];     /* entries with lines waiting, in order of their first */
    int nwaiting;                 /* entries in waitlist */
    std::size_t poolused;         /* bytes of the dispatcher's pool in use */
    int gathering;                /* non-zero during a round of the event loop */
    int flushing;                 /* non-zero while flushout writes */
    int pinned;                   /* logmsg calls whose line lies in the pool: it may not
                                     be emptied under them */
    char stampbuf[CTIMESIZE];     /* the local time of stampsec in the ctime form */
    time_t stampsec;              /* the second stampbuf shows */
    int stampvalid;               /* 1 once stampbuf holds stampsec's text */

    /* Delivery to users' terminals. */
    int livedeliveries; /* delivery children forked and not yet reaped */
    int usersbusy;      /* non-zero while a delivery to users is under way */
    int userskipped;    /* terminals skipped at the bound since the last report */
};

extern annald_state ann;

/*
 * Gives the daemon its initial state: `ann` with the fixed paths mapped under
 * the system root, mark interval 20, codes on, no descriptors, an empty log
 * table (nothing opened is closed), no repeat pending and nothing gathered.
 * Returns 0, or -1 with errno ENAMETOOLONG when a mapped path does not fit.
 */
[[nodiscard]] int annald_reset();

/* The program: options, detaching, channels, configuration, event loop. */
int annald_main(int argc, char **argv);

/*
 * Ends the daemon; `sig` is the signal that caused it (status 0), or 0 for a
 * fatal start-up failure (status 1).  The socket file is removed only when
 * it was the daemon's own.
 */
[[noreturn]] void goingdown(int sig);

/*
 * Acts on the signals the handlers recorded: a terminating signal ends the
 * daemon (goingdown); then children are reaped, the configuration re-read
 * and an alarm tick taken, each at most once per call.
 */
void takesignals();
