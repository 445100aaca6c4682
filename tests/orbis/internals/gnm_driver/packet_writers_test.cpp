/*
 * Checks, dword by dword, the command packets that the driver functions write into a game's
 * buffer, and the submissions they refuse. Each writer is looked up by NID and given a buffer
 * filled with a sentinel value, so the tests see what was written and also what was left alone.
 * Most writers take the buffer size in dwords and return 0 or -1; the default hardware state
 * returns the number of dwords instead. Refused calls must leave the buffer as it was. The Pro
 * mode is a setting shared by the process and changes the default state, so it is reset after each
 * test.
 */
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gpu/gpu_thread/submit.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/gnm_driver/gnm_driver.h"

namespace {

// A value that none of the expected packets contains, so a dword still holding it was not written.
constexpr u32 kSentinel = 0xDEADBEEF;

class GnmPackets : public ::testing::Test {
protected:
    void SetUp() override {
        Core::RegisterHleTableLibrary(&resolver, "libSceGnmDriver", {Libraries::GnmDriver::HleBodies()});
    }
    // The mode outlives the fixture; without this a test after the Pro cases would see their
    // setting.
    void TearDown() override { Libraries::GnmDriver::SetNeoMode(false); }

    // The cast to Fn is unchecked, so the type given must match the real signature. An unknown
    // name records a failure and gives null, which the caller has to test before calling.
    template <typename Fn>
    Fn* Entry(const char* name) {
        Core::Loader::SymbolRecord key;
        key.nid = Core::Loader::NidOfSymbolName(name);
        key.library = "libSceGnmDriver";
        key.module = "libSceGnmDriver";
        const auto found = resolver.FindSymbolForTest(key);
        EXPECT_TRUE(found) << name;
        return found ? reinterpret_cast<Fn*>(found->address) : nullptr;
    }

