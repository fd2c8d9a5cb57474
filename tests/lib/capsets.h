// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/lib/capsets.h -- capability sets written as lists of bit numbers, for
 * the tests of the privilege library and the capability layer.
 */
#pragma once

#include "platform/tfac.h"

#include <cstring>
#include <initializer_list>

/* The set holding exactly the listed capability bits. */
inline cap_set_t bits(std::initializer_list<int> list)
{
    cap_set_t s = {};
    for (int b : list)
        s.word[b / 32] |= 1u << (b % 32);
    return s;
}

/* Whether two sets hold the same bits in all twelve words. */
inline bool same(const cap_set_t &a, const cap_set_t &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
