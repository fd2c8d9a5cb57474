// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/rshstand/rshstand.cpp -- a remote shell service on a loopback port.
 *
 * Speaks the server side of the remote shell protocol: on each connection it
 * reads the secondary port string, the local user, the remote user and the
 * command, each ended by a NUL.  A connection from a port outside 512-1023 is
 * dropped unanswered, as the real service does.  When both user names are
 * the expected ones and no secondary channel is asked for, it answers "\0"
 * and runs the command with "/bin/sh -c", the connection as its standard
 * input and output and the log file as its standard error; otherwise it
 * answers "\1Permission denied.\n".  One child per connection; the command
 * inherits the stand-in's environment (tests pass settings to it that way).
 *
 * usage: rshstand [-a addr] [-l locuser] [-r remuser] [-L log] [-p pidfile] PORT
 * Port 0 picks a free one.  Once listening it prints "port N pid P" on
 * standard output.  Each connection adds one line to the log:
 * "connect PORT locuser=U remuser=U cmd=C" and then "accepted" or the reason.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

inline constexpr std::size_t user_max = 16;  /* longest user name, as the real service */
inline constexpr std::size_t port_max = 16;  /* longest secondary port string */
inline constexpr std::size_t cmd_max = 4096; /* longest command */

const char *want_locuser = "daemon";
const char *want_remuser = "daemon";
const char *log_path = nullptr;

[[gnu::format(printf, 1, 2)]] void log_text(const char *fmt, ...)
{
    if (!log_path)
        return;
    int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[cmd_max + 256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0)
        (void)!write(fd, line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
    close(fd);
}

/* Reads a NUL-ended string of at most max characters; 0 on EOF or overflow. */
int read_field(int fd, char *buf, std::size_t max)
{
    for (std::size_t i = 0; i <= max; i++) {
        char c;
        ssize_t n;
        do
            n = read(fd, &c, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1)
            return 0;
        buf[i] = c;
        if (c == 0)
            return 1;
    }
    return 0;
}

void refuse(int fd, const char *why)
{
    static const char msg[] = "\001Permission denied.\n";
    (void)!write(fd, msg, sizeof msg - 1);
    log_text("refused: %s\n", why);
}

[[noreturn]] void serve(int fd, const sockaddr_in &peer)
{
    char portstr[port_max + 1], loc[user_max + 1], rem[user_max + 1], cmd[cmd_max + 1];
    int from = ntohs(peer.sin_port);
    char fromtext[16];
    std::snprintf(fromtext, sizeof fromtext, "%d", from);
    if (from < 512 || from > 1023) {
        log_text("connect %s: not a reserved port, dropped\n", fromtext);
        _exit(1);
    }
    if (!read_field(fd, portstr, port_max) || !read_field(fd, loc, user_max) ||
        !read_field(fd, rem, user_max) || !read_field(fd, cmd, cmd_max)) {
        log_text("connect %s: bad request, dropped\n", fromtext);
        _exit(1);
    }
    log_text("connect %s locuser=%s remuser=%s cmd=%s\n", fromtext, loc, rem, cmd);
    if (portstr[0] != 0) {
        refuse(fd, "secondary channel asked for");
        _exit(1);
    }
    if (std::strcmp(loc, want_locuser) != 0 || std::strcmp(rem, want_remuser) != 0) {
        refuse(fd, "user names");
        _exit(1);
    }
    if (write(fd, "", 1) != 1)
        _exit(1);
    log_text("accepted\n");
    int err = log_path ? open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644)
                       : open("/dev/null", O_WRONLY);
    if (dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || (err >= 0 && dup2(err, 2) < 0))
        _exit(1);
    if (fd > 2)
        close(fd);
    if (err > 2)
        close(err);
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGCHLD, SIG_DFL);
    execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
    _exit(127);
}

int usage()
{
    std::fputs("usage: rshstand [-a addr] [-l locuser] [-r remuser] [-L log] [-p pidfile] PORT\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *addr = "127.0.0.1";
    const char *pidfile = nullptr;
    int c;
    while ((c = getopt(argc, argv, "a:l:r:L:p:")) != -1) {
        switch (c) {
        case 'a':
            addr = optarg;
            break;
        case 'l':
            want_locuser = optarg;
            break;
        case 'r':
            want_remuser = optarg;
            break;
        case 'L':
            log_path = optarg;
            break;
        case 'p':
            pidfile = optarg;
            break;
        default:
            return usage();
        }
    }
    if (optind + 1 != argc)
        return usage();
    int port = std::atoi(argv[optind]);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) {
        std::perror("rshstand: socket");
        return 1;
    }
    int one = 1;
    (void)setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr, &sin.sin_addr) != 1) {
        std::fprintf(stderr, "rshstand: bad address %s\n", addr);
        return 2;
    }
    if (bind(ls, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        std::perror("rshstand: bind");
        return 1;
    }
    if (listen(ls, 128) < 0) {
        std::perror("rshstand: listen");
        return 1;
    }
    socklen_t sl = sizeof sin;
    (void)getsockname(ls, reinterpret_cast<sockaddr *>(&sin), &sl);
    if (pidfile) {
        FILE *f = std::fopen(pidfile, "w");
        if (f) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    std::printf("port %d pid %d\n", ntohs(sin.sin_port), static_cast<int>(getpid()));
    std::fflush(stdout);

    /* Finished children are reaped by the system. */
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        int fd = accept(ls, reinterpret_cast<sockaddr *>(&peer), &pl);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::perror("rshstand: accept");
            return 1;
        }
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pid_t pid = fork();
        if (pid == 0) {
            close(ls);
            serve(fd, peer);
        }
        if (pid < 0)
            std::perror("rshstand: fork");
        close(fd);
    }
}
