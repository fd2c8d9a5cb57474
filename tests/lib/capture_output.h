// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/lib/capture_output.h -- what the code under test writes to standard
 * output or standard error, as a string.
 *
 * A begin points the descriptor (1 or 2) at an unnamed temporary file; the
 * matching end points it back and returns what arrived in between, both
 * through stdio's stream and by plain writes to the descriptor.  One capture
 * per descriptor at a time; a failed step fails the calling test.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace capture_output_detail {

struct capture {
    int saved = -1;            /* the real descriptor while a capture runs */
    std::FILE *file = nullptr; /* where the capture goes */
};

inline capture captures[3]; /* by descriptor: only 1 and 2 are used */

inline std::FILE *stream_of(int fd)
{
    return fd == 1 ? stdout : stderr;
}

inline void begin(int fd)
{
    capture &c = captures[fd];
    ASSERT_EQ(c.file, nullptr) << "descriptor " << fd << " is already captured";
    std::fflush(stream_of(fd));
    c.file = std::tmpfile();
    ASSERT_NE(c.file, nullptr);
    c.saved = dup(fd);
    ASSERT_GE(c.saved, 0);
    ASSERT_EQ(dup2(fileno(c.file), fd), fd);
}

inline std::string end(int fd)
{
    capture &c = captures[fd];
    std::string text;
    if (c.file == nullptr) {
        ADD_FAILURE() << "descriptor " << fd << " is not captured";
        return text;
    }
    std::fflush(stream_of(fd));
    EXPECT_EQ(dup2(c.saved, fd), fd);
    close(c.saved);
    c.saved = -1;
    std::rewind(c.file);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, c.file)) > 0)
        text.append(buf, n);
    std::fclose(c.file);
    c.file = nullptr;
    return text;
}

} // namespace capture_output_detail

/* Starts collecting standard error. */
inline void capture_stderr_begin()
{
    capture_output_detail::begin(2);
}

/* Stops collecting standard error; what was written since the begin. */
inline std::string capture_stderr_end()
{
    return capture_output_detail::end(2);
}

/* Starts collecting standard output. */
inline void capture_stdout_begin()
{
    capture_output_detail::begin(1);
}

/* Stops collecting standard output; what was written since the begin. */
inline std::string capture_stdout_end()
{
    return capture_output_detail::end(1);
}
