/*
 * Derives contracts from catalogs of small embedded compute programs and checks that the result is
 * the same for different worker counts and that conversion failures are reported in bounded form.
 * Programs builds the inputs, some convertible and some not, and Derive runs them and reduces each
 * variant to a comparable tuple while capturing stderr. The last test checks the ordering of
 * failure reasons directly, without a catalog.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>

#include "assembled_programs.h"
#include "gpu/aot/contract.h"
#include "support/embedded_catalog.h"
#include "support/log_capture.h"

namespace {

using namespace Gpu::Aot;

using TestSupport::UsageSlot;

// Must equal the literal in the v_mov_b32 of `load`, since that word is what gets replaced to make
// each program's code distinct.
constexpr u32 kLiteral = 0x12345678;

using AotTest::AssembleOrFail;

// Embedded compute programs: `good` that load an image from user data (each told apart by a
// literal) and `failing` whose image lies two pointers away, each failing with its own usage text.
std::vector<TestSupport::LinkedProgramSpec> Programs(u32 good, u32 failing) {
    const auto load = AssembleOrFail("v_mov_b32 v2, 0x12345678\n"
                               "image_load v[0:3], v[0:1], s[4:11] dmask:0xf unorm\n"
                               "s_waitcnt 0\n"
                               "s_endpgm\n");
    // The pointer in s[2:3] leads to a second pointer in s[20:21], and only from there is the
    // image descriptor loaded. This is the path of depth 2 from register 2 that the expected
    // failure text names.
    const auto deep = AssembleOrFail("s_load_dwordx2 s[20:21], s[2:3], 0x0\n"
                               "s_waitcnt lgkmcnt(0)\n"
                               "s_load_dwordx8 s[24:31], s[20:21], 0x0\n"
                               "s_waitcnt lgkmcnt(0)\n"
                               "image_load v[0:3], v[0:1], s[24:31] dmask:0xf unorm\n"
                               "s_waitcnt 0\n"
                               "s_endpgm\n");
    std::vector<TestSupport::LinkedProgramSpec> specs;
    for (u32 i = 0; i < good + failing; ++i) {
        TestSupport::LinkedProgramSpec& spec = specs.emplace_back();
        spec.stage = 4;
        spec.pgmRsrc2 = 12 << 1;
        spec.hash = 0x100 + i;
        if (i < good) {
            spec.body = TestSupport::WithLiteral(load, kLiteral, i);
            // The 4 agrees with s[4:11], where `load` expects its image.
            spec.usage = {UsageSlot(0, i % 3, 4, 2)};
        } else {
            spec.body = deep;
            // The last slot carries i, so each failing program gives a different text and counts
            // as a separate reason. Type 19 appears in hexadecimal, as the 13 of 13@2/0.
            spec.usage = {UsageSlot(19, 0, 2, 0), UsageSlot(5, 0, i, 0)};
        }
    }
    return specs;
}

// Keeps the variants in the order the derivation gave them, so comparing two results also compares
// their order. Stderr is captured whether or not the caller asks for the text.
std::vector<std::tuple<u64, s32, u32>> Derive(const Catalog& catalog, u32 workers, std::string* err = nullptr) {
    std::vector<Variant> variants;
    ContractOptions options;
    options.workers = workers;
    testing::internal::CaptureStderr();
    DeriveContract(catalog, options, variants, nullptr);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err != nullptr) {
        *err = text;
    }
    std::vector<std::tuple<u64, s32, u32>> out;
    for (const Variant& v : variants) {
        out.emplace_back(v.inputKey, v.tag, v.pathMask);
    }
    return out;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Resumes one character after each match, so overlapping matches count too; an empty `part` is
    // not meant to be passed.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ContractDerivation, KeysTagsAndOrderDoNotDependOnTheWorkers) {
    // Two number formats per program's image: 80 configurations, more than one worker's take.
    TestSupport::EmbeddedCatalog game(Programs(40, 0));
    const auto one = Derive(game.catalog, 1);
    // 40 programs with two number formats each.
    ASSERT_EQ(one.size(), 80u);
    for (const auto& [key, tag, mask] : one) {
        // The catalog holds nothing but embedded compute programs, so each variant is reached by
        // that one path and its mask has a single bit.
        EXPECT_EQ(tag, -1);
        EXPECT_EQ(mask, PathBit(ContractPath::CsEmbedded));
    }
    EXPECT_EQ(Derive(game.catalog, 8), one);
    // With no workers nothing takes up the configurations, and the result is empty rather than an
    // error.
    EXPECT_TRUE(Derive(game.catalog, 0).empty());
}

TEST(ContractDerivation, ReportsAtMost40ConvertReasonsOnStderrOnly) {
    // 40 reasons just fill the report and need no closing line; with 41, 40 are printed and one is
    // summed up.
    for (const u32 reasons : {40u, 41u}) {
        SCOPED_TRACE(reasons);
        TestSupport::EmbeddedCatalog game(Programs(1, reasons));
        TestSupport::LogCapture log;
        std::string err;
        Derive(game.catalog, 3, &err);
        // The searched text stops before the number after 5@, because that number differs from
        // program to program.
        EXPECT_EQ(CountOf(err, "AOT:   convert: 1 Image slot from an unknown source (path depth 2 reg 2, usage 13@2/0 5@"),
                  40u);
        EXPECT_EQ(CountOf(err, "AOT:   convert: ... and 1 more reasons\n"), reasons == 41 ? 1u : 0u);
        // The failing programs have no image usage to vary: one configuration each.
        const std::string total = std::to_string(2 + reasons);
        EXPECT_NE(err.find("AOT: contract: " + total + " configurations from "), std::string::npos) << err;
        EXPECT_NE(err.find("AOT: contract: 2 variants from " + total + " configurations ("), std::string::npos);
        // These lines go to stderr and must not reach the log.
        EXPECT_EQ(log.Take().find("AOT:"), std::string::npos);
    }
}

TEST(ContractDerivation, ConvertReasonsByCountThenTextDescending) {
    // Equal counts are ordered by descending text: b, ab, a. The map iterates the other way round,
    // so its own order cannot pass for the sorted one.
    const std::map<std::string, u32> counts = {{"a", 3}, {"b", 3}, {"ab", 3}, {"z", 1}, {"c", 7}};
    const std::vector<std::pair<u32, std::string>> expected = {{7, "c"}, {3, "b"}, {3, "ab"}, {3, "a"}, {1, "z"}};
    EXPECT_EQ(ConvertReasons(counts), expected);
}

} // namespace
