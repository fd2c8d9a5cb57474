/*
 * tests/unit/annald/config_test.cpp -- the selector grammar, the action
 * kinds and their rejections, name lookups and the reading of a whole file:
 * continued lines, includes and the places reports name.
 */
#include "fixture.h"

#include "tests/lib/capture_output.h"

#include <fcntl.h>
#include <netinet/in.h>

namespace {

/* One slot's level set as text: "X" when empty, the threshold when it is a
 * level and every more severe one, else the levels as "=L=L...". */
std::string settext(unsigned char x)
{
    if (x == 0)
        return "X";
    for (int t = 0; t < 8; t++)
        if (x == (2u << t) - 1)
            return std::to_string(t);
    std::string s;
    for (int l = 0; l < 8; l++)
        if (x & (1u << l))
            s += "=" + std::to_string(l);
    return s;
}

/* Level sets as text, slot by slot. */
std::string leveltext(const unsigned char (&v)[FACSLOTS])
{
    std::string s;
    for (unsigned char x : v)
        s += settext(x), s += ' ';
    return s;
}

/* The thresholds of a parsed entry. */
std::string levels(const logent &e)
{
    return leveltext(e.levels);
}

/* The sets expected when only the listed (slot, threshold) pairs are on. */
std::string slots(std::initializer_list<std::pair<int, int>> set)
{
    unsigned char v[FACSLOTS];
    std::memset(v, NOLEVELS, sizeof v);
    for (auto [slot, level] : set)
        v[slot] = static_cast<unsigned char>((2u << level) - 1);
    return leveltext(v);
}

/* The sets expected when the listed slots take exactly the listed level sets (bit L for L). */
std::string masks(std::initializer_list<std::pair<int, unsigned>> set)
{
    unsigned char v[FACSLOTS];
    std::memset(v, NOLEVELS, sizeof v);
    for (auto [slot, mask] : set)
        v[slot] = static_cast<unsigned char>(mask);
    return leveltext(v);
}

// What a "*" selector gives: the level in slots 0 to 23, while the last slot, reached only by
// number (192 / 8 = 24), stays off.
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
        // Without the codes a report is stored as "annald: text"; with them it would read
        // "annald:<5.3> text", and the expected strings below would not match.
        ann.tagcodes = 0;
        /* Reports (facility 5, level 3) land in log/reports. */
        addfile("40.err", "log/reports");
    }
    // The file is read afresh on each call and grows during a test, so callers compare sizes or
    // look at the last element.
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
        {"mail.300", slots({{2, 7}})},
        {"mail.9", slots({{2, 7}})},
        {"*.info;auth.16",
         [] {
             std::string s = allfacs(6);
             return s.replace(8, 1, "X");
         }()},
        {"security,printer,local7.warning", slots({{4, 4}, {6, 4}, {23, 4}})},
        /* The host's numbering: cron is both of its slots. */
        {"cron.info", slots({{9, 6}, {15, 6}})},
        {"authpriv,ftp,syslog.err", slots({{10, 3}, {11, 3}, {5, 3}})},
        {"CRON.none;cron.=err", masks({{9, 1u << 3}, {15, 1u << 3}})},
        /* Sets: "*", "none", "=", "!" and "!=", applied group by group. */
        {"mail.*", slots({{2, 7}})},
        {"*.*;mail.none",
         [] {
             std::string s = allfacs(7);
             return s.replace(4, 1, "X");
         }()},
        {"*.info;mail.none;authpriv.none;cron.none",
         [] {
             std::string s = allfacs(6);
             for (int slot : {2, 9, 10, 15})
                 s.replace(static_cast<std::size_t>(slot) * 2, 1, "X");
             return s;
         }()},
        {"user.=info;user.=notice", masks({{1, (1u << 6) | (1u << 5)}})},
        {"user.=debug", masks({{1, 1u << 7}})},
        {"user.debug;user.err", slots({{1, 3}})},
        {"user.err;user.=debug", masks({{1, 0x0fu | 0x80u}})},
        {"user.debug;user.!err", masks({{1, 0xf0u}})},
        {"user.debug;user.!=warning", masks({{1, 0xefu}})},
        {"user.=16", masks({})},
        {"user.none;user.=info", masks({{1, 1u << 6}})},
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
        {"*.**\t" + path("log/out"), "annald: unknown priority name \"**\""},
        {"*.=none\t" + path("log/out"), "annald: unknown priority name \"none\""},
        {"user.*;user.!*\t" + path("log/out"), "annald: unknown priority name \"*\""},
        {"user.!=infoo\t" + path("log/out"), "annald: unknown priority name \"infoo\""},
        {"*.info   root", "annald: unknown priority name \"\""},
        {"   ", "annald: unknown priority name \"\""},
        {" #comment\t" + path("log/out"), "annald: unknown priority name \"\""},
        {"bogus.info\t" + path("log/out"), "annald: unknown facility name \"bogus\""},
        {"200.info\t" + path("log/out"), "annald: unknown facility name \"200\""},
        {"mail.loud\t" + path("log/out"), "annald: unknown priority name \"loud\""},
        {"*.err\t" + path("nodir/file"),
         "annald: " + path("nodir/file") + ": No such file or directory"},
        {"*.err\t@[::1", "annald: unknown host [::1"},
        {"*.err\t@127.0.0.1:0", "annald: unknown host 127.0.0.1:0"},
        {"*.err\t@127.0.0.1:nosuchservice", "annald: unknown host 127.0.0.1:nosuchservice"},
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
    // Root, slash and padding add up to exactly LOGPATHLEN characters, the longest path still
    // accepted; one more character must be refused.
    std::string longpath = root + "/" + std::string(LOGPATHLEN - root.size() - 1, 'p');
    ASSERT_EQ(longpath.size(), static_cast<std::size_t>(LOGPATHLEN));
    EXPECT_EQ(addline("*.err\t" + longpath)->kind, logkind::FILE);

    std::string toolong = longpath + "q";
    EXPECT_EQ(addline("*.err\t" + toolong)->kind, logkind::UNUSED);
    EXPECT_EQ(reports().back(), "h annald: " + toolong + ": File name too long");
    // The refused name must not have been created.
    EXPECT_NE(access(toolong.c_str(), F_OK), 0);

    // With the UDP port off, the line would be dropped quietly and the length report never seen.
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

