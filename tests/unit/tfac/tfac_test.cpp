// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/tfac/tfac_test.cpp -- the capability calls over the real process.
 *
 * The alias database parser against databases written into a scratch
 * directory; zu_getcap against the kernel's own account of the process in
 * /proc/self/status; zu_setcap in child processes, so the test process keeps
 * its capabilities.
 */
#include "platform/tfac.h"
#include "tests/lib/capsets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

/* One of the Cap* lines of /proc/self/status as a two-word set. */
cap_set_t proc_set(const char *key)
{
    // The key is matched at the very start of a line, so callers pass it with its colon. If no
    // line matches, the set stays empty.
    std::ifstream f("/proc/self/status");
    std::string line;
    cap_set_t s = {};
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0) {
            // The rest of the line is one hexadecimal number, and stoull skips the tab before it.
            // The 64 bits are split low half first: capability 40 ends up as bit 8 of word 1.
            // Higher words stay zero, so the result can be compared with a full set.
            std::uint64_t v = std::stoull(line.substr(std::strlen(key)), nullptr, 16);
            s.word[0] = static_cast<std::uint32_t>(v);
            s.word[1] = static_cast<std::uint32_t>(v >> 32);
        }
    }
    return s;
}

/* The host's highest capability number, as the kernel states it. */
int host_last_cap()
{
    // When the file cannot be opened the extraction does nothing and -1 stays as the answer.
    std::ifstream f("/proc/sys/kernel/cap_last_cap");
    int last = -1;
    f >> last;
    return last;
}

// Gives each test a scratch directory and a null database handle. A test loads into db and
// TearDown releases it, even when a fatal assertion ended the test early.
class AliasDb : public ::testing::Test {
  protected:
    std::string dir;
    cap_alias_db_t db = nullptr;

    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/orvix-tfac-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // Tests whose database was refused arrive here with db still null, so this call also runs
        // on a handle that holds nothing.
        cap_free_alias_database(&db);
        fs::remove_all(dir);
    }
    std::string write(const std::string &text)
    {
        // The same file name is used on each call and truncated, so a loop can replace the
        // database case by case. The string's own length is written, zero bytes included, and the
        // temporary stream closes at the end of its statement, before a loader opens the path.
        std::string p = dir + "/cap_alias_defs";
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p;
    }
};

