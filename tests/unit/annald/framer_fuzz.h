// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/framer_fuzz.h -- the fuzz harness of the stream framer.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Frames `data` as a connection's stream: once whole, and once in pieces
 * whose sizes the input's first byte chooses.  Both must give the same
 * frames and the same final status; every frame must lie within the
 * framer's buffer and hold at most FRAMEMAX bytes; the framer's room must
 * never be 0.  Returns the number of broken rules.
 */
int framer_fuzz_one(const std::uint8_t *data, std::size_t size);
