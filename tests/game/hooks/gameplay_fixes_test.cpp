/*
 * Calls gameplay hooks one at a time on a fake game and compares what they return, write or pass
 * on. Most hooks reach the game through a ZephTrampoline variable or a routine placed at a fixed
 * offset; the tests put recorders there, so they can count calls and script the answers. Objects
 * are raw memory filled in at the offsets the hooks read, which makes those offsets part of what
 * is tested. The exposure hook keeps state between calls, so its tests reset it first.
 */
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "game/hooks/fake_game.h"
#include "game/patches/gameplay_fixes.h"
#include "game/patches/hooks.h"

namespace {

using namespace Zeph::Patches;
using TestSupport::FakeGame;

// The weights add up to 1, so a grey of value l has luminance l.
f32 Luminance(const f32 rgb[3]) { return 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2]; }

// The smoothed luminance (log2) after one frame of a grey colour of luminance `l`.
f32 ExposureAfter(u64 holder, u32 frame, f32 dt, f32 l) {
    // The hook scales the colour in place, so the smoothed value is read back from the colour
    // itself. In log2 terms a grey of 1 is 0 and a grey of 4 is 2.
    f32 rgb[3] = {l, l, l};
    SmoothExposureColour(holder, 0xD, frame, dt, rgb);
    return std::log2(Luminance(rgb));
}

TEST(Exposure, StepsTowardsTheNewLuminanceAtItsFrameRate) {
    struct Case {
        f32 dt;
        f32 step;
    } cases[] = {{1.0f / 30.0f, 1.0f / 12.0f}, {1.0f / 120.0f, 5.0f / 120.0f}, {-1.0f, 0.0f}};
    for (const Case& c : cases) {
        ResetExposureForTest();
        EXPECT_NEAR(ExposureAfter(0x100, 1, c.dt, 1.0f), 0.0f, 1e-5f);
        EXPECT_NEAR(ExposureAfter(0x100, 2, c.dt, 4.0f), c.step, 1e-5f) << c.dt;
        EXPECT_NEAR(ExposureAfter(0x100, 2, c.dt, 8.0f), c.step, 1e-5f) << "the same frame keeps its value";
        EXPECT_NEAR(ExposureAfter(0x100, 3, c.dt, 4.0f), 2 * c.step, 1e-5f) << c.dt;
    }
}

TEST(Exposure, RestartsAfterFourFramesAndForgetsDarkColours) {
    ResetExposureForTest();
    ExposureAfter(0x100, 10, 1.0f / 60, 1.0f);
    // Frame 14 is four after frame 10, so the value jumps to log2(4) = 2 instead of moving there
    // by 5/60.
    EXPECT_NEAR(ExposureAfter(0x100, 14, 1.0f / 60, 4.0f), 2.0f, 1e-5f); // four frames later: at once
    EXPECT_NEAR(ExposureAfter(0x100, 15, 1.0f / 60, 1.0f), 2.0f - 5.0f / 60, 1e-5f);

    f32 dark[3] = {1e-6f, 1e-6f, 1e-6f};
    SmoothExposureColour(0x100, 0xD, 16, 1.0f / 60, dark);
    EXPECT_EQ(dark[0], 1e-6f); // unscaled
    // Had the dark colour left the entry in place, this would be one step down from about 1.92;
    // starting at 0 shows that smoothing began afresh.
    EXPECT_NEAR(ExposureAfter(0x100, 17, 1.0f / 60, 1.0f), 0.0f, 1e-5f) << "its entry was cleared";
}

u64 g_opened = 0;
u64 OpenMovie(u64 name, u64, u64, u64, u64, u64) {
    g_opened = name;
    return 1;
}

