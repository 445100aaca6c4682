// The capture records of instrumented vertex stages: where a draw's record address goes among
// its table words, its entry for the frame's findings, and the last record taking every draw
// beyond the slot's records.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu_thread/bridge/boom_capture.h"
#include "gpu/vulkan/frame/exploded.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/stages/stage_keys.h"

namespace {

using namespace Zeph::GpuThread;

TEST(BoomCapture, RecordsAreClaimedInOrderAndTheLastTakesTheRest) {
    auto impl = std::make_unique<Gpu::Renderer::Impl>();
    impl->boomCaptures.address = 0x7000000000;
    Gpu::FrameSetExtras& set = Gpu::FrameOf(*impl).sets[0];
    set.slotIndex = 1;
    // Eight constant words in two ranges, two slots: the address follows them, before the word
    // a recognised motion stage appends.
    Gpu::ProgramLoadScan scan;
    scan.constants.resize(2);
    scan.constants[0].begin = 0;
    scan.constants[0].end = 16;
    scan.constants[1].begin = 64;
    scan.constants[1].end = 80;
    Gpu::StageRequest request;
    request.scan = &scan;
    request.slotDescriptors.resize(2);
    ASSERT_EQ(BoomRecordWord(request), 10u);

    std::array<u32, 16> user{};
    user[4] = 0x1234;
    const u64 slot = u64{Gpu::kCaptureRecords} * Gpu::kCaptureRecordBytes;
    for (u32 i = 0; i < Gpu::kCaptureRecords + 2; ++i) {
        std::vector<u32> words(11, 5);
        AttachBoomRecord(*impl, request, {0xA00 + i, 0xB00, 3, user}, words);
        ASSERT_EQ(words.size(), 13u);
        const u64 record = std::min<u32>(i, Gpu::kCaptureRecords - 1);
        const u64 address = u64{words[10]} | u64{words[11]} << 32;
        ASSERT_EQ(address, 0x7000000000 + slot + record * Gpu::kCaptureRecordBytes) << i;
        ASSERT_EQ(words[12], 5u);
    }
    ASSERT_EQ(set.boomProbes.size(), (Gpu::kCaptureRecords - 1) * Gpu::kProbeEntryBytes);
    const u8* entry = set.boomProbes.data() + 7 * Gpu::kProbeEntryBytes;
    u64 vs = 0, ps = 0;
    u32 vertices = 0, user4 = 0;
    std::memcpy(&vs, entry, 8);
    std::memcpy(&ps, entry + 8, 8);
    std::memcpy(&vertices, entry + 16, 4);
    std::memcpy(&user4, entry + 20 + 16, 4);
    EXPECT_EQ(vs, 0xA07u);
    EXPECT_EQ(ps, 0xB00u);
    EXPECT_EQ(vertices, 3u);
    EXPECT_EQ(user4, 0x1234u);

    // Table words shorter than the place are padded up to it.
    std::vector<u32> none;
    Gpu::StageRequest plain;
    plain.slotDescriptors.resize(1);
    AttachBoomRecord(*impl, plain, {1, 2, 3, user}, none);
    EXPECT_EQ(none.size(), 3u);
}

} // namespace
