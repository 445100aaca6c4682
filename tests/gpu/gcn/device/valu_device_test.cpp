// Translated vector ALU, lane and interpolation programs run as pixel shaders on the machine's
// Vulkan device (lavapipe in CI). Every program exports v4-v7 to a 32-bit unsigned target; the
// expected values follow from the instruction set's definition of each instruction.
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pixel_runner.h"
#include "translate_fixtures.h"
#include "words_table.h"

namespace {

using GcnTest::Texel;

// 64 texels, so subgroups of 4, 8, 16, 32 or 64 lanes fill the target a whole number of times,
// which the lane counting test relies on.
constexpr u32 kWidth = 8, kHeight = 8;
constexpr u32 kColFormat32Abgr = 9;
// An enabled bit gives the program a register pair with the barycentrics. With both set,
// perspective arrives in v0 and v1 and linear in v2 and v3, as the interpolation test reads them.
constexpr u32 kPersCenter = 1u << 1, kLinearCenter = 1u << 5;

u32 Bits(float f) { return std::bit_cast<u32>(f); }
float Float(u32 u) { return std::bit_cast<float>(u); }

// The program text without its ending, plus an optional hook that changes the translator's input
// before the analysis.
struct Shader {
    std::vector<std::string> lines;
    std::function<void(Gcn::Input&)> setup;
};

// Translates the lines (the export of v4-v7 and s_endpgm appended) as a pixel shader.
Gcn::Words Translate(const Shader& shader, std::string& error) {
    std::vector<u32> code;
    std::vector<std::string> lines = shader.lines;
    lines.push_back("exp mrt0 v4, v5, v6, v7 done vm");
    lines.push_back("s_endpgm");
    for (const std::string& line : lines) {
        const std::vector<u32> w = GcnTest::Words(line);
        code.insert(code.end(), w.begin(), w.end());
    }
    Gcn::Input input;
    input.stage = static_cast<u8>(Gcn::Stage::Pixel);
    input.code = code;
    input.colFormat = kColFormat32Abgr;
    input.targetClass[0] = 1;
    input.psInputEna = kPersCenter;
    // The hook runs after the defaults, so it can replace any of them, and before Analyze, so the
    // analysis sees its changes.
    if (shader.setup) {
        shader.setup(input);
    }
    const Gcn::Analysis analysis = Gcn::Analyze(input);
    Gcn::Words words;
    u64 mask = 0;
    // An empty result is the sign of failure for the callers, so whatever was emitted before the
    // error is dropped; the reason stays in `error`.
    if (!Gcn::EmitSpirv(analysis, input, {}, words, mask, error, false)) {
        words.clear();
    }
    return words;
}

// Base of the device tests. SetUp borrows the shared runner; without one the test is skipped
// before its body starts, so the bodies use `runner` without a null check.
class Valu : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        runner = GcnTest::PixelRunner::Shared(&why);
        if (runner == nullptr) {
            GTEST_SKIP() << why;
        }
    }
    // The texels of the shader, or none after a failure of the current test.
    std::vector<Texel> Run(const Shader& shader) {
        std::string error;
        const Gcn::Words words = Translate(shader, error);
        if (words.empty()) {
            ADD_FAILURE() << "translation: " << error;
            return {};
        }
        std::vector<Texel> texels = runner->Run(words, kWidth, kHeight, error);
        if (texels.empty()) {
            ADD_FAILURE() << error;
        }
        return texels;
    }
    GcnTest::PixelRunner* runner = nullptr;
};

// Writes the value as a hexadecimal bit pattern, so NaNs, infinities and negative zero reach the
// register without passing through a float parser.
std::string Mov(u32 reg, u32 value) {
    return fmt::format("v_mov_b32 v{}, {:#x}", reg, value);
}

// Lane-independent programs: every texel holds the same four values.
struct Case {
    const char* name;
    std::vector<std::string> lines;
    Texel expected;
    bool approximate = false; // transcendental results: within 2 ulp
};

// Runs the cases in turn and compares the first texel with the expectation, then the others with
// the first. The shader is run through a callback because Valu::Run is protected and out of reach
// of a free function. A wrong texel count ends the whole list, not just its case.
void RunCases(Valu& test, std::initializer_list<Case> cases, const std::function<std::vector<Texel>(const Shader&)>& run) {
    (void)test;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Texel> texels = run(Shader{c.lines, {}});
        ASSERT_EQ(texels.size(), kWidth * kHeight);
        const Texel& t = texels[0];
        for (u32 i = 0; i < 4; ++i) {
            if (c.approximate) {
                // Neighbouring floats of one sign have neighbouring bit patterns, so the integer
                // distance counts ulps: 0x3F800000 and 0x3F800001 are 1 apart. The 64-bit type
                // keeps the difference of two unsigned patterns from wrapping.
                EXPECT_LE(std::abs(static_cast<s64>(t[i]) - static_cast<s64>(c.expected[i])), 2)
                    << "component " << i << ": " << Float(t[i]) << " against " << Float(c.expected[i]);
            } else {
                EXPECT_EQ(t[i], c.expected[i]) << "component " << i << fmt::format(": {:#x} against {:#x}", t[i], c.expected[i]);
            }
        }
        // One differing texel is enough to show that lanes disagree, so the loop stops there and
        // doesn't repeat the message for the rest of the target.
        for (const Texel& other : texels) {
            EXPECT_EQ(other, t) << "texels differ";
            if (other != t) {
                break;
            }
        }
    }
}

// Variadic because the preprocessor splits the braced case list at its commas; __VA_ARGS__ joins
// it again. It uses `this`, so it works only inside a Valu test.
#define RUN_CASES(...) RunCases(*this, __VA_ARGS__, [this](const Shader& s) { return Run(s); })

// The two NaNs differ in the top mantissa bit: set in the quiet one, clear in the signalling one.
constexpr u32 kQuietNan = 0x7FC00000, kSignallingNan = 0x7F800001, kPosInf = 0x7F800000, kNegInf = 0xFF800000;
constexpr u32 kNegZero = 0x80000000, kFltMax = 0x7F7FFFFF;

