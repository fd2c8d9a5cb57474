// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/names.h -- the names of senders on other hosts, found without ever
 * making the event loop wait.
 *
 * A bounded cache maps addresses to the names lines show; misses are looked
 * up by a resolver thread, the daemon's one thread besides the loop.  A
 * datagram whose sender's name is not known yet waits (held, in arrival
 * order) until the answer comes, and at most NAMEWAIT milliseconds: then it
 * is logged under the numeric address.  Datagrams of senders whose names
 * are known, and every local message, pass at once.
 */
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/socket.h>

inline constexpr int NAMECACHE = 4096; /* addresses whose names are kept */
inline constexpr int NAMEKEEP = 3600;  /* seconds a name is kept */
inline constexpr int FAILKEEP = 300;   /* seconds a failed look-up is kept */
inline constexpr long long NAMEWAIT =
    1000;                           /* milliseconds a datagram waits for its sender's name */
inline constexpr int HELDMAX = 256; /* datagrams waiting for names at once */
inline constexpr std::size_t NAMELEN = 255; /* longest name kept */

/*
 * The look-up the resolver thread makes: the host name of `a` (`alen` bytes)
 * into `name` (`size` bytes), as getnameinfo with NI_NAMEREQD gives it; 0 on
 * success.  Tests replace it with a stand-in.
 */
using namelookup = int (*)(const struct sockaddr *a, socklen_t alen, char *name, std::size_t size);
extern namelookup names_lookup;

/*
 * Starts the resolver thread and puts its answers' channel into the table.
 * Returns 0, or -1 with errno set: without the thread every sender is shown
 * by its numeric address.
 */
[[nodiscard]] int startresolver();

/*
 * Takes one datagram (`len` bytes at `dgram`, NUL-terminated) received at
 * `rcvtime` from another host at `a`: logs it at once when the sender's name
 * is known (or known to be unknown), else holds it until the name comes or
 * NAMEWAIT passes.
 */
void takeremote(const struct sockaddr_storage *a, const char *dgram, std::size_t len,
                time_t rcvtime);

/*
 * The name a line shows for the sender `a` right now, without waiting:
 * the cached name, else the numeric address.  The text is overwritten by
 * the next call.
 */
const char *cvthname(const struct sockaddr_storage *a);

/*
 * The name to show for the resolved host name `name` of `a`: the name
 * without the local domain when it is made only of letters, digits, ".",
 * "-" and "_" (and is not empty and not too long), else the numeric address.
 * Into `out` (NAMELEN + 1 bytes).
 */
void showname(const char *name, const struct sockaddr_storage *a, char *out);

/*
 * Logs what is held, ends the resolver thread (it sees its request pipe
 * closed) and drops its channel.
 */
void stopresolver();

/* Forgets every name (a re-read of the configuration); held datagrams stay held. */
void emptynames();

/* Logs every held datagram now, under the names known so far (before the daemon ends). */
void releaseheld();
