// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/xfer.h -- moving bytes on the session's connections, and reading
 * numbers and lines out of protocol texts.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t vexd_discard_piece = 32768; /* scratch buffer of cleanout_socket */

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