// Four compares of v0 against v1; the first and third select through the compare's lane bool,
// the second and fourth through the ballot stored in a scalar pair.
std::vector<std::string> Compares(u32 x, u32 y, const char* a, const char* b, const char* c, const char* d) {
    // v_cndmask_b32 takes its second source where the lane's bit is set, so a true compare leaves
    // 1 in its result register. The short encoding needs a register there, hence the 1 in v8,
    // while the e64 form takes the constant directly. Each select or copy of vcc must come before
    // the next compare overwrites it.
    return {Mov(0, x),
            Mov(1, y),
            "v_mov_b32 v8, 1",
            fmt::format("{} vcc, v0, v1", a),
            "v_cndmask_b32 v4, 0, v8, vcc",
            fmt::format("{} vcc, v0, v1", b),
            "s_mov_b64 s[0:1], vcc",
            "v_cndmask_b32_e64 v5, 0, 1, s[0:1]",
            fmt::format("{} vcc, v0, v1", c),
            "v_cndmask_b32 v6, 0, v8, vcc",
            fmt::format("{} vcc, v0, v1", d),
            "s_mov_b64 s[0:1], vcc",
            "v_cndmask_b32_e64 v7, 0, 1, s[0:1]"};
}

// An ordered compare is false when a source is NaN and its negated form is true: with 1.0 against
// NaN, neq and nlt give 1, while lg, which means less or greater, gives 0. For 0xFFFFFFFF against
// 1, lt_i32 sees -1 and gives 1, and lt_u32 sees the largest integer and gives 0.
TEST_F(Valu, FloatAndIntegerCompares) {
    RUN_CASES({
        {"nan: unordered true, ordered false", Compares(kQuietNan, Bits(1.0f), "v_cmp_u_f32", "v_cmp_o_f32", "v_cmp_lt_f32", "v_cmp_eq_f32"), {1, 0, 0, 0}},
        {"nan: the negated compares are true", Compares(Bits(1.0f), kQuietNan, "v_cmp_neq_f32", "v_cmp_nlt_f32", "v_cmp_lg_f32", "v_cmp_tru_f32"), {1, 1, 0, 1}},
        {"signalling nan, signalling forms", Compares(kSignallingNan, kSignallingNan, "v_cmps_eq_f32", "v_cmp_u_f32", "v_cmp_nle_f32", "v_cmp_f_f32"), {0, 1, 1, 0}},
        {"signed zeros are equal", Compares(kNegZero, 0, "v_cmp_lg_f32", "v_cmp_eq_f32", "v_cmp_le_f32", "v_cmp_gt_f32"), {0, 1, 1, 0}},
        {"infinity against the largest float", Compares(kPosInf, kFltMax, "v_cmp_gt_f32", "v_cmp_ge_f32", "v_cmp_lt_f32", "v_cmp_o_f32"), {1, 1, 0, 1}},
        {"-1 and 1, signed and unsigned", Compares(0xFFFFFFFF, 1, "v_cmp_lt_i32", "v_cmp_lt_u32", "v_cmp_ge_u32", "v_cmp_ne_i32"), {1, 0, 1, 1}},
        {"integer constants", Compares(5, 5, "v_cmp_t_i32", "v_cmp_f_u32", "v_cmp_eq_u32", "v_cmp_gt_i32"), {1, 0, 1, 0}},
    });
}

// v_cmp_class_f32 of v0 against four class masks.
std::vector<std::string> Classes(u32 x, u32 m1, u32 m2, u32 m3, u32 m4, bool absolute = false) {
    // Mask bits from 1 upwards select signalling NaN, quiet NaN, -infinity, -normal, -denormal,
    // -0, +0, +denormal, +normal and +infinity (512). The fourth mask sits in v9 because v4 to v7
    // receive the results and v8 holds the 1 for the selects.
    std::vector<std::string> lines = {Mov(0, x), Mov(1, m1), Mov(2, m2), Mov(3, m3), Mov(9, m4), "v_mov_b32 v8, 1"};
    const char* regs[] = {"v1", "v2", "v3", "v9"};
    for (u32 i = 0; i < 4; ++i) {
        // Only the e64 encoding has room for the absolute-value modifier. It acts before the
        // classification, so -1.0 matches 256 (+normal) and not 8 (-normal).
        lines.push_back(absolute ? fmt::format("v_cmp_class_f32_e64 vcc, |v0|, {}", regs[i])
                                 : fmt::format("v_cmp_class_f32 vcc, v0, {}", regs[i]));
        lines.push_back(fmt::format("v_cndmask_b32 v{}, 0, v8, vcc", 4 + i));
    }
    return lines;
}

// The four masks follow one pattern: the value's own class, two masks without it, and one that has
// it among others, so the expectation is 1, 0, 0, 1 throughout. For -0.0 these are 32, 64,
// everything but 32, and everything.
TEST_F(Valu, ClassTests) {
    RUN_CASES({
        {"-0.0", Classes(kNegZero, 32, 64, 0x3FF & ~32u, 0x3FF), {1, 0, 0, 1}},
        {"quiet nan", Classes(kQuietNan, 2, 1, 0x3FD, 0x3FF), {1, 0, 0, 1}},
        {"signalling nan", Classes(kSignallingNan, 1, 2, 0x3FE, 0x3), {1, 0, 0, 1}},
        {"infinities", Classes(kNegInf, 4, 512, 8, 0x204), {1, 0, 0, 1}},
        {"+infinity", Classes(kPosInf, 512, 4, 256, 0x204), {1, 0, 0, 1}},
        {"denormals", Classes(0x00000001, 128, 16, 256, 0x90), {1, 0, 0, 1}},
        {"negative denormal", Classes(0x80000001, 16, 128, 8, 0x90), {1, 0, 0, 1}},
        {"normals", Classes(Bits(-1.0f), 8, 256, 16, 0x108), {1, 0, 0, 1}},
        {"abs makes -1.0 positive", Classes(Bits(-1.0f), 256, 8, 512, 0x108, true), {1, 0, 0, 1}},
    });
}

