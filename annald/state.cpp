// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/state.cpp -- the daemon-wide state record and its initial values.
 *
 * Owns `ann`.  Nothing here opens, closes or reports anything: the initial
 * state holds no descriptor, so the program and the tests' fixtures can both
 * start from it.
 */
#include "annald/state.h"

#include "platform/root.h"

#include <cstring>

annald_state ann;

int annald_reset()
{
    ann = {};
    ann.markmins = 20;
    ann.tagcodes = 1;
    ann.wakefd = -1;
    ann.wakeread = -1;
    ann.readyfd = -1;
    ann.kernhold = -1;
    ann.pidfd = -1;
    for (auto &ch : ann.chans)
        ch.fd = -1;
    for (auto &e : ann.logtab) {
        std::memset(static_cast<void *>(&e), 0, sizeof e);
        e.kind = logkind::UNUSED;
        e.fd = -1;
        std::memset(e.levels, NOLEVELS, sizeof e.levels);
    }
    if (orvix_path("/dev/syslog", ann.sockbuf, sizeof ann.sockbuf) != 0 ||
        orvix_path("/etc/syslog.conf", ann.confbuf, sizeof ann.confbuf) != 0 ||
        orvix_path("/etc/syslog.pid", ann.pidbuf, sizeof ann.pidbuf) != 0 ||
        orvix_console_path(ann.consbuf, sizeof ann.consbuf) != 0)
        return -1;
    ann.sockpath = ann.sockbuf;
    ann.confpath = ann.confbuf;
    ann.pidpath = ann.pidbuf;
    ann.conspath = ann.consbuf;
    return 0;
}
