// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/intake_fuzz_test.cpp -- replays the intake fuzz corpus.
 *
 * Every corpus input, and a fixed series of mutations of each (bytes changed
 * to brackets, digits, control characters, bytes with the top bit, colons
 * and blanks, bytes dropped or inserted, the end cut), goes through the fuzz
 * harness; under the sanitizer build any bad access fails the run.
 */
#include "tests/unit/annald/intake_fuzz.h"

#include "tests/lib/corpus_replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

TEST(IntakeFuzz, CorpusAndMutations)
{
    char tmpl[] = "/tmp/orvix-intakefuzz-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    const char alphabet[] = {'<',  '>',  '0',    '9',    '1',    ':',    ' ', '\n',
                             '\t', '\0', '\x7f', '\x80', '\x8a', '\xc1', 'J', 'a'};
    replay_corpus(ORVIX_INTAKE_CORPUS, std::string_view(alphabet, sizeof alphabet), 4242, 300,
                  [&](const std::uint8_t *data, std::size_t size) {
                      return intake_fuzz_one(root.c_str(), data, size);
                  });
    fs::remove_all(root);
}