// Out-of-range values saturate and NaN becomes 0. 0x4F7FFFFF is the largest float below 2^32 and
// must convert exactly, to 0xFFFFFF00; 0x4EFFFFFF does the same below 2^31. The rpi form is
// floor(x + 0.5), so -2.5 gives -2 and 2.5 gives 3, while flr gives -3 for -2.5 and the plain
// conversion truncates to -2. The u16 pack keeps low halves: 0x12345 and 7 make 0x00072345.
TEST_F(Valu, ConversionsAtTheirLimits) {
    RUN_CASES({
        {"f32 to u32", {Mov(0, Bits(-1.0f)), Mov(1, kQuietNan), Mov(2, Bits(5e9f)), Mov(3, 0x4F7FFFFF), "v_cvt_u32_f32 v4, v0", "v_cvt_u32_f32 v5, v1", "v_cvt_u32_f32 v6, v2", "v_cvt_u32_f32 v7, v3"},
         {0, 0, 0xFFFFFFFF, 0xFFFFFF00}},
        {"f32 to i32", {Mov(0, kQuietNan), Mov(1, Bits(3e9f)), Mov(2, Bits(-3e9f)), Mov(3, 0x4EFFFFFF), "v_cvt_i32_f32 v4, v0", "v_cvt_i32_f32 v5, v1", "v_cvt_i32_f32 v6, v2", "v_cvt_i32_f32 v7, v3"},
         {0, 0x7FFFFFFF, 0x80000000, 0x7FFFFF80}},
        {"rounding conversions", {Mov(0, Bits(-2.5f)), Mov(1, Bits(2.5f)), "v_cvt_rpi_i32_f32 v4, v0", "v_cvt_rpi_i32_f32 v5, v1", "v_cvt_flr_i32_f32 v6, v0", "v_cvt_i32_f32 v7, v0"},
         {0xFFFFFFFE, 3, 0xFFFFFFFD, 0xFFFFFFFE}},
        {"infinities saturate", {Mov(0, kNegInf), Mov(1, kPosInf), "v_cvt_i32_f32 v4, v0", "v_cvt_i32_f32 v5, v1", "v_cvt_u32_f32 v6, v1", "v_cvt_flr_i32_f32 v7, v0"},
         {0x80000000, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000}},
        {"halves and packs", {Mov(0, Bits(1.0f)), Mov(1, 0xABCD3C00), Mov(2, 0x12345), Mov(3, 7), "v_cvt_f16_f32 v4, v0", "v_cvt_f32_f16 v5, v1", "v_cvt_pk_u16_u32 v6, v2, v3", "v_cvt_pkrtz_f16_f32 v7, v0, v0"},
         {0x3C00, Bits(1.0f), 0x00072345, 0x3C003C00}},
        {"integers to floats", {Mov(0, 0xFFFFFFFB), Mov(1, 0xFFFFFFFF), Mov(2, 0x11223344), "v_cvt_f32_i32 v4, v0", "v_cvt_f32_u32 v5, v1", "v_cvt_f32_ubyte2 v6, v2", "v_cvt_f32_ubyte0 v7, v2"},
         {Bits(-5.0f), Bits(4294967296.0f), Bits(34.0f), Bits(68.0f)}},
    });
}

// The four cube-map results of one direction.
std::vector<std::string> Cube(float x, float y, float z) {
    // The results are the face number (0 to 5 for +x, -x, +y, -y, +z, -z), the two face
    // coordinates, and twice the signed major component. Direction (-1, 0.5, 0.25) has x as its
    // major axis: face 1, coordinates z = 0.25 and -y = -0.5, and major value -2.
    return {Mov(0, Bits(x)), Mov(1, Bits(y)), Mov(2, Bits(z)), "v_cubeid_f32 v4, v0, v1, v2", "v_cubesc_f32 v5, v0, v1, v2",
            "v_cubetc_f32 v6, v0, v1, v2", "v_cubema_f32 v7, v0, v1, v2"};
}

// When magnitudes are equal z wins over y and y over x, so (1, 1, 1) lands on face 4 and (1, 1,
// 0.5) on face 2.
TEST_F(Valu, CubeMapOperations) {
    RUN_CASES({
        {"ties go to z", Cube(1, 1, 1), {Bits(4.0f), Bits(1.0f), Bits(-1.0f), Bits(2.0f)}},
        {"then to y", Cube(1, 1, 0.5f), {Bits(2.0f), Bits(1.0f), Bits(0.5f), Bits(2.0f)}},
        {"-x", Cube(-1, 0.5f, 0.25f), {Bits(1.0f), Bits(0.25f), Bits(-0.5f), Bits(-2.0f)}},
        {"+x", Cube(2, 0.5f, 0.25f), {Bits(0.0f), Bits(-0.25f), Bits(-0.5f), Bits(4.0f)}},
        {"-y", Cube(0.5f, -1, 0.25f), {Bits(3.0f), Bits(0.5f), Bits(-0.25f), Bits(-2.0f)}},
        {"-z", Cube(0.25f, 0.5f, -1), {Bits(5.0f), Bits(-0.25f), Bits(-0.5f), Bits(-2.0f)}},
    });
}

