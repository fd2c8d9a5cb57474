// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/privdrop.cpp -- the session's privilege drop.
 *
 * Below the remote link, which takes the step as soon as its link is up;
 * the platform's account unit does the work, this unit tells the console
 * when it cannot be done.  Results: 1 done, 0 refused after a notice.
 */
#include "vexd/privdrop.h"

#include "vexd/session.h"

#include "platform/account.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

int session_drop_privilege(const char *user)
{
    int r = orvix_become_user(user);
    if (r == 1) {
        vexd_trace(0, "CHILD: session now runs as uid %d gid %d\n", static_cast<int>(getuid()),
                   static_cast<int>(getgid()));
        return 1;
    }
    if (r == 0)
        vexd_msg("vexd: NOTICE: no user %s on this host, open refused\n", user);
    else
        vexd_msg("vexd: NOTICE: can't become user %s: %s, open refused\n", user,
                 std::strerror(errno));
    return 0;
}
