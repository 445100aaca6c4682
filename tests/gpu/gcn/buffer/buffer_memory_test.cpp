// Buffer loads and stores run on the Vulkan device through the GCN harness. Expected values follow
// from the buffer descriptor's addressing (base + index * stride + offset, bounded by the record
// count) and from the data and number formats' definitions.
#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run/run_fixture.h"
#include "words_table.h"

namespace GcnRunTest {
namespace {

// Guest address of the data buffer. It fits in 32 bits, so the descriptors built below can put it
// in dword 0 and leave the high address bits in dword 1 at zero.
constexpr u64 kData = 0x2000;
// Its four bytes all differ, EF BE AD DE in memory order, so a byte that was changed or moved by
// mistake shows up in a comparison.
constexpr u32 kFill = 0xDEADBEEF;
constexpr u32 kOne = 0x3F800000;

u32 Bits(float f) {
    return std::bit_cast<u32>(f);
}

// Guest dwords at kData: i -> 0x10000 + i.
TestSupport::GcnBuffer CountingData() {
    // 0x200 dwords are 0x800 bytes, the record count that the raw cases pass when they want no
    // bound to interfere. Each value tells its own position: 0x10007 was read from dword 7, byte
    // 28.
    std::vector<u32> dwords(0x200);
    for (u32 i = 0; i < dwords.size(); ++i) {
        dwords[i] = 0x10000 + i;
    }
    return {kData, TestSupport::DwordBytes(dwords)};
}

TestSupport::GcnBuffer Data(std::vector<u32> dwords) {
    // Pads to 16 dwords, 64 bytes, so Raw(64) covers the buffer exactly and whatever a test did
    // not set holds kFill. A longer list would be cut to 16.
    dwords.resize(16, kFill);
    return {kData, TestSupport::DwordBytes(dwords)};
}

// Stride 0, so the record count is a number of bytes: Raw(64) admits offsets 0 to 63. Dword 3 is
// zero, which leaves the format and the selects unset.
std::array<u32, 4> Raw(u32 records) {
    return {static_cast<u32>(kData), 0, records, 0};
}

// The stride goes into the bits of dword 1 above the 16 that belong to the base address, and the
// record count now counts elements: Structured(16, 4) has four elements of 16 bytes, with valid
// indices 0 to 3.
std::array<u32, 4> Structured(u32 stride, u32 records) {
    return {static_cast<u32>(kData), stride << 16, records, 0};
}

// Writes v4 to v7 as raw integers, so float results arrive in the result buffer with their bits
// unchanged. It has neither an index nor an offset register, so each lane writes the same four
// dwords.
const std::string kStoreResults =
    "tbuffer_store_format_xyzw v[4:7], off, s[8:11], 0 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_UINT]";

// v4-v7 start as the s4-s7 sentinels, v1 = s1 and v2 = s2; after `access`, v4-v7 go to result
// dwords 0-3.
std::vector<u32> LoadProgram(const std::string& access) {
    // The sentinels are copied in before the access, so a register the access should not touch
    // comes back as kS4 to kS7. That is how a dwordx2 load is shown to leave v6 and v7 alone.
    return Program({"v_mov_b32 v4, s4", "v_mov_b32 v5, s5", "v_mov_b32 v6, s6", "v_mov_b32 v7, s7",
                    "v_mov_b32 v1, s1", "v_mov_b32 v2, s2", access, kStoreResults, "s_endpgm"},
                   false);
}

std::array<u32, 4> ResultDwords(const TestSupport::GcnRun& run, u64 at = 0) {
    std::array<u32, 4> r{};
    // The result buffer is buffers[0]; what a test passes in Frame::extra follows as buffers[1].
    // Without buffers the answer is four zeros, which some cases expect as a real result, so
    // callers assert run.dispatched first.
    for (u32 i = 0; i < 4 && !run.buffers.empty(); ++i) {
        r[i] = TestSupport::DwordAt(run.buffers[0], at + 4 * i);
    }
    return r;
}

// Fixture for the tests that look at memory after a run. gtest does not allow TEST and TEST_F in
// one suite, so the tests further down that use plain TEST carry suite names of their own.
class BufferMemory : public OnDevice {};

// The first case adds the immediate 4, s0 = 8 and v2 = 16 to byte 28, dword 7. With an index, 3 *
// 16 + 8 + 4 = 60 is dword 15. The bounds differ by kind: a raw load is checked dword by dword, so
// four dwords from byte 56 of 64 give two values and two zeros, while a structured load is checked
// by its index alone, so index 2 with offset 64 reads byte 96, far beyond its 16-byte element.
TEST_F(BufferMemory, DwordLoadsAddressAndBoundTheirRecords) {
    struct Case {
        const char* name;
        std::string load;
        // Entries left out are zero, so a case names only the registers its load uses; for the raw
        // cases that is mostly the soffset in s0.
        std::array<u32, 4> in; // s0 soffset, s1 -> v1, s2 -> v2
        std::array<u32, 4> descriptor;
        // An element out of range reads as 0, not as the sentinel: the register is written in any
        // case. A sentinel in this list marks a register beyond the width of the load.
        std::array<u32, 4> expected;
    };
    const Case cases[] = {
        {"raw dword: immediate + soffset + register offset",
         "buffer_load_dword v4, v2, s[12:15], s0 offen offset:4", {8, 0, 16}, Raw(0x800),
         {0x10007, kS5, kS6, kS7}},
        {"raw dwordx2 at soffset", "buffer_load_dwordx2 v[4:5], off, s[12:15], s0", {40}, Raw(0x800),
         {0x1000A, 0x1000B, kS6, kS7}},
        {"raw dwordx3", "buffer_load_dwordx3 v[4:6], off, s[12:15], s0", {0}, Raw(0x800),
         {0x10000, 0x10001, 0x10002, kS7}},
        {"raw dwordx4 reaching two dwords past the records", "buffer_load_dwordx4 v[4:7], off, s[12:15], s0",
         {56}, Raw(64), {0x1000E, 0x1000F, 0, 0}},
        {"raw dwordx4 at the record count", "buffer_load_dwordx4 v[4:7], off, s[12:15], s0", {64}, Raw(64),
         {0, 0, 0, 0}},
        {"raw dword past the record count", "buffer_load_dword v4, off, s[12:15], s0", {100}, Raw(64),
         {0, kS5, kS6, kS7}},
        {"raw last dword", "buffer_load_dword v4, off, s[12:15], s0", {60}, Raw(64), {0x1000F, kS5, kS6, kS7}},
        {"structured: index only, offset beyond the stride",
         "buffer_load_dwordx4 v[4:7], v1, s[12:15], 0 idxen offset:64", {0, 2}, Structured(16, 4),
         {0x10018, 0x10019, 0x1001A, 0x1001B}},
        {"structured: last record", "buffer_load_dwordx4 v[4:7], v1, s[12:15], 0 idxen", {0, 3},
         Structured(16, 4), {0x1000C, 0x1000D, 0x1000E, 0x1000F}},
        {"structured: index at the record count", "buffer_load_dwordx4 v[4:7], v1, s[12:15], 0 idxen offset:64",
         {0, 4}, Structured(16, 4), {0, 0, 0, 0}},
        {"structured: index and offset registers",
         "buffer_load_dwordx2 v[4:5], v[1:2], s[12:15], s0 idxen offen offset:4", {0, 3, 8}, Structured(16, 4),
         {0x1000F, 0x10010, kS6, kS7}},
        // 0x7FFFFFFF0 + 0x20 lies past the 32 GiB of guest memory that the GPU mirrors.
        {"past the end of guest memory", "buffer_load_dwordx4 v[4:7], off, s[12:15], s0", {0x20},
         {0xFFFFFFF0, 0x7, 0x100, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.inputs = c.in;
        // The load under test reads its V# from s[12:15]; s[8:11] is taken by the store of the
        // results.
        frame.loadDescriptor = c.descriptor;
        frame.extra = {CountingData()};
        const TestSupport::GcnRun run = RunFrame(LoadProgram(c.load), frame);
        // Stops at the first run that did not reach the device and prints why. Without it the
        // zeros of a missing result buffer would match the out-of-range cases.
        ASSERT_TRUE(run.dispatched) << run.error;
        EXPECT_EQ(ResultDwords(run), c.expected);
    }
}

// Loads narrower than a dword fill the whole of v4. The unsigned forms clear the upper bits and
// the signed forms copy the sign, so byte F0 gives 0xF0 or 0xFFFFFFF0. The addresses work as for
// dwords but on byte level: index 1 with stride 3 and offset 1 is byte 4, whose value is 0x01, and
// index 1 with stride 2, register 2 and offset 2 is byte 6, the half 0x7FFE.
TEST_F(BufferMemory, ByteAndShortLoadsExtendTheirElement) {
    struct Case {
        const char* name;
        std::string load;
        std::array<u32, 4> in; // s0 soffset, s1 -> v1, s2 -> v2
        std::array<u32, 4> descriptor;
        // One value is enough here: the comparison below adds kS5 to kS7 for the others, so a
        // narrow load that wrote a second register would fail.
        u32 expected; // v4
    };
    // Bytes from 0: 7F F0 81 82 | 01 80 FE 7F | then kFill's EF BE AD DE.
    const std::string ubyte = "buffer_load_ubyte v4, off, s[12:15], s0";
    const std::string sbyte = "buffer_load_sbyte v4, off, s[12:15], s0";
    const std::string ushort = "buffer_load_ushort v4, off, s[12:15], s0";
    const std::string sshort = "buffer_load_sshort v4, off, s[12:15], s0";
    const Case cases[] = {
        {"ubyte at byte 0", ubyte, {0}, Raw(16), 0x7F},
        {"ubyte at byte 1", ubyte, {1}, Raw(16), 0xF0},
        {"sbyte sign-extends", sbyte, {1}, Raw(16), 0xFFFFFFF0},
        {"sbyte of a positive byte", sbyte, {0}, Raw(16), 0x7F},
        {"ubyte through the offset register", "buffer_load_ubyte v4, v2, s[12:15], 0 offen offset:1", {0, 0, 2},
         Raw(16), 0x82},
        {"ushort at byte 2", ushort, {2}, Raw(16), 0x8281},
        {"sshort sign-extends", sshort, {2}, Raw(16), 0xFFFF8281},
        {"sshort of a positive half", sshort, {6}, Raw(16), 0x7FFE},
        {"structured byte: index x stride + offset", "buffer_load_ubyte v4, v1, s[12:15], 0 idxen offset:1", {0, 1},
         Structured(3, 4), 0x01},
        {"structured short: index, offset register and offset",
         "buffer_load_sshort v4, v[1:2], s[12:15], s0 idxen offen offset:2", {0, 1, 2}, Structured(2, 4), 0x7FFE},
        {"raw byte at the last record", ubyte, {15}, Raw(16), 0xDE},
        {"raw byte at the record count reads 0", ubyte, {16}, Raw(16), 0},
        {"sbyte out of range reads 0, not a sign", sbyte, {16}, Raw(16), 0},
        {"ushort at the record count reads 0", ushort, {8}, Raw(8), 0},
        {"structured, index at the record count", "buffer_load_ubyte v4, v1, s[12:15], 0 idxen offset:1", {0, 4},
         Structured(3, 4), 0},
        {"past the end of guest memory", ubyte, {0x10}, {0xFFFFFFF0, 0x7, 0x100, 0}, 0},
        {"glc and slc change nothing", "buffer_load_dword v4, off, s[12:15], s0 glc slc", {4}, Raw(16), 0x7FFE8001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.inputs = c.in;
        frame.loadDescriptor = c.descriptor;
        // Little-endian, so the lowest byte of each dword comes first: 0x8281F07F puts 7F at byte
        // 0 and 82 at byte 3.
        frame.extra = {Data({0x8281F07F, 0x7FFE8001})};
        const TestSupport::GcnRun run = RunFrame(LoadProgram(c.load), frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        EXPECT_EQ(ResultDwords(run), (std::array<u32, 4>{c.expected, kS5, kS6, kS7}));
    }
}

// Float results computed by a division may differ from the correctly rounded quotient.
void ExpectRegisters(const std::array<u32, 4>& got, const std::array<u32, 4>& want, bool approx) {
    for (u32 i = 0; i < 4; ++i) {
        if (approx) {
            // Compares the bit patterns as integers, where neighbouring floats of one sign differ
            // by 1, so up to two steps of rounding pass. The 64-bit signed type keeps the
            // difference from wrapping when the result is the smaller one. Values of different
            // sign are far apart by this measure, so a wrong sign still fails.
            EXPECT_LE(std::abs(static_cast<s64>(got[i]) - static_cast<s64>(want[i])), 2)
                << "component " << i << ": " << fmt::format("{:#x} vs {:#x}", got[i], want[i]);
        } else {
            EXPECT_EQ(got[i], want[i]) << "component " << i;
        }
    }
}

// The format comes from the instruction and the V# adds just the address. Each row loads four
// components from the start of the buffer. A component the data format lacks reads as 0 and a
// missing W as one: 1.0 for the number formats that give floats, the integer 1 for UINT and SINT.
TEST_F(BufferMemory, TypedLoadsConvertEveryDataAndNumberFormat) {
    struct Case {
        const char* data;
        const char* number;
        std::vector<u32> memory;
        std::array<u32, 4> expected;
        // Set for rows whose results are quotients without an exact float, such as 128/255 or
        // 1/32767. Rows with exact results leave it false and are compared bit by bit.
        bool approx = false;
    };
    const float inf = std::bit_cast<float>(0x7F800000u);
    // Two edges among the signed formats: SNORM of the bytes 80 and 81 gives -1.0 for both, since
    // -128/127 is clamped, while SNORM_OGL computes (2c + 1) / 255, so byte 00 is 1/255 and never
    // exactly zero. FLOAT on an 8-bit field hands over the raw bits, 0xAB. In the packed floats,
    // exponent 15 with mantissa 0 is 1.0, exponent 31 is infinity or NaN, and exponent 0 with
    // mantissa 1 is 2^-19 with five mantissa bits and 2^-20 with six.
    const Case cases[] = {
        {"8_8_8_8", "UNORM", {0x40FF8000}, {0, Bits(128.0f / 255), kOne, Bits(64.0f / 255)}, true},
        {"8_8_8_8", "SNORM", {0x007F8180}, {Bits(-1.0f), Bits(-1.0f), kOne, 0}},
        {"8_8_8_8", "USCALED", {0x40FF8001}, {kOne, Bits(128.0f), Bits(255.0f), Bits(64.0f)}},
        {"8_8_8_8", "SSCALED", {0x7F01FF80}, {Bits(-128.0f), Bits(-1.0f), kOne, Bits(127.0f)}},
        {"8_8_8_8", "SNORM_OGL", {0xFF007F80}, {Bits(-1.0f), kOne, Bits(1.0f / 255), Bits(-1.0f / 255)}, true},
        {"8_8_8_8", "UINT", {0x40FF8001}, {1, 0x80, 0xFF, 0x40}},
        {"8_8", "SINT", {0xAAAA7FFF}, {0xFFFFFFFF, 0x7F, 0, 1}},
        {"8_8", "UINT", {0xAAAA7FFF}, {0xFF, 0x7F, 0, 1}},
        {"8", "FLOAT", {0x123456AB}, {0xAB, 0, 0, kOne}},
        {"8", "SINT", {0x12345680}, {0xFFFFFF80, 0, 0, 1}},
        {"16", "FLOAT", {0xAAAA3C00}, {kOne, 0, 0, kOne}},
        {"16", "UNORM", {0x0000FFFF}, {kOne, 0, 0, kOne}},
        {"16_16", "UINT", {0x00020001}, {1, 2, 0, 1}},
        {"16_16", "FLOAT", {0xC0003C00}, {kOne, Bits(-2.0f), 0, kOne}},
        {"16_16_16_16", "SNORM", {0x80007FFF, 0x0001FFFF}, {kOne, Bits(-1.0f), Bits(-1.0f / 32767), Bits(1.0f / 32767)},
         true},
        {"16_16_16_16", "USCALED", {0x80007FFF, 0x0001FFFF}, {Bits(32767.0f), Bits(32768.0f), Bits(65535.0f), kOne}},
        {"32", "FLOAT", {0x12345678}, {0x12345678, 0, 0, kOne}},
        {"32", "UINT", {0x12345678}, {0x12345678, 0, 0, 1}},
        {"32", "UNORM", {0xFFFFFFFF}, {kOne, 0, 0, kOne}},
        {"32", "USCALED", {0x80000000}, {0x4F000000, 0, 0, kOne}},
        {"32", "SINT", {0x80000000}, {0x80000000, 0, 0, 1}},
        {"32_32", "UINT", {1, 2, 3}, {1, 2, 0, 1}},
        {"32_32_32", "FLOAT", {1, 2, 3, 4}, {1, 2, 3, kOne}},
        {"32_32_32_32", "UINT", {1, 2, 3, 4}, {1, 2, 3, 4}},
        // 11_11_10: X 0:10, Y 10:11, Z 21:11 (5 exponent bits, then the mantissa).
        {"11_11_10", "FLOAT", {0x1E0u | 0x7C0u << 10 | 0x7C1u << 21}, {kOne, Bits(inf), 0x7FC00000, kOne}},
        {"11_11_10", "FLOAT", {1u | 1u << 10 | 0x3C0u << 21}, {Bits(0x1p-19f), Bits(0x1p-20f), kOne, kOne}},
        {"11_11_10", "UINT", {5u | 6u << 10 | 7u << 21}, {5, 6, 7, 1}},
        // 10_11_11: X 0:11, Y 11:11, Z 22:10.
        {"10_11_11", "FLOAT", {0x3C0u | 0x7C0u << 11 | 0x1E1u << 22}, {kOne, Bits(inf), Bits(1.03125f), kOne}},
        {"10_11_11", "UINT", {5u | 6u << 11 | 7u << 22}, {5, 6, 7, 1}},
        // 10_10_10_2: X 0:2, Y 2:10, Z 12:10, W 22:10.
        {"10_10_10_2", "SINT", {2u | 0x1FFu << 2 | 0x200u << 12 | 1u << 22}, {0xFFFFFFFE, 511, 0xFFFFFE00, 1}},
        {"10_10_10_2", "UNORM", {3u | 0x3FFu << 2 | 0u << 12 | 0x3FFu << 22}, {kOne, kOne, 0, kOne}},
        // 2_10_10_10: X 0:10, Y 10:10, Z 20:10, W 30:2.
        {"2_10_10_10", "UINT", {0x3FFu | 1u << 10 | 0x200u << 20 | 3u << 30}, {0x3FF, 1, 0x200, 3}},
        {"2_10_10_10", "SNORM", {0x1FFu | 0x200u << 10 | 0u << 20 | 2u << 30}, {kOne, Bits(-1.0f), 0, Bits(-1.0f)}},
        {"INVALID", "UNORM", {0xFFFFFFFF}, {0, 0, 0, kOne}},
        {"INVALID", "UINT", {0xFFFFFFFF}, {0, 0, 0, 1}},
        {"RESERVED_15", "FLOAT", {0xFFFFFFFF}, {0, 0, 0, kOne}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.data, c.number));
        const std::string load = fmt::format(
            "tbuffer_load_format_xyzw v[4:7], off, s[12:15], 0 format:[BUF_DATA_FORMAT_{},BUF_NUM_FORMAT_{}]", c.data,
            c.number);
        Frame frame;
        // 64 bytes hold the widest element, so bounds play no part in this test.
        frame.loadDescriptor = Raw(64);
        frame.extra = {Data(c.memory)};
        const TestSupport::GcnRun run = RunFrame(LoadProgram(load), frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        ExpectRegisters(ResultDwords(run), c.expected, c.approx);
    }
}

// The format word of a V#'s dword 3: destination selects, number format, data format.
u32 FormatWord(u32 data, u32 number, u32 x, u32 y, u32 z, u32 w) {
    // Selects take three bits each from bit 0, the number format starts at bit 12 and the data
    // format at bit 15. A select of 0 or 1 is that constant, and 4 to 7 pick X to W.
    // FormatWord(14, 4, 7, 6, 5, 4) is 0x74977: four 32-bit integers delivered in reverse order.
    // The arguments are not masked, so a value too wide for its field would change the next one.
    return data << 15 | number << 12 | x | y << 3 | z << 6 | w << 9;
}

// Here the instruction names no format, so components are first decoded as the V# says and then
// routed by its selects. A load of fewer components uses the leading selects: format_x with select
// 7 writes W of the element into v4, 8 for the dword 0x08070605. The constant selects hold out of
// range as well: at byte 64 a select of one still gives 1.0 while the component selects give 0.
TEST_F(BufferMemory, UntypedFormatLoadsTakeTheDescriptorsFormatAndSelects) {
    struct Case {
        const char* name;
        std::string load;
        u32 formatWord;
        std::array<u32, 4> in; // s0 soffset
        std::array<u32, 4> expected;
    };
    const std::string xyzw = "buffer_load_format_xyzw v[4:7], off, s[12:15], s0";
    const Case cases[] = {
        {"selects W, Z, Y, X", xyzw, FormatWord(14, 4, 7, 6, 5, 4), {0}, {4, 3, 2, 1}},
        {"selects of one and zero, float", xyzw, FormatWord(14, 7, 1, 0, 2, 3), {0}, {kOne, 0, 0, 0}},
        {"selects of one, integer", xyzw, FormatWord(14, 4, 4, 1, 1, 5), {0}, {1, 1, 1, 2}},
        {"out of range: zeros and one", xyzw, FormatWord(14, 7, 4, 0, 0, 1), {64}, {0, 0, 0, kOne}},
        {"x of an 8_8_8_8 buffer, from W", "buffer_load_format_x v4, off, s[12:15], s0",
         FormatWord(10, 4, 7, 6, 5, 4), {16}, {8, kS5, kS6, kS7}},
        {"xy of an 8_8_8_8 buffer, from Z and W", "buffer_load_format_xy v[4:5], off, s[12:15], s0",
         FormatWord(10, 4, 6, 7, 4, 5), {16}, {7, 8, kS6, kS7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.inputs = c.in;
        // Written out instead of using Raw because dword 3 has to carry the format word.
        frame.loadDescriptor = {static_cast<u32>(kData), 0, 64, c.formatWord};
        frame.extra = {Data({1, 2, 3, 4, 0x08070605})};
        // The translation needs the format in advance, when the shader code is generated. The slot
        // entry is made from the same word as the V#, so the two agree; without an entry such a
        // load fails to translate.
        frame.slots = {Gcn::TypedBufferSlotSpec(c.formatWord)};
        const TestSupport::GcnRun run = RunFrame(LoadProgram(c.load), frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        EXPECT_EQ(ResultDwords(run), c.expected);
    }
}

// Each store starts from a buffer full of kFill, so the expected dwords show both the encoding and
// what must survive. A store of one component changes just its field: x to 8_8_8_8 turns
// 0xDEADBEEF into 0xDEADBE12. Values out of range are clamped to the field, for integers too: 300
// becomes 0xFF in 8 bits and -600 becomes -512 in 10 bits. Normalised values are scaled and
// rounded: 0.5 * 255 = 127.5 is stored as 0x80.
TEST_F(BufferMemory, TypedStoresEncodeAndKeepTheRestOfTheirDwords) {
    struct Case {
        const char* name;
        std::string store; // stores v4.. into the data buffer through s[12:15]
        std::array<u32, 4> in; // v4-v7
        std::array<u32, 4> expected; // data dwords 0-3, all kFill before
        // Needed by the untyped store, which finds its format through the entry. The typed ones
        // carry it in the instruction and leave the list empty.
        std::vector<Gcn::SlotSpec> slots = {};
    };
    // The component count and the register range have to agree, as in "xy" with v[4:5]. The store
    // has offset 0; the case that needs an offset spells out its whole instruction.
    auto typed = [](const char* count, const char* regs, const char* data, const char* number) {
        return fmt::format(
            "tbuffer_store_format_{} {}, off, s[12:15], 0 format:[BUF_DATA_FORMAT_{},BUF_NUM_FORMAT_{}]", count, regs,
            data, number);
    };
    const Case cases[] = {
        {"x to 8_8_8_8 changes one byte", typed("x", "v4", "8_8_8_8", "UINT"), {0x12}, {0xDEADBE12, kFill, kFill, kFill}},
        {"8_8_8_8 unorm", typed("xyzw", "v[4:7]", "8_8_8_8", "UNORM"),
         {kOne, Bits(0.5f), Bits(-0.2f), Bits(2.0f)}, {0xFF0080FF, kFill, kFill, kFill}},
        {"8_8_8_8 snorm", typed("xyzw", "v[4:7]", "8_8_8_8", "SNORM"),
         {Bits(2.0f), Bits(-2.0f), Bits(0.5f), Bits(-0.5f)}, {0xC040817F, kFill, kFill, kFill}},
        {"8_8_8_8 snorm_ogl encodes as snorm", typed("xyzw", "v[4:7]", "8_8_8_8", "SNORM_OGL"),
         {Bits(2.0f), Bits(-2.0f), Bits(0.5f), Bits(-0.5f)}, {0xC040817F, kFill, kFill, kFill}},
        {"8 uint saturates", typed("x", "v4", "8", "UINT"), {300}, {0xDEADBEFF, kFill, kFill, kFill}},
        {"8 sint clamps", typed("x", "v4", "8", "SINT"), {static_cast<u32>(-200)}, {0xDEADBE80, kFill, kFill, kFill}},
        {"8 uscaled truncates", typed("x", "v4", "8", "USCALED"), {Bits(3.7f)}, {0xDEADBE03, kFill, kFill, kFill}},
        {"8 sscaled", typed("x", "v4", "8", "SSCALED"), {Bits(-3.7f)}, {0xDEADBEFD, kFill, kFill, kFill}},
        {"8 at byte 3 changes bits 24-31 only",
         "tbuffer_store_format_x v4, off, s[12:15], 0 format:[BUF_DATA_FORMAT_8,BUF_NUM_FORMAT_UINT] offset:3", {0x55},
         {0x55ADBEEF, kFill, kFill, kFill}},
        {"8_8 uint", typed("xy", "v[4:5]", "8_8", "UINT"), {0x12, 0x34}, {0xDEAD3412, kFill, kFill, kFill}},
        {"16 float", typed("x", "v4", "16", "FLOAT"), {Bits(-2.0f)}, {0xDEADC000, kFill, kFill, kFill}},
        {"16_16 snorm", typed("xy", "v[4:5]", "16_16", "SNORM"), {kOne, Bits(-1.0f)}, {0x80017FFF, kFill, kFill, kFill}},
        {"x to 16_16_16_16 changes the low half only", typed("x", "v4", "16_16_16_16", "FLOAT"), {kOne},
         {0xDEAD3C00, kFill, kFill, kFill}},
        {"16_16_16_16 uint", typed("xyzw", "v[4:7]", "16_16_16_16", "UINT"), {1, 2, 0x12345, 4},
         {0x00020001, 0x0004FFFF, kFill, kFill}},
        {"xyzw to 32_32 writes two dwords", typed("xyzw", "v[4:7]", "32_32", "UINT"), {1, 2, 3, 4},
         {1, 2, kFill, kFill}},
        {"32_32_32 float", typed("xyz", "v[4:6]", "32_32_32", "FLOAT"), {1, 2, 3}, {1, 2, 3, kFill}},
        {"32 unorm of 1.0", typed("x", "v4", "32", "UNORM"), {kOne}, {0xFFFFFFFF, kFill, kFill, kFill}},
        // 1.0 scales to 2^31 as a float, which saturates to the largest i32.
        {"32 snorm of 1.0", typed("x", "v4", "32", "SNORM"), {kOne}, {0x7FFFFFFF, kFill, kFill, kFill}},
        {"32 uscaled of the largest float below 2^32 is exact", typed("x", "v4", "32", "USCALED"),
         {Bits(4294967040.0f)}, {0xFFFFFF00, kFill, kFill, kFill}},
        {"32 sscaled of 3e9 saturates", typed("x", "v4", "32", "SSCALED"), {Bits(3e9f)}, {0x7FFFFFFF, kFill, kFill, kFill}},
        {"10_10_10_2 uint", typed("xyzw", "v[4:7]", "10_10_10_2", "UINT"), {3, 1023, 5, 1024},
         {3u | 1023u << 2 | 5u << 12 | 1023u << 22, kFill, kFill, kFill}},
        {"2_10_10_10 sint", typed("xyzw", "v[4:7]", "2_10_10_10", "SINT"),
         {static_cast<u32>(-1), 511, static_cast<u32>(-600), static_cast<u32>(-2)},
         {0x3FFu | 0x1FFu << 10 | 0x200u << 20 | 2u << 30, kFill, kFill, kFill}},
        // An untyped store takes the descriptor's formats; its destination selects play no part.
        {"untyped store to a 16_16 uint buffer", "buffer_store_format_xy v[4:5], off, s[12:15], 0", {1, 0x20000},
         {0xFFFF0001, kFill, kFill, kFill}, {Gcn::TypedBufferSlotSpec(FormatWord(5, 4, 5, 4, 0, 0))}},
        {"x to 2_10_10_10 keeps the other fields", typed("x", "v4", "2_10_10_10", "UINT"), {5},
         {(kFill & ~0x3FFu) | 5, kFill, kFill, kFill}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.inputs = c.in;
        frame.loadDescriptor = Raw(64);
        frame.extra = {Data({})};
        frame.slots = c.slots;
        // LoadProgram does not fit here, because it fills v4 to v7 with the sentinels; in this
        // test they must hold the values to store, which arrive in s0 to s3.
        const std::vector<u32> code =
            Program({"v_mov_b32 v4, s0", "v_mov_b32 v5, s1", "v_mov_b32 v6, s2", "v_mov_b32 v7, s3", c.store,
                     "s_endpgm"},
                    false);
        const TestSupport::GcnRun run = RunFrame(code, frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        // Fatal because buffers[1], the data buffer, is read next.
        ASSERT_EQ(run.buffers.size(), 2u);
        std::array<u32, 4> data{};
        for (u32 i = 0; i < 4; ++i) {
            data[i] = TestSupport::DwordAt(run.buffers[1], 4 * i);
        }
        EXPECT_EQ(data, c.expected);
    }
}

// A dropped store must leave no trace, neither at its address nor at a clamped one. The raw case
// has stride 0, so its index of 2 adds nothing and the soffset 8 meets the bound of 8 bytes. The
// structured case fails by its index: 2 of 2 records. In the last one the record check passes,
// 0x20 being below 0x100, and it is the guest address 0x800000010 that lies beyond the mirrored
// memory.
TEST_F(BufferMemory, StoresPastTheRecordsOrTheMirrorAreDropped) {
    struct Case {
        const char* name;
        std::array<u32, 4> descriptor;
        u32 soffset;
    };
    const Case cases[] = {
        {"raw, at the record count", Raw(8), 8},
        {"structured, index at the record count", Structured(4, 2), 0},
        {"past the end of guest memory", {0xFFFFFFF0, 0x7, 0x100, 0}, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        // The soffset in s0, the index 2 that goes to v1 and the value 0x77, which would stand out
        // among the kFill dwords.
        frame.inputs = {c.soffset, 2, 0x77};
        frame.loadDescriptor = c.descriptor;
        frame.extra = {Data({})};
        const std::vector<u32> code = Program(
            {"v_mov_b32 v1, s1", "v_mov_b32 v4, s2",
             "tbuffer_store_format_x v4, v1, s[12:15], s0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT] idxen",
             "s_endpgm"},
            false);
        const TestSupport::GcnRun run = RunFrame(code, frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        ASSERT_EQ(run.buffers.size(), 2u);
        // Looks at the whole buffer and not just the target, so a store redirected to another
        // dword is caught as well.
        for (u32 i = 0; i < 16; ++i) {
            EXPECT_EQ(TestSupport::DwordAt(run.buffers[1], 4 * i), kFill) << "dword " << i;
        }
    }
}

// The cases with several threads index with v0, which holds the lane number. With stride 8, offset
// 4 and three records, lanes 0 to 2 write bytes 4, 12 and 20, which are dwords 1, 3 and 5, and
// lane 3 is dropped. A structured store is bounded by its index alone: with offset 16 and two
// records, lanes 0 and 1 write dwords 4 to 7, past both records. A raw store of four dwords at
// byte 8 of 16 writes two and drops two.
TEST_F(BufferMemory, UntypedStoresWriteTheirBytesInRange) {
    struct Case {
        const char* name;
        std::string store; // of v4-v7 = s0-s3 into the data buffer through s[12:15]
        std::array<u32, 4> descriptor;
        u32 threads;
        // Whole dwords, even for byte and short stores: the case gives the merged result, such as
        // 0xDEAD11EF when byte 1 of kFill becomes 11. An empty list says that nothing may change.
        std::vector<std::pair<u32, u32>> written; // data dword -> value; the others keep kFill
        bool evenLanes = false;                   // EXEC holds lanes 0 and 2 only
    };
    const std::array<u32, 4> in = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    const Case cases[] = {
        {"dword at an immediate offset", "buffer_store_dword v4, off, s[12:15], 0 offset:8", Raw(64), 1,
         {{2, 0x11111111}}},
        {"dwordx2 at an inline soffset", "buffer_store_dwordx2 v[4:5], off, s[12:15], 4", Raw(64), 1,
         {{1, 0x11111111}, {2, 0x22222222}}},
        {"dwordx3", "buffer_store_dwordx3 v[4:6], off, s[12:15], 0 offset:4", Raw(64), 1,
         {{1, 0x11111111}, {2, 0x22222222}, {3, 0x33333333}}},
        {"dwordx4", "buffer_store_dwordx4 v[4:7], off, s[12:15], 0", Raw(64), 1,
         {{0, 0x11111111}, {1, 0x22222222}, {2, 0x33333333}, {3, 0x44444444}}},
        {"glc and slc change nothing", "buffer_store_dword v4, off, s[12:15], 0 glc slc", Raw(64), 1,
         {{0, 0x11111111}}},
        {"raw dwordx4 reaching two dwords past the records", "buffer_store_dwordx4 v[4:7], off, s[12:15], 0 offset:8",
         Raw(16), 1, {{2, 0x11111111}, {3, 0x22222222}}},
        {"raw dwordx4 at the record count", "buffer_store_dwordx4 v[4:7], off, s[12:15], 0 offset:8", Raw(8), 1, {}},
        {"raw dword past the end of guest memory", "buffer_store_dword v4, off, s[12:15], 0 offset:32",
         {0xFFFFFFF0, 0x7, 0x100, 0}, 1, {}},
        {"structured: each lane its element, index 3 out of range",
         "buffer_store_dword v4, v0, s[12:15], 0 idxen offset:4", Structured(8, 3), 4,
         {{1, 0x11111111}, {3, 0x11111111}, {5, 0x11111111}}},
        {"structured dwordx2 past the stride, bounded by the index alone",
         "buffer_store_dwordx2 v[4:5], v0, s[12:15], 0 idxen offset:16", Structured(8, 2), 4,
         {{4, 0x11111111}, {5, 0x22222222}, {6, 0x11111111}, {7, 0x22222222}}},
        {"lanes whose EXEC bit is clear store nothing", "buffer_store_dword v4, v0, s[12:15], 0 idxen offset:4",
         Structured(4, 16), 4, {{1, 0x11111111}, {3, 0x11111111}}, true},
        // kFill's bytes are EF BE AD DE.
        {"byte at byte 1, truncated", "buffer_store_byte v4, off, s[12:15], 0 offset:1", Raw(64), 1,
         {{0, 0xDEAD11EF}}},
        {"bytes of three lanes into one dword", "buffer_store_byte v4, v0, s[12:15], 0 idxen", Structured(1, 3), 4,
         {{0, 0xDE111111}}},
        {"short at byte 2", "buffer_store_short v4, off, s[12:15], 0 offset:2", Raw(64), 1, {{0, 0x1111BEEF}}},
        {"short at byte 6", "buffer_store_short v4, off, s[12:15], 0 offset:6", Raw(64), 1, {{1, 0x1111BEEF}}},
        {"short at an odd address takes the even one below",
         "buffer_store_short v4, v0, s[12:15], 0 idxen offset:1", Structured(4, 1), 1, {{0, 0xDEAD1111}}},
        {"byte at the record count", "buffer_store_byte v4, off, s[12:15], 0 offset:1", Raw(1), 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.inputs = in;
        frame.threads = c.threads;
        frame.loadDescriptor = c.descriptor;
        frame.extra = {Data({})};
        std::vector<std::string> lines = {"v_mov_b32 v4, s0", "v_mov_b32 v5, s1", "v_mov_b32 v6, s2",
                                          "v_mov_b32 v7, s3"};
        if (c.evenLanes) {
            // 5 is binary 101, lanes 0 and 2. The high half is cleared too, so the mask names no
            // lane from 32 up. The lines go in after the moves, so the mask is in force at the
            // store.
            lines.insert(lines.end(), {"s_mov_b32 exec_lo, 5", "s_mov_b32 exec_hi, 0"});
        }
        lines.insert(lines.end(), {c.store, "s_endpgm"});
        const TestSupport::GcnRun run = RunFrame(Program(lines, false), frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        ASSERT_EQ(run.buffers.size(), 2u);
        for (u32 i = 0; i < 12; ++i) {
            u32 expected = kFill;
            // Looks dword i up in the list; with no entry the expected value stays kFill, which is
            // what checks that neighbouring dwords were left alone.
            for (const auto& [at, value] : c.written) {
                expected = at == i ? value : expected;
            }
            EXPECT_EQ(TestSupport::DwordAt(run.buffers[1], 4 * i), expected) << "dword " << i;
        }
    }
}

// s_setreg writes a hardware register: its SDST field names the source (or is unused), so a V# in
// the registers it names stays the user data's and the store after it goes through.
TEST_F(BufferMemory, SettingTheModeLeavesTheDescriptorRegistersAlone) {
    // The two forms use the register field differently: s_setreg_b32 names s1 as its source, and
    // the immediate form takes its value from a literal. If either counted as a write to s[0:3],
    // the store would be refused as going through a descriptor not from user data.
    for (const char* setreg : {"s_setreg_imm32_b32 hwreg(HW_REG_MODE, 4, 4), 3", "s_setreg_b32 hwreg(HW_REG_MODE, 4, 4), s1"}) {
        SCOPED_TRACE(setreg);
        Frame frame;
        // The inputs arrive in s0 to s3, so this places a V# of the data buffer exactly where the
        // store looks for it.
        frame.inputs = Raw(64);
        frame.extra = {Data({})};
        const TestSupport::GcnRun run =
            RunFrame(Program({setreg, "v_mov_b32 v4, s4", "buffer_store_dword v4, off, s[0:3], 0 offset:16", "s_endpgm"},
                             false),
                     frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        ASSERT_EQ(run.buffers.size(), 2u);
        // The store is at byte 16, dword 4; byte 12 just before it must still be kFill.
        EXPECT_EQ(TestSupport::DwordAt(run.buffers[1], 16), kS4);
        EXPECT_EQ(TestSupport::DwordAt(run.buffers[1], 12), kFill);
    }
}

// Each case gives the memory before and after and the content of v4. Besides plain arithmetic it
// fixes the wrap rules of inc and dec: inc gives 0 once the old value is at or above the limit, so
// 12 with limit 9 becomes 0; dec gives the limit when the old value is 0 or above it. For cmpswap
// v4 is the new value and v5 the one compared. The float form compares as floats, so -0 matches 0
// and the old bits 0x80000000 are returned.
TEST_F(BufferMemory, AtomicsUpdateTheirDwordAndReturnTheOldValue) {
    struct Case {
        const char* name;
        std::string atomic; // on data dword 0 with v4 = s0, v5 = s1
        u32 memory, v4, v5;
        // With glc v4 becomes the old memory value, or 0 when the access is out of range. Without
        // glc it must still be the operand: adding 3 to 5 leaves 8 in memory and 3 in v4.
        u32 expectedMemory, expectedV4;
        // Several lanes work on one dword, so a lost update changes the total: eight lanes adding
        // 2 to 5 give 21. The inc case runs through 4, 5, 0, 1, 2, 3, 4, 5 and ends at 5,
        // whichever lane comes first.
        u32 threads = 1;
        u32 records = 64;
    };
    const u32 minusOne = 0xFFFFFFFF;
    const Case cases[] = {
        {"add", "buffer_atomic_add v4, off, s[12:15], 0 glc", 5, 3, 0, 8, 5},
        {"sub wraps", "buffer_atomic_sub v4, off, s[12:15], 0 glc", 5, 7, 0, 0xFFFFFFFE, 5},
        {"swap", "buffer_atomic_swap v4, off, s[12:15], 0 glc", 5, 9, 0, 9, 5},
        {"cmpswap, equal", "buffer_atomic_cmpswap v[4:5], off, s[12:15], 0 glc", 5, 9, 5, 9, 5},
        {"cmpswap, not equal", "buffer_atomic_cmpswap v[4:5], off, s[12:15], 0 glc", 5, 9, 6, 5, 5},
        {"smin is signed", "buffer_atomic_smin v4, off, s[12:15], 0 glc", 5, minusOne, 0, minusOne, 5},
        {"umin is unsigned", "buffer_atomic_umin v4, off, s[12:15], 0 glc", 5, minusOne, 0, 5, 5},
        {"smax is signed", "buffer_atomic_smax v4, off, s[12:15], 0 glc", minusOne, 2, 0, 2, minusOne},
        {"umax is unsigned", "buffer_atomic_umax v4, off, s[12:15], 0 glc", minusOne, 2, 0, minusOne, minusOne},
        {"and", "buffer_atomic_and v4, off, s[12:15], 0 glc", 0xF0F0, 0xFF00, 0, 0xF000, 0xF0F0},
        {"or", "buffer_atomic_or v4, off, s[12:15], 0 glc", 0xF0F0, 0xFF00, 0, 0xFFF0, 0xF0F0},
        {"xor", "buffer_atomic_xor v4, off, s[12:15], 0 glc", 0xF0F0, 0xFF00, 0, 0x0FF0, 0xF0F0},
        {"inc below the limit", "buffer_atomic_inc v4, off, s[12:15], 0 glc", 5, 9, 0, 6, 5},
        {"inc at the limit wraps to 0", "buffer_atomic_inc v4, off, s[12:15], 0 glc", 9, 9, 0, 0, 9},
        {"inc above the limit wraps to 0", "buffer_atomic_inc v4, off, s[12:15], 0 glc", 12, 9, 0, 0, 12},
        {"dec above 0", "buffer_atomic_dec v4, off, s[12:15], 0 glc", 5, 9, 0, 4, 5},
        {"dec of 0 wraps to the limit", "buffer_atomic_dec v4, off, s[12:15], 0 glc", 0, 9, 0, 9, 0},
        {"dec above the limit wraps to it", "buffer_atomic_dec v4, off, s[12:15], 0 glc", 12, 9, 0, 9, 12},
        {"eight lanes inc a counter that wraps at 5", "buffer_atomic_inc v4, off, s[12:15], 0", 3, 5, 0, 5, 5, 8},
        {"eight lanes dec", "buffer_atomic_dec v4, off, s[12:15], 0", 20, 100, 0, 12, 100, 8},
        {"fcmpswap, equal", "buffer_atomic_fcmpswap v[4:5], off, s[12:15], 0 glc", kOne, Bits(2.0f), kOne,
         Bits(2.0f), kOne},
        {"fcmpswap compares floats: -0 equals 0", "buffer_atomic_fcmpswap v[4:5], off, s[12:15], 0 glc", 0x80000000,
         Bits(2.0f), 0, Bits(2.0f), 0x80000000},
        {"fcmpswap, not equal", "buffer_atomic_fcmpswap v[4:5], off, s[12:15], 0 glc", kOne, Bits(2.0f), Bits(3.0f),
         kOne, kOne},
        {"fmin compares floats", "buffer_atomic_fmin v4, off, s[12:15], 0 glc", kOne, Bits(-2.0f), 0, Bits(-2.0f),
         kOne},
        {"fmax compares floats", "buffer_atomic_fmax v4, off, s[12:15], 0 glc", kOne, Bits(-2.0f), 0, kOne, kOne},
        {"the address's low bits play no part", "buffer_atomic_add v4, off, s[12:15], 0 offset:2 glc", 5, 3, 0, 8,
         5},
        {"without glc the register keeps its value", "buffer_atomic_add v4, off, s[12:15], 0", 5, 3, 0, 8, 3},
        {"out of range: memory untouched, 0 returned", "buffer_atomic_add v4, off, s[12:15], s0 glc", 5, 4, 0, 5, 0,
         1, 4},
        {"eight lanes add atomically", "buffer_atomic_add v4, off, s[12:15], 0", 5, 2, 0, 21, 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        // s0 doubles as the soffset: the out-of-range case reaches byte 4 of 4.
        frame.inputs = {c.v4, c.v5};
        frame.threads = c.threads;
        frame.loadDescriptor = Raw(c.records);
        frame.extra = {Data({c.memory})};
        const TestSupport::GcnRun run = RunFrame(
            Program({"v_mov_b32 v4, s0", "v_mov_b32 v5, s1", c.atomic, kStoreResults, "s_endpgm"}, false), frame);
        ASSERT_TRUE(run.dispatched) << run.error;
        ASSERT_EQ(run.buffers.size(), 2u);
        EXPECT_EQ(TestSupport::DwordAt(run.buffers[1], 0), c.expectedMemory);
        // The neighbouring dword must survive, which also covers cmpswap, whose two data registers
        // describe a single dword of memory.
        EXPECT_EQ(TestSupport::DwordAt(run.buffers[1], 4), kFill);
        // The lanes all store their v4 to the same result dword. That is well defined for the
        // eight-lane cases because they leave out glc, so v4 is s0 in each lane; with glc the old
        // values would differ from lane to lane.
        EXPECT_EQ(ResultDwords(run)[0], c.expectedV4);
    }
}

// Eight invocations in lavapipe's one 8-lane subgroup store bytes and halves into shared dwords.
TEST_F(BufferMemory, NeighbouringLanesKeepEachOthersBytes) {
    // Several lanes change different parts of one dword at the same time, so a plain read, change
    // and write of the dword would lose some of them. Three areas are used: bytes 0 to 7 for byte
    // stores, 16 to 31 for halves, and 32 to 39 for byte stores with some lanes switched off. Each
    // lane stores its own number, so a lost write can be traced to its lane.
    Frame frame;
    frame.threads = 8;
    // s[0:3]: the same buffer with 2-byte records.
    frame.inputs = Structured(2, 64);
    frame.loadDescriptor = Structured(1, 64);
    frame.extra = {Data({})};
    const std::vector<u32> code = Program(
        {"tbuffer_store_format_x v0, v0, s[12:15], 0 format:[BUF_DATA_FORMAT_8,BUF_NUM_FORMAT_UINT] idxen",
         "tbuffer_store_format_x v0, v0, s[0:3], 0 format:[BUF_DATA_FORMAT_16,BUF_NUM_FORMAT_UINT] idxen offset:16",
         // Only lanes 1, 3, 4 and 6 store.
         "s_mov_b32 exec_lo, 0x5a", "s_mov_b32 exec_hi, 0",
         "tbuffer_store_format_x v0, v0, s[12:15], 0 format:[BUF_DATA_FORMAT_8,BUF_NUM_FORMAT_UINT] idxen offset:32",
         "s_endpgm"},
        false);
    const TestSupport::GcnRun run = RunFrame(code, frame);
    ASSERT_TRUE(run.dispatched) << run.error;
    ASSERT_EQ(run.buffers.size(), 2u);
    const TestSupport::GcnBuffer& b = run.buffers[1];
    EXPECT_EQ(TestSupport::DwordAt(b, 0), 0x03020100u);
    EXPECT_EQ(TestSupport::DwordAt(b, 4), 0x07060504u);
    // Eight lanes of one byte end at byte 7; the gap up to byte 16 must stay untouched.
    EXPECT_EQ(TestSupport::DwordAt(b, 8), kFill);
    for (u32 i = 0; i < 4; ++i) {
        // Dword i of this area holds the halves of lanes 2i and 2i + 1, the lower lane in the low
        // half: for i = 1 that is 0x00030002.
        EXPECT_EQ(TestSupport::DwordAt(b, 16 + 4 * i), (2 * i + 1) << 16 | 2 * i) << "halves " << i;
    }
    // Bytes of kFill: EF BE AD DE EF BE AD DE; lanes 1, 3, 4, 6 put their numbers in.
    EXPECT_EQ(TestSupport::DwordAt(b, 32), 0x03AD01EFu);
    // Bytes 36 to 39 belong to lanes 4 to 7. Lanes 4 and 6 replace EF and AD, while BE and DE stay
    // because lanes 5 and 7 are switched off.
    EXPECT_EQ(TestSupport::DwordAt(b, 36), 0xDE06BE04u);
}

// Walks a SPIR-V module instruction by instruction. The header takes five words; after it the
// first word of each instruction holds its length in words in the upper half and the opcode in the
// lower half. A length of 0 ends the walk, since the index would not advance otherwise.
u32 CountOpcode(const Gcn::Words& w, u32 opcode) {
    u32 n = 0;
    for (size_t i = 5; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) {
        n += (w[i] & 0xFFFF) == opcode ? 1 : 0;
    }
    return n;
}

// Checks the shape of the generated module instead of its results, so translation is all it asks
// of the run. The three loads fetch 4 + 4 + 3 = 11 dwords, yet three pointer conversions are
// expected: one for each load and not one for each dword.
TEST(BufferMemoryModule, MultiDwordLoadsAreOneAccessAndTheMirrorAddressIsLoadedOnce) {
    Frame frame;
    const TestSupport::GcnRun run = RunFrame(
        Program({"buffer_load_dwordx4 v[4:7], off, s[12:15], 0", "buffer_load_dwordx4 v[4:7], off, s[12:15], s0",
                 "buffer_load_dwordx3 v[4:6], off, s[12:15], s0", "s_endpgm"},
                false),
        frame);
    ASSERT_TRUE(run.translated) << run.error;
    // Opcode numbers from the SPIR-V specification, as found in the lower half of an instruction's
    // first word.
    constexpr u32 kOpConvertUToPtr = 120, kOpAccessChain = 65;
    EXPECT_EQ(CountOpcode(run.spirv, kOpConvertUToPtr), 3u);
    // The user registers read (s0 and s12-s14) take one access chain each; the mirror's address
    // one more, not one per load.
    EXPECT_EQ(CountOpcode(run.spirv, kOpAccessChain), 4u + 1u);
}

// Every data and number format, loaded and stored with four components, in both optimiser
// settings: the module validates, or a store fails with the format's text. DFMT sits in word 0
// bits 22:19 and NFMT in bits 25:23 of the MTBUF encoding.
TEST(BufferMemoryModule, EveryFormatTranslatesOrFailsWithItsText) {
    // Assembled with the first data and number format, whose fields are both 0, so the loop can OR
    // the wanted numbers into the word without clearing anything.
    const std::vector<u32> load = GcnTest::Words(
        "tbuffer_load_format_xyzw v[4:7], off, s[12:15], 0 format:[BUF_DATA_FORMAT_INVALID,BUF_NUM_FORMAT_UNORM]");
    const std::vector<u32> store = GcnTest::Words(
        "tbuffer_store_format_xyzw v[4:7], off, s[12:15], 0 format:[BUF_DATA_FORMAT_INVALID,BUF_NUM_FORMAT_UNORM]");
    const std::vector<u32> end = GcnTest::Words("s_endpgm");
    // The patch below goes into word 0 of a two-word instruction; these checks stop the test
    // should the assembler ever give another length.
    ASSERT_EQ(load.size(), 2u);
    ASSERT_EQ(store.size(), 2u);
    for (u32 data = 0; data < 16; ++data) {
        for (u32 number = 0; number < 8; ++number) {
            for (const std::vector<u32>* inst : {&load, &store}) {
                const bool isStore = inst == &store;
                SCOPED_TRACE(fmt::format("{} data {} number {}", isStore ? "store" : "load", data, number));
                std::vector<u32> code = *inst;
                // Four bits of data format and three of number format, matching the loop limits of
                // 16 and 8. Data 14 with number 4 sets 14 << 19 and 4 << 23, the four-component
                // integer format that kStoreResults uses.
                code[0] |= data << 19 | number << 23;
                code.insert(code.end(), end.begin(), end.end());
                Gcn::Input input;
                input.stage = static_cast<u8>(Gcn::Stage::Compute);
                input.code = code;
                // Sixteen user registers, so the V# in s[12:15] is traced; with fewer the analysis
                // would refuse the stores before their format is looked at.
                input.pgmRsrc2 = 16 << 1;
                const Gcn::Analysis analysis = Gcn::Analyze(input);
                std::string expected;
                // These data formats cannot be stored with any number format. The order of the two
                // tests matters: format 6 with number 7 meets both conditions and is expected to
                // report the data format. What remains for the second text are data formats 1, 3,
                // 8, 9 and 10. Loads expect no error at all.
                if (isStore && (data == 0 || data == 6 || data == 7 || data == 15)) {
                    expected = fmt::format("store of buffer format {}", data);
                } else if (isStore && number == 7 && data != 2 && data != 4 && data != 5 && data < 11) {
                    expected = "store of a packed float format"; // fields of 2, 8, 10 or 11 bits
                }
                for (bool performance : {false, true}) {
                    // Declared inside the loop so that the second optimiser setting starts from
                    // empty outputs and cannot pass with the words or the error text of the first.
                    Gcn::Words words;
                    u64 mask = 0;
                    std::string error;
                    // The slot list is empty because the typed instruction carries its format. One
                    // analysis serves both settings.
                    const bool ok = Gcn::EmitSpirv(analysis, input, {}, words, mask, error, performance);
                    EXPECT_EQ(error, expected);
                    if (ok) {
                        // Validated when the emission succeeded; a module that was not finished
                        // has nothing to validate, and its error text has been compared above.
                        EXPECT_EQ(TestSupport::ValidateSpirv(words), "");
                    }
                }
            }
        }
    }
}

// Compares whole modules word for word, so even an unused constant left behind by the two cache
// instructions would fail. The store is there to give both modules some real content.
TEST(BufferMemoryModule, CacheInvalidationsTranslateToNothing) {
    Frame frame;
    const TestSupport::GcnRun with = RunFrame(
        Program({"buffer_store_dword v4, off, s[12:15], 0 offset:8", "buffer_wbinvl1", "buffer_wbinvl1_vol",
                 "s_endpgm"},
                false),
        frame);
    const TestSupport::GcnRun without =
        RunFrame(Program({"buffer_store_dword v4, off, s[12:15], 0 offset:8", "s_endpgm"}, false), frame);
    ASSERT_TRUE(with.translated) << with.error;
    EXPECT_EQ(with.spirv, without.spirv);
}

// Runs the analysis alone, for tests that look at what it records and not at a shader. It works on
// a copy of the lines to add the closing s_endpgm, so callers list just the instructions of
// interest, and the first of them has pc 0.
Gcn::Analysis AnalyzeCompute(const std::vector<std::string>& lines, u32 userSgprs) {
    std::vector<std::string> all = lines;
    all.push_back("s_endpgm");
    const std::vector<u32> code = Program(all, false);
    Gcn::Input input;
    input.stage = static_cast<u8>(Gcn::Stage::Compute);
    input.code = code;
    input.pgmRsrc2 = userSgprs << 1;
    return Gcn::Analyze(input);
}

// The draw path reads back what a stage stored through the buffers its analysis marks as stored
// into, so every store and atomic must list its V#.
TEST(BufferMemoryAnalysis, StoresAndAtomicsListTheirDescriptorAsStoredInto) {
    // Cases with 16 user registers have the V# in s[12:15] within user data, and those with 12
    // leave it just outside, which turns a store into an error. Entries appear in order of first
    // use, and an untyped load adds none. The s_nop in the first error case moves the store to pc
    // 1, so the text proves that the pc is the store's own.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        u32 userSgprs;
        std::vector<u8> buffers; // roots of the listed V#s, in user data
        // A bit mask over the entries of the list, not over register numbers. With the list {12,
        // 0} and a store through s[0:3], bit 1 is set and the value is 2; when both entries are
        // stored to it is 3.
        u64 stores;
        std::string error = {};
    };
    const Case cases[] = {
        {"dword store", {"buffer_store_dword v4, off, s[12:15], 0 offset:8"}, 16, {12}, 1},
        {"byte store", {"buffer_store_byte v4, off, s[12:15], 0 offset:1"}, 16, {12}, 1},
        {"atomic", {"buffer_atomic_add v4, off, s[12:15], 0 glc"}, 16, {12}, 1},
        {"an untyped load lists nothing", {"buffer_load_dword v4, off, s[12:15], s0"}, 16, {}, 0},
        {"a format load and a store share the entry",
         {"buffer_load_format_x v4, off, s[12:15], s0", "buffer_store_dword v4, off, s[12:15], 0 offset:8"}, 16,
         {12}, 1},
        {"a typed store and an untyped one",
         {"tbuffer_store_format_xyzw v[4:7], off, s[8:11], 0 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_UINT]",
          "buffer_store_short v4, off, s[12:15], 0 offset:2"},
         16, {8, 12}, 3},
        {"only the store is marked",
         {"buffer_load_format_x v4, off, s[12:15], s0", "buffer_store_dword v4, v0, s[0:3], 0 idxen offset:4"}, 16,
         {12, 0}, 2},
        {"a store through a V# not from user data", {"s_nop 0", "buffer_store_dword v4, off, s[12:15], 0 offset:8"},
         12, {}, 0, "buffer store through a descriptor not from user data at 0x1"},
        {"an atomic through a V# not from user data", {"buffer_atomic_add v4, off, s[12:15], 0 glc"}, 12, {}, 0,
         "buffer store through a descriptor not from user data at 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Gcn::Analysis a = AnalyzeCompute(c.lines, c.userSgprs);
        EXPECT_EQ(a.error, c.error);
        std::vector<u8> roots;
        for (const Gpu::DescriptorPath& path : a.typedBuffers) {
            // The V#s here sit in the registers themselves, so no load may appear in the path and
            // the root alone identifies them.
            EXPECT_EQ(path.depth, 0);
            roots.push_back(path.root);
        }
        EXPECT_EQ(roots, c.buffers);
        EXPECT_EQ(a.typedBufferStores, c.stores);
    }
}

// Loads through a V# the analysis cannot trace are named in the stage's issue line.
TEST(BufferMemoryAnalysis, LoadsThroughAnUntracedDescriptorAreNoted) {
    // Unlike a store, a load through an unknown V# does not stop the analysis: the error stays
    // empty and the load is listed by its pc. buffer_wbinvl1 uses the same instruction format but
    // reads no buffer, so it must not be listed.
    struct Case {
        std::string line;
        bool noted;
    };
    const Case cases[] = {
        {"buffer_load_ubyte v4, off, s[12:15], s0", true},
        {"buffer_load_sshort v4, off, s[12:15], s0", true},
        {"buffer_load_dword v4, off, s[12:15], s0", true},
        {"buffer_wbinvl1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Twelve user registers leave s12 to s15 without a known origin. The s_nop ahead takes pc
        // 0, which makes the expected entry 1 and so tells a real pc from a default of zero.
        const Gcn::Analysis a = AnalyzeCompute({"s_nop 0", c.line}, 12);
        ASSERT_EQ(a.error, "");
        EXPECT_EQ(a.untrackedLoads, c.noted ? std::vector<u32>{1} : std::vector<u32>{});
    }
}

// A store or a cache invalidation that counted as writing registers would end what the analysis
// knows about a descriptor kept in them.
TEST(BufferMemoryAnalysis, TheRegistersEachOperationWrites) {
    // Atomics are the mixed case: they write a register just when glc asks for the old value. The
    // cmpswap with glc names two registers, v4 and v5, but returns a single dword, so the range is
    // one register from v4.
    struct Case {
        std::string line;
        u32 first, count;
    };
    const Case cases[] = {
        {"buffer_store_dwordx4 v[4:7], off, s[12:15], 0", 0, 0},
        {"buffer_store_byte v4, off, s[12:15], 0 offset:1", 0, 0},
        {"buffer_wbinvl1", 0, 0},
        {"buffer_atomic_add v4, off, s[12:15], 0", 0, 0},
        {"buffer_atomic_add v4, off, s[12:15], 0 glc", 4, 1},
        {"buffer_atomic_cmpswap v[4:5], off, s[12:15], 0 glc", 4, 1},
        {"buffer_load_sbyte v4, off, s[12:15], s0", 4, 1},
        {"buffer_load_ushort v4, off, s[12:15], s0", 4, 1},
        {"buffer_load_dwordx3 v[4:6], off, s[12:15], s0", 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Gcn::Analysis a = AnalyzeCompute({c.line}, 16);
        ASSERT_NE(a.program, nullptr) << a.error;
        // The program is the line under test followed by s_endpgm, so the first instruction is the
        // one to look at.
        const Gcn::RegisterRange r = Gcn::VectorDefs(a.program->instructions.front());
        EXPECT_EQ(r.count, c.count);
        // An empty range has no meaningful first register, so it is compared just when something
        // is written.
        if (c.count != 0) {
            EXPECT_EQ(r.first, c.first);
        }
    }
}

// One program that must not translate. The lines leave out s_endpgm, which the test adds; slots
// are the buffer formats given to the translation, and error is the complete text, compared
// exactly.
struct ErrorCase {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Gcn::SlotSpec> slots;
    const char* error;
};

// Failing with a text is the contract for what the translation cannot express, instead of a module
// that does something else. The messages give the opcode in decimal and the pc of the instruction:
// the s_nop ahead of the 64-bit atomic makes it 0x1. Store formats are refused in the same words
// whether the format comes from the instruction or from the slot entry.
TEST(BufferMemoryErrors, UnsupportedOperationsAndFormatsFailTheTranslation) {
    const std::string mubufStore = "buffer_store_format_x v4, off, s[12:15], 0";
    const std::string mubufLoad = "buffer_load_format_x v4, off, s[12:15], 0";
    Gcn::SlotSpec unknown = Gcn::TypedBufferSlotSpec(0);
    // An entry that exists but says it has no format. It has to fail just like a list with no
    // entry, so both cases expect the same text.
    unknown.hasFormat = 0;
    const ErrorCase cases[] = {
        {"64-bit atomic", {"s_nop 0", "buffer_atomic_add_x2 v[4:5], off, s[12:15], 0"}, {}, "buffer op 82 at 0x1"},
        {"addr64 addressing", {"buffer_load_dword v4, v[2:3], s[12:15], 0 addr64"}, {},
         "buffer op 12 at 0x0 with addr64"},
        {"a load into LDS", {"buffer_load_dword v4, off, s[12:15], 0 lds"}, {}, "buffer op 12 at 0x0 with lds"},
        {"the texture-fail register", {"buffer_load_dword v4, off, s[12:15], 0 tfe"}, {},
         "buffer op 12 at 0x0 with tfe"},
        {"format load without a slot entry", {mubufLoad}, {}, "format load or store without a known V# format at 0x0"},
        {"format store whose entry has no format", {mubufStore}, {unknown},
         "format load or store without a known V# format at 0x0"},
        {"store of 10_11_11",
         {"tbuffer_store_format_x v4, off, s[12:15], 0 format:[BUF_DATA_FORMAT_10_11_11,BUF_NUM_FORMAT_FLOAT]"}, {},
         "store of buffer format 6"},
        {"store of 11_11_10 through the descriptor", {mubufStore}, {Gcn::TypedBufferSlotSpec(FormatWord(7, 4, 4, 5, 6, 7))},
         "store of buffer format 7"},
        {"store of the invalid format",
         {"tbuffer_store_format_x v4, off, s[12:15], 0 format:[BUF_DATA_FORMAT_INVALID,BUF_NUM_FORMAT_UINT]"}, {},
         "store of buffer format 0"},
        {"store of 8 float",
         {"tbuffer_store_format_x v4, off, s[12:15], 0 format:[BUF_DATA_FORMAT_8,BUF_NUM_FORMAT_FLOAT]"}, {},
         "store of a packed float format"},
        {"store of 8_8_8_8 float",
         {"tbuffer_store_format_xyzw v[4:7], off, s[12:15], 0 format:[BUF_DATA_FORMAT_8_8_8_8,BUF_NUM_FORMAT_FLOAT]"},
         {}, "store of a packed float format"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = c.lines;
        lines.push_back("s_endpgm");
        Frame frame;
        frame.slots = c.slots;
        const TestSupport::GcnRun run = RunFrame(Program(lines, false), frame);
        // Checked along with the text, so a run that reports an error and still claims a
        // translation fails.
        EXPECT_FALSE(run.translated);
        EXPECT_EQ(run.error, c.error);
    }
}

} // namespace
} // namespace GcnRunTest
