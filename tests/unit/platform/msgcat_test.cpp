// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/platform/msgcat_test.cpp -- pfmt's message-id stripping and its
 * "LABEL: SEVERITY: TEXT" layout, written in one piece after the stream's
 * own buffered output; the limits of setcat and setlabel.
 */
#include "platform/msgcat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

/* Captures what pfmt writes to a temporary file's stream. */
class PlatformPfmt : public ::testing::Test {
  protected:
    // The label set by setlabel outlives a single test, so it is set anew before each one and
    // cleared in TearDown; a test that changes it cannot affect the next.
    void SetUp() override
    {
        f_ = std::tmpfile();
        ASSERT_NE(f_, nullptr);
        ASSERT_EQ(setlabel("UX:test"), 0);
    }
    void TearDown() override
    {
        std::fclose(f_);
        (void)setlabel(nullptr);
    }
    // Flushes the stream so that bytes still held by stdio reach the file, then reads the whole
    // file through the descriptor, which is left at the end.
    std::string written()
    {
        std::fflush(f_);
        std::string s;
        lseek(fileno(f_), 0, SEEK_SET);
        char chunk[4096];
        ssize_t n;
        while ((n = read(fileno(f_), chunk, sizeof chunk)) > 0)
            s.append(chunk, static_cast<std::size_t>(n));
        return s;
    }
    FILE *f_ = nullptr;
};

TEST_F(PlatformPfmt, IdsAreDroppedAndSeverityNamed)
{
    struct {
        long flags;
        const char *format;
        const char *want;
    } cases[] = {
        {MM_ERROR, ":8:Incorrect usage\n", "UX:test: ERROR: Incorrect usage\n"},
        {MM_ERROR, "uxcore:92:Cannot open\n", "UX:test: ERROR: Cannot open\n"},
        {MM_ACTION, ":401:Usage:\ttail [file]\n", "UX:test: TO FIX: Usage:\ttail [file]\n"},
        {MM_WARNING, ":1:careful\n", "UX:test: WARNING: careful\n"},
        {MM_INFO, ":1:note\n", "UX:test: INFO: note\n"},
        {MM_HALT, ":1:stop\n", "UX:test: HALT: stop\n"},
        {MM_NOSTD, ":1:bare\n", "bare\n"},
        /* Only the id's two colons go; colons in the text stay. */
        {MM_ERROR, ":5:a: b: c\n", "UX:test: ERROR: a: b: c\n"},
        {MM_ERROR, "::empty number\n", "UX:test: ERROR: empty number\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        // Truncation does not move the descriptor's offset, which the last read left at the old
        // end. Without the seek the next message would follow a gap of zero bytes.
        ASSERT_EQ(ftruncate(fileno(f_), 0), 0);
        lseek(fileno(f_), 0, SEEK_SET);
        int n = pfmt(f_, c.flags, c.format, 0);
        EXPECT_EQ(written(), c.want);
        // The result counts every byte written, label and severity included: "UX:test: INFO:
        // note\n" gives 20.
        EXPECT_EQ(n, static_cast<int>(std::string(c.want).size()));
    }
}

TEST_F(PlatformPfmt, FormatsArgumentsAfterBufferedOutput)
{
    std::fputs("earlier\n", f_); /* still in the stream's buffer */
    // If pfmt wrote to the descriptor without flushing first, "earlier" would come out after the
    // message, at the flush in written().
    pfmt(f_, MM_ERROR, ":148:Cannot create %s: %s\n", "f", "Permission denied");
    EXPECT_EQ(written(), "earlier\nUX:test: ERROR: Cannot create f: Permission denied\n");
}

TEST_F(PlatformPfmt, LongMessagesAreWrittenWhole)
{
    // The message comes to 28 + 10000 + 21 = 10049 bytes, so written() needs three reads of its
    // 4096-byte chunk to collect it.
    std::string name(10000, 'n');
    int n = pfmt(f_, MM_ERROR, ":92:Cannot open %s: %s\n", name.c_str(), "File name too long");
    std::string want = "UX:test: ERROR: Cannot open " + name + ": File name too long\n";
    EXPECT_EQ(written(), want);
    EXPECT_EQ(n, static_cast<int>(want.size()));
}

TEST_F(PlatformPfmt, NoLabelGivesSeverityAlone)
{
    // A null label drops the label together with its colon.
    ASSERT_EQ(setlabel(nullptr), 0);
    pfmt(f_, MM_ERROR, ":1:plain\n");
    EXPECT_EQ(written(), "ERROR: plain\n");
}

TEST(PlatformMsgcat, LimitsAndDefaults)
{
    // 24 characters are accepted and 25 refused. An overlong catalogue name gives a null pointer,
    // and gettxt answers with the caller's default text.
    EXPECT_EQ(setlabel(std::string(24, 'L').c_str()), 0);
    EXPECT_EQ(setlabel(std::string(25, 'L').c_str()), -1);
    EXPECT_STREQ(setcat("uxcore.abi"), "uxcore.abi");
    EXPECT_EQ(setcat(std::string(65, 'c').c_str()), nullptr);
    EXPECT_STREQ(gettxt(":584", "-f file"), "-f file");
    (void)setlabel(nullptr);
}

} // namespace
