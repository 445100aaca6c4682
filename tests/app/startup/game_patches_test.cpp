/*
 * Builds the game's patch list for chosen settings and checks its length and selected entries.
 * Patches are looked up by their rva and their replacement bytes are read back as numbers. The
 * first test varies the resolution and passes a fake stub maker that counts its calls and records
 * the factor it gets; the second switches on one option at a time and compares the list with the
 * 15 basic rows.
 */
#include <bit>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "app/startup/game_patches.h"
#include "game/patches/trampoline.h"

namespace {

u32 ValueOf(const Zeph::Patches::MemoryPatch& p) {
    u32 v = 0;
    // Copies at most four bytes over a zeroed value, so a shorter replacement reads as a small
    // number and its missing upper bytes stay zero.
    std::memcpy(&v, p.replacement.data(), std::min<std::size_t>(4, p.replacement.size()));
    return v;
}

// Returns the first match, or null. The pointer refers into the list, so the list must outlive its
// use.
const Zeph::Patches::MemoryPatch* Find(const std::vector<Zeph::Patches::MemoryPatch>& list, u64 rva) {
    for (const auto& p : list) {
        if (p.rva == rva) {
            return &p;
        }
    }
    return nullptr;
}

TEST(GamePatches, RowsFollowTheResolutionAndOptions) {
    struct Case {
        const char* name;
        s32 resolution;
        // The sums show the groups of rows: 2560x1080 gives 15 + 14 + 2 + 2 = 33, and 1366x768,
        // with neither an aspect row nor a stub, gives 29.
        std::size_t count;
        bool aspect;
        bool stub;
    } cases[] = {
        {"1920x1080", 4, 15, false, false},
        {"2560x1080", 17, 15 + 14 + 2 + 2, true, true},
        {"1920x1200", 12, 15 + 14 + 2, true, false},
        {"1366x768", 2, 15 + 14, false, false},
    };
    // Set before building, because the fake stub's address is this base plus 0x2000000 and the
    // displacement checked below depends on that distance.
    Zeph::Patches::GameBase = 0x10000000;
    for (const Case& c : cases) {
        Zeph::Settings s;
        s.resolution = c.resolution;
        s.skip_videos = false;
        int stubs = 0;
        float factor = 0;
        const auto list = Zeph::BuildGamePatches(s, 0x7A000000, [&](float f) {
            ++stubs;
            factor = f;
            return Zeph::Patches::GameBase + 0x2000000;
        });
        EXPECT_EQ(list.size(), c.count) << c.name;
        EXPECT_EQ(Find(list, 0x1F0C77) != nullptr, c.aspect) << c.name;
        EXPECT_EQ(stubs, c.stub ? 1 : 0) << c.name;
        const auto* height = Find(list, 0x356F70);
        ASSERT_NE(height, nullptr);
        EXPECT_EQ(ValueOf(*height), std::bit_cast<u32>(static_cast<float>(Zeph::kResolutions[c.resolution].height) *
                                                         0.11377777f));
        EXPECT_EQ(ValueOf(*Find(list, 0x3CD918)), 0x7A000000u);
        if (c.stub) {
            // 2560 * 9 / (1080 * 16) = 23040 / 17280, about 1.333: how much wider than 16:9 the
            // picture is.
            EXPECT_FLOAT_EQ(factor, 2560.0f * 9 / (1080.0f * 16));
            EXPECT_EQ(ValueOf(*Find(list, 0xC0339)), std::bit_cast<u32>(32.0f * factor));
            const auto* site = Find(list, 0x1CC20F);
            ASSERT_NE(site, nullptr);
            s32 d;
            std::memcpy(&d, &site->replacement[1], 4);
            // The displacement counts from the end of the five-byte instruction: 0x1CC20F + 5 =
            // 0x1CC214, so the base cancels out and 0x1E33DEC remains.
            EXPECT_EQ(d, 0x2000000 - 0x1CC214);
        }
    }
}

TEST(GamePatches, OptionsAddTheirRows) {
    struct Case {
        const char* name;
        void (*set)(Zeph::Settings&);
        std::size_t added;
    } cases[] = {
        {"skip videos", [](Zeph::Settings& s) { s.skip_videos = true; }, 2},
        {"skip intro", [](Zeph::Settings& s) { s.skip_intro = true; }, 4},
        {"4K cinematics", [](Zeph::Settings& s) { s.cinematics_4k = true; }, 7 + 3 * 3 + 1},
        {"120 fps", [](Zeph::Settings& s) { s.fps = 120; }, 3},
        {"MSAA 4", [](Zeph::Settings& s) { s.msaa = 4; }, 1},
    };
    for (const Case& c : cases) {
        Zeph::Settings s;
        // Cleared before the option is applied, since this setting adds two rows of its own and
        // would upset the other counts.
        s.skip_videos = false;
        c.set(s);
        const auto list = Zeph::BuildGamePatches(s, 0, [](float) { return u64{0}; });
        EXPECT_EQ(list.size(), 15 + c.added) << c.name;
    }
    Zeph::Settings s;
    s.msaa = 4;
    // MSAA 4 is stored as 2, not as 4. The temporary list lives until the end of the full
    // expression, so the pointer from Find is still valid when ValueOf reads it.
    EXPECT_EQ(ValueOf(*Find(Zeph::BuildGamePatches(s, 0, [](float) { return u64{0}; }), 0x3CDCD0)), 2u);
}

} // namespace
