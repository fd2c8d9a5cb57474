// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/logtab.cpp -- emptying and closing the log table, and fitting
 * descriptors to its entries.
 *
 * Works on `ann.logtab` only; nothing here reports, so both the
 * configuration reader and the dispatcher can use it.
 */
#include "annald/logtab.h"

#include "annald/state.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

int entryfd(int fd)
{
    if (fd <= INT16_MAX)
        return fd;
    close(fd);
    errno = EMFILE;
    return -1;
}

void closelogtab()
{
    for (int i = 0; i < LOGTABSIZE; i++) {
        logent *f = &ann.logtab[i];
        switch (f->kind) {
        case logkind::FILE:
        case logkind::TTY:
        case logkind::CONSOLE:
        case logkind::FORW:
            f->kind = logkind::UNUSED;
            close(f->fd);
            f->fd = -1;
            break;
        case logkind::UNUSED:
        case logkind::USERS:
        case logkind::WALL:
        case logkind::STREAM: /* the target and its connection outlive a re-read */
            f->kind = logkind::UNUSED;
            break;
        }
        /* Counts and unfinished lines belong to the output just closed. */
        f->dropped = 0;
        f->torn = 0;
    }
}

void emptylogtab()
{
    for (auto &e : ann.logtab) {
        std::memset(static_cast<void *>(&e), 0, sizeof e);
        e.kind = logkind::UNUSED;
        e.fd = -1;
        std::memset(e.levels, NOLEVELS, sizeof e.levels);
    }
}
