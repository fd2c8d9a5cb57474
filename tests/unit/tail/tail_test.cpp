// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/tail/tail_test.cpp -- tail's option grammar and the ring scans:
 * lines, characters and reverse order, before and after the ring wraps, with
 * printed stretches that cross the ring's end.
 */
#include "tail/tail.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

struct OptCase {
    const char *arg;
    int ok;
    int fromend = 0;
    long long count = 0;
    tail_unit unit = tail_unit::UNSET;
    int reverse = 0, follow = 0;
};

TEST(TailOptions, GrammarDefaultsAndRejections)
{
    const auto L = tail_unit::LINES;
    const auto C = tail_unit::CHARS;
    const OptCase cases[] = {
        {"-", 1, 1, 10, L, 0, 0},
        {"+", 1, 0, 9, L, 0, 0},
        {"-10l", 1, 1, 10, L, 0, 0},
        {"+1", 1, 0, 0, L, 0, 0},
        {"+0", 1, 0, 0, L, 0, 0},
        {"-0", 1, 1, 0, L, 0, 0},
        {"-5c", 1, 1, 5, C, 0, 0},
        {"+5c", 1, 0, 4, C, 0, 0},
        {"-2b", 1, 1, 1024, C, 0, 0},
        {"-b", 1, 1, 5120, C, 0, 0},
        {"+2b", 1, 0, 1023, C, 0, 0},
        {"-5cl", 1, 1, 5, L, 0, 0},
        {"-f", 1, 1, 10, L, 0, 1},
        {"+3cf", 1, 0, 2, C, 0, 1},
        {"-r", 1, 1, tail_reverse_all, L, 1, 0},
        {"+r", 1, 1, tail_reverse_all, L, 1, 0},
        {"-3r", 1, 1, 3, L, 1, 0},
        {"+3r", 1, 1, 4, L, 1, 0},
        {"-5lr", 1, 1, 5, L, 1, 0},
        {"-5rf", 1, 1, 5, L, 1, 0},
        {"-5fr", 1, 1, 5, L, 1, 0},
        /* Counts beyond any file saturate instead of overflowing. */
        {"-99999999999999999999999", 1, 1, tail_count_max, L, 0, 0},
        {"+99999999999999b", 1, 0, tail_count_max - 1, C, 0, 0},
        {"-5lc", 0},
        {"-5ll", 0},
        {"-5rl", 0},
        {"-5cr", 0},
        {"-5br", 0},
        {"-5bc", 0},
        {"-5cb", 0},
        {"-5cc", 0},
        {"-5l3", 0},
        {"-x", 0},
        {"--", 0},
        {"-5 ", 0},
    };
    for (const OptCase &c : cases) {
        SCOPED_TRACE(c.arg);
        tl = {};
        int ok = tail_options(c.arg);
        ASSERT_EQ(ok, c.ok);
        if (!ok)
            continue;
        EXPECT_EQ(tl.fromend, c.fromend);
        EXPECT_EQ(tl.count, c.count);
        EXPECT_EQ(tl.unit, c.unit);
        EXPECT_EQ(tl.reverse, c.reverse);
        EXPECT_EQ(tl.follow, c.follow);
    }
}

/*
 * Feeds `input` to the ring through descriptor 0 and captures what a ring
 * printer writes.  A regular file answers every read in full, so the fill
 * position ends at the input's length modulo the ring size.
 */
class TailRing : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_stdin_ = dup(0);
        ASSERT_GE(saved_stdin_, 0);
    }
    void TearDown() override
    {
        dup2(saved_stdin_, 0);
        close(saved_stdin_);
    }

    std::string run(const std::string &input, long long count, void (*printer)())
    {
        FILE *in = std::tmpfile();
        FILE *out = std::tmpfile();
        EXPECT_TRUE(in && out);
        EXPECT_EQ(write(fileno(in), input.data(), input.size()),
                  static_cast<ssize_t>(input.size()));
        lseek(fileno(in), 0, SEEK_SET);
        dup2(fileno(in), 0);
        tl = {};
        tl.count = count;
        tl.out = fileno(out);
        tail_fill_ring();
        EXPECT_EQ(tl.wrapped, input.size() >= tail_bufsize ? 1 : 0);
        EXPECT_EQ(tl.fill, input.size() % tail_bufsize);
        printer();
        std::string got;
        lseek(fileno(out), 0, SEEK_SET);
        char chunk[4096];
        ssize_t n;
        while ((n = read(fileno(out), chunk, sizeof chunk)) > 0)
            got.append(chunk, static_cast<std::size_t>(n));
        std::fclose(in);
        std::fclose(out);
        return got;
    }

  private:
    int saved_stdin_ = -1;
};

