// Random programs stitched from the device tests' lines (scalar ALU, flow control, scalar memory,
// vector moves and stores) translate into modules the validator accepts, or fail with a text;
// with load recording on as well. No device is needed.
#include <random>

#include <gtest/gtest.h>

#include "support/gcn/gcn_runner.h"
#include "words_table.h"

namespace {

TEST(RandomPrograms, TranslateIntoValidModulesOrFailWithAText) {
    const std::vector<GcnTest::WordsRow>& rows = GcnTest::WordsTable();
    ASSERT_FALSE(rows.empty());
    std::mt19937 rng(27);
    int translated = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<u32> code;
        const int n = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) {
            const GcnTest::WordsRow& row = rows[rng() % rows.size()];
            // Hand-made rows carry unsupported codes; they are tested on their own.
            if (row.assembly.starts_with("<")) {
                continue;
            }
            code.insert(code.end(), row.words.begin(), row.words.end());
        }
        code.push_back(0xBF810000); // s_endpgm
        for (u8 record : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " recording " << int{record});
            Gcn::Input input;
            input.stage = static_cast<u8>(Gcn::Stage::Compute);
            input.code = code;
            input.pgmRsrc2 = 16 << 1;
            input.boomCheck = record;
            const Gcn::Analysis analysis = Gcn::Analyze(input);
            Gcn::Words words;
            u64 mask = 0;
            std::string error;
            if (Gcn::EmitSpirv(analysis, input, {}, words, mask, error, false)) {
                ++translated;
                EXPECT_EQ(TestSupport::ValidateSpirv(words), "");
            } else {
                EXPECT_FALSE(error.empty());
                EXPECT_FALSE(error.starts_with("invalid module")) << error;
            }
        }
    }
    // Most programs translate; a table change that makes none translate would leave this test idle.
    EXPECT_GT(translated, 100);
}

// The barrier is a compute stage's alone; elsewhere it, like the hints, emits nothing.
TEST(ProgramControl, BarrierOnlyInComputeStages) {
    const std::vector<u32> code = GcnTest::Assemble({"s_barrier", "s_nop 0", "s_waitcnt vmcnt(0) lgkmcnt(0)", "s_endpgm"});
    for (Gcn::Stage stage : {Gcn::Stage::Vertex, Gcn::Stage::Pixel, Gcn::Stage::Compute}) {
        SCOPED_TRACE(static_cast<int>(stage));
        Gcn::Input input;
        input.stage = static_cast<u8>(stage);
        input.code = code;
        const Gcn::Analysis analysis = Gcn::Analyze(input);
        Gcn::Words words;
        u64 mask = 0;
        std::string error;
        ASSERT_TRUE(Gcn::EmitSpirv(analysis, input, {}, words, mask, error, false)) << error;
        int barriers = 0;
        for (size_t i = 5; i < words.size() && (words[i] >> 16) != 0; i += words[i] >> 16) {
            barriers += (words[i] & 0xFFFF) == spv::OpControlBarrier;
        }
        EXPECT_EQ(barriers, stage == Gcn::Stage::Compute ? 1 : 0);
    }
}

} // namespace
