// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/fuzz_replay_test.cpp -- replays the corpora of vexd's fuzz
 * harnesses and of vextape's status reader.
 *
 * Every corpus input, and a fixed series of mutations of each (bytes changed
 * to digits, signs, blanks, newlines, command letters or zero, dropped or
 * inserted, the end cut), goes through its harness; under the sanitizer
 * build any bad access fails the run.
 */
#include "tests/unit/vexd/errmap_fuzz.h"
#include "tests/unit/vexd/reply_fuzz.h"
#include "tests/unit/vexd/request_fuzz.h"
#include "tests/unit/vexd/status_fuzz.h"
#include "tests/unit/vexd/tapetab_fuzz.h"

#include "tests/lib/corpus_replay.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

const char alphabet[] = {'0', '1', '5', '9', '-', '+', ' ', '\n', 'x', 'A',
                         'E', 'R', 'W', 'O', 'C', 'I', 'D', 'L',  'P', '\0'};

TEST(VexdRequestFuzz, CorpusAndMutations)
{
    replay_corpus(ORVIX_REQUEST_CORPUS, std::string_view(alphabet, sizeof alphabet), 4711, 60,
                  request_fuzz_one);
}

TEST(VexdReplyFuzz, CorpusAndMutations)
{
    replay_corpus(ORVIX_REPLY_CORPUS, std::string_view(alphabet, sizeof alphabet), 815, 60,
                  reply_fuzz_one);
}

/* Letters that matter to the table readers: separators, comments, quotes,
 * signs, digits, the local vendor and the optimize flag. */
const char table_alphabet[] = {' ', '\t', '\n', '#', '"', '-', '+', '0',
                               '5', '9',  'z',  'u', 'Y', 'n', '/', '\0'};

TEST(VexdTapetabFuzz, CorpusAndMutations)
{
    replay_corpus(ORVIX_TAPETAB_CORPUS, std::string_view(table_alphabet, sizeof table_alphabet),
                  2718, 60, tapetab_fuzz_one);
}

TEST(VexdErrmapFuzz, CorpusAndMutations)
{
    replay_corpus(ORVIX_ERRMAP_CORPUS, std::string_view(table_alphabet, sizeof table_alphabet),
                  3141, 60, errmap_fuzz_one);
}

/* Letters of a status text: keys, separators, signs and digits. */
const char status_alphabet[] = {' ', '\n', '-', '+', '0', '9', 'd', 'r',
                                'i', 'v',  'e', '_', 'l', 'n', 'u', '\0'};

TEST(VextapeStatusFuzz, CorpusAndMutations)
{
    replay_corpus(ORVIX_STATUS_CORPUS, std::string_view(status_alphabet, sizeof status_alphabet),
                  1618, 60, status_fuzz_one);
}

} // namespace
