// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/tapetab.h -- the tape host table and the word reader of both tables.
 */
#pragma once

#include <cstdio>

/*
 * Opens the table at the fixed path `fixed` (under the system root) for
 * reading: without blocking (a FIFO or a device never holds the session),
 * without following a link, and only when it is a regular file.  The stream,
 * or null with errno: ENOENT when there is nothing at the path, ELOOP for a
 * link, EINVAL for anything but a regular file, else the open's own.
 */
[[nodiscard]] std::FILE *open_table(const char *fixed);

/*
 * Looks up the unit named by `text` (up to its first newline) in
 * "/etc/vextapetab" and fills the unit's fields of the session state.
 * 1 found and complete; 0 otherwise (the fields read so far stay set).
 */
[[nodiscard]] int host_info(const char *text);

/*
 * Reads one word of at most `limit` characters into `buf` (limit + 1 bytes):
 * white space separates words, "#" where a word would begin starts a comment,
 * double quotes enclose a word.  A longer word is cut and the character after
 * the cut is lost.  1 stored; 0 at end of file or on a quote inside an
 * unquoted word.
 */
[[nodiscard]] int read_word(std::FILE *f, char *buf, int limit);

/* Drops the rest of the line; 1 when a newline ended it, 0 at end of file. */
int drop_line(std::FILE *f);
