// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/errmap_fuzz.h -- the fuzz harness of the error map and
 * operation map readers.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * The input is both "/etc/vexerrtab" and "/etc/vexoptab" of a scratch root.
 * Both are loaded, then every vendor of the heading translates the numbers
 * the map holds and a few it does not, and every vendor as the remote's
 * translates tape operations.  Returns the number of broken rules: a vendor
 * name longer than its area or a column out of place, a translation that is
 * no cell of the map's row (or 512 when none), a client error number outside
 * 1 to 512, a mapped operation that is an unfilled cell, an operation sent
 * untranslated by a map that was read.
 */
int errmap_fuzz_one(const std::uint8_t *data, std::size_t size);
