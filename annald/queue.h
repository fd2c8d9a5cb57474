// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/queue.h -- the queue of a TCP or TLS target: messages waiting to
 * be sent, in memory first and beyond that in a spool file of the target.
 *
 * Messages leave in the order they came.  The spool always holds the older
 * ones: when memory is full its oldest messages move to the end of the
 * spool, and the head of the queue is the spool's head while the spool has
 * any.  At the spool's bound the oldest messages are dropped and counted.
 * A message on its way (handed out by queuegather, not yet popped) that is
 * dropped is still sent from the sender's copy: its pop then removes
 * nothing, and it counts as dropped only if it is released unsent.  The
 * spool file lives in the spool directory ("/var/spool/annald" under
 * the system root), is opened without following links and has mode 0600;
 * a spool left behind by a stopped daemon is found again by its name.
 *
 * Results: 0 success, -1 failure with errno set, as the system calls give.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint64_t QUEUE_MEMDEFAULT = std::uint64_t{8} << 20;     /* 8 MiB */
inline constexpr std::uint64_t QUEUE_SPOOLDEFAULT = std::uint64_t{256} << 20; /* 256 MiB */
inline constexpr std::size_t QUEUE_NAMEMAX = 96;   /* longest spool file name */
inline constexpr std::size_t QUEUE_RECMAX = 16384; /* longest message a queue takes */

/* A ring of length-prefixed records over memory or over the data area of a file. */
struct qring {
    std::uint64_t cap;   /* bytes of storage */
    std::uint64_t head;  /* offset of the oldest record */
    std::uint64_t used;  /* bytes of records held */
    std::uint64_t count; /* records held */
};

struct logqueue {
    char name[QUEUE_NAMEMAX + 1]; /* the spool file's name, made safe */
    char *mem;                    /* the memory ring's storage, allocated at first use */
    qring memring;                /* the messages in memory (the newer ones) */
    int spoolfd;                  /* the spool file, or -1 until one is needed */
    qring spoolring;              /* the messages in the spool (the older ones) */
    std::uint64_t spoolmax;       /* bound of the spool's data */
    std::uint64_t dropped;        /* messages dropped at the bound, not yet reported */
    std::uint64_t onway;          /* messages from the head handed out, not yet popped */
    std::uint64_t popskip;        /* pops due for handed-out messages dropped meanwhile */
    int spoolerr;                 /* errno of the last failed spool write, or 0 */
};

/*
 * Makes the spool file name for a target: every character other than a
 * letter, digit, '.', '-' or '_' becomes '_', and a leading '.' too, cut to
 * QUEUE_NAMEMAX.
 */
void queuename(const char *target, char *out, std::size_t size);

/*
 * Sets up the queue `q` for the spool name `name` with the bounds given;
 * picks up the spool file of that name when one was left behind.  Returns 0,
 * or -1 when a spool file that exists cannot be opened (the queue then
 * works in memory only).
 */
[[nodiscard]] int queueopen(logqueue *q, const char *name, std::uint64_t memmax,
                            std::uint64_t spoolmax);

/* Frees the memory and closes the spool; messages still in memory are lost
 * unless queuespill ran first. */
void queueclose(logqueue *q);

/* Messages waiting. */
[[nodiscard]] std::uint64_t queuecount(const logqueue *q);

/*
 * Adds a message (`len` bytes, at most QUEUE_RECMAX) at the end, moving
 * memory to the spool and dropping the oldest messages as the bounds
 * require.  Returns 0, or -1 with errno when it had to be dropped itself.
 */
[[nodiscard]] int queuepush(logqueue *q, const char *rec, std::size_t len);

/*
 * Copies the oldest message into `buf` (`room` bytes, at least
 * QUEUE_RECMAX) and returns its length, or -1 when the queue is empty or
 * the spool cannot be read (errno set; a spool that cannot be read is given
 * up and its messages counted as dropped).
 */
[[nodiscard]] long queuepeek(logqueue *q, char *buf, std::size_t room);

/*
 * Copies whole messages from the oldest on, without removing them, into
 * `buf` (`room` bytes): as many as fit, `most` at most, each one's length
 * into `lens`.  Returns the bytes copied and leaves the count in *n (0 when
 * the queue is empty or the spool cannot be read, which gives it up as
 * queuepeek does).  The messages copied are on their way: each is popped
 * once sent, or all are released.
 */
[[nodiscard]] std::size_t queuegather(logqueue *q, char *buf, std::size_t room, std::uint32_t *lens,
                                      int most, int *n);

/* Removes the oldest message; the pop of a message on its way that was
 * dropped meanwhile removes nothing. */
void queuepop(logqueue *q);

/* The messages on their way were not sent (the connection was lost): those
 * still queued go again, those dropped meanwhile now count as dropped. */
void queuerelease(logqueue *q);

/* Moves every message held in memory to the end of the spool (at shutdown). */
void queuespill(logqueue *q);
