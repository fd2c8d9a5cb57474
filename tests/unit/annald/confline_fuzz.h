// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/confline_fuzz.h -- the fuzz harness of the configuration line parser.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Parses `data` as one configuration line (cut at its first NUL and
 * newline, as the file reader hands it over) into an entry of the log
 * table under the scratch root `root`, and checks the entry: a known kind,
 * thresholds that a selector can give, NUL-terminated names and paths
 * within their fields, an open descriptor for every output, the next entry
 * untouched.  Path actions are moved under `root` and host names that would
 * need the name service are not looked up, so nothing outside the scratch
 * root is opened or asked.  The whole input is then read as a configuration
 * file (continued lines, includes) under the same rules, and every entry of
 * the table is checked alike.  Returns the number of broken invariants.
 */
int confline_fuzz_one(const char *root, const std::uint8_t *data, std::size_t size);
