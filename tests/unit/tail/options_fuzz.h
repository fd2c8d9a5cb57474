// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/tail/options_fuzz.h -- the fuzz harness of tail's option parser.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Parses `data`, up to its first NUL byte, as tail's option argument (a "-"
 * is put in front of text that begins with neither "-" nor "+").  Returns the
 * number of broken invariants: a result other than 0 or 1, an accepted option
 * holding a byte outside the grammar, a count below zero or above the
 * saturation point, a unit left unset, a reversed listing that is not counted
 * in lines from the end or that still follows, a result that changes when the
 * same text is parsed again.
 */
int tail_options_fuzz_one(const std::uint8_t *data, std::size_t size);
