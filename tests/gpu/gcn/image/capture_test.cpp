// The export instruments of vertex shaders, run as vertex-only draws: the probe record (claim,
// position, vertex index, registers, the first position that failed the check) and the boom
// record (count, vertex index, export code and components). Offsets and the check's rules are
// those of the records the renderer reads back.
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image_fixture.h"

namespace GcnImageTest {
namespace {

constexpr u64 kRecord = 0x2000;
constexpr u32 kProbeBytes = 304;
constexpr u32 kBoomBytes = 2720;
constexpr u32 kGuard = 64; // sentinel bytes after the record

u32 Bits(float f) {
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}

std::string Move(u32 reg, float value) {
    return fmt::format("v_mov_b32 v{}, 0x{:x}", reg, Bits(value));
}

TestSupport::GcnImageProgram VertexDraw(const std::vector<std::string>& lines, u32 recordBytes, u32 vertices) {
    TestSupport::GcnImageProgram p = Frame(lines, 1, 1);
    p.stage = Gcn::Stage::Vertex;
    p.vertices = vertices;
    p.captureRecord = kRecord;
    std::vector<u32> record(recordBytes / 4, 0);
    record.resize((recordBytes + kGuard) / 4, kSentinel);
    p.program.buffers.push_back({kRecord, TestSupport::DwordBytes(record)});
    return p;
}

u32 RecordDword(const TestSupport::GcnImageRun& run, u32 offset) {
    return run.run.buffers.size() < 2 ? kSentinel : TestSupport::DwordAt(run.run.buffers[1], offset);
}

std::vector<std::string> PositionExport(const float (&xyzw)[4]) {
    return {Move(4, xyzw[0]), Move(5, xyzw[1]), Move(6, xyzw[2]), Move(7, xyzw[3]), "exp pos0 v4, v5, v6, v7 done"};
}

class CaptureRun : public OnDevice {};

// The claimant stores its position, vertex index and the registers that exist at the export;
// register 70 lies outside the record's 64 and is not written.
TEST_F(CaptureRun, ProbeClaimantFillsTheRecord) {
    std::vector<std::string> lines;
    for (u32 r = 1; r <= 9; ++r) {
        lines.push_back(fmt::format("v_mov_b32 v{}, {}", r, r + 20));
    }
    lines.push_back("v_mov_b32 v70, 5");
    const float position[4] = {0.25f, -0.5f, 0.75f, 1.0f};
    const std::vector<std::string> exportLines = PositionExport(position);
    lines.insert(lines.end(), exportLines.begin(), exportLines.end());
    TestSupport::GcnImageProgram p = VertexDraw(lines, kProbeBytes, 1);
    p.probe = true;
    const auto run = TestSupport::RunGcnImageProgram(p);
    ASSERT_TRUE(run.run.dispatched) << run.run.error;
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_EQ(RecordDword(run, 4 * c), Bits(position[c])) << c;
    }
    EXPECT_EQ(RecordDword(run, 16), 1u) << "claimed";
    EXPECT_EQ(RecordDword(run, 20), 0u) << "vertex index";
    EXPECT_EQ(RecordDword(run, 24), 0u) << "no bad position";
    EXPECT_EQ(RecordDword(run, 32), 0u) << "v0 holds the vertex index";
    for (const u32 r : {1u, 2u, 3u, 8u, 9u}) {
        EXPECT_EQ(RecordDword(run, 32 + 4 * r), r + 20) << "v" << r;
    }
    // v4-v7 took the position before the export.
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_EQ(RecordDword(run, 32 + 4 * (4 + c)), Bits(position[c])) << "v" << 4 + c;
    }
    EXPECT_EQ(RecordDword(run, 32 + 4 * 20), 0u) << "a register without a variable";
    EXPECT_EQ(RecordDword(run, 32 + 4 * 70), kSentinel) << "register 70 is not captured";
}

// The position check: non-finite components, or x or y beyond the clip factor (8) times a
// positive w. Each failing vertex counts; the first one's vertex index and position are kept.
TEST_F(CaptureRun, ProbeCountsBadPositions) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float xyzw[4];
        bool bad;
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 2.0f, -1.0f}, false}, {{1e30f, 0.0f, 0.0f, 1.0f}, true}, {{nan, 0.0f, 0.0f, 1.0f}, true},
        {{0.0f, 8.5f, 0.0f, 1.0f}, true},   {{7.5f, -7.5f, 0.0f, 1.0f}, false}, {{0.0f, 0.0f, 1e30f, 1.0f}, false},
        {{0.0f, 0.0f, inf, 1.0f}, true},    {{100.0f, 0.0f, 0.0f, 0.0f}, false},
    };
    for (const Case& c : cases) {
        TestSupport::GcnImageProgram p = VertexDraw(PositionExport(c.xyzw), kProbeBytes, 3);
        p.probe = true;
        const auto run = TestSupport::RunGcnImageProgram(p);
        ASSERT_TRUE(run.run.dispatched) << run.run.error;
        const std::string name = fmt::format("({} {} {} {})", c.xyzw[0], c.xyzw[1], c.xyzw[2], c.xyzw[3]);
        EXPECT_EQ(RecordDword(run, 16), 1u) << name;
        EXPECT_EQ(RecordDword(run, 24), c.bad ? 3u : 0u) << name;
        if (c.bad) {
            EXPECT_LT(RecordDword(run, 28), 3u) << name;
            for (u32 i = 0; i < 4; ++i) {
                EXPECT_EQ(RecordDword(run, 288 + 4 * i), Bits(c.xyzw[i])) << name;
            }
        }
    }
}

