/*
 * vexd/codes.h -- the numbers of the packet protocol and of the tape.
 *
 * Tape operation codes in the local numbering ("zu"), the one request
 * number of a tape operation, and the error numbers the daemon chooses for
 * its own "ER" replies.  Error numbers the remote sends pass on when they
 * lie from 1 to vexd_errno_max; 512 lies outside that range on purpose, so
 * no client takes it for a system error.
 */
#pragma once

/* Tape operations, as the client numbers them and the operation map's
 * local column lists them. */
inline constexpr int vexd_mt_weof = 0; /* write a file mark */
inline constexpr int vexd_mt_fsf = 1;  /* forward space file */
inline constexpr int vexd_mt_bsf = 2;  /* back space file */
inline constexpr int vexd_mt_fsr = 3;  /* forward space record */
inline constexpr int vexd_mt_bsr = 4;  /* back space record */
inline constexpr int vexd_mt_rew = 5;  /* rewind */
inline constexpr int vexd_mt_offl = 6; /* rewind and go off-line */
inline constexpr int vexd_mt_nop = 7;  /* no operation; also "none yet" in mt_op */
inline constexpr int vexd_no_op = 512; /* operation map cell left unfilled */

/* The request number every tape operation request must carry (0x0FFF6D01). */
inline constexpr int vexd_ioctl_req = 268397825;

/* Error numbers of "ER" replies that the daemon chooses itself. */
inline constexpr int vexd_err_io = 5;      /* the remote operation failed (EIO) */
inline constexpr int vexd_err_nxio = 6;    /* unit unknown, or reading past a file's end (ENXIO) */
inline constexpr int vexd_err_inval = 22;  /* a parameter out of range for this session (EINVAL) */
inline constexpr int vexd_err_lost = 134;  /* the connection to the remote host was lost */
inline constexpr int vexd_errno_max = 511; /* largest error number passed on to the client */
inline constexpr int vexd_no_errno = 512;  /* "no usable error number": malformed, internal */

static_assert(vexd_no_errno > vexd_errno_max, "512 must lie outside the numbers passed on");
static_assert(vexd_ioctl_req == 0x0FFF6D01, "the tape operation's request number");
