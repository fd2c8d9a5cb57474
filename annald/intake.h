/*
 * annald/intake.h -- message intake: turns received datagrams and kernel
 * device text into prioritised messages for logmsg, and names remote senders.
 */
#pragma once

#include <netinet/in.h>

/* Logs the first line of one datagram from `from` (NUL-terminated `msg`). */
void intakeline(const char *from, const char *msg);

/* Logs every line of one read from the kernel device. */
void intakekern(const char *msg);

/*
 * The host name to show for the sender address `f`: "???" for a foreign
 * family, the dotted address when it has no name, the name without the local
 * domain otherwise.  The text is overwritten by the next call.
 */
const char *cvthname(const struct sockaddr_in *f);
