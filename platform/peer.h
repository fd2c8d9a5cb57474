// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/peer.h -- who is at the other end of a local stream socket.
 */
#pragma once

/* The process, user and group ids of the peer of the connected UNIX-domain
 * socket `fd`, as they were when it connected.  0, or -1 with errno. */
[[nodiscard]] int orvix_peer_ids(int fd, long *pid, long *uid, long *gid);
