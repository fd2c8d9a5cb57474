// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/state.h -- the log daemon's process-wide state and the sizes and
 * codes several units share: the bottom of the daemon, below every unit.
 *
 * Every unit reads and writes the one state record `ann`, which annald_reset
 * gives its initial values (the program and the tests' fixtures call it
 * alike).  Signal handlers (annald/proc) only record the signal here and
 * wake the event loop through a pipe; the loop acts on what was recorded
 * before it hands any further message on.
 *
 * The input channels are a table of their own (`ann.chans`, walked into a
 * poll set by annald/channels): each row is a descriptor with its kind, the
 * handler that takes its input, its own buffer, the events it waits for (so
 * a channel may wait to write) and a deadline.
 */
#pragma once

#include "annald/logtab.h"
#include "annald/msgrec.h"

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/socket.h>
#include <sys/uio.h>

/* Longest host name kept for the local host and for repeat records. */
inline constexpr int HOSTNAMEMAX = 64;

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

/* Interface addresses of this host that are kept. */
inline constexpr int MAXSELF = 64;

/* Listeners that -l may name. */
inline constexpr int MAXLISTEN = 16;

/* Room for an address in text, IPv6 included, with a port. */
inline constexpr std::size_t ADDRTEXT = 64;

/* A UDP listener asked for with -l: an address (empty for every address of
 * both families) and a port (empty for the syslog service). */
struct listenspec {
    char addr[ADDRTEXT]; /* numeric IPv4 or IPv6 address, or empty */
    char port[ADDRTEXT]; /* number or service name, or empty */
};

/* Rows of the channel table: the local, kernel and network inputs, with room
 * for the listeners and connections of stream transports. */
inline constexpr int MAXCHANNELS = 512;

/* The repeat state: the last message that took part in folding. */
struct repeatstate {
    int stored;                       /* 1 once a message is stored */
    char lasttext[MSGSIZE];           /* its text (without the stamp) */
    std::size_t lasttextlen;          /* its length */
    char laststamp[STAMPLEN + 1];     /* the stamp of its latest repeat */
    char lasthost[HOSTNAMEMAX + 1];   /* its sender, cut to 64 characters */
    struct sockaddr_storage lastaddr; /* its sender's address; AF_UNSPEC for this host */
    msgsource lastsrc;                /* where it came from */
    int repeatcount;                  /* repeats since it was logged */
    int lastflags;                    /* its flags */
    int lastpri;                      /* its priority code */
};

/* The lines gathered for one FILE entry during a round of the event loop. */
struct gathered {
    struct iovec iov[GATHERPIECES]; /* the lines waiting, in the dispatcher's pool */
    int n;                          /* pieces in use */
    int flags;                      /* FSYNCOUT when a waiting line asked for it */
    int listed;                     /* 1 while the entry is in waitlist */
};

/* What an input channel is; its handler knows what to do with it. */
enum class chankind : int {
    WAKE,         /* the read end of the wake-up pipe of the signal handlers */
    LOCAL,        /* the local datagram socket */
    UDP,          /* a UDP listener */
    KERN,         /* the kernel device, or Linux's kernel log */
    RESOLVER,     /* the answers of the resolver thread */
    TIMER,        /* a timer that ticks once a second */
    STREAMLISTEN, /* a TCP or TLS listener (annald/stream) */
    STREAMCONN,   /* a connection taken by one */
    STREAMTARGET, /* the connection of a TCP or TLS target */
    STREAMCLOCK,  /* the wake-up of targets waiting to try again */
};

struct channel;

/*
 * A channel's handler: called from the event loop with the poll events that
 * came for it (POLLIN, POLLOUT, POLLERR, POLLHUP), or with 0 when its
 * deadline passed first.  It may close its channel (dropchannel) and open
 * others; a channel opened during a pass is waited on from the next one.
 */
using chanfn = void (*)(channel *ch, int revents);

