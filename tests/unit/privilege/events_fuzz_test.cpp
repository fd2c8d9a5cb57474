// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/privilege/events_fuzz_test.cpp -- replays the event readers' fuzz corpus.
 *
 * Every corpus input, and a fixed series of mutations of each (bytes changed
 * to white space, comment marks, name bytes or zero, bytes dropped or
 * inserted, the end cut), goes through the fuzz harness; under the
 * sanitizer build any read or write outside a mapping fails the run.
 */
#include "tests/unit/privilege/events_fuzz.h"

#include "tests/lib/corpus_replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

TEST(EventsFuzz, CorpusAndMutations)
{
    char tmpl[] = "/tmp/orvix-privfuzz-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    fs::create_directories(root + "/etc/tcb/cap");

    const char alphabet[] = {' ', '\t', '\n', '\r', '#', '*', '-', 'E', 'V', 'x', '\0', '\x01'};
    replay_corpus(ORVIX_EVENTS_CORPUS, std::string_view(alphabet, sizeof alphabet), 12345, 200,
                  [&](const std::uint8_t *data, std::size_t size) {
                      return events_fuzz_one(root.c_str(), data, size);
                  });
    fs::remove_all(root);
}
