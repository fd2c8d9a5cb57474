// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/tfac/tfac_fake.h -- a test double of the platform's capability calls.
 *
 * Linked into a test in place of platform/tfac.cpp (an object library, so its
 * definitions win over the platform archive).  The test sets what the calls
 * answer in `tfac_fake` and reads back what they were given.  Reset it with
 * tfac_fake_reset() before each case.
 */
#pragma once

#include "platform/tfac.h"

/* Aliases the fake database knows. */
inline constexpr int FAKE_ALIAS_MAX = 8;
/* Bytes of a recorded path or alias name. */
inline constexpr int FAKE_TEXT_SIZE = 512;
/* Recorded as the pid of a call that was given none; no process has it. */
inline constexpr pid_t FAKE_NO_PID = -12345;

struct fake_alias {
    const char *name; /* alias name; nullptr ends the table */
    cap_set_t set;    /* what cap_alias_to_set gives for it */
};

struct tfac_fake_state {
    int running; /* what zu_running_with_cap answers */

    int getcap_result;        /* what zu_getcap answers; the state is copied only on 0 */
    cap_state_t getcap_state; /* the state zu_getcap hands out (selected sets only) */
    int getcap_calls;         /* calls made */
    int getcap_kind;          /* arguments of the last call */
    pid_t getcap_pid;
    int getcap_mask;

    int setcap_result; /* what zu_setcap answers */
    int setcap_calls;  /* calls made */
    int setcap_kind;   /* arguments of the last call */
    pid_t setcap_pid;
    int setcap_mask;
    cap_state_t setcap_state; /* the record it received */

    int init_result;                  /* what cap_init_alias_database answers */
    int init_calls;                   /* calls made */
    char init_path[FAKE_TEXT_SIZE];   /* path of the last call */
    fake_alias alias[FAKE_ALIAS_MAX]; /* the database cap_alias_to_set consults */
    int alias_calls;                  /* cap_alias_to_set calls */
    char alias_asked[FAKE_TEXT_SIZE]; /* alias of the last call */

    int to_alias_result;       /* what cap_set_to_alias answers */
    const char *to_alias_text; /* text it hands out (copied with malloc) */
    cap_set_t to_alias_set;    /* set of the last call */
    int to_alias_args[2];      /* the two constants of the last call */
};

extern tfac_fake_state tfac_fake;

/* Empties the fake: mechanism off, every call succeeding, nothing recorded. */
void tfac_fake_reset();
