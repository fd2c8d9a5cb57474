// SPDX-License-Identifier: BSD-2-Clause
/*
 * bench/annald_udp/udp_bench.cpp -- senders over UDP, the two receiving
 * floors, and one measured run of the log daemon or of a floor.
 *
 *   udp_bench run MODE COUNT SENDERS RECVCPU SENDCPUS
 *       MODE is "annald", "bare" or "batched".  Builds a scratch root, starts
 *       the receiver pinned to RECVCPU, lets SENDERS processes (sender i on
 *       the i-th CPU of the comma-separated SENDCPUS, in turn) send COUNT
 *       datagrams in all to it over UDP on loopback, as fast as they can, and
 *       waits until its file holds COUNT lines or stops growing.  Prints one
 *       line: "MODE RATE WRITTEN SENT" (lines written per second while it
 *       wrote, lines written, datagrams sent).
 *   udp_bench floor bare|batched PORT FILE
 *       A floor: the bare loop receives one datagram and writes its line with
 *       one writev; the batched loop waits in select, takes up to 64
 *       datagrams with recvmmsg and writes all their lines with one writev.
 *
 * UDP senders are never held back by the receiver: what it cannot take in
 * time the kernel drops, so the figures are a rate and a loss.  Every
 * receiver asks for the same 4 MiB receive buffer.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace {

inline constexpr int kMaxSenders = 16;       // more senders only add contention
inline constexpr int kMsgLen = 100;          // bytes per datagram, a typical log line
inline constexpr int kBatch = 64;            // datagrams the batched floor takes at once
inline constexpr int kRcvBuf = 4 << 20;      // the receive buffer every receiver asks for
inline constexpr double kStallSeconds = 1.5; // no new line for this long: the rest was lost

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(2);
}

void write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
        die(path);
    close(fd);
}

long count_lines(const char *path)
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

off_t file_size(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : 0;
}

int free_udp_port()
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

// The floors: the line the daemon would write, "stamp localhost text\n".
int floor_main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const bool batched = strcmp(argv[2], "batched") == 0;
    int port = atoi(argv[3]);
    int out = open(argv[4], O_WRONLY | O_CREAT | O_APPEND, 0644);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int size = kRcvBuf;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (out < 0 || s < 0 || bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
        die("floor bind");
    static char bufs[kBatch][1025];
    static iovec in[kBatch];
    static mmsghdr msgs[kBatch];
    static iovec iov[kBatch * 4];
    for (int i = 0; i < kBatch; i++) {
        in[i] = {bufs[i], 1024};
        msgs[i].msg_hdr.msg_iov = &in[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    static char host[] = " localhost ";
    static char nl[] = "\n";
    for (;;) {
        int n;
        if (batched) {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(s, &r);
            if (select(s + 1, &r, nullptr, nullptr, nullptr) <= 0)
                continue;
            n = recvmmsg(s, msgs, kBatch, MSG_DONTWAIT, nullptr);
        } else {
            ssize_t got = recv(s, bufs[0], 1024, 0);
            msgs[0].msg_len = got < 0 ? 0 : static_cast<unsigned>(got);
            n = got < 0 ? -1 : 1;
        }
        int k = 0;
        for (int i = 0; i < n; i++) {
            // "<13>" then the stamp (15) and a blank, then the text.
            const unsigned len = msgs[i].msg_len;
            if (len < 21)
                continue;
            iov[k++] = {bufs[i] + 4, 15};
            iov[k++] = {host, sizeof host - 1};
            iov[k++] = {bufs[i] + 20, len - 20};
            iov[k++] = {nl, 1};
        }
        if (k > 0 && writev(out, iov, k) < 0)
            die("floor writev");
    }
}

[[noreturn]] void sender(int id, long count, int port, int go, int cpu)
{
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            die("sender affinity");
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
        die("sender connect");
    char c;
    if (read(go, &c, 1) != 1)
        _exit(2);
    char msg[kMsgLen + 1];
    for (long i = 0; i < count; i++) {
        int n = snprintf(msg, sizeof msg, "<13>Jan  1 00:00:00 bench: s%02d m%08ld ", id, i);
        memset(msg + n, 'x', kMsgLen - n);
        // A loopback send fails only when the receiver's queue is full at
        // that instant; that datagram is lost like any dropped one.
        (void)send(s, msg, kMsgLen, 0);
    }
    _exit(0);
}

int run_main(int argc, char **argv)
{
    if (argc < 6)
        return 2;
    const char *mode = argv[2];
    long count = atol(argv[3]);
    int senders = atoi(argv[4]);
    const char *cpu = argv[5];
    int sendcpus[kMaxSenders];
    int nsendcpus = 0;
    for (const char *c = argc > 6 ? argv[6] : ""; *c && nsendcpus < kMaxSenders;) {
        sendcpus[nsendcpus++] = atoi(c);
        c += strcspn(c, ",");
        c += *c == ',';
    }
    if (senders < 1 || senders > kMaxSenders || count < senders)
        return 2;
    count -= count % senders;

    char dir[] = "/tmp/orvix-udpbench.XXXXXX";
    if (!mkdtemp(dir))
        die("mkdtemp");
    chmod(dir, 0755);
    for (const char *sub : {"/etc", "/dev", "/log", "/var", "/var/adm"}) {
        char p[300];
        snprintf(p, sizeof p, "%s%s", dir, sub);
        mkdir(p, 0755);
    }
    const int port = free_udp_port();
    char out[300], ready[300], path[300], text[1024];
    snprintf(out, sizeof out, "%s/log/out", dir);
    snprintf(ready, sizeof ready, "%s/log/ready", dir);
    snprintf(path, sizeof path, "%s/etc/services", dir);
    snprintf(text, sizeof text, "syslog\t\t%d/udp\n", port);
    write_file(path, text);
    snprintf(path, sizeof path, "%s/dev/syscon", dir);
    write_file(path, "");
    // Facility number 5 (code 40) carries only the daemon's own messages.
    snprintf(text, sizeof text, "40.info\t%s\nuser.debug\t%s\n", ready, out);
    snprintf(path, sizeof path, "%s/etc/syslog.conf", dir);
    write_file(path, text);
    write_file(out, "");

    const bool daemon = strcmp(mode, "annald") == 0;
    char self[400];
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0)
        die("readlink");
    self[sl] = '\0';
    pid_t recv = fork();
    if (recv < 0)
        die("fork");
    if (recv == 0) {
        setenv("ORVIX_ROOT", dir, 1);
        setenv("TZ", "UTC", 1);
        char portarg[64];
        snprintf(portarg, sizeof portarg, "udp:127.0.0.1:%d", port);
        if (daemon) {
            const char *bin = getenv("ORVIX_BIN");
            char prog[400];
            snprintf(prog, sizeof prog, "%s/annald", bin ? bin : ".");
            execlp("taskset", "taskset", "-c", cpu, prog, "-m0", "-l", portarg,
                   static_cast<char *>(nullptr));
        } else {
            char portnum[16];
            snprintf(portnum, sizeof portnum, "%d", port);
            execlp("taskset", "taskset", "-c", cpu, self, "floor", mode, portnum, out,
                   static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    double deadline = now() + 10;
    if (daemon) {
        int st;
        waitpid(recv, &st, 0);
        while (now() < deadline && file_size(ready) == 0)
            usleep(2000);
        char pidpath[300];
        snprintf(pidpath, sizeof pidpath, "%s/etc/syslog.pid", dir);
        FILE *f = fopen(pidpath, "r");
        if (!f || fscanf(f, "%d", &recv) != 1)
            die("annald pid file");
        fclose(f);
    } else {
        usleep(100000); // the floor binds at once
    }

    int go[2];
    if (pipe(go) != 0)
        die("pipe");
    pid_t kids[kMaxSenders];
    for (int i = 0; i < senders; i++) {
        kids[i] = fork();
        if (kids[i] < 0)
            die("fork");
        if (kids[i] == 0) {
            close(go[1]);
            sender(i, count / senders, port, go[0], nsendcpus ? sendcpus[i % nsendcpus] : -1);
        }
    }
    close(go[0]);
    usleep(50000);
    const double t0 = now();
    char start[kMaxSenders];
    memset(start, 'g', sizeof start);
    if (write(go[1], start, senders) != senders)
        die("start");

    // Lines all have one length: the file's size tells how many are written.
    const off_t linelen = 15 + 11 + (kMsgLen - 20) + 1;
    double last = t0;
    off_t lastsize = 0;
    for (;;) {
        off_t size = file_size(out);
        double t = now();
        if (size != lastsize) {
            lastsize = size;
            last = t;
        }
        if (size >= linelen * count || t - last > kStallSeconds)
            break;
        usleep(500);
    }
    for (int i = 0; i < senders; i++) {
        int st;
        waitpid(kids[i], &st, 0);
    }
    long written = count_lines(out);
    kill(recv, SIGTERM);
    if (!daemon) {
        int st;
        waitpid(recv, &st, 0);
    } else {
        for (int i = 0; i < 1000 && kill(recv, 0) == 0; i++)
            usleep(1000);
    }
    pid_t rm = fork();
    if (rm == 0) {
        execlp("rm", "rm", "-rf", dir, static_cast<char *>(nullptr));
        _exit(127);
    }
    int st;
    waitpid(rm, &st, 0);
    const double secs = last - t0;
    printf("%s %.0f %ld %ld\n", mode, secs > 0 ? written / secs : 0.0, written, count);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "floor") == 0)
        return floor_main(argc, argv);
    if (argc > 1 && strcmp(argv[1], "run") == 0)
        return run_main(argc, argv);
    fprintf(stderr, "usage: udp_bench run MODE COUNT SENDERS RECVCPU [SENDCPUS]\n"
                    "       udp_bench floor bare|batched PORT FILE\n");
    return 2;
}
