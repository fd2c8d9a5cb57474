// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/framer_test.cpp -- the stream framer, as a table of streams.
 *
 * Each case is a stream, fed to the framer in pieces of a given size (so a
 * frame split across reads is met in every case), and the frames and the
 * final status it must give.
 */
#include "annald/framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks that the framer gives the same frames and final status however its input is split. The
// table test runs each case's stream through run(), which takes every ready frame before feeding
// the next piece, then compares the result with the case. A second test drives the framer by hand
// to see when it reports an unfinished frame. Both keep the framer in a static object, so
// framereset() has to come before any other call on it.
struct framecase {
    const char *name;
    std::string stream;
    std::vector<std::string> frames; /* the messages, in order */
    framestatus last;                /* what the framer says once they are taken */
};

/* Feeds `in` in pieces of `piece` bytes; the frames taken and the final status. */
framestatus run(const std::string &in, std::size_t piece, std::vector<std::string> *out)
{
    static framer f;
    framereset(&f);
    std::size_t at = 0;
    for (;;) {
        const char *msg;
        std::size_t len;
        framestatus st;
        // Each message is copied out at once, since msg points into the framer's own buffer, which
        // is fed again below.
        while ((st = framenext(&f, &msg, &len)) == framestatus::FRAME)
            out->emplace_back(msg, len);
        // An error ends the run even with input left over. MORE ends it only once the whole stream
        // has been fed, so it covers both a drained stream and one still waiting.
        if (st != framestatus::MORE || at == in.size())
            return st;
        std::size_t room;
        char *p = frameroom(&f, &room);
        EXPECT_GT(room, 0u);
        // The last piece may be short: the 9 bytes of "<13>one\r\n" in pieces of 7 go in as 7 and
        // then 2.
        const std::size_t n = std::min({piece, room, in.size() - at});
        std::memcpy(p, in.data() + at, n);
        framefed(&f, n);
        at += n;
    }
}

// Puts the message in octet-counted form: "abc" becomes "3 abc". The count leaves out the blank.
std::string counted(const std::string &m)
{
    return std::to_string(m.size()) + " " + m;
}

} // namespace

TEST(Framer, TableOfStreams)
{
    const std::string big(FRAMEMAX, 'x');
    const std::string bigger(FRAMEMAX + 1, 'y');
    // Frames completed before an error still count: "3 abc07 x" gives "abc", then BADLEN for the
    // leading zero.
    const std::vector<framecase> cases = {
        {"octet counted", "11 <13>hello a", {"<13>hello a"}, framestatus::MORE},
        {"two counted back to back", "3 abc4 defg", {"abc", "defg"}, framestatus::MORE},
        {"newline ended", "<13>one\n<14>two\n", {"<13>one", "<14>two"}, framestatus::MORE},
        {"crlf ended", "<13>one\r\n", {"<13>one"}, framestatus::MORE},
        {"forms mixed per frame",
         "4 <1>a<2>b\n6 <3>cd\n",
         {"<1>a", "<2>b", "<3>cd"},
         framestatus::MORE},
        {"counted frame keeps inner newlines", "9 <1>a\nb\nc\n", {"<1>a\nb\nc"}, framestatus::MORE},
        {"empty lines between frames skipped",
         "\n\r\n3 abc\n\n<1>z\n",
         {"abc", "<1>z"},
         framestatus::MORE},
        {"unfinished counted frame waits", "10 <13>ab", {}, framestatus::MORE},
        {"unfinished line waits", "<13>no end yet", {}, framestatus::MORE},
        {"length alone waits", "123", {}, framestatus::MORE},
        {"counted frame of the largest size", counted(big), {big}, framestatus::MORE},
        {"line of the largest size", big + "\n", {big}, framestatus::MORE},
        {"length beyond the largest", "8193 " + bigger, {}, framestatus::TOOLONG},
        {"length with too many digits", "000001 a", {}, framestatus::BADLEN},
        {"length of six digits", "100000 a", {}, framestatus::TOOLONG},
        {"line beyond the largest", bigger + "\n", {}, framestatus::TOOLONG},
        {"leading zero", "05 hello", {}, framestatus::BADLEN},
        {"zero length", "0 ", {}, framestatus::BADLEN},
        {"digits then a letter", "12x hello", {}, framestatus::BADLEN},
        {"no digits before the blank", " 5 hello", {}, framestatus::BADLEN},
        {"good frame then a bad length", "3 abc07 x", {"abc"}, framestatus::BADLEN},
    };
    for (const framecase &c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, FRAMEBUF}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // Fresh for each piece size, because run() appends to it.
            std::vector<std::string> got;
            EXPECT_EQ(run(c.stream, piece, &got), c.last);
            EXPECT_EQ(got, c.frames);
        }
    }
}

TEST(Framer, PartialTellsAnUnfinishedFrame)
{
    static framer f;
    framereset(&f);
    std::size_t room;
    const char *msg;
    std::size_t len;
    EXPECT_FALSE(framepartial(&f));
    char *p = frameroom(&f, &room);
    std::memcpy(p, "3 abc\n4 de", 10);
    framefed(&f, 10);
    ASSERT_EQ(framenext(&f, &msg, &len), framestatus::FRAME);
    // What remains is "\n4 de", a counted frame with two of its four bytes.
    EXPECT_TRUE(framepartial(&f));
    p = frameroom(&f, &room);
    std::memcpy(p, "fg\n", 3);
    framefed(&f, 3);
    ASSERT_EQ(framenext(&f, &msg, &len), framestatus::FRAME);
    EXPECT_EQ(std::string(msg, len), "defg");
    EXPECT_EQ(framenext(&f, &msg, &len), framestatus::MORE);
    // The newline left after "defg" is no unfinished frame.
    EXPECT_FALSE(framepartial(&f));
}
