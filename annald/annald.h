/*
 * annald/annald.h -- the system log daemon: its process-wide state, start-up
 * and the event loop, and the small process-control helpers the other units
 * share (termination, dropping a controlling terminal, catching a signal).
 *
 * Signal handlers only record the signal in `ann` and wake the event loop
 * through a pipe; the loop acts on what was recorded (takesignals) before it
 * hands any further message to intake.
 */
#pragma once

#include <csignal>
#include <cstdint>

/* Longest host name kept for the local host and for repeat records. */
inline constexpr int MAXHOSTNAMELEN = 64;

/* Longest value of -p or -f; longer ones are a usage error, so that every
 * report naming them fits its buffer. */
inline constexpr int MAXOPTPATH = 1023;

/* The daemon-wide state: one instance, reset by tests with `= {}` and annald_reset. */
struct annald_state {
    int debuglevel;                    /* number of -d options; non-zero: foreground, traces */
    const char *sockpath;              /* local datagram socket; -p */
    const char *confpath;              /* configuration file; -f */
    const char *pidpath;               /* process-id file */
    const char *conspath;              /* the console device */
    int markmins;                      /* mark interval in minutes; -m */
    int markticks;                     /* alarm ticks so far */
    int tagcodes;                      /* non-zero: stored texts carry <F.L> codes; -s clears */
    char myhost[MAXHOSTNAMELEN + 1];   /* local host name, cut at its first dot */
    char mydomain[MAXHOSTNAMELEN + 1]; /* text after the first dot of the system name */
    uint16_t udpport;                  /* syslog/udp port, network order */
    int udpinuse;                      /* 1 once the UDP socket is bound */
    int configured;                    /* 1 after the configuration was read once */
    int sockpassed;                    /* 1: the local socket came from the service manager,
                                          so sockpath is neither created nor removed */
    int wakefd;                        /* write end of the loop's wake-up pipe, or -1 */
    int pidfd;                         /* the locked process-id file, or -1 */
    volatile sig_atomic_t gothup;      /* SIGHUP seen: re-read the configuration */
    volatile sig_atomic_t gotalrm;     /* SIGALRM seen: an alarm tick is due */
    volatile sig_atomic_t gotchld;     /* SIGCHLD seen: delivery children to reap */
    volatile sig_atomic_t gotterm;     /* number of a terminating signal seen, or 0 */
};

extern annald_state ann;

/*
 * Gives `ann` its initial values: the fixed paths mapped under the system
 * root, mark interval 20, codes on.  Returns 0, or -1 with errno
 * ENAMETOOLONG when a mapped path does not fit.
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

/* Reaps every finished delivery child without waiting. */
void childdone();

/*
 * Acts on the signals the handlers recorded: a terminating signal ends the
 * daemon (goingdown); then children are reaped, the configuration re-read
 * and an alarm tick taken, each at most once per call.
 */
void takesignals();

/* Gives up a controlling terminal the daemon may have gained; nothing when debugging. */
void dropctty();

/*
 * Seconds between alarm ticks: markmins times 6.  An interval of 0 or less
 * gives 0, which sets no alarm (no marks, no periodic repeat flushing).
 */
[[nodiscard]] unsigned tickseconds();

/*
 * Catches `sig` with the recording handler: it notes the signal in `ann` and
 * wakes the event loop, nothing more.  Interrupted system calls restart.
 */
void catchsig(int sig);
