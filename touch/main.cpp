// SPDX-License-Identifier: BSD-2-Clause
/*
 * touch/main.cpp -- the entry point of touch and datemark; the mode comes
 * from the name the program is run under.
 */
#include "touch/touch.h"

int main(int argc, char **argv)
{
    return touch_main(argc, argv);
}
