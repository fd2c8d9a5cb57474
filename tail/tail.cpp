// SPDX-License-Identifier: BSD-2-Clause
/*
 * tail/tail.cpp -- copies the end, or the rest from a given start, of one
 * input to standard output.
 *
 * State: the record `tl`, the static ring `tail_buf` and the static copy
 * buffer; nothing else is kept and nothing is allocated.  Counting from the
 * end looks at no more than the last 40960 bytes: a regular file is
 * positioned there with lseek, any other input is read once through the
 * ring, which keeps only the window.  Read errors end the input; write
 * errors are ignored, except a write that fails with EPIPE: the reader is
 * gone, and tail ends quietly with status 1, so that a follow whose SIGPIPE
 * is ignored does not run on for ever.
 *
 * Departures from the obvious reading, and why:
 * - Whether the input can be positioned is asked of the descriptor itself,
 *   for a named file as for standard input: a named FIFO or a terminal is
 *   read through the ring from the end and skipped by reading from the start,
 *   never printed whole.  Follow mode is refused only for a pipe on standard
 *   input, so a named FIFO can still be followed.
 * - Counts are 64-bit and saturate instead of overflowing, so "+99999999999b"
 *   skips everything rather than wrapping to a small or negative count.
 * - "-0f" on a file follows from its end: the present contents are not
 *   printed a second later.
 * - Reverse mode adds the newline an unterminated last line lacks when it
 *   prints that line, not in the ring: put there, it would push the window's
 *   first byte out, so that an input of exactly 40960 bytes lost a byte.
 * - Copies (the rest of the input, and in follow mode what was appended)
 *   move 128 KiB a piece, not 512: the same bytes reach the output, at the
 *   speed of a plain copy, also when follow mode catches up with a burst.
 * - Follow mode notices a file that shrank below the position reached (a log
 *   rotated by truncation) and goes on from the file's start, so that the new
 *   lines are not lost.
 * - A directory named as the file is refused like a file that cannot be
 *   opened ("Is a directory", exit 2), instead of reading as empty input.
 * - The file is opened as descriptor 0 even when standard input was closed
 *   (the new descriptor is moved to 0), and a terminal named as the file
 *   never becomes the controlling terminal.
 */
#include "tail/tail.h"

#include "platform/msgcat.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

tail_state tl;
char tail_buf[tail_bufsize];

