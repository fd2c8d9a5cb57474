// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/test_errmap.cpp -- loading and applying the error number maps.
 */
#include "tests/unit/vexd/fixture.h"

#include "tests/lib/capture_output.h"

#include "vexd/errmap.h"
#include "vexd/vexd_daemon.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

namespace {

class VexdErrMap : public VexdTest {
  protected:
    /* Loads a table of the heading "zu acme b c d e f g" and `rows`. */
    int load(const std::string &rows)
    {
        write_file("etc/vexerrtab", "zu acme b c d e f g\n" + rows);
        return load_errno_maps();
    }
    /* acme's `remote` in zu's numbering, or -1 when not found. */
    int from_acme(int remote)
    {
        int local = 0;
        int found = map_errno_val("acme", remote, "zu", &local);
        if (!found) {
            EXPECT_EQ(local, 512);
        }
        return found ? local : -1;
    }
};

TEST_F(VexdErrMap, TranslatesByTheFirstMatchingRow)
{
    ASSERT_EQ(load("# zu acme\n"
                   "1 101 0 0 0 0 0 0\n"
                   "2 102 0 0 0 0 0 0   3 103 0 0 0 0 0 0\n" /* two rows on one line */
                   "4 104 0 0 0 0 0 0\n"
                   "5 777 0 0 0 0 0 0\n"   /* row 4 */
                   "512 106 0 0 0 0 0 0\n" /* local left at 512 */
                   "7 107 0 0 0 0 0 0\n8 108 0 0 0 0 0 0\n9 109 0 0 0 0 0 0\n"
                   "10 777 0 0 0 0 0 0\n" /* row 9 */
                   "11 111 3\n"),         /* a short last row */
              1);
    struct Case {
        int remote, local;
    } cases[] = {
        {101, 1},
        {103, 3},
        {777, 5},
        {106, 512},
        {111, 11},
        {999, -1},
        /* 512 matches the first row the file left unfilled. */
        {512, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(from_acme(c.remote), c.local);
    }
    EXPECT_EQ(sess.errno_map[10][2], 3);
    EXPECT_EQ(sess.errno_map[10][3], 512);
    EXPECT_EQ(sess.errno_map[11][0], 512);
}

TEST_F(VexdErrMap, HeadingOnlyLoadsWithNothingToTranslate)
{
    ASSERT_EQ(load(""), 1);
    EXPECT_EQ(from_acme(5), -1);
    EXPECT_EQ(from_acme(512), 512);
}

TEST_F(VexdErrMap, VendorNamesAreCaseSensitive)
{
    ASSERT_EQ(load("1 101 0 0 0 0 0 0\n"), 1);
    int local = 0;
    EXPECT_EQ(map_errno_val("ACME", 101, "zu", &local), 0);
    EXPECT_EQ(map_errno_val("acme", 101, "ZU", &local), 0);
    EXPECT_EQ(local, 512);
    int column = -1;
    EXPECT_EQ(find_vendor("g", &column), 1);
    EXPECT_EQ(column, 7);
}

TEST_F(VexdErrMap, LongNumberWordShiftsTheTable)
{
    /* "1234567890" gives 12345678, loses the 9, and "0" becomes the next cell. */
    ASSERT_EQ(load("1234567890 77 1 1 1 1 1 1\n"), 1);
    EXPECT_EQ(sess.errno_map[0][0], 12345678);
    EXPECT_EQ(sess.errno_map[0][1], 0);
    EXPECT_EQ(sess.errno_map[0][2], 77);
    EXPECT_EQ(sess.errno_map[0][7], 1);
    EXPECT_EQ(sess.errno_map[1][0], 1);
}

TEST_F(VexdErrMap, RowsBeyondTheLastAreIgnored)
{
    std::string rows;
    for (int r = 0; r < 512; ++r)
        rows += std::to_string(r) + " " + std::to_string(1000 + r) + " 0 0 0 0 0 0\n";
    ASSERT_EQ(load(rows), 1);
    EXPECT_EQ(from_acme(1510), 510);
    EXPECT_EQ(from_acme(1511), -1);
}

TEST_F(VexdErrMap, FailuresAreReported)
{
    capture_stderr_begin();
    EXPECT_EQ(load_errno_maps(), 0);
    EXPECT_EQ(capture_stderr_end(), "vexd: load_errno_maps: can't open /etc/vexerrtab\n");
    EXPECT_EQ(sess.errno_map[0][0], 512);

    write_file("etc/vexerrtab", "zu acme b\n");
    capture_stderr_begin();
    EXPECT_EQ(load_errno_maps(), 0);
    EXPECT_EQ(capture_stderr_end(), "vexd: load_errno_maps: bad file format\n");
}

TEST_F(VexdErrMap, DebugLevelNineDumpsTheWholeMap)
{
    sess.debug_level = 9;
    write_file("etc/vexerrtab", "zu acme\n"); /* incomplete heading: dumped all the same */
    capture_stdout_begin();
    capture_stderr_begin();
    EXPECT_EQ(load_errno_maps(), 0);
    (void)capture_stderr_end();
    std::string out = capture_stdout_end();
    EXPECT_EQ(out.rfind("dumping errno maps ...... \n\nzu 0\nacme 1\n", 0), 0u);
    std::size_t rows = 0;
    for (std::size_t at = 0;
         (at = out.find("512  512  512  512  512  512  512  512  \n", at)) != std::string::npos;
         ++at)
        ++rows;
    EXPECT_EQ(rows, 511u);
    EXPECT_NE(out.find("\n--- --- --- ---\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 23), "end of errno map dumps\n");
}

} // namespace

class VexdOpMap : public VexdTest {
  protected:
    /* Loads "/etc/vexoptab" holding `text`, with "acme" as the unit's vendor. */
    int load(const std::string &text)
    {
        write_file("etc/vexoptab", text);
        std::snprintf(sess.remote_vendor, sizeof sess.remote_vendor, "%s", "acme");
        sess.op_maps = load_op_maps();
        return sess.op_maps;
    }
    /* The operation `op` in acme's numbering, or -1 when refused. */
    int to_acme(int op)
    {
        int remote = -7;
        capture_stderr_begin();
        int ok = map_tape_op(op, &remote);
        std::string err = capture_stderr_end();
        /* A usable map names the refused operation; an unusable one gave
         * its reason once, when it was read. */
        if (!ok && sess.op_maps == vexd_ops_mapped) {
            EXPECT_NE(err.find("vexd: map_tape_op: no operation"), std::string::npos) << err;
        }
        if (!ok && sess.op_maps == vexd_ops_unusable) {
            EXPECT_EQ(err, "");
        }
        return ok ? remote : -1;
    }
};

TEST_F(VexdOpMap, TranslatesFromTheLocalColumn)
{
    /* zu is the second column here: the local column is found by name. */
    ASSERT_EQ(load("acme zu b c d e f g\n"
                   "5 0 0 0 0 0 0 0\n"
                   "6 5 0 0 0 0 0 0\n"
                   "512 4 0 0 0 0 0 0\n" /* acme has no back space record */
                   "9 5 0 0 0 0 0 0\n"   /* a later row for the same operation */
                   "8 7\n"),             /* a short last row */
              vexd_ops_mapped);
    struct Case {
        int op, remote;
    } cases[] = {
        {0, 5}, {5, 6}, {7, 8}, {4, -1}, {1, -1}, {-1, -1}, {512, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(to_acme(c.op), c.remote);
    }
}

TEST_F(VexdOpMap, MissingUnreadableAndVendorless)
{
    /* No file: every number goes out unchanged, nothing is reported. */
    capture_stderr_begin();
    sess.op_maps = load_op_maps();
    EXPECT_EQ(capture_stderr_end(), "");
    EXPECT_EQ(sess.op_maps, vexd_ops_unmapped);
    EXPECT_EQ(to_acme(5), 5);
    EXPECT_EQ(to_acme(42), 42);

    /* A heading of fewer than eight names maps nothing. */
    capture_stderr_begin();
    EXPECT_EQ(load("zu acme b\n"), vexd_ops_unusable);
    EXPECT_EQ(capture_stderr_end(), "vexd: load_op_maps: bad file format\n");
    EXPECT_EQ(to_acme(5), -1);

    /* A vendor the heading does not name, or a heading without zu. */
    EXPECT_EQ(load("zu other b c d e f g\n5 6 0 0 0 0 0 0\n"), vexd_ops_mapped);
    EXPECT_EQ(to_acme(5), -1);
    EXPECT_EQ(load("local acme b c d e f g\n5 6 0 0 0 0 0 0\n"), vexd_ops_mapped);
    EXPECT_EQ(to_acme(5), -1);
}

TEST_F(VexdOpMap, MissingMapRefusesOnlyLinuxOnceTold)
{
    capture_stderr_begin();
    sess.op_maps = load_op_maps();
    EXPECT_EQ(capture_stderr_end(), "");
    ASSERT_EQ(sess.op_maps, vexd_ops_unmapped);
    std::snprintf(sess.remote_vendor, sizeof sess.remote_vendor, "%s", "linux");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int remote = -7;
        capture_stderr_begin();
        EXPECT_EQ(map_tape_op(5, &remote), 0);
        EXPECT_EQ(capture_stderr_end(),
                  round == 0 ? "vexd: NOTICE: no operation map for vendor linux\n" : "");
    }
    /* Every other vendor's numbers pass. */
    std::snprintf(sess.remote_vendor, sizeof sess.remote_vendor, "%s", "acme");
    EXPECT_EQ(to_acme(5), 5);
}

TEST_F(VexdOpMap, CellsThatAreNoPlainNumberMakeTheMapUnusable)
{
    const char *heading = "zu acme b c d e f g\n";
    struct Case {
        const char *cell;
        int state;
    } cases[] = {
        {"6", vexd_ops_mapped},           {"00000006", vexd_ops_mapped},
        {"000000006", vexd_ops_unusable}, {"rewind", vexd_ops_unusable},
        {"6x", vexd_ops_unusable},        {"-6", vexd_ops_unusable},
        {"+6", vexd_ops_unusable},        {"123456789012", vexd_ops_unusable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cell);
        std::string text = std::string(heading) + "0 5 0 0 0 0 0 0\n5 " + c.cell + " 0 0 0 0 0 0\n";
        capture_stderr_begin();
        EXPECT_EQ(load(text), c.state);
        std::string err = capture_stderr_end();
        if (c.state == vexd_ops_unusable) {
            EXPECT_EQ(err, "vexd: load_op_maps: row 2, column 2 is not a number of at most 8 "
                           "digits; no tape operation is sent\n");
            /* Not even the rows before the bad cell are used. */
            EXPECT_EQ(to_acme(0), -1);
            EXPECT_EQ(to_acme(5), -1);
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(to_acme(5), 6);
        }
    }
}

TEST_F(VexdOpMap, LinksAndOtherFilesAreNotRead)
{
    write_file("etc/real-optab", "zu acme b c d e f g\n5 6 0 0 0 0 0 0\n");
    std::string path = root + "/etc/vexoptab";
    struct Case {
        const char *name;
        const char *message;
    } cases[] = {
        {"link to a good map", "a link, not followed"},
        {"dangling link", "a link, not followed"},
        {"FIFO", "not a regular file"},
        {"directory", "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        (void)unlink(path.c_str());
        (void)rmdir(path.c_str());
        std::string kind = c.name;
        if (kind == "link to a good map")
            ASSERT_EQ(symlink("real-optab", path.c_str()), 0);
        else if (kind == "dangling link")
            ASSERT_EQ(symlink("nowhere", path.c_str()), 0);
        else if (kind == "FIFO")
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        else
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        std::snprintf(sess.remote_vendor, sizeof sess.remote_vendor, "%s", "acme");
        capture_stderr_begin();
        sess.op_maps = load_op_maps();
        std::string err = capture_stderr_end();
        EXPECT_EQ(sess.op_maps, vexd_ops_unusable);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(to_acme(5), -1);
    }
}
