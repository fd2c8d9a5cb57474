// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/privilege/privilege_test.cpp -- the privilege library against the
 * fake capability calls.
 *
 * Each case writes its events file and binary tables into a scratch root of
 * its own and starts from an empty module state; the fake (tests/fakes/tfac)
 * decides whether the capability mechanism is in force and what the process
 * holds, and records what the library asked of it.
 */
#include "privilege/privilege.h"
#include "privilege/privilege_internal.h"
#include "tests/fakes/tfac/tfac_fake.h"
#include "tests/lib/capsets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives every word of the set the same value. Tests use it for full sets and as a marker that
// shows whether an output set was written to.
cap_set_t filled(std::uint32_t v)
{
    cap_set_t s;
    for (auto &w : s.word)
        w = v;
    return s;
}

class Privilege : public ::testing::Test {
  protected:
    std::string root;

    // The library keeps mapped files and a loaded alias database between calls. Both it and the
    // fake are reset here, so that no test sees the files or settings of the one before.
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this must be an array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/orvix-priv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root + "/etc/tcb/cap");
        setenv("ORVIX_ROOT", root.c_str(), 1);
        tfac_fake_reset();
        zu_privilege_reset_for_tests();
    }

    void TearDown() override
    {
        zu_privilege_reset_for_tests();
        unsetenv("ORVIX_ROOT");
        fs::remove_all(root);
    }

    /* Writes a file under etc/tcb/cap by replacing it, as an administrator's tool would. */
    void put(const std::string &name, const std::string &bytes)
    {
        // The rename gives the name to a new file and leaves the old one intact under any mapping
        // the library holds. Writing in place would change or shorten the mapped bytes, and the
        // tests that expect old contents to stay visible would break.
        std::string path = root + "/etc/tcb/cap/" + name;
        std::string tmp = path + ".new";
        {
            // The inner block ends the stream's life, so all bytes are flushed and the file closed
            // before the rename.
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        fs::rename(tmp, path);
    }

    void events(const std::string &text)
    {
        put("events", text);
    }

    /*
     * Writes a binary table whose records are tagged: word 0 holds the event
     * number, word 1 the tag and, with a tag, word 11 a marker; `cut` bytes
     * are dropped from the end.
     */
    void table(const char *which, std::int32_t first, int count, std::uint32_t tag, int cut = 0)
    {
        // The header is 48 bytes long and begins with the first event number, low byte first: 5000
        // is stored as 88 13 00 00 in hexadecimal. The record of event n then starts at byte 48 +
        // 48 * (n - first).
        std::string b(48, '\0');
        auto u = static_cast<std::uint32_t>(first);
        for (int i = 0; i < 4; i++)
            b[i] = static_cast<char>((u >> (8 * i)) & 0xff);
        for (int i = 0; i < count; i++) {
            cap_set_t s = {};
            s.word[0] = static_cast<std::uint32_t>(first + i);
            // With tag 0 the set is nothing but the bits of the event number in word 0, so event 5
            // needs capabilities 0 and 2. The numbered checks below rely on this.
            s.word[1] = tag;
            if (tag != 0)
                s.word[11] = 0x5a5a5a5a;
            b.append(reinterpret_cast<const char *>(&s), sizeof s);
        }
        // A cut may reach back through the records into the header; it must not exceed the table's
        // size.
        b.resize(b.size() - static_cast<std::size_t>(cut));
        put(std::string("events.") + which + ".binary", b);
    }

    /* The standard events of the check cases and the fake's aliases for them. */
    void standard_events()
    {
        // Each event stands for one outcome: OP_BIND needs capability 10, OP_TWO needs 10 and 300,
        // and OP_FREE needs none. OP_NOSUCH names an alias the fake is not given, and OP_SHORT
        // lacks the fifth field. Events missing from the list, such as OP_MISSING, are a further
        // case.
        events("# events of the checks\n"
               "OP_BIND   1 sys cmd bind\n"
               "OP_TWO    2 sys cmd two\n"
               "OP_FREE   3 sys cmd -\n"
               "OP_NOSUCH 4 sys cmd nosuch\n"
               "OP_SHORT  5 sys cmd\n");
        tfac_fake.running = 1;
        tfac_fake.alias[0] = {"bind", bits({10})};
        tfac_fake.alias[1] = {"two", bits({10, 300})};
    }
};

/* ---------------------------------------------------------------- set operations */

