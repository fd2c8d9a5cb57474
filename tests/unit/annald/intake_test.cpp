// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/intake_test.cpp -- priority prefixes, character
 * conversion and line cutting of socket messages, inner newlines and
 * characters cut at the limits; the splitting and flags of kernel text;
 * sender names.
 */
#include "annald/intake.h"
#include "annald/names.h"

#include "fixture.h"

#include <arpa/inet.h>

TEST_F(AnnaldTest, SocketPrefixAndPriority)
{
    addfile("*.debug", "log/out");
    struct Case {
        const char *in;
        const char *stored; /* text after the stamp and the sender */
    } cases[] = {
        {"<13>Jan  2 03:04:05 t: a", "t:<1.5> a"},
        {"<0>Jan  2 03:04:05 t: b", "t:<1.5> b"},
        {"<192>Jan  2 03:04:05 t: c", "t:<1.5> c"},
        {"<>Jan  2 03:04:05 t: d", "t:<1.5> d"},
        {"<99999999999999999999>Jan  2 03:04:05 t: e", "t:<1.5> e"},
        {"<16>Jan  2 03:04:05 t: f", "t:<3.0> f"},
        {"<17>Jan  2 03:04:05 t: g", "t:<2.1> g"},
        {"<8>Jan  2 03:04:05 t: h", "t:<1.0> h"},
        {"<48>Jan  2 03:04:05 t: i", "t:<7.0> i"},
        {"<191>Jan  2 03:04:05 t: j", "t:<23.7> j"},
        {"Jan  2 03:04:05 t: k", "t:<1.5> k"},
    };
    for (const auto &c : cases)
        intakeline("h", c.in);
    auto got = bodies("log/out");
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], std::string("h ") + cases[i].stored) << cases[i].in;

    /* Without a closing bracket the text starts right after the digits. */
    intakeline("h", "<13unstamped");
    EXPECT_EQ(bodies("log/out").back(), "h <1.5>unstamped");
}

TEST_F(AnnaldTest, SocketTextConversion)
{
    ann.tagcodes = 0;
    addfile("*.debug", "log/out");
    std::string full(MAXLINE + 10, 'x');
    std::string edge(MAXLINE - 1, 'y');
    struct Case {
        std::string in;
        std::string text;
    } cases[] = {
        {"a\tb\x01"
         "c\x7f",
         "a^Ib^Ac^?"},
        {"\x1b[0m\x1f", "^[[0m^_"},
        {"\xc1\xe2", "Ab"},
        {"first\nsecond", "first^Jsecond"},
        {"ab\x8a"
         "cd",
         "ab^Jcd"},
        {"ab\x80"
         "cd",
         "ab"},
        {full, full.substr(0, MAXLINE)},
        {edge + "\x01z", edge + "^A"},
    };
    for (const auto &c : cases)
        intakeline("h", c.in.c_str());
    auto got = lines("log/out");
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(isstamp(got[i]));
        EXPECT_EQ(got[i].substr(15), " h " + cases[i].text);
    }
}

/* Every byte value at every place of a word, and at the end of the line
 * room, converts as a lone byte does: runs of plain text are taken several
 * bytes at a time, so each position within such a run is its own case. */
TEST_F(AnnaldTest, SocketTextConversionAtEveryPosition)
{
    ann.tagcodes = 0;
    addfile("*.debug", "log/out");
    auto convert = [](const std::string &in) {
        std::string out;
        for (unsigned char b : in) {
            unsigned char c = b & 0x7f;
            if (c == '\0' || out.size() >= static_cast<std::size_t>(MAXLINE))
                break;
            if (c < 0x20 || c == 0x7f)
                out += '^', out += static_cast<char>(c ^ 0x40);
            else
                out += static_cast<char>(c);
        }
        return out;
    };
    struct Case {
        int byte;
        std::size_t at;
        std::string text;
    };
    std::vector<Case> cases;
    for (int b = 1; b < 256; b++) {
        for (std::size_t at = 0; at < 18; at++)
            cases.push_back(
                {b, at, std::string(at, 'p') + static_cast<char>(b) + std::string(24, 'q')});
        for (std::size_t at = MAXLINE - 9; at <= static_cast<std::size_t>(MAXLINE); at++)
            cases.push_back({b, at, std::string(at, 'r') + static_cast<char>(b) + "s"});
    }
    for (const auto &c : cases)
        intakeline("h", ("<13>" + c.text).c_str());
    auto got = lines("log/out");
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i].substr(15), " h " + convert(cases[i].text))
            << "byte " << cases[i].byte << " at " << cases[i].at;
}

