// Flow control and scalar memory run on the device through the harness. Programs run one
// invocation unless a test says otherwise; the EXEC test is written for lavapipe's 8-lane
// subgroup, with all eight invocations of the workgroup in one subgroup.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run_fixture.h"

namespace GcnRunTest {
namespace {

constexpr u32 kOpSwitch = 251;

struct FlowCase {
    const char* name;
    std::vector<std::string> lines;
    std::array<u32, 4> in;
    u32 s4;
    u32 s5;
};

class FlowControl : public OnDevice {};

TEST_F(FlowControl, BranchesOnSccVccAndExec) {
    const std::vector<std::string> onScc1 = {"s_barrier", "s_cmp_eq_u32 s0, s1", "s_cbranch_scc1 1",
                                             "s_mov_b32 s4, 1", "s_mov_b32 s5, 2"};
    const std::vector<std::string> onScc0 = {"s_cmp_eq_u32 s0, s1", "s_cbranch_scc0 1", "s_mov_b32 s4, 1",
                                             "s_mov_b32 s5, 2"};
    const std::vector<std::string> onVccz = {"s_mov_b64 vcc, s[0:1]", "s_cbranch_vccz 1", "s_mov_b32 s4, 1",
                                             "s_mov_b32 s5, 2"};
    const std::vector<std::string> onVccnz = {"s_mov_b64 vcc, s[0:1]", "s_cbranch_vccnz 1", "s_mov_b32 s4, 1",
                                              "s_mov_b32 s5, 2"};
    const std::vector<std::string> onExecz = {"s_mov_b64 exec, s[0:1]", "s_cbranch_execz 1", "s_mov_b32 s4, 1",
                                              "s_mov_b64 exec, -1", "s_mov_b32 s5, 2"};
    const std::vector<std::string> onExecnz = {"s_mov_b64 exec, s[0:1]", "s_cbranch_execnz 1",
                                               "s_mov_b32 s4, 1", "s_mov_b64 exec, -1", "s_mov_b32 s5, 2"};
    const FlowCase cases[] = {
        {"scc1 taken", onScc1, {3, 3}, kS4, 2},
        {"scc1 not taken", onScc1, {3, 4}, 1, 2},
        {"scc0 taken", onScc0, {3, 4}, kS4, 2},
        {"scc0 not taken", onScc0, {3, 3}, 1, 2},
        {"vccz taken", onVccz, {0, 0}, kS4, 2},
        // Both halves count even where the subgroup is narrower than 32 lanes.
        {"vccz not taken with only the high half set", onVccz, {0, 1}, 1, 2},
        {"vccnz taken with only the high half set", onVccnz, {0, 1}, kS4, 2},
        {"vccnz not taken", onVccnz, {0, 0}, 1, 2},
        {"execz taken", onExecz, {0, 0}, kS4, 2},
        {"execz not taken", onExecz, {1, 0}, 1, 2},
        {"execz not taken with only the high half set", onExecz, {0, 1}, 1, 2},
        {"execnz taken", onExecnz, {1, 0}, kS4, 2},
        {"execnz not taken", onExecnz, {0, 0}, 1, 2},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.inputs = c.in;
        const TestSupport::GcnRun run = RunFrame(Program(c.lines), frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        const Results r = FrameResults(run);
        EXPECT_EQ(r.s4, c.s4);
        EXPECT_EQ(r.s5, c.s5);
    }
}

TEST_F(FlowControl, Loops) {
    // A loop closed by a backward branch: s4 = 3 * s0.
    const std::vector<std::string> counted = {"s_mov_b32 s4, 0", "s_add_u32 s4, s4, 3", "s_sub_u32 s0, s0, 1",
                                              "s_cmp_lg_u32 s0, 0", "s_cbranch_scc1 -4"};
    // A loop left by a forward branch out of it when s4 reaches s1.
    const std::vector<std::string> broken = {"s_mov_b32 s4, 0",     "s_add_u32 s4, s4, 1", "s_cmp_eq_u32 s4, s1",
                                             "s_cbranch_scc1 1",    "s_branch -4",         "s_mov_b32 s5, s4"};
    // A loop entered in its middle, which no structured loop expresses: it runs in the pc loop.
    // s0 = 3: 1, then 11 and 12, then 22 and 23.
    const std::vector<std::string> enteredInside = {"s_mov_b32 s4, 0",     "s_cbranch_scc0 1",
                                                    "s_add_u32 s4, s4, 10", "s_add_u32 s4, s4, 1",
                                                    "s_sub_u32 s0, s0, 1",  "s_cmp_lg_u32 s0, 0",
                                                    "s_cbranch_scc1 -5"};
    struct LoopCase {
        const char* name;
        const std::vector<std::string>& lines;
        std::array<u32, 4> in;
        u32 s4, s5, scc;
        bool pcLoop;
    };
    const LoopCase cases[] = {
        {"counted", counted, {5}, 15, kS5, 0, false},
        {"counted once", counted, {1}, 3, kS5, 0, false},
        {"left by a forward branch", broken, {0, 7}, 7, 7, 1, false},
        {"entered in the middle", enteredInside, {3}, 23, kS5, 0, true},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.inputs = c.in;
        const TestSupport::GcnRun run = RunFrame(Program(c.lines), frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        const Results r = FrameResults(run);
        EXPECT_EQ(r.s4, c.s4);
        EXPECT_EQ(r.s5, c.s5);
        EXPECT_EQ(r.scc, c.scc);
        const std::vector<u32>& w = run.spirv;
        bool hasSwitch = false;
        for (size_t i = 5; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) {
            hasSwitch = hasSwitch || (w[i] & 0xFFFF) == kOpSwitch;
        }
        EXPECT_EQ(hasSwitch, c.pcLoop);
    }
}

TEST_F(FlowControl, EndOfProgramInsideABranch) {
    // Structured: s0 == 0 stores 1 at dword 0 and ends; otherwise 2 at dword 1.
    const std::vector<std::string> structured = {"s_cmp_eq_u32 s0, 0", "s_cbranch_scc0 4", "v_mov_b32 v0, 1",
                                                 Store(0),             "s_endpgm",         "v_mov_b32 v0, 2",
                                                 Store(4),             "s_endpgm"};
    // In the pc loop: the loop is entered in its middle and ends the program from inside once
    // s4 reaches s1 = 12 (1, then 11, 12).
    const std::vector<std::string> inPcLoop = {"s_mov_b32 s4, 0",     "s_cbranch_scc0 1", "s_add_u32 s4, s4, 10",
                                               "s_add_u32 s4, s4, 1", "s_cmp_eq_u32 s4, s1", "s_cbranch_scc0 4",
                                               "v_mov_b32 v0, s4",    Store(0),           "s_endpgm",
                                               "s_branch -9",         "s_endpgm"};
    struct EndCase {
        const char* name;
        const std::vector<std::string>& lines;
        std::array<u32, 4> in;
        u32 dword0, dword1;
    };
    const EndCase cases[] = {
        {"structured, first branch", structured, {0}, 1, kSentinel},
        {"structured, second branch", structured, {1}, kSentinel, 2},
        {"pc loop", inPcLoop, {0, 12}, 12, kSentinel},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.inputs = c.in;
        const TestSupport::GcnRun run = RunFrame(Program(c.lines, false), frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 0), c.dword0);
        EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 4), c.dword1);
    }
}

// Eight invocations in one subgroup of lavapipe's 8 lanes. Such a subgroup is a wave of its own:
// its lanes are bits 0-7 of EXEC's low word, and the high word enables none of them.
TEST_F(FlowControl, ExecMaskChangesWhichLanesWrite) {
    const std::string perLane0 =
        "tbuffer_store_format_x v1, v0, s[12:15], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT] idxen";
    const std::string perLane1 =
        "tbuffer_store_format_x v1, v0, s[12:15], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT] idxen offset:256";
    const std::vector<std::string> lines = {
        // v1 is written in the enabled lanes only; then every lane stores it.
        "s_mov_b64 exec, s[0:1]", "v_mov_b32 v1, s2", "s_mov_b64 exec, -1", perLane0,
        // Only the enabled lanes store.
        "s_mov_b64 exec, s[0:1]", "v_mov_b32 v1, s3", perLane1, "s_endpgm"};
    struct Mask {
        u32 low, high, lanes;
    };
    for (const Mask& m : {Mask{0x5A, 0, 0x5A}, Mask{0xFFFFFFFF, 0, 0xFF}, Mask{0, 0xFFFFFFFF, 0}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << m.high << ":" << m.low);
        Frame frame;
        frame.inputs = {m.low, m.high, 7, 9};
        frame.threads = 8;
        frame.loadDescriptor = {0x1100, 4u << 16, 8, 0};
        const TestSupport::GcnRun run = RunFrame(Program(lines, false), frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        for (u32 lane = 0; lane < 8; ++lane) {
            SCOPED_TRACE(lane);
            const bool enabled = (m.lanes >> lane) & 1;
            EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 0x100 + 4 * lane), enabled ? 7u : 0u);
            EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 0x200 + 4 * lane), enabled ? 9u : kSentinel);
        }
    }
}

