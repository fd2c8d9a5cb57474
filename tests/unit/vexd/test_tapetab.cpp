// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/test_tapetab.cpp -- the word reader and the tape host table.
 */
#include "tests/unit/vexd/fixture.h"

#include "tests/lib/capture_output.h"

#include "vexd/tapetab.h"
#include "vexd/vexd_daemon.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Every word read_word finds in `text`, then "|0" when it stopped on 0. */
std::string words(const std::string &text, int limit)
{
    // Mode "r" never writes to the buffer, which is why the const may be cast away. The stream
    // reads the caller's string in place, so the string must outlive it.
    std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    std::string out;
    char buf[80];
    // The bound ends the loop even if read_word never returned 0; the result would then lack "|0"
    // and the comparison would fail.
    for (int i = 0; i < 20; ++i) {
        if (!read_word(f, buf, limit)) {
            out += "|0";
            break;
        }
        // The brackets make an empty word visible, so "\"\" x" gives "[][x]".
        out += "[" + std::string(buf) + "]";
    }
    std::fclose(f);
    return out;
}

TEST(VexdReadWord, SplitsQuotesCommentsAndCuts)
{
    // A result of 0 covers two cases: the end of the input, and a quote inside an unquoted word,
    // as in bad"quote. A "#" starts a comment just at the start of a word, so in#side stays whole.
    struct Case {
        const char *text;
        int limit;
        const char *expect;
    } cases[] = {
        {"  one\ttwo\n\n three \v\f\r four", 64, "[one][two][three][four]|0"},
        {"# a comment line\nword # trailing comment\nnext", 64, "[word][next]|0"},
        {"in#side", 64, "[in#side]|0"},
        {"\"two words # kept\" after", 64, "[two words # kept][after]|0"},
        {"\"\" x", 64, "[][x]|0"},
        {"bad\"quote more", 64, "|0"},
        {"word # comment without newline", 64, "[word]|0"},
        {"\"open quote to the end", 64, "[open quote to the end]|0"},
        /* The ninth character is lost; the rest is the next word. */
        {"123456789abc", 8, "[12345678][abc]|0"},
        {"12345678 next", 8, "[12345678][next]|0"},
        {"", 64, "|0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(words(c.text, c.limit), c.expect);
    }
}

TEST(VexdDropLine, ReportsWhetherANewlineEndedTheLine)
{
    char text[] = "rest of line\nnext";
    std::FILE *f = fmemopen(text, std::strlen(text), "r");
    EXPECT_EQ(drop_line(f), 1);
    EXPECT_EQ(std::fgetc(f), 'n');
    // fgetc took the "n", so "ext" is left. It ends without a newline, which gives 0, although the
    // characters are dropped all the same.
    EXPECT_EQ(drop_line(f), 0);
    std::fclose(f);
}

class VexdHostInfo : public VexdTest {};

TEST_F(VexdHostInfo, FindsUnitsAndFillsTheirFields)
{
    // The unit is given as the text of an open request and counts up to its first newline, so
    // "u1\n0\n" looks for u1. The size is a leading number: "512x" gives 512, "abc" and "-512"
    // give 0, and fixed_records is 1 for the sizes other than 0. "Yes" and "y" switch optimizing
    // on; "no", "N" and an empty word leave it off.
    struct Case {
        const char *table;
        const char *unit;
        int result;
        const char *host, *vendor, *device, *command;
        unsigned record_size;
        int fixed, optimize;
        const char *message;
    } cases[] = {
        {"\n# comment\n\nu1 h1 v1 /dev/a /bin 1024 Y # note\n", "u1\n0\n", 1, "h1", "v1", "/dev/a",
         "/bin/rmt", 1024, 1, 1, ""},
        /* Values go on over lines, past comments. */
        {"u1 h1 # first part\n v1 /dev/a\n\n/bin 2048 y\n", "u1", 1, "h1", "v1", "/dev/a",
         "/bin/rmt", 2048, 1, 1, ""},
        {"\"u 1\" \"my host\" \"\" \"/dev/with blank\" /d 0 \"\"\n", "u 1\n1\n", 1, "my host", "",
         "/dev/with blank", "/d/rmt", 0, 0, 0, ""},
        {"u1 h1 v1 /dev/a /bin 1024 Y\nu1 h2 v2 /dev/b /sbin 512 N\n", "u1", 1, "h1", "v1",
         "/dev/a", "/bin/rmt", 1024, 1, 1, ""},
        {"u1 h v /d /b abc Yes\n", "u1", 1, "h", "v", "/d", "/b/rmt", 0, 0, 1, ""},
        {"u1 h v /d /b 512x no\n", "u1", 1, "h", "v", "/d", "/b/rmt", 512, 1, 0, ""},
        {"u1 h v /d /b -512 Y\n", "u1", 1, "h", "v", "/d", "/b/rmt", 0, 0, 1, ""},
        /* Not found: case differs; a lone word eats the next line; a quote
         * inside a line's first word ends the search. */
        {"U1 h v /d /b 0 N\n", "u1", 0, "", "", "", "", 0, 0, 0, ""},
        {"single\nu1 h v /d /b 0 N\n", "u1", 0, "", "", "", "", 0, 0, 0, ""},
        {"x\"y h v /d /b 0 N\nu1 h v /d /b 0 N\n", "u1", 0, "", "", "", "", 0, 0, 0, ""},
        /* Bad format: the fields read so far stay set. */
        {"u1 h1 v1 /dev/a\n", "u1", 0, "h1", "v1", "/dev/a", "", 0, 0, 0,
         "vexd: host_info: bad file format\n"},
        {"u1 h1 v\"1 /dev/a /b 0 N\n", "u1", 0, "h1", "v", "", "", 0, 0, 0,
         "vexd: host_info: bad file format\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        write_file("etc/vextapetab", c.table);
        // Cleared for each row, because failing rows expect empty fields and would otherwise see
        // the values of the row before.
        sess = {};
        capture_stderr_begin();
        EXPECT_EQ(host_info(c.unit), c.result);
        EXPECT_EQ(capture_stderr_end(), c.message);
        EXPECT_STREQ(sess.host, c.host);
        EXPECT_STREQ(sess.remote_vendor, c.vendor);
        EXPECT_STREQ(sess.remote_device, c.device);
        EXPECT_STREQ(sess.rmt_command, c.command);
        EXPECT_EQ(sess.record_size, c.record_size);
        EXPECT_EQ(sess.fixed_records, c.fixed);
        EXPECT_EQ(sess.should_optimize, c.optimize);
        // The table's choice is stored twice, as the current setting and as the default, and both
        // must agree after a lookup.
        EXPECT_EQ(sess.optimize_default, c.optimize);
        // The unit name is checked just for a successful lookup; its content after a failure is
        // not fixed by this test.
        if (c.result == 1) {
            std::string unit(c.unit);
            EXPECT_EQ(sess.unit_name, unit.substr(0, unit.find('\n')));
        }
    }
}

TEST_F(VexdHostInfo, LongValuesFitTheirAreas)
{
    // The device has 1 + 1023 = 1024 characters and the directory 64, which "/rmt" extends to 68.
    // Each area needs one byte more for the ending NUL, so shrinking one of them would cut the
    // value or spoil its neighbour.
    std::string device = "/" + std::string(1023, 'd');
    std::string dir = "/" + std::string(63, 'r');
    write_file("etc/vextapetab", "u1 " + std::string(64, 'h') + " " + std::string(32, 'v') + " " +
                                     device + " " + dir + " 1024 Y\n");
    ASSERT_EQ(host_info("u1"), 1);
    EXPECT_EQ(sess.remote_device, device);
    EXPECT_EQ(sess.rmt_command, dir + "/rmt");
    EXPECT_EQ(std::strlen(sess.host), 64u);
}

TEST_F(VexdHostInfo, MissingTableIsReported)
{
    // No table has been written at this point, so the open fails. That is reported on stderr and
    // gives the same result 0 as a unit that is not found.
    capture_stderr_begin();
    EXPECT_EQ(host_info("u1"), 0);
    EXPECT_EQ(capture_stderr_end(), "vexd: host_info: can't open /etc/vextapetab\n");
}

} // namespace
