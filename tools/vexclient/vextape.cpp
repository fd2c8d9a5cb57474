// SPDX-License-Identifier: BSD-2-Clause
/*
 * tools/vexclient/vextape.cpp -- use a remote tape unit through the tape proxy.
 *
 * Opens a unit, carries out the commands given (read the unit to standard
 * output, write standard input to it, tape operations, status and position)
 * in records of a given size, and closes it.  Every error reply is reported with the meaning of its
 * number.  The open mode follows from the commands unless -m gives it.
 *
 * Exit status: 0 done; 1 the proxy refused a request; 2 usage; 3 the proxy
 * cannot be reached or the connection was lost; 4 standard input or output
 * failed.
 */
#include "tools/vexclient/vexclient.h"

#include "platform/version.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

inline constexpr long record_default = 1024;    /* record size without -b */
inline constexpr long record_limit = 16L << 20; /* larger records are refused as usage */

/* The record buffer; kept reachable for the whole run, whichever exit is taken. */
char *record_buf;

enum exit_code : int {
    EXIT_OK = 0,
    EXIT_REFUSED = 1,
    EXIT_USAGE = 2,
    EXIT_LINK = 3,
    EXIT_LOCAL = 4
};

[[noreturn]] void usage()
{
    std::fputs("usage: vextape [-s socket] [-b record-size] [-m mode] [-p] unit command...\n"
               "commands: read        copy the unit to standard output, up to the end of file\n"
               "          write       copy standard input to the unit in records\n"
               "          weof fsf bsf fsr bsr rewind offline nop, each as NAME or NAME=COUNT\n"
               "          status      print the position, the cache and the drive's status\n"
               "          tell        print the position\n"
               "-s socket   the proxy's socket (default /etc/log/.vex under ORVIX_ROOT)\n"
               "-b size     record size in bytes (default 1024)\n"
               "-m mode     open mode 0 read, 1 write, 2 read-write (default: 1 when a\n"
               "            command writes, else 0)\n"
               "-p          pad the last record written with NUL bytes to the record size\n"
               "exit status: 0 done, 1 request refused, 2 usage, 3 proxy unreachable or\n"
               "             connection lost, 4 standard input or output failed\n",
               stderr);
    std::exit(EXIT_USAGE);
}

[[noreturn]] void link_failed(const char *what)
{
    std::fprintf(stderr, "vextape: %s: connection to the proxy failed: %s\n", what,
                 std::strerror(errno));
    std::exit(EXIT_LINK);
}

/* The generic status bits of Linux's tape status, in the order printed. */
constexpr struct {
    unsigned long bit;
    const char *name;
} gstat_bits[] = {{0x80000000UL, "EOF"},    {0x40000000UL, "BOT"},     {0x20000000UL, "EOT"},
                  {0x10000000UL, "SM"},     {0x08000000UL, "EOD"},     {0x04000000UL, "WR_PROT"},
                  {0x01000000UL, "ONLINE"}, {0x00800000UL, "D_6250"},  {0x00400000UL, "D_1600"},
                  {0x00200000UL, "D_800"},  {0x00040000UL, "DR_OPEN"}, {0x00010000UL, "IM_REP_EN"},
                  {0x00008000UL, "CLN"}};

const char *yes_no(long long v)
{
    return v ? "yes" : "no";
}

/* Prints a status in the manner of mt's: the position first, then the
 * drive's own registers when the remote gave them. */