    Core::Loader::SymbolsResolver resolver;
};

std::vector<u32> Filled(std::size_t n) { return std::vector<u32>(n, kSentinel); }

// With from set to the number of dwords a writer should fill, this checks the tail; with the
// default it checks the whole buffer.
bool Untouched(const std::vector<u32>& v, std::size_t from = 0) {
    for (std::size_t i = from; i < v.size(); ++i) {
        if (v[i] != kSentinel) {
            return false;
        }
    }
    return true;
}

using MarkerFn = s32(u32*, u32);
using TextMarkerFn = s32(u32*, u32, const char*);

TEST_F(GnmPackets, PopMarkerIsSixDwordsExactly) {
    auto* pop = Entry<MarkerFn>("sceGnmInsertPopMarker");
    ASSERT_NE(pop, nullptr);
    for (u32 n : {5u, 7u}) {
        auto buf = Filled(8);
        EXPECT_EQ(pop(buf.data(), n), -1) << n;
        EXPECT_TRUE(Untouched(buf)) << n;
    }
    EXPECT_EQ(pop(nullptr, 6), -1);
    auto buf = Filled(8);
    ASSERT_EQ(pop(buf.data(), 6), 0);
    // In the header 0xC0041000 the top two bits are 3 and the count field, from bit 16, is 4. A
    // packet is count + 2 dwords long, so this one covers exactly the 6 dwords asked for, and the
    // two sentinels after it stay.
    const std::vector<u32> want{0xC0041000, 0x68750002, 0, 0, 0, 0, kSentinel, kSentinel};
    EXPECT_EQ(buf, want);
}

TEST_F(GnmPackets, TextMarkersNeedTheirExactSize) {
    auto* push = Entry<TextMarkerFn>("sceGnmInsertPushMarker");
    auto* set = Entry<TextMarkerFn>("sceGnmInsertSetMarker");
    ASSERT_TRUE(push && set);
    struct Case {
        TextMarkerFn* fn;
        // Text is packed four bytes to a dword, lowest byte first: "abcd" is 0x64636261 and the
        // "e" after it 0x65. "abcd" and "abcde" both need 9 dwords, and their header count of 7
        // gives 7 + 2 = 9. For "abcd" both 8 and 10 are refused.
        const char* text;
        u32 dwords;
        std::vector<u32> want; // empty: refused
    } cases[] = {
        {push, "", 6, {0xC0041000, 0x68750001, 0, 0, 0, 0}},
        {set, "abcde", 9, {0xC0071000, 0x68750003, 0x64636261, 0x65, 0, 0, 0, 0, 0}},
        {push, "abcd", 9, {0xC0071000, 0x68750001, 0x64636261, 0, 0, 0, 0, 0, 0}},
        {push, "abcd", 8, {}},
        {push, "abcd", 10, {}},
        {set, "", 5, {}},
        {push, nullptr, 6, {}},
        // q = 2: 2 + 4 + 4 dwords.
        {set, "abcdefghij", 10, {0xC0081000, 0x68750003, 0x64636261, 0x68676665, 0x6A69, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Two spare dwords catch a writer that runs past the size it was given.
        auto buf = Filled(c.dwords + 2);
        const s32 rc = c.fn(buf.data(), c.dwords, c.text);
        if (c.want.empty()) {
            EXPECT_EQ(rc, -1) << (c.text ? c.text : "(null)") << " " << c.dwords;
            EXPECT_TRUE(Untouched(buf));
            continue;
        }
        ASSERT_EQ(rc, 0) << c.text << " " << c.dwords;
        EXPECT_EQ(std::vector<u32>(buf.begin(), buf.begin() + c.dwords), c.want) << c.text;
        EXPECT_TRUE(Untouched(buf, c.dwords)) << c.text;
    }
    EXPECT_EQ(push(nullptr, 6, ""), -1);
}

// Steps through the block by packet lengths: every packet must end where the next begins and
// the last one at dword 256.
std::vector<std::size_t> PacketStarts(const std::vector<u32>& buf) {
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    while (at < 256) {
        starts.push_back(at);
        EXPECT_EQ(buf[at] >> 30, 3u) << at;
        // The count field holds the body length minus one, hence + 2 with the header. For the
        // filler 0xC07C1000 at dword 130 it is 0x7C = 124, and 130 + 126 = 256. The step is at
        // least 2, so the loop ends even on wrong data.
        at += ((buf[at] >> 16) & 0x3FFF) + 2;
    }
    EXPECT_EQ(at, 256u);
    return starts;
}

TEST_F(GnmPackets, DefaultHardwareStateWithAndWithoutProMode) {
    using InitFn = s32(u32*, u32);
    auto* init = Entry<InitFn>("sceGnmDrawInitDefaultHardwareState200");
    ASSERT_NE(init, nullptr);
    {
        auto buf = Filled(256);
        // Too small a buffer is reported as 0 dwords written, not as -1 like in the other writers.
        EXPECT_EQ(init(buf.data(), 255), 0);
        EXPECT_TRUE(Untouched(buf));
    }
    // The 15 dwords are the three context packets of 3, 2 and 7 dwords and the first register row
    // of 3.
    const std::vector<u32> head{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0,          0xC0055800,
                                0x2EC47FC0, 0xFFFFFFFF, 0,          0,          0,          0x0000000A,
                                0xC0017600, 0x216,      0xFFFFFFFF};
    struct Case {
        bool neo;
        // The four additional Pro rows take 13 dwords, so the filler moves from 130 to 143 and
        // shrinks from 126 to 113 dwords; the block ends at 256 in both modes.
        std::size_t filler; // dword of the filler NOP
        u32 filler_header;
        std::vector<u32> last; // the packet before the filler
    } cases[] = {
        {false, 130, 0xC07C1000, {0xC0017900, 0x200, 0xE0000000}},
        {true, 143, 0xC06F1000, {0xC0017900, 0x40000258, 0x006D007F}},
    };
    for (const Case& c : cases) {
        Libraries::GnmDriver::SetNeoMode(c.neo);
        auto buf = Filled(300);
        // The result is the fixed block size of 256, not the 300 dwords offered.
        ASSERT_EQ(init(buf.data(), 300), 256);
        EXPECT_EQ(std::vector<u32>(buf.begin(), buf.begin() + head.size()), head);
        EXPECT_EQ(std::vector<u32>(buf.begin() + c.filler - 3, buf.begin() + c.filler), c.last) << c.neo;
        EXPECT_EQ(buf[c.filler], c.filler_header) << c.neo;
        EXPECT_EQ(buf[c.filler + 1], 0u);
        EXPECT_TRUE(Untouched(buf, c.filler + 2)) << "the rest of the filler and the area after 256";
        const auto starts = PacketStarts(buf);
        EXPECT_EQ(starts.back(), c.filler);
        // 3 context packets, 43 or 39 register rows (NUM_INSTANCES among them), the filler.
        EXPECT_EQ(starts.size(), c.neo ? 47u : 43u);
    }
    // The second Pro-only row sits between the two first ones of both modes.
    Libraries::GnmDriver::SetNeoMode(true);
    auto neo = Filled(256);
    init(neo.data(), 256);
    EXPECT_EQ(std::vector<u32>(neo.begin() + 15, neo.begin() + 24),
              (std::vector<u32>{0xC0017600, 0x217, 0xFFFFFFFF, 0xC0017600, 0x219, 0xFFFFFFFF, 0xC0017600, 0x21A,
                                0xFFFFFFFF}));
}

TEST_F(GnmPackets, ComputeAndPixelShaderBlocks) {
    using CsFn = s32(u32*, u32, const u32*);
    auto* cs = Entry<CsFn>("sceGnmSetCsShader");
    auto* ps = Entry<CsFn>("sceGnmSetPsShader");
    ASSERT_TRUE(cs && ps);

    // Values 0 and 1 go to registers 0x20C and 0x20D, 2 and 3 to 0x212 and 0x213, and 4 to 6 to
    // 0x207 onwards. These packets take 4 + 4 + 5 = 13 dwords, and the closing NOP of 12 brings
    // the block to 25.
    const u32 cs_regs[7] = {0x1000, 0, 0x11, 0x22, 64, 2, 1};
    auto buf = Filled(26);
    ASSERT_EQ(cs(buf.data(), 25, cs_regs), 0);
    const std::vector<u32> cs_want{0xC0027600, 0x20C, 0x1000, 0,  0xC0027600, 0x212, 0x11, 0x22,
                                   0xC0037600, 0x207, 64,     2,  1,          0xC00A1000, 0};
    EXPECT_EQ(std::vector<u32>(buf.begin(), buf.begin() + 15), cs_want);
    EXPECT_TRUE(Untouched(buf, 15)) << "the NOP's other dwords stay";

    // The second value, zero in the accepted block, is 1 here, and that gets the shader refused.
    // The other two cases are a buffer one dword short and missing registers.
    const u32 high[7] = {0x1000, 1, 0, 0, 1, 1, 1};
    for (auto [regs, n] : {std::pair{cs_regs, 24u}, std::pair{high, 25u}, std::pair{(const u32*)nullptr, 25u}}) {
        auto b = Filled(26);
        EXPECT_EQ(cs(b.data(), n, regs), -1);
        EXPECT_TRUE(Untouched(b));
    }

    const u32 ps_regs[12] = {0x2000, 0, 0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2, 0xD1, 0xD2, 0xE1, 0xF1};
    buf = Filled(40);
    ASSERT_EQ(ps(buf.data(), 40, ps_regs), 0);
    // Neighbouring registers share a packet, while the last four values each get their own. That
    // makes 4 * 4 + 4 * 3 = 28 dwords plus a NOP of 12, the full 40.
    const std::vector<u32> ps_want{0xC0027600, 0x008, 0x2000, 0,    0xC0027600, 0x00A, 0xA1,       0xA2,
                                   0xC0026900, 0x1C4, 0xB1,   0xB2, 0xC0026900, 0x1B3, 0xC1,       0xC2,
                                   0xC0016900, 0x1B6, 0xD1,   0xC0016900, 0x1B8, 0xD2, 0xC0016900, 0x203,
                                   0xE1,       0xC0016900, 0x08F, 0xF1, 0xC00A1000, 0};
    EXPECT_EQ(std::vector<u32>(buf.begin(), buf.begin() + 30), ps_want);
    EXPECT_TRUE(Untouched(buf, 30));

    buf = Filled(40);
    // Unlike the compute and vertex writers, this one accepts null. It writes two packets of 4 and
    // 3 dwords, and the NOP grows to 33, so the block keeps its 40 dwords.
    ASSERT_EQ(ps(buf.data(), 40, nullptr), 0) << "no registers: the null pixel shader";
    const std::vector<u32> null_want{0xC0027600, 0x008, 0, 0, 0xC0016900, 0x203, 0, 0xC01F1000, 0};
    EXPECT_EQ(std::vector<u32>(buf.begin(), buf.begin() + 9), null_want);
    EXPECT_TRUE(Untouched(buf, 9));
    buf = Filled(40);
    EXPECT_EQ(ps(buf.data(), 39, ps_regs), -1);
    EXPECT_TRUE(Untouched(buf));
}

TEST_F(GnmPackets, VertexShaderModifierRule) {
    using VsFn = s32(u32*, u32, const u32*, u32);
    auto* vs = Entry<VsFn>("sceGnmSetVsShader");
    ASSERT_NE(vs, nullptr);
    // The third value has all bits set, so bits that the modifier clears become visible.
    const u32 regs[7] = {0x3000, 0, 0xFFFFFFFF, 0x55, 0x66, 0x77, 0x88};
    struct Case {
        // A non-zero modifier replaces bits 6-9 and 24-25 of the third value: 0x3C0 sets the first
        // group and clears the second, giving 0xFCFFFFFF. Zero is a case of its own and changes
        // nothing; replacing with it would give 0xFCFFFC3F. A modifier with a bit outside the two
        // groups, such as bit 0 or 26, is refused.
        u32 modifier;
        s32 rc;
        u32 rsrc1;
    } cases[] = {
        {0, 0, 0xFFFFFFFF},
        // Bits 6-9 cleared, 24-25 set.
        {0x03000000, 0, 0xFFFFFC3F},
        {0x000003C0, 0, 0xFCFFFFFF},
        {0x00000001, -1, 0},
        {0x04000000, -1, 0},
    };
    for (const Case& c : cases) {
        auto buf = Filled(30);
        ASSERT_EQ(vs(buf.data(), 29, regs, c.modifier), c.rc) << std::hex << c.modifier;
        if (c.rc != 0) {
            EXPECT_TRUE(Untouched(buf));
            continue;
        }
        // The last value, 0x88, is written third, before 0x66 and 0x77. The packets take 17 dwords
        // and the NOP 12, which is the required 29.
        const std::vector<u32> want{0xC0027600, 0x048, 0x3000, 0,    0xC0027600, 0x04A, c.rsrc1, 0x55, 0xC0016900,
                                    0x207,      0x88,  0xC0016900, 0x1B1, 0x66, 0xC0016900, 0x1C3, 0x77, 0xC00A1000,
                                    0};
        EXPECT_EQ(std::vector<u32>(buf.begin(), buf.begin() + 19), want) << std::hex << c.modifier;
        EXPECT_TRUE(Untouched(buf, 19));
    }
    auto buf = Filled(30);
    EXPECT_EQ(vs(buf.data(), 28, regs, 0), -1);
    const u32 high[7] = {0x3000, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(vs(buf.data(), 29, high, 0), -1);
    EXPECT_EQ(vs(buf.data(), 29, nullptr, 0), -1);
    EXPECT_TRUE(Untouched(buf));
}

TEST_F(GnmPackets, FunctionsWithoutEffectAndRefusedSubmissions) {
    using NoArgs = s32();
    EXPECT_EQ(Entry<NoArgs>("sceGnmIsUserPaEnabled")(), 0);
    EXPECT_EQ(Entry<NoArgs>("sceGnmSubmitDone")(), 0);
    using SubmitFn = s32(u32, const u32* const*, const u32*, const u32* const*, const u32*);
    auto* submit = Entry<SubmitFn>("sceGnmSubmitCommandBuffers");
    ASSERT_NE(submit, nullptr);
    const u32 word = 0;
    const u32* addrs[1] = {&word};
    const u32 sizes[1] = {4};
    // Either array missing gives the same error code, even though the other one is valid.
    EXPECT_EQ(static_cast<u32>(submit(1, addrs, nullptr, nullptr, nullptr)), 0x80D11000u);
    EXPECT_EQ(static_cast<u32>(submit(1, nullptr, sizes, nullptr, nullptr)), 0x80D11000u);
}

// A count the arrays cannot back is refused before anything is allocated or read for it: no job
// is numbered, and arrays that end in unmapped memory are not read past their end.
TEST_F(GnmPackets, SubmissionCountsBeyondTheArraysAreRefused) {
    using SubmitFn = s32(u32, const u32* const*, const u32*, const u32* const*, const u32*);
    auto* submit = Entry<SubmitFn>("sceGnmSubmitCommandBuffers");
    ASSERT_NE(submit, nullptr);
    // Two pages, the second inaccessible: arrays placed at the end of the first.
    const long page = sysconf(_SC_PAGESIZE);
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<u8*>(pages) + page, page, PROT_NONE), 0);
    u8* edge = static_cast<u8*>(pages) + page;
    const u32 word = 0;
    // Exactly two elements fit before the edge, so with a count of 3 reading index 2 would touch
    // the inaccessible page and crash the test.
    auto* edge_addrs = reinterpret_cast<const u32**>(edge - 2 * sizeof(u32*));
    edge_addrs[0] = edge_addrs[1] = &word;
    auto* edge_sizes = reinterpret_cast<u32*>(edge - 2 * sizeof(u32));
    edge_sizes[0] = edge_sizes[1] = 4;
    const u32* addrs[2] = {&word, &word};
    const u32 sizes[2] = {4, 4};
    struct Case {
        const char* name;
        // The large counts are backed by arrays of two elements, so they have to be refused on the
        // number itself. 0x40000000 sizes of 4 bytes are 2^32 bytes, which wraps to 0 in 32 bits.
        // The accepted maximum is 4096.
        u32 count;
        const u32* const* addrs;
        const u32* sizes;
    } cases[] = {
        {"a billion buffers", 0x40000000, addrs, sizes},
        {"all bits set", 0xFFFFFFFF, addrs, sizes},
        {"one past the limit", 4097, addrs, sizes},
        {"addresses end before the count", 3, edge_addrs, sizes},
        {"sizes end before the count", 3, addrs, edge_sizes},
    };
    for (const Case& c : cases) {
        // Read anew for each case, because the counter is shared by the process and may already
        // have moved.
        const u64 before = Zeph::GpuThread::SubmitCounter.load();
        EXPECT_EQ(static_cast<u32>(submit(c.count, c.addrs, c.sizes, nullptr, nullptr)), 0x80D11000u) << c.name;
        EXPECT_EQ(Zeph::GpuThread::SubmitCounter.load(), before) << c.name << ": a job was numbered";
    }
    munmap(pages, 2 * page);
}

} // namespace
