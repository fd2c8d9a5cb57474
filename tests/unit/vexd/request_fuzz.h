// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/request_fuzz.h -- the fuzz harness of the request reader.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * The first byte picks a unit and open mode, which a session opens; the
 * next 32 bytes (NUL-padded) are one request packet and the rest its data.
 * The request goes through the transaction engine against a fake RMT server
 * that checks every command it receives: a known letter, decimal numbers
 * written plainly (no sign but a minus, no leading zeros, nothing after
 * them), counts within the data buffer, write data exactly as announced,
 * the unit's own device.  Returns the number of broken rules (malformed
 * commands or client replies).
 */
int request_fuzz_one(const std::uint8_t *data, std::size_t size);
