/*
 * tests/unit/annald/config_test.cpp -- the selector grammar, the action
 * kinds and their rejections, name lookups and the reading of a whole file.
 */
#include "fixture.h"

#include <fcntl.h>
#include <netinet/in.h>

namespace {

/* Thresholds as text, slot by slot: digits, or "X" when off. */
std::string leveltext(const unsigned char (&v)[FACSLOTS])
{
    std::string s;
    for (unsigned char x : v)
        s += x == LEVELOFF ? std::string("X") : std::to_string(x), s += ' ';
    return s;
}

/* The thresholds of a parsed entry. */
std::string levels(const logent &e)
{
    return leveltext(e.levels);
}

/* The thresholds expected when only the listed (slot, level) pairs are on. */
std::string slots(std::initializer_list<std::pair<int, int>> set)
{
    unsigned char v[FACSLOTS];
    std::memset(v, LEVELOFF, sizeof v);
    for (auto [slot, level] : set)
        v[slot] = static_cast<unsigned char>(level);
    return leveltext(v);
}

std::string allfacs(int level)
{
    std::string s;
    for (int i = 0; i < 24; i++)
        s += std::to_string(level) + " ";
    return s + "X ";
}

class AnnaldConfigTest : public AnnaldTest {
  protected:
    void SetUp() override
    {
        AnnaldTest::SetUp();
        ann.tagcodes = 0;
        /* Reports (facility 5, level 3) land in log/reports. */
        addfile("40.err", "log/reports");
    }
    std::vector<std::string> reports()
    {
        return bodies("log/reports");
    }
};

} // namespace

