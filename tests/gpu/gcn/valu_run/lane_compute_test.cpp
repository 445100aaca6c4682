// Lane-indexed vector instructions in a compute dispatch of 64 invocations, through the GCN
// harness. Each invocation stores four results at its own dword of four arrays. Lavapipe's
// subgroups are narrower than a wave, so the expectations are those of an n-lane wave, n being
// the subgroup size the results show (lanes past n wrap); component 0 is each lane's own number.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/gcn/gcn_runner.h"
#include "words_table.h"

namespace {

constexpr u64 kResults = 0x1000;
constexpr u32 kThreads = 64;
constexpr u32 kArrayBytes = kThreads * 4;

std::string StoreArray(u32 vgpr, u32 array) {
    return fmt::format("tbuffer_store_format_x v{}, v2, s[0:3], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT] offen{}",
                       vgpr, array == 0 ? "" : fmt::format(" offset:{}", array * kArrayBytes));
}

// Runs the lines (the stores of v4-v7 appended); the four arrays, or none after a failure.
std::vector<std::array<u32, 4>> RunLanes(const std::vector<std::string>& lines) {
    TestSupport::GcnProgram program;
    std::vector<std::string> all = {"v_lshlrev_b32 v2, 2, v0"};
    all.insert(all.end(), lines.begin(), lines.end());
    for (u32 i = 0; i < 4; ++i) {
        all.push_back(StoreArray(4 + i, i));
    }
    all.push_back("s_endpgm");
    for (const std::string& line : all) {
        const std::vector<u32> w = GcnTest::Words(line);
        program.code.insert(program.code.end(), w.begin(), w.end());
    }
    program.numThreads[0] = kThreads;
    program.userSgprs = {static_cast<u32>(kResults), 0, 4 * kArrayBytes, 0};
    program.buffers.push_back({kResults, TestSupport::DwordBytes(std::vector<u32>(kThreads * 4, 0xDEADBEEF))});
    const TestSupport::GcnRun run = TestSupport::RunGcnProgram(program);
    if (!run.dispatched || run.buffers.empty()) {
        ADD_FAILURE() << run.error;
        return {};
    }
    std::vector<std::array<u32, 4>> out(kThreads);
    for (u32 t = 0; t < kThreads; ++t) {
        for (u32 i = 0; i < 4; ++i) {
            out[t][i] = TestSupport::DwordAt(run.buffers[0], i * kArrayBytes + 4 * t);
        }
    }
    return out;
}

class LaneCompute : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!TestSupport::GcnDeviceAvailable(&why)) {
            GTEST_SKIP() << why;
        }
    }
};

// The subgroup size the lane numbers show, after checking each lane number turns up equally often.
u32 Lanes(const std::vector<std::array<u32, 4>>& r) {
    u32 n = 0;
    for (const auto& t : r) {
        n = std::max(n, t[0] + 1);
    }
    if (n != 8 && n != 16 && n != 32 && n != 64) {
        ADD_FAILURE() << "lane numbers up to " << n - 1;
        return 64;
    }
    for (u32 lane = 0; lane < n; ++lane) {
        EXPECT_EQ(std::count_if(r.begin(), r.end(), [&](const auto& t) { return t[0] == lane; }), kThreads / n);
    }
    return n;
}

TEST_F(LaneCompute, LaneReadsAndWrites) {
    // v9 = 10 * lane + 100; lane 2 of v9 is then overwritten with what lane 11 held.
    const auto r = RunLanes({"v_mbcnt_lo_u32_b32 v4, -1, 0", "v_mbcnt_hi_u32_b32 v4, -1, v4", "v_mul_u32_u24 v9, 10, v4",
                        "v_add_i32 v9, vcc, 0x64, v9", "v_readlane_b32 s16, v9, 11", "v_mov_b32 v5, s16",
                        "v_writelane_b32 v9, s16, 2", "v_readfirstlane_b32 s17, v9", "v_mov_b32 v6, s17", "v_mov_b32 v7, v9"});
    ASSERT_EQ(r.size(), kThreads);
    const u32 n = Lanes(r);
    for (const auto& t : r) {
        SCOPED_TRACE(fmt::format("lane {}", t[0]));
        EXPECT_EQ(t[1], 10 * (11 % n) + 100);
        EXPECT_EQ(t[2], 100u);
        EXPECT_EQ(t[3], t[0] == 2 ? 10 * (11 % n) + 100 : 10 * t[0] + 100);
    }
}

TEST_F(LaneCompute, SwizzlesGoThroughTheShuffle) {
    // In a compute shader even the quad broadcast form 0x80AA is a shuffle.
    const auto r = RunLanes({"v_mbcnt_lo_u32_b32 v4, -1, 0", "v_mul_u32_u24 v9, 10, v4", "v_add_i32 v9, vcc, 0x64, v9",
                        "ds_swizzle_b32 v5, v9 offset:0x80aa", "ds_swizzle_b32 v6, v9 offset:0x41f",
                        "ds_swizzle_b32 v7, v9 offset:0x801b"});
    ASSERT_EQ(r.size(), kThreads);
    const u32 n = Lanes(r);
    for (const auto& t : r) {
        const u32 l = t[0];
        SCOPED_TRACE(fmt::format("lane {}", l));
        EXPECT_EQ(t[1], 10 * (((l & ~3u) | 2) % n) + 100);
        EXPECT_EQ(t[2], 10 * ((l ^ 1) % n) + 100);
        EXPECT_EQ(t[3], 10 * (((l & ~3u) | (3 - (l & 3))) % n) + 100);
    }
}

TEST_F(LaneCompute, CompareWithExecWritesBothMasks) {
    // v_cmpx keeps lanes 0-2 in EXEC and VCC alike; a later compare sets only the active lanes;
    // the lanes switched off keep their registers (0x55).
    const auto r = RunLanes({"v_mbcnt_lo_u32_b32 v4, -1, 0", "v_mov_b32 v5, 0x55", "v_mov_b32 v6, 0x55", "v_mov_b32 v7, 0x55",
                        "v_cmpx_gt_u32 vcc, 3, v4", "v_mov_b32 v5, exec_lo", "v_mov_b32 v6, vcc_lo",
                        "v_cmp_tru_f32 vcc, v0, v0", "s_mov_b64 exec, -1", "v_mov_b32 v7, vcc_lo"});
    ASSERT_EQ(r.size(), kThreads);
    Lanes(r);
    for (const auto& t : r) {
        SCOPED_TRACE(fmt::format("lane {}", t[0]));
        const bool active = t[0] < 3;
        EXPECT_EQ(t[1], active ? 7u : 0x55u);
        EXPECT_EQ(t[2], active ? 7u : 0x55u);
        EXPECT_EQ(t[3], 7u);
    }
}

} // namespace