// Shift counts and offsets use only their low bits: alignbit by 40 acts as by 8, alignbyte by 8 as
// by 0, and a shift by 33 as by 1. A signed field extract copies the field's top bit upwards, so 4
// bits of 0x80 from bit 4 are 8 and give 0xFFFFFFF8; a width of 0 gives 0. Bit scans that find
// nothing return 0xFFFFFFFF, and the signed scan counts from the top down to the first bit unlike
// the sign.
TEST_F(Valu, BitAlignmentAndFields) {
    RUN_CASES({
        {"align", {Mov(0, 0x11223344), Mov(1, 0x55667788), Mov(2, 8), Mov(3, 1), Mov(9, 40), "v_alignbit_b32 v4, v0, v1, v2", "v_alignbyte_b32 v5, v0, v1, v3", "v_alignbit_b32 v6, v0, v1, v9", "v_alignbyte_b32 v7, v0, v1, v2"},
         {0x44556677, 0x44556677, 0x44556677, 0x55667788}},
        {"field extracts", {Mov(0, 0xF0), Mov(1, 4), Mov(2, 0x80), Mov(3, 0), "v_bfe_u32 v4, v0, v1, v1", "v_bfe_i32 v5, v0, v1, v1", "v_bfe_i32 v6, v2, v1, v1", "v_bfe_i32 v7, v0, v1, v3"},
         {0xF, 0xFFFFFFFF, 0xFFFFFFF8, 0}},
        {"masks and inserts", {Mov(0, 0), Mov(1, 4), Mov(2, 8), Mov(3, 0xFF00FF00), Mov(9, 0x12345678), Mov(10, 0x9ABCDEF0), "v_bfm_b32 v4, v0, v2", "v_bfm_b32 v5, v1, v2", "v_bfi_b32 v6, v3, v9, v10", "v_bfe_u32 v7, v9, v2, v2"},
         {0, 0xF00, 0x12BC56F0, 0x56}},
        {"shifts take five bits", {Mov(0, 1), Mov(1, 33), Mov(2, 0x80000000), Mov(3, 0x100), "v_lshl_b32 v4, v0, v1", "v_ashr_i32 v5, v2, v1", "v_lshrrev_b32 v6, 4, v3", "v_ashrrev_i32 v7, 36, v2"},
         {2, 0xC0000000, 0x10, 0xF8000000}},
        {"bit scans", {Mov(0, 1), Mov(1, 0), Mov(2, 0x10000), Mov(3, 0xFFFFFFFE), "v_ffbh_u32 v4, v0", "v_ffbh_u32 v5, v1", "v_ffbh_i32 v6, v2", "v_ffbh_i32 v7, v3"},
         {31, 0xFFFFFFFF, 15, 31}},
        {"more scans", {Mov(0, 0), Mov(1, 0xFFFFFFFF), Mov(2, 8), Mov(3, 0xF0F0), "v_ffbh_i32 v4, v0", "v_ffbh_i32 v5, v1", "v_ffbl_b32 v6, v0", "v_ffbl_b32 v7, v2"},
         {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 3}},
        {"counts and reversal", {Mov(0, 1), Mov(3, 0xF0F0), "v_bfrev_b32 v4, v0", "v_bcnt_u32_b32_e64 v5, v3, 3", "v_not_b32 v6, v3", "v_bfrev_b32 v7, v3"},
         {0x80000000, 11, 0xFFFF0F0F, 0x0F0F0000}},
    });
}

TEST_F(Valu, MultiplyAddForms) {
    // 1 + 2^-23 squared is 1 + 2^-22 + 2^-46: the separate multiply rounds the 2^-46 away. The
    // fused form would keep it, but Vulkan lets Fma round in between, so v_fma_f32 is checked
    // only where both agree.
    constexpr u32 kOnePlus = 0x3F800001, kMinusSquare = 0xBF800002;
    // v4 starts at 1.0 because v_mac_f32 adds to its destination: 2 * 1.5 + 1 = 4. The literal
    // 0x40400000 is 3.0, the multiplier in madmk (2 * 3 + 1.5) and the addend in madak (2 * 1.5 +
    // 3). The 24-bit forms ignore the top byte: 0x1000002 counts as 2, giving 2 * 3 + 5 = 11, and
    // 0xFFFFFF is -1 when signed, giving -1 * 5 + 16 = 11.
    RUN_CASES({
        {"literal forms", {Mov(0, Bits(2.0f)), Mov(1, Bits(1.5f)), Mov(2, Bits(0.25f)), Mov(4, Bits(1.0f)), "v_mac_f32 v4, v0, v1", "v_madmk_f32 v5, v0, 0x40400000, v1", "v_madak_f32 v6, v0, v1, 0x40400000", "v_mad_f32 v7, v0, v1, v2"},
         {Bits(4.0f), Bits(7.5f), Bits(6.0f), Bits(3.25f)}},
        {"separate rounding", {Mov(0, kOnePlus), Mov(1, kMinusSquare), Mov(2, Bits(2.0f)), Mov(3, Bits(3.0f)), "v_mad_f32 v4, v0, v0, v1", "v_mul_f32 v5, v0, v0", "v_mad_legacy_f32 v6, v0, v0, v1", "v_fma_f32 v7, v2, v3, v2"},
         {0, 0x3F800002, 0, Bits(8.0f)}},
        // The plain multiply gives NaN (tested as unordered: the NaN's bits are the device's).
        {"legacy multiply zeros", {Mov(0, 0), Mov(1, kPosInf), Mov(2, kNegZero), Mov(3, kQuietNan), "v_mov_b32 v8, 1", "v_mul_legacy_f32 v4, v0, v1", "v_mul_legacy_f32 v5, v2, v3", "v_mul_f32 v10, v0, v1", "v_cmp_u_f32 vcc, v10, v10", "v_cndmask_b32 v6, 0, v8, vcc", "v_mul_f32 v10, v2, v3", "v_cmp_u_f32 vcc, v10, v10", "v_cndmask_b32 v7, 0, v8, vcc"},
         {0, 0, 1, 1}},
        {"24-bit integer forms", {Mov(0, 0x1000002), Mov(1, 3), Mov(2, 5), Mov(3, 0xFFFFFF), Mov(9, 0x10), "v_mad_u32_u24 v4, v0, v1, v2", "v_mad_i32_i24 v5, v3, v2, v9", "v_mul_u32_u24 v6, v0, v1", "v_mul_i32_i24 v7, v3, v2"},
         {11, 11, 6, 0xFFFFFFFB}},
    });
}

// The 24-bit forms return bits 32 and up of the full product. 0x800000 is -2^23 when signed: its
// square 2^46 has the high half 0x4000, and twice it is -2^24, with high half 0xFFFFFFFF and low
// half 0xFF000000. In the 32-bit case 0xFFFFFFFF squared has the high half 0xFFFFFFFE unsigned,
// but 0 when read as -1 * -1.
TEST_F(Valu, HighHalfMultiplies) {
    RUN_CASES({
        {"24-bit high halves", {Mov(0, 0x800000), Mov(1, 2), Mov(2, 0xFFFFFF), "v_mul_hi_i32_i24 v4, v0, v0", "v_mul_hi_i32_i24 v5, v0, v1", "v_mul_hi_u32_u24 v6, v2, v2", "v_mul_i32_i24 v7, v0, v1"},
         {0x4000, 0xFFFFFFFF, 0xFFFF, 0xFF000000}},
        {"32-bit high halves", {Mov(0, 0xFFFFFFFF), Mov(1, 0x80000000), Mov(2, 2), Mov(3, 0x10001), "v_mul_hi_u32 v4, v0, v0", "v_mul_hi_i32 v5, v0, v0", "v_mul_hi_i32 v6, v1, v2", "v_mul_lo_u32 v7, v3, v3"},
         {0xFFFFFFFE, 0, 0xFFFFFFFF, 0x20001}},
    });
}

