// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/lib/corpus_replay.h -- replays a fuzz corpus as an ordinary test.
 *
 * Every file of the corpus directory, and a fixed series of mutations of each
 * (bytes replaced by bytes of the given alphabet, dropped or inserted, the end
 * cut), goes through the harness function, which answers 0 when the input was
 * handled.  The mutations come from a fixed seed, so a failure names the same
 * input on every run; under the sanitizer build any bad access fails the test.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

using corpus_harness = std::function<int(const std::uint8_t *data, std::size_t size)>;

/* Runs the corpus in `dir` and `mutations` mutations of each input through `one`. */
inline void replay_corpus(const char *dir, std::string_view alphabet, std::uint32_t seed,
                          int mutations, const corpus_harness &one)
{
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    auto letter = [&]() {
        return static_cast<std::uint8_t>(alphabet[next() % alphabet.size()]);
    };
    int inputs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> base((std::istreambuf_iterator<char>(f)),
                                       std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        ASSERT_EQ(one(base.data(), base.size()), 0);
        for (int m = 0; m < mutations; m++) {
            std::vector<std::uint8_t> v = base;
            for (int k = 0, edits = 1 + next() % 3; k < edits && !v.empty(); k++) {
                std::size_t at = next() % v.size();
                switch (next() % 4) {
                case 0:
                    v[at] = letter();
                    break;
                case 1:
                    v.erase(v.begin() + static_cast<long>(at));
                    break;
                case 2:
                    v.insert(v.begin() + static_cast<long>(at), letter());
                    break;
                case 3:
                    v.resize(at);
                    break;
                }
            }
            ASSERT_EQ(one(v.data(), v.size()), 0) << "mutation " << m;
            inputs++;
        }
    }
    EXPECT_GT(inputs, 0) << "the corpus is empty";
}
