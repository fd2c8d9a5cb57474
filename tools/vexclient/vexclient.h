// SPDX-License-Identifier: BSD-2-Clause
/*
 * tools/vexclient/vexclient.h -- a client of the tape proxy's packet protocol.
 *
 * Connects to the proxy's UNIX-domain stream socket, sends 32-byte requests
 * (NUL-padded control text, write data after it) and reads 32-byte replies
 * and the data that follows a successful read.  Used by the vextape command,
 * the tests and the benchmarks.
 *
 * Results: the helpers return 1 when a reply was read (the reply itself may
 * be a refusal: see vex_reply.ok) and 0 when the connection failed, with
 * errno set (EPROTO for a reply that breaks the protocol).
 */
#pragma once

#include "vexd/proto.h"

#include <cstddef>

/* A parsed reply packet. */
struct vex_reply {
    char text[vex_pkt_len + 1]; /* the reply text, NUL-terminated */
    int ok;                     /* 1 for "OK...", 0 for "ER..." */
    int has_value;              /* a number followed the two letters */
    long value;                 /* OK: the count or result; ER: the error number */
};

/* A parsed status text (the reply to a status request). */
struct vex_status {
    long long pos;         /* bytes since the beginning of the file */
    long long records;     /* records since then */
    long long bot;         /* at beginning of tape (client's view) */
    long long bof;         /* at beginning of file */
    long long eof;         /* a read came back short */
    long long past_eof;    /* a read came back empty */
    long long cache;       /* the record cache is on */
    long long cached;      /* records it holds */
    long long record_size; /* the unit's record size, 0 variable */
    int drive_known;       /* 1: the drive's fields below are Linux's status */
    long long type;        /* drive type number */
    long long resid;       /* residue count */
    long long dsreg;       /* status register: block size and density */
    long long gstat;       /* generic status bits */
    long long erreg;       /* error register */
    long long fileno;      /* file number */
    long long blkno;       /* block number in the file */
    long long drive_error; /* drive_known 0: the remote's error, 0 none */
    char drive_text[128];  /* drive_known 0: why, as the proxy says */
};

/*
 * Connects to `path`, or to "/etc/log/.vex" under the system root when path
 * is nullptr.  Returns the descriptor, or -1 with errno set.
 */
[[nodiscard]] int vex_connect(const char *path);

/*
 * Sends one request: `text` NUL-padded to 32 bytes (at most 31 characters,
 * else EINVAL), then `len` bytes of `data`.  1 sent, 0 failure.
 */
[[nodiscard]] int vex_send(int fd, const char *text, const void *data, std::size_t len);

/* Reads one 32-byte reply packet and parses it into *r.  1 read, 0 failure. */
[[nodiscard]] int vex_recv(int fd, vex_reply *r);

/* Open `unit` with mode 0 (read), 1 (write) or 2 (read-write). */
[[nodiscard]] int vex_open(int fd, const char *unit, int mode, vex_reply *r);

/*
 * Reads up to `count` bytes into buf.  On an OK reply its count of data
 * bytes is read into buf as well; a count above `count` is EPROTO.
 */
[[nodiscard]] int vex_read(int fd, void *buf, std::size_t count, vex_reply *r);

/* Writes `len` bytes from buf. */
[[nodiscard]] int vex_write(int fd, const void *buf, std::size_t len, vex_reply *r);

/* Runs tape operation `op` with `count`. */
[[nodiscard]] int vex_ioctl(int fd, int op, long count, vex_reply *r);

/* Closes the unit; the proxy ends the session after a successful close. */
[[nodiscard]] int vex_close(int fd, vex_reply *r);

/*
 * Asks for the unit's status.  On an OK reply its status text is read and
 * parsed into *st; a text longer than vex_status_text_max is EPROTO.
 */
[[nodiscard]] int vex_status_get(int fd, vex_status *st, vex_reply *r);

/* Parses a status text (NUL-terminated; its newlines are overwritten) into
 * *st: "key value" lines, unknown keys and lines without a blank passing. */
void vex_status_parse(char *text, vex_status *st);

/* What an error number of an ER reply means, in words. */
const char *vex_strerror(long err);

/* The operation code for a name ("weof", "fsf", "rewind"...), or -1. */
int vex_op_by_name(const char *name);
