// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/touch/date_fuzz_test.cpp -- replays the date parsers' fuzz corpus.
 *
 * Every corpus input, and a fixed series of mutations of each (bytes changed
 * to digits, points, letters or zero, bytes dropped or inserted, the end
 * cut), goes through the fuzz harness; under the sanitizer build any read past
 * the end of a date fails the run.  The harness sets TZ to UTC; the test puts
 * back the zone it found.
 */
#include "tests/unit/touch/date_fuzz.h"

#include "tests/lib/corpus_replay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

TEST(TouchDateFuzz, CorpusAndMutations)
{
    const char *old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    const char alphabet[] = {'0', '1', '2', '3', '5', '6', '9', '.', 'x', ' ', '\0'};
    replay_corpus(ORVIX_TOUCH_DATE_CORPUS, std::string_view(alphabet, sizeof alphabet), 2718, 300,
                  touch_date_fuzz_one);
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