/* A datagram handed on with its received length logs what the same bytes
 * give as a NUL-terminated text: a NUL inside it ends the text there, and
 * runs of plain text of every length up to several blocks stop at the first
 * byte that is not plain, wherever it lies. */
TEST_F(AnnaldTest, DatagramWithLengthAsText)
{
    ann.tagcodes = 0;
    addfile("*.debug", "log/out");
    std::vector<std::string> cases = {
        std::string("<13>ab\0cd", 9), std::string("<13>\xc3\0\xa9z", 8),
        std::string("<13>\0tail", 8), std::string("<13\0>x", 7),
        std::string("<13>", 4),       std::string(MAXLINE + 8, 'w'),
    };
    for (std::size_t len = 0; len <= 70; len++)
        for (const char *bad : {"\x01", "\x7f", "\x80", "\xff", "\xc3\xa9", "\n"})
            for (std::size_t at = 0; at <= len; at += (len > 40 ? 7 : 1))
                cases.push_back("<13>" + std::string(at, 'a') + bad + std::string(len - at, 'b'));
    for (const auto &c : cases) {
        intakeline("h", c.c_str());
        intakedgram("h", nullptr, c.data(), c.size());
    }
    auto got = lines("log/out");
    ASSERT_EQ(got.size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); i++)
        ASSERT_EQ(got[2 * i].substr(15), got[2 * i + 1].substr(15)) << "case " << i;
    /* The plain runs themselves, against the conversion done by hand: what
     * each odd byte becomes, and whether the text goes on after it. */
    struct Odd {
        const char *as;
        bool goeson;
    } odds[] = {{"^A", true}, {"^?", true},       {"", false},
                {"^?", true}, {"\xc3\xa9", true}, {"^J", true}};
    std::size_t i = 6;
    for (std::size_t len = 0; len <= 70; len++)
        for (const auto &odd : odds)
            for (std::size_t at = 0; at <= len; at += (len > 40 ? 7 : 1), i++) {
                /* A newline with nothing after it only ends the text. */
                const bool last = at == len && std::string(odd.as) == "^J";
                std::string want = std::string(at, 'a') + (last ? "" : odd.as);
                if (odd.goeson)
                    want += std::string(len - at, 'b');
                ASSERT_EQ(got[2 * i + 1].substr(15), " h " + want) << "case " << i;
            }
    ASSERT_EQ(i, cases.size());
}

/* Well-formed UTF-8 passes through; every other byte with the top bit set
 * converts as before, C1 controls and half sequences included. */
TEST_F(AnnaldTest, SocketTextUtf8)
{
    ann.tagcodes = 0;
    addfile("*.debug", "log/out");
    std::string edge(MAXLINE - 1, 'y');
    struct Case {
        std::string in;
        std::string text;
    } cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},             /* two bytes */
        {"\xc3\x8a\xc3\x80", "\xc3\x8a\xc3\x80"},   /* continuations 0x8a, 0x80 */
        {"\xe2\x82\xac 5", "\xe2\x82\xac 5"},       /* three bytes */
        {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"}, /* four bytes */
        {"\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xef\xbf\xbd\xf4\x8f\xbf\xbf"}, /* U+FFFD, U+10FFFF */
        {"a\xc3", "aC"},                                                  /* cut short by the end */
        {"a\xc3z", "aCz"},           /* lead without continuation */
        {"\xc0\xaf", "@/"},          /* overlong */
        {"\xe0\x80\xafx", "`"},      /* overlong; 0x80 ends the line */
        {"\xed\xa0\x80", "m "},      /* surrogate; 0x80 ends it */
        {"\xf4\x90\x80\x80", "t^P"}, /* above U+10FFFF */
        {"\xc2\x9b"
         "31m",
         "B^[31m"},                                                 /* C1 control CSI */
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                           /* U+00A0 is text */
        {edge + "\xc3\xa9", edge},                                  /* does not fit whole */
        {edge.substr(1) + "\xc3\xa9", edge.substr(1) + "\xc3\xa9"}, /* fits exactly */
    };
    for (const auto &c : cases)
        intakeline("h", ("<13>" + c.in).c_str());
    auto got = lines("log/out");
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].substr(15), " h " + cases[i].text);
    }
}

