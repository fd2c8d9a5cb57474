// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/dispatch_test.cpp -- what logmsg writes: stamps, codes,
 * selection, repeat folding, the console before configuration, failing
 * outputs, reports and forwarded datagrams.
 */
#include "fixture.h"

#include "annald/stamp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Fifteen characters, with the one-digit day padded by a blank. Several checks below cut lines at
// offset 15, so a replacement must keep this length.
const char STAMP[] = "Jan  2 03:04:05";

// Puts the stamp and one blank before the text, so the text proper starts at offset 16.
std::string stamped(const std::string &text, const char *stamp = STAMP)
{
    return std::string(stamp) + " " + text;
}

} // namespace

TEST_F(AnnaldTest, TimeStampTest)
{
    // With the codes off, the stored text equals the sent text and can be compared directly;
    // otherwise a "<1.5>" would stand in it.
    ann.tagcodes = 0;
    addfile("*.debug", "log/out");
    // What makes a stamp is the place of its blanks and colons, not its letters: "xxx xx xx:xx:xx
    // " passes. The blank after the 15 characters belongs to the shape, so a bare stamp, or one
    // followed by "x", is plain text. A day without its padding moves the later marks by one place
    // and fails too.
    struct Case {
        std::string msg;
        bool own; /* the message's first 15 characters are its stamp */
        std::string text;
    } cases[] = {
        {stamped("hello"), true, "hello"},
        {"xxx xx xx:xx:xx odd", true, "odd"},
        {"Jan  2 03:04:05 ", true, ""},
        {"Jan  2 03:04:05", false, "Jan  2 03:04:05"},
        {"Jan  2 03:04:05x", false, "Jan  2 03:04:05x"},
        {"Jan 2 03:04:05 short", false, "Jan 2 03:04:05 short"},
        {"plain text", false, "plain text"},
        {"", false, ""},
    };
    // NOREPEATCHECK gives each case a line of its own, which lets the loop below match line i to
    // case i.
    for (const auto &c : cases)
        logtext(13, c.msg.c_str(), "h", NOREPEATCHECK);
    auto got = lines("log/out");
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].msg);
        /* A stamp of the message's own shape is kept as sent; any other gets
         * the daemon's, which must be a real one. */
        if (cases[i].own)
            EXPECT_EQ(got[i].substr(0, 15), cases[i].msg.substr(0, 15));
        else
            EXPECT_TRUE(isstamp(got[i]));
        // A message whose stamp is not accepted stays whole as text behind the daemon's stamp, so
        // "Jan  2 03:04:05x" appears after the sender's name.
        EXPECT_EQ(got[i].substr(15), " h " + cases[i].text);
    }
}

TEST_F(AnnaldTest, FacilityAndLevelCodes)
{
    // The second selector is needed for the mark line, which "*" does not select (see the
    // selection test below). 192 is 24 * 8, the slot after facility 23.
    addfile("*.debug;192.debug", "log/out");
    // The code is "<facility.level>", that is pri / 8 and pri % 8: 37 gives 4.5 and 191 gives
    // 23.7. It goes right after the first colon, even a leading one, or before the text when there
    // is no colon. Later colons do not count, so "a:b:c" becomes "a:<1.5>b:c".
    struct Case {
        int pri;
        const char *text;
        int flags;
        const char *stored;
    } cases[] = {
        {MARKPRI, "-- MARK --", STAMPNOW | MARKMSG, "<0.6>-- MARK --"},
        {37, "su: bad login", 0, "su:<4.5> bad login"},
        {13, "no colon here", 0, "<1.5>no colon here"},
        {13, "a:b:c", 0, "a:<1.5>b:c"},
        {191, "x:", 0, "x:<23.7>"},
        {80, "ten: digits", 0, "ten:<10.0> digits"},
        {199, "slot 24", 0, "<24.7>slot 24"},
        {13, ":lead", 0, ":<1.5>lead"},
        {13, "", 0, "<1.5>"},
    };
    for (const auto &c : cases) {
        // A STAMPNOW message gets its stamp from the daemon, so it is passed bare; a stamp put
        // before it here would end up in the stored text.
        std::string msg = c.flags & STAMPNOW ? std::string(c.text) : stamped(c.text);
        logtext(c.pri, msg.c_str(), "h", c.flags | NOREPEATCHECK);
    }
    auto got = bodies("log/out");
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], std::string("h ") + cases[i].stored) << cases[i].text;

    // The switch acts on the entry already open; the table need not be built again.
    ann.tagcodes = 0;
    logtext(37, stamped("su: bad login").c_str(), "h", NOREPEATCHECK);
    EXPECT_EQ(bodies("log/out").back(), "h su: bad login");
}

