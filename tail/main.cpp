// SPDX-License-Identifier: BSD-2-Clause
/*
 * tail/main.cpp -- the entry point of tail.
 */
#include "tail/tail.h"

int main(int argc, char **argv)
{
    return tail_main(argc, argv);
}
