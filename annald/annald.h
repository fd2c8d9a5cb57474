// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/annald.h -- the system log daemon's program: options, start-up, the
 * event loop and termination.
 *
 * Only main calls into this unit; the state and the shared sizes every unit
 * uses live in annald/state.h, below all of them.
 */
#pragma once

/* The program: options, detaching, channels, configuration, event loop. */
int annald_main(int argc, char **argv);

/*
 * Ends the daemon; `sig` is the signal that caused it (status 0), or 0 for a
 * fatal start-up failure (status 1).  The socket file is removed only when
 * it was the daemon's own.
 */
[[noreturn]] void goingdown(int sig);

/*
 * Acts on the signals the handlers recorded: a terminating signal ends the
 * daemon (goingdown); then children are reaped, the configuration re-read
 * and an alarm tick taken, each at most once per call.
 */
void takesignals();