TEST_F(AnnaldConfigTest, PathsAfterBlanksOrADash)
{
    /* A path, a dashed path, a forwarding target or a lone "*" may follow the
     * selector after blanks; anything else after blanks stays a selector. */
    ann.udpinuse = 1;
    ann.udpport = htons(5140);
    struct Case {
        std::string line;
        logkind kind;
        std::string levels;
    } cases[] = {
        {"*.info;mail.none  " + path("log/a"), logkind::FILE,
         [] {
             std::string s = allfacs(6);
             return s.replace(4, 1, "X");
         }()},
        {"mail.*\t-" + path("log/b"), logkind::FILE, slots({{2, 7}})},
        {"mail.* -" + path("log/c"), logkind::FILE, slots({{2, 7}})},
        {"user.err; " + path("log/d"), logkind::FILE, slots({{1, 3}})},
        {"*.emerg   *", logkind::WALL, allfacs(0)},
        {"*.emerg \t *", logkind::WALL, allfacs(0)},
        {"kern.debug  @127.0.0.1", logkind::FORW, slots({{0, 7}})},
        {"mail.info news.crit\t" + path("log/e"), logkind::FILE, slots({{2, 6}, {7, 2}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        logent *e = addline(c.line);
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(levels(*e), c.levels);
    }
    for (const char *f : {"log/a", "log/b", "log/c", "log/d", "log/e"})
        EXPECT_EQ(access(path(f).c_str(), F_OK), 0) << f;
    EXPECT_TRUE(reports().empty());
}

TEST_F(AnnaldConfigTest, NewFilesAreForTheAdmGroupOnly)
{
    struct Case {
        const char *groupfile; /* nullptr: no group file in the root */
        unsigned mode;
        gid_t gid;
    } cases[] = {
        {"root:x:0:\nadm:x:4242:syslog\nstaff:x:50:\n", 0640, 4242},
        {"root:x:0:\nstaff:x:50:\nadmin:x:7:\n", 0600, 0},
        {"adm:x:notanumber:\n", 0600, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.groupfile);
        writefile("etc/group", c.groupfile);
        std::string rel = "log/new" + std::to_string(n++);
        ASSERT_EQ(addfile("auth.info", rel)->kind, logkind::FILE);
        struct stat st;
        ASSERT_EQ(stat(path(rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_gid, c.gid);
        }
    }

    /* A file that exists keeps its mode and group, and is written through. */
    writefile("etc/group", "adm:x:4242:\n");
    writefile("log/old", "");
    ASSERT_EQ(chmod(path("log/old").c_str(), 0604), 0);
    ASSERT_EQ(addfile("auth.info", "log/old")->kind, logkind::FILE);
    struct stat st;
    ASSERT_EQ(stat(path("log/old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_NE(st.st_gid, 4242u);

    /* A dangling link is never followed to create its target. */
    ASSERT_EQ(symlink(path("log/target").c_str(), path("log/link").c_str()), 0);
    EXPECT_EQ(addfile("auth.info", "log/link")->kind, logkind::UNUSED);
    EXPECT_NE(access(path("log/target").c_str(), F_OK), 0);
    EXPECT_EQ(reports().back(), "h annald: " + path("log/link") + ": No such file or directory");
}

// Blanks before a name are dropped but those after or inside it stay, and a name is cut to 8
// characters, so "averyverylongname" becomes "averyver". Of 21 names, u0 to u19 fill the 20 slots
// and u20 is ignored.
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
        // An empty name ends the list; a full one has no such end, hence the USERSLOTS bound.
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
        {"authpriv", facilitytab, 80},
        {"ftp", facilitytab, 88},
        {"syslog", facilitytab, 40},
        {"cron", facilitytab, 120},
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

    /* Each entry line beyond the 50th is refused and reported by its place; the first 50 stay. */
    writefile("etc/syslog.conf",
              conf + "user.err\t" + path("log/extra") + "\nuser.err\t" + path("log/extra2") + "\n");
    init(0);
    const std::string at = "h annald:<5.3> " + path("etc/syslog.conf");
    EXPECT_EQ(bodies("log/all"),
              (std::vector<std::string>{
                  "h annald:<5.6> restart",
                  at + ":55: configuration file has more than 50 entries; line not used",
                  at + ":56: configuration file has more than 50 entries; line not used",
                  "h annald:<5.6> restart"}));
    EXPECT_NE(access(path("log/extra").c_str(), F_OK), 0);
    EXPECT_NE(access(path("log/extra2").c_str(), F_OK), 0);
}

/* A configuration spread over continued lines and included files, with its
 * problems reported by file and line. */
class AnnaldIncludeTest : public AnnaldConfigTest {
  protected:
    std::string conf, confd;
    void SetUp() override
    {
        AnnaldConfigTest::SetUp();
        conf = path("etc/syslog.conf");
        confd = path("etc/syslog.d");
        ASSERT_EQ(mkdir(confd.c_str(), 0755), 0);
        writefile("etc/syslog.conf", "syslog.err\t" + path("log/reports") + "\n" +       /* 1 */
                                         "*.=debug;\\\n" +                               /* 2 */
                                         "\tauth,authpriv.none;\\\n" +                   /* 3 */
                                         "\t  mail.none\t-" + path("log/debug") + "\n" + /* 4 */
                                         "include " + confd + "/*.conf\n" +              /* 5 */
                                         "# mail.infoo\\\n" +                            /* 6 */
                                         "mail.infoo\t" + path("log/x") + "\n" +         /* 7 */
                                         "include\tsyslog.d/05-a.conf \n" +              /* 8 */
                                         "include " + path("etc/nodir") + "/*.conf\n" +  /* 9 */
                                         "include " + path("etc/missing.conf") + "\n" +  /* 10 */
                                         "include " + path("etc/*/x.conf") + "\n");      /* 11 */
        writefile("etc/syslog.d/10-b.conf",
                  "# b\ncron.*\t" + path("log/cron") + "\nbogus.info\t" + path("log/y") + "\n");
        writefile("etc/syslog.d/05-a.conf", "local0.*\t" + path("log/local0") + "\n");
        writefile("etc/syslog.d/.hidden.conf", "kern.*\t" + path("log/hidden") + "\n");
        writefile("etc/syslog.d/notes.txt", "kern.*\t" + path("log/notes") + "\n");
        writefile("etc/syslog.d/loop.conf", "include loop.conf\n");
    }
    std::vector<std::string> wanted()
    {
        return {
            confd + "/10-b.conf:3: unknown facility name \"bogus\"",
            confd + "/loop.conf:1: include loop.conf: includes nested more than 4 deep",
            conf + ":7: unknown priority name \"infoo\"",
            conf + ":9: include " + path("etc/nodir") + "/*.conf: No such file or directory",
            conf + ":10: cannot open " + path("etc/missing.conf") + ": No such file or directory",
            conf + ":11: include " + path("etc/*/x.conf") + ": wildcards only in the file name",
        };
    }
};

TEST_F(AnnaldIncludeTest, ContinuedLinesAndIncludesFillTheTableInOrder)
{
    init(0);
    struct Want {
        logkind kind;
        std::string path;
    } want[] = {
        {logkind::FILE, path("log/reports")},
        {logkind::FILE, path("log/debug")},
        {logkind::FILE, path("log/local0")},
        {logkind::FILE, path("log/cron")},
        {logkind::UNUSED, ""},
        {logkind::UNUSED, ""},
        {logkind::FILE, path("log/local0")},
        {logkind::UNUSED, ""},
    };
    for (std::size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ann.logtab[i].kind, want[i].kind);
        if (want[i].kind == logkind::FILE) {
            EXPECT_STREQ(ann.logtab[i].path, want[i].path.c_str());
        }
    }
    std::string got = levels(ann.logtab[1]);
    std::string expect;
    for (int i = 0; i < FACSLOTS; i++)
        expect += std::string(i == 2 || i == 4 || i == 10 || i == 24 ? "X" : "=7") + " ";
    EXPECT_EQ(got, expect);
    EXPECT_EQ(levels(ann.logtab[3]), slots({{9, 7}, {15, 7}}));
    for (const char *f : {"log/hidden", "log/notes", "log/x", "log/y"})
        EXPECT_NE(access(path(f).c_str(), F_OK), 0) << f;

    std::vector<std::string> reported;
    for (const auto &b : reports())
        if (b.rfind("h annald: ", 0) == 0 && b.find("restart") == std::string::npos)
            reported.push_back(b.substr(10));
    EXPECT_EQ(reported, wanted());
}

/* A log file included by mistake is read as it was when the reading began:
 * the reports of its lines, appended to it meanwhile, are not read again. */
TEST_F(AnnaldConfigTest, AnIncludedOutputIsReadOnlyToItsEndAtTheStart)
{
    writefile("log/loop", "junk one\njunk two\n");
    writefile("etc/syslog.conf",
              "syslog.err\t" + path("log/loop") + "\ninclude " + path("log/loop") + "\n");
    init(0);
    const std::string at = "h annald: " + path("log/loop");
    EXPECT_EQ(bodies("log/loop"), (std::vector<std::string>{
                                      "<short:junk one>",
                                      "<short:junk two>",
                                      at + ":1: unknown priority name \"\"",
                                      at + ":2: unknown priority name \"\"",
                                  }));
}

/* Files that include one another stop at the depth and at the number of
 * files one reading may open, and a reading reports 99 problems and a last
 * word at most. */
TEST_F(AnnaldConfigTest, IncludesThatIncludeEachOtherAreBounded)
{
    ASSERT_EQ(mkdir(path("etc/d").c_str(), 0755), 0);
    for (int i = 0; i < 8; i++)
        writefile("etc/d/" + std::to_string(i) + ".conf", "include *.conf\n");
    writefile("etc/syslog.conf",
              "syslog.err\t" + path("log/reports") + "\ninclude " + path("etc/d") + "/*.conf\n");
    init(0);
    std::size_t deep = 0;
    for (const auto &r : reports())
        deep += r.find("includes nested more than 4 deep") != std::string::npos;
    EXPECT_EQ(deep, 99u);
    EXPECT_EQ(reports().size(), 100u);
    EXPECT_EQ(reports().back(), "h annald: more than 99 problems; the rest not reported");

    /* A log file that holds many bad lines, included from every level, is
     * read no further than the limit and reported no more than the cap. */
    std::string junk;
    for (int i = 0; i < 2000; i++)
        junk += "bad line " + std::to_string(i) + "\n";
    writefile("log/junk", junk);
    writefile("etc/syslog.conf", "syslog.err\t" + path("log/junk") + "\n*.err\t" +
                                     path("log/junk") + "\ninclude " + path("log/junk") + "\n");
    init(0);
    EXPECT_EQ(lines("log/junk").size(), 2000u + 2 * 100);
}

TEST_F(AnnaldIncludeTest, CheckingPrintsEachProblemAndOpensNothing)
{
    capture_output_detail::begin(2);
    int rc = checkconf();
    std::string err = capture_output_detail::end(2);
    EXPECT_EQ(rc, 1);
    std::string expect;
    for (const auto &w : wanted())
        expect += "annald: " + w + "\n";
    EXPECT_EQ(err, expect);
    for (const char *f : {"log/debug", "log/local0", "log/cron"})
        EXPECT_NE(access(path(f).c_str(), F_OK), 0) << f;
    for (const auto &e : ann.logtab)
        EXPECT_EQ(e.kind, logkind::UNUSED);

    struct Case {
        std::string text; /* the configuration; empty: none at all */
        int rc;
        std::string err;
    } cases[] = {
        {"*.info;mail.none\t" + path("log/m") + "\nmail.*\t-" + path("log/mail") + "\n", 0, ""},
        {"", 1,
         "annald: cannot open " + path("etc/syslog.conf") +
             ": No such file or directory; using the built-in lines\n"},
        {"*.info\t" + path("nodir/m") + "\n", 1,
         "annald: " + path("etc/syslog.conf") + ":1: " + path("nodir/m") +
             ": No such file or directory\n"},
        {"*.info\t@foo.invalid\n", 1,
         "annald: " + path("etc/syslog.conf") + ":1: unknown host foo.invalid\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        unlink(path("etc/syslog.conf").c_str());
        if (!c.text.empty())
            writefile("etc/syslog.conf", c.text);
        capture_output_detail::begin(2);
        rc = checkconf();
        err = capture_output_detail::end(2);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(err, c.err);
        EXPECT_NE(access(path("log/m").c_str(), F_OK), 0);
    }
}

TEST_F(AnnaldConfigTest, MissingFileGivesBuiltInLines)
{
    writefile("dev/syscon", "");
    ann.confpath = "/nonexistent/syslog.conf";
    ann.configured = 0;
    init(0);
    EXPECT_EQ(ann.configured, 0);
    EXPECT_NE(slurp("dev/syscon")
                  .find("h annald: cannot open /nonexistent/syslog.conf: No such "
                        "file or directory; using the built-in lines\r\n"),
              std::string::npos)
        << slurp("dev/syscon");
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
    // Closing resets the entries, so the descriptor numbers are saved first.
    int fwdfd = ann.logtab[0].fd, filefd = ann.logtab[1].fd;
    closelogtab();
    // fcntl fails on a closed descriptor. Nothing may be opened between the close and these
    // checks, or a number could be in use again.
    EXPECT_EQ(fcntl(fwdfd, F_GETFD), -1);
    EXPECT_EQ(fcntl(filefd, F_GETFD), -1);
    EXPECT_EQ(ann.logtab[0].kind, logkind::UNUSED);
}

/* Forwarding targets of either family, with or without a port, need no UDP listener. */
TEST_F(AnnaldConfigTest, ForwardingTargets)
{
    ann.udpinuse = 0;
    ann.udpport = htons(5140);
    struct Case {
        const char *target;
        int family;
        const char *addr;
        int port;
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", 5140},
        {"127.0.0.1:5141", AF_INET, "127.0.0.1", 5141},
        {"[::1]", AF_INET6, "::1", 5140},
        {"[::1]:5142", AF_INET6, "::1", 5142},
        {"::1", AF_INET6, "::1", 5140},
        {"[127.0.0.2]:5143", AF_INET, "127.0.0.2", 5143},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        logent *e = addline(std::string("*.err\t@") + c.target);
        ASSERT_EQ(e->kind, logkind::FORW);
        EXPECT_STREQ(e->fwd.fwdhost, c.target);
        ASSERT_EQ(e->fwd.fwdaddr.ss_family, c.family);
        EXPECT_EQ(portof(e->fwd.fwdaddr), htons(static_cast<uint16_t>(c.port)));
        char text[INET6_ADDRSTRLEN];
        const void *bin = c.family == AF_INET
                              ? static_cast<const void *>(
                                    &reinterpret_cast<sockaddr_in *>(&e->fwd.fwdaddr)->sin_addr)
                              : static_cast<const void *>(
                                    &reinterpret_cast<sockaddr_in6 *>(&e->fwd.fwdaddr)->sin6_addr);
        ASSERT_NE(inet_ntop(c.family, bin, text, sizeof text), nullptr);
        EXPECT_STREQ(text, c.addr);
        EXPECT_GE(e->fd, 0);
    }
}
