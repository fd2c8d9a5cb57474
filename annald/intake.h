/*
 * annald/intake.h -- message intake: turns received datagrams and kernel
 * device text into message records for logmsg.
 */
#pragma once

#include "annald/msgrec.h"

#include <cstddef>
#include <ctime>
#include <sys/socket.h>

/*
 * Builds the record of one datagram: `len` bytes at `msg`, followed by a
 * NUL, from the sender named `from` at `addr` (another host), or from a
 * local program when `addr` is nullptr.  The text ends at the first NUL; a
 * newline inside it is stored as ^J, one (or CR LF) at its very end only
 * ends it.  `rcvtime` is when it was received, 0 for now.  The record's
 * text lives in intake's own buffer until the next call.
 */
void intakerec(msgrec *r, const char *from, const struct sockaddr_storage *addr, const char *msg,
               std::size_t len, time_t rcvtime = 0);

/* Logs one datagram: intakerec, then logmsg. */
void intakedgram(const char *from, const struct sockaddr_storage *addr, const char *msg,
                 std::size_t len, time_t rcvtime = 0);

/* intakedgram for a NUL-terminated datagram. */
void intakeline(const char *from, const char *msg, const struct sockaddr_storage *addr = nullptr);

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
 * Logs a text of this host's own making that may begin with its own stamp
 * ("Mmm dd hh:mm:ss " then the text), under the name `from`.
 */
void logtext(int pri, const char *msg, const char *from, int flags);
