// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/usersend_test.cpp -- delivery to users' terminals from
 * the login records: the 8-character name match, the line-name cut, the
 * banner of WALL entries and the report when the records are missing.
 * Terminals are pseudo-terminals in raw mode, reached through links in the
 * scratch root's dev/; what the daemon wrote is read from their masters.
 */
#include "annald/usersend.h"

#include "annald/intake.h"

#include "fixture.h"

#include <fcntl.h>
#include <map>
#include <sys/wait.h>
#include <termios.h>
#include <utmpx.h>

namespace {

class AnnaldUsersTest : public AnnaldTest {
  protected:
    void SetUp() override
    {
        AnnaldTest::SetUp();
        ann.tagcodes = 0;
    }
    void logins(std::initializer_list<std::pair<const char *, const char *>> who)
    {
        std::string recs;
        for (auto [user, line] : who) {
            struct utmpx u {};
            u.ut_type = USER_PROCESS;
            std::strncpy(u.ut_user, user, sizeof u.ut_user);
            std::strncpy(u.ut_line, line, sizeof u.ut_line);
            recs.append(reinterpret_cast<const char *>(&u), sizeof u);
            if (std::strlen(line) > 0)
                maketty(std::string(line).substr(0, 8));
        }
        writefile("var/adm/utmpx", recs);
    }
    void TearDown() override
    {
        for (auto &[name, fds] : ttys) {
            close(fds.first);
            close(fds.second);
        }
        AnnaldTest::TearDown();
    }
    /* A raw pseudo-terminal reached as dev/NAME. */
    void maketty(const std::string &name)
    {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const char *slavename = ptsname(master);
        ASSERT_NE(slavename, nullptr);
        int slave = open(slavename, O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        ASSERT_EQ(symlink(slavename, path("dev/" + name).c_str()), 0);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        ttys[name] = {master, slave};
    }
    /* What has been written to the terminal dev/NAME since it was last read. */
    std::string heard(const std::string &name)
    {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(ttys.at(name).first, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
    std::map<std::string, std::pair<int, int>> ttys; /* name: master, slave */
    void reap()
    {
        while (wait(nullptr) > 0) {
        }
    }
};

} // namespace

TEST_F(AnnaldUsersTest, ListedUsersOnEveryTerminal)
{
    logins({{"administrator", "tty1"},
            {"administrator", "tty2"},
            {"bob", "tty3"},
            {"bobby", "tty4"},
            {"", "tty5"},
            {"carol", "verylongline9"}});
    addline("user.err\tadminist,bob,carol");
    logtext(11, "Jan  2 03:04:05 x: hello", "h", 0);
    reap();
    std::string line = "Jan  2 03:04:05 h x: hello\r\n";
    EXPECT_EQ(heard("tty1"), line);
    EXPECT_EQ(heard("tty2"), line);
    EXPECT_EQ(heard("tty3"), line);
    EXPECT_EQ(heard("tty4"), "");
    EXPECT_EQ(heard("tty5"), "");
    EXPECT_EQ(heard("verylong"), line);
}

TEST_F(AnnaldUsersTest, WallShowsBannerWithSender)
{
    logins({{"alice", "tty1"}, {"bob", "tty2"}});
    addline("local0.info\t*");
    /* A resolved remote name may be far longer than the local host name. */
    for (const std::string &sender : {std::string("remotehost"), std::string(MAXSENDER, 'r')}) {
        SCOPED_TRACE(sender.size());
        logtext(134, "Jan  2 03:04:05 y: wall it", sender.c_str(), NOREPEATCHECK);
        reap();
        for (const char *tty : {"tty1", "tty2"}) {
            SCOPED_TRACE(tty);
            std::string got = heard(tty);
            std::string head = "\r\n\aMessage from annald@" + sender + " at ";
            ASSERT_EQ(got.substr(0, head.size()), head);
            std::size_t end = got.find(" ...\r\n", head.size());
            ASSERT_EQ(end, head.size() + 24);
            EXPECT_EQ(got.substr(end + 6), sender + " y: wall it\r\n");
        }
    }
}

TEST_F(AnnaldUsersTest, MissingLoginRecordsAreReported)
{
    addfile("40.err", "log/reports");
    addline("user.err\t*");
    logtext(11, "Jan  2 03:04:05 x: hello", "h", 0);
    reap();
    EXPECT_EQ(bodies("log/reports"),
              std::vector<std::string>{"h annald: /var/adm/utmpx: No such file or directory"});
}