// The output multiplier acts before the clamp: 0.3 + 0.3 doubled is 1.2, which clamps to 1.0. On a
// source the absolute value comes before the negation, so -|v2| of -2.0 is -2.0. Clamping turns
// both a negative result and NaN into 0. The pattern 0x80000001 is the smaller operand when signed
// and the larger when unsigned, which separates the integer minima and maxima.
TEST_F(Valu, InputAndOutputModifiers) {
    constexpr u32 k03 = 0x3E99999A; // 0.3f
    RUN_CASES({
        {"output multiply and clamp",
         {Mov(0, k03), Mov(1, k03), Mov(2, Bits(-2.0f)), "v_add_f32_e64 v4, v0, v1 clamp mul:2", "v_add_f32_e64 v5, v0, v1 div:2", "v_mul_f32_e64 v6, -v0, |v2|", "v_add_f32_e64 v7, -|v2|, 0"},
         {Bits(1.0f), k03, Bits(-0.3f * 2.0f), Bits(-2.0f)}},
        {"clamp of negatives and nan, mul:4",
         {Mov(0, Bits(-3.0f)), Mov(1, kQuietNan), Mov(2, Bits(0.125f)), "v_mul_f32_e64 v4, v0, v2 clamp", "v_max_f32_e64 v5, v1, v1 clamp", "v_mul_f32_e64 v6, v2, v2 mul:4", "v_add_f32_e64 v7, |v0|, -v2 clamp"},
         {0, 0, Bits(0.0625f), Bits(1.0f)}},
        {"integer selects, minima and maxima",
         {Mov(0, 0x80000001), Mov(1, 5), "v_cmp_eq_u32_e64 s[4:5], v1, v1", "v_cndmask_b32_e64 v4, v1, v0, s[4:5]", "v_min_i32 v5, v0, v1", "v_max_u32 v6, v0, v1", "v_max_i32 v7, v0, v1"},
         {0x80000001, 0x80000001, 0x80000001, 5}},
    });
}

// The legacy forms depend on operand order: with NaN first the minimum is 2.0, with NaN second the
// maximum is NaN, while the plain forms return the number either way. The median of 0xFFFFFFFF, 5
// and 7 is 7 unsigned, but 5 when the first is read as -1. v_sad_u32 adds the absolute difference
// to its third source: |5 - 7| + 7 = 9.
TEST_F(Valu, MinMaxAndMedians) {
    RUN_CASES({
        {"legacy min and max take source 1 on nan",
         {Mov(0, kQuietNan), Mov(1, Bits(2.0f)), "v_min_legacy_f32 v4, v0, v1", "v_max_legacy_f32 v5, v1, v0", "v_min_f32 v6, v0, v1", "v_max_f32 v7, v1, v0"},
         {Bits(2.0f), kQuietNan, Bits(2.0f), Bits(2.0f)}},
        {"three-way", {Mov(0, Bits(3.0f)), Mov(1, Bits(-1.0f)), Mov(2, Bits(2.0f)), "v_med3_f32 v4, v0, v1, v2", "v_min3_f32 v5, v0, v1, v2", "v_max3_f32 v6, v0, v1, v2", "v_med3_i32 v7, v0, v1, v2"},
         {Bits(2.0f), Bits(-1.0f), Bits(3.0f), Bits(2.0f)}},
        {"integer three-way", {Mov(0, 0xFFFFFFFF), Mov(1, 5), Mov(2, 7), "v_med3_u32 v4, v0, v1, v2", "v_med3_i32 v5, v0, v1, v2", "v_min3_i32 v6, v1, v0, v2", "v_sad_u32 v7, v1, v2, v2"},
         {7, 5, 0xFFFFFFFF, 9}},
    });
}

// The clamp forms replace an infinite result with the largest finite float of the same sign, so
// the logarithm of 0 gives 0xFF7FFFFF. Sine and cosine take turns, not radians: 0.25 is a quarter
// turn with sine 1, and 0.5 a half turn with cosine -1. Only that case allows a tolerance; the
// others are exact. v_rndne_f32 rounds ties to even, so -2.5 gives -2.
TEST_F(Valu, Transcendentals) {
    RUN_CASES({
        {"clamped forms", {Mov(0, 0), "v_log_clamp_f32 v4, v0", "v_rcp_clamp_f32 v5, v0", "v_rcp_f32 v6, v0", "v_rsq_clamp_f32 v7, v0"},
         {0xFF7FFFFF, kFltMax, kPosInf, kFltMax}},
        {"angles in turns", {Mov(0, Bits(0.25f)), Mov(1, Bits(0.5f)), "v_sin_f32 v4, v0", "v_cos_f32 v5, v1", "v_exp_f32 v6, v1", "v_sqrt_f32 v7, v0"},
         {Bits(1.0f), Bits(-1.0f), Bits(1.41421356f), Bits(0.5f)},
         true},
        {"rounding", {Mov(0, Bits(-2.5f)), "v_fract_f32 v4, v0", "v_rndne_f32 v5, v0", "v_trunc_f32 v6, v0", "v_ldexp_f32_e64 v7, v0, 3"},
         {Bits(0.5f), Bits(-2.0f), Bits(-2.0f), Bits(-20.0f)}},
    });
}

