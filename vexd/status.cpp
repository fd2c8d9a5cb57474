// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/status.cpp -- the answer to a status request.
 *
 * The drive's status comes from the remote's status command as raw bytes of
 * the remote system's own status structure.  Only one layout is known: that
 * of Linux on x86-64 (five 64-bit fields, then the file and block numbers as
 * 32-bit ones, 48 bytes, little-endian), for units of vendor "linux"; it is
 * read byte by byte, so the daemon's own byte order does not matter.  For
 * any other vendor, or when the remote refuses, the text says why the
 * drive's status is not available.  Texts from the remote are shown with
 * anything but printable ASCII replaced, since they reach a terminal.
 */
#include "vexd/status.h"

#include "vexd/client_proto.h"
#include "vexd/errmap.h"
#include "vexd/rmt_link.h"
#include "vexd/session.h"
#include "vexd/transaction.h"
#include "vexd/xfer.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

inline constexpr std::size_t linux_status_len = 48; /* struct mtget, x86-64 */
inline constexpr const char *linux_vendor = "linux";

/* The status text being composed. */
struct status_text {
    char text[vex_status_text_max]; /* the lines so far, NUL-terminated */
    std::size_t len;                /* their length */
};

static void add(status_text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Appends one formatted line; a line that would not fit is left out (the
 * lines are bounded far below the area). */
static void add(status_text *t, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(t->text + t->len, sizeof t->text - t->len, fmt, ap);
    va_end(ap);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof t->text - t->len)
        t->len += static_cast<std::size_t>(n);
    else
        t->text[t->len] = '\0';
}

/* A little-endian signed number of `width` bytes at p. */
static std::int64_t little(const unsigned char *p, int width)
{
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    if (width < 8 && (v & (std::uint64_t{1} << (width * 8 - 1))) != 0)
        v |= ~std::uint64_t{0} << (width * 8);
    return static_cast<std::int64_t>(v);
}

/* The drive's part when no status is available: the reason, printable. */
static void drive_none(status_text *t, int err, const char *why)
{
    char shown[128];
    std::size_t n = 0;
    for (const char *p = why; *p != '\0' && *p != '\n' && n + 1 < sizeof shown; ++p)
        shown[n++] = (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    shown[n] = '\0';
    add(t, "drive none\ndrive_error %d\ndrive_text %s\n", err, shown);
}

/* The drive's part from the remote's answer to "S". */
static void drive_part(status_text *t, const char *reply, const vexd_answer *answer,
                       const unsigned char *raw, std::size_t got)
{
    if (answer->status == 'E') {
        const char *nl = std::strchr(reply, '\n');
        drive_none(t, client_errno(vexd_clamp_int(answer->number)), nl ? nl + 1 : "");
        return;
    }
    if (std::strcmp(sess.remote_vendor, linux_vendor) != 0) {
        char why[96];
        std::snprintf(why, sizeof why, "no status layout known for vendor %s", sess.remote_vendor);
        drive_none(t, 0, why);
        return;
    }
    if (got != linux_status_len) {
        char why[96];
        std::snprintf(why, sizeof why, "status of %zu bytes, not the %zu of Linux", got,
                      linux_status_len);
        drive_none(t, 0, why);
        return;
    }
    add(t, "drive linux\n");
    static constexpr struct {
        const char *key;
        int offset;
        int width;
    } fields[] = {{"type", 0, 8},   {"resid", 8, 8},   {"dsreg", 16, 8}, {"gstat", 24, 8},
                  {"erreg", 32, 8}, {"fileno", 40, 4}, {"blkno", 44, 4}};
    for (const auto &f : fields)
        add(t, "%s %lld\n", f.key, static_cast<long long>(little(raw + f.offset, f.width)));
}

int check_status(vexd_cache_ctrl * /*e*/)
{
    if (!sess.device_open) {
        sess.reply_errno = vex_err_inval;
        return 0;
    }
    return 1;
}

int send_status()
{
    char reply[vexd_reply_area];
    vexd_answer answer;
    unsigned char raw[vexd_status_max];
    std::size_t got = 0;
    if (!rmtd_status(reply, &answer, raw, sizeof raw, &got)) {
        sess.reply_errno = vex_err_io;
        return 0;
    }
    status_text t = {};
    std::uint32_t rec = sess.record_size;
    add(&t, "pos %lld\nrecords %lld\n", static_cast<long long>(sess.pseudo_pos),
        static_cast<long long>(sess.pseudo_records));
    add(&t, "bot %d\nbof %d\neof %d\npast_eof %d\n", sess.pseudo_at_bot, sess.pseudo_at_bof,
        sess.pseudo_at_eof, sess.pseudo_past_eof);
    std::uint32_t held = sess.should_optimize && rec > 0 ? (sess.cache_size + rec - 1) / rec : 0;
    add(&t, "cache %d\ncached %u\nrecord_size %u\n", sess.should_optimize ? 1 : 0, held, rec);
    drive_part(&t, reply, &answer, raw, got);
    char head[vex_pkt_len];
    std::snprintf(head, sizeof head, "%s%zu\n", vex_reply_ok, t.len);
    if (!send_reply_data(head, t.text, t.len))
        abort_client("send_status");
    vexd_trace(0, "send_status () sent %s%s", head, t.text);
    return 1;
}
