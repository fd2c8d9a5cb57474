// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/tfac/alias_fuzz.h -- the fuzz harness of the alias database reader.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Writes `data` to `path` and loads it as an alias database.  Returns the
 * number of broken invariants: a refused database that leaves a handle or
 * names no line of the file, a loaded one that cannot name a set or whose
 * alias for a set stands for another set.
 */
int alias_fuzz_one(const char *path, const std::uint8_t *data, std::size_t size);
