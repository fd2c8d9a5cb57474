// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/rshprog/rshprog.cpp -- a remote shell program on the local host.
 *
 * Takes the command line that vexd gives a remote shell program,
 * "rshprog [-o option]... -l user host command", and runs the command with
 * "/bin/sh -c" in its own place: standard input, output and error stay what
 * they are.  vexd gives the program a small environment of its own, so the
 * tests pass their settings for the command in a file beside the program,
 * "rshprog.env" in the directory of the program file: one NAME=VALUE a line, each
 * added to the environment the command inherits.  It refuses, with "Permission denied." on standard
 * error and exit status 255 as ssh does, a user other than RSHPROG_USER (default "daemon") and the
 * host RSHPROG_REFUSE names.  Every call adds one line to the file RSHPROG_LOG, when set: "uid=U
 * args=A1 A2 ..." and then "run" or the reason for a refusal.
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

/* Adds the settings of "rshprog.env" beside the program file (links to it
 * followed) to the environment. */
static void load_settings()
{
    char self[line_max];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = '\0';
    char path[line_max];
    const char *slash = std::strrchr(self, '/');
    if (slash == nullptr)
        return;
    std::snprintf(path, sizeof path, "%.*s/rshprog.env", static_cast<int>(slash - self), self);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return;
    char line[line_max];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char *eq = std::strchr(line, '=');
        if (eq == nullptr || eq == line)
            continue;
        *eq = '\0';
        setenv(line, eq + 1, 1);
    }
    std::fclose(f);
}

int main(int argc, char **argv)
{
    load_settings();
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