/* Messages in the structured format come out in the classic form; what does
 * not parse as one is logged as it stands. */
TEST_F(AnnaldTest, StructuredMessages)
{
    setenv("TZ", "EST5", 1);
    tzset();
    addfile("*.debug", "log/out");
    struct Case {
        const char *in;
        const char *stamp; /* nullptr: the receive time */
        const char *stored;
    } cases[] = {
        {"<13>1 2026-03-04T05:06:07Z host app 42 ID1 - hello", "Mar  4 00:06:07",
         "h app[42]:<1.5> hello"},
        {"<13>1 2026-03-04T05:06:07.123456+02:00 host app - - - hi", "Mar  3 22:06:07",
         "h app:<1.5> hi"},
        {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
         "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] "
         "\xef\xbb\xbf"
         "An application event",
         "Oct 11 17:14:15",
         "h evntslog:<20.5> [exampleSDID@32473 iut=\"3\" eventSource=\"Application\" "
         "eventID=\"1011\"] An application event"},
        {"<13>1 2026-01-01T00:00:00-05:00 h a 1 - [x@1 k=\"v] \\\" \\\\\"][y@2] m",
         "Jan  1 00:00:00", "h a[1]:<1.5> [x@1 k=\"v] \\\" \\\\\"][y@2] m"},
        {"<13>1 2026-01-01T00:00:00Z h a 1 - [x@1]", "Dec 31 19:00:00", "h a[1]:<1.5> [x@1]"},
        {"<13>1 2026-01-01T00:00:00Z h a 1 - -", "Dec 31 19:00:00", "h a[1]:<1.5>"},
        {"<13>1 - h a 1 - - no time", nullptr, "h a[1]:<1.5> no time"},
        {"<13>1 2026-02-30T00:00:00Z h a - - - bad day", nullptr, "h a:<1.5> bad day"},
        {"<13>1 2026-01-01 h a - - - no T", nullptr, "h a:<1.5> no T"},
        {"<13>1 2026-01-01T00:00:00 h a - - - no zone", nullptr, "h a:<1.5> no zone"},
        {"<13>1 2026-01-01T00:00:00.5 h a - - - no zone", nullptr, "h a:<1.5> no zone"},
        {"<13>1 2026-12-31T23:59:60Z h a - - - leap", nullptr, "h a:<1.5> leap"},
        {"<13>1 2026-01-01T24:00:00Z h a - - - hour 24", nullptr, "h a:<1.5> hour 24"},
        {"<13>1 - h - - - - no app", nullptr, "h <1.5>no app"},
        {"<13>1 - h a - - - tab\there\nsecond", nullptr, "h a:<1.5> tab^Ihere^Jsecond"},
        {"<13>1 - h a - - - two\r\n", nullptr, "h a:<1.5> two"},
        {"<13>1 - h a - - [u@1 k=\"caf\xc3\xa9\"] caf\xc3\xa9", nullptr,
         "h a:<1.5> [u@1 k=\"caf\xc3\xa9\"] caf\xc3\xa9"},
        /* Not the structured format: logged as today. */
        {"<13>1 2026-01-01T00:00:00Z h a", nullptr, "h 1 2026-01-01T00:<1.5>00:00Z h a"},
        {"<13>1 - h a - - [bad", nullptr, "h <1.5>1 - h a - - [bad"},
        {"<13>1 - h a - - [x@1 k=v] m", nullptr, "h <1.5>1 - h a - - [x@1 k=v] m"},
        {"<13>1 - h a - - -m", nullptr, "h <1.5>1 - h a - - -m"},
        {"<13>1  h a - - - m", nullptr, "h <1.5>1  h a - - - m"},
        {"<13>2 - h a - - - m", nullptr, "h <1.5>2 - h a - - - m"},
        {"1 - h a - - - m", nullptr, "h <1.5>1 - h a - - - m"},
    };
    for (const auto &c : cases)
        intakeline("h", c.in);
    auto got = lines("log/out");
    unsetenv("TZ");
    tzset();
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].in);
        EXPECT_TRUE(isstamp(got[i]));
        if (cases[i].stamp != nullptr) {
            EXPECT_EQ(got[i].substr(0, 15), cases[i].stamp);
        }
        EXPECT_EQ(got[i].substr(16), cases[i].stored);
    }
}