// The data buffer: dword i at guest 0x2000 + 4i holds 0x10000 + i.
constexpr u64 kDataAddress = 0x2000;
constexpr u32 kDataDwords = 0x200;

TestSupport::GcnBuffer DataBuffer() {
    std::vector<u32> dwords(kDataDwords);
    for (u32 i = 0; i < kDataDwords; ++i) {
        dwords[i] = 0x10000 + i;
    }
    return {kDataAddress, TestSupport::DwordBytes(dwords)};
}

// The load, then s16.. stored as result dwords 0..n-1.
std::vector<std::string> LoadAndStore(const std::string& load, u32 n) {
    std::vector<std::string> lines = {load, "s_mov_b32 s100, 0"};
    for (u32 i = 0; i < n; ++i) {
        lines.push_back(fmt::format("v_mov_b32 v0, s{}", 16 + i));
        lines.push_back(StoreAt("s100"));
        lines.push_back("s_add_u32 s100, s100, 4");
    }
    lines.push_back("s_endpgm");
    return lines;
}

struct LoadCase {
    const char* name;
    std::string load; // "{}" stands for the base registers
    bool buffer;      // a buffer descriptor rather than a pointer
    std::array<u32, 4> in;
    std::array<u32, 4> descriptor;
    std::vector<u32> expected;
    // Also run it with the base straight from user data (the uniform-block route): the offset is
    // a constant, so the analysis gives the load a window that the draw path fills.
    bool windowed;
};

