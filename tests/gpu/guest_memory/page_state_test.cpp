#include <numeric>

#include "fixture.h"

namespace GuestMemoryTest {
namespace {

using PageStates = GuestMemoryFixture;

std::vector<u64> Iota(u64 first, u64 end) {
    std::vector<u64> v(end - first);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST_F(PageStates, ResetForgetsPagesButReleasedOnes) {
    const u64 p = 0x40000;
    SetStates(p, p + 8, kGuarded | kExecutableBit);
    PageState[p + 3].store(kReleased);
    PageState[p + 5].store(kDirty);
    KnownBits[p >> 6].store(~0ull);
    const u32 before = ChangeCounter.load();

    ResetPages(p << kPageShift, 8 * kPageSize, false);
    for (u64 i = 0; i < 8; ++i) {
        EXPECT_EQ(PageState[p + i].load(), i == 3 ? kReleased : 0) << i;
    }
    // Known bits go for the whole range, the released page's included; the rest of the word stays.
    EXPECT_EQ(KnownBits[p >> 6].load(), ~0ull & ~0xffull);
    EXPECT_EQ(ChangeCounter.load(), before + 1);

    ResetPages(p << kPageShift, 0, false);
    EXPECT_EQ(ChangeCounter.load(), before + 2) << "an empty reset counts too";

    // Only the pages below 32 GiB change; the range's end does not wrap.
    const u64 last = kTrackedPages - 1;
    PageState[last].store(kDirty);
    ResetPages(last << kPageShift, 1ull << 40, false);
    EXPECT_EQ(PageState[last].load(), 0);
    PageState[last].store(kDirty);
    ResetPages(last << kPageShift, ~0ull, false);
    EXPECT_EQ(PageState[last].load(), 0);
}

// A long reset passes over the untracked pages in wide steps: a tracked page anywhere in the range
// (at its ends, beside a step's boundary, alone in a step) is still found and forgotten, guarded
// ones given their write access back first; pages just outside the range keep their state.
TEST_F(PageStates, ALongResetFindsEveryTrackedPage) {
    const u64 first = 0x40000 + 5; // on no boundary of 8 or 64 pages
    const u64 end = first + 300;
    const u64 offsets[] = {0, 2, 3, 58, 59, 123, 124, 187, 190, 250, 298, 299};
    for (const u64 offset : offsets) {
        SCOPED_TRACE(offset);
        ProtectRecorder rec;
        const u64 page = first + offset;
        PageState[first - 1].store(kDirty);
        PageState[end].store(kGuarded);
        PageState[page].store(kGuarded);
        TheObserver().OnBeforeChange(first << kPageShift, (end - first) << kPageShift);
        EXPECT_EQ(PageState[page].load(), 0);
        EXPECT_EQ(ProtectRecorder::Calls(), (std::vector<ProtectCall>{{page, page + 1, kProtReadWrite}}));
        EXPECT_EQ(PageState[first - 1].load(), kDirty);
        EXPECT_EQ(PageState[end].load(), kGuarded);
        PageState[first - 1].store(0);
        PageState[end].store(0);
    }

    // Known bits go for exactly the range, through the words it covers whole and in part, whichever
    // of them hold bits.
    const u64 long_first = 0x40000 + 500; // 12 pages short of a 512-page boundary
    const u64 long_end = long_first + 12 + 1024 + 100;
    const u64 words[] = {long_first / 64, 0x40200 / 64, 0x40200 / 64 + 5, 0x40400 / 64 + 7, (long_end - 1) / 64};
    for (const u64 w : words) {
        SCOPED_TRACE(w);
        for (u64 i = long_first / 64; i <= long_end / 64; ++i) {
            KnownBits[i].store(0);
        }
        KnownBits[w].store(~0ull);
        ResetPages(long_first << kPageShift, (long_end - long_first) << kPageShift, false);
        u64 expect = 0;
        for (u64 bit = 0; bit < 64; ++bit) {
            const u64 page = w * 64 + bit;
            expect |= (page < long_first || page >= long_end) ? 1ull << bit : 0;
        }
        EXPECT_EQ(KnownBits[w].load(), expect);
        KnownBits[w].store(0);
    }
}

// Guarded pages forgotten before a change get their write access back (by executable bit, one call
// per run); after a change the memory manager has applied its own protection and none is made.
TEST_F(PageStates, OnlyResetsBeforeAChangeRestoreWriteAccess) {
    const u64 p = 0x40000;
    enum Kind { Before, Backing, Mapped, Changed };
    struct Case {
        Kind kind;
        std::vector<ProtectCall> calls;
    } cases[] = {
        // The dirty page is opened too: a guard racing its unguarding may have left it protected.
        {Before,
         {{p, p + 3, kProtReadWrite},
          {p + 3, p + 4, kProtExecuteReadWrite},
          {p + 4, p + 5, kProtReadWrite},
          {p + 5, p + 6, kProtReadWrite}}},
        {Backing, {}},
        {Mapped, {}},
        {Changed, {}},
    };
    for (const Case& c : cases) {
        ProtectRecorder rec;
        SetStates(p, p + 3, kGuarded);
        PageState[p + 3].store(kGuarded | kExecutableBit);
        PageState[p + 4].store(kDirty);
        PageState[p + 5].store(kGuarded);
        const u64 a = p << kPageShift, n = 6 * kPageSize;
        Observer& o = TheObserver();
        switch (c.kind) {
        case Before: o.OnBeforeChange(a, n); break;
        case Backing: o.OnBackingChanged(a, n); break;
        case Mapped: o.OnMapped(a, n); break;
        case Changed: o.OnChanged(a, n, false); break;
        }
        EXPECT_EQ(ProtectRecorder::Calls(), c.calls) << c.kind;
        EXPECT_TRUE(std::all_of(&PageState[p], &PageState[p + 6], [](auto& b) { return b.load() == 0; }));
        EXPECT_TRUE(TakeAll().empty());
    }
}

TEST_F(PageStates, HostWriteNoticeUnguardsInRunsOfSixteen) {
    const u64 p = 0x50000; // a 16-page boundary
    const u8 G = kGuarded, X = kGuarded | kExecutableBit;
    struct Case {
        const char* name;
        std::vector<u8> states; // from page p
        u64 first, count;       // notified pages, relative to p
        std::vector<ProtectCall> calls;
        std::vector<u64> dirty; // relative to p
    } cases[] = {
        {"40 guarded pages, then an untracked one", [&] { std::vector<u8> s(40, G); s.push_back(0); return s; }(),
         0, 41, {{p, p + 16, kProtReadWrite}, {p + 16, p + 32, kProtReadWrite}, {p + 32, p + 40, kProtReadWrite}},
         Iota(0, 40)},
        {"one page at a group start takes the group", std::vector<u8>(20, G), 0, 1,
         {{p, p + 16, kProtReadWrite}}, Iota(0, 16)},
        {"alternating executable bits, one page at a time", {G, X, G, X}, 0, 4,
         {{p, p + 1, kProtReadWrite}, {p + 1, p + 2, kProtExecuteReadWrite}, {p + 2, p + 3, kProtReadWrite},
          {p + 3, p + 4, kProtExecuteReadWrite}},
         Iota(0, 4)},
        {"dirty, untracked, read-only and released pages stay", {kDirty, 0, kReadOnlyTracked, kReleased,
                                                                  kDirtyKeptWritable}, 0, 5, {}, {}},
    };
    for (const Case& c : cases) {
        ProtectRecorder rec;
        Testing::ClearAllForTest();
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            PageState[p + i].store(c.states[i]);
        }
        TheObserver().OnChanged((p + c.first) << kPageShift, c.count * kPageSize, true);
        EXPECT_EQ(ProtectRecorder::Calls(), c.calls) << c.name;
        std::vector<u64> want;
        for (u64 d : c.dirty) {
            want.push_back(p + d);
            EXPECT_EQ(PageState[p + d].load(), StateOf(c.states[d]) == kGuarded ? (c.states[d] & ~kGuarded) | kDirty : 0)
                << c.name << " page " << d;
        }
        EXPECT_EQ(TakeAll(), want) << c.name;
    }
}

// Released pages (frame arenas) are out of tracking: guarded ones get their write access back
// first, in one call per run of alike pages. Unreleasing returns only released pages to state 0.
TEST_F(PageStates, ReleasedPagesLeaveTrackingAndUnreleasedOnesComeBackUntracked) {
    const u64 p = 0x41000;
    constexpr u8 G = kGuarded;
    constexpr u8 X = kGuarded | kExecutableBit;
    struct Case {
        const char* name;
        std::vector<u8> states;
        std::vector<ProtectCall> calls;
    } cases[] = {
        {"guarded runs, executable or not", {G, G, X, X, G}, {{p, p + 2, kProtReadWrite},
                                                             {p + 2, p + 4, kProtExecuteReadWrite},
                                                             {p + 4, p + 5, kProtReadWrite}}},
        {"untracked, dirty, hot, read-only and released pages", {0, kDirty, kDirtyKeptWritable, kReadOnlyTracked,
                                                                  kReleased}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtectRecorder rec;
        Testing::ClearAllForTest();
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            PageState[p + i].store(c.states[i]);
        }
        PageState[p + c.states.size()].store(G);
        ReleasePages(p, p + c.states.size());
        EXPECT_EQ(ProtectRecorder::Calls(), c.calls);
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            EXPECT_EQ(PageState[p + i].load(), kReleased) << i;
        }
        EXPECT_EQ(PageState[p + c.states.size()].load(), G) << "the page after the range";
    }
    Testing::ClearAllForTest();
    const u8 before[4] = {kReleased, G, kReleased, kReadOnlyTracked};
    for (u64 i = 0; i < 4; ++i) {
        PageState[p + i].store(before[i]);
    }
    UnreleasePages(p, p + 4);
    const u8 after[4] = {0, G, 0, kReadOnlyTracked};
    for (u64 i = 0; i < 4; ++i) {
        EXPECT_EQ(PageState[p + i].load(), after[i]) << i;
    }
    // Both stop at 32 GiB.
    ReleasePages(kTrackedPages - 1, kTrackedPages + 100);
    EXPECT_EQ(PageState[kTrackedPages - 1].load(), kReleased);
    UnreleasePages(kTrackedPages - 1, ~0ull);
    EXPECT_EQ(PageState[kTrackedPages - 1].load(), 0);
}

TEST_F(PageStates, ProtectPageRangeHalvesOnFailure) {
    ProtectRecorder rec;
    ProtectRecorder::FailSizes() = {10, 6};
    ProtectPageRange(100, 110, kProtReadOnly);
    const std::vector<ProtectCall> want = {{100, 110, kProtReadOnly}, {100, 104, kProtReadOnly},
                                           {104, 110, kProtReadOnly}, {104, 107, kProtReadOnly},
                                           {107, 110, kProtReadOnly}};
    EXPECT_EQ(ProtectRecorder::Calls(), want);
    ProtectRecorder::Calls().clear();
    ProtectRecorder::FailSizes() = {1};
    ProtectPageRange(7, 8, kProtReadOnly); // a single page's failure ends there
    ProtectPageRange(9, 9, kProtReadOnly);
    EXPECT_EQ(ProtectRecorder::Calls(), (std::vector<ProtectCall>{{7, 8, kProtReadOnly}}));
}

TEST_F(PageStates, DirtyListOverflowRebuildsFromTheTable) {
    MarkDirtyPages(5, 8);
    MarkDirtyPages(3, 4);
    EXPECT_EQ(TakeAll(), (std::vector<u64>{5, 6, 7, 3}));
    EXPECT_TRUE(TakeAll().empty());

    // Wrap-around of the ring keeps the order.
    MarkDirtyPages(0, kDirtyListCapacity - 2);
    EXPECT_EQ(TakeAll().size(), kDirtyListCapacity - 2);
    MarkDirtyPages(10, 15);
    EXPECT_EQ(TakeAll(), Iota(10, 15));

    PageState[42].store(kDirty);
    PageState[43].store(kDirtyKeptWritable);
    PageState[0x7fffff].store(kDirty | kExecutableBit);
    MarkDirtyPages(1, 2);
    MarkDirtyPages(0, kDirtyListCapacity); // does not fit behind the first entry
    std::vector<u64> out;
    EXPECT_TRUE(TakeDirtyPages(out));
    EXPECT_EQ(out, (std::vector<u64>{42, 0x7fffff}));
    MarkDirtyPages(9, 10);
    EXPECT_EQ(TakeAll(), (std::vector<u64>{9}));
}

} // namespace
} // namespace GuestMemoryTest
