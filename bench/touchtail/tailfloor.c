// SPDX-License-Identifier: BSD-2-Clause
/*
 * bench/touchtail/tailfloor.c -- the least a process can do to print a
 * file's end: open it, read its last 40960 bytes with one pread, write them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static char buf[40960];

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0)
        return 1;
    off_t off = st.st_size > (off_t)sizeof buf ? st.st_size - (off_t)sizeof buf : 0;
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n > 0 && write(1, buf, (size_t)n) < 0)
        return 1;
    return 0;
}
