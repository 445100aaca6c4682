/*
 * Supplies the translation tests with small GCN programs and with the tools to read back what they
 * become. Prepare joins a fixture's assembled lines, sets the stage registers its shape needs and
 * then runs the analysis. PrepareProgram stops before the analysis, so a test can still change the
 * input and must then call Gcn::Analyze itself. ParseModule and Validate work on the finished
 * SPIR-V words, one for its structure and the other for its validity.
 */
#include "translate_fixtures.h"

#include <spirv-tools/libspirv.hpp>

#include "words_table.h"

namespace GcnTest {

namespace {

// Bits of the program-resource and pixel-input registers the fixtures set.
constexpr u32 UserSgprs(u32 n) { return n << 1; }
constexpr u32 kTgidX = 1u << 7, kTgidZ = 1u << 9, kTidigOne = 1u << 11;
constexpr u32 kPersCenter = 1u << 1, kPosX = 1u << 8, kPosY = 1u << 9, kFrontFace = 1u << 12,
              kSampleCoverage = 1u << 14, kPosFixed = 1u << 15;

} // namespace

// The table is built on the first call and shared afterwards. Tests pick entries by index (0, 6, 7
// and 8), so new fixtures belong at the end.
const std::vector<Fixture>& TranslateFixtures() {
    // Branch offsets count words from the instruction after the branch: in loop-break, s_branch -4
    // at pc 4 lands on 5 - 4 = 1. An exp takes two words, so pcs after one no longer match line
    // numbers.
    static const std::vector<Fixture> fixtures = {
        {"straight", Shape::Straight,
         {"v_mov_b32 v1, 1.0", "s_mov_b32 s5, s3", "exp param0 v0, v1, v1, v1", "exp pos0 v1, v1, v1, v1 done",
          "s_endpgm"}},
        // pc 1 skips pc 2 when VCC is zero.
        {"if", Shape::If,
         {"s_mov_b64 vcc, s[0:1]", "s_cbranch_vccz 1", "v_mov_b32 v1, 1.0", "exp pos0 v1, v1, v1, v1 done",
          "s_endpgm"}},
        // pc 1 jumps to the else at pc 4; pc 3 jumps over it to pc 5.
        {"if-else", Shape::IfElse,
         {"s_mov_b64 vcc, s[0:1]", "s_cbranch_vccz 2", "v_mov_b32 v1, 1.0", "s_branch 1", "v_mov_b32 v1, 2.0",
          "exp pos0 v1, v1, v1, v1 done", "s_endpgm"}},
        // Loop pc 1-4, closed by s_branch at pc 4; pc 3 breaks out to pc 5.
        {"loop-break", Shape::LoopBreak,
         {"s_mov_b32 s4, 0", "v_mov_b32 v1, s4", "s_mov_b64 vcc, s[0:1]", "s_cbranch_vccnz 1", "s_branch -4",
          "exp pos0 v1, v1, v1, v1 done", "s_endpgm"}},
        // Loop pc 0-3 whose body jumps to pc 5, past the loop's exit at pc 4: not structurable.
        {"dispatch", Shape::Dispatch,
         {"v_mov_b32 v1, 1.0", "s_cbranch_scc0 3", "v_mov_b32 v1, 2.0", "s_cbranch_vccz -4", "v_mov_b32 v2, 0",
          "exp pos0 v1, v1, v1, v1 done", "s_endpgm"}},
        {"rect-list", Shape::RectList,
         {"v_mov_b32 v1, 1.0", "exp param0 v0, v1, v1, v1", "exp pos0 v0, v0, v0, v0 done", "s_endpgm"}},
        {"interlock-1", Shape::Interlock1,
         {"v_mov_b32 v7, 1.0", "exp mrt0 v2, v3, v4, v7 done vm", "s_endpgm"}},
        {"interlock-4", Shape::Interlock4,
         {"v_mov_b32 v7, 1.0", "exp mrt0 v2, v3, v4, v7", "exp mrt1 v2, v3, v4, v7", "exp mrt2 v2, v3, v4, v7",
          "exp mrt3 v2, v3, v4, v7 done vm", "s_endpgm"}},
        {"compute", Shape::Compute, {"v_mov_b32 v1, s2", "s_mov_b32 s5, s3", "s_endpgm"}},
    };
    return fixtures;
}

Prepared PrepareProgram(Gcn::Stage stage, std::initializer_list<std::string> lines, u32 userSgprs) {
    Prepared p;
    p.code = Assemble(lines);
    p.input.stage = static_cast<u8>(stage);
    // The input only views the words in p.code. Moving a Prepared keeps the vector's buffer and so
    // the view; a copy's input would still look at the source's words.
    p.input.code = p.code;
    p.input.pgmRsrc2 = UserSgprs(userSgprs);
    return p;
}

Prepared Prepare(const Fixture& fixture) {
    Prepared p;
    p.code.clear();
    for (const std::string& line : fixture.lines) {
        const std::vector<u32> w = Words(line);
        p.code.insert(p.code.end(), w.begin(), w.end());
    }
    Gcn::Input& in = p.input;
    // Taken once the loop has finished, because a growing vector may move its words and leave an
    // earlier view dangling.
    in.code = p.code;
    in.pgmRsrc2 = UserSgprs(4);
    switch (fixture.shape) {
    case Shape::RectList:
        in.rectList = 1;
        break;
    case Shape::Interlock1:
    case Shape::Interlock4:
        in.stage = static_cast<u8>(Gcn::Stage::Pixel);
        // PERSP_CENTER fills two VGPRs and the other five inputs one each, v0 to v6 in all, which
        // is why the interlock programs write v7 themselves.
        in.psInputEna = kPersCenter | kPosX | kPosY | kFrontFace | kSampleCoverage | kPosFixed;
        in.interlock = fixture.shape == Shape::Interlock1 ? 1 : 0x104; // 4 samples, MAX
        break;
    case Shape::Compute:
        in.stage = static_cast<u8>(Gcn::Stage::Compute);
        // Replaces the four user registers set above: with two, group x lands in s2 and group z in
        // s3, the registers the compute program reads.
        in.pgmRsrc2 = UserSgprs(2) | kTgidX | kTgidZ | kTidigOne;
        in.numThreads[0] = 64;
        in.numThreads[1] = 0; // a zero count means one thread
        break;
    default:
        break;
    }
    // Runs last because the analysis takes the stage and registers from the input.
    p.analysis = Gcn::Analyze(in);
    return p;
}

std::vector<SpvInst> ParseModule(const Gcn::Words& words) {
    std::vector<SpvInst> out;
    // A SPIR-V module starts with a five-word header, so callers that parse a bare section must
    // put five words in front of it.
    size_t i = 5;
    while (i < words.size()) {
        const u32 count = words[i] >> 16;
        // A zero count would never advance and an oversized one would read past the end. Either
        // ends the parse, keeping the instructions read so far.
        if (count == 0 || i + count > words.size()) {
            break;
        }
        SpvInst inst;
        inst.op = words[i] & 0xFFFF;
        inst.operands.assign(words.begin() + static_cast<long>(i) + 1, words.begin() + static_cast<long>(i + count));
        out.push_back(std::move(inst));
        i += count;
    }
    return out;
}

std::string Validate(const Gcn::Words& words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string message;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* text) {
        // Only the first message is kept.
        if (message.empty()) {
            message = text;
        }
    });
    spvtools::ValidatorOptions options;
    options.SetScalarBlockLayout(true);
    if (tools.Validate(words.data(), words.size(), options)) {
        return "";
    }
    // An empty string means valid, so a failure without a message still needs some text.
    return message.empty() ? "invalid" : message;
}

} // namespace GcnTest
