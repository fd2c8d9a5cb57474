// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/reply_fuzz.h -- the fuzz harness of the RMT reply reader.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * The first byte picks a request (an open; or, on an opened unit, a read,
 * a cached read-ahead, a write, a tape operation, a close); the rest is the
 * remote's answer to it, followed by zeros for as long as the session
 * reads.  Returns the number of broken rules: a client reply that is not a
 * well-formed packet, read data longer than asked or than announced, cache
 * counts beyond the data buffer, a current entry outside the entries.
 */
int reply_fuzz_one(const std::uint8_t *data, std::size_t size);