TEST(CapSet, BinaryOperationsWordByWordAlsoInPlace)
{
    /* Word 11 differs from the others, so a loop that stops short shows. */
    cap_set_t a = filled(0xC);
    // 0xC is 1100 and 0xA is 1010 in binary, so the low four bits cover each pairing of input
    // bits: union 1110, intersection 1000, difference 0100.
    cap_set_t b = filled(0xA);
    a.word[11] = 0x8000000C;
    b.word[11] = 0x00000003;
    struct Case {
        const char *name;
        int (*op)(cap_set_t *, const cap_set_t *, const cap_set_t *);
        std::uint32_t low, top; /* expected words 0..10 and word 11 */
    } cases[] = {
        {"union", zu_cap_union, 0xE, 0x8000000F},
        {"intersection", zu_cap_intersection, 0x8, 0x00000000},
        {"difference", zu_cap_difference, 0x4, 0x8000000C},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cap_set_t want = filled(c.low);
        want.word[11] = c.top;
        cap_set_t out = {};
        EXPECT_EQ(c.op(&out, &a, &b), 1);
        EXPECT_TRUE(same(out, want));
        // The output may be the same object as an input. An operation that cleared its output
        // first would lose that input, and these two calls would show it.
        cap_set_t x = a;
        EXPECT_EQ(c.op(&x, &x, &b), 1); /* output is the first input */
        EXPECT_TRUE(same(x, want));
        cap_set_t y = b;
        EXPECT_EQ(c.op(&y, &a, &y), 1); /* output is the second input */
        EXPECT_TRUE(same(y, want));
    }
}

TEST(CapSet, ComplementCopyClear)
{
    // The last word starts as zero and must become all ones, so a loop that ends one word early is
    // noticed here too.
    cap_set_t a = filled(0x0F0F0F0F);
    a.word[11] = 0;
    EXPECT_EQ(zu_cap_complement(&a, &a), 1);
    cap_set_t want = filled(0xF0F0F0F0);
    want.word[11] = 0xFFFFFFFF;
    EXPECT_TRUE(same(a, want));

    cap_set_t c = {};
    EXPECT_EQ(zu_cap_copy(&c, &a), 1);
    EXPECT_TRUE(same(c, want));
    EXPECT_EQ(zu_cap_clear(&c), 1);
    EXPECT_TRUE(same(c, cap_set_t{}));
}

TEST(CapSet, IsSubset)
{
    // Capability n is bit n % 32 of word n / 32, so 0, 95 and 383 are the first bit of the set,
    // the top bit of word 2 and the top bit of word 11. The cases with an extra bit put it in the
    // first or last word, where a wrong loop bound would miss it.
    struct Case {
        const char *name;
        cap_set_t a, b;
        int want;
    } cases[] = {
        {"empty in empty", {}, {}, 1},
        {"empty in full", {}, filled(~0u), 1},
        {"equal", bits({0, 95, 383}), bits({0, 95, 383}), 1},
        {"proper subset", bits({10}), bits({10, 11, 300}), 1},
        {"extra bit in the last word", bits({10, 383}), bits({10}), 0},
        {"extra bit in the first word", bits({0, 300}), bits({300}), 0},
        {"full in empty", filled(~0u), {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zu_cap_is_subset(&c.a, &c.b), c.want);
    }
}

/* ---------------------------------------------------------------- events file */

TEST_F(Privilege, EventAliasScan)
{
    // With its terminating zero the 127-character alias exactly fills the 128-byte buffer. One
    // character more is refused with 0 and not cut to fit.
    std::string long127(127, 'a');
    std::string long128(128, 'a');
    struct Case {
        const char *name;
        // A string that carries its length, because two of the cases contain a zero byte: the one
        // inside "bi nd" is 15 bytes long, and a plain C string would end after "bi".
        std::string file;
        const char *event;
        int want;
        std::string alias;
    } cases[] = {
        {"entry at the very first byte", "EV 1 2 3 bind\n", "EV", 1, "bind"},
        {"after comment and blank lines", "# c\n\n\nEV 1 2 3 bind\n", "EV", 1, "bind"},
        {"dash needs nothing", "EV 1 2 3 -\n", "EV", 2, "-"},
        {"dash-x is an ordinary alias", "EV 1 2 3 -x\n", "EV", 1, "-x"},
        {"four fields", "EV 1 2 3\nOTHER 1 2 3 x\n", "EV", 0, ""},
        {"four fields then blanks", "EV 1 2 3   \t\n", "EV", 0, ""},
        {"fifth field ends the file", "# c\nEV 1 2 3 bind", "EV", 0, ""},
        {"fields after the fifth", "EV 1 2 3 bind extra more\n", "EV", 1, "bind"},
        {"mixed white space", "EV\t1\v2\f3 \t bind\r\n", "EV", 1, "bind"},
        {"longer first field", "EVX 1 2 3 wrong\nEV 1 2 3 right\n", "EV", 1, "right"},
        {"name is a prefix of the field", "E 1 2 3 wrong\n", "EV", 0, ""},
        {"case matters", "ev 1 2 3 wrong\n", "EV", 0, ""},
        {"indented hash comment", "  # EV 1 2 3 wrong\nEV 1 2 3 right\n", "EV", 1, "right"},
        {"indented star comment", "\t* EV 1 2 3 wrong\nEV 1 2 3 right\n", "EV", 1, "right"},
        {"indented entry", "   EV 1 2 3 bind\n", "EV", 1, "bind"},
        {"first entry decides", "EV 1 2 3 first\nEV 1 2 3 second\n", "EV", 1, "first"},
        {"first entry decides even when short", "EV 1 2 3\nEV 1 2 3 second\n", "EV", 0, ""},
        {"line ends before field five", "EV 1 2\n3 bind\n", "EV", 0, ""},
        {"not listed", "A 1 2 3 x\nB 1 2 3 y\n", "EV", 0, ""},
        {"name runs into the end", "# c\nEV", "EV", 0, ""},
        {"comment without newline at the end", "A 1 2 3 x\n# EV 1 2 3 y", "EV", 0, ""},
        {"127-character alias", "EV 1 2 3 " + long127 + "\n", "EV", 1, long127},
        {"128-character alias", "EV 1 2 3 " + long128 + "\n", "EV", 0, ""},
        {"zero byte in the alias", std::string("EV 1 2 3 bi\0nd\n", 15), "EV", 0, ""},
        {"zero byte in the dash", std::string("EV 1 2 3 -\0\n", 12), "EV", 0, ""},
    };
    tfac_fake.running = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The events file is mapped once and then kept, so without the reset every case would be
        // judged against the first case's file.
        zu_privilege_reset_for_tests();
        events(c.file);
        char alias[CAP_ALIAS_SIZE + 16];
        std::memset(alias, '@', sizeof alias);
        EXPECT_EQ(zu_cap_event_alias(c.event, alias, CAP_UID_REAL), c.want);
        // On a refusal the contents of the buffer are left open; just the guard bytes behind it
        // are still checked.
        if (c.want != 0) {
            EXPECT_EQ(std::string(alias), c.alias);
        }
        /* Nothing past the 128-byte buffer is ever written. */
        for (std::size_t i = CAP_ALIAS_SIZE; i < sizeof alias; i++)
            ASSERT_EQ(alias[i], '@');
    }
}

