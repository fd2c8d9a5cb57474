// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/touch/date_fuzz.h -- the fuzz harness of touch's date parsers.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Converts `data`, up to its first NUL byte, with both date parsers in UTC.
 * Returns the number of broken invariants: a result other than 0 or 1, a
 * date accepted that does not have its form's shape or fields in range, a
 * date in range refused, an accepted date whose time differs from the one
 * counted here in days and seconds from the epoch, an old-form date accepted
 * that the old-form test does not recognise.
 */
int touch_date_fuzz_one(const std::uint8_t *data, std::size_t size);