/* The stamp text is kept per second: a new second gets its own text, and
 * going back to an earlier second gives that second's text again. */
TEST(AnnaldStamp, TextFollowsTheSecond)
{
    // The expected texts are in UTC, so the zone is fixed and read again before the first
    // conversion.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        // 2682061 is 31 days (2678400 seconds) plus 3661 seconds, hence Feb 1 at 01:01:01. It
        // changes month, day, hour, minute and second at once, so a text only partly renewed would
        // show.
        time_t t;
        const char *text;
    } cases[] = {
        {0, "Jan  1 00:00:00 1970\n"}, {0, "Jan  1 00:00:00 1970\n"},
        {1, "Jan  1 00:00:01 1970\n"}, {2682061, "Feb  1 01:01:01 1970\n"},
        {1, "Jan  1 00:00:01 1970\n"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(stamptext(c.t), c.text) << c.t;
}

TEST_F(AnnaldTest, SelectionByThresholdMarkSlotAndConsole)
{
    ann.tagcodes = 0;
    writefile("dev/syscon", "");
    addfile("mail.err", "log/mail");
    addfile("*.debug", "log/all");
    // Third entry of the table, addressed below as logtab[2]; an entry added before it would shift
    // that index.
    addfile("192.info", "log/marks");
    addline("*.debug\t/dev/console");

    // 16 is the mail facility (2 * 8) and 8 is user. A lower level is more severe, so mail.err
    // takes level 3 and refuses level 4. The two user and kernel lines reach only the "*" entries.
    logtext(16 + 3, stamped("m3").c_str(), "h", 0);
    logtext(16 + 4, stamped("m4").c_str(), "h", 0);
    logtext(8 + 3, stamped("u3").c_str(), "h", 0);
    // NOCONSOLE holds the line back from the console entry alone; log/all still receives it.
    logtext(2, stamped("kernel continuation").c_str(), "h", FSYNCOUT | NOCONSOLE);
    logtext(MARKPRI, "-- MARK --", "h", STAMPNOW | MARKMSG);

    EXPECT_EQ(bodies("log/mail"), std::vector<std::string>{"h m3"});
    EXPECT_EQ(bodies("log/all"),
              (std::vector<std::string>{"h m3", "h m4", "h u3", "h kernel continuation"}));
    EXPECT_EQ(bodies("log/marks"), std::vector<std::string>{"h -- MARK --"});
    // The action names /dev/console, yet its output is found in dev/syscon under the scratch root.
    // Console lines end in CR LF, where file lines end in a newline only.
    std::string cons = slurp("dev/syscon");
    EXPECT_NE(cons.find("h m3\r\n"), std::string::npos);
    EXPECT_EQ(cons.find("continuation"), std::string::npos);

    /* An entry written to in the last markmins x 30 seconds gets no mark. */
    logtext(MARKPRI, "-- MARK --", "h", STAMPNOW | MARKMSG);
    EXPECT_EQ(bodies("log/marks").size(), 1u);
    // Moving the last write back stands in for waiting. The threshold is half the mark interval:
    // with markmins at 20 it would be 600 seconds.
    ann.logtab[2].lastwrite -= ann.markmins * 30;
    logtext(MARKPRI, "-- MARK --", "h", STAMPNOW | MARKMSG);
    EXPECT_EQ(bodies("log/marks").size(), 2u);
}

TEST_F(AnnaldTest, RepeatFolding)
{
    ann.tagcodes = 0;
    struct Step {
        const char *stamp; /* nullptr: call flushrepeats */
        const char *text;
        const char *from;
    };
    // The first line is written at once and equal ones from the same sender are only counted. A
    // flush or a different line then writes the count with the last repeat's stamp: stamps 01 to
    // 04 give one full line and "repeated 3 times" at 04. A count of one is written as the line
    // itself. Two cases end without a flush, since their last line must appear immediately.
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<std::string> out;
    } cases[] = {
        {"four then another",
         {{"Jan  1 00:00:01", "same", "a"},
          {"Jan  1 00:00:02", "same", "a"},
          {"Jan  1 00:00:03", "same", "a"},
          {"Jan  1 00:00:04", "same", "a"},
          {"Jan  1 00:00:05", "other", "a"}},
         {"Jan  1 00:00:01 a same", "Jan  1 00:00:04 a last message repeated 3 times",
          "Jan  1 00:00:05 a other"}},
        {"exactly two",
         {{"Jan  1 00:00:01", "same", "a"}, {"Jan  1 00:00:02", "same", "a"}, {nullptr, "", ""}},
         {"Jan  1 00:00:01 a same", "Jan  1 00:00:02 a same"}},
        {"another sender's text is no repeat",
         {{"Jan  1 00:00:01", "same", "a"},
          {"Jan  1 00:00:02", "same", "b"},
          {"Jan  1 00:00:03", "same", "b"},
          {"Jan  1 00:00:04", "same", "b"},
          {"Jan  1 00:00:05", "same", "a"},
          {nullptr, "", ""}},
         {"Jan  1 00:00:01 a same", "Jan  1 00:00:02 b same",
          "Jan  1 00:00:04 b last message repeated 2 times", "Jan  1 00:00:05 a same"}},
        {"after a count of one the text still folds",
         {{"Jan  1 00:00:01", "same", "a"},
          {"Jan  1 00:00:02", "same", "a"},
          {nullptr, "", ""},
          {"Jan  1 00:00:03", "same", "a"},
          {nullptr, "", ""}},
         {"Jan  1 00:00:01 a same", "Jan  1 00:00:02 a same", "Jan  1 00:00:03 a same"}},
        {"after a counted record the next is logged in full",
         {{"Jan  1 00:00:01", "same", "a"},
          {"Jan  1 00:00:02", "same", "a"},
          {"Jan  1 00:00:03", "same", "a"},
          {nullptr, "", ""},
          {"Jan  1 00:00:04", "same", "a"}},
         {"Jan  1 00:00:01 a same", "Jan  1 00:00:03 a last message repeated 2 times",
          "Jan  1 00:00:04 a same"}},
        {"an empty first text is no repeat of nothing",
         {{"Jan  1 00:00:01", "", "a"}},
         {"Jan  1 00:00:01 a "}},
        {"flush with nothing pending",
         {{nullptr, "", ""}, {"Jan  1 00:00:01", "x", "a"}, {nullptr, "", ""}},
         {"Jan  1 00:00:01 a x"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a case that starts with the text and sender that ended the one before
        // would begin with a repeat; several here use "same" from "a".
        ann.rep = {};
        std::string rel = "log/r" + std::to_string(n++);
        // Closing the table and setting nextent back makes addfile fill the first entry again, so
        // a case writes to its own file only.
        closelogtab();
        nextent = 0;
        addfile("*.debug", rel);
        for (const auto &s : c.steps) {
            if (s.stamp == nullptr)
                flushrepeats();
            else
                logtext(13, stamped(s.text, s.stamp).c_str(), s.from, 0);
        }
        EXPECT_EQ(lines(rel), c.out);
    }
}

TEST_F(AnnaldTest, StampNowMessageFlushesRepeats)
{
    ann.tagcodes = 0;
    addfile("*.debug", "log/out");
    logtext(13, stamped("same").c_str(), "a", 0);
    logtext(13, stamped("same").c_str(), "a", 0);
    logtext(13, stamped("same").c_str(), "a", 0);
    // The message has no stamp and takes the daemon's current time, so the comparison is on the
    // bodies. The pending count of 2 must come out before it.
    logtext(13, "unstamped", "a", 0);
    auto got = bodies("log/out");
    EXPECT_EQ(got, (std::vector<std::string>{"a same", "a last message repeated 2 times",
                                             "a unstamped"}));
}

TEST_F(AnnaldTest, LongSenderIsCutForRepeatRecord)
{
    ann.tagcodes = 0;
    addfile("*.debug", "log/out");
    std::string host(100, 'n');
    logtext(13, stamped("same").c_str(), host.c_str(), 0);
    logtext(13, stamped("same").c_str(), host.c_str(), 0);
    logtext(13, stamped("same").c_str(), host.c_str(), 0);
    flushrepeats();
    auto got = bodies("log/out");
    // Two lines also prove that the cut name still matches its sender: if the kept name were
    // compared with all 100 characters, the second and third messages would be logged in full.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], host + " same");
    EXPECT_EQ(got[1], host.substr(0, HOSTNAMEMAX) + " last message repeated 2 times");
}

TEST_F(AnnaldTest, ConsoleBeforeConfigurationKeepsEveryLine)
{
    // Before configuration the table is not consulted: the "*.debug" entry stays empty and the
    // console takes everything, the mark included.
    ann.configured = 0;
    ann.tagcodes = 0;
    writefile("dev/syscon", "");
    addfile("*.debug", "log/ignored");
    logtext(13, stamped("one").c_str(), "h", 0);
    logtext(MARKPRI, "-- MARK --", "h", STAMPNOW | MARKMSG);
    std::string cons = slurp("dev/syscon");
    // 23 is the 15 characters of the stamp plus the 8 of " h one" and CR LF. The search for the
    // mark starts there, at the second line.
    EXPECT_EQ(cons.substr(0, 23), std::string(STAMP) + " h one\r\n");
    EXPECT_NE(cons.find(" h -- MARK --\r\n", 23), std::string::npos);
    EXPECT_EQ(slurp("log/ignored"), "");
}

TEST_F(AnnaldTest, FullDiskIsReportedOnceThenIdle)
{
    // The daemon's own reports carry priority 5.3, and 40 is 5 * 8, so this entry collects them.
    addfile("40.err", "log/reports");
    logent *full = addline("*.debug\t/dev/full");
    ASSERT_EQ(full->kind, logkind::FILE);
    logtext(13, stamped("first").c_str(), "h", 0);
    // The first failure takes the entry out of use, so this message is not tried on it. The report
    // matches "*.debug" as well; were the entry still in use, writing the report would fail on it
    // in turn.
    logtext(13, stamped("second").c_str(), "h", 0);
    EXPECT_EQ(full->kind, logkind::UNUSED);
    EXPECT_EQ(bodies("log/reports"),
              std::vector<std::string>{"h annald:<5.3> /dev/full: No space left on device"});
}

TEST_F(AnnaldTest, TerminalWithBadDescriptorIsReopened)
{
    ann.tagcodes = 0;
    addfile("40.err", "log/reports");
    writefile("dev/tty9", "");
    logent *t = addfile("*.debug", "dev/tty9");
    // A plain file in the scratch root stands in for the terminal, so the kind is set by hand.
    t->kind = logkind::TTY;
    close(t->fd);
    // The write fails on the closed descriptor and the entry is opened again, but the message is
    // not written a second time: "lost" is missing from the file below.
    logtext(13, stamped("lost").c_str(), "h", 0);
    EXPECT_EQ(t->kind, logkind::TTY);
    logtext(13, stamped("kept").c_str(), "h", 0);
    EXPECT_EQ(slurp("dev/tty9"), std::string(STAMP) + " h kept\r\n");

    /* When the reopen fails too, the entry goes out of use with the reopen's error. */
    close(t->fd);
    // With the name gone the reopen fails with ENOENT, and that error is reported, not the bad
    // descriptor's. As the report file holds this one line only, the earlier successful reopen
    // went unreported.
    unlink(path("dev/tty9").c_str());
    logtext(13, stamped("gone").c_str(), "h", 0);
    EXPECT_EQ(t->kind, logkind::UNUSED);
    EXPECT_EQ(bodies("log/reports"), std::vector<std::string>{"h annald: " + path("dev/tty9") +
                                                              ": No such file or directory"});
}

TEST_F(AnnaldTest, ReportFormats)
{
    addfile("40.err", "log/reports");
    // Error 0 adds no suffix. Numbers without a system text read "Error N" up to 511 and "error N"
    // from 512 on, so the cases sit on both sides of that limit.
    struct Case {
        int err;
        const char *text;
    } cases[] = {
        {0, "annald: what"},
        {ENOENT, "annald: what: No such file or directory"},
        {EACCES, "annald: what: Permission denied"},
        {140, "annald: what: Error 140"},
        {511, "annald: what: Error 511"},
        {512, "annald: what: error 512"},
        {100000, "annald: what: error 100000"},
    };
    for (const auto &c : cases) {
        errno = c.err;
        reporterr("what");
        // reporterr clears errno, so an old error cannot be attached to a later report. Callers
        // must set it before each call, as is done again below.
        EXPECT_EQ(errno, 0);
    }
    auto got = bodies("log/reports");
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); i++) {
        std::string want = std::string("h ") + cases[i].text;
        // The reports carry the code after the first colon: "h annald: what" becomes "h
        // annald:<5.3> what".
        want.insert(want.find(':') + 1, "<5.3>");
        EXPECT_EQ(got[i], want);
    }

    /* A report naming a whole configuration line's worth of text is not cut. */
    std::string name(CONFLINELEN, 'n');
    errno = ENAMETOOLONG;
    reporterr(name.c_str());
    EXPECT_EQ(bodies("log/reports").back(), "h annald:<5.3> " + name + ": File name too long");
}

