// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/framer.h -- cuts the byte stream of a TCP or TLS connection into
 * messages.
 *
 * Each frame is decided on its own by its first byte: a decimal digit begins
 * an octet-counted frame ("LEN SP MSG", LEN without leading zeros), anything
 * else a frame that ends at the next newline.  A frame holds at most
 * FRAMEMAX octets.  One framer belongs to one connection; it owns the
 * buffer the connection reads into, so a frame split across reads is
 * joined without copying it anywhere else.
 */
#pragma once

#include <cstddef>

inline constexpr std::size_t FRAMEMAX = 8192; /* longest frame taken */
inline constexpr std::size_t FRAMELENMAX = 5; /* digits of the longest octet count */

/* Bytes one connection holds: room for many frames per read, so that a busy
 * sender costs one read for many messages; always more than twice a whole
 * frame of either form with its length or line end, so that a read after a
 * frame was taken always finds space. */
inline constexpr std::size_t FRAMEBUF = 64 * std::size_t{1024};
static_assert(FRAMEBUF > 2 * (FRAMEMAX + FRAMELENMAX + 2), "a frame and more must fit");

/* What framenext found. */
enum class framestatus {
    FRAME,   /* a whole frame: *msg and *len name it */
    MORE,    /* no whole frame yet: read more */
    TOOLONG, /* a frame (or its announced length) beyond FRAMEMAX */
    BADLEN,  /* an octet count with a leading zero, a non-digit, or no digits */
};

struct framer {
    char buf[FRAMEBUF + 1]; /* bytes read and not yet taken, and room for a NUL after
                               the last one */
    std::size_t start;      /* first byte of buf not yet taken */
    std::size_t len;        /* bytes of buf in use */
};

/* Empties the framer (a new connection). */
void framereset(framer *f);

/*
 * Where the next read goes: returns the first free byte and leaves in *room
 * how many bytes follow it (never 0).  Moves what is not yet taken to the
 * front of the buffer, so a frame last handed out by framenext is no longer
 * valid afterwards.
 */
char *frameroom(framer *f, std::size_t *room);

/* Records that `n` bytes were read into the room frameroom gave. */
void framefed(framer *f, std::size_t n);

/*
 * Takes the next whole frame.  Empty lines between frames are skipped; one
 * line end ("\n" or "\r\n") closing a frame is not part of its message.  On
 * FRAME, *msg and *len name the message, valid until the next frameroom
 * call; the byte after it is always within the buffer, so a caller may put
 * a NUL there for a while.  TOOLONG and BADLEN are final for the connection: the stream can no
 * longer be cut reliably.
 */
[[nodiscard]] framestatus framenext(framer *f, const char **msg, std::size_t *len);

/* Whether bytes of an unfinished frame are held. */
[[nodiscard]] bool framepartial(const framer *f);
