#pragma once
// Programs run on the Vulkan device through the GCN harness. The words come from run_words.txt
// (assembled by llvm-mc-14 for Bonaire). A frame gives every program the same registers:
//   s0-s3   the case's inputs (user data)
//   s4-s7   results, starting as the sentinels kS4..kS7
//   s8-s11  a raw buffer descriptor of the result buffer at kResultAddress
//   s12-s15 a second descriptor for loads (user data, zero unless a case sets it)
// and the epilogue stores s4, s5, SCC, s6 and s7 as result dwords 0-4.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gcn/gcn_runner.h"

namespace GcnRunTest {

inline constexpr u64 kResultAddress = 0x1000;
inline constexpr u32 kResultBytes = 0x1000;
inline constexpr u32 kSentinel = 0xDEADBEEF; // every result dword before the run
inline constexpr u32 kS4 = 0xA4A4A4A4, kS5 = 0xA5A5A5A5, kS6 = 0xA6A6A6A6, kS7 = 0xA7A7A7A7;

// The store that the programs use to write a VGPR to the result buffer at a byte offset.
std::string Store(u32 offset);
std::string StoreAt(const std::string& soffset);

struct Frame {
    std::array<u32, 4> inputs = {};
    std::array<u32, 4> loadDescriptor = {};
    u32 threads = 1;
    std::vector<TestSupport::GcnBuffer> extra; // guest buffers besides the result buffer
    std::vector<Gcn::SlotSpec> slots;          // the slot list handed to the translation
};

// The words of the lines, then (when `epilogue`) the frame's stores and s_endpgm.
std::vector<u32> Program(const std::vector<std::string>& lines, bool epilogue = true);

// Runs the program in the frame; the result buffer is buffers[0] of the run.
TestSupport::GcnRun RunFrame(const std::vector<u32>& code, const Frame& frame);

struct Results {
    u32 s4, s5, scc, s6, s7;
};
Results FrameResults(const TestSupport::GcnRun& run);

// Skips the test when the machine has no Vulkan device (the suite runs under Xvfb on lavapipe).
class OnDevice : public ::testing::Test {
protected:
    void SetUp() override;
};

} // namespace GcnRunTest
