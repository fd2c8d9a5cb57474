// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/account/fake_account.h -- a link-time stand-in for platform/account.
 *
 * orvix_become_user records the user it was asked for and answers what the
 * test put in fake_account.result, so that a test process never gives up
 * its own rights.
 */
#pragma once

#include <cstddef>

inline constexpr std::size_t fake_account_text = 64; /* recorded user name */

struct fake_account_state {
    int result;                   /* answer of the next call (1 done, 0 no user, -1 failed) */
    int fail_errno;               /* errno left with the answer -1 */
    int calls;                    /* orvix_become_user calls */
    char user[fake_account_text]; /* the user of the last call */
};

extern fake_account_state fake_account;
