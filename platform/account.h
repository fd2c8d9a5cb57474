// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/account.h -- giving up the rights a process started with.
 *
 * A daemon that needs root only to set up a connection becomes an ordinary
 * user afterwards, for good.  It is a unit of its own so that tests can put
 * a fake in its place at link time.
 */
#pragma once

/*
 * Makes the calling process user `user` of the host's user database for
 * good.  Run by root: the process takes that user's uid and primary gid as
 * real, effective and saved ids, keeps no supplementary group, empties its
 * capability sets (effective, permitted, inheritable, ambient and bounding)
 * and may gain no rights later (no new privileges).  Run by another user,
 * it keeps its ids and gives up every capability it holds.
 *
 * Returns 1 when done; 0 when the user is unknown to the host (errno 0);
 * -1 when a step failed, with errno (the process may then be part way).
 */
[[nodiscard]] int orvix_become_user(const char *user);
