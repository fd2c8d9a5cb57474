// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/rfc5424_test.cpp -- reading and writing structured messages.
 *
 * Tables of texts the reader must take (with the fields it must find) or
 * refuse, records the writer must send in a given form, and the tag split
 * of classic texts.  Every text taken is also written back and read again.
 */
#include "annald/rfc5424.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string str(const rfcfield &f)
{
    return f.n == 0 ? "-" : std::string(f.s, f.n);
}

rfcfield fld(const char *s)
{
    return {s, std::strlen(s)};
}

} // namespace

TEST(Rfc5424, ReadsWhatTheFormAllows)
{
    struct readcase {
        const char *text;
        int pri;
        long long sec; /* -1: nil timestamp */
        int usec;
        int zone;
        const char *host, *app, *procid, *msgid, *sd, *msg;
    };
    const std::vector<readcase> cases = {
        {"<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - 'su root' failed", 34,
         1065910455, 3000, 0, "mymachine.example.com", "su", "-", "ID47", "-", "'su root' failed"},
        {"<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time", 165,
         1061727255, 3, -420, "192.0.2.1", "myproc", "8710", "-", "-", "%% It's time"},
        {"<165>1 2003-10-11T22:14:15.003Z mymachine evntslog - ID47 [exampleSDID@32473 "
         "iut=\"3\" eventSource=\"Application\"] An application event",
         165, 1065910455, 3000, 0, "mymachine", "evntslog", "-", "ID47",
         "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\"]", "An application event"},
        {"<13>1 - - - - - -", 13, -1, -1, 0, "-", "-", "-", "-", "-", ""},
        {"<0>1 2027-01-03T10:00:00+01:30 edge app 1 - [a b=\"x\\\"]\"][c] m", 0, 1798965000, -1, 90,
         "edge", "app", "1", "-", "[a b=\"x\\\"]\"][c]", "m"},
        {"<191>1 2024-02-29T23:59:59Z h a p m - ", 191, 1709251199, -1, 0, "h", "a", "p", "m", "-",
         ""},
    };
    for (const readcase &c : cases) {
        SCOPED_TRACE(c.text);
        rfcmsg m;
        ASSERT_EQ(rfcread(c.text, std::strlen(c.text), &m), 1);
        EXPECT_EQ(m.pri, c.pri);
        EXPECT_EQ(m.havetime, c.sec >= 0);
        if (c.sec >= 0) {
            EXPECT_EQ(static_cast<long long>(m.sec), c.sec);
            EXPECT_EQ(m.usec, c.usec);
            EXPECT_EQ(m.zone, c.zone);
        }
        EXPECT_EQ(str(m.host), c.host);
        EXPECT_EQ(str(m.app), c.app);
        EXPECT_EQ(str(m.procid), c.procid);
        EXPECT_EQ(str(m.msgid), c.msgid);
        EXPECT_EQ(str(m.sd), c.sd);
        EXPECT_EQ(std::string(m.msg.s, m.msg.n), c.msg);

        /* Written back and read again, it is the same record. */
        char out[RFC_HEADMAX + 1024];
        const std::size_t n = rfcwrite(out, sizeof out, &m);
        rfcmsg again;
        ASSERT_EQ(rfcread(out, n, &again), 1) << std::string(out, n);
        EXPECT_EQ(again.pri, m.pri);
        EXPECT_EQ(again.sec, m.sec);
        EXPECT_EQ(again.usec, m.usec);
        EXPECT_EQ(again.zone, m.zone);
        EXPECT_EQ(str(again.host), str(m.host));
        EXPECT_EQ(str(again.sd), str(m.sd));
        EXPECT_EQ(std::string(again.msg.s, again.msg.n), std::string(m.msg.s, m.msg.n));
    }
}

