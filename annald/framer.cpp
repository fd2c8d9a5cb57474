// SPDX-License-Identifier: BSD-2-Clause
/*
 * annald/framer.cpp -- octet-counted and newline-ended frames of a stream.
 *
 * The choice between the two forms is made afresh for every frame, from its
 * first byte, so a sender may mix them.  An octet count announcing more than
 * FRAMEMAX is refused at once, before its message arrives; a newline-ended
 * frame is refused once FRAMEMAX bytes came without a newline.  Beyond the
 * obvious reading: a frame beginning with a blank is taken as a count with
 * no digits and refused, since no message begins that way and the stream is
 * then most likely cut at the wrong place.
 */
#include "annald/framer.h"

#include <cstring>

namespace {

[[nodiscard]] bool isdigitc(char c)
{
    return c >= '0' && c <= '9';
}

/* Length of the message `p`, `n` bytes, without one closing line end. */
std::size_t withoutlineend(const char *p, std::size_t n)
{
    if (n > 0 && p[n - 1] == '\n')
        n--;
    if (n > 0 && p[n - 1] == '\r')
        n--;
    return n;
}

} // namespace

void framereset(framer *f)
{
    f->start = 0;
    f->len = 0;
}

char *frameroom(framer *f, std::size_t *room)
{
    if (f->start == f->len) {
        f->start = 0;
        f->len = 0;
    } else if (f->start > 0) {
        std::memmove(f->buf, f->buf + f->start, f->len - f->start);
        f->len -= f->start;
        f->start = 0;
    }
    /* Never full: the framer refuses a frame before it outgrows half the buffer. */
    *room = FRAMEBUF - f->len;
    return f->buf + f->len;
}

void framefed(framer *f, std::size_t n)
{
    f->len += n;
}

framestatus framenext(framer *f, const char **msg, std::size_t *len)
{
    while (f->start < f->len && (f->buf[f->start] == '\n' || f->buf[f->start] == '\r'))
        f->start++;
    const char *p = f->buf + f->start;
    const std::size_t avail = f->len - f->start;
    if (avail == 0)
        return framestatus::MORE;

    if (isdigitc(p[0])) {
        if (p[0] == '0')
            return framestatus::BADLEN;
        std::size_t n = 0;
        std::size_t d = 0;
        while (d < avail && isdigitc(p[d])) {
            n = n * 10 + static_cast<std::size_t>(p[d] - '0');
            d++;
            if (d > FRAMELENMAX || n > FRAMEMAX)
                return framestatus::TOOLONG;
        }
        if (d == avail)
            return framestatus::MORE;
        if (p[d] != ' ')
            return framestatus::BADLEN;
        if (avail - d - 1 < n)
            return framestatus::MORE;
        *msg = p + d + 1;
        *len = withoutlineend(p + d + 1, n);
        f->start += d + 1 + n;
        return framestatus::FRAME;
    }
    if (p[0] == ' ')
        return framestatus::BADLEN;

    const std::size_t look = avail < FRAMEMAX + 2 ? avail : FRAMEMAX + 2;
    const void *nl = std::memchr(p, '\n', look);
    if (nl == nullptr)
        return avail > FRAMEMAX + 1 ? framestatus::TOOLONG : framestatus::MORE;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char *>(nl) - p) + 1;
    const std::size_t n = withoutlineend(p, end);
    if (n > FRAMEMAX)
        return framestatus::TOOLONG;
    *msg = p;
    *len = n;
    f->start += end;
    return framestatus::FRAME;
}

bool framepartial(const framer *f)
{
    for (std::size_t i = f->start; i < f->len; i++)
        if (f->buf[i] != '\n' && f->buf[i] != '\r')
            return true;
    return false;
}