// The selects after an addition or subtraction turn the lane's carry or borrow into 0 or 1. With
// the carry set, 0xFFFFFFFF + 0 + 1 gives 0 and carries again, and that carry is the borrow of the
// next step: 0 - 0 - 1 gives 0xFFFFFFFF. The rev forms swap the operands, so v_subrev_i32 computes
// 2 - 1. The last case overflows as signed but not as unsigned, so no carry is set.
TEST_F(Valu, CarryInAndOut) {
    RUN_CASES({
        {"carry out in vcc",
         {Mov(0, 0x80000000), Mov(1, 1), Mov(2, 2), "v_mov_b32 v8, 1", "v_add_i32 v4, vcc, v0, v0", "v_cndmask_b32 v5, 0, v8, vcc", "v_sub_i32 v6, vcc, v1, v2", "s_mov_b64 s[0:1], vcc", "v_cndmask_b32_e64 v7, 0, 1, s[0:1]"},
         {0, 1, 0xFFFFFFFF, 1}},
        {"carry in from vcc",
         {Mov(0, 0xFFFFFFFF), "v_mov_b32 v1, 0", "v_mov_b32 v8, 1", "v_cmp_eq_u32 vcc, v0, v0", "v_addc_u32 v4, vcc, v0, v1, vcc", "v_cndmask_b32 v5, 0, v8, vcc", "v_subb_u32 v6, vcc, v1, v1, vcc", "v_cndmask_b32 v7, 0, v8, vcc"},
         {0, 1, 0xFFFFFFFF, 1}},
        {"scalar pairs",
         {"v_mov_b32 v0, 1", "v_mov_b32 v1, 2", "v_cmp_eq_u32_e64 s[4:5], v0, v0", "v_subbrev_u32_e64 v4, s[2:3], v0, v0, s[4:5]", "v_cndmask_b32_e64 v5, 0, 1, s[2:3]", "v_subrev_i32_e64 v6, s[6:7], v0, v1", "v_cndmask_b32_e64 v7, 0, 1, s[6:7]"},
         {0xFFFFFFFF, 1, 1, 0}},
        {"no carry",
         {Mov(0, 0x7FFFFFFF), "v_mov_b32 v1, 1", "v_cmp_f_u32 vcc, v0, v0", "v_addc_u32 v4, vcc, v0, v1, vcc", "s_mov_b64 s[0:1], vcc", "v_cndmask_b32_e64 v5, 0, 1, s[0:1]", "v_add_i32 v6, vcc, v0, v1", "v_cndmask_b32_e64 v7, 0, 1, vcc"},
         {0x80000000, 0, 0x80000000, 0}},
    });
}

// Lane-indexed programs: each texel carries its own lane number in component 0, and the other
// components are checked against what an n-lane subgroup gives (n = the device's subgroup size;
// lanes past it wrap, as a narrower wave would).
TEST_F(Valu, LaneCountingReadsAndWrites) {
    // The two mbcnt instructions with full masks count the lanes below the current one, which is
    // the lane's number. v9 then holds 10 * lane + 100, so a value shows which lane it came from.
    // s0 reads lane 11, or lane 3 when n is 8, giving 130, and is written into lane 2 alone; s1
    // reads the first active lane, lane 0, giving 100.
    const std::vector<Texel> texels = Run(Shader{{"v_mbcnt_lo_u32_b32 v4, -1, 0", "v_mbcnt_hi_u32_b32 v4, -1, v4", "v_mul_u32_u24 v9, 10, v4",
                                                 "v_add_i32 v9, vcc, 0x64, v9", "v_readlane_b32 s0, v9, 11", "v_mov_b32 v5, s0",
                                                 "v_writelane_b32 v9, s0, 2", "v_readfirstlane_b32 s1, v9", "v_mov_b32 v6, s1",
                                                 "v_mov_b32 v7, v9"},
                                                {}});
    ASSERT_EQ(texels.size(), kWidth * kHeight);
    const u32 n = runner->SubgroupSize();
    std::vector<u32> seen(n);
    for (const Texel& t : texels) {
        const u32 lane = t[0];
        // Fatal, because the lane number indexes `seen` on the next line.
        ASSERT_LT(lane, n);
        ++seen[lane];
        EXPECT_EQ(t[1], 10 * (11 % n) + 100);
        EXPECT_EQ(t[2], 100u);
        EXPECT_EQ(t[3], lane == 2 ? 10 * (11 % n) + 100 : 10 * lane + 100) << "lane " << lane;
    }
    for (u32 lane = 0; lane < n; ++lane) {
        // Complete subgroups make the lane numbers equally frequent: with n = 8, each appears 64 /
        // 8 = 8 times.
        EXPECT_EQ(seen[lane], kWidth * kHeight / n) << "lane " << lane;
    }
}

TEST_F(Valu, MasksFollowExec) {
    // EXEC keeps lanes 0-3; a compare then sets only active lanes, and inactive lanes keep their
    // registers.
    const std::vector<Texel> texels = Run(Shader{{"v_mbcnt_lo_u32_b32 v4, -1, 0", "v_cmpx_gt_u32 vcc, 4, v4",
                                                 "v_cmp_tru_f32 vcc, v0, v0", "v_mov_b32 v5, vcc_lo", "s_mov_b64 exec, -1",
                                                 "v_mov_b32 v6, vcc_lo", "v_mov_b32 v7, vcc_hi"},
                                                {}});
    ASSERT_EQ(texels.size(), kWidth * kHeight);
    for (const Texel& t : texels) {
        // Lanes from 4 up skip the move, so v5 still has the value it had before any write,
        // expected here to be 0.
        EXPECT_EQ(t[1], t[0] < 4 ? 0xFu : 0u) << "lane " << t[0];
        EXPECT_EQ(t[2], 0xFu);
        EXPECT_EQ(t[3], 0u);
    }
}

TEST_F(Valu, SwizzlesOnNeighbouringLanes) {
    // `source` models the swizzle on the host: given a lane number, it returns the lane whose
    // value should arrive there.
    struct SwizzleCase {
        const char* name;
        u32 offset;
        std::function<u32(u32)> source;
    };
    // With bit 15 set, the low byte holds a source lane for each of a quad's four lanes, two bits
    // apiece: 0x1B gives lanes 0 to 3 the values of 3, 2, 1, 0. With it clear, the offset holds
    // and, or and xor masks of five bits each, from bit 0 up, applied within groups of 32 lanes.
    // In the last case lane 5 reads ((5 & 0x1C) | 4) ^ 3 = 7.
    const SwizzleCase cases[] = {
        {"swap neighbours", 0x041F, [](u32 l) { return l ^ 1; }},
        {"broadcast lane 0", 0x0000, [](u32 l) { return l & ~31u; }},
        {"quad broadcast of lane 2", 0x80AA, [](u32 l) { return (l & ~3u) | 2; }},
        {"quad reversal", 0x801B, [](u32 l) { return (l & ~3u) | (3 - (l & 3)); }},
        {"or and xor masks", (3u << 10) | (4u << 5) | 0x1C, [](u32 l) { return ((l & 0x1C) | 4) ^ 3; }},
    };
    for (const SwizzleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Texel> texels =
            Run(Shader{{"v_mbcnt_lo_u32_b32 v4, -1, 0", "v_mul_u32_u24 v9, 10, v4", "v_add_i32 v9, vcc, 0x64, v9",
                        fmt::format("ds_swizzle_b32 v5, v9 offset:{:#x}", c.offset), "v_mov_b32 v6, v9"},
                       {}});
        ASSERT_EQ(texels.size(), kWidth * kHeight);
        const u32 n = runner->SubgroupSize();
        for (const Texel& t : texels) {
            // A source lane past the subgroup wraps: in the last case lane 1 asks for lane 7,
            // which is lane 3 when n is 4.
            EXPECT_EQ(t[1], 10 * (c.source(t[0]) % n) + 100) << "lane " << t[0];
            // v6 copies v9 after the swizzle, which must leave its source register unchanged.
            EXPECT_EQ(t[2], 10 * t[0] + 100);
        }
    }
}

