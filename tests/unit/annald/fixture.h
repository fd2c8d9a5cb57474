// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/fixture.h -- a scratch root and an empty log table for
 * the daemon's unit tests.
 *
 * Each test gets its own ORVIX_ROOT with dev/, etc/ and var/adm/, the daemon
 * state reset to its initial values (configured, host "h", codes on), an
 * empty table and an empty repeat state.  What logmsg writes is observed by
 * pointing FILE entries at files in the scratch root and reading them back.
 */
#pragma once

#include "annald/config.h"
#include "annald/dispatch.h"
#include "annald/intake.h"
#include "annald/state.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

class AnnaldTest : public ::testing::Test {
  protected:
    std::string root;
    int nextent = 0;

    void SetUp() override
    {
        char tmpl[] = "/tmp/annaldXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char *d : {"/dev", "/etc", "/var", "/var/adm", "/log"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
        setenv("ORVIX_ROOT", root.c_str(), 1);
        ASSERT_EQ(annald_reset(), 0);
        std::snprintf(ann.myhost, sizeof ann.myhost, "h");
        ann.configured = 1;
    }

    void TearDown() override
    {
        closelogtab();
        unsetenv("ORVIX_ROOT");
        if (!HasFailure())
            EXPECT_EQ(std::system(("rm -rf " + root).c_str()), 0);
        else
            std::fprintf(stderr, "scratch root kept: %s\n", root.c_str());
    }

    std::string path(const std::string &rel) const
    {
        return root + "/" + rel;
    }

    /* Parses "SELECTOR\t" + the scratch path of `rel` into the next table entry. */
    logent *addfile(const std::string &selector, const std::string &rel)
    {
        std::string line = selector + "\t" + path(rel);
        cfline(line.c_str(), &ann.logtab[nextent]);
        return &ann.logtab[nextent++];
    }

    /* Parses a whole configuration line into the next table entry. */
    logent *addline(const std::string &line)
    {
        cfline(line.c_str(), &ann.logtab[nextent]);
        return &ann.logtab[nextent++];
    }

    std::string slurp(const std::string &rel) const
    {
        std::ifstream f(path(rel), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::vector<std::string> lines(const std::string &rel) const
    {
        std::vector<std::string> out;
        std::stringstream s(slurp(rel));
        for (std::string l; std::getline(s, l);)
            out.push_back(l);
        return out;
    }

    /* The lines of `rel` without their 16-character stamp: "sender text". */
    std::vector<std::string> bodies(const std::string &rel) const
    {
        std::vector<std::string> out;
        for (const auto &l : lines(rel))
            out.push_back(l.size() >= 16 ? l.substr(16) : "<short:" + l + ">");
        return out;
    }

    void writefile(const std::string &rel, const std::string &text) const
    {
        std::ofstream f(path(rel), std::ios::binary);
        f << text;
    }
};

/* The socket address of the IPv4 address `a` (network order), port 0. */
inline struct sockaddr_storage inaddr(in_addr_t a)
{
    struct sockaddr_storage ss {};
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = a;
    return ss;
}

/* The IPv4 address (network order) of a socket address of that family. */
inline in_addr_t inaddrof(const struct sockaddr_storage &ss)
{
    return reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr.s_addr;
}

/* The port (network order) of a socket address of either family. */
inline in_port_t portof(const struct sockaddr_storage &ss)
{
    return reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_port;
}

/*
 * Does `s` begin with a real time stamp, "Mmm dd hh:mm:ss" with a month name
 * and each field in its range?  The question marks the daemon writes when the
 * clock cannot be converted are refused, as is any other text of that shape.
 */
inline bool isstamp(const std::string &s)
{
    static const std::regex real("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                 "( [1-9]|[12][0-9]|3[01]) "
                                 "([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)");
    return s.size() >= 15 && std::regex_match(s.substr(0, 15), real);
}
