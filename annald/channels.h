// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/channels.h -- the table of input channels and the wait on them.
 *
 * A channel is a row of `ann.chans` (annald/state.h): a descriptor, its
 * kind, the handler that takes its events, its own input buffer, the events
 * it waits for (POLLIN; POLLOUT while it has output waiting) and a deadline.
 * Each pass of the event loop walks the table into one poll set
 * (waitchannels), then calls the handler of every channel that became ready
 * or whose deadline passed, in table order (runchannels).  Any descriptor
 * number works; the table bounds how many channels there are.
 *
 * Rows are given out lowest first, so channels opened at start keep the
 * order they were opened in.  A row given out during a pass is not acted on
 * until the next wait, even when it reuses a row that was in the wait: each
 * row carries a serial number that changes whenever it is given out.
 */
#pragma once

#include "annald/state.h"

/*
 * Adds a channel for `fd` with `handler`, waiting for `events`; `buf` and
 * `bufsize` are its own buffer (nullptr and 0 for none), `arg` the kind's
 * own detail.  Returns the row, or nullptr with errno EMFILE when the table
 * is full (`fd` is then left open for the caller).
 */
[[nodiscard]] channel *addchannel(int fd, chankind kind, chanfn handler, short events, char *buf,
                                  std::size_t bufsize, int arg);

/* Closes the channel's descriptor and frees its row. */
void dropchannel(channel *ch);

/* The first channel of `kind`, or nullptr. */
[[nodiscard]] channel *findchannel(chankind kind);

/* The monotonic clock in milliseconds, the clock of channel deadlines. */
[[nodiscard]] long long monotonicms();

/*
 * Waits until a channel is ready or the earliest deadline passes; records
 * what came in each channel's revents.  Returns the number of channels
 * ready (0 when only a deadline passed), or -1 with errno set (EINTR when a
 * signal came).
 */
[[nodiscard]] int waitchannels();

/*
 * Calls the handler of every channel the last wait found ready, and of every
 * channel whose deadline has passed (with no events; its deadline is cleared
 * first), in table order.
 */
void runchannels();