TEST_F(Valu, InterpolatedAttributesReachTheTarget) {
    // Checks the interpolation twice: first by the decorations in the emitted module, then by the
    // values the device draws. The perspective pair v0, v1 reads attribute 0, the linear pair v2,
    // v3 reads attribute 1, and v_interp_mov_f32 takes attribute 2 from the first vertex without
    // interpolating.
    Shader shader{{"v_interp_p1_f32 v4, v0, attr0.x", "v_interp_p2_f32 v4, v1, attr0.x", "v_interp_p1_f32 v5, v2, attr1.x",
                   "v_interp_p2_f32 v5, v3, attr1.x", "v_interp_mov_f32 v6, p0, attr2.x", "v_interp_p2_f32 v7, v1, attr3.w"},
                  [](Gcn::Input& in) {
                      in.psInputEna = kPersCenter | kLinearCenter;
                      in.psInputCntl[0] = 0;
                      in.psInputCntl[1] = 1;
                      in.psInputCntl[2] = 2;
                      in.psInputCntl[3] = 0x320;
                  }};
    std::string error;
    const Gcn::Words words = Translate(shader, error);
    ASSERT_FALSE(words.empty()) << error;
    // The attributes' decorations: 0 perspective, 1 linear, 2 flat; 3 has a default and no input.
    std::map<u32, std::set<u32>> decorations;
    std::map<u32, u32> locations;
    std::set<u32> inputs;
    for (const GcnTest::SpvInst& inst : GcnTest::ParseModule(words)) {
        // In OpDecorate the operands are the target id, the decoration and its extra values; in
        // OpVariable they are the result type, the result id and the storage class.
        if (inst.op == spv::OpDecorate && inst.operands.size() >= 2) {
            decorations[inst.operands[0]].insert(inst.operands[1]);
            if (inst.operands[1] == spv::DecorationLocation) {
                locations[inst.operands[0]] = inst.operands[2];
            }
        } else if (inst.op == spv::OpVariable && inst.operands.size() >= 3 && inst.operands[2] == spv::StorageClassInput) {
            inputs.insert(inst.operands[1]);
        }
    }
    // Locations are numbered separately for inputs and outputs, so the join keeps input variables
    // only; otherwise a colour output at location 0 could replace the input's entry.
    std::map<u32, std::set<u32>> byLocation;
    for (const auto& [id, location] : locations) {
        if (inputs.contains(id)) {
            byLocation[location] = decorations[id];
        }
    }
    // Three inputs for four attributes: the fourth must be served by its default and declare no
    // variable.
    ASSERT_EQ(byLocation.size(), 3u);
    EXPECT_EQ(byLocation[0], (std::set<u32>{spv::DecorationLocation}));
    EXPECT_EQ(byLocation[1], (std::set<u32>{spv::DecorationLocation, spv::DecorationNoPerspective}));
    EXPECT_EQ(byLocation[2], (std::set<u32>{spv::DecorationLocation, spv::DecorationFlat}));

    std::vector<Texel> texels = runner->Run(words, kWidth, kHeight, error);
    ASSERT_EQ(texels.size(), kWidth * kHeight) << error;
    for (u32 y = 0; y < kHeight; ++y) {
        for (u32 x = 0; x < kWidth; ++x) {
            SCOPED_TRACE(fmt::format("pixel {},{}", x, y));
            const Texel& t = texels[y * kWidth + x];
            // Attributes are evaluated at the pixel's centre, hence the half: pixel 3,1 has u =
            // 0.4375 and v = 0.1875, so the linear attribute there is 1 + 0.21875 + 0.1875 =
            // 1.40625.
            const float u = (static_cast<float>(x) + 0.5f) / kWidth;
            const float v = (static_cast<float>(y) + 0.5f) / kHeight;
            // Location 0 carries the target coordinates; location 1's x is 1, 2, 3 at the three
            // vertices, so 1 + u / 2 + v inside; the flat read takes the first vertex's 1.0.
            EXPECT_NEAR(Float(t[0]), u, 1e-5);
            EXPECT_NEAR(Float(t[1]), 1.0f + u / 2 + v, 1e-5);
            // Compared bit for bit, since neither a flat read nor a default goes through
            // interpolation arithmetic.
            EXPECT_EQ(t[2], Bits(1.0f));
            EXPECT_EQ(t[3], Bits(1.0f));
        }
    }
}

} // namespace

