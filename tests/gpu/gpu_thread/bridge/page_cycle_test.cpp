#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_renderer.h"
#include "gpu/gpu_thread/bridge/page_cycle.h"
#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/guest_memory/guarded_write.h"
#include "gpu/guest_memory/page_state.h"
#include "support/guest_memory/guest_area.h"

namespace BridgeTest {
namespace {

namespace GM = Zeph::GuestMemory;
using TestSupport::GuestArea;

constexpr u64 kBase = 0x240000000;

struct ProtectCall {
    u64 first;
    u64 end;
    u32 prot;
};
std::vector<ProtectCall> g_calls;
// The guest areas as the memory manager has them, made read-only.
bool ReadOnlyArea(u64 addr, GM::AreaInfo& out) {
    const bool found = GM::QueryArea(addr, out);
    out.writable = false;
    return found;
}
// A page the fault handler unguards while a read-only protection is being applied over it: the
// handler's state change lands, its own protection is overtaken by the read-only one.
u64 g_racing_page = ~0ull;
int RecordProtect(u64 addr, u64 size, u32 prot) {
    const u64 first = addr >> GM::kPageShift;
    const u64 end = (addr + size) >> GM::kPageShift;
    g_calls.push_back({first, end, prot});
    if ((prot == GM::kProtReadOnly || prot == GM::kProtExecuteRead) && g_racing_page >= first &&
        g_racing_page < end) {
        GM::PageState[g_racing_page].store(GM::kDirty);
        g_racing_page = ~0ull;
    }
    return 0;
}

class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::GuestMemory();
        GM::Testing::ClearAllForTest();
        ASSERT_TRUE(GM::InstallGuardedWriteHandler());
        g_calls.clear();
    }
    void TearDown() override {
        GM::Testing::SetProtectFunctionForTest(nullptr);
        GM::Testing::ClearAllForTest();
    }
    static u8 State(u64 addr) { return GM::PageState[addr >> GM::kPageShift].load(); }
    bool Track(u64 begin, u64 end) {
        return TrackPages(begin, end, [this](std::span<Gpu::Renderer::WriteRange> r) { renderer.Write(r); });
    }
    // One frame through the backend, as the GPU thread hands it over.
    void Frame(const FrameMemory& memory = {}) {
        const Gpu::FrameSubmission frame{{}, &memory, ++submit, 0, false, {nullptr, &ReadGuestIfReadable}, [] {}};
        backend->SubmitFrame(frame);
    }
    // A fresh page cycle and renderer.
    void Restart() {
        renderer = FakeRenderer();
        backend = std::make_unique<RendererBackend>([this] { return &renderer; }, 0);
    }
    // An area whose guest protection is `prot` (mappings start writable on the host).
    static std::unique_ptr<GuestArea> Area(u64 addr, u64 size, Core::MemoryProt prot) {
        auto area = std::make_unique<GuestArea>(addr, size);
        EXPECT_EQ(TestSupport::GuestMemory().Protect(addr, size, prot), 0);
        return area;
    }

    FakeRenderer renderer;
    std::unique_ptr<RendererBackend> backend = std::make_unique<RendererBackend>([this] { return &renderer; }, 0);
    u64 submit = 0;
};

// A page written before two frames in a row stops faulting (hot) and is uploaded every frame;
// after 64 frames in a row whose upload changed nothing it is guarded again, so the next write
// faults. A write while it is hot starts the count over.
TEST_F(Pages, HotPagesAreGuardedAgainAfterTheirQuietFrames) {
    struct Case {
        const char* name;
        std::set<u32> writtenBefore; // frames a write comes before
        u32 guardedIn;               // the frame that guards it again
    } cases[] = {
        {"written before frames 1 and 2", {1, 2}, 67},
        {"written again while hot", {1, 2, 10}, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        GuestArea area{kBase, 0x10000};
        ASSERT_TRUE(Track(area.addr(), area.addr() + area.size()));
        const u64 page = area.addr(0x3000);
        ASSERT_EQ(State(page), GM::kGuarded);
        u32 guarded = 0;
        for (u32 f = 1; f <= 80 && guarded == 0; ++f) {
            if (c.writtenBefore.count(f) != 0) {
                const u8 before = State(page);
                *area.ptr(0x3000) = static_cast<u8>(f);
                // Only the fault handler moves a guarded page to dirty: the write faulted.
                EXPECT_EQ(State(page), before == GM::kGuarded ? GM::kDirty : before) << "frame " << f;
            }
            Frame();
            const u8 s = GM::StateOf(State(page));
            if (f == 1) {
                EXPECT_EQ(s, GM::kGuarded) << "dirty once: guarded again";
            } else if (s == GM::kGuarded) {
                guarded = f;
            } else {
                EXPECT_EQ(s, GM::kDirtyKeptWritable) << "frame " << f;
            }
        }
        EXPECT_EQ(guarded, c.guardedIn);
        ASSERT_FALSE(renderer.mirror[page].empty());
        EXPECT_EQ(renderer.mirror[page][0], *area.ptr(0x3000));
        // Re-protected: the next write faults again.
        *area.ptr(0x3000) = 0xEE;
        EXPECT_EQ(State(page), GM::kDirty);
        Frame();
        EXPECT_EQ(renderer.mirror[page][0], 0xEE);
        GM::Testing::ClearAllForTest();
    }
}

// A guest thread writing all over tracked pages while frames run: faults that unguard a page the
// cycle is guarding again, or a hot page going back to guarded, never leave a page write-protected
// behind a dirty state (the next write would have no handler) nor lose a write: once the writes stop,
// two frames bring the mirror level with guest memory.
TEST_F(Pages, WritesRacingTheCycleAreNeverLost) {
    constexpr u64 kPages = 64;
    GuestArea area{kBase, kPages * GM::kPageSize};
    ASSERT_TRUE(Track(area.addr(), area.addr() + area.size()));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        u32 value = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (u64 p = 0; p < kPages; p += 1 + (value % 3)) {
                const u64 at = p * GM::kPageSize + 4 * (value % 1024);
                ++value;
                reinterpret_cast<std::atomic<u32>*>(area.ptr(at))->store(value, std::memory_order_relaxed);
            }
        }
    });
    for (u32 f = 0; f < 300; ++f) {
        Frame();
    }
    stop.store(true);
    writer.join();
    Frame();
    Frame();
    for (u64 p = 0; p < kPages; ++p) {
        const std::vector<u8>& held = renderer.mirror[area.addr(p * GM::kPageSize)];
        ASSERT_EQ(held.size(), GM::kPageSize);
        EXPECT_EQ(std::memcmp(held.data(), area.ptr(p * GM::kPageSize), GM::kPageSize), 0) << "page " << p;
    }
}

