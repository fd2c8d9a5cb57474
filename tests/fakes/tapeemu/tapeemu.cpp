// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/tapeemu/tapeemu.cpp -- a magnetic tape drive behind an RMT server.
 *
 * Run without arguments it is the RMT server on the tape's host: it reads the
 * commands O, C, R, W and I on standard input and answers on standard output
 * with "A<n>\n" (followed by the data for a read) or "E<errno>\n<text>\n".
 * The tape lives in an image file named by the open command; it is loaded at
 * open and saved at close and at end of input.
 *
 * Tape semantics: a tape is data with file marks in it.  A read returns at
 * most the bytes left before the next mark; a read at a mark returns 0 and
 * moves past it; at the end of the data a read returns 0.  Writing data or
 * file marks truncates everything after the position.  Back space file stops
 * on the beginning-of-tape side of the last mark crossed and fails with EIO
 * when it reaches the beginning of the tape first.
 *
 * The status command S answers with the 48 bytes of Linux's tape status
 * structure on x86-64 (little-endian: type, residue, status register,
 * generic status, error register as 64-bit numbers, then the file and block
 * numbers as 32-bit ones): type 114, residue 0, the record size in the
 * status register, the generic bits for beginning of tape, just past a file
 * mark, end of data, write protection and on-line, error register 0, the
 * file number counted from 0 and the record number within the file.
 *
 * Errors are numbered as the test vendor numbers them: the host's number plus
 * 100 (EIO is 105), so that tests can see the daemon translate them.
 *
 * Test hooks, through the environment:
 *   TAPEEMU_LOG     file to which every command is appended, one line each,
 *                   newlines written as \n, write data noted as " +data N";
 *                   "<eof>" when the input has ended and the tape is saved.
 *   TAPEEMU_FAULTS  script of injected faults, one "N action [args]" a line:
 *                   the Nth command (counted from 1) gets
 *                     raw TEXT          TEXT (escapes \n \0 \s \xHH) as its reply;
 *                     rawdrop TEXT      TEXT, then the connection is closed;
 *                     rawdata TEXT K    TEXT and then K filler bytes;
 *                     error E           "E<E>\n<text>\n";
 *                     ack K             carried out, but acknowledged as K
 *                                       (a write stores at most K bytes; a
 *                                       read sends K bytes, data then filler);
 *                     drop              no reply: the connection is closed;
 *                     stall TEXT        TEXT (escapes as for raw), then nothing
 *                                       more: the server waits for the end of
 *                                       its input and exits.
 *                   A command that draws a fault is not carried out (but
 *                   "ack"); the data of a write is always consumed.
 *   TAPEEMU_RECSIZE record size for forward and back space record (1024).
 *   TAPEEMU_VENDOR_OFFSET  added to the host's error numbers (100; 0 gives
 *                   the host's own numbering).
 *   TAPEEMU_OPS     numbering of the tape operations it reads: "zu" (the
 *                   default: 0 file mark, 1 fsf, 2 bsf, 3 fsr, 4 bsr, 5 rewind,
 *                   6 off-line, 7 no-op) or "linux" (MTIOCTOP: 5 file mark,
 *                   1 fsf, 2 bsf, 3 fsr, 4 bsr, 6 rewind, 7 off-line, 8 no-op;
 *                   0, MTRESET, and every other number fail with EINVAL).
 *   TAPEEMU_ENDLESS when set, no image is used: the tape is one endless file
 *                   whose every 8-byte word holds its own byte offset
 *                   (little-endian), and writes are acknowledged and dropped;
 *                   back space file, rewind and off-line return to its start,
 *                   every other operation succeeds without moving.
 *
 * Image tools:
 *   tapeemu --make IMAGE [FILE|:mark]...  a tape of those files and marks
 *   tapeemu --files IMAGE FILE...         each file followed by one mark
 *   tapeemu --dump IMAGE DIR              DIR/0, DIR/1...: the data between marks
 *   tapeemu --list IMAGE                  "data N" and "mark" lines
 *
 * Image format: the line "TAPEEMU 1", then items: "D <n>\n" and n data bytes,
 * or "M\n" for a file mark.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

inline constexpr int vendor_offset_default = 100; /* test vendor number = host number + 100 */
inline constexpr std::size_t line_max = 4096;     /* longest command line accepted */
inline constexpr int fault_max = 256;             /* fault script lines kept */
inline constexpr long count_max = 256L << 20;     /* largest read or write honoured */