namespace {

// The module BuildModule makes for a pixel program (the export of v4-v7 appended) from an
// emitter that `tweak` prepared, as the front end does for programs it recognises.
struct RawProgram {
    std::vector<u32> code;
    Gcn::Input input;
    Gcn::Analysis analysis;
};

// Assembles and analyses like Translate, but stops before emission and hands back the parts, so
// that a test can edit the analysis before it gives them to BuildRaw.
RawProgram Prepare(const std::vector<std::string>& body, u32 psInputEna = kPersCenter) {
    RawProgram p;
    std::vector<std::string> lines = body;
    lines.push_back("exp mrt0 v4, v5, v6, v7 done vm");
    lines.push_back("s_endpgm");
    for (const std::string& line : lines) {
        const std::vector<u32> w = GcnTest::Words(line);
        p.code.insert(p.code.end(), w.begin(), w.end());
    }
    p.input.stage = static_cast<u8>(Gcn::Stage::Pixel);
    p.input.code = p.code;
    p.input.colFormat = kColFormat32Abgr;
    p.input.targetClass[0] = 1;
    p.input.psInputEna = psInputEna;
    // The analysis reads the input, so the fields above must be filled in first.
    p.analysis = Gcn::Analyze(p.input);
    return p;
}

// Drives the emitter by hand: standard declarations, then the tweak, then the module. The tweak
// has to come before BuildModule to have any effect on it; an empty function leaves the emitter as
// it is. An empty result means failure, already reported to the current test.
Gcn::Words BuildRaw(const RawProgram& p, const std::function<void(Gcn::Emitter&)>& tweak) {
    Gcn::Emitter e(p.analysis, p.input, {});
    e.DeclareStandard();
    if (tweak) {
        tweak(e);
    }
    Gcn::Words words;
    u64 mask = 0;
    // The error text is checked as well as the return value, so a build that returns true but
    // recorded an error also fails.
    if (!e.BuildModule(words, mask) || !e.error.empty()) {
        ADD_FAILURE() << e.error;
        return {};
    }
    // Non-fatal: a validation message fails the test, but the module is still returned and run.
    EXPECT_EQ(GcnTest::Validate(words), "");
    return words;
}

TEST_F(Valu, SplitHighMultiplyMatchesTheWideOne) {
    // The recognised compute shader's high multiply works on 16-bit halves; its results are those
    // of the 64-bit product.
    const RawProgram p = Prepare({Mov(0, 0xFFFFFFFF), Mov(1, 0x12345678), Mov(2, 0x9ABCDEF0), Mov(3, 0x10000),
                                  "v_mul_hi_u32 v4, v0, v0", "v_mul_hi_u32 v5, v1, v2", "v_mul_hi_u32 v6, v3, v3",
                                  "v_mul_hi_u32 v7, v0, v3"});
    const Gcn::Words words = BuildRaw(p, [](Gcn::Emitter& e) { e.recognised.highMultiply = true; });
    ASSERT_FALSE(words.empty());
    // The wide multiply would give the same numbers, so the values alone can't tell which form was
    // used. The absence of a widening conversion shows that the flag took effect.
    for (const GcnTest::SpvInst& inst : GcnTest::ParseModule(words)) {
        EXPECT_FALSE(inst.op == spv::OpUConvert) << "the split form needs no 64-bit values";
    }
    std::string error;
    const std::vector<Texel> texels = runner->Run(words, kWidth, kHeight, error);
    ASSERT_EQ(texels.size(), kWidth * kHeight) << error;
    // 0x12345678 * 0x9ABCDEF0 = 0x0B00EA4E_242D2080.
    EXPECT_EQ(texels[0], (Texel{0xFFFFFFFE, 0x0B00EA4E, 1, 0xFFFF}));
}

TEST_F(Valu, DepthResolveMaximumTakesTheOtherSamples) {
    // The v_max_f32 at pc 2 folds in the maximum the image translation left (9.0 here).
    const RawProgram p = Prepare({"v_mov_b32 v0, 1.0", "v_mov_b32 v1, 2.0", "v_max_f32 v4, v0, v1", "v_max_f32 v5, v0, v1"});
    const Gcn::Words words = BuildRaw(p, [](Gcn::Emitter& e) {
        // Positions count code words, and both moves use inline constants that fit in one word, so
        // the first maximum is at 2 and the second at 3. Adding a literal to either move would
        // shift them and this number with them.
        e.depthResolve.maxPc = 2;
        e.msMaxValue = e.ConstF(9.0f);
    });
    ASSERT_FALSE(words.empty());
    std::string error;
    const std::vector<Texel> texels = runner->Run(words, kWidth, kHeight, error);
    ASSERT_EQ(texels.size(), kWidth * kHeight) << error;
    // The first maximum becomes max(1, 2, 9) = 9, while the identical instruction after it stays
    // at 2, so the extra value is tied to the position and not to the opcode or operands.
    EXPECT_EQ(texels[0][0], Bits(9.0f));
    EXPECT_EQ(texels[0][1], Bits(2.0f));
}

TEST_F(Valu, PowerSiteAdjustsOnlyItsExponent) {
    // exp2(log2(u) * 4) with the multiply at pc 4 and its recorded consumer at pc 5; the second
    // v_exp_f32 at pc 6 reads the same product unadjusted.
    const std::vector<std::string> body = {"v_interp_p1_f32 v2, v0, attr0.x", "v_interp_p2_f32 v2, v1, attr0.x",
                                           "v_log_f32 v3, v2",  "v_mov_b32 v8, 4.0", "v_mul_f32 v5, v3, v8",
                                           "v_exp_f32 v6, v5",  "v_exp_f32 v7, v5",  "v_mov_b32 v4, v2"};
    RawProgram recorded = Prepare(body);
    // Replaces whatever sites the analysis found, so it must follow Prepare and precede BuildRaw.
    // The first number is twice the multiply's position, 2 * 4 = 8, and the second is the
    // consumer's position as it stands.
    recorded.analysis.powSites = {Gcn::PowSite{2 * 4, 5}};
    const RawProgram plain = Prepare(body);
    const Gcn::Words words = BuildRaw(recorded, {});
    // The same program without the edit is the reference; any difference between the two images
    // comes from the replaced site list.
    const Gcn::Words plainWords = BuildRaw(plain, {});
    ASSERT_FALSE(words.empty());
    ASSERT_FALSE(plainWords.empty());
    std::string error;
    const std::vector<Texel> adjusted = runner->Run(words, kWidth, kHeight, error);
    ASSERT_EQ(adjusted.size(), kWidth * kHeight) << error;
    const std::vector<Texel> reference = runner->Run(plainWords, kWidth, kHeight, error);
    ASSERT_EQ(reference.size(), kWidth * kHeight) << error;
    u32 changed = 0;
    for (size_t i = 0; i < adjusted.size(); ++i) {
        EXPECT_EQ(adjusted[i][1], reference[i][1]) << "the multiply's register holds the plain product";
        EXPECT_EQ(adjusted[i][3], reference[i][3]) << "the unrecorded consumer";
        // Component 2 is v6, the recorded consumer's result. The test asks only that some pixel
        // changes, not by how much.
        changed += adjusted[i][2] != reference[i][2] ? 1 : 0;
    }
    // u changes from pixel to pixel, so the exponent is adjusted everywhere.
    EXPECT_GT(changed, 0u);
}

} // namespace
