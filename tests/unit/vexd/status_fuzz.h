// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/status_fuzz.h -- the fuzz harness of vextape's reader of
 * the proxy's status text.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * The input, cut to the longest status text a client takes, is parsed as a
 * status.  Returns the number of broken rules: a drive text not ended
 * within its area or holding a newline, a field set although no line of
 * the input starts with its key and a blank, the drive's status taken as
 * known without a line "drive linux".
 */
int status_fuzz_one(const std::uint8_t *data, std::size_t size);