struct Fault {
    long n;           /* command number that draws it */
    char action[16];  /* raw, rawdata, error, ack, drop */
    std::string text; /* unescaped reply text of raw and rawdata */
    long arg;         /* filler count, error number or acknowledged count */
};

struct Tape {
    std::string image;       /* image file path; empty while closed */
    int writable;            /* opened for writing */
    int dirty;               /* changed since load */
    std::vector<char> data;  /* the bytes of the tape, marks removed */
    std::vector<long> marks; /* offsets of the file marks, ascending */
    long pos;                /* byte offset of the position */
    long past;               /* marks at pos already behind the position */
};

Tape tape;
Fault faults[fault_max];
int nfaults;
int log_fd = -1;
long recsize = 1024;
int vendor_offset = vendor_offset_default;
int linux_ops; /* operation numbers are Linux's MTIOCTOP codes */
int endless;   /* the endless generated tape */

/* Buffered standard input. */
char inbuf[65536];
std::size_t in_len, in_off;

/* Refills the input buffer when it is used up; 0 at end of input. */
int in_fill()
{
    if (in_off < in_len)
        return 1;
    ssize_t n;
    do
        n = read(0, inbuf, sizeof inbuf);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    in_len = static_cast<std::size_t>(n);
    in_off = 0;
    return 1;
}

int in_byte()
{
    if (!in_fill())
        return -1;
    return static_cast<unsigned char>(inbuf[in_off++]);
}

/* Reads exactly n bytes into dst; 0 at end of input. */
int in_bytes(char *dst, std::size_t n)
{
    while (n > 0) {
        if (!in_fill())
            return 0;
        std::size_t k = std::min(n, in_len - in_off);
        std::memcpy(dst, inbuf + in_off, k);
        dst += k;
        in_off += k;
        n -= k;
    }
    return 1;
}

/* Reads one line (newline kept) into s; 0 at end of input or an over-long line. */
int in_line(std::string &s)
{
    s.clear();
    for (;;) {
        int c = in_byte();
        if (c < 0)
            return 0;
        s.push_back(static_cast<char>(c));
        if (c == '\n')
            return 1;
        if (s.size() >= line_max)
            return 0;
    }
}

int write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return 0;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return 1;
}

/* Writes bytes with newlines as \n, backslashes doubled, other controls as \xHH. */
void escape_into(std::string &out, const std::string &s)
{
    for (unsigned char c : s) {
        char tmp[8];
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            std::snprintf(tmp, sizeof tmp, "\\x%02x", c);
            out += tmp;
        } else
            out.push_back(static_cast<char>(c));
    }
}

void log_line(const std::string &line)
{
    if (log_fd < 0)
        return;
    std::string l = line + "\n";
    (void)write_all(log_fd, l.data(), l.size());
}

std::string unescape(const char *s)
{
    std::string out;
    for (; *s; s++) {
        if (*s != '\\' || !s[1]) {
            out.push_back(*s);
            continue;
        }
        s++;
        switch (*s) {
        case 'n':
            out.push_back('\n');
            break;
        case '0':
            out.push_back('\0');
            break;
        case 's':
            out.push_back(' ');
            break;
        case 'x':
            if (s[1] && s[2]) {
                char hex[3] = {s[1], s[2], 0};
                out.push_back(static_cast<char>(std::strtol(hex, nullptr, 16)));
                s += 2;
            }
            break;
        default:
            out.push_back(*s);
            break;
        }
    }
    return out;
}

void load_faults(const char *path)
{
    FILE *f = std::fopen(path, "r");
    if (!f)
        return;
    char line[line_max];
    while (nfaults < fault_max && std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = 0;
        Fault &ft = faults[nfaults];
        char text[line_max] = "";
        int fields = std::sscanf(line, "%ld %15s", &ft.n, ft.action);
        if (fields != 2)
            continue;
        const char *rest = std::strstr(line, ft.action) + std::strlen(ft.action);
        while (*rest == ' ')
            rest++;
        ft.arg = 0;
        if (!std::strcmp(ft.action, "raw") || !std::strcmp(ft.action, "rawdrop") ||
            !std::strcmp(ft.action, "stall")) {
            ft.text = unescape(rest);
        } else if (!std::strcmp(ft.action, "rawdata")) {
            if (std::sscanf(rest, "%4095s %ld", text, &ft.arg) != 2)
                continue;
            ft.text = unescape(text);
        } else if (!std::strcmp(ft.action, "error") || !std::strcmp(ft.action, "ack")) {
            ft.arg = std::atol(rest);
        } else if (std::strcmp(ft.action, "drop") != 0) {
            continue;
        }
        nfaults++;
    }
    std::fclose(f);
}

