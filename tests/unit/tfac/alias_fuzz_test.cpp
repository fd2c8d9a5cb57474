// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/tfac/alias_fuzz_test.cpp -- replays the alias database reader's fuzz corpus.
 *
 * Every corpus input and a fixed series of mutations of each (bytes changed
 * to separators, comment marks, digits or zero, bytes dropped or inserted,
 * the end cut) goes through the harness.
 */
#include "tests/unit/tfac/alias_fuzz.h"

#include "tests/lib/corpus_replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

TEST(AliasFuzz, CorpusAndMutations)
{
    char tmpl[] = "/tmp/orvix-aliasfuzz-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/cap_alias_defs";

    const char alphabet[] = {' ', '\t', '\n', ',', '#', '_', '3', '9', 'a', 'P', '\0', '\xff'};
    replay_corpus(ORVIX_ALIAS_CORPUS, std::string_view(alphabet, sizeof alphabet), 777, 300,
                  [&](const std::uint8_t *data, std::size_t size) {
                      return alias_fuzz_one(path.c_str(), data, size);
                  });
    fs::remove_all(tmpl);
}
