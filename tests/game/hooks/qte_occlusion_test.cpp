/*
 * These tests run the quick-time event watch and the occlusion query hooks against a fake game
 * whose memory they fill by hand at fixed offsets. Hero and Queries build the pointer chains and
 * lists the code under test works on, then the tests call the hooks frame by frame and look at the
 * bytes left behind. Both patches keep state between calls, so each FakeGame is paired with a
 * reset before the first frame. The frame time is plain game memory as well, which lets a test
 * choose how much game time one call stands for.
 */
#include <gtest/gtest.h>

#include "game/hooks/fake_game.h"
#include "game/patches/hooks.h"
#include "game/patches/occlusion.h"
#include "game/patches/qte_watch.h"

namespace {

using namespace Zeph::Patches;
using TestSupport::FakeGame;

// A hero in a quick-time event of action `hash` whose progress stands at 0.5 of 1.0.
struct Hero {
    // Two chains start at the hero. One runs through 0x250, 0xd8 and 0xa8 to the action hash, the
    // other through 0x508, 0xe0 and 0x40 to the goal. Progress is kept in p at 0x18 and compared
    // with the 1.0 in the goal at 0x14, so a fresh hero is halfway.
    explicit Hero(FakeGame& game, u32 hash) {
        const u64 table = game.Object(0x100);
        game.At<u64>(0x44c098) = table;
        // 5 is the state in which events are completed; a test below sets 4 and expects the same
        // hero to be left alone.
        game.At<u32>(0x44cbb0) = 5;
        h = game.Object(0x600);
        FakeGame::Put<u64>(table, 0x18, h);
        const u64 action = game.Object(0x100);
        n = game.Object(0x100);
        const u64 kind = game.Object(0x20);
        FakeGame::Put<u64>(h, 0x250, action);
        FakeGame::Put<u64>(action, 0xd8, n);
        FakeGame::Put<u64>(n, 0xa8, kind);
        FakeGame::Put<u32>(kind, 0xc, hash);
        q = game.Object(0x200);
        p = game.Object(0x60);
        const u64 goal = game.Object(0x20);
        FakeGame::Put<u64>(h, 0x508, q);
        FakeGame::Put<u64>(q, 0xe0, p);
        FakeGame::Put<u64>(p, 0x40, goal);
        FakeGame::Put<f32>(goal, 0x14, 1.0f);
        FakeGame::Put<f32>(p, 0x18, 0.5f);
    }
    u64 h, n, q, p;
};

// The frame on which the watch completes the event, 0 within `limit` frames.
int CompletionFrame(FakeGame& game, const Hero& hero, f32 dt, int limit, f32 progress_step = 0.0f) {
    game.At<f32>(0x3cdca0) = dt;
    for (int frame = 1; frame <= limit; ++frame) {
        QteWatch();
        // Completion shows as 1.0 at 0x20 of p, a different field from the progress at 0x18, so
        // moving the progress by hand can't be mistaken for it.
        if (FakeGame::Get<f32>(hero.p, 0x20) == 1.0f) {
            return frame;
        }
        // The step comes after the check, so the first call sees the starting 0.5 and each later
        // one a changed value unless the step is 0.
        FakeGame::Put<f32>(hero.p, 0x18, FakeGame::Get<f32>(hero.p, 0x18) + progress_step);
    }
    return 0;
}

TEST(QteWatch, CompletesAStalledEventAfterAQuarterSecondOfGameTime) {
    // At 59.94 fps a quarter second is 14.985 frames, so 15, and the frame that first sees the
    // progress adds one: 16. At 119.88 fps it is 30 + 1 = 31. A 0.5 s frame would pass the limit
    // at once if it counted in full; the expected 4 holds long frames to a smaller share.
    struct Case {
        f32 dt;
        int frame;
    } cases[] = {{1.0f / 59.94f, 16}, {1.0f / 119.88f, 31}, {0.5f, 4}};
    for (const Case& c : cases) {
        FakeGame game;
        ResetQteWatch();
        Hero hero(game, 0x35710E92);
        // Extra bits are set beforehand to show what completion clears: 0x91 loses 0x90 and 0x41
        // loses 0x40, while bit 0x01 is still set in both.
        FakeGame::Put<u8>(hero.p, 0x38, 0x91);
        FakeGame::Put<u8>(hero.n, 0xc2, 0x41);
        EXPECT_EQ(CompletionFrame(game, hero, c.dt, 100), c.frame) << c.dt;
        EXPECT_EQ(FakeGame::Get<u8>(hero.p, 0x38), 0x01);
        EXPECT_EQ(FakeGame::Get<u8>(hero.n, 0xc2), 0x01);
    }
}

TEST(QteWatch, MovingProgressAndOtherStatesAreLeftAlone) {
    {
        FakeGame game;
        ResetQteWatch();
        Hero hero(game, 0x35710E92);
        // 200 steps of 0.001 bring the progress from 0.5 to about 0.7, short of the goal, so the 0
        // comes from the movement and not from an event that finished by itself.
        EXPECT_EQ(CompletionFrame(game, hero, 1.0f / 59.94f, 200, 0.001f), 0);
    }
    {
        FakeGame game;
        ResetQteWatch();
        Hero hero(game, 0x35710E92);
        game.At<u32>(0x44cbb0) = 4; // not in play
        EXPECT_EQ(CompletionFrame(game, hero, 1.0f / 59.94f, 100), 0);
    }
    {
        // The ring action also needs its weapon state.
        FakeGame game;
        ResetQteWatch();
        Hero hero(game, 0x74698B11);
        EXPECT_EQ(CompletionFrame(game, hero, 1.0f / 59.94f, 100), 0);
        // The weapon hangs behind two more objects, at 0x238, 0x10 and 0x8, and the flag byte at
        // 0x1c7 goes with it.
        const u64 a = game.Object(0x20), b = game.Object(0x20), weapon = game.Object(0x100);
        FakeGame::Put<u64>(hero.h, 0x238, a);
        FakeGame::Put<u64>(a, 0x10, b);
        FakeGame::Put<u64>(b, 0x8, weapon);
        FakeGame::Put<u8>(hero.h, 0x1c7, 0x10);
        // There is no reset before this second run. A result of 16 again means the 100 frames
        // without the weapon state added nothing to the stall time.
        EXPECT_EQ(CompletionFrame(game, hero, 1.0f / 59.94f, 100), 16);
        EXPECT_EQ(FakeGame::Get<u8>(hero.n, 0xc4), 0x02);
    }
}

TEST(QteWatch, ClearsAPendingPromptWhoseTargetIsGone) {
    for (const u32 handle : {3u, 8u}) { // odd low bits; a table entry that no longer holds it
        FakeGame game;
        ResetQteWatch();
        // Hash 0 is neither of the two actions used above, so what is seen here belongs to the
        // prompt alone.
        Hero hero(game, 0);
        FakeGame::Put<u8>(hero.h, 0x20c, 2);
        FakeGame::Put<u64>(hero.h, 0x1f8, game.Object(0x10));
        FakeGame::Put<u8>(hero.h, 0x1c4, 0x02);
        FakeGame::Put<u8>(hero.h, 0x1c1, 0x20);
        FakeGame::Put<u32>(hero.h, 0x240, handle);
        game.At<f32>(0x3cdca0) = 1.0f / 59.94f;
        int cleared = 0;
        for (int frame = 1; frame <= 40 && cleared == 0; ++frame) {
            QteWatch();
            if ((FakeGame::Get<u8>(hero.h, 0x1c1) & 0x20) == 0) {
                cleared = frame;
            }
        }
        // One frame fewer than the 16 of a stalled event: no earlier progress has to be seen
        // first, so the first frame already counts.
        EXPECT_EQ(cleared, 15) << handle; // 15 frames of 1/59.94 s reach 0.25 s
    }
}

// Call counters of the fake game functions below. They are not reset between tests, so a test has
// to compare against a value taken beforehand.
u64 g_issued = 0;
u64 g_read = 0;
u64 IssueQueries(u64, u64, u64) { return ++g_issued; }
u64 ReadResults(u64, u64) { return ++g_read; }

// Lays out the previous frame's queries: a list of 16-byte entries, the GPU's 128-byte records,
// and a linked list of the objects that want a count. Building one drops the history of the test
// before it and points both trampolines at the counting fakes.
struct Queries {
    explicit Queries(FakeGame& game) : game(game) {
        ResetOcclusionForTest();
        ZephTrampoline_SnapshotOcclusionQueries = reinterpret_cast<u64>(&IssueQueries);
        ZephTrampoline_FillOcclusionResults = reinterpret_cast<u64>(&ReadResults);
        // Two lists of 4096 bytes, room for 32 records of 128 bytes each; list 1 starts at 4096.
        table = game.Object(2 * 4096);
        game.At<u64>(0x46a8e8) = table;
        game.At<u32>(0x3cd788) = 0; // the previous frame's list is list 1
    }
    // Query i of list 1 with key `key`, and an object asking for it.
    u64 Issue(u32 i, u64 key, u16 id) {
        // The list's length is the highest index plus one, so queries may be issued in any order:
        // index 2 alone makes it 3.
        game.At<u32>(0x46a8f0 + 4) = std::max(game.At<u32>(0x46a8f0 + 4), i + 1);
        const u64 entry = game.base() + 0x46a900 + 512 + 16 * u64{i};
        FakeGame::Put<u64>(entry, 0, key);
        FakeGame::Put<u16>(entry, 8, id);
        const u64 object = game.Object(0x60);
        FakeGame::Put<u64>(object, 0x40, key);
        FakeGame::Put<u16>(object, 0x48, id);
        // 7 marks a count nobody has touched, which tells a skipped object from one that was given
        // 0.
        FakeGame::Put<u16>(object, 0x54, 7);
        // The new object goes in front: it takes the old head as its successor before the head is
        // moved to it.
        FakeGame::Put<u64>(object, 0x58, game.At<u64>(0x46a8d0));
        game.At<u64>(0x46a8d0) = object;
        return object;
    }
    void Write(u32 i, u64 begin, u64 end) {
        FakeGame::Put<u64>(table + 4096 + 128 * u64{i}, 0, begin);
        FakeGame::Put<u64>(table + 4096 + 128 * u64{i}, 8, end);
    }
    void Frame() {
        // Same order as a frame needs: the queries are noted first, then the results are handed to
        // the objects.
        SnapshotOcclusionQueries(1, 2, 3);
        FillOcclusionResults(1, 0);
    }
    FakeGame& game;
    u64 table;
};

TEST(Occlusion, ObjectsGetThePreviousFramesCount) {
    FakeGame game;
    Queries queries(game);
    const u64 counted = queries.Issue(0, 0xA, 1);
    const u64 capped = queries.Issue(1, 0xB, 2);
    const u64 unwritten = queries.Issue(2, 0xC, 3);
    // The count is end minus begin: 101 - 1 = 100. The second gives 70000, more than the 16-bit
    // field holds, so 65535 is expected instead of a wrapped 4464.
    queries.Write(0, 1, 101);
    queries.Write(1, 1, 70'001);
    const u64 calls = g_read;
    queries.Frame();
    EXPECT_EQ(g_read, calls + 1);
    EXPECT_EQ(FakeGame::Get<u16>(counted, 0x54), 100);
    EXPECT_EQ(FakeGame::Get<u16>(capped, 0x54), 65535);
    EXPECT_EQ(FakeGame::Get<u16>(unwritten, 0x54), 7); // never written: its own value

    // A record not written yet keeps the last count.
    queries.Write(0, 0, 0);
    // Zeroed so that the 100 expected next has to come from the history and can't be left over
    // from the first frame.
    FakeGame::Put<u16>(counted, 0x54, 0);
    queries.Frame();
    EXPECT_EQ(FakeGame::Get<u16>(counted, 0x54), 100);

    // Another caller's read is passed through untouched.
    FakeGame::Put<u16>(counted, 0x54, 0);
    FillOcclusionResults(1, 1);
    EXPECT_EQ(FakeGame::Get<u16>(counted, 0x54), 0);
}

// Three rounds of 32 different keys make 96 queries against a history of 64, so the 32 of round 0
// have to go. Each round counts 1 + round, which shows where a remembered value came from: key
// 0x201 belongs to round 2 and gives 3.
TEST(Occlusion, HistoryKeepsTheNewest64Queries) {
    FakeGame game;
    Queries queries(game);
    std::vector<u64> objects;
    for (u32 round = 0; round < 3; ++round) {
        // Without emptying the object list and the length, earlier rounds' objects would still be
        // asking in this one.
        game.At<u64>(0x46a8d0) = 0;
        game.At<u32>(0x46a8f0 + 4) = 0;
        objects.clear();
        for (u32 i = 0; i < 32; ++i) {
            objects.push_back(queries.Issue(i, 0x100 * round + i, 1));
            queries.Write(i, 1, 2 + round);
        }
        queries.Frame();
    }
    EXPECT_EQ(OcclusionHistorySizeForTest(), 64u);
    // The first round's keys were dropped: asked again with an unwritten record they keep their own.
    game.At<u64>(0x46a8d0) = 0;
    game.At<u32>(0x46a8f0 + 4) = 0;
    const u64 dropped = queries.Issue(0, 0x0, 1);
    const u64 kept = queries.Issue(1, 0x201, 1);
    queries.Write(0, 0, 0);
    queries.Write(1, 0, 0);
    queries.Frame();
    EXPECT_EQ(FakeGame::Get<u16>(dropped, 0x54), 7);
    EXPECT_EQ(FakeGame::Get<u16>(kept, 0x54), 3);
}

} // namespace
