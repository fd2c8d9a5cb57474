// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/tail/options_fuzz_test.cpp -- replays the option parser's fuzz corpus.
 *
 * Every corpus input, and a fixed series of mutations of each (bytes changed
 * to signs, digits, unit and mode letters or zero, bytes dropped or inserted,
 * the end cut), goes through the fuzz harness; under the sanitizer build any
 * read past the end of an option fails the run.
 */
#include "tests/unit/tail/options_fuzz.h"

#include "tests/lib/corpus_replay.h"

#include <gtest/gtest.h>

#include <string_view>

TEST(TailOptionsFuzz, CorpusAndMutations)
{
    const char alphabet[] = {'-', '+', '0', '1', '9', 'l', 'b', 'c', 'f', 'r', 'x', '\0'};
    replay_corpus(ORVIX_TAIL_OPTIONS_CORPUS, std::string_view(alphabet, sizeof alphabet), 4242, 300,
                  tail_options_fuzz_one);
}