TEST_F(AnnaldConfigTest, SelectorsSetThresholds)
{
    struct Case {
        const char *selector;
        std::string levels;
    } cases[] = {
        {"*.ERR", allfacs(3)},
        {"Kern.Info", slots({{0, 6}})},
        {"mail.info;mail.err", slots({{2, 3}})},
        {"mail.info;news.debug", slots({{2, 6}, {7, 7}})},
        {"mail,news.info", slots({{2, 6}, {7, 6}})},
        {"mail,  ,news.info", slots({{2, 6}, {7, 6}})},
        {"mail.info; ;,news.crit", slots({{2, 6}, {7, 2}})},
        {"192.debug", slots({{24, 7}})},
        {"199.debug", slots({{24, 7}})},
        {"16.7", slots({{2, 7}})},
        {"mail.16", slots({})},
        {"mail.300", slots({{2, 300 & 0xff}})},
        {"*.info;auth.16",
         [] {
             std::string s = allfacs(6);
             return s.replace(8, 1, "X");
         }()},
        {"security,printer,local7.warning", slots({{4, 4}, {6, 4}, {23, 4}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.selector);
        logent *e = addfile(c.selector, "log/out");
        EXPECT_EQ(levels(*e), c.levels);
        EXPECT_EQ(e->kind, logkind::FILE);
    }
    EXPECT_TRUE(reports().empty());
}

TEST_F(AnnaldConfigTest, BadLinesAreUnusedAndReported)
{
    struct Case {
        std::string line;
        std::string report; /* empty: rejected without a report */
    } cases[] = {
        {"mail news.info\t" + path("log/out"), "annald: unknown facility name \"mail news\""},
        {"*.*\t" + path("log/out"), "annald: unknown priority name \"*\""},
        {"*.info   " + path("log/out"), "annald: unknown priority name \"\""},
        {"   ", "annald: unknown priority name \"\""},
        {" #comment\t" + path("log/out"), "annald: unknown priority name \"\""},
        {"bogus.info\t" + path("log/out"), "annald: unknown facility name \"bogus\""},
        {"200.info\t" + path("log/out"), "annald: unknown facility name \"200\""},
        {"mail.loud\t" + path("log/out"), "annald: unknown priority name \"loud\""},
        {"*.err\t" + path("nodir/file"),
         "annald: " + path("nodir/file") + ": No such file or directory"},
        {"*.err\t@host", "" /* forwarding without the UDP port is quiet */},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::size_t before = reports().size();
        logent *e = addline(c.line);
        EXPECT_EQ(e->kind, logkind::UNUSED);
        auto r = reports();
        if (c.report.empty()) {
            EXPECT_EQ(r.size(), before);
        } else {
            ASSERT_EQ(r.size(), before + 1);
            EXPECT_EQ(r.back(), "h " + c.report);
        }
    }
}

TEST_F(AnnaldConfigTest, OverlongNamesAreRefusedNotCut)
{
    std::string longpath = root + "/" + std::string(LOGPATHLEN - root.size() - 1, 'p');
    ASSERT_EQ(longpath.size(), static_cast<std::size_t>(LOGPATHLEN));
    EXPECT_EQ(addline("*.err\t" + longpath)->kind, logkind::FILE);

    std::string toolong = longpath + "q";
    EXPECT_EQ(addline("*.err\t" + toolong)->kind, logkind::UNUSED);
    EXPECT_EQ(reports().back(), "h annald: " + toolong + ": File name too long");
    EXPECT_NE(access(toolong.c_str(), F_OK), 0);

    ann.udpinuse = 1;
    std::string host(FWDHOSTLEN + 1, 'x');
    EXPECT_EQ(addline("*.err\t@" + host)->kind, logkind::UNUSED);
    EXPECT_EQ(reports().back(), "h annald: host name too long: " + host);
}

TEST_F(AnnaldConfigTest, ActionKinds)
{
    writefile("dev/syscon", "");
    logent *e = addline("*.err\t/dev/console");
    EXPECT_EQ(e->kind, logkind::CONSOLE);
    EXPECT_STREQ(e->path, path("dev/syscon").c_str());
    EXPECT_EQ(addline("*.err\t/dev/syscon")->kind, logkind::CONSOLE);
    EXPECT_EQ(addline("*.err\t" + path("dev/syscon"))->kind, logkind::CONSOLE);

    e = addfile("*.err", "log/new");
    EXPECT_EQ(e->kind, logkind::FILE);
    struct stat st;
    ASSERT_EQ(stat(path("log/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ann.udpinuse = 1;
    ann.udpport = htons(5140);
    e = addline("*.err\t\t@localhost");
    ASSERT_EQ(e->kind, logkind::FORW);
    EXPECT_STREQ(e->fwd.fwdhost, "localhost");
    EXPECT_EQ(e->fwd.fwdaddr.ss_family, AF_INET);
    EXPECT_EQ(portof(e->fwd.fwdaddr), htons(5140));
    EXPECT_EQ(inaddrof(e->fwd.fwdaddr), htonl(INADDR_LOOPBACK));
    EXPECT_GE(e->fd, 0);

    EXPECT_EQ(addline("*.err\t@foo.invalid")->kind, logkind::UNUSED);
    EXPECT_EQ(reports().back(), "h annald: unknown host foo.invalid");

    EXPECT_EQ(addline("*.err\t*")->kind, logkind::WALL);
    e = addline("*.err");
    EXPECT_EQ(e->kind, logkind::USERS);
    EXPECT_EQ(e->users[0][0], '\0');
}

TEST_F(AnnaldConfigTest, UserLists)
{
    std::string names;
    for (int i = 0; i < 21; i++)
        names += "u" + std::to_string(i) + ",";
    struct Case {
        std::string action;
        std::vector<std::string> users;
    } cases[] = {
        {"bob ,  alice,averyverylongname", {"bob ", "alice", "averyver"}},
        {"root", {"root"}},
        {"a b,c", {"a b", "c"}},
        {names,
         [] {
             std::vector<std::string> v;
             for (int i = 0; i < 20; i++)
                 v.push_back("u" + std::to_string(i));
             return v;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        logent *e = addline("user.err\t" + c.action);
        ASSERT_EQ(e->kind, logkind::USERS);
        std::vector<std::string> got;
        for (int i = 0; i < USERSLOTS && e->users[i][0] != '\0'; i++)
            got.push_back(e->users[i]);
        EXPECT_EQ(got, c.users);
    }
}

TEST(AnnaldNameval, Lookups)
{
    struct Case {
        const char *name;
        const codename *table;
        int value;
    } cases[] = {
        {"err", leveltab, 3},
        {"ERROR", leveltab, 3},
        {"Panic", leveltab, 0},
        {"7", leveltab, 7},
        {"16", leveltab, 16},
        {"*", leveltab, -1},
        {"", leveltab, -1},
        {"none", leveltab, -1},
        {"LOCAL7", facilitytab, 184},
        {"security", facilitytab, 32},
        {"192", facilitytab, 192},
        {"12abc", facilitytab, 12},
        {"kern ", facilitytab, -1},
        {"kernkernkernkernkernkernkernkernkernkernkern", facilitytab, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nameval(c.name, c.table), c.value);
    }
}

TEST_F(AnnaldConfigTest, InitReadsTheFileAndLogsRestart)
{
    ann.configured = 0;
    ann.tagcodes = 1;
    std::string conf = "# a comment\n\n*.debug\t" + path("log/all") + "\n";
    for (int i = 1; i < LOGTABSIZE; i++)
        conf += "mail.err\t" + path("log/m" + std::to_string(i)) + "\n";
    conf += "# comments after the last entry are fine\n\n";
    writefile("etc/syslog.conf", conf);
    init(0);
    EXPECT_EQ(ann.configured, 1);
    for (int i = 0; i < LOGTABSIZE; i++)
        EXPECT_EQ(ann.logtab[i].kind, logkind::FILE) << i;
    EXPECT_EQ(bodies("log/all"), std::vector<std::string>{"h annald:<5.6> restart"});

    /* A 51st entry line is refused with one report; the first 50 stay. */
    writefile("etc/syslog.conf",
              conf + "user.err\t" + path("log/extra") + "\nuser.err\t" + path("log/extra2") + "\n");
    init(0);
    EXPECT_EQ(bodies("log/all"), (std::vector<std::string>{
                                     "h annald:<5.6> restart",
                                     "h annald:<5.3> configuration file has more than 50 entries",
                                     "h annald:<5.6> restart"}));
    EXPECT_NE(access(path("log/extra").c_str(), F_OK), 0);
}

TEST_F(AnnaldConfigTest, MissingFileGivesBuiltInLines)
{
    writefile("dev/syscon", "");
    ann.confpath = "/nonexistent/syslog.conf";
    ann.configured = 0;
    init(0);
    EXPECT_EQ(ann.configured, 0);
    EXPECT_EQ(ann.logtab[0].kind, logkind::CONSOLE);
    EXPECT_EQ(levels(ann.logtab[0]), allfacs(3));
    EXPECT_EQ(ann.logtab[1].kind, logkind::WALL);
    EXPECT_EQ(levels(ann.logtab[1]), allfacs(0));
    for (int i = 2; i < LOGTABSIZE; i++)
        EXPECT_EQ(ann.logtab[i].kind, logkind::UNUSED) << i;
}

TEST_F(AnnaldConfigTest, ReReadClosesEveryDescriptor)
{
    ann.udpinuse = 1;
    ann.udpport = htons(5140);
    writefile("etc/syslog.conf", "*.err\t@localhost\n*.err\t" + path("log/f") + "\n");
    init(0);
    ASSERT_EQ(ann.logtab[0].kind, logkind::FORW);
    ASSERT_EQ(ann.logtab[1].kind, logkind::FILE);
    int fwdfd = ann.logtab[0].fd, filefd = ann.logtab[1].fd;
    closelogtab();
    EXPECT_EQ(fcntl(fwdfd, F_GETFD), -1);
    EXPECT_EQ(fcntl(filefd, F_GETFD), -1);
    EXPECT_EQ(ann.logtab[0].kind, logkind::UNUSED);
}
