// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/ratelimit.cpp -- counting messages per sender for -L.
 *
 * Owns a table of RATESENDERS senders, file-local; the limit itself
 * (ann.rateburst, ann.rateperiod) is set by the options.  A sender's row is
 * found by a linear walk, which costs nothing next to the write each
 * message already makes, and is kept until its period is over.  When every
 * row is taken by a sender whose period still runs, the row whose period
 * started first is given up early (its count logged): the table never
 * grows, and a new sender is never refused because of old ones.
 */
#include "annald/ratelimit.h"

#include "annald/dispatch.h"
#include "annald/names.h"
#include "annald/netaddr.h"
#include "annald/state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

/* One counted sender. */
struct ratesender {
    int used;                     /* 1 while the row counts a sender */
    pid_t pid;                    /* a local process, or 0 for a host */
    struct sockaddr_storage addr; /* the host, when pid is 0 */
    time_t start;                 /* when its period began */
    long long count;              /* messages in the period */
    long long dropped;            /* messages dropped in it */
};

ratesender senders[RATESENDERS];

/* Logs the drop count of row `s` (when there is one) and frees it. */
void endperiod(ratesender *s)
{
    if (s->dropped > 0) {
        errno = 0;
        if (s->pid != 0)
            reportf("%lld message%s from process %d dropped by the rate limit", s->dropped,
                    s->dropped == 1 ? "" : "s", static_cast<int>(s->pid));
        else
            reportf("%lld message%s from %s dropped by the rate limit", s->dropped,
                    s->dropped == 1 ? "" : "s", cvthname(&s->addr));
    }
    s->used = 0;
}

/* Does row `s` count the sender `pid` / `addr`? */
[[nodiscard]] int issender(const ratesender *s, pid_t pid, const struct sockaddr_storage *addr)
{
    if (addr == nullptr)
        return s->pid == pid;
    return s->pid == 0 && sameaddr(&s->addr, addr);
}

} // namespace

int parseratelimit(const char *arg)
{
    char *end;
    long burst = std::strtol(arg, &end, 10);
    if (end == arg || *end != '/' || burst < 1 || burst > 1000000000L)
        return 0;
    const char *p = end + 1;
    long secs = std::strtol(p, &end, 10);
    if (end == p || *end != '\0' || secs < 1 || secs > 86400L * 365)
        return 0;
    ann.rateburst = burst;
    ann.rateperiod = secs;
    return 1;
}

int ratepermits(pid_t pid, const struct sockaddr_storage *addr)
{
    if (ann.rateburst == 0)
        return 1;
    const time_t now = time(nullptr);
    ratesender *row = nullptr;
    ratesender *freerow = nullptr;
    ratesender *eldest = nullptr;
    for (auto &s : senders) {
        if (!s.used) {
            if (freerow == nullptr)
                freerow = &s;
            continue;
        }
        if (issender(&s, pid, addr)) {
            row = &s;
            break;
        }
        if (eldest == nullptr || s.start < eldest->start)
            eldest = &s;
    }
    if (row != nullptr && now - row->start >= ann.rateperiod) {
        endperiod(row);
        freerow = row;
        row = nullptr;
    }
    if (row == nullptr) {
        if (freerow == nullptr) {
            endperiod(eldest);
            freerow = eldest;
        }
        row = freerow;
        *row = {};
        row->used = 1;
        row->pid = addr == nullptr ? pid : 0;
        if (addr != nullptr)
            row->addr = *addr;
        row->start = now;
    }
    if (row->count < ann.rateburst) {
        row->count++;
        return 1;
    }
    row->dropped++;
    return 0;
}

int ratesweep()
{
    const time_t now = time(nullptr);
    int left = 0;
    for (auto &s : senders) {
        if (!s.used)
            continue;
        if (now - s.start >= ann.rateperiod)
            endperiod(&s);
        else
            left = 1;
    }
    return left;
}

void rateclear()
{
    for (auto &s : senders)
        s.used = 0;
}
