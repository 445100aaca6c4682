// The resampler against Pillow's resize of float planes, which takes the same tap rule: a span from
// trunc(centre ± support + 0.5), double weights normalised per row, horizontal pass first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "game/prompts/glyphs.h"
#include "orbis/common/image/resample.h"
#include "support/temp_dir.h"

namespace {

// The arguments are width, height, output width, output height, count, filter name, input path and
// output path, in that order. Mode 'F' is one 32-bit float per pixel, so a plane takes w * h * 4
// bytes. An unknown filter name raises an exception, which PillowResize sees as a non-zero exit
// status.
constexpr const char* kPillowResize = R"(
import sys
from PIL import Image
w, h, ow, oh, count = map(int, sys.argv[1:6])
filt = {'lanczos': Image.Resampling.LANCZOS, 'bicubic': Image.Resampling.BICUBIC}[sys.argv[6]]
with open(sys.argv[7], 'rb') as f:
    data = f.read()
n = w * h * 4
with open(sys.argv[8], 'wb') as f:
    for i in range(count):
        f.write(Image.frombytes('F', (w, h), data[i * n:(i + 1) * n]).resize((ow, oh), filt).tobytes())
)";

// Resizes each of the planes stored one after the other; the result holds them in the same order.
std::vector<float> PillowResize(const std::vector<float>& planes, int count, int w, int h, int ow, int oh,
                                const char* filter) {
    TestSupport::TempDir dir;
    const auto script = dir.Write("resize.py", kPillowResize);
    // The view is given its length in bytes, because raw floats contain zero bytes that would end
    // a C string early.
    const auto in = dir.Write("in.f32", std::string_view(reinterpret_cast<const char*>(planes.data()),
                                                         planes.size() * sizeof(float)));
    const auto out = dir.path() / "out.f32";
    // The system interpreter: python3-pil installs Pillow for it alone.
    const std::string command = "/usr/bin/python3 " + script.string() + " " + std::to_string(w) + " " + std::to_string(h) +
                                " " + std::to_string(ow) + " " + std::to_string(oh) + " " + std::to_string(count) + " " +
                                filter + " " +
                                in.string() + " " + out.string();
    // A missing interpreter, a missing module and an exception in the script all end here.
    // ASSERT_* needs a function returning void, so the failure is recorded and an empty result
    // returned, which the caller's size check then stops on.
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "Pillow (python3-pil) did not run: " << command;
        return {};
    }
    const std::string bytes = TestSupport::TempDir::Read(out);
    std::vector<float> result(bytes.size() / sizeof(float));
    // Copied rather than cast, since the string's bytes need not be aligned for float.
    std::memcpy(result.data(), bytes.data(), result.size() * sizeof(float));
    return result;
}

TEST(ResampleReference, MatchesPillowOnFloatPlanes) {
    struct Case {
        int w, h, ow, oh;
        const char* filter;
    } cases[] = {
        {64, 48, 16, 12, "lanczos"}, {20, 20, 77, 77, "lanczos"}, {90, 30, 31, 47, "lanczos"},
        {64, 48, 16, 12, "bicubic"}, {12, 9, 192, 144, "bicubic"}, {50, 80, 23, 101, "bicubic"},
    };
    std::mt19937 rng(132);
    std::uniform_real_distribution<float> level(0.0f, 255.0f);
    for (const Case& c : cases) {
        // Four planes resampled together must each equal Pillow's resize of that plane alone.
        Zeph::FloatImage image{c.w, c.h, 4, std::vector<float>(static_cast<size_t>(c.w) * c.h * 4)};
        for (float& v : image.pixels) {
            v = level(rng);
        }
        // The comparison goes through std::string because == on two char pointers would compare
        // addresses. The supports 3 and 2 must equal those of Pillow's filters, or the tap spans
        // differ.
        const Zeph::ResampleKernel kernel = std::string(c.filter) == "lanczos"
                                                ? Zeph::ResampleKernel{&Zeph::Lanczos3, 3.0}
                                                : Zeph::ResampleKernel{&Zeph::PromptModels::CubicKernel, 2.0};
        const Zeph::FloatImage ours = Zeph::ResampleImage(image, c.ow, c.oh, kernel);
        ASSERT_EQ(ours.pixels.size(), static_cast<size_t>(c.ow) * c.oh * 4);
        const size_t n = static_cast<size_t>(c.w) * c.h;
        const size_t on = static_cast<size_t>(c.ow) * c.oh;
        // Turns interleaved pixels into planes. At 64 x 48, n is 3072, so channel 2 of pixel 5
        // moves from index 22 to 2 * 3072 + 5 = 6149.
        std::vector<float> planes(n * 4);
        for (int ch = 0; ch < 4; ++ch) {
            for (size_t i = 0; i < n; ++i) {
                planes[ch * n + i] = image.pixels[i * 4 + ch];
            }
        }
        const std::vector<float> theirs = PillowResize(planes, 4, c.w, c.h, c.ow, c.oh, c.filter);
        // Must hold before the loop below, which indexes theirs up to on * 4 - 1.
        ASSERT_EQ(theirs.size(), on * 4);
        for (int ch = 0; ch < 4; ++ch) {
            // Only the largest difference of a channel is asserted, so a bad case reports at most
            // four lines. The bound of 1e-3 on levels up to 255 leaves room for float rounding.
            double worst = 0;
            for (size_t i = 0; i < on; ++i) {
                worst = std::max(worst, std::abs(static_cast<double>(ours.pixels[i * 4 + ch]) - theirs[ch * on + i]));
            }
            EXPECT_LT(worst, 1e-3) << c.filter << " " << c.w << "x" << c.h << " to " << c.ow << "x" << c.oh;
        }
    }
}

} // namespace
