// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/main.cpp -- the program entry of vexd; everything else is in the units.
 */
#include "vexd/vexd_daemon.h"

int main(int argc, char **argv)
{
    return vexd_main(argc, argv);
}