namespace {

/* Buffer of the plain copies (the rest of the input, and what follow mode
 * finds appended): pieces larger than the window. */
char copy_buf[tail_copy_piece];

/*
 * Writes n bytes to the output, restarting after partial writes.  Errors are
 * ignored, except EPIPE: nobody reads any more, so tail ends with status 1
 * and does not return.
 */
void put(const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = write(tl.out, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EPIPE)
            std::exit(1);
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

/* Copies the rest of the input, in pieces of the copy buffer. */
void copy_rest()
{
    for (;;) {
        ssize_t n = read(0, copy_buf, sizeof copy_buf);
        if (n <= 0)
            return;
        put(copy_buf, static_cast<std::size_t>(n));
    }
}

/* Bytes of input the ring holds: the whole window once it has wrapped. */
std::size_t ring_len()
{
    return tl.wrapped ? tail_window : tl.fill;
}

/* Buffer position of the i-th byte of the ring's contents, oldest first. */
std::size_t ring_pos(std::size_t i)
{
    return tl.wrapped ? (tl.fill + 1 + i) % tail_bufsize : i;
}

/* The i-th byte of the ring's contents, oldest first. */
char ring_at(std::size_t i)
{
    return tail_buf[ring_pos(i)];
}

/* Prints bytes [from, to) of the ring's contents, in two pieces when they cross its end. */
void ring_print(std::size_t from, std::size_t to)
{
    if (from >= to)
        return;
    std::size_t start = ring_pos(from);
    std::size_t len = to - from;
    if (start + len <= tail_bufsize) {
        put(tail_buf + start, len);
        return;
    }
    std::size_t first = tail_bufsize - start;
    put(tail_buf + start, first);
    put(tail_buf, len - first);
}

/* Prints one line of the reverse output, adding a newline when it lacks one. */
void reverse_line(std::size_t from, std::size_t to, int add_newline)
{
    ring_print(from, to);
    if (add_newline)
        put("\n", 1);
}

/*
 * How far follow mode has come in a regular file: its position, but no more
 * than its size, since a start beyond the end skipped nothing that existed.
 * -1 for an input that is not a regular file.
 */
long long follow_reached()
{
    struct stat st;
    if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    off_t pos = lseek(0, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    return pos < st.st_size ? pos : st.st_size;
}

/*
 * Copies what is appended to the input, for ever.  A file now shorter than
 * what was reached was truncated (rotated in place): everything in it is new,
 * so the copy goes on from its start.
 */
[[noreturn]] void follow_forever()
{
    long long reached = follow_reached();
    for (;;) {
        sleep(1);
        struct stat st;
        if (reached > 0 && fstat(0, &st) == 0 && st.st_size < reached)
            (void)lseek(0, 0, SEEK_SET);
        copy_rest();
        reached = follow_reached();
    }
}

/* Skips count newlines from the start, then copies the rest. */
void from_start_lines()
{
    long long left = tl.count;
    if (left <= 0) {
        copy_rest();
        return;
    }
    for (;;) {
        ssize_t n = read(0, tail_buf, tail_piece);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; i++) {
            if (tail_buf[i] == '\n' && --left == 0) {
                put(tail_buf + i + 1, static_cast<std::size_t>(n - i - 1));
                copy_rest();
                return;
            }
        }
    }
}

/* Skips count bytes from the start (by seeking where the input allows it), then copies. */
void from_start_chars()
{
    if (tl.count > 0) {
        struct stat st;
        int chardev = fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
        if (!tl.seekable || chardev) {
            long long left = tl.count;
            while (left > 0) {
                std::size_t want = left < static_cast<long long>(tail_piece)
                                       ? static_cast<std::size_t>(left)
                                       : tail_piece;
                ssize_t n = read(0, tail_buf, want);
                if (n <= 0)
                    return;
                left -= n;
            }
        } else if (lseek(0, static_cast<off_t>(tl.count), SEEK_SET) < 0) {
            return;
        }
    }
    copy_rest();
}

/* Counts from the end; returns 1 when the input was handled in full (reverse mode). */
int from_end()
{
    if (tl.seekable) {
        struct stat st;
        if (fstat(0, &st) == 0) {
            long long window = static_cast<long long>(tail_window);
            if (tl.unit == tail_unit::CHARS && tl.count < window)
                window = tl.count;
            if (st.st_size > window)
                (void)lseek(0, static_cast<off_t>(-window), SEEK_END);
        }
        if (tl.unit == tail_unit::CHARS) {
            copy_rest();
            return 0;
        }
    }
    tail_fill_ring();
    if (tl.unit == tail_unit::CHARS) {
        tail_ring_chars();
        return 0;
    }
    if (tl.reverse) {
        tail_ring_reverse();
        return 1;
    }
    tail_ring_lines();
    return 0;
}

/* Reports a usage error and prints the usage text as an action line. */
void usage()
{
    pfmt(stderr, MM_ERROR, ":1:Incorrect usage\n");
    pfmt(stderr, MM_ACTION,
         ":401:Usage:\ttail [+/-[n][lbc][f]] [file]\n\t\t\ttail [+/-[n][l][r|f]] [file]\n");
}

} // namespace

int tail_options(const char *arg)
{
    int plus = arg[0] == '+';
    tl.fromend = !plus;
    tl.count = -1;
    tl.unit = tail_unit::UNSET;
    const char *p = arg + 1;
    if (*p >= '0' && *p <= '9') {
        tl.count = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            tl.count = tl.count * 10 + (*p - '0');
            if (tl.count > tail_count_max)
                tl.count = tail_count_max;
        }
    }
    for (; *p != '\0'; p++) {
        switch (*p) {
        case 'l':
            if (tl.unit == tail_unit::LINES)
                return 0;
            tl.unit = tail_unit::LINES;
            break;
        case 'b':
            if (tl.unit != tail_unit::UNSET)
                return 0;
            tl.count = (tl.count < 0 ? 10 : tl.count) * static_cast<long long>(tail_block);
            if (tl.count > tail_count_max)
                tl.count = tail_count_max;
            tl.unit = tail_unit::CHARS;
            break;
        case 'c':
            if (tl.unit != tail_unit::UNSET)
                return 0;
            tl.unit = tail_unit::CHARS;
            break;
        case 'f':
            tl.follow = 1;
            break;
        case 'r':
            if (tl.unit == tail_unit::CHARS)
                return 0;
            tl.reverse = 1;
            tl.fromend = 1;
            tl.unit = tail_unit::LINES;
            if (tl.count < 0)
                tl.count = tail_reverse_all;
            else if (plus && tl.count < tail_count_max)
                tl.count++;
            break;
        default:
            return 0;
        }
    }
    if (tl.count < 0)
        tl.count = 10;
    if (plus && !tl.reverse && tl.count > 0)
        tl.count--;
    if (tl.unit == tail_unit::UNSET)
        tl.unit = tail_unit::LINES;
    if (tl.reverse)
        tl.follow = 0;
    return 1;
}