TEST(CapList, Items)
{
    // The numeric limits are 383, the last bit accepted, and 384, the first refused. Names match
    // in any letter case with or without the prefix, and blanks may surround an item but not split
    // it. One bad item refuses the whole list: "chown,,kill" does not yield chown and kill.
    struct Case {
        const char *list;
        int want;
        cap_set_t set;
    } cases[] = {
        {"chown", 0, bits({0})},
        {"CAP_NET_RAW", 0, bits({13})},
        {"Cap_Sys_Admin,net_bind_service", 0, bits({10, 21})},
        {" setuid , 7 ,checkpoint_restore ", 0, bits({7, 40})},
        {"63,64,383", 0, bits({63, 64, 383})},
        {"384", -1, {}},
        {"-1", -1, {}},
        {"12x", -1, {}},
        {"", -1, {}},
        {"chown,,kill", -1, {}},
        {"chown,", -1, {}},
        {"cap_", -1, {}},
        {"no_such_cap", -1, {}},
        {"net bind service", -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // Bit 200 is a marker that no case asks for. A successful call has to replace it, and a
        // refused one has to leave the set exactly as it was.
        cap_set_t s = bits({200});
        EXPECT_EQ(cap_list_to_set(c.list, std::strlen(c.list), &s), c.want);
        EXPECT_TRUE(same(s, c.want == 0 ? c.set : bits({200})));
    }
}

TEST_F(AliasDb, LoadsAndResolves)
{
    std::string p = write("# aliases\n"
                          "\n"
                          "   # indented comment\n"
                          "vexd\tnet_bind_service\n"
                          "admin  net_admin, net_raw   # trailing comment\n"
                          "same   CAP_NET_BIND_SERVICE\n"
                          "last 5"); /* no newline at the end */
    int bad = -1;
    ASSERT_EQ(cap_init_alias_database(p.c_str(), &db, &bad), 0);
    // The line number starts at -1, so this also proves that a successful load writes 0 to it.
    EXPECT_EQ(bad, 0);
    // Alias names are compared whole and with their letter case, unlike capability names: "VEXD"
    // and the prefix "vex" both miss "vexd". "#" checks that comment lines have not been stored as
    // aliases.
    struct Case {
        const char *alias;
        int want;
        cap_set_t set;
    } cases[] = {
        {"vexd", 0, bits({10})}, {"admin", 0, bits({12, 13})},
        {"same", 0, bits({10})}, {"last", 0, bits({5})},
        {"VEXD", -1, {}},        {"vex", -1, {}},
        {"#", -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alias);
        cap_set_t s = {};
        EXPECT_EQ(cap_alias_to_set(c.alias, &db, &s), c.want);
        if (c.want == 0) {
            EXPECT_TRUE(same(s, c.set));
        }
    }
}

TEST_F(AliasDb, MalformedDatabaseIsRefusedWhole)
{
    std::string long_name(128, 'n');
    // Lines count from 1 and include comments, so "# c" followed by "lonely" reports 2. A repeated
    // alias is charged to its second appearance. The zero-byte text needs its explicit length of
    // 16, because a plain literal would end at the zero.
    struct Case {
        const char *name;
        std::string text;
        int line;
    } cases[] = {
        {"unknown capability", "ok chown\nbad chown,nosuch\n", 2},
        {"name without list", "# c\nlonely\n", 2},
        {"name with comment only", "lonely # chown\n", 1},
        {"empty item", "bad chown,,kill\n", 1},
        {"bit out of range", "bad 384\n", 1},
        {"duplicate alias", "a chown\nb kill\na kill\n", 3},
        {"name too long", long_name + " chown\n", 1},
        {"zero byte", std::string("a chown\nb ki\0ll\n", 16), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = write(c.text);
        int bad = -1;
        // The handle is reset so that each case is judged on what its own load leaves there.
        db = nullptr;
        EXPECT_EQ(cap_init_alias_database(p.c_str(), &db, &bad), -1);
        EXPECT_EQ(bad, c.line);
        EXPECT_EQ(db, nullptr);
    }
    // A file that cannot be opened has no line to blame, so the line number becomes 0 and errno
    // carries the reason.
    int bad = -1;
    EXPECT_EQ(cap_init_alias_database((dir + "/missing").c_str(), &db, &bad), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(bad, 0);
}

TEST_F(AliasDb, TooManyAliasesIsRefused)
{
    std::ostringstream text;
    // The names all differ, so the refusal cannot be mistaken for a duplicate. The 257th line is
    // the one reported, which puts the limit at 256 aliases.
    for (int i = 0; i < 257; i++)
        text << "alias" << i << " chown\n";
    std::string p = write(text.str());
    int bad = 0;
    EXPECT_EQ(cap_init_alias_database(p.c_str(), &db, &bad), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(bad, 257);
}

TEST_F(AliasDb, SetToAlias)
{
    std::string p = write("first net_bind_service\nsecond net_bind_service\nboth chown,kill\n");
    // The line-number pointer may be null when the caller does not want it.
    ASSERT_EQ(cap_init_alias_database(p.c_str(), &db, nullptr), 0);
    // When two aliases stand for the same set, the earlier one in the file is chosen. Without an
    // exact match the bits are listed in ascending order, by name where there is one: 40 has a
    // name, 41 is printed as a number.
    struct Case {
        const char *name;
        cap_set_t set;
        int use_alias, with_prefix;
        const char *want;
    } cases[] = {
        {"first equal alias", bits({10}), 1, 0, "first"},
        {"alias with its bits in any order", bits({5, 0}), 1, 0, "both"},
        {"no alias: names", bits({0, 10, 40}), 1, 0, "chown,net_bind_service,checkpoint_restore"},
        {"names asked for", bits({10}), 0, 0, "net_bind_service"},
        {"names with prefix", bits({0, 13}), 0, 1, "cap_chown,cap_net_raw"},
        {"unnamed bits as numbers", bits({1, 41, 383}), 1, 0, "dac_override,41,383"},
        {"empty set", {}, 1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *t = nullptr;
        ASSERT_EQ(cap_set_to_alias(&c.set, &db, c.use_alias, c.with_prefix, &t), 0);
        EXPECT_STREQ(t, c.want);
        // The text is allocated by the call and belongs to the caller, who frees it.
        std::free(t);
    }
    // With all 384 bits set the text has its greatest number of items. The prefix goes on names
    // only, so the list begins with "cap_chown," and still ends in plain ",382,383".
    cap_set_t all;
    std::memset(&all, 0xff, sizeof all);
    char *t = nullptr;
    ASSERT_EQ(cap_set_to_alias(&all, &db, 0, 1, &t), 0) << "the longest text fits";
    EXPECT_EQ(std::strncmp(t, "cap_chown,cap_dac_override,", 27), 0);
    EXPECT_NE(std::strstr(t, ",382,383"), nullptr);
    std::free(t);

    cap_alias_db_t none = nullptr;
    EXPECT_EQ(cap_set_to_alias(&all, &none, 1, 0, &t), -1);
}

TEST(GetCap, MatchesTheKernelsAccount)
{
    cap_state_t st;
    // The pattern makes a field that the call forgot to write show up below. In particular the
    // fourth set has to be written as zeros.
    std::memset(&st, 0x5a, sizeof st);
    pid_t self = 0;
    ASSERT_EQ(zu_getcap(CAP_KIND_PROCESS, &self, CAP_MASK_ALL, &st), 0);
    EXPECT_EQ(st.header0, 0u);
    EXPECT_EQ(st.header1, 0u);
    EXPECT_TRUE(same(st.effective, proc_set("CapEff:")));
    EXPECT_TRUE(same(st.permitted, proc_set("CapPrm:")));
    EXPECT_TRUE(same(st.inheritable, proc_set("CapInh:")));
    EXPECT_TRUE(same(st.fourth, cap_set_t{}));

    /* Only the selected sets are written. */
    cap_state_t part;
    std::memset(&part, 0x5a, sizeof part);
    // The process's own pid has to be accepted just like the pid 0 used above.
    pid_t me = getpid();
    ASSERT_EQ(zu_getcap(CAP_KIND_PROCESS, &me, CAP_MASK_EFFECTIVE, &part), 0);
    EXPECT_TRUE(same(part.effective, st.effective));
    cap_set_t untouched;
    std::memset(&untouched, 0x5a, sizeof untouched);
    EXPECT_TRUE(same(part.permitted, untouched));
    EXPECT_TRUE(same(part.fourth, untouched));
}

TEST(GetCap, RefusesOtherTargets)
{
    cap_state_t st;
    // Both calls are given the same bad arguments and have to refuse them with the same errno. It
    // is cleared before each call, so a value left by the previous one cannot satisfy the check.
    pid_t self = 0;
    pid_t parent = getppid();
    struct Case {
        const char *name;
        int kind;
        const pid_t *pid;
        int mask, err;
    } cases[] = {
        {"another process", 1, &parent, 1, ESRCH},
        {"kind other than a process", 2, &self, 1, EINVAL},
        {"no pid", 1, nullptr, 1, EINVAL},
        {"empty mask", 1, &self, 0, EINVAL},
        {"unknown set", 1, &self, 16, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(zu_getcap(c.kind, c.pid, c.mask, &st), -1);
        EXPECT_EQ(errno, c.err);
        errno = 0;
        EXPECT_EQ(zu_setcap(c.kind, c.pid, c.mask, &st), -1);
        EXPECT_EQ(errno, c.err);
    }
}

/* Runs body in a child; the child's exit status is the number of failed checks. */
int in_child(int (*body)())
{
    // Expectations that fail in the child would not reach the parent's test result, so the body
    // returns a count instead. _exit skips the exit handlers and stream buffers inherited from the
    // parent. A child that did not exit normally gives 99, and counts have to stay below 256 to
    // fit an exit status.
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(SetCap, ChangesTheProcessOwnSets)
{
    // Only capabilities 0 to 31 are considered. The check also protects __builtin_ctz below, whose
    // result is undefined for zero.
    if (proc_set("CapPrm:").word[0] == 0)
        GTEST_SKIP() << "the process holds no capability to drop and raise";
    int failed = in_child([]() -> int {
        int bad = 0;
        pid_t self = 0;
        cap_state_t st;
        if (zu_getcap(CAP_KIND_PROCESS, &self, CAP_MASK_ALL, &st) != 0)
            return 90;
        cap_set_t held = st.effective;
        /* Drop the lowest permitted bit from the effective set, then raise it again. */
        int bit = __builtin_ctz(st.permitted.word[0]);
        // With a permitted word of 0x6, for instance, the lowest bit is 1 and the mask clears 0x2.
        // The permitted set keeps the bit, which is what lets the process raise it again
        // afterwards.
        st.effective.word[0] &= ~(1u << bit);
        bad += zu_setcap(CAP_KIND_PROCESS, &self, CAP_MASK_EFFECTIVE, &st) != 0;
        bad += (proc_set("CapEff:").word[0] & (1u << bit)) != 0;
        bad += !same(proc_set("CapPrm:"), st.permitted);
        st.effective = held;
        bad += zu_setcap(CAP_KIND_PROCESS, &self, CAP_MASK_EFFECTIVE, &st) != 0;
        bad += !same(proc_set("CapEff:"), held);
        /* A bit the kernel cannot hold is refused, not dropped: the first
         * bit past the host's last capability, and the first past 64 bits. */
        int last = host_last_cap();
        // On a host whose last capability is 40 this tries 41, bit 9 of word 1, and 64, bit 0 of
        // word 2.
        for (int beyond : {last + 1, 64}) {
            if (beyond > 383)
                continue;
            for (int mask : {CAP_MASK_EFFECTIVE, CAP_MASK_PERMITTED, CAP_MASK_INHERITABLE}) {
                // Each attempt starts from a fresh copy, and the extra bit goes into the set that
                // the mask selects, so only that bit can cause the refusal.
                cap_state_t wide = st;
                cap_set_t *set = mask == CAP_MASK_EFFECTIVE   ? &wide.effective
                                 : mask == CAP_MASK_PERMITTED ? &wide.permitted
                                                              : &wide.inheritable;
                set->word[beyond / 32] |= 1u << (beyond % 32);
                errno = 0;
                bad += zu_setcap(CAP_KIND_PROCESS, &self, mask, &wide) != -1;
                bad += errno != EINVAL;
            }
        }
        bad += !same(proc_set("CapEff:"), held);
        /* Raising what is not permitted is the kernel's to refuse. */
        st.permitted.word[0] &= ~(1u << bit);
        // The request now has an effective bit outside its own permitted set, which the kernel
        // rejects. Both sets travel in one call, and afterwards the effective set has to be
        // unchanged.
        st.effective.word[0] |= 1u << bit;
        bad +=
            zu_setcap(CAP_KIND_PROCESS, &self, CAP_MASK_PERMITTED | CAP_MASK_EFFECTIVE, &st) != -1;
        bad += !same(proc_set("CapEff:"), held) ? 1 : 0;
        return bad;
    });
    EXPECT_EQ(failed, 0);
}

TEST(RunningWithCap, FollowsTheAliasDatabase)
{
    char tmpl[] = "/tmp/orvix-tfac-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    fs::create_directories(root + "/etc/tcb/cap");
    // The root is an empty tree at first: the directory alone must give 0. Creating the file then
    // has to change the answer within the same process, so a result remembered from the first call
    // would fail.
    setenv("ORVIX_ROOT", root.c_str(), 1);
    EXPECT_EQ(zu_running_with_cap(), 0);
    std::ofstream(root + "/etc/tcb/cap/cap_alias_defs") << "vexd net_bind_service\n";
    EXPECT_NE(zu_running_with_cap(), 0);
    unsetenv("ORVIX_ROOT");
    fs::remove_all(root);
}

} // namespace
