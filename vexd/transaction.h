// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/transaction.h -- one client request from packet to reply, and the
 * session's failure exits.
 */
#pragma once

/* Serves one request.  1 after a normal reply, else the failing step's
 * result (0). */
[[nodiscard]] int transaction();

/* Sends rmt_ctrlbuf to the remote by rmtd_dispatch_code and moves the drive's
 * view.  1 when the exchange completed (the answer is in the current entry);
 * 0 with reply_errno set. */
[[nodiscard]] int remote();

/* The remote steps of the command table: each sends rmt_ctrlbuf through
 * the link, reads the answer into the current entry and moves the drive's
 * view (and for the open and the close, device_open).  1 answered, else 0. */
[[nodiscard]] int step_open();
[[nodiscard]] int step_close();
[[nodiscard]] int step_read();
[[nodiscard]] int step_write();
[[nodiscard]] int step_ioctl();

/* Answers the current request with "ER" and reply_errno (512 when that is 0
 * or above 511). */
void handle_internal_error(const char *where);

/* The client is gone: gathered writes are written, the remote is told to
 * close, the process exits 1. */
[[noreturn]] void abort_client(const char *where);

/* The client hung up while the session waited for the remote: the remote
 * is told to close (no flush: the link is in the middle of an exchange), the
 * process exits 1. */
[[noreturn]] void abort_client_waiting(const char *where);

/* The remote's reply cannot be framed (it announces more data than was
 * asked or fits): nothing read from the link can be trusted any more.  The
 * client gets "ER5", the link is closed, the process exits 1. */
[[noreturn]] void abort_framing(const char *where);

/* The remote is gone: the client gets "ER134", the process exits 1. */
[[noreturn]] void abort_rmt(const char *where);
