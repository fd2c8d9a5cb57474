// SPDX-License-Identifier: BSD-2-Clause
/*
 * privilege/privilege_internal.h -- hooks of the privilege library for its tests.
 *
 * Not part of the library's interface: programs never include this header.
 */
#pragma once

/*
 * Unmaps every table, releases the alias database and empties the module
 * state, so that the next call is a first use again.  Tests call it between
 * cases; a program never needs it.
 */
void zu_privilege_reset_for_tests();