void print_status(const char *unit, const vex_status &st)
{
    std::printf("Unit %s: record size %lld%s, cache %s", unit, st.record_size,
                st.record_size ? " bytes" : " (variable)", st.cache ? "on" : "off");
    if (st.cache)
        std::printf(", %lld records held", st.cached);
    std::printf(".\n");
    std::printf("Position: byte %lld, record %lld of the current file.\n", st.pos, st.records);
    std::printf("At beginning of tape: %s, of file: %s; at end of file: %s, past it: %s.\n",
                yes_no(st.bot), yes_no(st.bof), yes_no(st.eof), yes_no(st.past_eof));
    if (!st.drive_known) {
        std::printf("Drive status not available: %s", st.drive_text);
        if (st.drive_error != 0)
            std::printf(" (error %lld: %s)", st.drive_error, vex_strerror(st.drive_error));
        std::printf(".\n");
        return;
    }
    std::printf("Drive type %lld (0x%llx), residue count %lld.\n", st.type, st.type, st.resid);
    std::printf("File number=%lld, block number=%lld.\n", st.fileno, st.blkno);
    std::printf("Tape block size %lld bytes. Density code 0x%llx.\n", st.dsreg & 0xffffff,
                (st.dsreg >> 24) & 0xff);
    std::printf("Error register 0x%llx.\n", st.erreg);
    std::printf("General status bits on (%llx):\n", st.gstat & 0xffffffffLL);
    for (const auto &b : gstat_bits)
        if ((static_cast<unsigned long long>(st.gstat) & b.bit) != 0)
            std::printf(" %s", b.name);
    std::printf("\n");
}

void refused(const char *what, const vex_reply &r)
{
    if (r.has_value)
        std::fprintf(stderr, "vextape: %s: error %ld: %s\n", what, r.value, vex_strerror(r.value));
    else
        std::fprintf(stderr, "vextape: %s: refused by the remote tape host\n", what);
}

/* A read or write refused: when the refusal is the proxy's "invalid
 * parameter" and the unit has fixed records that the record size given does
 * not fit, says so and which option sets it (asking the proxy for the unit's
 * status to learn its record size); else as refused. */
void refused_record(const char *what, int fd, long recsize, const vex_reply &r)
{
    vex_status st;
    vex_reply sr;
    if (r.has_value && r.value == vex_err_inval && vex_status_get(fd, &st, &sr) && sr.ok &&
        st.record_size > 0 && recsize % st.record_size != 0) {
        std::fprintf(stderr,
                     "vextape: %s: error %ld: the unit's records are %lld bytes, not %ld: "
                     "give -b %lld (or a multiple of it)\n",
                     what, r.value, st.record_size, recsize, st.record_size);
        return;
    }
    refused(what, r);
}

/* Fills buf from standard input; returns the bytes read (short only at end of input), -1 on error.
 */
