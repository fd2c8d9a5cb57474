// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/main.cpp -- the program's entry point; everything else lives in the
 * units, so that the unit tests can link them all.
 */
#include "annald/annald.h"

int main(int argc, char **argv)
{
    return annald_main(argc, argv);
}