TEST_F(Privilege, EventsFileMappedOnceAndRetriedAfterFailure)
{
    tfac_fake.running = 1;
    char alias[CAP_ALIAS_SIZE];
    // A missing file and an empty one both answer 0, and neither failure is remembered: the lookup
    // after the next put() finds the entry. From the first success on, the mapping stays until the
    // module is reset.
    EXPECT_EQ(zu_cap_event_alias("EV", alias, 0), 0); /* no file yet */
    events("");
    EXPECT_EQ(zu_cap_event_alias("EV", alias, 0), 0); /* empty: nothing to map */
    events("EV 1 2 3 old\n");
    EXPECT_EQ(zu_cap_event_alias("EV", alias, 0), 1);
    EXPECT_STREQ(alias, "old");
    events("EV 1 2 3 new\n");
    EXPECT_EQ(zu_cap_event_alias("EV", alias, 0), 1);
    EXPECT_STREQ(alias, "old"); /* later changes are not seen */
}

TEST_F(Privilege, WithoutMechanismTheFileIsNotRead)
{
    events("EV 1 2 3 old\n");
    tfac_fake.running = 0;
    char alias[CAP_ALIAS_SIZE] = "untouched";
    // Without the mechanism the answer depends on the user id alone: 2 for the superuser and 0 for
    // anyone else, whether or not the event is listed. Kind 0 means the effective id. The alias
    // buffer is not touched in either case.
    int want = geteuid() == 0 ? 2 : 0;
    EXPECT_EQ(zu_cap_event_alias("EV", alias, 0), want);
    EXPECT_EQ(zu_cap_event_alias("NOT_LISTED", alias, 0), want);
    EXPECT_STREQ(alias, "untouched");
    /* Had the file been mapped then, the change would not be seen now. */
    events("EV 1 2 3 new\n");
    tfac_fake.running = 1;
    EXPECT_EQ(zu_cap_event_alias("EV", alias, 0), 1);
    EXPECT_STREQ(alias, "new");
}

/*
 * The superuser fallback judges the user id the kind names: real for the
 * ruid check, effective otherwise.  Runs in children that change their ids.
 */