/* A datagram of several lines is kept whole, its inner newlines as ^J; one
 * newline or CR LF at its very end only ends it. */
TEST_F(AnnaldTest, MultiLineDatagrams)
{
    ann.tagcodes = 0;
    addfile("*.debug", "log/out");
    struct Case {
        std::string in;
        std::string text;
    } cases[] = {
        {"<13>Traceback:\n  File x\nValueError", "Traceback:^J  File x^JValueError"},
        {"<13>one line\n", "one line"},
        {"<13>one line\r\n", "one line"},
        {"<13>two ends\n\n", "two ends^J"},
        {"<13>cr\rinside\r", "cr^Minside^M"},
        {"<13>crlf\r\ninside\r\n", "crlf^M^Jinside"},
        {"<13>\n", ""},
        {"<13>nul ends\n\0more", "nul ends"},
        {"<13>Jan  2 03:04:05 t: a\nJan  2 03:04:05 forged: line",
         "t: a^JJan  2 03:04:05 forged: line"},
    };
    for (const auto &c : cases)
        intakedgram("h", nullptr, c.in.data(), c.in.size());
    auto got = lines("log/out");
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].in);
        EXPECT_EQ(got[i].substr(15), " h " + cases[i].text);
    }
}

/* A character that the limit would cut is left out whole: at the end of a
 * datagram that filled the receive buffer, at the line's room, and in kernel
 * lines and records cut to the room. */
TEST_F(AnnaldTest, CharactersWholeAtTheLimit)
{
    ann.tagcodes = 0;
    addfile("*.debug", "log/out");
    const std::string e = "\xc3\xa9";             /* two bytes */
    const std::string euro = "\xe2\x82\xac";      /* three */
    const std::string smile = "\xf0\x9f\x98\x80"; /* four */
    struct Case {
        std::string in; /* a whole datagram as received, priority included */
        std::string text;
    } cases[] = {
        /* Cut by the receive after 1024 bytes, in the middle of a character. */
        {"<13>" + std::string(1019, 'a') + e.substr(0, 1), std::string(1019, 'a')},
        {"<13>" + std::string(1018, 'a') + euro.substr(0, 2), std::string(1018, 'a')},
        {"<13>" + std::string(1017, 'a') + smile.substr(0, 3), std::string(1017, 'a')},
        {"<13>" + std::string(1018, 'a') + e, std::string(1018, 'a') + e},
        /* A structured message cut alike. */
        {"<13>1 - h a - - - " + std::string(1005, 'b') + euro.substr(0, 1),
         "a: " + std::string(1005, 'b')},
        /* A short datagram ending in a lone byte was not cut: converted as before. */
        {"<13>caf\xe9", "cafi"},
    };
    for (const auto &c : cases)
        intakedgram("h", nullptr, c.in.data(), c.in.size());
    auto got = lines("log/out");
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].substr(15), " h " + cases[i].text);
    }

    /* Kernel text: a line cut at the room keeps no part of a character. */
    const std::size_t room = MAXLINE - (15 + 8); /* "Mmm dd hh:mm:ss orvix: " */
    for (const std::string &ch : {e, euro, smile}) {
        for (std::size_t before = 1; before < ch.size(); before++) {
            SCOPED_TRACE(ch.size() * 10 + before);
            std::string text = std::string(room - before, 'k') + ch + "tail";
            std::string rec = "6,1,2,-;" + text + "\n";
            intakekmsg(rec.c_str(), rec.size());
            std::string last = lines("log/out").back();
            EXPECT_EQ(last.substr(last.find("orvix: ") + 7), std::string(room - before, 'k'));
        }
    }
    std::string fits = std::string(room - 2, 'k') + e + "tail\n";
    std::string rec = "6,1,2,-;" + fits;
    intakekmsg(rec.c_str(), rec.size());
    std::string last = lines("log/out").back();
    EXPECT_EQ(last.substr(last.find("orvix: ") + 7), std::string(room - 2, 'k') + e);
}

