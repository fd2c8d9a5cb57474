// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/intake_fuzz.h -- the fuzz harness of message intake.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Hands `data` to intake as one datagram from a sender on another host
 * (cut to 1024 bytes and ended with a NUL, as the event loop does) and
 * checks the line that reaches a FILE entry under `root` against a model
 * of the conversion: one whole line, printable ASCII only, the priority
 * code the prefix gives, the text converted byte by byte.  Returns the
 * number of broken invariants.
 */
int intake_fuzz_one(const char *root, const std::uint8_t *data, std::size_t size);