std::vector<u32> Data(u32 first, u32 n) {
    std::vector<u32> out;
    for (u32 i = 0; i < n; ++i) {
        out.push_back(0x10000 + first + i);
    }
    return out;
}

// Whether the module loads through a PhysicalStorageBuffer pointer (an aligned OpLoad).
bool LoadsGuestMemory(const std::vector<u32>& w) {
    for (size_t i = 5; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) {
        if ((w[i] & 0xFFFF) == 61 && (w[i] >> 16) == 6 && w[i + 4] == 2) {
            return true;
        }
    }
    return false;
}

// The base registers copied through arithmetic, which the analysis does not follow, so that the
// load reads guest memory; the same registers as user data go the uniform-block route instead.
const std::vector<std::string> kPointerCopy = {"s_add_u32 s20, s0, 0", "s_add_u32 s21, s1, 0"};
const std::vector<std::string> kDescriptorCopy = {"s_add_u32 s20, s12, 0", "s_add_u32 s21, s13, 0",
                                                  "s_add_u32 s22, s14, 0", "s_add_u32 s23, s15, 0"};

class ScalarMemory : public OnDevice {};

TEST_F(ScalarMemory, LoadsFromPointersAndBufferDescriptors) {
    // Pointer s[0:1] = 0x2000 with junk in the high half-word of s1, which addresses ignore.
    const std::array<u32, 4> pointer = {0x2000, 0xABCD0000, 12};
    auto raw = [](u32 records) { return std::array<u32, 4>{0x2000, 0, records, 0}; };
    const LoadCase cases[] = {
        {"s_load_dwordx16 at dword offset 4", "s_load_dwordx16 s[16:31], {}, 0x4", false, pointer, {}, Data(4, 16),
         true},
        {"s_load_dwordx8 at dword offset 0", "s_load_dwordx8 s[16:23], {}, 0x0", false, pointer, {}, Data(0, 8), true},
        {"s_load_dwordx4 at dword offset 0xff", "s_load_dwordx4 s[16:19], {}, 0xff", false, pointer, {}, Data(0xFF, 4),
         true},
        {"s_buffer_load_dwordx16 in range", "s_buffer_load_dwordx16 s[16:31], {}, 0x10", true, {}, raw(0x100),
         Data(0x10, 16), true},
        {"s_buffer_load_dwordx16 over the end", "s_buffer_load_dwordx16 s[16:31], {}, 0x0", true, {}, raw(0x1C),
         {0x10000, 0x10001, 0x10002, 0x10003, 0x10004, 0x10005, 0x10006, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"s_load_dwordx2 at dword offset 1", "s_load_dwordx2 s[16:17], {}, 0x1", false, pointer, {}, Data(1, 2), true},
        {"s_load_dword at a literal dword offset", "s_load_dword s16, {}, 0x100", false, pointer, {}, Data(0x100, 1),
         true},
        {"s_load_dword at a byte offset in s2", "s_load_dword s16, {}, s2", false, pointer, {}, Data(3, 1), false},
        {"s_buffer_load_dwordx8 in range", "s_buffer_load_dwordx8 s[16:23], {}, 0x0", true, {}, raw(0x100),
         Data(0, 8), true},
        {"s_buffer_load_dwordx4 over the end", "s_buffer_load_dwordx4 s[16:19], {}, 0x2", true, {}, raw(16),
         {0x10002, 0x10003, 0, 0}, true},
        // The last record's dword loads; the one after it reads 0, not the buffer's next word.
        {"s_buffer_load_dwordx2 at the last record", "s_buffer_load_dwordx2 s[16:17], {}, 0x3", true, {}, raw(16),
         {0x10003, 0}, true},
        {"s_buffer_load_dwordx2 at the last record of a stride", "s_buffer_load_dwordx2 s[16:17], {}, 0x3", true, {},
         {0x2000, 16u << 16, 1, 0}, {0x10003, 0}, true},
        {"s_buffer_load_dwordx2 at a byte offset in s2 over the end", "s_buffer_load_dwordx2 s[16:17], {}, s2", true,
         {0, 0, 12}, raw(16), {0x10003, 0}, false},
        // Stride 16, 4 records: 64 bytes.
        {"s_buffer_load_dword at the last dword", "s_buffer_load_dword s16, {}, 0xf", true, {},
         {0x2000, 16u << 16, 4, 0}, Data(15, 1), true},
        {"s_buffer_load_dword past the end", "s_buffer_load_dword s16, {}, 0x10", true, {}, {0x2000, 16u << 16, 4, 0},
         {0}, true},
        // 16-byte records times 0x10000000 is 4 GiB, not 0.
        {"s_buffer_load_dword of a 4 GiB buffer", "s_buffer_load_dword s16, {}, 0x4", true, {},
         {0x2000, 16u << 16, 0x10000000, 0}, Data(4, 1), true},
        {"s_buffer_load_dwordx2 of an empty buffer", "s_buffer_load_dwordx2 s[16:17], {}, 0x0", true, {}, raw(0),
         {0, 0}, true},
    };
    for (const LoadCase& c : cases) {
        for (bool viaGuest : {true, false}) {
            if (!viaGuest && !c.windowed) {
                continue;
            }
            SCOPED_TRACE(fmt::format("{}, {}", c.name, viaGuest ? "guest memory" : "uniform block"));
            std::vector<std::string> lines;
            if (viaGuest) {
                lines = c.buffer ? kDescriptorCopy : kPointerCopy;
            }
            const char* base = viaGuest ? (c.buffer ? "s[20:23]" : "s[20:21]") : (c.buffer ? "s[12:15]" : "s[0:1]");
            const std::vector<std::string> rest =
                LoadAndStore(fmt::format(fmt::runtime(c.load), base), static_cast<u32>(c.expected.size()));
            lines.insert(lines.end(), rest.begin(), rest.end());
            Frame frame;
            frame.inputs = c.in;
            frame.loadDescriptor = c.descriptor;
            frame.extra.push_back(DataBuffer());
            const TestSupport::GcnRun run = RunFrame(Program(lines, false), frame);
            ASSERT_TRUE(run.dispatched) << run.error;
            EXPECT_EQ(LoadsGuestMemory(run.spirv), viaGuest);
            for (size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 4 * i), c.expected[i]) << "dword " << i;
            }
        }
    }
}