// Plays the remote log host: a loopback socket takes the forwarded datagrams, and the daemon's
// port is pointed at it before a test adds its "@" entry.
class AnnaldForwardTest : public AnnaldTest {
  protected:
    int peer = -1;
    void SetUp() override
    {
        AnnaldTest::SetUp();
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(peer, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        // The bind asked for port 0, so the kernel chose one. It is read back here and stays in
        // network byte order, as ann.udpport holds it.
        ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr *>(&a), &len), 0);
        ann.udpinuse = 1;
        ann.udpport = a.sin_port;
    }
    void TearDown() override
    {
        close(peer);
        AnnaldTest::TearDown();
    }
    std::string receive()
    {
        char buf[4096];
        // A datagram sent over loopback is already queued when the send returns, so no wait is
        // needed. The marker text tells an empty queue from an empty datagram.
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
    }
};

TEST_F(AnnaldForwardTest, DatagramFormatAndCut)
{
    logent *f = addline("*.debug\t@localhost");
    ASSERT_EQ(f->kind, logkind::FORW);
    // The datagram carries the raw priority, the stamp and the text. The sender's name and the
    // "<4.5>" code of the files are left out.
    logtext(37, stamped("su: bad login").c_str(), "sender", 0);
    EXPECT_EQ(receive(), std::string("<37>") + STAMP + " su: bad login");

    std::string big(1100, 'b');
    logtext(13, stamped(big).c_str(), "sender", 0);
    std::string got = receive();
    // The limit holds for the whole datagram: "<13>", the stamp and a blank take 20 bytes, leaving
    // MAXLINE - 20 for the text.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(MAXLINE));
    EXPECT_EQ(got.substr(0, 20), std::string("<13>") + STAMP + " ");
    EXPECT_EQ(got.substr(20), big.substr(0, MAXLINE - 20));

    logtext(46, "annald: restart", "h", STAMPNOW);
    got = receive();
    EXPECT_EQ(got.substr(0, 4), "<46>");
    EXPECT_TRUE(isstamp(got.substr(4)));
    // Offset 19 is 4 bytes of "<46>" plus the 15 of the stamp.
    EXPECT_EQ(got.substr(19), " annald: restart");
}

