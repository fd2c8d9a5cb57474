// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/msgcat.h -- the message-catalog services: setcat, setlabel, pfmt,
 * gettxt.
 *
 * No catalog files are read on this host: every message comes out in its
 * default text.  pfmt drops the message id ("catalog:number:" or ":number:"),
 * formats the rest like printf and writes "LABEL: SEVERITY: TEXT" in a single
 * write(2), so that messages of concurrent processes never interleave.
 */
#pragma once

#include <cstdio>

/* Severity flags of pfmt.  MM_ERROR is 0: plain flags 0 mark an error. */
inline constexpr long MM_ERROR = 0;
inline constexpr long MM_HALT = 1;
inline constexpr long MM_WARNING = 2;
inline constexpr long MM_INFO = 3;
inline constexpr long MM_ACTION = 0x400; /* "TO FIX": an action line such as a usage text */
inline constexpr long MM_NOSTD = 0x100;  /* neither label nor severity: the text alone */

/* Selects the catalog for later messages; returns the name, or nullptr when it is too long. */
const char *setcat(const char *name);

/* Sets the label printed before every message (at most 24 characters); 0, or -1 when too long. */
int setlabel(const char *name);

/*
 * Formats and writes one message to `stream`.  Returns the number of bytes
 * written, or -1 when the write failed.
 */
int pfmt(std::FILE *stream, long flags, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* The text of message `id`: on this host always `dflt`. */
const char *gettxt(const char *id, const char *dflt);