TEST_F(ScalarMemory, MemtimeReadsZero) {
    const TestSupport::GcnRun run = RunFrame(Program(LoadAndStore("s_memtime s[16:17]", 2), false), Frame{});
    ASSERT_TRUE(run.dispatched) << run.error;
    EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 0), 0u);
    EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 4), 0u);
}

// A load the analysis placed in the uniform block reads the block, whatever guest memory holds.
TEST_F(ScalarMemory, UniformBlockLoadLeavesGuestMemoryAlone) {
    TestSupport::GcnProgram program;
    program.code = Program(LoadAndStore("s_buffer_load_dwordx2 s[16:17], s[12:15], 0x0", 2), false);
    program.userSgprs = {0, 0, 0, 0, 0, 0, 0, 0, static_cast<u32>(kResultAddress), 0, kResultBytes, 0,
                         0x2000, 0, 0x100, 0};
    program.uniform = {0xC0DE0000, 0xC0DE0001};
    program.buffers = {{kResultAddress, TestSupport::DwordBytes(std::vector<u32>(4, kSentinel))}, DataBuffer()};
    const TestSupport::GcnRun run = TestSupport::RunGcnProgram(program);
    ASSERT_TRUE(run.dispatched) << run.error;
    EXPECT_FALSE(LoadsGuestMemory(run.spirv));
    EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 0), 0xC0DE0000u);
    EXPECT_EQ(TestSupport::DwordAt(run.buffers[0], 4), 0xC0DE0001u);
}

TEST(ScalarMemoryErrors, UnsupportedOpcode) {
    const TestSupport::GcnRun run = RunFrame(Program({"s_dcache_inv", "<smrd 5 s16, s[0:1], 0x0>"}), Frame{});
    EXPECT_FALSE(run.translated);
    EXPECT_EQ(run.error, "smrd 5 at 0x1");
}

} // namespace
} // namespace GcnRunTest