void tail_fill_ring()
{
    for (;;) {
        ssize_t n = read(0, tail_buf + tl.fill, tail_bufsize - tl.fill);
        if (n <= 0)
            return;
        tl.fill += static_cast<std::size_t>(n);
        if (tl.fill >= tail_bufsize) {
            tl.fill = 0;
            tl.wrapped = 1;
        }
    }
}

void tail_ring_chars()
{
    std::size_t len = ring_len();
    std::size_t n =
        tl.count < static_cast<long long>(len) ? static_cast<std::size_t>(tl.count) : len;
    ring_print(len - n, len);
}

void tail_ring_lines()
{
    std::size_t len = ring_len();
    if (len == 0)
        return;
    /* The bytes after the last newline are line 0, so count + 1 newlines are looked for. */
    long long need = tl.count + 1;
    for (std::size_t i = len; i > 0; i--) {
        if (ring_at(i - 1) == '\n' && --need == 0) {
            ring_print(i, len);
            return;
        }
    }
    if (!tl.wrapped) {
        ring_print(0, len);
        return;
    }
    /* The window's first line is whole only if the byte before it, the oldest, is a newline. */
    if (tail_buf[tl.fill] == '\n') {
        ring_print(0, len);
        return;
    }
    for (std::size_t i = 0; i < len; i++) {
        if (ring_at(i) == '\n') {
            ring_print(i + 1, len);
            return;
        }
    }
    ring_print(0, len);
}

void tail_ring_reverse()
{
    std::size_t len = ring_len();
    if (len == 0)
        return;
    /* An unterminated last line is printed with the newline it lacks. */
    int unterminated = ring_at(len - 1) != '\n';
    long long left = tl.count;
    std::size_t end = len; /* one past the newline that ends the line being looked for */
    for (std::size_t i = len - 1; i > 0 && left > 0; i--) {
        if (ring_at(i - 1) == '\n') {
            reverse_line(i, end, unterminated && end == len);
            end = i;
            left--;
        }
    }
    if (left > 0)
        reverse_line(0, end, unterminated && end == len);
}

int tail_main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    setcat("uxcore");
    (void)setlabel("UX:tail");
    tl = {};
    tl.out = 1;

    const char *opts = "-10l";
    int next = 1;
    if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '+')) {
        opts = argv[1];
        next = 2;
    }
    if (!tail_options(opts)) {
        usage();
        return 2;
    }

    if (next < argc) {
        const char *file = argv[next];
        close(0);
        int fd = open(file, O_RDONLY | O_NOCTTY);
        if (fd < 0) {
            pfmt(stderr, MM_ERROR, ":92:Cannot open %s: %s\n", file, strerror(errno));
            return 2;
        }
        if (fd != 0) {
            (void)dup2(fd, 0);
            close(fd);
        }
        /* A directory opens read-only, but it has no bytes to copy. */
        struct stat st;
        if (fstat(0, &st) == 0 && S_ISDIR(st.st_mode)) {
            pfmt(stderr, MM_ERROR, ":92:Cannot open %s: %s\n", file, strerror(EISDIR));
            return 2;
        }
    }
    /* Only standard input left as it came can be a pipe that is never followed. */
    errno = 0;
    tl.seekable = lseek(0, 0, SEEK_CUR) >= 0;
    tl.ispipe = next >= argc && !tl.seekable && errno == ESPIPE;

    if (!tl.fromend) {
        if (tl.unit == tail_unit::CHARS)
            from_start_chars();
        else
            from_start_lines();
    } else if (tl.count > 0) {
        if (from_end())
            return 0;
    } else if (tl.follow && tl.seekable) {
        /* Nothing of the present contents is wanted: follow from the end. */
        (void)lseek(0, 0, SEEK_END);
    }

    if (!tl.follow || tl.ispipe)
        return 0;
    follow_forever();
}