TEST(IntroMovie, TheIntroInAnyCaseBecomesThe4KMovie) {
    ZephTrampoline_OpenIntroMovie = reinterpret_cast<u64>(&OpenMovie);
    // The whole name has to match, whatever its case, and the cases with bit 0x40 in the flags
    // keep the game's movie. Bit 0 makes no difference.
    struct Case {
        const char* name;
        u64 flags;
        bool replaced;
    } cases[] = {{"OPENINGINT.BSF", 0x80, true},
                 {"openingint.bsf", 0x81, true},
                 {"OPENINGINT.BSF", 0xC0, false},
                 {"OPENINGINT.BSF", 0x40, false},
                 {"OPENINGINT.BSFX", 0x80, false},
                 {"OTHER.BSF", 0x80, false}};
    for (const Case& c : cases) {
        OpenIntroMovie(reinterpret_cast<u64>(c.name), 0, 0, c.flags, 0, 0);
        const std::string opened = reinterpret_cast<const char*>(g_opened);
        EXPECT_EQ(opened == "4K/OPENINGINT_nomos8k_30.0fps_3840x2160.bsf", c.replaced) << c.name << " " << c.flags;
    }
    // A null name goes through to the game's routine unchanged, and that routine's result is
    // returned.
    EXPECT_EQ(OpenIntroMovie(0, 0, 0, 0x80, 0, 0), 1u);
    EXPECT_EQ(g_opened, 0u);
}

std::vector<u64> g_changed;
// Records how much the hook reports as changed: 32 makes the game build the table, 0 lets it keep
// the one it has.
u64 BuildTable(u64, u64 changed) {
    g_changed.push_back(changed);
    return 0;
}

TEST(GradingTable, EachOfTwoAlternatingTablesIsBuiltOnce) {
    FakeGame game;
    game.Routine(0x2c61f0, reinterpret_cast<const void*>(&BuildTable));
    g_changed.clear();
    const u64 object = game.Object(0x200);
    const u64 tables[2] = {game.Object(224), game.Object(224)};
    // Different fill bytes make the two tables differ, so each needs a build of its own.
    std::memset(reinterpret_cast<void*>(tables[0]), 1, 224);
    std::memset(reinterpret_cast<void*>(tables[1]), 2, 224);
    for (int i = 0; i < 6; ++i) {
        const int k = i % 2;
        // Gives 0x1000 and 0x21000, which differ in bit 17 only, so the tables fall into separate
        // slots.
        FakeGame::Put<u64>(object, 0x160, 0x1000 + 0x20000 * k); // its slot follows bit 17
        FakeGame::Put<u64>(object, 0x1b8, tables[k]);
        KeepGradingTableHalves(object);
    }
    // The loop ended with k = 1, so the object still refers to this table and the next call must
    // notice the changed byte.
    FakeGame::Put<u8>(tables[1], 100, 9); // a change of the table's bytes
    KeepGradingTableHalves(object);
    // One build for each table on its first use, four alternating calls with nothing to do, then a
    // rebuild after the change.
    EXPECT_EQ(g_changed, (std::vector<u64>{32, 32, 0, 0, 0, 0, 32}));
}

// A ground probe of the game: each call pops the next result and hit record.
struct ProbeAnswer {
    u64 result;
    f32 pos[4];
    f32 normal[4];
};
std::vector<ProbeAnswer> g_answers;
u64 g_probes = 0;
u64 GameProbe(u64, u64, u64, u64, u64, u64, __m128, __m128) {
    ++g_probes;
    // With no answer left the probe is a miss and leaves the hit record as it was.
    if (g_answers.empty()) {
        return 0;
    }
    const ProbeAnswer a = g_answers.front();
    g_answers.erase(g_answers.begin());
    // Only the position and the normal, 32 bytes, are written. The pointers the test places at 40
    // and 48 therefore hold for every answer.
    u8* hit = reinterpret_cast<u8*>(Zeph::Patches::GameBase + 0x466330);
    std::memcpy(hit, a.pos, 16);
    std::memcpy(hit + 16, a.normal, 16);
    return a.result;
}