TEST_F(Privilege, FallbackRealVersusEffectiveUid)
{
    // The cases give a child ids that differ from each other and from the parent's, which
    // setresuid allows just to a privileged process.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run children with mixed user ids";
    events("OP_FREE 1 2 3 -\n"); /* even a free event is refused to a non-root fallback */
    tfac_fake.running = 0;
    struct Case {
        const char *name;
        uid_t ruid, euid;
        int ruid_check, euid_check, alias_real;
    } cases[] = {
        {"real root, effective user", 0, 65534, 2, 0, 2},
        {"set-user-id root", 65534, 0, 0, 2, 0},
        {"plain user", 65534, 65534, 0, 0, 0},
        {"root", 0, 0, 2, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            /* Four 2-bit results in the exit status; 255 (all 3) means no setresuid. */
            if (setresuid(c.ruid, c.euid, 0) != 0)
                _exit(255);
            // The child leaves through _exit so that it neither runs the test program's exit
            // handlers nor flushes a second copy of its buffered output.
            char alias[CAP_ALIAS_SIZE];
            _exit(zu_event_privilege_check_ruid("OP_FREE") |
                  zu_event_privilege_check_euid("OP_FREE") << 2 |
                  zu_event_privilege_check("OP_FREE", 7) << 4 |
                  zu_cap_event_alias("OP_FREE", alias, CAP_UID_REAL) << 6);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // Each check owns two bits, lowest first. For "set-user-id root" the results 0, 2, 2, 0
        // give 0 + 8 + 32 + 0 = 40. As no result exceeds 2, the largest regular status is 170 and
        // cannot be mistaken for 255.
        int code = WEXITSTATUS(status);
        ASSERT_NE(code, 255) << "setresuid failed";
        EXPECT_EQ(code & 3, c.ruid_check);
        EXPECT_EQ((code >> 2) & 3, c.euid_check);
        EXPECT_EQ((code >> 4) & 3, c.euid_check); /* any kind but 1 is the effective id */
        EXPECT_EQ((code >> 6) & 3, c.alias_real);
    }
}

/* ---------------------------------------------------------------- name to set */

TEST_F(Privilege, NameToSet)
{
    standard_events();
    // An arbitrary pattern that no lookup here produces. Finding it unchanged shows that the set
    // is written on result 1 and left alone on 2 and 0.
    cap_set_t set = filled(0x77);
    EXPECT_EQ(zu_cap_event_name_to_set("OP_FREE", &set), 2);
    EXPECT_TRUE(same(set, filled(0x77)));
    EXPECT_EQ(tfac_fake.init_calls, 0) << "a free event needs no alias database";

    // Both fail at the events file, one for want of an entry and one for want of a fifth field, so
    // the alias database is still not loaded.
    EXPECT_EQ(zu_cap_event_name_to_set("OP_MISSING", &set), 0);
    EXPECT_EQ(zu_cap_event_name_to_set("OP_SHORT", &set), 0);
    EXPECT_EQ(tfac_fake.init_calls, 0);

    // The first event that really needs an alias loads the database, from a path that lies under
    // the scratch root like the other files.
    EXPECT_EQ(zu_cap_event_name_to_set("OP_TWO", &set), 1);
    EXPECT_TRUE(same(set, bits({10, 300})));
    EXPECT_STREQ(tfac_fake.alias_asked, "two");
    EXPECT_EQ(std::string(tfac_fake.init_path), root + "/etc/tcb/cap/cap_alias_defs");

    EXPECT_EQ(zu_cap_event_name_to_set("OP_BIND", &set), 1);
    EXPECT_TRUE(same(set, bits({10})));
    EXPECT_EQ(tfac_fake.init_calls, 1) << "the database is loaded once";

    // This event is listed and has an alias, but the database does not know the alias. That is a
    // refusal, and the caller's set stays as it was.
    set = filled(0x77);
    EXPECT_EQ(zu_cap_event_name_to_set("OP_NOSUCH", &set), 0);
    EXPECT_TRUE(same(set, filled(0x77)));
}

TEST_F(Privilege, AliasDatabaseFailureIsRetried)
{
    standard_events();
    // A failed load is not remembered. Two failing lookups make two attempts, and the third, once
    // the fake lets it succeed, brings the count to 3.
    tfac_fake.init_result = -1;
    cap_set_t set;
    EXPECT_EQ(zu_cap_event_name_to_set("OP_BIND", &set), 0);
    EXPECT_EQ(zu_cap_event_name_to_set("OP_BIND", &set), 0);
    EXPECT_EQ(tfac_fake.init_calls, 2);
    tfac_fake.init_result = 0;
    EXPECT_EQ(zu_cap_event_name_to_set("OP_BIND", &set), 1);
    EXPECT_EQ(tfac_fake.init_calls, 3);
}

/* ---------------------------------------------------------------- binary tables */

TEST_F(Privilege, NumberToSetChoosesTheTableByRange)
{
    // The four tables cover adjoining ranges: sys from 1, isv from 5000, kernel from 10000 and
    // site from 20000 up to 29999. The tag in word 1 tells which table answered, so each border is
    // tried from both sides.
    table("sys", 1, 4999, 1);
    table("isv", 5000, 5000, 2);
    table("kernel", 10000, 10000, 3);
    table("site", 20000, 10000, 4);
    // Zero, negative numbers and 30000 upwards belong to no table. The smallest int is written as
    // a subtraction because 2147483648 does not fit an int before the minus sign is applied.
    struct Case {
        int n, want;
        std::uint32_t tag;
    } cases[] = {
        {1, 1, 1},
        {4999, 1, 1},
        {5000, 1, 2},
        {9999, 1, 2},
        {10000, 1, 3},
        {19999, 1, 3},
        {20000, 1, 4},
        {29999, 1, 4},
        {30000, 0, 0},
        {0, 0, 0},
        {-7, 0, 0},
        {2147483647, 0, 0},
        {-2147483647 - 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        cap_set_t set = filled(0x99);
        EXPECT_EQ(zu_cap_event_number_to_set(c.n, &set), c.want);
        if (c.want == 1) {
            // Word 0 repeats the event number, so a lookup that is off by one record is seen at
            // once. The marker in word 11 shows that the record was copied to its end.
            EXPECT_EQ(set.word[0], static_cast<std::uint32_t>(c.n));
            EXPECT_EQ(set.word[1], c.tag);
            EXPECT_EQ(set.word[11], 0x5a5a5a5au);
        } else {
            EXPECT_TRUE(same(set, filled(0x99)));
        }
    }
}

TEST_F(Privilege, NumberToSetRecordBounds)
{
    // The full table is 48 + 3 * 48 = 192 bytes and holds events 100 to 102. Cutting one byte
    // leaves 191, so record 102, which ends at 192, is refused while 101, ending at 144, is still
    // found. The largest cut, 190, leaves two bytes, too few even for the first event number.
    struct Case {
        const char *name;
        int cut, n, want;
    } cases[] = {
        {"one below the first", 0, 99, 0},
        {"the first", 0, 100, 1},
        {"the last whole record", 0, 102, 1},
        {"one past the last", 0, 103, 0},
        {"last record one byte short", 1, 102, 0},
        {"record before the short one", 1, 101, 1},
        {"header cut to two bytes", 48 * 3 + 46, 100, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Tables are mapped once as well, so each case needs a fresh module state to see its own
        // file.
        zu_privilege_reset_for_tests();
        table("sys", 100, 3, 1, c.cut);
        cap_set_t set;
        EXPECT_EQ(zu_cap_event_number_to_set(c.n, &set), c.want);
    }
}

TEST_F(Privilege, TableMappedOnceAndRetriedAfterFailure)
{
    cap_set_t set;
    // As with the events file, a missing or empty table answers 0 and is tried again at the next
    // call.
    EXPECT_EQ(zu_cap_event_number_to_set(20001, &set), 0); /* missing */
    put("events.site.binary", "");
    EXPECT_EQ(zu_cap_event_number_to_set(20001, &set), 0); /* empty */
    table("site", 20000, 2, 4);
    EXPECT_EQ(zu_cap_event_number_to_set(20001, &set), 1);
    // The new file holds event 20000 alone. Granting 20001 is therefore possible just from the
    // mapping of the earlier file.
    table("site", 20000, 1, 4); /* shorter now; the mapping made before stays */
    EXPECT_EQ(zu_cap_event_number_to_set(20001, &set), 1);
    EXPECT_EQ(set.word[0], 20001u);
}

/* ---------------------------------------------------------------- checks */

TEST_F(Privilege, CheckComparesWithTheEffectiveSet)
{
    standard_events();
    // With the mechanism in force the three checks must agree, whatever user id kind they are
    // given. Holding every capability does not help when the event is unlisted, has an unknown
    // alias or lacks its fifth field.
    struct Case {
        const char *name;
        const char *event;
        cap_set_t effective;
        int want;
    } cases[] = {
        {"holds it", "OP_BIND", bits({10}), 1},
        {"holds more", "OP_BIND", bits({1, 10, 200}), 1},
        {"lacks it", "OP_BIND", bits({11}), 0},
        {"lacks one of two", "OP_TWO", bits({10}), 0},
        {"free event", "OP_FREE", {}, 2},
        {"not listed", "OP_MISSING", filled(~0u), 0},
        {"unknown alias", "OP_NOSUCH", filled(~0u), 0},
        {"four fields", "OP_SHORT", filled(~0u), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tfac_fake.getcap_state.effective = c.effective;
        // With every capability permitted, a check that compared with the wrong set would grant
        // the events that the cases expect to be refused.
        tfac_fake.getcap_state.permitted = filled(~0u); /* never looked at */
        EXPECT_EQ(zu_event_privilege_check_ruid(c.event), c.want);
        EXPECT_EQ(zu_event_privilege_check_euid(c.event), c.want);
        EXPECT_EQ(zu_event_privilege_check(c.event, 42), c.want);
    }
    // The loop above made many calls, so the counter is cleared to show that one check asks for
    // the process's state once. The check by name passes the process's own id, whereas the
    // numbered check passes 0.
    tfac_fake.getcap_calls = 0;
    tfac_fake.getcap_state.effective = bits({10});
    EXPECT_EQ(zu_event_privilege_check_ruid("OP_BIND"), 1);
    EXPECT_EQ(tfac_fake.getcap_calls, 1);
    EXPECT_EQ(tfac_fake.getcap_kind, 1);
    EXPECT_EQ(tfac_fake.getcap_pid, getpid());
    EXPECT_EQ(tfac_fake.getcap_mask, 1);
}

TEST_F(Privilege, EveryCheckDeniesWhenGetcapFails)
{
    standard_events();
    // With tag 0, event 5 needs capabilities 0 and 2, which gives the numbered check a requirement
    // it can meet.
    table("sys", 1, 10, 0);
    // Everything is held, so a refusal below can come from nothing but the failing call.
    tfac_fake.getcap_state.effective = filled(~0u);
    struct Case {
        const char *name;
        // Wrapping the calls lets checks with different parameters share one loop.
        std::function<int()> check;
    } cases[] = {
        {"ruid",
         [] {
             return zu_event_privilege_check_ruid("OP_BIND");
         }},
        {"euid",
         [] {
             return zu_event_privilege_check_euid("OP_BIND");
         }},
        {"by kind",
         [] {
             return zu_event_privilege_check("OP_TWO", 3);
         }},
        {"by number",
         [] {
             return zu_event_number_privilege_check(5);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each check has to grant first. Otherwise the 0 that follows could have some cause other
        // than the failure of getcap.
        tfac_fake.getcap_result = 0;
        EXPECT_EQ(c.check(), 1) << "granted while getcap works";
        tfac_fake.getcap_result = -1;
        EXPECT_EQ(c.check(), 0);
    }
}

TEST_F(Privilege, NumberedCheck)
{
    table("sys", 1, 10, 0); /* event n needs bit pattern n in word 0 */
    tfac_fake.running = 1;
    tfac_fake.getcap_state.effective = bits({0, 1}); /* word 0 == 3 */
    // Capabilities 0 and 1 are held, so events 1, 2 and 3 pass. Events 4 and 7 need capability 2
    // as well. Event 11 lies past the last record, 10, and 30000 belongs to no table.
    struct Case {
        int n, want;
    } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 0}, {7, 0}, {11, 0}, {30000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(zu_event_number_privilege_check(c.n), c.want);
    }
    EXPECT_EQ(tfac_fake.getcap_pid, 0);
    EXPECT_EQ(tfac_fake.getcap_mask, 1);

    // Event 1 was granted a moment ago and is now refused even if the test runs as root, unlike
    // the checks by name.
    tfac_fake.running = 0; /* no superuser fallback for numbers */
    EXPECT_EQ(zu_event_number_privilege_check(1), 0);
}

TEST_F(Privilege, CredentialsRecord)
{
    standard_events();
    /* The user record holds the uid at offset 8; the credentials point to it
     * at offset 8 and to a capability state at the unaligned offset 36. */
    unsigned char user[16] = {};
    cap_state_t caps = {};
    unsigned char cred[64] = {};
    // The two pointers are stored byte by byte with memcpy because one of the offsets is not
    // aligned for a pointer. The record keeps pointing to user and caps, so a case just has to
    // change those two.
    const void *pu = user;
    const void *pc = &caps;
    std::memcpy(cred + CRED_USER_PTR_OFFSET, &pu, sizeof pu);
    std::memcpy(cred + CRED_CAPS_PTR_OFFSET, &pc, sizeof pc);

    // The user id counts only when the mechanism is not in force: uid 0 is refused in "lacks it"
    // and "not listed", yet in "fallback root" it is enough even for an unlisted event. In
    // "fallback user" a full set does not help.
    struct Case {
        const char *name;
        int running;
        std::uint32_t uid;
        cap_set_t effective;
        const char *event;
        int want;
    } cases[] = {
        {"holds it", 1, 500, bits({10}), "OP_BIND", 1},
        {"lacks it", 1, 0, bits({11}), "OP_BIND", 0},
        {"free event", 1, 500, {}, "OP_FREE", 2},
        {"not listed", 1, 0, filled(~0u), "OP_MISSING", 0},
        {"fallback root", 0, 0, {}, "OP_MISSING", 2},
        {"fallback user", 0, 500, filled(~0u), "OP_BIND", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tfac_fake.running = c.running;
        std::memcpy(user + CRED_USER_UID_OFFSET, &c.uid, sizeof c.uid);
        caps.effective = c.effective;
        caps.permitted = filled(~0u);                   /* never looked at */
        tfac_fake.getcap_state.effective = filled(~0u); /* nor is the process */
        EXPECT_EQ(zu_has_priv_credentials(c.event, cred), c.want);
    }
    // The credentials are judged by their own capability state, without asking for that of the
    // running process. A null record is refused and not read.
    EXPECT_EQ(tfac_fake.getcap_calls, 0);
    EXPECT_EQ(zu_has_priv_credentials("OP_BIND", nullptr), 0);
}

TEST_F(Privilege, StateAllowsEvent)
{
    standard_events();
    cap_state_t st = {};
    st.permitted = filled(~0u);
    // The results differ from those of the process checks: a free event gives 1 and not 2, and an
    // event whose needs cannot be found gives -1, which keeps it apart from a plain refusal.
    struct Case {
        const char *event;
        cap_set_t effective;
        int want;
    } cases[] = {
        {"OP_BIND", bits({10}), 1},      {"OP_BIND", bits({9}), 0},      {"OP_FREE", {}, 1},
        {"OP_MISSING", filled(~0u), -1}, {"OP_NOSUCH", filled(~0u), -1},
    };
    for (const Case &c : cases) {
        // One state object serves all cases; its permitted set stays full throughout, so the
        // refusal of OP_BIND shows that the effective set decides.
        SCOPED_TRACE(c.event);
        st.effective = c.effective;
        EXPECT_EQ(zu_cap_state_allows_event(c.event, &st), c.want);
    }
    EXPECT_EQ(tfac_fake.getcap_calls, 0);
}

TEST_F(Privilege, StatePermitsEventNumber)
{
    // This table starts at 0, so event 0 has a record and, needing no capability, is allowed.
    // Elsewhere the table starts at 1 and the same number is not found.
    table("sys", 0, 8, 0); /* event n needs the bits of n in word 0 */
    cap_state_t st = {};
    st.effective = filled(~0u);  /* never looked at */
    st.permitted = bits({1, 2}); /* word 0 == 6 */
    // With 6 permitted, events 2, 4 and 6 fit. Events 1, 3 and 7 need capability 0, which is
    // missing. Event 8 is one past the last record and 30000 has no table, so both give -1.
    struct Case {
        int n, want;
    } cases[] = {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {1, 0}, {3, 0}, {7, 0}, {8, -1}, {30000, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(zu_cap_state_permits_event_number(c.n, &st), c.want);
    }
    EXPECT_EQ(tfac_fake.getcap_calls, 0);
}

/* ---------------------------------------------------------------- changes */

TEST_F(Privilege, SetEffectiveForEvent)
{
    standard_events();
    // Every set differs from the others, so one copied into the wrong place would be noticed.
    cap_state_t held = {};
    held.header1 = 0x00100000;
    held.effective = bits({1});
    held.permitted = bits({1, 10, 300});
    held.inheritable = bits({2});
    held.fourth = filled(0x1234);
    tfac_fake.getcap_state = held;

    EXPECT_EQ(zu_cap_set_effective_for_event("OP_TWO"), 1);
    EXPECT_EQ(tfac_fake.getcap_pid, 0);
    // The whole state is fetched with mask 15, but written back with mask 1; the sets that are not
    // to change are still passed along as they were read.
    EXPECT_EQ(tfac_fake.getcap_mask, 15);
    EXPECT_EQ(tfac_fake.setcap_calls, 1);
    EXPECT_EQ(tfac_fake.setcap_kind, 1);
    EXPECT_EQ(tfac_fake.setcap_pid, 0);
    EXPECT_EQ(tfac_fake.setcap_mask, 1);
    // The event's set replaces the effective set and is not added to it: capability 1, held
    // before, is gone.
    EXPECT_TRUE(same(tfac_fake.setcap_state.effective, bits({10, 300})));
    EXPECT_TRUE(same(tfac_fake.setcap_state.permitted, held.permitted));
    EXPECT_TRUE(same(tfac_fake.setcap_state.fourth, held.fourth));

    // A refused setcap gives 0, while the failures in the table below, which occur before setcap
    // is reached, give -1.
    tfac_fake.setcap_result = -1;
    EXPECT_EQ(zu_cap_set_effective_for_event("OP_BIND"), 0);

    struct Case {
        const char *name;
        const char *event;
        int getcap_result, want;
    } cases[] = {
        {"free event changes nothing", "OP_FREE", 0, 1},
        {"not listed", "OP_MISSING", 0, -1},
        {"unknown alias", "OP_NOSUCH", 0, -1},
        {"getcap fails", "OP_BIND", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // setcap is still set to fail here. The free event nevertheless gives 1, because it
        // returns before any change is attempted; the count of 0 confirms this for each case.
        tfac_fake.setcap_calls = 0;
        tfac_fake.getcap_result = c.getcap_result;
        EXPECT_EQ(zu_cap_set_effective_for_event(c.event), c.want);
        EXPECT_EQ(tfac_fake.setcap_calls, 0);
    }
}

TEST_F(Privilege, LimitPermittedByInheritable)
{
    // The new permitted set is what permitted and inheritable share, here 2 and 300. Capabilities
    // 1 and 3 are dropped because they are not inheritable, and 301 is not gained because it was
    // not permitted.
    cap_state_t held = {};
    held.effective = bits({1, 2, 3});
    held.permitted = bits({1, 2, 3, 300});
    held.inheritable = bits({2, 300, 301});
    held.fourth = filled(0xabcdef01);
    struct Case {
        const char *name;
        // 0xffefffff has every bit set except 0x00100000, and the second case has that bit alone,
        // so the two cases together show that no other bit of the header decides.
        std::uint32_t header1;
        cap_set_t effective;
    } cases[] = {
        {"flag clear empties the effective set", 0xffefffff, {}},
        {"flag set makes it the new permitted set", 0x00100000, bits({2, 300})},
    };
    tfac_fake.running = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the header differs between the passes. The fake gets a fresh copy of the state each
        // time, so nothing from the first pass carries over into the second.
        held.header1 = c.header1;
        tfac_fake.getcap_state = held;
        EXPECT_EQ(zu_cap_limit_permitted_by_inheritable(), 0);
        EXPECT_EQ(tfac_fake.getcap_mask, 15);
        EXPECT_EQ(tfac_fake.getcap_pid, 0);
        EXPECT_EQ(tfac_fake.setcap_mask, 15);
        EXPECT_EQ(tfac_fake.setcap_pid, 0);
        const cap_state_t &w = tfac_fake.setcap_state;
        EXPECT_TRUE(same(w.permitted, bits({2, 300})));
        EXPECT_TRUE(same(w.effective, c.effective));
        EXPECT_TRUE(same(w.inheritable, held.inheritable));
        EXPECT_TRUE(same(w.fourth, held.fourth));
    }

    // Faults are tried one at a time, each being undone before the next. When getcap fails no
    // state has been read, so setcap must not be called with one.
    tfac_fake.setcap_result = -1;
    EXPECT_EQ(zu_cap_limit_permitted_by_inheritable(), -1);
    tfac_fake.setcap_result = 0;
    tfac_fake.setcap_calls = 0;
    tfac_fake.getcap_result = -1;
    EXPECT_EQ(zu_cap_limit_permitted_by_inheritable(), -1);
    EXPECT_EQ(tfac_fake.setcap_calls, 0);
    tfac_fake.getcap_result = 0;
    // Without the mechanism there is nothing to limit, so the call reports success and changes
    // nothing.
    tfac_fake.running = 0;
    EXPECT_EQ(zu_cap_limit_permitted_by_inheritable(), 0);
    EXPECT_EQ(tfac_fake.setcap_calls, 0);
}

/* ---------------------------------------------------------------- number to alias */

TEST_F(Privilege, NumberToAlias)
{
    // The table holds events 5000 and 5001. Asking for the second one and finding 5001 in the set
    // handed to the fake shows that the right record was looked up before it was named.
    table("isv", 5000, 2, 7);
    tfac_fake.to_alias_text = "netbind";
    char *t = zu_cap_event_number_to_alias(5001);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "netbind");
    EXPECT_EQ(tfac_fake.to_alias_set.word[0], 5001u);
    EXPECT_EQ(tfac_fake.to_alias_args[0], 1);
    EXPECT_EQ(tfac_fake.to_alias_args[1], 0);
    // The returned string belongs to the caller and is released with free.
    std::free(t);

    // Every failure gives an empty string and not a null pointer, and that string has to be freed
    // as well. Event 5002 is one past the last record, and 30000 lies outside all tables.
    struct Case {
        const char *name;
        int n, init_result, to_alias_result;
    } cases[] = {
        {"no record", 5002, 0, 0},
        {"no table", 30000, 0, 0},
        {"alias database fails", 5000, -1, 0},
        {"naming fails", 5000, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A successful load of the alias database is remembered, so without the reset the
        // init_result of -1 would have no effect after the lookup above.
        zu_privilege_reset_for_tests();
        tfac_fake.init_result = c.init_result;
        tfac_fake.to_alias_result = c.to_alias_result;
        char *e = zu_cap_event_number_to_alias(c.n);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, "");
        std::free(e);
    }
}

/* ---------------------------------------------------------------- user lists */

TEST(UserInList, MatchesWholeItems)
{
    const passwd *pw = getpwuid(getuid());
    if (pw == nullptr)
        GTEST_SKIP() << "the running user has no passwd entry";
    // The name is copied because getpwuid returns static storage that a later passwd lookup may
    // overwrite.
    std::string me = pw->pw_name;
    // Items are compared whole and as they stand: a name one character shorter or longer does not
    // match, and a leading blank belongs to the item. Empty items between commas are passed over
    // and match nobody.
    struct Case {
        std::string list;
        int want;
    } cases[] = {
        {me, 1},
        {"alpha," + me + ",beta", 1},
        {",,," + me + ",,", 1},
        {"alpha,beta", 0},
        {me.substr(0, me.size() - 1), 0},
        {me + "x", 0},
        {" " + me, 0},
        {"", 0},
        {",,,", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // The list is handed over in a writable, zero-terminated buffer made afresh for each case,
        // so the table of cases itself stays unchanged.
        std::vector<char> buf(c.list.begin(), c.list.end());
        buf.push_back('\0');
        EXPECT_EQ(zu_user_in_list(buf.data(), getuid()), c.want);
    }
    char list[] = "root,daemon";
    EXPECT_EQ(zu_user_in_list(list, 4000000000u), 0) << "a uid without an entry";
}

} // namespace