/* One row of the channel table. */
struct channel {
    int fd;              /* its descriptor; -1 while the row is free */
    chankind kind;       /* what it is */
    chanfn handler;      /* takes its events */
    short events;        /* what it waits for: POLLIN, and POLLOUT when it has output waiting */
    long long deadline;  /* monotonic milliseconds at which the handler is called without
                            events, or 0 for none */
    char *buf;           /* its own input buffer (partial input kept between passes), or nullptr */
    std::size_t bufsize; /* the buffer's size */
    std::size_t buflen;  /* bytes held in it */
    int arg;             /* the kind's own detail: KERN 1 for Linux's kernel log */
    unsigned serial;     /* a new number whenever the row is given out */
    int revents;         /* what the last wait gave it (channels only) */
};

/* The daemon-wide state: one instance, given its initial values by annald_reset. */
struct annald_state {
    /* Settings, from the options and the host. */
    int debuglevel;                 /* number of -d options; non-zero: foreground, traces */
    const char *sockpath;           /* local datagram socket; -p */
    const char *confpath;           /* configuration file; -f */
    const char *pidpath;            /* process-id file */
    const char *conspath;           /* the console device */
    int markmins;                   /* mark interval in minutes; -m */
    int tagcodes;                   /* non-zero: stored texts carry <F.L> codes; -s clears */
    char myhost[HOSTNAMEMAX + 1];   /* local host name, cut at its first dot */
    char mydomain[HOSTNAMEMAX + 1]; /* text after the first dot of the system name */
    uint16_t udpport;               /* syslog/udp port, network order; 514 when the
                                       service is unknown (forwarding's default) */
    listenspec listens[MAXLISTEN];  /* the UDP listeners of -l, in order */
    int nlisten;                    /* how many; 0 with nonet clear: the default one */
    int nonet;                      /* 1: -l none, no network input */
    int syslogknown;                /* 1: the syslog/udp service is defined */
    int relay;                      /* 1: -r, messages from other hosts are forwarded */
    long rateburst;                 /* -L: messages a sender may log per period; 0: no limit */
    long rateperiod;                /* -L: the period in seconds */
    struct sockaddr_storage selfaddrs[MAXSELF]; /* this host's interface addresses */
    int nself;                                  /* how many */
    char sockbuf[PATH_MAX];                     /* the fixed paths mapped under the system root */
    char confbuf[PATH_MAX];
    char pidbuf[PATH_MAX];
    char consbuf[PATH_MAX];

    /* The process and its channels. */
    int udpinuse;   /* 1 once a UDP listener is bound */
    int sockpassed; /* 1: the local socket came from the service manager,
                       so sockpath is neither created nor removed */
    int sockbound;  /* 1 once the local socket file is the daemon's own */
    int wakefd;     /* write end of the loop's wake-up pipe, or -1 */
    int wakeread;   /* read end of the loop's wake-up pipe, or -1 */
    int pidfd;      /* the locked process-id file, or -1 */
    int pidrdonly;  /* 1: pidfd was opened read-only (the lock only), so it is not written */
    int piderr;     /* why the process-id file cannot be written (errno), or 0 */
    int pidmade;    /* 1: this start created or wrote the process-id file, which a
                       failed start therefore removes */
    int readyfd;    /* detached: the pipe to the launching process until it is told, or -1 */
    int kernhold;   /* the daemon's own writer on a kernel device that is a FIFO, or -1 */
    int markticks;  /* alarm ticks so far */
    volatile sig_atomic_t gothup;  /* SIGHUP seen: re-read the configuration */
    volatile sig_atomic_t gotalrm; /* SIGALRM seen: an alarm tick is due */
    volatile sig_atomic_t gotchld; /* SIGCHLD seen: delivery children to reap */
    volatile sig_atomic_t gotterm; /* number of a terminating signal seen, or 0 */
    /* The program's act on recorded signals, for handlers that take many
     * messages in one call to run between them; nullptr until the loop runs. */
    void (*takesignals)();

    /* The input channels (annald/channels). */
    channel chans[MAXCHANNELS]; /* the table; rows with fd -1 are free */
    int chantop;                /* one past the highest row ever used */
    unsigned chanserial;        /* the serial number given to the last row given out */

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
 * the system root, mark interval 20, codes on, no descriptors, no channels,
 * an empty log table (nothing opened is closed), no repeat pending and
 * nothing gathered.  Returns 0, or -1 with errno ENAMETOOLONG when a mapped
 * path does not fit.
 */
[[nodiscard]] int annald_reset();
