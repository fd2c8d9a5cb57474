// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/captypes.h -- the capability set and capability state records.
 *
 * Shared by the trusted-facility calls and the privilege library, and part of
 * the privilege library's installed interface, so it reads as C11 as well as
 * C++.  Bit n of a set (word n / 32, bit n % 32, word 0 first) is Linux
 * capability number n.  The layouts are fixed by the system's tables and
 * checked below.
 */
#ifndef ORVIX_PLATFORM_CAPTYPES_H
#define ORVIX_PLATFORM_CAPTYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Words of a capability set: 384 bits, far more than the host defines. */
inline constexpr int CAP_SET_WORDS = 12;
#define ORVIX_STATIC_ASSERT static_assert
#else
#define CAP_SET_WORDS 12
#define ORVIX_STATIC_ASSERT _Static_assert
#endif

/* A capability set: 12 words, word 0 first; 48 bytes. */
typedef struct cap_set_t {
    uint32_t word[CAP_SET_WORDS]; /* bit n of the set is bit n % 32 of word n / 32 */
} cap_set_t;
ORVIX_STATIC_ASSERT(sizeof(cap_set_t) == 48, "a capability set is 48 bytes");

/* The capability state of a process as zu_getcap fills it; 200 bytes. */
typedef struct cap_state_t {
    uint32_t header0;      /* header word; zero on this host */
    uint32_t header1;      /* header word; bit 20 set: effective follows a limited permitted */
    cap_set_t effective;   /* set 1: the capabilities in force now */
    cap_set_t permitted;   /* set 2: the capabilities the process may raise */
    cap_set_t inheritable; /* set 3: the capabilities kept across exec */
    cap_set_t fourth;      /* set 4: passed through unchanged; zero on this host */
} cap_state_t;
ORVIX_STATIC_ASSERT(sizeof(cap_state_t) == 200, "the capability state record is 200 bytes");
ORVIX_STATIC_ASSERT(offsetof(cap_state_t, header1) == 4, "header1 follows header0");
ORVIX_STATIC_ASSERT(offsetof(cap_state_t, effective) == 8, "the sets follow the header");
ORVIX_STATIC_ASSERT(offsetof(cap_state_t, permitted) == 56, "set 2 is the second set");
ORVIX_STATIC_ASSERT(offsetof(cap_state_t, inheritable) == 104, "set 3 is the third set");
ORVIX_STATIC_ASSERT(offsetof(cap_state_t, fourth) == 152, "set 4 is the last set");

#undef ORVIX_STATIC_ASSERT

#endif
