// SPDX-License-Identifier: BSD-2-Clause
/*
 * tail/tail.h -- the file tail printer.
 *
 * Copies the end of one file or of standard input to standard output,
 * counted in lines, 512-byte blocks or characters from the end or from the
 * start, optionally reversed or following what is appended.  Counting and
 * skipping pass through the static ring `tail_buf`, plain copies through a
 * static copy buffer of their own; nothing is allocated.
 *
 * State: the record `tl`; tests reset it with `tl = {}` and may fill the ring
 * (`tail_buf`, tl.fill, tl.wrapped) directly before calling the ring printers.
 * Results: tail_options answers 1, or 0 for a usage error; tail_main answers
 * the exit status (2 for a usage error or a file that cannot be opened or is
 * a directory, otherwise 0) and does not return in follow mode.  A write that
 * fails because the reader is gone (EPIPE) ends the process with status 1.
 */
#pragma once

#include <cstddef>

/* Counting from the end never looks further back than this many bytes. */
inline constexpr std::size_t tail_window = 40960;

/* The ring: the window and one byte more, the oldest, that tells whether the
 * window's first line is whole. */
inline constexpr std::size_t tail_bufsize = tail_window + 1;

/* The block of the "b" unit. */
inline constexpr std::size_t tail_block = 512;

/* Skips through the ring move data in pieces of the whole window: one read
 * per 40960 bytes. */
inline constexpr std::size_t tail_piece = tail_window;

/* Plain copies (the rest of a file, and what follow mode finds appended)
 * move this much a piece, from a buffer of their own: as much as a pipe
 * holds and more, so that the copy runs at the speed of cat's. */
inline constexpr std::size_t tail_copy_piece = 131072;

/* The count given to -r without a count: more lines than the window holds. */
inline constexpr long long tail_reverse_all = 40961;

/* Counts saturate here, far beyond any file, so that arithmetic never overflows. */
inline constexpr long long tail_count_max = 1LL << 52;

enum class tail_unit { UNSET, LINES, CHARS };

struct tail_state {
    int fromend;      /* 1: count from the end ("-"); 0: from the start ("+") */
    long long count;  /* lines or characters; -1 until given */
    tail_unit unit;   /* unset at the end means lines */
    int reverse;      /* print lines last-first */
    int follow;       /* keep copying what is appended */
    int ispipe;       /* standard input is a pipe: no follow */
    int seekable;     /* the input can be positioned with lseek */
    std::size_t fill; /* next position to fill in the ring */
    int wrapped;      /* the ring has wrapped at least once */
    int out;          /* descriptor written to (standard output) */
};

extern tail_state tl;
extern char tail_buf[tail_bufsize];

/*
 * Parses the option argument (beginning with "-" or "+") into `tl`, then
 * applies the defaults: count 10, "+n" starting at unit n, lines.  Returns 1,
 * or 0 for an option that is not allowed.
 */
[[nodiscard]] int tail_options(const char *arg);

/* Reads descriptor 0 into the ring until a read gives 0 or an error. */
void tail_fill_ring();

/* Prints the last tl.count characters of the ring's window. */
void tail_ring_chars();

/* Prints the last tl.count lines of the ring's window, in input order. */
void tail_ring_lines();

/* Prints the last tl.count lines of the ring's window, last line first. */
void tail_ring_reverse();

/* The whole command: returns the exit status, except in follow mode. */
int tail_main(int argc, char **argv);
