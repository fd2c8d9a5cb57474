// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/net_fuzz_test.cpp -- replays the corpora of the stream
 * framer and of the structured message round trip.
 *
 * Every corpus input, and a fixed series of mutations of each (bytes changed
 * to digits, blanks, line ends, brackets, dashes, quotes and the characters
 * of a timestamp, bytes dropped or inserted, the end cut), goes through its
 * harness; under the sanitizer build any bad access fails the run.
 */
#include "tests/unit/annald/framer_fuzz.h"
#include "tests/unit/annald/rfc5424_fuzz.h"

#include "tests/lib/corpus_replay.h"

#include <gtest/gtest.h>

#include <string_view>

TEST(FramerFuzz, CorpusAndMutations)
{
    const char alphabet[] = {'0', '1', '8', '9', ' ', '\n', '\r', '<', '>', 'a', '\x80', '\0'};
    replay_corpus(ORVIX_FRAMER_CORPUS, std::string_view(alphabet, sizeof alphabet), 6587, 400,
                  framer_fuzz_one);
}

TEST(Rfc5424Fuzz, CorpusAndMutations)
{
    const char alphabet[] = {'<', '>', '1', '0', ' ', '-', 'T',  ':', 'Z',
                             '+', '.', '[', ']', '=', '"', '\\', 'a', '\x01'};
    replay_corpus(ORVIX_RFC5424_CORPUS, std::string_view(alphabet, sizeof alphabet), 5424, 400,
                  rfc5424_fuzz_one);
}
