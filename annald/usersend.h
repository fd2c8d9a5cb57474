// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/usersend.h -- delivery of a message to users' terminals: the users a
 * USERS entry lists, or everyone logged in for a WALL entry.
 */
#pragma once

#include "annald/logtab.h"

#include <sys/uio.h>

inline constexpr unsigned USERTIMEOUT = 30; /* seconds a delivery child may take */
inline constexpr int MAXDELIVERIES = 32;    /* delivery children alive at once, at most */

/* Reaps every finished delivery child without waiting. */
void childdone();

/*
 * Delivers the six-piece line `iov` for entry `f` (USERS or WALL), one child
 * per terminal, and returns at once: 0, or -1 with errno set when the login
 * records cannot be opened.  Terminals skipped because MAXDELIVERIES
 * children are alive are counted in `ann.userskipped`.  Children are reaped
 * by childdone from the event loop.
 */
[[nodiscard]] int usersend(const logent *f, struct iovec *iov);