const Fault *fault_for(long n)
{
    for (int i = 0; i < nfaults; i++)
        if (faults[i].n == n)
            return &faults[i];
    return nullptr;
}

/* ---- the image file ---- */

int load_image(const char *path, Tape &t)
{
    t.data.clear();
    t.marks.clear();
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return -errno;
    char head[32];
    int ok = std::fgets(head, sizeof head, f) && !std::strcmp(head, "TAPEEMU 1\n");
    int c;
    while (ok && (c = std::fgetc(f)) != EOF) {
        if (c == 'M' && std::fgetc(f) == '\n') {
            t.marks.push_back(static_cast<long>(t.data.size()));
            continue;
        }
        long n;
        if (c != 'D' || std::fscanf(f, " %ld", &n) != 1 || n < 0 || std::fgetc(f) != '\n') {
            ok = 0;
            break;
        }
        std::size_t old = t.data.size();
        t.data.resize(old + static_cast<std::size_t>(n));
        if (n > 0 && std::fread(t.data.data() + old, 1, static_cast<std::size_t>(n), f) !=
                         static_cast<std::size_t>(n))
            ok = 0;
    }
    std::fclose(f);
    return ok ? 0 : -EINVAL;
}

int save_image(const char *path, const Tape &t)
{
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return -errno;
    std::fputs("TAPEEMU 1\n", f);
    long at = 0;
    std::size_t mi = 0;
    long end = static_cast<long>(t.data.size());
    for (;;) {
        while (mi < t.marks.size() && t.marks[mi] == at) {
            std::fputs("M\n", f);
            mi++;
        }
        if (at == end)
            break;
        long next = mi < t.marks.size() ? t.marks[mi] : end;
        std::fprintf(f, "D %ld\n", next - at);
        std::fwrite(t.data.data() + at, 1, static_cast<std::size_t>(next - at), f);
        at = next;
    }
    int bad = std::ferror(f);
    if (std::fclose(f) != 0 || bad)
        return -EIO;
    struct stat st;
    if (stat(path, &st) == 0)
        (void)chmod(tmp.c_str(), st.st_mode & 07777);
    if (rename(tmp.c_str(), path) != 0)
        return -errno;
    return 0;
}

/* ---- tape positioning ---- */

long marks_at(long off)
{
    auto r = std::equal_range(tape.marks.begin(), tape.marks.end(), off);
    return static_cast<long>(r.second - r.first);
}

/* Offset of the first mark after `off`, or the end of the data. */
long next_mark_after(long off)
{
    auto it = std::upper_bound(tape.marks.begin(), tape.marks.end(), off);
    return it == tape.marks.end() ? static_cast<long>(tape.data.size()) : *it;
}

/* Start of the file that holds the bytes before `off`: the last mark before it. */
long file_start_before(long off)
{
    auto it = std::lower_bound(tape.marks.begin(), tape.marks.end(), off);
    return it == tape.marks.begin() ? 0 : *(it - 1);
}

/* Drops everything after the position: data beyond it and marks not yet passed. */
void truncate_here()
{
    tape.data.resize(static_cast<std::size_t>(tape.pos));
    auto first = std::lower_bound(tape.marks.begin(), tape.marks.end(), tape.pos);
    tape.marks.erase(first + tape.past, tape.marks.end());
    tape.dirty = 1;
}

/* Result of a tape step: 0 or a host errno. */
int fsf()
{
    if (tape.past < marks_at(tape.pos)) {
        tape.past++;
        return 0;
    }
    auto it = std::upper_bound(tape.marks.begin(), tape.marks.end(), tape.pos);
    if (it == tape.marks.end()) {
        tape.pos = static_cast<long>(tape.data.size());
        tape.past = marks_at(tape.pos);
        return EIO;
    }
    tape.pos = *it;
    tape.past = 1;
    return 0;
}

