// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/msgcat.cpp -- message catalogs without catalog files.
 *
 * State: the selected catalog name and label, process-wide.  A message is
 * built on the stack (or, when longer than the stack area, in one heap area
 * freed at once) and written with one write(2) on the stream's descriptor
 * after the stream has been flushed.
 */
#include "platform/msgcat.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

inline constexpr std::size_t catalog_max = 64; /* catalog names are short file names */
inline constexpr std::size_t label_max = 24;   /* "UX:" and a command name */
inline constexpr std::size_t stack_msg = 4096; /* one path and an error text fit on the stack */
inline constexpr long severity_mask = 0xff;    /* the severity field of the flags */

char catalog[catalog_max + 1];
char label[label_max + 1];

/* The text after the message id: everything after the second colon, if there are two. */
const char *skip_id(const char *format)
{
    const char *first = std::strchr(format, ':');
    if (first == nullptr)
        return format;
    const char *second = std::strchr(first + 1, ':');
    return second ? second + 1 : format;
}

/*
 * vsnprintf over the message text.  The text is the caller's checked format
 * with its id cut off, so compilers cannot see it as a literal.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int format_text(char *buf, std::size_t size, const char *text, va_list ap)
{
    return std::vsnprintf(buf, size, text, ap);
}
#pragma GCC diagnostic pop

/* The severity word of the flags; an action line says "TO FIX" whatever its severity. */
const char *severity(long flags)
{
    if (flags & MM_ACTION)
        return "TO FIX";
    switch (flags & severity_mask) {
    case MM_HALT:
        return "HALT";
    case MM_WARNING:
        return "WARNING";
    case MM_INFO:
        return "INFO";
    default:
        return "ERROR";
    }
}

/* Writes all of buf, restarting after signals; -1 on failure. */
int write_all(int fd, const char *buf, std::size_t len)
{
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(done);
}

} // namespace

const char *setcat(const char *name)
{
    if (name == nullptr || std::strlen(name) > catalog_max)
        return nullptr;
    std::strcpy(catalog, name);
    return catalog;
}

int setlabel(const char *name)
{
    if (name == nullptr) {
        label[0] = '\0';
        return 0;
    }
    if (std::strlen(name) > label_max)
        return -1;
    std::strcpy(label, name);
    return 0;
}

int pfmt(std::FILE *stream, long flags, const char *format, ...)
{
    char head[label_max + 16];
    int hlen = 0;
    if (!(flags & MM_NOSTD)) {
        hlen = label[0] ? std::snprintf(head, sizeof head, "%s: %s: ", label, severity(flags))
                        : std::snprintf(head, sizeof head, "%s: ", severity(flags));
    }
    const char *text = skip_id(format);

    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    char local[stack_msg];
    int tlen = format_text(local, sizeof local, text, ap);
    va_end(ap);
    if (tlen < 0) {
        va_end(again);
        return -1;
    }

    char *msg = local;
    char *heap = nullptr;
    std::size_t total = static_cast<std::size_t>(hlen) + static_cast<std::size_t>(tlen);
    if (total >= sizeof local) {
        heap = static_cast<char *>(std::malloc(total + 1));
        if (heap == nullptr) {
            va_end(again);
            return -1;
        }
        format_text(heap + hlen, static_cast<std::size_t>(tlen) + 1, text, again);
        msg = heap;
    } else {
        std::memmove(local + hlen, local, static_cast<std::size_t>(tlen) + 1);
    }
    va_end(again);
    std::memcpy(msg, head, static_cast<std::size_t>(hlen));

    std::fflush(stream);
    int rc = write_all(fileno(stream), msg, total);
    std::free(heap);
    return rc;
}

const char *gettxt(const char * /*id*/, const char *dflt)
{
    return dflt;
}