/* Numbered lines of 11 bytes each: "line 00000\n", "line 00001\n", ... */
std::string numbered(int from, int to)
{
    std::string s;
    char line[32];
    for (int i = from; i < to; i++) {
        std::snprintf(line, sizeof line, "line %05d\n", i);
        s += line;
    }
    return s;
}

/* A filler line of `len` bytes, newline included, that puts the input at a chosen length. */
std::string filler(std::size_t len)
{
    return std::string(len - 1, 'z') + "\n";
}

/* A run of n 'x' bytes without a newline. */
std::string xs(std::size_t n)
{
    return std::string(n, 'x');
}

TEST_F(TailRing, LinesInInputOrder)
{
    /* 4000 numbered lines and a filler: the fill position lands 20 bytes past
     * the ring's end, so the last lines are printed in two pieces. */
    std::string lines = numbered(0, 4000);
    std::size_t target = 2 * tail_bufsize + 20;
    std::string crossing = filler(target - lines.size()) + lines;
    ASSERT_EQ(crossing.size() % tail_bufsize, 20u);

    struct {
        const char *name;
        std::string input;
        long long count;
        std::string want;
    } cases[] = {
        {"plain", "a\nb\nc\n", 2, "b\nc\n"},
        {"unterminated last line", "a\nb\nc", 2, "a\nb\nc"},
        {"fewer lines than asked", "a\nb\n", 10, "a\nb\n"},
        {"count 0 prints the unterminated rest", "a\nb", 0, "b"},
        {"empty input", "", 10, ""},
        {"no newline at all", "abc", 1, "abc"},
        {"crossing the ring's end", crossing, 5, numbered(3995, 4000)},
        /* After a wrap a partial first line is dropped... */
        {"wrapped, partial first line", xs(50000) + "\n" + numbered(0, 3), 10, numbered(0, 3)},
        /* ...unless the byte before the window ends a line. */
        {"wrapped, whole first line", xs(100) + "\n" + std::string(40959, 'B') + "\n", 10,
         std::string(40959, 'B') + "\n"},
        {"wrapped, no newline", xs(50000), 3, xs(tail_window)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.input, c.count, tail_ring_lines), c.want);
    }
}

TEST_F(TailRing, Characters)
{
    std::string big = numbered(0, 5000);
    struct {
        const char *name;
        std::string input;
        long long count;
        std::string want;
    } cases[] = {
        {"last five", "abcdefgh", 5, "defgh"},
        {"more than the input", "abc", 100, "abc"},
        {"more than the window", big, 100000, big.substr(big.size() - tail_window)},
        {"exactly the window", big, static_cast<long long>(tail_window),
         big.substr(big.size() - tail_window)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.input, c.count, tail_ring_chars), c.want);
    }
}

TEST_F(TailRing, ReverseOrder)
{
    struct {
        const char *name;
        std::string input;
        long long count;
        std::string want;
    } cases[] = {
        {"all lines", "a\nb\nc\n", tail_reverse_all, "c\nb\na\n"},
        {"unterminated last line gets a newline", "a\nb\nc", tail_reverse_all, "c\nb\na\n"},
        {"empty lines kept", "\n\nx\n", tail_reverse_all, "x\n\n\n"},
        {"limited count", "a\nb\nc\nd\n", 3, "d\nc\nb\n"},
        {"empty input", "", tail_reverse_all, ""},
        {"wrapped: oldest partial line last", xs(50000) + "\nend\n", tail_reverse_all,
         "end\n" + xs(tail_window - 5) + "\n"},
        /* The added newline is not put into the ring: a full window keeps every byte. */
        {"unterminated, exactly the window", xs(tail_window - 3) + "\nab", tail_reverse_all,
         "ab\n" + xs(tail_window - 3) + "\n"},
        {"wrapped, unterminated", xs(50000) + "\nend", tail_reverse_all,
         "end\n" + xs(tail_window - 4) + "\n"},
        {"single unterminated line", "abc", tail_reverse_all, "abc\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.input, c.count, tail_ring_reverse), c.want);
    }
}

} // namespace