TEST(GroundProbe, OnlyAMissAtItsCallSiteIsRetried) {
    FakeGame game;
    ZephTrampoline_RetryGroundProbe = reinterpret_cast<u64>(&GameProbe);
    // The hero (handle 0) in the state the retry wants, and surfaces the retry accepts.
    const u64 table = game.Object(0x40);
    game.At<u64>(0x44c098) = table;
    const u64 hero = game.Object(0x400);
    FakeGame::Put<u64>(table, 24, hero);
    FakeGame::Put<u64>(hero, 8, 0x77);
    game.At<u64>(0x466300) = 0x77;
    FakeGame::Put<u8>(hero, 0x1c0, 0x10);
    FakeGame::Put<u8>(hero, 0x1c5, 0x02);
    FakeGame::Put<f32>(hero, 0x170, 60.0f); // s = 1
    FakeGame::Put<f32>(hero, 0x70, 1.0f);   // v = (1, 0, 0)
    FakeGame::Put<f32>(hero, 0x314, 1.0f);  // up
    const u64 thing = game.Object(0x40);
    const u64 surface = game.Object(0x40);
    game.At<u32>(0x420500) = 0x10;
    // The word is stored big-endian, so on this machine it has to be swapped before it is written.
    FakeGame::Put<u32>(surface, 0x10, __builtin_bswap32(0x08));
    u8* hit = &game.At<u8>(0x466330);
    std::memcpy(hit + 40, &thing, 8);
    std::memcpy(hit + 48, &surface, 8);

    // The hook tells its callers apart by where they call from. CallFrom gives callables that
    // appear to call from the given game offsets, one at the site to be retried and one elsewhere.
    const auto from_site = game.CallFrom(0x5bfa7, &RetryGroundProbe);
    const auto elsewhere = game.CallFrom(0x5c100, &RetryGroundProbe);
    const __m128 start = _mm_setr_ps(0, 1, 0, 0);
    const __m128 end = _mm_setr_ps(0, -1, 0, 0);
    // Two hits at x = 1 and x = -1 on the same flat ground, so the point midway between them is x
    // = 0.
    const ProbeAnswer a{5, {1, 0, 0, 1}, {0, 1, 0, 0}};
    const ProbeAnswer b{6, {-1, 0, 0, 1}, {0, 1, 0, 0}};

    g_answers = {{3, {}, {}}};
    g_probes = 0;
    EXPECT_EQ(from_site(0, 0, 0, 0, 0, 0, start, end), 3u) << "a hit at once is returned";
    EXPECT_EQ(g_probes, 1u);

    g_answers = {{0, {}, {}}, a, b};
    g_probes = 0;
    EXPECT_EQ(elsewhere(0, 0, 0, 0, 0, 0, start, end), 0u);
    EXPECT_EQ(g_probes, 1u) << "another call site is never retried";

    g_answers = {{0, {}, {}}, a, b};
    g_probes = 0;
    // One miss and two retries make three probes. The result is the first retry's, while the
    // position in the record is the average of both hits: (1 + -1) / 2 = 0.
    EXPECT_EQ(from_site(0, 0, 0, 0, 0, 0, start, end), 5u);
    EXPECT_EQ(g_probes, 3u);
    f32 pos[4];
    std::memcpy(pos, hit, 16);
    EXPECT_EQ(pos[0], 0.0f);
    EXPECT_EQ(pos[3], 1.0f);

    // Hits that are not one flat surface: the record is put back and nothing was hit.
    g_answers = {{0, {7, 7, 7, 7}, {}}, a, {6, {-1, 0, 0, 1}, {1, 0, 0, 0}}};
    // The two normals are at right angles, so the retries are rejected. The record must again hold
    // the 7s that the first miss wrote, not the position of a retry.
    EXPECT_EQ(from_site(0, 0, 0, 0, 0, 0, start, end), 0u);
    std::memcpy(pos, hit, 16);
    EXPECT_EQ(pos[0], 7.0f);
    game.At<u64>(0x44c098) = 0;
}

u64 GameSound(u64, u64, u64) { return 0; }
u64 g_called = 0;
u64 Note(u64) { return ++g_called; }