long read_record(char *buf, long size)
{
    long got = 0;
    while (got < size) {
        ssize_t n = read(0, buf + got, static_cast<std::size_t>(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

int write_out(const char *buf, long n)
{
    while (n > 0) {
        ssize_t k = write(1, buf, static_cast<std::size_t>(n));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return 0;
        buf += k;
        n -= k;
    }
    return 1;
}

/* Parses "NAME" or "NAME=COUNT" into an operation; 0 when it is none. */
int parse_op(const char *word, int *op, long *count)
{
    char name[16];
    const char *eq = std::strchr(word, '=');
    std::size_t nl = eq ? static_cast<std::size_t>(eq - word) : std::strlen(word);
    if (nl >= sizeof name)
        return 0;
    std::memcpy(name, word, nl);
    name[nl] = 0;
    *op = vex_op_by_name(name);
    if (*op < 0)
        return 0;
    *count = 1;
    if (eq) {
        char *end;
        *count = std::strtol(eq + 1, &end, 10);
        if (end == eq + 1 || *end)
            return 0;
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (orvix_version_asked("vextape", argc, argv))
        return 0;
    const char *sock = nullptr;
    long recsize = record_default;
    int mode = -1;
    int pad = 0;
    int c;
    while ((c = getopt(argc, argv, "s:b:m:p")) != -1) {
        char *end;
        switch (c) {
        case 's':
            sock = optarg;
            break;
        case 'b':
            recsize = std::strtol(optarg, &end, 10);
            if (*end || recsize <= 0 || recsize > record_limit)
                usage();
            break;
        case 'm':
            mode = static_cast<int>(std::strtol(optarg, &end, 10));
            if (*end || mode < 0 || mode > 2)
                usage();
            break;
        case 'p':
            pad = 1;
            break;
        default:
            usage();
        }
    }
    if (argc - optind < 2)
        usage();
    const char *unit = argv[optind];
    int writes = 0;
    for (int i = optind + 1; i < argc; i++) {
        int op;
        long count;
        if (!std::strcmp(argv[i], "write"))
            writes = 1;
        else if (!std::strcmp(argv[i], "status") || !std::strcmp(argv[i], "tell"))
            continue;
        else if (parse_op(argv[i], &op, &count)) {
            if (op == vex_mt_weof)
                writes = 1;
        } else if (std::strcmp(argv[i], "read") != 0) {
            std::fprintf(stderr, "vextape: unknown command %s\n", argv[i]);
            usage();
        }
    }
    if (mode < 0)
        mode = writes ? 1 : 0;

    std::signal(SIGPIPE, SIG_IGN);
    record_buf = static_cast<char *>(std::malloc(static_cast<std::size_t>(recsize)));
    char *buf = record_buf;
    if (!buf) {
        std::perror("vextape: malloc");
        return EXIT_LOCAL;
    }
    int fd = vex_connect(sock);
    if (fd < 0)
        link_failed("connect");
    vex_reply r;
    if (!vex_open(fd, unit, mode, &r))
        link_failed("open");
    if (!r.ok) {
        refused("open", r);
        return EXIT_REFUSED;
    }

    int status = EXIT_OK;
    for (int i = optind + 1; i < argc && status == EXIT_OK; i++) {
        int op;
        long count;
        if (!std::strcmp(argv[i], "read")) {
            for (;;) {
                if (!vex_read(fd, buf, static_cast<std::size_t>(recsize), &r))
                    link_failed("read");
                if (!r.ok) {
                    refused_record("read", fd, recsize, r);
                    status = EXIT_REFUSED;
                    break;
                }
                if (r.value == 0)
                    break;
                if (!write_out(buf, r.value)) {
                    std::perror("vextape: standard output");
                    status = EXIT_LOCAL;
                    break;
                }
            }
        } else if (!std::strcmp(argv[i], "write")) {
            for (;;) {
                long n = read_record(buf, recsize);
                if (n < 0) {
                    std::perror("vextape: standard input");
                    status = EXIT_LOCAL;
                    break;
                }
                if (n == 0)
                    break;
                if (n < recsize && pad) {
                    std::memset(buf + n, 0, static_cast<std::size_t>(recsize - n));
                    n = recsize;
                }
                if (!vex_write(fd, buf, static_cast<std::size_t>(n), &r))
                    link_failed("write");
                if (!r.ok) {
                    refused_record("write", fd, recsize, r);
                    status = EXIT_REFUSED;
                    break;
                }
                if (r.value != n) {
                    std::fprintf(stderr, "vextape: write: short write, %ld of %ld bytes\n", r.value,
                                 n);
                    status = EXIT_REFUSED;
                    break;
                }
                if (n < recsize)
                    break;
            }
        } else if (!std::strcmp(argv[i], "status") || !std::strcmp(argv[i], "tell")) {
            vex_status st;
            if (!vex_status_get(fd, &st, &r))
                link_failed(argv[i]);
            if (!r.ok) {
                refused(argv[i], r);
                status = EXIT_REFUSED;
            } else if (argv[i][0] == 's') {
                print_status(unit, st);
            } else {
                std::printf("At byte %lld, record %lld of the current file.\n", st.pos, st.records);
            }
            if (std::fflush(stdout) != 0) {
                std::perror("vextape: standard output");
                status = EXIT_LOCAL;
            }
        } else if (parse_op(argv[i], &op, &count)) {
            if (!vex_ioctl(fd, op, count, &r))
                link_failed(argv[i]);
            if (!r.ok) {
                refused(argv[i], r);
                status = EXIT_REFUSED;
            }
        }
    }
    /* One reply per request: a close whose flush or repositioning failed
     * answers with that step's error, and the session is over either way. */
    if (!vex_close(fd, &r))
        link_failed("close");
    if (!r.ok) {
        refused("close", r);
        if (status == EXIT_OK)
            status = EXIT_REFUSED;
    }
    close(fd);
    std::free(record_buf);
    record_buf = nullptr;
    return status;
}
