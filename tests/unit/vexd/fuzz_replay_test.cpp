/*
 * tests/unit/vexd/fuzz_replay_test.cpp -- replays the corpora of the request
 * and reply fuzz harnesses.
 *
 * Every corpus input, and a fixed series of mutations of each (bytes changed
 * to digits, signs, blanks, newlines, command letters or zero, dropped or
 * inserted, the end cut), goes through its harness; under the sanitizer
 * build any bad access fails the run.
 */
#include "tests/unit/vexd/reply_fuzz.h"
#include "tests/unit/vexd/request_fuzz.h"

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

} // namespace
