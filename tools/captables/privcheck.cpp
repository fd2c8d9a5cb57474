// SPDX-License-Identifier: BSD-2-Clause
/*
 * tools/captables/privcheck.cpp -- asks the privilege library about one event.
 *
 * Usage: privcheck [-e] EVENT    the check by name, judged by the real user
 *                                id (-e: the effective user id)
 *        privcheck -n NUMBER     the numbered check
 *        privcheck -a NUMBER     the alias text of the event's capability set
 *
 * Prints the library's answer (0 denied, 1 granted, 2 no capability needed
 * or superuser; the alias text for -a) on a line of its own.  Lets an
 * administrator try installed tables, and lets the tests run the check as
 * another user.  Exit status: 0 when permitted (or an alias was printed), 1
 * when refused, 2 usage.
 */
#include "privilege/privilege.h"
#include "platform/version.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Prints the usage line and exits with 2. */
[[noreturn]] static void usage()
{
    std::fprintf(stderr, "usage: privcheck [-e] event | -n number | -a number\n");
    std::exit(2);
}

/* The event number `s`, a whole decimal int; anything else is a usage error. */
static int number_arg(const char *s)
{
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (*s == '\0' || *end != '\0' || v < INT_MIN || v > INT_MAX)
        usage();
    return static_cast<int>(v);
}

/* Prints a check's answer and turns it into the exit status: 0 permitted, 1 refused. */
static int answer(int r)
{
    std::printf("%d\n", r);
    return r != 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (orvix_version_asked("privcheck", argc, argv))
        return 0;
    if (argc == 2 && argv[1][0] != '-')
        return answer(zu_event_privilege_check_ruid(argv[1]));
    if (argc != 3)
        usage();
    if (std::strcmp(argv[1], "-e") == 0)
        return answer(zu_event_privilege_check_euid(argv[2]));
    if (std::strcmp(argv[1], "-n") == 0)
        return answer(zu_event_number_privilege_check(number_arg(argv[2])));
    if (std::strcmp(argv[1], "-a") == 0) {
        char *text = zu_cap_event_number_to_alias(number_arg(argv[2]));
        if (text == nullptr)
            return 1;
        int ok = text[0] != '\0';
        std::printf("%s\n", text);
        std::free(text);
        return ok ? 0 : 1;
    }
    usage();
}