// A write that faults while its page is being write-protected again leaves it dirty: the page is
// made writable again at once, or the next write would fault with no handler to let it through.
TEST_F(Pages, APageWrittenWhileItIsProtectedIsMadeWritableAgain) {
    struct Case {
        const char* name;
        bool tracking; // the first tracking of the page, else its re-guarding after a write
    } cases[] = {{"tracking", true}, {"guarding again", false}};
    GM::Testing::SetProtectFunctionForTest(&RecordProtect);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GM::Testing::ClearAllForTest();
        Restart();
        GuestArea area{kBase, 0x4000};
        const u64 page = area.page() + 2;
        if (!c.tracking) {
            ASSERT_TRUE(Track(area.addr(), area.addr() + area.size()));
            GM::PageState[page].store(GM::kDirty);
            GM::MarkDirtyPages(page, page + 1);
        }
        g_calls.clear();
        g_racing_page = page;
        if (c.tracking) {
            ASSERT_TRUE(Track(area.addr(), area.addr() + area.size()));
        } else {
            Frame();
        }
        ASSERT_GE(g_calls.size(), 2u);
        EXPECT_EQ(g_calls.back().first, page);
        EXPECT_EQ(g_calls.back().end, page + 1);
        EXPECT_EQ(g_calls.back().prot, GM::kProtReadWrite);
        EXPECT_EQ(GM::StateOf(GM::PageState[page].load()), GM::kDirty);
    }
    g_racing_page = ~0ull;
}

// Tracking gives each run the state of its area: guarded and write-protected when writable,
// read-only tracked and left alone when not, with the executable bit; unreadable areas stay
// untracked and only the readable run is uploaded.
TEST_F(Pages, TrackingTakesTheStateOfTheArea) {
    using P = Core::MemoryProt;
    struct Case {
        const char* name;
        P prot;
        bool readOnly; // the area as a read-only file mapping gives it
        u8 state;
        std::vector<u32> protections; // the calls, in order
    } cases[] = {
        {"writable", P::CpuReadWrite, false, GM::kGuarded, {GM::kProtReadOnly}},
        {"read-only", P::CpuRead, true, GM::kReadOnlyTracked, {}},
        {"writable executable", P::CpuReadWrite | P::CpuExec, false, GM::kGuarded | GM::kExecutableBit,
         {GM::kProtExecuteRead}},
        {"no access", P::NoAccess, false, 0, {}},
    };
    GM::Testing::SetProtectFunctionForTest(&RecordProtect);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GM::Testing::ClearAllForTest();
        g_calls.clear();
        renderer.writes.clear();
        const auto held = Area(kBase, 0x4000, c.prot);
        const GuestArea& area = *held;
        g_calls.clear();
        Testing::SetAreaQuery(c.readOnly ? &ReadOnlyArea : nullptr);
        EXPECT_EQ(Track(area.addr(), area.addr() + area.size()), c.state != 0);
        for (u64 p = 0; p < 4; ++p) {
            EXPECT_EQ(State(area.addr(p << 12)), c.state) << p;
        }
        ASSERT_EQ(g_calls.size(), c.protections.size());
        for (size_t i = 0; i < g_calls.size(); ++i) {
            EXPECT_EQ(g_calls[i].prot, c.protections[i]);
            EXPECT_EQ(g_calls[i].first, area.page());
            EXPECT_EQ(g_calls[i].end, area.page() + 4);
        }
        ASSERT_EQ(renderer.writes.size(), c.state != 0 ? 1u : 0u) << "one record per run";
        // Tracked pages are not looked at twice.
        EXPECT_FALSE(Track(area.addr(), area.addr() + area.size()) && c.state != 0);
    }
    Testing::SetAreaQuery(nullptr);
}

