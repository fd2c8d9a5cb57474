// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/proto.h -- the vocabulary of the tape proxy's packet protocol, shared
 * by the daemon and its clients.
 *
 * Requests and replies are 32-byte packets of NUL-padded text.  A request
 * starts with a two-letter command name; a reply with "OK" or "ER".  This
 * header holds the packet size, the command names, the one request number
 * of a tape operation, the tape operation codes in the local numbering and
 * the error numbers the daemon chooses for its own "ER" replies.  Error
 * numbers the remote sends pass on when they lie from 1 to vex_errno_max;
 * 512 lies outside that range on purpose, so no client takes it for a
 * system error.
 */
#pragma once

#include <cstddef>

inline constexpr std::size_t vex_pkt_len = 32; /* every request and reply packet */

/* Command names: the first two bytes of a request. */
inline constexpr char vex_req_read[] = "RD";   /* read: count */
inline constexpr char vex_req_write[] = "WR";  /* write: count, then the data */
inline constexpr char vex_req_ioctl[] = "IO";  /* tape operation: request number, op, count */
inline constexpr char vex_req_open[] = "OP";   /* open: unit name, open mode */
inline constexpr char vex_req_close[] = "CL";  /* close */
inline constexpr char vex_req_sleep[] = "SL";  /* a known name that is always refused */
inline constexpr char vex_req_status[] = "ST"; /* status: the reply carries a status text */

/*
 * The status text after the reply "OK" count to a status request: lines of
 * a key, a blank and a decimal number (text for drive_text), at most
 * vex_status_text_max bytes in all.  Keys: pos (bytes since the beginning
 * of the file), records (records since then), bot, bof, eof, past_eof (the
 * client's view, 0 or 1), cache (0 or 1), cached (records it holds),
 * record_size (0 variable); then either "drive linux" and type, resid,
 * dsreg, gstat, erreg, fileno, blkno (the fields of Linux's tape status),
 * or "drive none", drive_error (the remote's error number in the local
 * numbering, 0 for none) and drive_text (why).
 */
inline constexpr std::size_t vex_status_text_max = 1024;

/* Reply heads: success, and a refusal with its error number after it. */
inline constexpr char vex_reply_ok[] = "OK";
inline constexpr char vex_reply_err[] = "ER";

/* Open modes of an open request. */
inline constexpr int vex_mode_read = 0;  /* read-only */
inline constexpr int vex_mode_write = 1; /* write-only */
inline constexpr int vex_mode_rdwr = 2;  /* read-write */

/* The request number every tape operation request must carry (0x0FFF6D01). */
inline constexpr long vex_ioctl_req = 268397825;

/* Tape operations, as the client numbers them and the operation map's
 * local column lists them. */
inline constexpr int vex_mt_weof = 0; /* write a file mark */
inline constexpr int vex_mt_fsf = 1;  /* forward space file */
inline constexpr int vex_mt_bsf = 2;  /* back space file */
inline constexpr int vex_mt_fsr = 3;  /* forward space record */
inline constexpr int vex_mt_bsr = 4;  /* back space record */
inline constexpr int vex_mt_rew = 5;  /* rewind */
inline constexpr int vex_mt_offl = 6; /* rewind and go off-line */
inline constexpr int vex_mt_nop = 7;  /* no operation; also "none yet" in mt_op */

/* Error numbers of "ER" replies that the daemon chooses itself. */
inline constexpr int vex_err_io = 5;      /* the remote operation failed (EIO) */
inline constexpr int vex_err_nxio = 6;    /* unit unknown, or reading past a file's end (ENXIO) */
inline constexpr int vex_err_inval = 22;  /* a parameter out of range for this session (EINVAL) */
inline constexpr int vex_err_lost = 134;  /* the connection to the remote host was lost */
inline constexpr int vex_errno_max = 511; /* largest error number passed on to the client */
inline constexpr int vex_no_errno = 512;  /* "no usable error number": malformed, internal */

static_assert(vex_no_errno > vex_errno_max, "512 must lie outside the numbers passed on");
static_assert(vex_ioctl_req == 0x0FFF6D01, "the tape operation's request number");