TEST(Rfc5424, RefusesWhatItIsNot)
{
    const std::vector<const char *> cases = {
        "<13>Jan  3 10:00:00 host prog: classic",
        "<13>2 - - - - - -",
        "<013>1 - - - - - -",
        "<192>1 - - - - - -",
        "<>1 - - - - - -",
        "13>1 - - - - - -",
        "<13>1 2027-13-01T00:00:00Z h a p m -",
        "<13>1 2027-02-29T00:00:00Z h a p m -",
        "<13>1 2027-01-01T24:00:00Z h a p m -",
        "<13>1 2027-01-01T00:00:00 h a p m -",
        "<13>1 2027-01-01T00:00:00.Z h a p m -",
        "<13>1 2027-01-01T00:00:00.1234567Z h a p m -",
        "<13>1 2027-01-01T00:00:00+24:00 h a p m -",
        "<13>1 2027-01-01T23:59:60Z h a p m -",
        "<13>1 2027-01-01T00:00:00.5 h a p m -",
        "<13>1 - h a p m",
        "<13>1 - h  a p m -",
        "<13>1 - h a p m [unclosed",
        "<13>1 - h a p m [id k=unquoted]",
        "<13>1 - h a p m -x",
        "<13>1 - h a p 123456789012345678901234567890123 -",
        "<13>1 - h a\x01 p m -",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        rfcmsg m;
        EXPECT_EQ(rfcread(text, std::strlen(text), &m), 0);
    }
}

TEST(Rfc5424, WritesTheOriginsTimeAndNilsForBadFields)
{
    struct writecase {
        const char *name;
        rfcmsg m;
        const char *want;
    };
    const std::string longapp(RFC_APPMAX + 1, 'a');
    const std::vector<writecase> cases = {
        {"time in its own zone",
         {14,
          1,
          1798965000,
          -1,
          90,
          fld("edge"),
          fld("cron"),
          fld("42"),
          {"", 0},
          {"", 0},
          fld("job done")},
         "<14>1 2027-01-03T10:00:00+01:30 edge cron 42 - - job done"},
        {"fraction and UTC",
         {3, 1, 1065910455, 3000, 0, fld("h"), {"", 0}, {"", 0}, {"", 0}, {"", 0}, fld("x")},
         "<3>1 2003-10-11T22:14:15.003000Z h - - - - x"},
        {"a western zone",
         {165, 1, 1061727255, 3, -420, fld("h"), fld("p"), {"", 0}, {"", 0}, {"", 0}, {"", 0}},
         "<165>1 2003-08-24T05:14:15.000003-07:00 h p - - -"},
        {"fields that do not fit are nil",
         {13,
          0,
          0,
          -1,
          0,
          fld("bad host"),
          {longapp.c_str(), longapp.size()},
          fld("-"),
          {"", 0},
          fld("[not closed"),
          fld("m")},
         "<13>1 - - - - - - m"},
    };
    for (const writecase &c : cases) {
        SCOPED_TRACE(c.name);
        char out[RFC_HEADMAX + 64];
        const std::size_t n = rfcwrite(out, sizeof out, &c.m);
        EXPECT_EQ(std::string(out, n), c.want);
    }
    /* A message beyond the room is cut; the header is whole. */
    rfcmsg m = {13, 0, 0, -1, 0, fld("h"), {"", 0}, {"", 0}, {"", 0}, {"", 0}, fld("0123456789")};
    char small[20];
    EXPECT_EQ(std::string(small, rfcwrite(small, sizeof small, &m)), "<13>1 - h - - - - 01");
}

TEST(Rfc5424, TagsOfClassicTexts)
{
    struct tagcase {
        const char *text, *app, *procid, *msg;
    };
    const std::string longtag(RFC_APPMAX + 1, 't');
    const std::string longtext = longtag + ": x";
    const std::vector<tagcase> cases = {
        {"sshd[812]: Accepted key", "sshd", "812", "Accepted key"},
        {"cron: job", "cron", "-", "job"},
        {"kernel:nospace", "kernel", "-", "nospace"},
        {"no tag here", "-", "-", "no tag here"},
        {"prog[12 3]: x", "-", "-", "prog[12 3]: x"},
        {"prog[]: x", "-", "-", "prog[]: x"},
        {"prog[1]x", "-", "-", "prog[1]x"},
        {": empty", "-", "-", ": empty"},
        {longtext.c_str(), "-", "-", longtext.c_str()},
    };
    for (const tagcase &c : cases) {
        SCOPED_TRACE(c.text);
        rfcmsg m;
        rfcfromtag(c.text, std::strlen(c.text), &m);
        EXPECT_EQ(str(m.app), c.app);
        EXPECT_EQ(str(m.procid), c.procid);
        EXPECT_EQ(std::string(m.msg.s, m.msg.n), c.msg);
    }
}
