// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/tapetab_fuzz.h -- the fuzz harness of the tape host table
 * reader.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * The input is the whole "/etc/vextapetab" of a scratch root.  Its words are
 * read with every limit the table uses, and the units it names first and
 * last, a unit it does not name and a name longer than any unit are looked
 * up.  Returns the number of broken rules: a word longer than its limit, a
 * field of the session not ended within its area, a found entry whose unit
 * is not the one asked for or whose remote command does not end in "/rmt",
 * a record size that disagrees with the fixed-record flag.
 */
int tapetab_fuzz_one(const std::uint8_t *data, std::size_t size);
