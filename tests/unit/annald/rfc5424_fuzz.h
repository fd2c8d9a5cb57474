// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/rfc5424_fuzz.h -- the fuzz harness of the structured
 * message reader and writer.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Reads `data` as a structured message; when it is one, writes it back and
 * reads that again: the second record must equal the first field by field,
 * and writing it again must give the same bytes.  The tag split of `data`
 * as a classic text must give fields within their bounds and a message that
 * ends the text.  Returns the number of broken rules.
 */
int rfc5424_fuzz_one(const std::uint8_t *data, std::size_t size);