TEST(SmallFixes, KeepTheIndexedFloatAndStopTheRotatingBlockSound) {
    FakeGame game;
    // Stands for a game routine that overwrites the float at index 3, byte 12. The hook has to
    // save that value before the call and put it back after, while still returning the routine's
    // result.
    ZephTrampoline_KeepIndexedFloat = reinterpret_cast<u64>(+[](u64 object) -> u64 {
        const u64 values = FakeGame::Get<u64>(object, 0xf0);
        FakeGame::Put<f32>(values, 12, 99.0f);
        return 0x42;
    });
    const u64 object = game.Object(0x200);
    const u64 values = game.Object(0x40);
    FakeGame::Put<u64>(object, 0xf0, values);
    FakeGame::Put<s32>(object, 0x12c, 3);
    FakeGame::Put<f32>(values, 12, 2.5f);
    EXPECT_EQ(KeepIndexedFloat(object), 0x42u);
    EXPECT_EQ(FakeGame::Get<f32>(values, 12), 2.5f);

    ZephTrampoline_StopPushBlockSound = reinterpret_cast<u64>(&GameSound);
    const u64 sound = game.Object(0x60);
    // Twenty characters and the terminator.
    std::memcpy(reinterpret_cast<void*>(sound + 4), "SND_PUSHBLOCK_Rotate", 21);
    const u64 place = game.Object(0x20);
    struct Case {
        const char* level;
        bool stopped;
    } cases[] = {{"009O", true}, {"053H", true}, {"009P", false}};
    for (const Case& c : cases) {
        // On the two listed levels the hook clears bit 0 and leaves bit 1, turning 0x03 into 0x02;
        // on another level the byte stays as it is.
        FakeGame::Put<u8>(sound, 0x3d, 0x03);
        std::memcpy(reinterpret_cast<void*>(place + 0xc), c.level, 4);
        StopPushBlockSound(sound, 0, place);
        EXPECT_EQ(FakeGame::Get<u8>(sound, 0x3d), c.stopped ? 0x02 : 0x03) << c.level;
    }
}

TEST(StreamedArea, AnAreaAlreadyActiveIsLeftAlone) {
    for (const bool active : {false, true}) {
        FakeGame game;
        ZephTrampoline_ActivateStreamedArea = reinterpret_cast<u64>(+[](u64, u64, u64) -> u64 { return 7; });
        g_called = 0;
        // All four routines share one counter, so the test checks how many calls were made, not
        // which ones.
        for (const u64 rva : {0x103960, 0x102f80, 0x102f30, 0x100d90}) {
            game.Routine(rva, reinterpret_cast<const void*>(&Note));
        }
        const u64 area = game.Object(0x10);
        game.At<u64>(0x40d110) = area;
        game.At<u32>(0x44cbb0) = 5;
        const u64 object = game.Object(0x100);
        FakeGame::Put<u16>(object, 0x52, 0x1fa);
        const u64 p1 = game.Object(0x100), p2 = game.Object(0x100), p3 = game.Object(0x100);
        // The area's name is reached through three pointers: object to p1, p1 to p2, p2 to p3,
        // with the text at 0x48 in p3.
        FakeGame::Put<u64>(object, 0x78, p1);
        FakeGame::Put<u64>(p1, 0xe8, p2);
        FakeGame::Put<u64>(p2, 0x50, p3);
        std::memcpy(reinterpret_cast<void*>(p3 + 0x48), "WAD_Tql100", 11);
        game.At<s32>(0x4551c0) = 2;
        const u64 entry = game.base() + 0x4551f0 + 72;
        static const char kName[] = "Tql125";
        FakeGame::Put<u64>(entry, 0x30, reinterpret_cast<u64>(kName));
        // An entry at 0x80003 counts as active and must keep its flags, with no game routine
        // called. From 0 the hook sets the low two bits and makes two calls. The trampoline's
        // result is returned either way.
        FakeGame::Put<u32>(entry, 0x14, active ? 0x80003 : 0);
        EXPECT_EQ(ActivateStreamedArea(object, area, 2), 7u);
        EXPECT_EQ(g_called, active ? 0u : 2u) << active;
        EXPECT_EQ(FakeGame::Get<u32>(entry, 0x14), active ? 0x80003u : 0x3u);
    }
}

} // namespace
