/*
 * tests/fakes/rshprog/rshprog.cpp -- a remote shell program on the local host.
 *
 * Takes the command line that vexd gives a remote shell program,
 * "rshprog [-o option]... -l user host command", and runs the command with
 * "/bin/sh -c" in its own place: standard input, output and error stay what
 * they are, the environment is inherited (tests pass settings to the command
 * that way).  It refuses, with "Permission denied." on standard error and
 * exit status 255 as ssh does, a user other than RSHPROG_USER (default
 * "daemon") and the host RSHPROG_REFUSE names.  Every call adds one line to
 * the file RSHPROG_LOG, when set: "uid=U args=A1 A2 ..." and then "run" or
 * the reason for a refusal.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

inline constexpr std::size_t line_max = 4096; /* longest log line */

[[gnu::format(printf, 1, 2)]] void log_text(const char *fmt, ...)
{
    const char *path = std::getenv("RSHPROG_LOG");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    char line[line_max];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0)
        (void)!write(fd, line,
                     static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                               : sizeof line - 1);
    close(fd);
}

[[noreturn]] void refuse(const char *why)
{
    log_text("refused: %s\n", why);
    std::fprintf(stderr, "Permission denied.\n");
    std::exit(255);
}

} // namespace

int main(int argc, char **argv)
{
    char args[line_max] = "";
    for (int i = 1; i < argc; ++i) {
        std::size_t used = std::strlen(args);
        std::snprintf(args + used, sizeof args - used, "%s%s", i > 1 ? " " : "", argv[i]);
    }
    log_text("uid=%d args=%s\n", static_cast<int>(getuid()), args);

    const char *user = nullptr;
    int c;
    while ((c = getopt(argc, argv, "o:l:")) != -1) {
        switch (c) {
        case 'o':
            break;
        case 'l':
            user = optarg;
            break;
        default:
            refuse("bad option");
        }
    }
    if (argc - optind != 2)
        refuse("usage: rshprog [-o option]... -l user host command");
    const char *want = std::getenv("RSHPROG_USER");
    if (user == nullptr || std::strcmp(user, want ? want : "daemon") != 0)
        refuse("user");
    const char *bad_host = std::getenv("RSHPROG_REFUSE");
    if (bad_host != nullptr && std::strcmp(argv[optind], bad_host) == 0)
        refuse("host");
    log_text("run\n");
    execl("/bin/sh", "sh", "-c", argv[optind + 1], static_cast<char *>(nullptr));
    std::perror("rshprog: /bin/sh");
    return 127;
}
