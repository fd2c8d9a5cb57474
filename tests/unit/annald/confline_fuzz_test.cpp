// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/confline_fuzz_test.cpp -- replays the configuration line fuzz corpus.
 *
 * Every corpus input, and a fixed series of mutations of each (bytes changed
 * to TABs, dots, commas, semicolons, blanks, stars, digits, slashes, the
 * action marks and the level operators "=", "!" and "-", bytes dropped or
 * inserted, the end cut), goes through the
 * fuzz harness; under the sanitizer build any bad access fails the run.
 */
#include "tests/unit/annald/confline_fuzz.h"

#include "tests/lib/corpus_replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

TEST(ConflineFuzz, CorpusAndMutations)
{
    char tmpl[] = "/tmp/orvix-conffuzz-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    const char alphabet[] = {'\t', '.', ',',  ';',  ' ', '*', '1', '9', '/', '@',
                             'a',  'E', '\0', '\n', '#', 'x', '=', '!', '-'};
    replay_corpus(ORVIX_CONFLINE_CORPUS, std::string_view(alphabet, sizeof alphabet), 2024, 300,
                  [&](const std::uint8_t *data, std::size_t size) {
                      return confline_fuzz_one(root.c_str(), data, size);
                  });
    fs::remove_all(root);
}
