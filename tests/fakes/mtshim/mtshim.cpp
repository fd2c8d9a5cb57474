// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/mtshim/mtshim.cpp -- a preload library that lets a real RMT
 * server run tape operations on a plain file.
 *
 * On a plain file every MTIOCTOP ioctl fails with ENOTTY, so a test cannot
 * see which operation the server was asked for.  Preloaded into the server
 * (LD_PRELOAD), this library takes every MTIOCTOP request itself: it appends
 * "op N count M" to the file named by MTSHIM_LOG and reports success.  It
 * answers every MTIOCGET request (the server's status command) too, with
 * the fixed status below, and appends "status" to the log.  The plain file
 * is one tape file: back space file, rewind and off-line move to its start,
 * every other operation leaves the position alone.  All other ioctl
 * requests go to the C library.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/mtio.h>
#include <unistd.h>

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

void log_op(const struct mtop *op)
{
    const char *path = std::getenv("MTSHIM_LOG");
    if (path == nullptr || *path == '\0')
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[64];
    int n = std::snprintf(line, sizeof line, "op %d count %d\n", op->mt_op, op->mt_count);
    if (n > 0)
        (void)!write(fd, line, static_cast<std::size_t>(n));
    close(fd);
}

/* The status every MTIOCGET gets: a SCSI-2 drive with 1024-byte blocks at
 * density 0x25, on-line just past a file mark, in file 3 at block 17. */
void fill_status(struct mtget *st)
{
    std::memset(st, 0, sizeof *st);
    st->mt_type = MT_ISSCSI2;
    st->mt_resid = 0;
    st->mt_dsreg = (0x25L << MT_ST_DENSITY_SHIFT) | 1024;
    st->mt_gstat = static_cast<long>(GMT_ONLINE(~0UL) | GMT_EOF(~0UL));
    st->mt_erreg = 0;
    st->mt_fileno = 3;
    st->mt_blkno = 17;
}

void log_text(const char *text)
{
    const char *path = std::getenv("MTSHIM_LOG");
    if (path == nullptr || *path == '\0')
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!write(fd, text, std::strlen(text));
    close(fd);
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == MTIOCTOP) {
        const auto *op = static_cast<const struct mtop *>(arg);
        log_op(op);
        if (op->mt_op == MTBSF || op->mt_op == MTREW || op->mt_op == MTOFFL)
            (void)lseek(fd, 0, SEEK_SET);
        return 0;
    }
    if (request == MTIOCGET) {
        fill_status(static_cast<struct mtget *>(arg));
        log_text("status\n");
        return 0;
    }
    static ioctl_fn real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return real ? real(fd, request, arg) : -1;
}
