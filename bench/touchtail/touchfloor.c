// SPDX-License-Identifier: BSD-2-Clause
/*
 * bench/touchtail/touchfloor.c -- the least work of touching existing files:
 * stat and utimensat with the current time, one file after another.
 */
#include <fcntl.h>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) < 0 || utimensat(AT_FDCWD, argv[i], 0, 0) < 0)
            return 1;
    }
    return 0;
}
