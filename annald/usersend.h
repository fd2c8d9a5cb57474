/*
 * annald/usersend.h -- delivery of a message to users' terminals: the users a
 * USERS entry lists, or everyone logged in for a WALL entry.
 */
#pragma once

#include "annald/config.h"

#include <sys/uio.h>

inline constexpr unsigned USERTIMEOUT = 30; /* seconds a delivery child may take */
inline constexpr int MAXDELIVERIES = 32;    /* delivery children alive at once, at most */

/* Reaps every finished delivery child without waiting. */
void childdone();

/* Reports, once, the terminals skipped because the bound of children was reached. */
void reportskipped();

/*
 * Delivers the six-piece line `iov` for entry `f` (USERS or WALL), one child
 * per terminal.  Returns at once; children are reaped by childdone from the event loop.
 */
void usersend(const logent *f, struct iovec *iov);
