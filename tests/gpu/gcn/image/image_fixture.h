#pragma once
// Programs with images: the words come from image_words.txt (assembled by llvm-mc-14 for Bonaire).
// Every program sees the same user registers:
//   s0-s3   a raw buffer descriptor of the result buffer at kResultAddress
//   s4-s11  the T# (dword 2 holds the width and height the case gives)
//   s12-s15 the S#
// Results are stored with Store(vN, byte offset).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gcn/gcn_image_runner.h"

namespace GcnImageTest {

inline constexpr u64 kResultAddress = 0x1000;
inline constexpr u32 kResultBytes = 0x400;
inline constexpr u32 kSentinel = 0xDEADBEEF;

// tbuffer_store_format_x of vector register `reg` at `offset` bytes into the result buffer.
std::string Store(u32 reg, u32 offset);
// The stores of v0-v3 at offset, offset + 4, ...
std::vector<std::string> StoreFour(u32 offset);

std::vector<u32> Program(const std::vector<std::string>& lines);

// A program with the frame's registers and result buffer; the T# describes width x height.
TestSupport::GcnImageProgram Frame(const std::vector<std::string>& lines, u32 tsharpWidth, u32 tsharpHeight);

// Result dword i of the run (the sentinel when the run has no buffers).
u32 Result(const TestSupport::GcnImageRun& run, u32 i);
float ResultFloat(const TestSupport::GcnImageRun& run, u32 i);

// Texels of an RGBA32 float image and of an RGBA32 uint image, and a texel read back.
std::vector<u8> FloatTexels(const std::vector<float>& values);
std::vector<u8> UintTexels(const std::vector<u32>& values);
u32 ImageDword(const TestSupport::GcnImageRun& run, size_t image, u32 dword);

class OnDevice : public ::testing::Test {
protected:
    void SetUp() override;
};

} // namespace GcnImageTest
