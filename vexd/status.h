// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/status.h -- the status request: the client's view of the tape, the
 * cache and the drive's own status.
 */
#pragma once

#include "vexd/session.h"

/*
 * Answers a status request with "OK" count and the status text (see
 * vexd/proto.h).  Asks the remote for the drive's status ("S"); never moves
 * the tape, never flushes or empties the cache, and leaves the session's
 * views of the tape as they were.  1 sent; 0 with reply_errno 5 when the
 * remote's answer was not well formed.  Never returns when a connection is
 * lost.
 */
[[nodiscard]] int send_status();

/* Checks a status request: only for an open unit (22 before the open). */
[[nodiscard]] int check_status(vexd_cache_ctrl *e);
