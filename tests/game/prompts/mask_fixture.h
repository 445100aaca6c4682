/*
 * Finds the extent and the row bands of the ink in a mask held row by row, and compares a mask
 * byte for byte with a kept PGM image, or writes that image instead when the environment asks for
 * it.
 */
#pragma once
// Reading label masks in tests: where their ink lies, and comparing them with masks kept in data/
// (rewritten with ZEPH_REMAKE_SCREENSHOTS=1; look at them before committing).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orbis/common/types.h"

namespace PromptFixture {

struct Ink {
    s32 top = -1, bottom = -1, left = -1, right = -1; // inclusive; -1 when empty
    int bands = 0;                                     // runs of rows holding ink
};

inline Ink InkOf(const std::vector<u8>& m, s32 w, s32 h, u8 threshold = 64) {
    Ink ink;
    bool in_band = false;
    for (s32 y = 0; y < h; ++y) {
        bool row = false;
        for (s32 x = 0; x < w; ++x) {
            if (m[static_cast<size_t>(y) * w + x] >= threshold) {
                row = true;
                ink.left = ink.left < 0 ? x : std::min(ink.left, x);
                // No unset check is needed here, since the starting -1 is below any column.
                ink.right = std::max(ink.right, x);
            }
        }
        if (row) {
            ink.top = ink.top < 0 ? y : ink.top;
            ink.bottom = y;
        }
        // A band counts at its first ink row after a blank one, so ink in rows 2 to 4 and 7 gives
        // 2.
        ink.bands += row && !in_band;
        in_band = row;
    }
    return ink;
}

inline void CompareWithKept(const std::string& name, const std::vector<u8>& mask, s32 w, s32 h) {
    const std::string path = std::string(ZEPH_SOURCE_DIR) + "/tests/game/prompts/data/" + name + ".pgm";
    const std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    // The variable only has to exist; even an empty value rewrites the image, and nothing is
    // compared in that run.
    if (std::getenv("ZEPH_REMAKE_SCREENSHOTS")) {
        std::ofstream out(path, std::ios::binary);
        out << header;
        out.write(reinterpret_cast<const char*>(mask.data()), static_cast<std::streamsize>(mask.size()));
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no kept image " << path;
    const std::string kept{std::istreambuf_iterator<char>(in), {}};
    // The header takes part, so a changed width or height fails even with equal pixels.
    EXPECT_EQ(kept, header + std::string(mask.begin(), mask.end())) << name;
}

} // namespace PromptFixture
