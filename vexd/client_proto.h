// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/client_proto.h -- the packet protocol spoken with local clients.
 *
 * get_ctrl reads and checks one request and composes its RMT command;
 * send_reply answers it and moves the client's view of the tape.  Both move
 * their bytes through vexd/xfer.h, which comes with this header.
 */
#pragma once

#include "vexd/session.h"
#include "vexd/xfer.h"

/* Reads one request.  1 accepted (rmt_ctrlbuf composed, write data read);
 * 0 refused with reply_errno set.  Never returns when the client is lost. */
[[nodiscard]] int get_ctrl();

/* Sends the reply held in the current entry.  1 sent; 0 internal error,
 * nothing sent.  Never returns when the client is lost. */
[[nodiscard]] int send_reply();

/* Sends the reply packet holding `text` and `count` data bytes after it.
 * 1 sent; 0 when the client is gone (the caller aborts). */
[[nodiscard]] int send_reply_data(const char *text, const void *data, std::size_t count);
