// SPDX-License-Identifier: BSD-2-Clause
/*
 * bench/annald/annald_bench.cpp -- local senders, the receiving floor, and one
 * measured run of the log daemon or of the floor.
 *
 *   annald_bench run MODE OUTS COUNT SENDERS RECVCPU [SENDCPUS]
 *       MODE is "annald", "bare" or "select".  Builds a scratch root, starts the
 *       receiver pinned to RECVCPU (taskset), lets SENDERS processes (sender i
 *       pinned to the i-th CPU of the comma-separated SENDCPUS, in turn) send COUNT
 *       messages in all through the local datagram socket, and waits until every
 *       one of the OUTS outputs holds COUNT lines.  Prints one line:
 *       "MODE OUTS RATE WRITTEN EXPECTED" (messages per second, lines written,
 *       lines expected).  Exit 0 when nothing was lost, 1 otherwise.
 *   annald_bench floor SOCK DIR OUTS [select]
 *       The floor: receive a datagram (after a select when asked) and write the
 *       line that the daemon would write, in one writev per output.
 *
 * Senders use blocking sends on connected datagram sockets, so they wait for
 * the receiver instead of overrunning its socket.  Messages carry their own
 * time stamp and differ from one another, as a busy host's messages do.
 */
#include "bench/lib/benchkit.h"

#include <sys/select.h>
#include <sys/uio.h>
#include <sys/un.h>

namespace {

using namespace benchkit;

inline constexpr int kMaxOuts = 10;          // the benchmark's largest configuration
inline constexpr int kMsgLen = 100;          // bytes per datagram, a typical log line
inline constexpr int kRecvSize = 1024;       // the daemon's receive buffer
inline constexpr double kStallSeconds = 5.0; // no progress for this long: lines are lost

struct Bench {
    char dir[256];                            // scratch root of this run
    char sock[sizeof(sockaddr_un::sun_path)]; // the local socket in it
    char outs[kMaxOuts][300];                 // output files
    int nouts;                                // how many outputs are selected
    pid_t recv;                               // the receiver (floor, or the detached daemon)
};

Bench b;

// The host name as the daemon shows it: cut at its first dot.
void short_host(char *host, size_t size)
{
    if (gethostname(host, size) != 0)
        snprintf(host, size, "localhost");
    host[size - 1] = '\0';
    char *dot = strchr(host, '.');
    if (dot)
        *dot = '\0';
}

int floor_main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const char *sockpath = argv[2];
    int nouts = atoi(argv[4]);
    bool use_select = argc > 5 && strcmp(argv[5], "select") == 0;
    if (nouts < 1 || nouts > kMaxOuts)
        return 2;
    int fds[kMaxOuts];
    for (int i = 0; i < nouts; i++) {
        char p[400];
        snprintf(p, sizeof p, "%s/log/f%d", argv[3], i + 1);
        fds[i] = open(p, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fds[i] < 0)
            die(p);
    }
    char host[65];
    short_host(host, sizeof host);

    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    if (strlen(sockpath) >= sizeof sun.sun_path)
        return 2;
    memcpy(sun.sun_path, sockpath, strlen(sockpath));
    unlink(sockpath);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0)
        die("floor bind");
    char buf[kRecvSize + 1];
    for (;;) {
        if (use_select) {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(s, &rd);
            if (select(s + 1, &rd, nullptr, nullptr, nullptr) <= 0)
                continue;
        }
        ssize_t n = recv(s, buf, kRecvSize, 0);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // Step over the priority prefix; the stamp and the text follow it.
        const char *p = buf;
        if (*p == '<')
            while (*p && *p++ != '>') {
            }
        size_t len = strlen(p);
        if (len < 16)
            continue;
        iovec iov[6] = {
            {const_cast<char *>(p), 15},
            {const_cast<char *>(" "), 1},
            {host, strlen(host)},
            {const_cast<char *>(" "), 1},
            {const_cast<char *>(p + 16), len - 16},
            {const_cast<char *>("\n"), 1},
        };
        for (int i = 0; i < nouts; i++)
            if (writev(fds[i], iov, 6) < 0)
                die("floor writev");
    }
}

// One sender: connect, wait for the start signal, send its share.
void sender(int id, long count, int go)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, b.sock, sizeof sun.sun_path);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0)
        die("sender connect");
    await_start(go);
    char msg[kMsgLen + 1];
    for (long i = 0; i < count; i++) {
        int n = snprintf(msg, sizeof msg, "<13>Jan  1 00:00:00 bench: s%02d m%08ld ", id, i);
        memset(msg + n, 'x', kMsgLen - n);
        if (send(s, msg, kMsgLen, 0) != kMsgLen)
            die("sender send");
    }
}

