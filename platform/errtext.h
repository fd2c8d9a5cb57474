// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/errtext.h -- the error-message list: a text for every error number.
 *
 * Numbers the host knows get the host's own message; every other number from
 * 1 to 511 reads "Error N".  The list is what the log daemon appends to its
 * own failure reports.
 */
#pragma once

#include <cstddef>

/* The largest error number the list covers; numbers above it have no text. */
inline constexpr int ERRTEXT_MAX = 511;

/*
 * The text for error number `err` (1 to ERRTEXT_MAX): a host message in static
 * storage, or "Error N" formatted into `buf` (`size` bytes).  Returns nullptr
 * for numbers outside the list.
 */
const char *orvix_errtext(int err, char *buf, std::size_t size);
