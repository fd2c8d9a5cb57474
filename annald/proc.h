// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/proc.h -- the daemon process's own controls: catching and ignoring
 * signals, the alarm interval, giving up a controlling terminal.
 *
 * Below the event loop and every output unit; uses only the state record.
 * Handlers only record their signal in `ann` and wake the event loop through
 * its pipe (ann.wakefd); the loop acts on what was recorded.
 */
#pragma once

/*
 * Catches `sig` with the recording handler: it notes the signal in `ann` and
 * wakes the event loop, nothing more.  Interrupted system calls restart.
 */
void catchsig(int sig);

/* Sets `sig` to be ignored. */
void ignoresig(int sig);

/*
 * Seconds between alarm ticks: markmins times 6.  An interval of 0 or less
 * gives 0, which sets no alarm (no marks, no periodic repeat flushing).
 */
[[nodiscard]] unsigned tickseconds();

/* Gives up a controlling terminal the daemon may have gained; nothing when debugging. */
void dropctty();
