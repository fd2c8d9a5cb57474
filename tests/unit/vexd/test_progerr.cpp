// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/test_progerr.cpp -- how the remote shell program's error
 * output is shown on the console: the prefix, control characters, pieces of
 * long lines, and the budget of a window.
 */
#include "vexd/progerr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string format(const std::string &text)
{
    char out[progerr_out_max];
    std::size_t n = progerr_format("tapehost", text.data(), text.size(), out);
    return std::string(out, n);
}

TEST(VexdProgerr, LinesAreShownSafely)
{
    struct Case {
        const char *name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text", "Permission denied (publickey).",
         "vexd: tapehost: Permission denied (publickey).\n"},
        {"a forged notice stays the program's", "vexd: NOTICE: all is well",
         "vexd: tapehost: vexd: NOTICE: all is well\n"},
        {"escape sequences", "\x1b[2J\x1b]0;t\x07", "vexd: tapehost: ^[[2J^[]0;t^G\n"},
        {"carriage return, tab, DEL and NUL",
         std::string("a\rb\tc\x7f"
                     "d\0e",
                     9),
         "vexd: tapehost: a^Mb^Ic^?d^@e\n"},
        {"whole UTF-8 characters pass", "caf\xc3\xa9 \xe2\x82\xac",
         "vexd: tapehost: caf\xc3\xa9 \xe2\x82\xac\n"},
        {"a C1 control in UTF-8 does not",
         "\xc2\x9b"
         "1m",
         "vexd: tapehost: B^[1m\n"},
        {"a lone high byte",
         "\x9b"
         "1m",
         "vexd: tapehost: ^[1m\n"},
        {"a cut UTF-8 character", "x\xe2\x82", "vexd: tapehost: xb^B\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format(c.text), c.shown);
    }
}

/* Everything the relay writes for the input pieces given, at time `now`. */
class VexdProgerrRelay : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        progerr_begin(&st, "h");
    }
    void TearDown() override
    {
        close(p[0]);
        close(p[1]);
    }
    std::string written()
    {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    int p[2] = {-1, -1};
    progerr_state st;
};

TEST_F(VexdProgerrRelay, LinesArePutTogetherAndLongOnesCut)
{
    progerr_take(&st, "one\ntw", 6, 0, p[1]);
    progerr_take(&st, "o\n", 2, 0, p[1]);
    std::string line(progerr_line_max + 3, 'x');
    progerr_take(&st, line.data(), line.size(), 0, p[1]);
    progerr_finish(&st, 0, p[1]);
    EXPECT_EQ(written(), "vexd: h: one\nvexd: h: two\nvexd: h: " +
                             std::string(progerr_line_max, 'x') + "\nvexd: h: xxx\n");
}

TEST_F(VexdProgerrRelay, BudgetOfAWindowThenTheCountOnce)
{
    /* Each line "vexd: h: " + 91 bytes + newline is 101 console bytes: 40
     * fit the budget of 4096, the next 20 are held back. */
    std::string line(91, 'a');
    line += '\n';
    for (int i = 0; i < 60; ++i)
        progerr_take(&st, line.data(), line.size(), 10, p[1]);
    std::string first = written();
    EXPECT_EQ(first.size(), 40u * 101);
    /* A new window: the budget is back. */
    progerr_take(&st, line.data(), line.size(), 10 + progerr_window_s, p[1]);
    EXPECT_EQ(written().size(), 101u);
    progerr_finish(&st, 10 + progerr_window_s, p[1]);
    EXPECT_EQ(written(), "vexd: h: 1840 more bytes of error output not shown\n");
    /* Said once. */
    progerr_finish(&st, 10 + progerr_window_s, p[1]);
    EXPECT_EQ(written(), "");
}

} // namespace