// Starts the receiver of MODE pinned to cpu and waits until it takes messages.
int start_receiver(const char *mode, const char *self, const char *cpu)
{
    bool daemon = strcmp(mode, "annald") == 0;
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        setenv("ORVIX_ROOT", b.dir, 1);
        setenv("TZ", "UTC", 1);
        char outs[8];
        snprintf(outs, sizeof outs, "%d", b.nouts);
        if (daemon) {
            char prog[400];
            annald_path(prog, sizeof prog);
            execlp("taskset", "taskset", "-c", cpu, prog, static_cast<char *>(nullptr));
        } else {
            execlp("taskset", "taskset", "-c", cpu, self, "floor", b.sock, b.dir, outs,
                   strcmp(mode, "select") == 0 ? "select" : "bare", static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    if (daemon) {
        int st;
        waitpid(pid, &st, 0);
        b.recv = daemon_started(b.dir);
        return 0;
    }
    b.recv = pid;
    for (double deadline = now() + 10; now() < deadline && access(b.sock, F_OK) != 0;)
        usleep(1000);
    return access(b.sock, F_OK);
}

int run_main(int argc, char **argv)
{
    if (argc < 7)
        return 2;
    const char *mode = argv[2];
    b.nouts = atoi(argv[3]);
    long count = atol(argv[4]);
    int senders = atoi(argv[5]);
    const char *cpu = argv[6];
    int sendcpus[kMaxSenders];
    int nsendcpus = parse_cpus(argc > 7 ? argv[7] : "", sendcpus);
    if (b.nouts < 1 || b.nouts > kMaxOuts || senders < 1 || senders > kMaxSenders ||
        count < senders)
        return 2;
    count -= count % senders;

    snprintf(b.dir, sizeof b.dir, "/tmp/orvix-bench.XXXXXX");
    make_root(b.dir, free_udp_port());
    if (snprintf(b.sock, sizeof b.sock, "%s/dev/syslog", b.dir) >= static_cast<int>(sizeof b.sock))
        die("socket path too long");
    char conf[4096];
    int n = 0;
    for (int i = 0; i < b.nouts; i++) {
        snprintf(b.outs[i], sizeof b.outs[i], "%s/log/f%d", b.dir, i + 1);
        n += snprintf(conf + n, sizeof conf - n, "user.debug\t%s\n", b.outs[i]);
    }
    write_conf(b.dir, conf);

    char self[400];
    self_path(self, sizeof self);
    if (start_receiver(mode, self, cpu) != 0)
        die("receiver did not start");

    pid_t kids[kMaxSenders];
    const long each = count / senders;
    int go = fork_senders(senders, sendcpus, nsendcpus, kids,
                          [each](int id, int go_fd) { sender(id, each, go_fd); });

    double t0 = now();
    release(go, senders);

    // Every line has the same length: wait for the first, then for all of them.
    off_t want = 0;
    double t1 = t0, last_progress = t0;
    off_t last_total = -1;
    for (;;) {
        off_t total = 0;
        for (int i = 0; i < b.nouts; i++)
            total += file_size(b.outs[i]);
        double t = now();
        if (want == 0 && total > 0) {
            int fd = open(b.outs[0], O_RDONLY);
            char first[512];
            ssize_t got = fd >= 0 ? read(fd, first, sizeof first) : 0;
            if (fd >= 0)
                close(fd);
            const char *nl =
                got > 0 ? static_cast<const char *>(memchr(first, '\n', got)) : nullptr;
            if (nl)
                want = static_cast<off_t>(nl - first + 1) * count * b.nouts;
        }
        if (want && total >= want) {
            t1 = t;
            break;
        }
        if (total != last_total) {
            last_total = total;
            last_progress = t;
        } else if (t - last_progress > kStallSeconds) {
            t1 = last_progress;
            break;
        }
        usleep(200);
    }

    reap(kids, senders);
    long written = 0;
    for (int i = 0; i < b.nouts; i++)
        written += count_lines(b.outs[i]);
    stop_receiver(b.recv, strcmp(mode, "annald") == 0);
    remove_tree(b.dir);

    long expected = count * b.nouts;
    double secs = t1 - t0;
    printf("%s %d %.0f %ld %ld\n", mode, b.nouts, secs > 0 ? count / secs : 0.0, written, expected);
    return written == expected ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && strcmp(argv[1], "floor") == 0)
        return floor_main(argc, argv);
    if (argc > 1 && strcmp(argv[1], "run") == 0)
        return run_main(argc, argv);
    fprintf(stderr, "usage: annald_bench run MODE OUTS COUNT SENDERS RECVCPU [SENDCPUS]\n"
                    "       annald_bench floor SOCK DIR OUTS [select]\n");
    return 2;
}
