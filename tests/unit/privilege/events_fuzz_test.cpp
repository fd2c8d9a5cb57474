/*
 * tests/unit/privilege/events_fuzz_test.cpp -- replays the event readers' fuzz corpus.
 *
 * Every corpus input, and a fixed series of mutations of each (bytes changed
 * to white space, comment marks, name bytes or zero, bytes dropped or
 * inserted, the end cut), goes through the fuzz harness; under the
 * sanitizer build any read or write outside a mapping fails the run.
 */
#include "tests/unit/privilege/events_fuzz.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(EventsFuzz, CorpusAndMutations)
{
    char tmpl[] = "/tmp/orvix-privfuzz-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    fs::create_directories(root + "/etc/tcb/cap");

    const char alphabet[] = {' ', '\t', '\n', '\r', '#', '*', '-', 'E', 'V', 'x', '\0', '\x01'};
    std::uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int inputs = 0;
    for (const auto &entry : fs::directory_iterator(ORVIX_EVENTS_CORPUS)) {
        std::ifstream f(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> base((std::istreambuf_iterator<char>(f)),
                                       std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        ASSERT_EQ(events_fuzz_one(root.c_str(), base.data(), base.size()), 0);
        for (int m = 0; m < 200; m++) {
            std::vector<std::uint8_t> v = base;
            for (int k = 0, edits = 1 + next() % 3; k < edits && !v.empty(); k++) {
                std::size_t at = next() % v.size();
                switch (next() % 4) {
                case 0:
                    v[at] = static_cast<std::uint8_t>(alphabet[next() % sizeof alphabet]);
                    break;
                case 1:
                    v.erase(v.begin() + static_cast<long>(at));
                    break;
                case 2:
                    v.insert(v.begin() + static_cast<long>(at),
                             static_cast<std::uint8_t>(alphabet[next() % sizeof alphabet]));
                    break;
                case 3:
                    v.resize(at);
                    break;
                }
            }
            ASSERT_EQ(events_fuzz_one(root.c_str(), v.data(), v.size()), 0) << "mutation " << m;
            inputs++;
        }
    }
    EXPECT_GT(inputs, 0) << "the corpus is empty";
    fs::remove_all(root);
}