// Parameter exports fail above the parameter limit (512) or when non-finite; the boom record
// keeps the export code (parameter n + 1) and the components, and counts each vertex once even
// when its position fails too.
TEST_F(CaptureRun, BoomRecordsTheFirstFailingExport) {
    struct Case {
        float position[4];
        float param[4];
        u32 count; // of 2 vertices
        u32 code;
    };
    const Case cases[] = {
        {{0, 0, 0, 1}, {512.0f, -512.0f, 0, 0}, 0, 0},
        {{0, 0, 0, 1}, {0, 512.1f, 0, 0}, 2, 1},
        {{0, 0, 0, 1}, {0, 0, -600.0f, 0}, 2, 1},
        {{1e30f, 0, 0, 1}, {0, 0, 0, 0}, 2, 0},
        {{1e30f, 0, 0, 1}, {0, 0, 0, 1e9f}, 2, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = PositionExport(c.position);
        lines.insert(lines.end(), {Move(8, c.param[0]), Move(9, c.param[1]), Move(10, c.param[2]),
                                   Move(11, c.param[3]), "exp param0 v8, v9, v10, v11"});
        TestSupport::GcnImageProgram p = VertexDraw(lines, kBoomBytes, 2);
        p.boomCheck = true;
        const auto run = TestSupport::RunGcnImageProgram(p);
        ASSERT_TRUE(run.run.dispatched) << run.run.error;
        const std::string name = fmt::format("param {} {} {} {}", c.param[0], c.param[1], c.param[2], c.param[3]);
        EXPECT_EQ(RecordDword(run, 0), c.count) << name;
        if (c.count == 0) {
            continue;
        }
        EXPECT_LT(RecordDword(run, 4), 2u) << name;
        EXPECT_EQ(RecordDword(run, 8), 0u) << name << ": no guest loads";
        EXPECT_EQ(RecordDword(run, 12), c.code) << name;
        const float* exported = c.code == 0 ? c.position : c.param;
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(RecordDword(run, 16 + 4 * i), Bits(exported[i])) << name;
        }
        EXPECT_EQ(RecordDword(run, kBoomBytes), kSentinel) << name;
    }
}

// A vertex that made 300 guest loads before its bad position: the boom record keeps the first
// 192 (pc, dword address, value), reports 300, and copies only the first 96 of the stage's 112
// leading uniform dwords.
TEST_F(CaptureRun, BoomRecordKeepsTheFirstLoadsAndUniforms) {
    constexpr u64 kData = 0x3000;
    constexpr u64 kTable = 0x4000;
    std::vector<std::string> lines;
    for (u32 k = 0; k < 7; ++k) {
        lines.push_back(fmt::format("s_load_dwordx16 s[24:39], s[6:7], 0x{:x}", 16 * k));
    }
    // The pointer moves every iteration, so the loads stay loads of guest memory.
    lines.insert(lines.end(), {"s_mov_b32 s20, 0x12c", "s_load_dword s22, s[4:5], 0x0", "s_waitcnt lgkmcnt(0)",
                               "s_add_u32 s4, s4, 4", "s_sub_u32 s20, s20, 1", "s_cmp_lg_u32 s20, 0",
                               "s_cbranch_scc1 -6"});
    const float bad[4] = {1e30f, 0.0f, 0.0f, 1.0f};
    const std::vector<std::string> exportLines = PositionExport(bad);
    lines.insert(lines.end(), exportLines.begin(), exportLines.end());
    TestSupport::GcnImageProgram p = VertexDraw(lines, kBoomBytes, 1);
    p.boomCheck = true;
    p.program.userSgprs[4] = static_cast<u32>(kData);
    p.program.userSgprs[6] = static_cast<u32>(kTable);
    std::vector<u32> data(300);
    for (u32 i = 0; i < data.size(); ++i) {
        data[i] = 0x5000 + 3 * i;
    }
    p.program.buffers.push_back({kData, TestSupport::DwordBytes(data)});
    p.program.buffers.push_back({kTable, TestSupport::DwordBytes(std::vector<u32>(112, 0))});
    for (u32 i = 0; i < 112; ++i) {
        p.program.uniform.push_back(0x7000 + i);
    }
    const auto run = TestSupport::RunGcnImageProgram(p);
    ASSERT_TRUE(run.run.dispatched) << run.run.error;
    EXPECT_EQ(RecordDword(run, 0), 1u);
    EXPECT_EQ(RecordDword(run, 8), 300u) << "loads made";
    EXPECT_EQ(RecordDword(run, 12), 0u) << "the position";
    const u32 loadPc = 7 * 1 + 2; // after the seven table loads and the two-word s_mov_b32
    for (const u32 i : {0u, 1u, 100u, 191u}) {
        EXPECT_EQ(RecordDword(run, 32 + 4 * i), loadPc) << i;
        EXPECT_EQ(RecordDword(run, 800 + 4 * i), static_cast<u32>((kData + 4 * i) >> 2)) << i;
        EXPECT_EQ(RecordDword(run, 1568 + 4 * i), data[i]) << i;
    }
    for (const u32 i : {0u, 50u, 95u}) {
        EXPECT_EQ(RecordDword(run, 2336 + 4 * i), 0x7000 + i) << i;
    }
    EXPECT_EQ(RecordDword(run, kBoomBytes), kSentinel) << "nothing past the record";
}

} // namespace
} // namespace GcnImageTest
