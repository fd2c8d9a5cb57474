// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/privilege/events_fuzz.h -- the fuzz harness of the event table readers.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Writes `data` as the events file and as the sys binary table under `root`
 * and looks events up in both (the first byte gives the length of a name
 * taken from the next bytes).  Returns the number of broken invariants: a
 * result outside 0..2, a write past the alias buffer, an alias that is empty,
 * holds white space or does not occur in the file, a record granted beyond
 * the end of the table.
 */
int events_fuzz_one(const char *root, const std::uint8_t *data, std::size_t size);
