// SPDX-License-Identifier: BSD-2-Clause
/*
 * bench/touchtail/benchloop.c -- runs a command N times and prints the
 * elapsed wall time in nanoseconds.
 *
 *   benchloop [-p] N prog [args...]
 *
 * With -p the command's standard output is a pipe that benchloop drains
 * itself; otherwise it goes to /dev/null.  Spawning from C keeps the timing
 * free of any shell or interpreter overhead.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char drain[1 << 16];

int main(int argc, char **argv)
{
    int use_pipe = 0;
    int a = 1;
    if (a < argc && strcmp(argv[a], "-p") == 0) {
        use_pipe = 1;
        a++;
    }
    if (argc - a < 2) {
        fprintf(stderr, "usage: benchloop [-p] N prog [args...]\n");
        return 2;
    }
    long n = strtol(argv[a], NULL, 10);
    char **cmd = argv + a + 1;
    int devnull = open("/dev/null", O_WRONLY);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < n; i++) {
        int fds[2] = {-1, -1};
        if (use_pipe && pipe(fds) < 0)
            return 1;
        pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            dup2(use_pipe ? fds[1] : devnull, 1);
            if (use_pipe) {
                close(fds[0]);
                close(fds[1]);
            }
            execv(cmd[0], cmd);
            _exit(127);
        }
        if (use_pipe) {
            close(fds[1]);
            while (read(fds[0], drain, sizeof drain) > 0) {
            }
            close(fds[0]);
        }
        int status;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "benchloop: %s failed\n", cmd[0]);
            return 1;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%lld\n", (long long)(t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec));
    return 0;
}
