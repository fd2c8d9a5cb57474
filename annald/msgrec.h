// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/msgrec.h -- the message record: one message as intake understood
 * it, the form in which every message reaches dispatch.
 *
 * Intake takes outside input apart once and fills a record; the daemon's own
 * reports and marks fill one directly.  No later unit reads the text for its
 * stamp or its sender again.  The record only points at its text and at its
 * sender's name, which stay in the storage of whoever built it until the
 * call that logs it returns; a unit that keeps a message longer (the repeat
 * state, a queue) copies what it needs.
 */
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>

/* A stamp "Mmm dd hh:mm:ss": the classic form of a message's own time. */
inline constexpr std::size_t STAMPLEN = 15;

/* Where a message came from; decides what limits and forwarding rules apply. */
enum class msgsource : int {
    SELF,   /* the daemon's own reports, marks and notices */
    KERNEL, /* the kernel channel */
    LOCAL,  /* a program of this host, through the local socket */
    NET,    /* another host, through a network listener */
};

/* One message on its way to the outputs. */
struct msgrec {
    int pri;                      /* priority code: facility times 8 plus level */
    int flags;                    /* message flags; STAMPNOW when it carries no stamp of its own */
    msgsource src;                /* the kind of channel it came through */
    time_t rcvtime;               /* when it was received, or made for the daemon's own */
    char stamp[STAMPLEN + 1];     /* its own stamp, when STAMPNOW is clear */
    time_t senttime;              /* the sender's own full time, when hastime is 1 */
    int sentzone;                 /* that time's offset from UTC in minutes, when hastime is 1 */
    int hastime;                  /* 1: the message carried a full time with its zone */
    const char *from;             /* the origin's name as lines show it, NUL-terminated */
    std::size_t fromlen;          /* its length */
    struct sockaddr_storage addr; /* the origin's address; family AF_UNSPEC for this host */
    pid_t pid;                    /* a local sender's process id from the kernel, 0 unknown */
    const char *text;             /* the text without the stamp, NUL-terminated */
    std::size_t textlen;          /* its length */
    std::size_t taglen;           /* the tag ("prog" or "prog[pid]") at the start of text, or 0 */
};
