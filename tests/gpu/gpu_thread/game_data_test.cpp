// Submission reads the game's own data at the supported version's offsets from the executable's
// base: the pacing word and rate value, and the frame-memory description. A synthetic executable
// whose zero-filled data covers those offsets stands in for the game.
#include <cstring>

#include <gtest/gtest.h>

#include "fixture.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/submit.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"

namespace GpuThreadTest {
namespace {

using namespace Zeph::GpuThread;

constexpr u64 kRecords = 0x360000000; // three 16 MiB ranges and the records describing them
constexpr u64 kMiB16 = 0x1000000;

class GameData : public ::testing::Test {
protected:
    void SetUp() override {
        GuestMemory();
        linker = Core::CreateLinkerForTest();
        TestSupport::ModuleSpec spec;
        spec.segments = {TestSupport::ModuleSegment{
            .flags = 7, .vaddr = 0, .bytes = std::vector<u8>(0x1000, 0), .memsz = 0x1A80000}};
        const auto built = TestSupport::BuildSelf(spec);
        const auto path =
            dir.Write("eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
        ASSERT_EQ(linker->LoadModule(path), 0);
        base = linker->GetModule(0)->base_virtual_addr;
    }
    void TearDown() override {
        for (auto& r : SpareRangeRecords) {
            r.store(0);
        }
        Core::CreateLinkerForTest();
    }
    template <typename T>
    void Put(u64 offset, const T& value) {
        std::memcpy(reinterpret_cast<void*>(base + offset), &value, sizeof(T));
    }
    template <typename T>
    T Get(u64 offset) const {
        T v;
        std::memcpy(&v, reinterpret_cast<const void*>(base + offset), sizeof(T));
        return v;
    }

    TestSupport::TempDir dir;
    Core::Linker* linker = nullptr;
    u64 base = 0;
};

TEST_F(GameData, FrameMemoryFromTheGamesArenasAndRangeRecords) {
    GuestArea ranges{kRecords, 3 * kMiB16 + 0x10000};
    const u64 r0 = kRecords, r1 = kRecords + kMiB16, r2 = kRecords + 2 * kMiB16;
    const u64 recs = kRecords + 3 * kMiB16; // the records themselves
    const FrameRangeRecord records[5] = {
        {0x100, 0x200, r0, r0 + kMiB16},
        {0, 0, r1, r1 + kMiB16},
        {0x3000, 0x1000, r2, r2 + kMiB16}, // over the capture budget: its in-use parts upload
        {0, 0, 0x370000000, 0x370000000 + 0x4000000}, // a spare one of the largest span
        {0, 0, 0x380000000, 0x380000000 + 0x4000001}, // one byte too long: ignored
    };
    std::memcpy(reinterpret_cast<void*>(recs), records, sizeof(records));
    const u64 pointers[3] = {recs, recs + 24, recs + 48};
    Put(Zeph::GpuThread::GameData::kRangeRecords, pointers);
    SpareRangeRecords[0].store(recs + 72);
    SpareRangeRecords[1].store(recs + 96);
    SpareRangeRecords[2].store(0x12345678); // not guest memory: skipped

    const GuestRange arenas[4] = {{0x300000000, 0x300100000}, {0, 0}, {0x2F0000000, 0x2F0020000}, {0x2E0000000, 0x2D0000000}};
    Put(Zeph::GpuThread::GameData::kArenas, arenas);
    Put(Zeph::GpuThread::GameData::kCurrentArena, u32{6}); // low two bits: arena 2
    Put(Zeph::GpuThread::GameData::kArenaCursor, u64{0x2F0008000});
    Put(Zeph::GpuThread::GameData::kQueryArea, u64{0x1234000});
    Put(Zeph::GpuThread::GameData::kGameFrameTime, 0.0166f);

    const FrameMemory fm = SnapshotFrameMemory();
    EXPECT_EQ(fm.queryArea, 0x1234000u);
    EXPECT_EQ(fm.gameFrameTime, 0.0166f);
    const std::vector<GuestRange> want_arenas{{0x2F0000000, 0x2F0020000}, {0x300000000, 0x300100000},
                                              {r0, r0 + kMiB16}, {r1, r1 + kMiB16}, {r2, r2 + kMiB16},
                                              {0x370000000, 0x374000000}};
    EXPECT_EQ(fm.arenas, want_arenas);
    EXPECT_EQ(fm.captureRanges, (std::vector<GuestRange>{{r0, r0 + kMiB16}, {r1, r1 + kMiB16}}));
    const std::vector<GuestRange> want_upload{{0x2F0000000, 0x2F0018000}, {r2, r2 + 0x1000}, {r2 + 0x1000, r2 + kMiB16}};
    EXPECT_EQ(fm.uploadRanges, want_upload);

    // A cursor whose head would pass the arena's end uploads to the end; so does one before it.
    for (u64 cursor : {u64{0x2F0010000}, u64{0x2E0000000}}) {
        Put(Zeph::GpuThread::GameData::kArenaCursor, cursor);
        EXPECT_EQ(SnapshotFrameMemory().uploadRanges.front(), (GuestRange{0x2F0000000, 0x2F0020000})) << std::hex << cursor;
    }
}

TEST_F(GameData, PacingFollowsTheGamesWordAndRestoresItsRate) {
    GpuJobQueue q;
    q.Start("ZEPH GPU test");
    const u32* none = nullptr;
    const u32 zero = 0;
    auto submit = [&] { SubmitTo(q, [](SubmitJob&) {}, {&none, 0}, {&zero, 0}); };
    Put(Zeph::GpuThread::GameData::kRateValue, 30.0f);
    Put(Zeph::GpuThread::GameData::kPacingWord, u64{1});
    submit();
    EXPECT_EQ(PacedFlag.load(), 1);
    EXPECT_EQ(Get<f32>(Zeph::GpuThread::GameData::kRateValue), 59.94f);
    Put(Zeph::GpuThread::GameData::kPacingWord, u64{0});
    submit();
    EXPECT_EQ(PacedFlag.load(), 0);
    EXPECT_EQ(Get<f32>(Zeph::GpuThread::GameData::kRateValue), 30.0f);
    q.Stop();
}

// An executable without the supported version's layout: nothing is read beyond its image, and
// submission neither paces nor describes frame memory.
TEST(GameDataAbsent, ASmallExecutableLeavesPacingAndTheSnapshotAlone) {
    GuestMemory();
    Core::Linker* linker = Core::CreateLinkerForTest();
    TestSupport::TempDir dir;
    TestSupport::ModuleSpec spec;
    spec.segments = {TestSupport::ModuleSegment{.flags = 7, .vaddr = 0, .bytes = std::vector<u8>(0x4000, 0xFF)}};
    const auto built = TestSupport::BuildSelf(spec);
    ASSERT_EQ(linker->LoadModule(dir.Write("eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()),
                                                                        built.bytes.size()))),
              0);
    PacedFlag.store(7);
    GpuJobQueue q;
    q.Start("ZEPH GPU test");
    const u32* none = nullptr;
    const u32 zero = 0;
    SubmitTo(q, [](SubmitJob&) {}, {&none, 0}, {&zero, 0});
    q.Stop();
    EXPECT_EQ(PacedFlag.load(), 7) << "no pacing word: the flag keeps its value";
    const FrameMemory fm = SnapshotFrameMemory();
    EXPECT_TRUE(fm.arenas.empty() && fm.uploadRanges.empty() && fm.captureRanges.empty());
    EXPECT_EQ(fm.queryArea, 0u);
    Core::CreateLinkerForTest();
}

} // namespace
} // namespace GpuThreadTest