int bsf()
{
    if (tape.past > 0) {
        tape.past--;
        return 0;
    }
    auto it = std::lower_bound(tape.marks.begin(), tape.marks.end(), tape.pos);
    if (it == tape.marks.begin()) {
        tape.pos = 0;
        tape.past = 0;
        return EIO;
    }
    tape.pos = *(it - 1);
    tape.past = marks_at(tape.pos) - 1;
    return 0;
}

int fsr()
{
    if (tape.past < marks_at(tape.pos)) {
        tape.past++;
        return EIO;
    }
    long end = static_cast<long>(tape.data.size());
    if (tape.pos == end)
        return EIO;
    long fs = tape.marks.empty() ? 0 : file_start_before(tape.pos + 1);
    long q = next_mark_after(tape.pos);
    tape.pos = std::min(q, fs + ((tape.pos - fs) / recsize + 1) * recsize);
    tape.past = 0;
    return 0;
}

int bsr()
{
    if (tape.past > 0) {
        tape.past--;
        return EIO;
    }
    if (tape.pos == 0)
        return EIO;
    long fs = file_start_before(tape.pos);
    tape.pos = fs + ((tape.pos - fs - 1) / recsize) * recsize;
    tape.past = marks_at(tape.pos);
    return 0;
}

/* ---- status ---- */

inline constexpr std::size_t status_len = 48; /* struct mtget on x86-64 */
inline constexpr long status_type = 114;      /* a SCSI-2 drive's type number */
inline constexpr unsigned long gmt_eof = 0x80000000UL;
inline constexpr unsigned long gmt_bot = 0x40000000UL;
inline constexpr unsigned long gmt_eod = 0x08000000UL;
inline constexpr unsigned long gmt_wr_prot = 0x04000000UL;
inline constexpr unsigned long gmt_online = 0x01000000UL;

void put_little(char *p, unsigned long long v, int width)
{
    for (int i = 0; i < width; ++i, v >>= 8)
        p[i] = static_cast<char>(v & 0xff);
}

/* The status structure for the current position. */
void status_bytes(char *out)
{
    long fileno = 0;
    long blkno = 0;
    unsigned long gstat = gmt_online;
    if (!tape.writable)
        gstat |= gmt_wr_prot;
    if (endless) {
        blkno = tape.pos / recsize;
        if (tape.pos == 0)
            gstat |= gmt_bot;
    } else {
        auto before = std::lower_bound(tape.marks.begin(), tape.marks.end(), tape.pos);
        fileno = static_cast<long>(before - tape.marks.begin()) + tape.past;
        long fs = tape.past > 0 ? tape.pos : file_start_before(tape.pos);
        blkno = (tape.pos - fs) / recsize;
        if (tape.pos == 0 && tape.past == 0)
            gstat |= gmt_bot;
        if (tape.past > 0)
            gstat |= gmt_eof;
        if (tape.pos == static_cast<long>(tape.data.size()) && tape.past == marks_at(tape.pos))
            gstat |= gmt_eod;
    }
    std::memset(out, 0, status_len);
    put_little(out + 0, status_type, 8);
    put_little(out + 16, static_cast<unsigned long long>(recsize) & 0xffffff, 8);
    put_little(out + 24, gstat, 8);
    put_little(out + 40, static_cast<unsigned long long>(fileno), 4);
    put_little(out + 44, static_cast<unsigned long long>(blkno), 4);
}

/* ---- replies ---- */

int reply_ok(long n, const char *data = nullptr, std::size_t len = 0)
{
    char head[32];
    int hl = std::snprintf(head, sizeof head, "A%ld\n", n);
    std::string out(head, static_cast<std::size_t>(hl));
    if (len > 0)
        out.append(data, len);
    return write_all(1, out.data(), out.size());
}

int reply_err(int host_errno)
{
    char head[256];
    int hl = std::snprintf(head, sizeof head, "E%d\n%s\n", host_errno + vendor_offset,
                           std::strerror(host_errno));
    return write_all(1, head, static_cast<std::size_t>(hl));
}

void close_tape()
{
    if (!tape.image.empty() && tape.dirty)
        (void)save_image(tape.image.c_str(), tape);
    tape.image.clear();
    tape.dirty = 0;
}

/* Carries out one tape operation; 0 or a host errno.  The reply, whose
 * count is always 0, is sent by the caller. */
