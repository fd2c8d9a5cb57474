// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/account/fake_account.cpp -- the stand-in for platform/account.
 */
#include "tests/fakes/account/fake_account.h"

#include "platform/account.h"

#include <cerrno>
#include <cstdio>

// Starts out answering 1, so a test that sets nothing sees success with errno cleared; fail_errno
// reaches errno only when result is negative.
fake_account_state fake_account = {1, 0, 0, {}};

int orvix_become_user(const char *user)
{
    ++fake_account.calls;
    std::snprintf(fake_account.user, sizeof fake_account.user, "%s", user);
    errno = fake_account.result < 0 ? fake_account.fail_errno : 0;
    return fake_account.result;
}
