/*
 * Builds a test program's words, runs them in the fixed register frame and turns the result buffer
 * back into named registers. Program ends with stores at byte offsets 0 to 16, RunFrame puts the
 * result buffer first, and FrameResults reads those same offsets, so the three have to change
 * together.
 */
#include "run_fixture.h"

#include <fmt/format.h>

#include "words_table.h"

namespace GcnRunTest {

std::string Store(u32 offset) {
    return fmt::format("tbuffer_store_format_x v0, off, s[8:11], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT]{}",
                       offset == 0 ? "" : fmt::format(" offset:{}", offset));
}

std::string StoreAt(const std::string& soffset) {
    return fmt::format("tbuffer_store_format_x v0, off, s[8:11], {} format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT]",
                       soffset);
}

std::vector<u32> Program(const std::vector<std::string>& lines, bool epilogue) {
    std::vector<u32> code;
    auto add = [&](const std::string& line) {
        const std::vector<u32> w = GcnTest::Words(line);
        code.insert(code.end(), w.begin(), w.end());
    };
    for (const std::string& line : lines) {
        add(line);
    }
    // v_mov_b32 and the stores act only in lanes that EXEC holds, so a program that clears lane 0
    // must set it again before this point, or the sentinels stay.
    if (epilogue) {
        for (const auto& [source, offset] : std::initializer_list<std::pair<const char*, u32>>{
                 {"src_scc", 8}, {"s4", 0}, {"s5", 4}, {"s6", 12}, {"s7", 16}}) {
            add(fmt::format("v_mov_b32 v0, {}", source));
            add(Store(offset));
        }
        add("s_endpgm");
    }
    return code;
}

TestSupport::GcnRun RunFrame(const std::vector<u32>& code, const Frame& frame) {
    TestSupport::GcnProgram program;
    program.code = code;
    program.numThreads[0] = frame.threads;
    // The zero in the result descriptor's second word means stride 0, so its third word counts
    // bytes.
    program.userSgprs = {frame.inputs[0], frame.inputs[1], frame.inputs[2], frame.inputs[3],
                         kS4, kS5, kS6, kS7,
                         static_cast<u32>(kResultAddress), 0, kResultBytes, 0,
                         frame.loadDescriptor[0], frame.loadDescriptor[1], frame.loadDescriptor[2],
                         frame.loadDescriptor[3]};
    // FrameResults reads buffers[0], so the result buffer goes in before the extras. Its 0x1000
    // bytes hold 1024 sentinels.
    program.buffers.push_back({kResultAddress, TestSupport::DwordBytes(std::vector<u32>(kResultBytes / 4, kSentinel))});
    program.buffers.insert(program.buffers.end(), frame.extra.begin(), frame.extra.end());
    program.slots = frame.slots;
    return TestSupport::RunGcnProgram(program);
}

Results FrameResults(const TestSupport::GcnRun& run) {
    // Without a buffer, all five values read as never stored.
    if (run.buffers.empty()) {
        return {kSentinel, kSentinel, kSentinel, kSentinel, kSentinel};
    }
    const TestSupport::GcnBuffer& b = run.buffers[0];
    return {TestSupport::DwordAt(b, 0), TestSupport::DwordAt(b, 4), TestSupport::DwordAt(b, 8),
            TestSupport::DwordAt(b, 12), TestSupport::DwordAt(b, 16)};
}

void OnDevice::SetUp() {
    std::string why;
    if (!TestSupport::GcnDeviceAvailable(&why)) {
        GTEST_SKIP() << why;
    }
}

} // namespace GcnRunTest
