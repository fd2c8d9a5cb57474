/*
 * annald/intake.h -- message intake: turns received datagrams and kernel
 * device text into prioritised messages for logmsg, and names remote senders.
 */
#pragma once

#include <cstddef>
#include <netinet/in.h>

/*
 * Logs the first line of one datagram from `from` (NUL-terminated `msg`);
 * `fromaddr` is the sender's address for a datagram from another host, 0
 * for a local one.
 */
void intakeline(const char *from, const char *msg, in_addr_t fromaddr = 0);

/*
 * intakeline for a datagram whose length is known: `len` bytes at `msg`,
 * followed by a NUL.  The text still ends at the first NUL, so the line
 * logged is the one intakeline gives for the same bytes.
 */
void intakedgram(const char *from, const char *msg, std::size_t len, in_addr_t fromaddr = 0);

/* Logs every line of one read from the kernel device. */
void intakekern(const char *msg);

/*
 * Logs the records of one read of Linux's kernel log (`len` bytes of `buf`,
 * NUL-terminated): each "priority,sequence,time,flags;text" line as a
 * kernel message with the record's level; continuation lines (beginning
 * with a blank) are dropped.
 */
void intakekmsg(const char *buf, std::size_t len);

/*
 * The host name to show for the sender address `f`: "???" for a foreign
 * family, the dotted address when it has no name, the name without the local
 * domain otherwise.  The text is overwritten by the next call.
 */
const char *cvthname(const struct sockaddr_in *f);
