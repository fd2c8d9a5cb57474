// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/vexd_daemon.h -- the entry of the vexd program and its session
 * processes.  Only the program's entry point and the tests include it.
 */
#pragma once

#include "vexd/session.h"

/* The program: launcher, listener and sessions.  Returns only on a usage or
 * privilege failure, with the exit status. */
int vexd_main(int argc, char **argv);

/* Session set-up for the accepted connection `client_fd`: buffers, error
 * maps, socket buffer sizes, the initial state.  Exits 1 on a failed
 * allocation or socket option. */
void session_setup(int client_fd);

/* Runs transactions while the remote device is open, frees the buffers.
 * Does not return: the session process exits 0. */
[[noreturn]] void session_run();
