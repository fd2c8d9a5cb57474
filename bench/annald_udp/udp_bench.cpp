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
#include "bench/lib/benchkit.h"

#include <sys/select.h>
#include <sys/uio.h>

namespace {

using namespace benchkit;

inline constexpr int kMsgLen = 100;          // bytes per datagram, a typical log line
inline constexpr int kBatch = 64;            // datagrams the batched floor takes at once
inline constexpr int kRcvBuf = 4 << 20;      // the receive buffer every receiver asks for
inline constexpr double kStallSeconds = 1.5; // no new line for this long: the rest was lost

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

// One sender: connect, wait for the start signal, send its share as fast as it can.
void sender(int id, long count, int port, int go)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
        die("sender connect");
    await_start(go);
    char msg[kMsgLen + 1];
    for (long i = 0; i < count; i++) {
        int n = snprintf(msg, sizeof msg, "<13>Jan  1 00:00:00 bench: s%02d m%08ld ", id, i);
        memset(msg + n, 'x', kMsgLen - n);
        // A loopback send fails only when the receiver's queue is full at
        // that instant; that datagram is lost like any dropped one.
        (void)send(s, msg, kMsgLen, 0);
    }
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
    int nsendcpus = parse_cpus(argc > 6 ? argv[6] : "", sendcpus);
    if (senders < 1 || senders > kMaxSenders || count < senders)
        return 2;
    count -= count % senders;

    char dir[] = "/tmp/orvix-udpbench.XXXXXX";
    const int port = free_udp_port();
    make_root(dir, port);
    char out[300], conf[400];
    snprintf(out, sizeof out, "%s/log/out", dir);
    snprintf(conf, sizeof conf, "user.debug\t%s\n", out);
    write_conf(dir, conf);
    write_file(out, "");

    const bool daemon = strcmp(mode, "annald") == 0;
    char self[400];
    self_path(self, sizeof self);
    pid_t recv = fork();
    if (recv < 0)
        die("fork");
    if (recv == 0) {
        setenv("ORVIX_ROOT", dir, 1);
        setenv("TZ", "UTC", 1);
        char portarg[64];
        snprintf(portarg, sizeof portarg, "udp:127.0.0.1:%d", port);
        if (daemon) {
            char prog[400];
            annald_path(prog, sizeof prog);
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
    if (daemon) {
        int st;
        waitpid(recv, &st, 0);
        recv = daemon_started(dir);
    } else {
        usleep(100000); // the floor binds at once
    }

    pid_t kids[kMaxSenders];
    const long each = count / senders;
    int go = fork_senders(senders, sendcpus, nsendcpus, kids,
                          [each, port](int id, int go_fd) { sender(id, each, port, go_fd); });
    const double t0 = now();
    release(go, senders);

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
    reap(kids, senders);
    long written = count_lines(out);
    stop_receiver(recv, daemon);
    remove_tree(dir);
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
