// The recorder threads' seat preference, the profiling level, and the jobs set-up leaves with the
// shader cache, over a renderer state without a device.
#include <cstring>

#include <gtest/gtest.h>

#include "gpu/vulkan/renderer/setup.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// With eight seats the preference counts down from 7 to 2, then runs back and forth between 2 and
// 6, naming the end seat twice at a turn (2, 2 and 6, 6).
TEST(RecorderSeat, StartsAtSeatSevenAndFoldsOverTheMiddleSeats) {
    std::vector<u32> seats;
    for (u32 i = 0; i < 13; ++i) {
        seats.push_back(Gpu::RecorderSeat(i, 8));
    }
    EXPECT_EQ(seats, (std::vector<u32>{7, 6, 5, 4, 3, 2, 2, 3, 4, 5, 6, 6, 5}));
    for (u32 n = 1; n <= 12; ++n) {
        for (u32 i = 0; i < 40; ++i) {
            const u32 j = Gpu::RecorderSeat(i, n);
            ASSERT_LT(j, n) << "n " << n << " i " << i;
            // The folded part must stay in seats 2 to 6, clipped to the last seat where there are
            // fewer. With n = 8 that exempts i = 0, which gets seat 7; with n = 1 both bounds
            // become 0.
            if (i + 7 >= n) {
                EXPECT_GE(j, std::min(2u, n - 1));
                EXPECT_LE(j, std::min(6u, n - 1));
            }
        }
    }
}

TEST(PrewarmShader, AStageBeyondComputeOrAKeyAlreadyHeldMakesNothing) {
    Gpu::Renderer::Impl s;
    // The entry's handles are null: being in the map is what makes the key count as held.
    s.shaders.compiledShaders[7] = {7, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
    struct Case {
        u64 key;
        u32 stage;
        u32 result;
    } cases[] = {
        {1, 3, 2}, // no such stage
        {7, 0, 0}, // a draw compiled it already
        {8, 1, 2}, // no cache to read it from
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.PrewarmShader(c.key, 0, c.stage), c.result) << c.key;
    }
    // Refused keys must not leave empty entries behind, which would later pass for compiled
    // shaders.
    EXPECT_EQ(s.shaders.compiledShaders.size(), 1u);
}

// Fills in two fields of a draw state: the pipeline's key at byte 24 and the number of draws at
// byte 160.
std::array<u8, 168> DrawState(u64 key, u64 draws) {
    std::array<u8, 168> r{};
    std::memcpy(r.data() + 24, &key, 8);
    std::memcpy(r.data() + 160, &draws, 8);
    return r;
}

// Kind at byte 0, build time in microseconds at byte 4, draws that waited at byte 12; the rest
// stays zero.
std::array<u8, 24> PipelineRecord(u32 kind, u32 buildUs, u32 waits) {
    std::array<u8, 24> r{};
    std::memcpy(r.data(), &kind, 4);
    std::memcpy(r.data() + 4, &buildUs, 4);
    std::memcpy(r.data() + 12, &waits, 4);
    return r;
}

TEST(OnCacheWritten, TheExitFlushWritesThePipelineStatistics) {
    TestSupport::TempDir dir;
    Gpu::Renderer::Impl s;
    s.inputs.userFolder = dir.path();
    s.inputs.pipelineLogOn = true;
    s.pipelineCaps.path = Gpu::ShaderPath::Monolithic;
    s.pipelineCaps.depthClampEnable = true;
    s.pipelineLog.drawStates = {DrawState(0xA, 3), DrawState(0xA, 2), DrawState(0xB, 1)};
    s.pipelineLog.pipelines[0xA] = PipelineRecord(2, 1500, 0);
    s.pipelineLog.pipelines[0xB] = PipelineRecord(12, 0, 4); // beyond the last kind: counts as "trace"
    // No draw state refers to this key, so it is counted as made but not used: "miss 1 (0, ...)".
    s.pipelineLog.pipelines[0xC] = PipelineRecord(5, 2500, 1);

    s.OnCacheWritten(false);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "periodic batches write nothing";

    TestSupport::LogCapture log;
    s.OnCacheWritten(true);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        files.push_back(e.path());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("pipelines-"));
    const std::string bytes = TestSupport::TempDir::Read(files[0]);
    // A 32-byte header, three draw states of 168 bytes, and three pipelines of 32 bytes, which is
    // eight more than the 24-byte record.
    ASSERT_EQ(bytes.size(), 32u + 3 * 168 + 3 * 32);
    u32 header[8];
    std::memcpy(header, bytes.data(), sizeof(header));
    EXPECT_EQ(std::string(bytes.data(), 4), "ZPPL");
    EXPECT_EQ(header[1], 2u);
    EXPECT_EQ(header[2], 2u);
    EXPECT_EQ(header[3], 2u); // depthClampEnable
    EXPECT_EQ(header[4], 3u);
    EXPECT_EQ(header[5], 3u);
    EXPECT_EQ(header[6], 0u);
    // The draws add up as 3 + 2 + 1 = 6 and the waits as 0 + 4 + 1 = 5, over the two pipelines
    // whose wait count is not zero. Both 1500 and 2500 microseconds print as 2 ms.
    EXPECT_TRUE(log.Contains("TEMP pipelines: 3 draw states over 2 pipelines in 6 draws; made (used): hit 1 (1, 2 ms)"
                             " miss 1 (0, 2 ms) trace 1 (1); 5 draws waited for 2 pipelines; " +
                             files[0].string()));
}

} // namespace
