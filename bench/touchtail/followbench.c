// SPDX-License-Identifier: BSD-2-Clause
/*
 * bench/touchtail/followbench.c -- how fast a program catches up with data,
 * timed from the first byte it delivers into a pipe to the last.
 *
 *   followbench tail PROG FILE BYTES   PROG -1f FILE follows a one-line file;
 *                                      BYTES are appended while it waits
 *   followbench copy PROG FILE BYTES   PROG FILE copies a file of BYTES
 *
 * Prints the nanoseconds between the first and the last byte read from the
 * program's output.  The follower is started on a file holding one line and
 * is stopped (SIGSTOP) once that line arrives, so that its next round finds
 * all the data appended; it is continued when the data is on disk.  Both
 * modes write the data out (fdatasync) before the copy starts, so that no
 * write-back runs during the timed copy.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char drain[1 << 16];
static char chunk[1 << 20];

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static pid_t start(char **cmd, int *out)
{
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(cmd[0], cmd);
        _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return pid;
}

static int append(const char *file, long long bytes)
{
    int fd = open(file, O_WRONLY | O_APPEND);
    if (fd < 0)
        return -1;
    while (bytes > 0) {
        size_t n = bytes < (long long)sizeof chunk ? (size_t)bytes : sizeof chunk;
        ssize_t w = write(fd, chunk, n);
        if (w <= 0) {
            close(fd);
            return -1;
        }
        bytes -= w;
    }
    if (fdatasync(fd) < 0) {
        close(fd);
        return -1;
    }
    return close(fd);
}

/* Reads until bytes have come; answers the time from the first byte to the last, or -1. */
static long long receive(int fd, long long bytes)
{
    long long first = -1;
    while (bytes > 0) {
        ssize_t n = read(fd, drain, sizeof drain);
        if (n <= 0)
            return -1;
        if (first < 0)
            first = now_ns();
        bytes -= n;
    }
    return now_ns() - first;
}

static int reset(const char *file, const char *line)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    size_t len = strlen(line);
    if (write(fd, line, len) != (ssize_t)len) {
        close(fd);
        return -1;
    }
    return close(fd);
}

int main(int argc, char **argv)
{
    if (argc != 5 || (strcmp(argv[1], "tail") != 0 && strcmp(argv[1], "copy") != 0)) {
        fprintf(stderr, "usage: followbench tail|copy PROG FILE BYTES\n");
        return 2;
    }
    int follow = strcmp(argv[1], "tail") == 0;
    char *prog = argv[2], *file = argv[3];
    long long bytes = strtoll(argv[4], NULL, 10);
    static const char line[] = "a line of text that the benchmark copies\n";
    for (size_t i = 0; i < sizeof chunk; i++)
        chunk[i] = line[i % (sizeof line - 1)];

    int out;
    long long ns;
    if (follow) {
        char *cmd[] = {prog, "-1f", file, NULL};
        char got[16];
        if (reset(file, "start\n") < 0)
            return 1;
        pid_t pid = start(cmd, &out);
        if (pid < 0)
            return 1;
        ssize_t n = read(out, got, sizeof got);
        if (n != 6 || memcmp(got, "start\n", 6) != 0 || kill(pid, SIGSTOP) < 0)
            return 1;
        if (append(file, bytes) < 0)
            return 1;
        kill(pid, SIGCONT);
        ns = receive(out, bytes);
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    } else {
        char *cmd[] = {prog, file, NULL};
        if (reset(file, "") < 0 || append(file, bytes) < 0)
            return 1;
        pid_t pid = start(cmd, &out);
        if (pid < 0)
            return 1;
        ns = receive(out, bytes);
        waitpid(pid, NULL, 0);
    }
    close(out);
    if (ns < 0)
        return 1;
    printf("%lld\n", ns);
    return 0;
}
