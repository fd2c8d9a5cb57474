// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/stamp.cpp -- formatting the local time.
 *
 * The stamp of the last second formatted is kept in `ann` (stampbuf,
 * stampsec, stampvalid), since formatting is the costliest step of
 * stamping a line and its result changes once a second.
 */
#include "annald/stamp.h"

#include "annald/state.h"

#include <cstring>

void ctimetext(time_t now, char (&text)[CTIMESIZE])
{
    struct tm tmbuf;
    if (localtime_r(&now, &tmbuf) == nullptr || asctime_r(&tmbuf, text) == nullptr)
        std::strcpy(text, "??? ??? ?? ??:??:?? ????\n");
}

const char *stamptext(time_t now)
{
    /* The second is stored only once its text is complete. */
    if (!ann.stampvalid || now != ann.stampsec) {
        ann.stampvalid = 0;
        ctimetext(now, ann.stampbuf);
        ann.stampsec = now;
        ann.stampvalid = 1;
    }
    return ann.stampbuf + 4;
}
