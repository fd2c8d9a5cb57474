// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/ratelimit_test.cpp -- the rate limit of -L: who is
 * counted apart, what is dropped, and the report when a period ends.
 */
#include "annald/ratelimit.h"
#include "tests/unit/annald/fixture.h"

#include <chrono>
#include <thread>

namespace {

class AnnaldRateTest : public AnnaldTest {
  protected:
    void SetUp() override
    {
        AnnaldTest::SetUp();
        rateclear();
        addfile("*.debug", "log/all");
    }
};

TEST_F(AnnaldRateTest, ValuesOfTheOption)
{
    struct Case {
        const char *arg;
        int ok;
        long burst, period;
    } cases[] = {
        {"10/5", 1, 10, 5}, {"1/1", 1, 1, 1}, {"0/5", 0, 0, 0},       {"5/0", 0, 0, 0},
        {"5", 0, 0, 0},     {"5/", 0, 0, 0},  {"/5", 0, 0, 0},        {"5/5x", 0, 0, 0},
        {"-1/5", 0, 0, 0},  {"a/b", 0, 0, 0}, {"7/3600", 1, 7, 3600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        ann.rateburst = 0;
        ann.rateperiod = 0;
        EXPECT_EQ(parseratelimit(c.arg), c.ok);
        EXPECT_EQ(ann.rateburst, c.burst);
        EXPECT_EQ(ann.rateperiod, c.period);
    }
}

TEST_F(AnnaldRateTest, EachSenderHasItsOwnBurst)
{
    /* No limit set: everything passes. */
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(ratepermits(100, nullptr), 1);
    ASSERT_EQ(parseratelimit("3/1"), 1);
    rateclear();
    const struct sockaddr_storage far1 = inaddr(htonl(0x0a000001));
    const struct sockaddr_storage far2 = inaddr(htonl(0x0a000002));
    int passed[4] = {};
    for (int i = 0; i < 10; i++) {
        passed[0] += ratepermits(100, nullptr);
        passed[1] += ratepermits(200, nullptr);
        passed[2] += ratepermits(0, &far1);
        if (i < 2)
            passed[3] += ratepermits(0, &far2);
    }
    EXPECT_EQ(passed[0], 3);
    EXPECT_EQ(passed[1], 3);
    EXPECT_EQ(passed[2], 3);
    EXPECT_EQ(passed[3], 2);
    EXPECT_TRUE(bodies("log/all").empty()) << "nothing is reported before the period ends";

    /* Once the period is over, each count is logged once and the burst is new. */
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(ratesweep(), 0);
    auto got = bodies("log/all");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "h annald:<5.3> 7 messages from process 100 dropped by the rate limit");
    EXPECT_EQ(got[1], "h annald:<5.3> 7 messages from process 200 dropped by the rate limit");
    EXPECT_EQ(got[2], "h annald:<5.3> 7 messages from 10.0.0.1 dropped by the rate limit");
    EXPECT_EQ(ratepermits(100, nullptr), 1);
    EXPECT_EQ(ratesweep(), 1);
    EXPECT_EQ(bodies("log/all").size(), 3u);
}

TEST_F(AnnaldRateTest, TheTableNeverGrowsAndNoNewSenderIsRefused)
{
    ASSERT_EQ(parseratelimit("1/3600"), 1);
    rateclear();
    for (int pid = 1; pid <= RATESENDERS; pid++) {
        EXPECT_EQ(ratepermits(pid, nullptr), 1);
        EXPECT_EQ(ratepermits(pid, nullptr), 0);
    }
    /* A new sender takes the place of the eldest, whose count is logged now. */
    EXPECT_EQ(ratepermits(RATESENDERS + 1, nullptr), 1);
    auto got = bodies("log/all");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "h annald:<5.3> 1 message from process 1 dropped by the rate limit");
}

} // namespace