int do_ioctl(long op, long count)
{
    if (count < 0)
        return EINVAL;
    int e = 0;
    switch (op) {
    case 0:
        if (!tape.writable)
            return EACCES;
        truncate_here();
        for (long i = 0; i < count; i++)
            tape.marks.push_back(tape.pos);
        tape.past += count;
        return 0;
    case 1:
        for (long i = 0; i < count && !e; i++)
            e = fsf();
        return e;
    case 2:
        for (long i = 0; i < count && !e; i++)
            e = bsf();
        return e;
    case 3:
        for (long i = 0; i < count && !e; i++)
            e = fsr();
        return e;
    case 4:
        for (long i = 0; i < count && !e; i++)
            e = bsr();
        return e;
    case 5:
    case 6:
        tape.pos = 0;
        tape.past = 0;
        return 0;
    case 7:
        return 0;
    default:
        return EINVAL;
    }
}

/* Turns a Linux MTIOCTOP code into the emulator's own operation number;
 * 0, or EINVAL for a code it does not serve (MTRESET among them). */
int from_linux_op(long *op)
{
    static const long own[] = {-1, 1, 2, 3, 4, 0, 5, 6, 7}; /* index: Linux code */
    if (*op < 0 || *op >= static_cast<long>(sizeof own / sizeof own[0]) || own[*op] < 0)
        return EINVAL;
    *op = own[*op];
    return 0;
}

/* Fills dst with the n bytes of the endless tape from offset `from`: each
 * 8-byte word holds its own offset, little-endian. */
void generate(char *dst, long from, long n)
{
    long i = 0;
    for (; i < n && (from + i) % 8 != 0; i++) {
        long off = from + i;
        auto word = static_cast<unsigned long>(off - off % 8);
        dst[i] = static_cast<char>((word >> (8 * (off % 8))) & 0xff);
    }
    for (; i + 8 <= n; i += 8) {
        auto word = static_cast<unsigned long>(from + i);
        std::memcpy(dst + i, &word, 8); /* the host is little-endian */
    }
    for (; i < n; i++) {
        long off = from + i;
        auto word = static_cast<unsigned long>(off - off % 8);
        dst[i] = static_cast<char>((word >> (8 * (off % 8))) & 0xff);
    }
}

/* Parses a signed decimal line as the RMT server does; 0 when malformed. */
int parse_num(const std::string &line, long *v)
{
    char *end;
    errno = 0;
    *v = std::strtol(line.c_str(), &end, 10);
    return errno == 0 && end != line.c_str() && *end == '\n';
}