TEST_F(Pages, OnlyTheReadableRunOfARangeIsTrackedAndNothingAt32GiB) {
    GM::Testing::SetProtectFunctionForTest(&RecordProtect);
    const auto closed = Area(kBase, 0x4000, Core::MemoryProt::NoAccess);
    GuestArea open{kBase + 0x4000, 0x4000};
    EXPECT_TRUE(Track(kBase, kBase + 0x8000));
    ASSERT_EQ(renderer.writes.size(), 1u);
    EXPECT_EQ(renderer.writes[0].guest, open.addr());
    EXPECT_EQ(renderer.writes[0].length, 0x4000u);
    EXPECT_EQ(State(closed->addr()), 0) << "looked at again by a later call";
    EXPECT_FALSE(Track(GM::kTrackedLimit, GM::kTrackedLimit + 0x10000));
    EXPECT_FALSE(Track(0x900000000, 0x900001000));
}

// Arena pages are released from tracking, guarded ones made writable first; pages that leave the
// list are untracked again (and so tracked afresh at the next read) instead of staying out for good.
TEST_F(Pages, ArenaPagesLeaveTrackingAndComeBackWhenTheListDropsThem) {
    GM::Testing::SetProtectFunctionForTest(&RecordProtect);
    const u64 p0 = kBase >> 12;
    for (u64 p = p0; p < p0 + 8; ++p) {
        GM::PageState[p].store(GM::kGuarded);
    }
    GM::PageState[p0 + 2].store(GM::kDirtyKeptWritable);
    const std::vector<GuestRange> first = {{kBase, kBase + 0x4000}};
    ASSERT_TRUE(backend->Pages().ApplyArenas(first));
    for (u64 p = p0; p < p0 + 4; ++p) {
        EXPECT_EQ(GM::PageState[p].load(), GM::kReleased) << p - p0;
    }
    EXPECT_EQ(GM::PageState[p0 + 4].load(), GM::kGuarded);
    // The guarded pages got their write access back; the hot one was writable already.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].first, p0);
    EXPECT_EQ(g_calls[0].end, p0 + 2);
    EXPECT_EQ(g_calls[1].first, p0 + 3);
    EXPECT_EQ(g_calls[0].prot, GM::kProtReadWrite);

    g_calls.clear();
    EXPECT_FALSE(backend->Pages().ApplyArenas(first)) << "the same list is not applied twice";
    EXPECT_TRUE(g_calls.empty());

    // The list moves by two pages: the two it left are untracked, the two it took released.
    const std::vector<GuestRange> second = {{kBase + 0x2000, kBase + 0x6000}};
    ASSERT_TRUE(backend->Pages().ApplyArenas(second));
    const u8 expected[8] = {0, 0, GM::kReleased, GM::kReleased, GM::kReleased, GM::kReleased, GM::kGuarded,
                            GM::kGuarded};
    for (u64 i = 0; i < 8; ++i) {
        EXPECT_EQ(GM::PageState[p0 + i].load(), expected[i]) << i;
    }
    // An arena reaching past 32 GiB stops at the table's end.
    const std::vector<GuestRange> high = {{GM::kTrackedLimit - 0x1000, GM::kTrackedLimit + 0x100000}};
    ASSERT_TRUE(backend->Pages().ApplyArenas(high));
    EXPECT_EQ(GM::PageState[GM::kTrackedPages - 1].load(), GM::kReleased);
    EXPECT_EQ(GM::PageState[p0 + 2].load(), 0);
}

// Every frame's upload list: written pages one page each, the upload ranges whole when readable,
// the mirror ranges backed late whole.
TEST_F(Pages, TheUploadListTakesWrittenPagesUploadRangesAndLateBackedRanges) {
    GuestArea area{kBase, 0x10000};
    // One tracked page: a fault unguards the guarded pages after it too.
    ASSERT_TRUE(Track(area.addr(0x1000), area.addr(0x2000)));
    *area.ptr(0x1000) = 1;
    renderer.unbacked = {{area.addr(0xC000), area.addr(0xE000)}, {0x100000000000, 0x100000001000}};
    renderer.writes.clear();
    FrameMemory memory;
    memory.uploadRanges = {{area.addr(0x8000), area.addr(0xA000)}, {0x100000000000, 0x100000002000}, {5, 5}};
    Frame(memory);
    struct Expect {
        u64 guest;
        u64 length;
        u8 whole;
    } expected[] = {
        {area.addr(0x1000), 0x1000, 0},
        {area.addr(0x8000), 0x2000, 1},
        {area.addr(0xC000), 0x2000, 1},
    };
    ASSERT_EQ(renderer.writes.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(renderer.writes[i].guest, expected[i].guest) << i;
        EXPECT_EQ(renderer.writes[i].length, expected[i].length) << i;
        EXPECT_EQ(renderer.writes[i].whole, expected[i].whole) << i;
    }
}

} // namespace
} // namespace BridgeTest
