// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/peer.cpp -- peer credentials through Linux's SO_PEERCRED.
 */
#include "platform/peer.h"

#include <sys/socket.h>

int orvix_peer_ids(int fd, long *pid, long *uid, long *gid)
{
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    // The kernel supplies the ids; on failure the three outputs stay untouched and errno is the
    // one getsockopt set.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    *pid = cred.pid;
    *uid = static_cast<long>(cred.uid);
    *gid = static_cast<long>(cred.gid);
    return 0;
}