TEST_F(AnnaldForwardTest, FailedSendTakesEntryOutOfUse)
{
    addfile("40.err", "log/reports");
    logent *f = addline("*.debug\t@localhost");
    ASSERT_EQ(f->kind, logkind::FORW);
    // The closed descriptor makes the next sendto fail. Unlike a terminal, a forwarding entry is
    // not opened again.
    close(f->fd);
    logtext(13, stamped("x").c_str(), "h", 0);
    EXPECT_EQ(f->kind, logkind::UNUSED);
    EXPECT_EQ(bodies("log/reports"),
              std::vector<std::string>{"h annald:<5.3> sendto: Bad file descriptor"});
    logtext(13, stamped("y").c_str(), "h", 0);
    EXPECT_EQ(receive(), "<nothing>");
}

TEST_F(AnnaldForwardTest, NeverBackToTheSender)
{
    logent *f = addline("*.debug\t@localhost");
    ASSERT_EQ(f->kind, logkind::FORW);
    const in_addr_t target = inaddrof(f->fwd.fwdaddr);
    const in_addr_t other = htonl(0x0a000001);
    const in_addr_t selfalias = htonl(0x7f000002);
    struct Case {
        const char *name;
        in_addr_t from;
        int relay;
        bool sent;
    } cases[] = {
        {"local message", 0, 0, true},
        {"from another host, no relay", other, 0, false},
        {"from another host, relay", other, 1, true},
        {"from the target itself, relay", target, 1, false},
        {"from this host to this host, relay", selfalias, 1, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ann.relay = c.relay;
        // A text of its own per case keeps the lines from being folded as repeats.
        std::string text = "tok" + std::to_string(n++);
        if (c.from == 0) {
            logtext(13, stamped(text).c_str(), "sender", 0);
        } else {
            const struct sockaddr_storage from = inaddr(c.from);
            intakeline("sender", stamped(text).c_str(), &from);
        }
        EXPECT_EQ(receive(), c.sent ? std::string("<13>") + STAMP + " " + text : "<nothing>");
    }
    /* A repeat record keeps its sender's address: it is not sent back either. */
    const struct sockaddr_storage from = inaddr(target);
    // The relay switch is still 1 from the last case, so only the kept address can hold the record
    // back.
    for (int i = 0; i < 3; i++)
        intakeline("sender", stamped("again").c_str(), &from);
    flushrepeats();
    EXPECT_EQ(receive(), "<nothing>");
}

/* Lines gathered over a round reach every file with the same bytes, in the
 * same order, as lines written one by one: also when an entry has more
 * separate lines than one write takes and when the round outgrows the pool. */
TEST_F(AnnaldTest, GatheredWritesMatchSingleWrites)
{
    auto run = [&](int gather, const std::string &tag) {
        // The descriptors must be closed before the entries are wiped, as the wipe loses their
        // numbers.
        closelogtab();
        for (auto &e : ann.logtab) {
            std::memset(static_cast<void *>(&e), 0, sizeof e);
            e.kind = logkind::UNUSED;
            // After the zero fill the descriptor would be 0, a valid number, so an unused entry
            // needs -1 set explicitly.
            e.fd = -1;
            std::memset(e.levels, NOLEVELS, sizeof e.levels);
        }
        nextent = 0;
        addfile("user.debug", "log/user" + tag);
        addfile("mail.debug", "log/mail" + tag);
        addfile("*.debug", "log/all" + tag);
        ann.rep = {};
        if (gather)
            gatherout(1);
        /* Users and mail alternate, so that neither file's lines lie side by
         * side in the pool; 1200 lines of 600 bytes outgrow it. */
        for (int i = 0; i < 1200; i++) {
            // The longest message is 589 characters: 16 for stamp and blank, 7 for "m0000: " and
            // at most 566 of filler. Lengths and letters vary, so a piece written from a wrong
            // place or with a wrong length changes the bytes.
            char msg[700];
            std::snprintf(msg, sizeof msg, "Jan  2 03:04:05 m%04d: %s", i,
                          std::string(560 + i % 7, static_cast<char>('a' + i % 26)).c_str());
            logtext(i % 2 ? 8 * 2 + 5 : 8 + 5, msg, "h", 0);
            // These i are even, so the call repeats the user line just logged. The last falls at
            // 1100 and is released by message 1101, leaving no repeat pending at the end.
            if (i % 100 == 0)
                logtext(13, msg, "h", 0); /* a repeat, logged at the next message */
        }
        // Gathered lines may still be in memory; ending the round writes them out, so it must come
        // before the files are read.
        if (gather)
            gatherout(0);
        return std::vector<std::string>{slurp("log/user" + tag), slurp("log/mail" + tag),
                                        slurp("log/all" + tag)};
    };
    auto single = run(0, "1");
    auto gathered = run(1, "2");
    ASSERT_EQ(single.size(), gathered.size());
    for (std::size_t i = 0; i < single.size(); i++) {
        SCOPED_TRACE(i);
        // Guards against two short or empty files comparing equal: 600 lines of over 580 bytes
        // come to about 350000.
        EXPECT_GT(single[i].size(), static_cast<std::size_t>(300000));
        EXPECT_TRUE(single[i] == gathered[i]);
    }
}

/* A file that fails while its gathered lines are written is reported once,
 * and the report reaches the other files at the end of the same round. */
TEST_F(AnnaldTest, GatheredWriteFailureIsReportedOnce)
{
    addfile("*.debug", "log/ok");
    logent *full = addfile("*.debug", "log/full");
    gatherout(1);
    logtext(13, "Jan  2 03:04:05 before", "h", 0);
    close(full->fd);
    // Only the descriptor is exchanged. The entry keeps its path, which is why the report names
    // log/full and not /dev/full.
    full->fd = static_cast<int16_t>(open("/dev/full", O_WRONLY));
    logtext(13, "Jan  2 03:04:05 lost", "h", 0);
    // Ends the round: the gathered lines are written, the failure shows up, and its report follows
    // "lost" in the other file.
    gatherout(0);
    logtext(13, "Jan  2 03:04:05 after", "h", 0);
    auto ok = bodies("log/ok");
    // Three messages and a single report, although two lines were waiting for the failing file.
    ASSERT_EQ(ok.size(), 4u);
    EXPECT_EQ(ok[0], "h <1.5>before");
    EXPECT_EQ(ok[1], "h <1.5>lost");
    EXPECT_NE(ok[2].find("annald:<5.3> " + path("log/full") + ": No space left on device"),
              std::string::npos);
    EXPECT_EQ(ok[3], "h <1.5>after");
    EXPECT_EQ(full->kind, logkind::UNUSED);
}

TEST_F(AnnaldTest, UnfinishedLastLineIsClosedBeforeTheNextRecord)
{
    ann.tagcodes = 0;
    // Only a file whose last byte is not a newline gets one put in before the first record; an
    // empty file counts as finished.
    struct Case {
        const char *before;
        const char *after; /* what follows `before` once one record is written */
    } cases[] = {
        {"", "Jan  2 03:04:05 h rec\n"},
        {"whole\n", "Jan  2 03:04:05 h rec\n"},
        {"Jan  2 03:04:05 h cut in the mid", "\nJan  2 03:04:05 h rec\n"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        std::string rel = "log/t" + std::to_string(n++);
        writefile(rel, c.before);
        ann.rep = {};
        closelogtab();
        nextent = 0;
        addfile("*.debug", rel);
        logtext(13, "Jan  2 03:04:05 rec", "h", 0);
        // The second record shows that the check is not repeated: it follows the first with no
        // extra newline.
        logtext(13, "Jan  2 03:04:05 other", "h", NOREPEATCHECK);
        EXPECT_EQ(slurp(rel), std::string(c.before) + c.after + "Jan  2 03:04:05 h other\n");
    }
}
