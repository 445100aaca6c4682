/*
 * Checks the code that writes a fetch shader from a linked header's vertex inputs, and the two
 * scans that tell whether a program calls one and locate one stored behind the footer. Expected
 * results are GCN machine words spelled out by hand; the first test also assembles the same
 * instructions from text as a second witness. WriteLinkedProgram supplies the synthetic images,
 * along with the header size and footer offset that the tests cut and search by.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "assembled_programs.h"
#include "gpu/aot/fetch_shader.h"
#include "support/shader_image.h"
#include "support/temp_dir.h"

namespace {

using namespace Gpu::Aot;

// A vertex-layout linked header with these inputs (slot, register, components).
std::vector<u8> Header(u32 usage, const std::vector<std::array<u8, 4>>& inputs) {
    const auto image = TestSupport::WriteLinkedProgram(
        {.stage = 1, .body = {0xBF810000}, .usage = std::vector<u32>(usage, 0), .vertexInputs = inputs});
    // Keeps the header alone; the one-word body and what follows it are dropped.
    return {image.bytes.begin(), image.bytes.begin() + static_cast<std::ptrdiff_t>(image.headerBytes)};
}

TEST(FetchShader, BuildsLoadsWaitsAndTheReturn) {
    // 16 scalar registers, 2 user registers: descriptors from s4, three inputs per batch.
    const auto header = Header(1, {{0, 4, 3, 0}, {1, 7, 2, 0}});
    const std::vector<u32> words = BuildFetchShader(header, 1u << 6, 2u << 1);
    // Input slot n loads its descriptor from dword 4 * n, hence offsets 0 and 4. Both inputs fit
    // one batch, so a single wait on the scalar loads covers them.
    const std::vector<u32> want = {0xC0820300, 0xC0840304, 0xBF8C007F, 0xE0082000, 0x80010400,
                                   0xE0042000, 0x80020700, 0xBF8C0000, 0xBE802000};
    EXPECT_EQ(words, want);
    // The same instructions written out assemble to the same words (this llvm-mc cannot
    // disassemble this processor, so the check runs the other way).
    std::string error;
    const auto assembled = TestSupport::AssembleGcn("s_load_dwordx4 s[4:7], s[2:3], 0x0\n"
                                                    "s_load_dwordx4 s[8:11], s[2:3], 0x4\n"
                                                    "s_waitcnt lgkmcnt(0)\n"
                                                    "buffer_load_format_xyz v[4:6], v0, s[4:7], 0 idxen\n"
                                                    "buffer_load_format_xy v[7:8], v0, s[8:11], 0 idxen\n"
                                                    "s_waitcnt vmcnt(0) expcnt(0) lgkmcnt(0)\n"
                                                    "s_setpc_b64 s[0:1]\n",
                                                    &error);
    ASSERT_TRUE(assembled.has_value()) << error;
    EXPECT_EQ(*assembled, words);
}

TEST(FetchShader, BatchesAndRefusals) {
    const auto three = Header(0, {{0, 4, 4, 0}, {2, 8, 1, 0}, {3, 9, 2, 0}});
    // All scalar registers taken by user data: one input per batch, each into s[F..F+3].
    const auto single = BuildFetchShader(three, 0, 16u << 1);
    // Slots 0, 2 and 3 give load offsets 0, 8 and 12. With one input per batch each load needs its
    // own wait, and the next load reuses s16 to s19.
    const std::vector<u32> want = {0xC0800300 | (16u << 15), 0xBF8C007F, 0xE00C2000, 0x80040400,
                                   (0xC0800300 | (16u << 15)) + 8, 0xBF8C007F, 0xE0002000, 0x80040800,
                                   (0xC0800300 | (16u << 15)) + 12, 0xBF8C007F, 0xE0042000, 0x80040900,
                                   0xBF8C0000, 0xBE802000};
    EXPECT_EQ(single, want);
    EXPECT_THROW(BuildFetchShader(Header(2, {}), 0, 0), std::runtime_error);
    // Slot 64 would need dword offset 256, which does not fit the load's 8-bit immediate.
    EXPECT_THROW(BuildFetchShader(Header(0, {{64, 4, 4, 0}}), 0, 0), std::runtime_error);
    // A header cut inside its input table.
    auto cut = three;
    cut.resize(44);
    EXPECT_THROW(BuildFetchShader(cut, 0, 0), std::runtime_error);
}

TEST(FetchShader, CallWalkFollowsInstructionLengths) {
    const auto& a = AotTest::Programs();
    ASSERT_FALSE(a.vertex.empty());
    const u32 endpgm = 0xBF810000, swappc = 0xBE842100 | 4;
    // The walk has to step by whole instructions and end at s_endpgm. 0xBE8003FF takes the next
    // word as its literal and 0xD2820001 starts a two-word encoding, so a matching word right
    // behind either is data; only the third word of the 64-bit case is a call. The low bits of
    // 0xBF8200FF are a branch distance, so its FF announces no literal.
    const struct Case {
        const char* name;
        std::vector<u32> code;
        bool calls;
    } cases[] = {
        {"assembled vertex program", a.vertex, true},
        {"assembled pixel program", a.pixel, false},
        {"s_endpgm first", {endpgm, swappc}, false},
        {"neither word", {0x7E000280}, false},
        {"call hidden in a literal", {0xBE8003FF, swappc, endpgm}, false},
        {"call behind a 64-bit encoding", {0xD2820001, swappc, swappc}, true},
        {"backward branch is not a literal", {0xBF8200FF, swappc}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CallsFetchShader(c.code), c.calls) << c.name;
    }
}

TEST(FetchShader, FoundBehindTheFooterWithinReach) {
    const auto& a = AotTest::Programs();
    ASSERT_FALSE(a.fetch.empty());
    const auto withFetch = TestSupport::WriteLinkedProgram({.stage = 1, .body = {0xBF810000}, .fetch = a.fetch});
    const auto found = FindFetchShader(withFetch.bytes, withFetch.footerOffset);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->words, a.fetch);
    // The footer is 28 bytes long, and the fetch shader starts right after it.
    EXPECT_EQ(found->offset, withFetch.footerOffset + 28);
    EXPECT_EQ(found->bytes, a.fetch.size() * 4);

    // The return in far comes only after 256 other words, beyond the search.
    std::vector<u32> far(256, 0xBF800000);
    far.push_back(0xBE802000);
    const std::vector<u32> cut(a.fetch.begin(), a.fetch.end() - 1);
    for (const auto& fetch : {far, cut}) {
        const auto image = TestSupport::WriteLinkedProgram({.stage = 1, .body = {0xBF810000}, .fetch = fetch});
        EXPECT_FALSE(FindFetchShader(image.bytes, image.footerOffset).has_value()) << fetch.size();
    }
    // A footer starting 27 bytes before the end is one byte short. The offset in the next check
    // plus 28 would wrap to 17 and look in range.
    EXPECT_FALSE(FindFetchShader(withFetch.bytes, withFetch.bytes.size() - 27).has_value());
    EXPECT_FALSE(FindFetchShader(withFetch.bytes, ~u64{0} - 10).has_value());
}

} // namespace
