// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/stamp.h -- the local time as text: the ctime form for the banner
 * of a delivery to users, and the 15-character stamp of a logged line.
 */
#pragma once

#include "annald/state.h"

#include <ctime>

/*
 * Writes the local time `now` in the ctime form ("Thu Jan  1 00:00:00 1970\n")
 * into `text`; question marks in the same shape when it cannot be formatted.
 */
void ctimetext(time_t now, char (&text)[CTIMESIZE]);

/*
 * The local time `now` in the ctime form without its weekday: 15
 * characters (month, day, time) followed by the year and a newline.  The
 * text is kept until the next call for another second.
 */
const char *stamptext(time_t now);
