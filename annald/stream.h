// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/stream.h -- annald over TCP and TLS: listeners and their
 * connections, and the targets messages are forwarded to, each with its
 * queue.
 *
 * Everything here is non-blocking and driven by the event loop: every
 * listener, connection and target connection is a channel of the channel
 * table, with its own handler and deadline, and one more channel wakes the
 * targets that wait to try again.  Listeners come from the command line
 * (-l); targets from the configuration, where a re-read keeps the
 * connection and the queue of every target still named.
 */
#pragma once

#include "annald/logtab.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/socket.h>

inline constexpr int STREAMLISTENMAX = 16;         /* listening sockets at most */
inline constexpr int STREAMCONNMAX = 256;          /* connections served at once */
inline constexpr int STREAMTARGETMAX = LOGTABSIZE; /* targets: one per table entry at most */

/*
 * Takes one -l value if it names a stream listener: "tcp:", "tls:" or
 * "tls-anyclient:", then [address][:port] (an IPv6 address in brackets, an
 * empty address for every address of both families; a port number or a
 * service name).  Returns 1 when taken, 0 when the value is no stream
 * listener, -1 when it is one but malformed or one too many.
 */
[[nodiscard]] int streamoption(const char *arg);

/* Sets the TLS directory (-T), used as given. */
void streamtlsdir(const char *dir);

/*
 * Sets the queue bounds from -q "MEM[:SPOOL]", each a number of bytes with
 * an optional K, M or G.  Returns 0, or -1 when malformed.
 */
[[nodiscard]] int streamqueueoption(const char *value);

/*
 * Checks the TLS key, opens every listener given with -l and puts it into
 * the channel table.  Returns 0, or -1 with the reason in `err` (the start
 * is then refused).
 */
[[nodiscard]] int streamstart(char *err, std::size_t size);

/* Configuration: before a reading, every target is marked unnamed. */
void streamconfbegin();

/*
 * Parses a target action ("@tcp://host[:port]", "@tls://host[:port]",
 * "@@host[:port]"; IPv6 addresses in brackets) and finds or makes its
 * target, looking the host up; with `checkonly` it only parses and looks up
 * (answering 0).  Returns the target's number, -2 when the action is no
 * stream target, or -1 with the reason in `why`.
 */
[[nodiscard]] int streamtarget(const char *action, int checkonly, char *why, std::size_t size);

/* After a reading: the targets no reading named are closed, their queues
 * moved to their spools. */
void streamconfend();

/* The name of target `t` as configured ("tls://host:port"). */
const char *streamtargetname(int t);

/* The address of target `t`. */
const struct sockaddr_storage *streamtargetaddr(int t);

/*
 * Queues one message for target `t` in the structured form: priority
 * `pri`, its time `when` (with `zone`, minutes east of UTC), the origin
 * host `from` and the classic text `text` (`len` bytes, tag first).
 */
void streamforward(int t, int pri, time_t when, int zone, const char *from, const char *text,
                   std::size_t len);

/* At a mark tick: reports messages cut and queued messages dropped since the last one. */
void streamreport();

/* At termination: every queue is moved to its spool and every connection closed. */
void streamshutdown();