TEST_F(AnnaldTest, KernelLinesSplitWithFlags)
{
    writefile("dev/syscon", "");
    addfile("*.debug", "log/all");
    addline("*.debug\t/dev/console");
    intakekern("<3>disk error\nretrying\n\n<6>done");
    intakekern("");

    auto all = lines("log/all");
    ASSERT_EQ(all.size(), 4u);
    for (const auto &l : all)
        EXPECT_EQ(l.substr(0, 16), all[0].substr(0, 16));
    EXPECT_TRUE(isstamp(all[0]));
    EXPECT_EQ(all[0].substr(16), "h orvix:<0.3> disk error");
    EXPECT_EQ(all[1].substr(16), "h orvix:<0.2> retrying");
    EXPECT_EQ(all[2].substr(16), "h orvix:<0.2> ");
    EXPECT_EQ(all[3].substr(16), "h orvix:<0.6> done");

    /* Lines without a prefix are continuations and never reach the console. */
    std::string cons = slurp("dev/syscon");
    EXPECT_NE(cons.find("disk error\r\n"), std::string::npos);
    EXPECT_NE(cons.find("done\r\n"), std::string::npos);
    EXPECT_EQ(cons.find("retrying"), std::string::npos);
    EXPECT_EQ(cons.find("orvix:<0.2>"), std::string::npos);
}

TEST_F(AnnaldTest, KernelLinesKeepBytes)
{
    ann.tagcodes = 0;
    addfile("*.debug", "log/all");
    intakekern("<4>tab\there\x01\n");
    auto all = lines("log/all");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].substr(16), "h orvix: tab\there\x01");
}

/* Records of Linux's kernel log: the level of each, continuations dropped,
 * several records in one read as a FIFO may give them. */
TEST_F(AnnaldTest, KmsgRecords)
{
    writefile("dev/syscon", "");
    addfile("*.debug", "log/all");
    addline("*.debug\t/dev/console");
    std::string rec = "6,1234,5678901,-;eth0: link up\n"
                      " SUBSYSTEM=net\n"
                      " DEVICE=n2\n"
                      "0,1235,5678902,c;panic soon\n"
                      "30,1236,5678903,-,more=1;systemd[1]: user space\n"
                      "3,1237,5678904,-;\n"
                      "no header here\n"
                      "4,1238,5678905,-;tab\there \\x1b";
    intakekmsg(rec.c_str(), rec.size());
    std::string blank = "\n \n";
    intakekmsg(blank.c_str(), blank.size());

    auto all = bodies("log/all");
    std::vector<std::string> want = {
        "h orvix:<0.6> eth0: link up",          "h orvix:<0.0> panic soon",
        "h orvix:<0.6> systemd[1]: user space", "h orvix:<0.3> ",
        "h orvix:<0.2> no header here",         "h orvix:<0.4> tab\there \\x1b",
    };
    EXPECT_EQ(all, want);
    std::string cons = slurp("dev/syscon");
    EXPECT_NE(cons.find("panic soon\r\n"), std::string::npos);
    EXPECT_EQ(cons.find("no header"), std::string::npos);
    EXPECT_EQ(cons.find("SUBSYSTEM"), std::string::npos);
}

TEST(AnnaldCvthname, SenderNamesWithoutWaiting)
{
    ann = {};
    emptynames();
    struct sockaddr_storage a {};
    a.ss_family = AF_UNIX;
    EXPECT_STREQ(cvthname(&a), "???");

    /* A sender whose name was never looked up is shown by its number at once. */
    a = inaddr(htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(cvthname(&a), "127.0.0.1");
    struct sockaddr_storage b {};
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&b);
    sin6->sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &sin6->sin6_addr), 1);
    EXPECT_STREQ(cvthname(&b), "2001:db8::1");
}
