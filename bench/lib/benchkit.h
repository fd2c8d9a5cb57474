// SPDX-License-Identifier: BSD-2-Clause
/*
 * bench/lib/benchkit.h -- what the annald benchmark programs share: the
 * clock, files and their lines, a scratch root, pinned senders released at
 * once, and the receiver's start and end.
 *
 * Failures of the set-up end the program with status 2 (die), so that a
 * benchmark never reports figures of a run that did not happen.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace benchkit {

inline constexpr int kMaxSenders = 16; // more senders only add contention

/* Seconds on the monotonic clock. */
inline double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

[[noreturn]] inline void die(const char *what)
{
    perror(what);
    exit(2);
}

/* Writes `text` as the whole of the file `path`. */
inline void write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
        die(path);
    close(fd);
}

/* Bytes of `path`, 0 when it is missing. */
inline off_t file_size(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : 0;
}

/* Newlines in `path`, 0 when it is missing. */
inline long count_lines(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    static char buf[1 << 16];
    long lines = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; i++)
            lines += buf[i] == '\n';
    close(fd);
    return lines;
}

/* A free UDP port on loopback, for a daemon's own services file. */
inline int free_udp_port()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    auto *sa = reinterpret_cast<sockaddr *>(&sin);
    if (s < 0 || bind(s, sa, len) != 0 || getsockname(s, sa, &len) != 0)
        die("udp port");
    close(s);
    return ntohs(sin.sin_port);
}

/* Makes the scratch root of the mkdtemp template `dir` with the directories
 * annald needs, an empty console and a services file naming `port` as
 * syslog/udp. */
inline void make_root(char *dir, int port)
{
    if (!mkdtemp(dir))
        die("mkdtemp");
    chmod(dir, 0755);
    for (const char *sub : {"/etc", "/dev", "/log", "/var", "/var/adm"}) {
        char p[300];
        snprintf(p, sizeof p, "%s%s", dir, sub);
        mkdir(p, 0755);
    }
    char path[300], text[64];
    snprintf(path, sizeof path, "%s/etc/services", dir);
    snprintf(text, sizeof text, "syslog\t\t%d/udp\n", port);
    write_file(path, text);
    snprintf(path, sizeof path, "%s/dev/syscon", dir);
    write_file(path, "");
}

/* Writes the root's syslog.conf: "40.info DIR/log/ready" (facility 5, the
 * daemon's own messages, so that its start can be seen), then `conf`. */
inline void write_conf(const char *dir, const char *conf)
{
    char path[300], text[8192];
    snprintf(path, sizeof path, "%s/etc/syslog.conf", dir);
    if (snprintf(text, sizeof text, "40.info\t%s/log/ready\n%s", dir, conf) >=
        static_cast<int>(sizeof text))
        die("syslog.conf too long");
    write_file(path, text);
}

/* Removes the scratch root. */
inline void remove_tree(const char *dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        execlp("rm", "rm", "-rf", dir, static_cast<char *>(nullptr));
        _exit(127);
    }
    int st;
    waitpid(pid, &st, 0);
}

/* The path of this program, to start its floor with. */
inline void self_path(char *out, size_t size)
{
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n <= 0)
        die("readlink");
    out[n] = '\0';
}

/* The daemon of the build: ORVIX_BIN/annald. */
inline void annald_path(char *out, size_t size)
{
    const char *bin = getenv("ORVIX_BIN");
    snprintf(out, size, "%s/annald", bin ? bin : ".");
}

/* After the daemon's launcher has returned: waits (10 s at most) until its
 * start message reached DIR/log/ready, then gives its process id. */
inline pid_t daemon_started(const char *dir)
{
    char ready[300], pidpath[300];
    snprintf(ready, sizeof ready, "%s/log/ready", dir);
    snprintf(pidpath, sizeof pidpath, "%s/etc/syslog.pid", dir);
    for (double deadline = now() + 10; now() < deadline && file_size(ready) == 0;)
        usleep(2000);
    int pid = 0;
    FILE *f = fopen(pidpath, "r");
    if (!f || fscanf(f, "%d", &pid) != 1)
        die("annald pid file");
    fclose(f);
    return pid;
}

/* Ends the receiver: the daemon (not our child) or a floor (our child). */
inline void stop_receiver(pid_t pid, bool daemon)
{
    kill(pid, SIGTERM);
    if (!daemon) {
        int st;
        waitpid(pid, &st, 0);
        return;
    }
    for (int i = 0; i < 1000 && kill(pid, 0) == 0; i++)
        usleep(1000);
}

/* Reads the comma-separated CPU numbers of `list` into cpus (at most
 * kMaxSenders); returns how many. */
inline int parse_cpus(const char *list, int *cpus)
{
    int n = 0;
    for (const char *c = list; *c && n < kMaxSenders;) {
        cpus[n++] = atoi(c);
        c += strcspn(c, ",");
        c += *c == ',';
    }
    return n;
}

/* Pins this process to `cpu` (nothing when -1). */
inline void pin_to(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        die("sender affinity");
}

/*
 * Forks `senders` processes, sender i pinned to cpus[i % ncpus] (none when
 * ncpus is 0) and running send(i, go) with `go` the read end of a pipe on
 * which it waits for its start; then lets every one connect and returns the
 * pipe's write end.  release() starts them all at once.
 */
template <typename Send>
int fork_senders(int senders, const int *cpus, int ncpus, pid_t *kids, Send send)
{
    int go[2];
    if (pipe(go) != 0)
        die("pipe");
    for (int i = 0; i < senders; i++) {
        kids[i] = fork();
        if (kids[i] < 0)
            die("fork");
        if (kids[i] == 0) {
            close(go[1]);
            pin_to(ncpus ? cpus[i % ncpus] : -1);
            send(i, go[0]);
            _exit(0);
        }
    }
    close(go[0]);
    usleep(50000); // let every sender connect before the clock starts
    return go[1];
}

/* Starts every sender waiting on `go`. */
inline void release(int go, int senders)
{
    char start[kMaxSenders];
    memset(start, 'g', sizeof start);
    if (write(go, start, senders) != senders)
        die("start");
}

/* Waits for the senders to end. */
inline void reap(const pid_t *kids, int senders)
{
    for (int i = 0; i < senders; i++) {
        int st;
        waitpid(kids[i], &st, 0);
    }
}

/* A sender's go: waits for its start on `go`; a closed pipe ends it. */
inline void await_start(int go)
{
    char c;
    if (read(go, &c, 1) != 1)
        _exit(2);
}

} // namespace benchkit