int serve()
{
    std::signal(SIGPIPE, SIG_IGN);
    const char *lp = std::getenv("TAPEEMU_LOG");
    if (lp && *lp)
        log_fd = open(lp, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char *fp = std::getenv("TAPEEMU_FAULTS");
    if (fp && *fp)
        load_faults(fp);
    const char *rs = std::getenv("TAPEEMU_RECSIZE");
    if (rs && std::atol(rs) > 0)
        recsize = std::atol(rs);
    const char *vo = std::getenv("TAPEEMU_VENDOR_OFFSET");
    if (vo && *vo)
        vendor_offset = std::atoi(vo);
    const char *ops = std::getenv("TAPEEMU_OPS");
    linux_ops = ops && std::strcmp(ops, "linux") == 0;
    const char *en = std::getenv("TAPEEMU_ENDLESS");
    endless = en && *en;

    std::vector<char> buf;
    std::string l1, l2;
    for (long cmdno = 1;; cmdno++) {
        int c = in_byte();
        if (c < 0)
            break;
        std::string logged(1, static_cast<char>(c));
        int lines = (c == 'O' || c == 'I') ? 2 : 1;
        int ok = in_line(l1) && (lines == 1 || in_line(l2));
        logged += l1;
        if (lines == 2)
            logged += l2;
        if (!ok) {
            std::string e;
            escape_into(e, logged);
            log_line(e);
            break;
        }
        long wcount = 0;
        int wvalid = c == 'W' && parse_num(l1, &wcount) && wcount >= 0 && wcount <= count_max;
        std::string entry;
        escape_into(entry, logged);
        if (wvalid)
            entry += " +data " + std::to_string(wcount);
        log_line(entry);
        if (wvalid) {
            buf.resize(static_cast<std::size_t>(wcount));
            if (!in_bytes(buf.data(), buf.size()))
                break;
        }

        const Fault *ft = fault_for(cmdno);
        long ack = -1;
        if (ft) {
            if (!std::strcmp(ft->action, "drop"))
                break;
            if (!std::strcmp(ft->action, "stall")) {
                if (!write_all(1, ft->text.data(), ft->text.size()))
                    break;
                while (in_byte() >= 0)
                    in_off = in_len;
                break;
            }
            if (!std::strcmp(ft->action, "raw") || !std::strcmp(ft->action, "rawdrop")) {
                if (!write_all(1, ft->text.data(), ft->text.size()) ||
                    !std::strcmp(ft->action, "rawdrop"))
                    break;
                continue;
            }
            if (!std::strcmp(ft->action, "rawdata")) {
                std::string out = ft->text;
                out.append(static_cast<std::size_t>(std::max(0L, ft->arg)), 'Z');
                if (!write_all(1, out.data(), out.size()))
                    break;
                continue;
            }
            if (!std::strcmp(ft->action, "error")) {
                char head[128];
                int hl = std::snprintf(head, sizeof head, "E%ld\ninjected error\n", ft->arg);
                if (!write_all(1, head, static_cast<std::size_t>(hl)))
                    break;
                continue;
            }
            ack = ft->arg;
        }

        int sent = 1;
        long n = 0, op = 0;
        switch (c) {
        case 'O': {
            close_tape();
            std::string dev = l1.substr(0, l1.size() - 1);
            long mode;
            if (dev.empty() || !parse_num(l2, &mode)) {
                sent = reply_err(EINVAL);
                break;
            }
            if (endless) {
                tape.image = dev;
                tape.writable = (mode & O_ACCMODE) != O_RDONLY;
                tape.pos = 0;
                sent = reply_ok(0);
                break;
            }
            int r = load_image(dev.c_str(), tape);
            if (r == -ENOENT && (mode & O_CREAT)) {
                r = 0;
                tape.dirty = 1;
            }
            if (r == 0 && (mode & O_TRUNC) && (mode & O_ACCMODE) != O_RDONLY) {
                tape.data.clear();
                tape.marks.clear();
                tape.dirty = 1;
            }
            if (r < 0) {
                sent = reply_err(r == -EINVAL ? EIO : -r);
                break;
            }
            if ((mode & O_ACCMODE) != O_RDONLY && access(dev.c_str(), W_OK) != 0 &&
                access(dev.c_str(), F_OK) == 0) {
                sent = reply_err(EACCES);
                break;
            }
            tape.image = dev;
            tape.writable = (mode & O_ACCMODE) != O_RDONLY;
            tape.pos = 0;
            tape.past = 0;
            sent = reply_ok(0);
            break;
        }
        case 'C':
            if (tape.image.empty()) {
                sent = reply_err(EBADF);
                break;
            }
            close_tape();
            sent = reply_ok(0);
            break;
        case 'R': {
            if (tape.image.empty()) {
                sent = reply_err(EBADF);
                break;
            }
            if (!parse_num(l1, &n) || n < 0 || n > count_max) {
                sent = reply_err(EINVAL);
                break;
            }
            long got = 0;
            if (endless) {
                buf.resize(static_cast<std::size_t>(n));
                generate(buf.data(), tape.pos, n);
                tape.pos += n;
                sent = reply_ok(n, buf.data(), static_cast<std::size_t>(n));
                break;
            }
            if (n > 0) {
                if (tape.past < marks_at(tape.pos)) {
                    tape.past++;
                } else {
                    long q = next_mark_after(tape.pos);
                    got = std::min(n, q - tape.pos);
                    if (got > 0) {
                        tape.pos += got;
                        tape.past = 0;
                    }
                }
            }
            long announce = ack >= 0 ? ack : got;
            buf.assign(static_cast<std::size_t>(std::max(announce, got)), 'Z');
            if (got > 0)
                std::memcpy(buf.data(), tape.data.data() + tape.pos - got,
                            static_cast<std::size_t>(got));
            sent = reply_ok(announce, buf.data(), static_cast<std::size_t>(announce));
            break;
        }
        case 'W': {
            if (tape.image.empty()) {
                sent = reply_err(EBADF);
                break;
            }
            if (!wvalid) {
                sent = reply_err(EINVAL);
                break;
            }
            if (!tape.writable) {
                sent = reply_err(EBADF);
                break;
            }
            if (endless) {
                tape.pos += wcount;
                sent = reply_ok(wcount);
                break;
            }
            long store = ack >= 0 ? std::min(ack, wcount) : wcount;
            truncate_here();
            if (store > 0)
                tape.data.insert(tape.data.end(), buf.begin(), buf.begin() + store);
            tape.pos += store;
            tape.past = 0;
            sent = reply_ok(ack >= 0 ? ack : wcount);
            break;
        }
        case 'I': {
            if (tape.image.empty()) {
                sent = reply_err(EBADF);
                break;
            }
            long count;
            if (!parse_num(l1, &op) || !parse_num(l2, &count)) {
                sent = reply_err(EINVAL);
                break;
            }
            int e = linux_ops ? from_linux_op(&op) : 0;
            if (!e && endless) {
                /* One endless file: back to its start, or nothing. */
                if (op == 2 || op == 5 || op == 6)
                    tape.pos = 0;
            } else if (!e) {
                e = do_ioctl(op, count);
            }
            sent = e ? reply_err(e) : reply_ok(ack >= 0 ? ack : 0);
            break;
        }
        case 'S': {
            if (tape.image.empty()) {
                sent = reply_err(EBADF);
                break;
            }
            char st[status_len];
            status_bytes(st);
            sent = reply_ok(static_cast<long>(status_len), st, status_len);
            break;
        }
        default:
            sent = reply_err(EINVAL);
            break;
        }
        if (!sent)
            break;
    }
    /* The tape is saved before "<eof>" is logged, so a test that has seen
     * the end of the input reads the image as it was left. */
    close_tape();
    log_line("<eof>");
    return 0;
}

/* ---- image tools ---- */

int read_file(const char *path, std::vector<char> &out)
{
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        return 0;
    }
    char chunk[65536];
    std::size_t k;
    while ((k = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + k);
    std::fclose(f);
    return 1;
}

int make_image(int argc, char **argv, int mark_each)
{
    Tape t{};
    for (int i = 3; i < argc; i++) {
        if (!mark_each && !std::strcmp(argv[i], ":mark")) {
            t.marks.push_back(static_cast<long>(t.data.size()));
            continue;
        }
        if (!read_file(argv[i], t.data))
            return 1;
        if (mark_each)
            t.marks.push_back(static_cast<long>(t.data.size()));
    }
    int r = save_image(argv[2], t);
    if (r < 0) {
        std::fprintf(stderr, "tapeemu: %s: %s\n", argv[2], std::strerror(-r));
        return 1;
    }
    return 0;
}

int dump_image(const char *image, const char *dir, int list_only)
{
    Tape t{};
    int r = load_image(image, t);
    if (r < 0) {
        std::fprintf(stderr, "tapeemu: %s: %s\n", image,
                     r == -EINVAL ? "not a tape image" : std::strerror(-r));
        return 1;
    }
    long at = 0, end = static_cast<long>(t.data.size());
    std::size_t mi = 0;
    int fileno = 0;
    for (;;) {
        long next = mi < t.marks.size() ? t.marks[mi] : end;
        if (list_only) {
            if (next > at)
                std::printf("data %ld\n", next - at);
        } else {
            char path[4096];
            std::snprintf(path, sizeof path, "%s/%d", dir, fileno);
            FILE *f = std::fopen(path, "wb");
            if (!f) {
                std::perror(path);
                return 1;
            }
            std::fwrite(t.data.data() + at, 1, static_cast<std::size_t>(next - at), f);
            std::fclose(f);
        }
        fileno++;
        at = next;
        if (mi == t.marks.size())
            break;
        if (list_only)
            std::printf("mark\n");
        mi++;
    }
    return 0;
}

int usage()
{
    std::fputs("usage: tapeemu                           (RMT server on stdin/stdout)\n"
               "       tapeemu --make IMAGE [FILE|:mark]...\n"
               "       tapeemu --files IMAGE FILE...\n"
               "       tapeemu --dump IMAGE DIR\n"
               "       tapeemu --list IMAGE\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 1)
        return serve();
    if (argc >= 3 && !std::strcmp(argv[1], "--make"))
        return make_image(argc, argv, 0);
    if (argc >= 3 && !std::strcmp(argv[1], "--files"))
        return make_image(argc, argv, 1);
    if (argc == 4 && !std::strcmp(argv[1], "--dump"))
        return dump_image(argv[2], argv[3], 0);
    if (argc == 3 && !std::strcmp(argv[1], "--list"))
        return dump_image(argv[2], nullptr, 1);
    return usage();
}
