// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/xfer.h -- moving bytes on the session's connections, and reading
 * numbers and lines out of protocol texts.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

inline constexpr std::size_t vexd_discard_piece = 32768; /* scratch buffer of cleanout_socket */

/*
 * Waits that poll before they sleep.  In a transfer the client's next
 * request and the remote's answer come within microseconds, while a sleep
 * costs more than that: the wake-up of an idle processor, twice per request
 * on each side of the session.  A wait therefore first polls without
 * sleeping, for at most vexd_spin_us, and only while the same wait's last
 * answer came that quickly: a peer that keeps the session waiting longer
 * costs one such spell, after which the wait sleeps at once until a quick
 * answer is seen again.
 */
inline constexpr long long vexd_spin_us = 200;

struct vexd_spin {
    unsigned char on = 1; /* the last wait ended within vexd_spin_us */
    long long since = 0;  /* start of the current wait, monotonic microseconds */
};

/* Starts a wait on `p`: polls without sleeping while `s` allows.  Returns
 * poll's result; 0 when nothing was ready in time (or no polling was
 * allowed), and the caller then sleeps. */
int spin_poll(vexd_spin *s, struct pollfd *p, nfds_t n);

/* After the sleeping part of a wait: whether the next wait polls first. */
void spin_learn(vexd_spin *s);

/* Waits until the remote link is ready for `events` (POLLIN, POLLOUT),
 * watching the client meanwhile.  Does not return when the client hangs up
 * (abort_client_waiting) or when the -t limit passes first (abort_rmt: the
 * link counts as lost).  Returns at once without a remote link. */
void wait_remote(short events);

/* Reads / writes exactly `count` bytes; 1 when all moved, else 0.  Writes
 * never raise SIGPIPE: a vanished peer is a failed write.  A transfer on
 * the remote link that cannot go at once waits for it with wait_remote. */
[[nodiscard]] int get_info(int fd, void *buf, std::size_t count);
[[nodiscard]] int send_info(int fd, const void *buf, std::size_t count);

/* Reads and drops `count` bytes from `fd`.  A failure on the client or the
 * remote connection ends the session; on any other descriptor exits 1. */
void cleanout_socket(int fd, std::size_t count);

/*
 * The data pipe.  Read-ahead data passes from the remote link through the
 * pipe to the client by reference (splice): the session neither copies it
 * nor builds it anew for the client's socket.  Without the pipe (a host
 * that will not give it the room, a link that cannot be spliced) the
 * callers copy through cache_data instead.
 */

/* Makes the pipe, sure to hold `room` bytes; none when the host refuses. */
void datapipe_open(std::uint32_t room);

/* Closes it. */
void datapipe_close();

/* Moves up to `count` bytes from the remote link into the empty pipe,
 * waiting for the link as get_info does.  Returns the bytes moved: `count`,
 * or fewer when the pipe or the link will not splice more (the rest is
 * still on the link); -1 when the link failed. */
[[nodiscard]] long datapipe_from_remote(std::size_t count);

/* Moves `count` bytes held in the pipe to `fd` / into `buf`; 1 when all moved. */
[[nodiscard]] int datapipe_to(int fd, std::size_t count);
[[nodiscard]] int datapipe_read(void *buf, std::size_t count);

/* Sends a 32-byte packet holding `text` (NUL-padded); 1 when sent. */
[[nodiscard]] int send_packet(int fd, const char *text);

/*
 * Copies characters of `src` into `dst` (room for `size` bytes) until `n`
 * separators were copied or a NUL was copied; the copy is always
 * NUL-terminated.  1 when n separators were copied, 0 when the source ended
 * first, -1 when the copy would not fit (dst then holds an empty text).
 */
[[nodiscard]] int copy_lines(const char *src, char *dst, std::size_t size, char sep, int n);

/* A decimal number read as atoi does (blanks, sign, digits), clamped to the
 * int range instead of overflowing. */
int vexd_atoi(const char *text);

/* `v` clamped to the int range. */
int vexd_clamp_int(std::int64_t v);

/* The same for a 64-bit number: tape positions, clamped to its range. */
std::int64_t vexd_atoll(const char *text);
