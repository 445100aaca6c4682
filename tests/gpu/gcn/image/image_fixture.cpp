/*
 * Turns lists of assembly lines into runnable image programs and reads their results back. Program
 * joins the words of each line, Frame wraps them with user registers and a sentinel-filled result
 * buffer, and the stores built by Store write into that buffer. After the run, Result and
 * ImageDword pick single dwords out of the returned buffers and images.
 */
#include "image_fixture.h"

#include <cstring>

#include <fmt/format.h>

#include "words_table.h"

namespace GcnImageTest {

std::string Store(u32 reg, u32 offset) {
    return fmt::format("tbuffer_store_format_x v{}, off, s[0:3], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT]{}",
                       reg, offset == 0 ? "" : fmt::format(" offset:{}", offset));
}

std::vector<std::string> StoreFour(u32 offset) {
    return {Store(0, offset), Store(1, offset + 4), Store(2, offset + 8), Store(3, offset + 12)};
}

std::vector<u32> Program(const std::vector<std::string>& lines) {
    std::vector<u32> code;
    for (const std::string& line : lines) {
        const std::vector<u32> w = GcnTest::Words(line);
        code.insert(code.end(), w.begin(), w.end());
    }
    // Callers leave out the final s_endpgm, since it is added here.
    const std::vector<u32> end = GcnTest::Words("s_endpgm");
    code.insert(code.end(), end.begin(), end.end());
    return code;
}

TestSupport::GcnImageProgram Frame(const std::vector<std::string>& lines, u32 tsharpWidth, u32 tsharpHeight) {
    TestSupport::GcnImageProgram p;
    p.program.code = Program(lines);
    // Both sizes are stored minus one, height from bit 14: 20 x 9 gives 19 | 8 << 14 = 0x20013.
    // Neither may be 0, which would wrap.
    const u32 size = (tsharpWidth - 1) | (tsharpHeight - 1) << 14;
    p.program.userSgprs = {static_cast<u32>(kResultAddress), 0, kResultBytes, 0, 0, 0, size, 0, 0, 0, 0, 0,
                           0, 0, 0, 0};
    // Must stay the first buffer, because Result reads index 0; tests append theirs after it.
    p.program.buffers.push_back(
        {kResultAddress, TestSupport::DwordBytes(std::vector<u32>(kResultBytes / 4, kSentinel))});
    return p;
}

u32 Result(const TestSupport::GcnImageRun& run, u32 i) {
    return run.run.buffers.empty() ? kSentinel : TestSupport::DwordAt(run.run.buffers[0], 4 * i);
}

float ResultFloat(const TestSupport::GcnImageRun& run, u32 i) {
    const u32 bits = Result(run, i);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::vector<u8> FloatTexels(const std::vector<float>& values) {
    std::vector<u8> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<u8> UintTexels(const std::vector<u32>& values) {
    return TestSupport::DwordBytes(values);
}

u32 ImageDword(const TestSupport::GcnImageRun& run, size_t image, u32 dword) {
    // The whole dword must fit, so dword 3 needs at least 16 bytes.
    if (image >= run.images.size() || 4 * (dword + 1) > run.images[image].size()) {
        return kSentinel;
    }
    u32 v;
    std::memcpy(&v, run.images[image].data() + 4 * dword, 4);
    return v;
}

void OnDevice::SetUp() {
    std::string why;
    if (!TestSupport::GcnDeviceAvailable(&why)) {
        // Skipping in SetUp keeps the test body from running.
        GTEST_SKIP() << why;
    }
}

} // namespace GcnImageTest
