// What the vector ALU, interpolation and swizzle translation puts into the module: error texts,
// interpolation decorations and the swizzle's forms. Their results are run on the Vulkan device
// in device/valu_device_test.cpp.
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/gcn/emitter.h"
#include "translate_fixtures.h"
#include "words_table.h"

namespace {

using Gcn::Words;
using GcnTest::ParseModule;

// Outcome of one translation. A refusal is an ordinary value here: ok is false and error holds the
// text, so a test can expect the failure instead of being stopped by it.
struct Result {
    bool ok = false;
    Words words;
    std::string error;
};

// Assembles the lines for the stage, lets setup change the input, analyses it and emits the
// module. The emitter's return value becomes ok, while words and error are filled in by reference;
// the mask it also hands back is dropped.
Result Translate(Gcn::Stage stage, std::initializer_list<std::string> lines, const std::function<void(Gcn::Input&)>& setup = {}) {
    GcnTest::Prepared p = GcnTest::PrepareProgram(stage, lines);
    if (stage == Gcn::Stage::Compute) {
        p.input.numThreads[0] = 64;
    }
    // An empty std::function converts to false. Calling it anyway would throw
    // std::bad_function_call, so callers that need no changes skip this step.
    if (setup) {
        setup(p.input);
    }
    // The analysis has to come after the thread count and setup, because it is computed from the
    // input. EmitSpirv gets both, and they must describe the same program.
    p.analysis = Gcn::Analyze(p.input);
    Result r;
    u64 mask = 0;
    r.ok = Gcn::EmitSpirv(p.analysis, p.input, {}, r.words, mask, r.error, false);
    return r;
}

// True as soon as one instruction of the module has this opcode. It says nothing about how often
// it occurs or with which operands.
bool Has(const Words& words, u32 op) {
    for (const GcnTest::SpvInst& inst : ParseModule(words)) {
        if (inst.op == op) {
            return true;
        }
    }
    return false;
}

// Checks that an opcode without a lowering stops the translation with a text that gives the
// opcode's number and its position, rather than producing a module.
TEST(VectorAlu, UnsupportedOpcodesFailWithTheirTexts) {
    struct Case {
        const char* line;
        const char* error;
    };
    // The vopc numbers are hexadecimal, the valu and ds numbers decimal. The valu numbers follow
    // the VOP3 numbering, in which VOP2 opcodes start at 256 and VOP1 opcodes at 384:
    // v_cvt_f32_f64 is VOP1 opcode 15, so its text says 384 + 15 = 399, and v_cvt_pkaccum_u8_f32
    // is VOP2 opcode 44, so 300.
    const Case cases[] = {
        {"v_cmp_f_f64 vcc, v[0:1], v[2:3]", "vopc 0x20 at 0x1"},
        {"v_cmp_class_f64 vcc, v[0:1], v2", "vopc 0xa8 at 0x1"},
        {"v_cmp_lt_i64 vcc, v[0:1], v[2:3]", "vopc 0xa1 at 0x1"},
        {"v_cmpx_eq_u64 vcc, v[0:1], v[2:3]", "vopc 0xf2 at 0x1"},
        {"v_cmps_lt_f64 vcc, v[0:1], v[2:3]", "vopc 0x61 at 0x1"},
        {"v_cvt_f32_f64 v0, v[2:3]", "valu 399 at 0x1"},
        {"v_cvt_f64_f32 v[0:1], v1", "valu 400 at 0x1"},
        {"v_add_f64 v[0:1], v[2:3], v[4:5]", "valu 356 at 0x1"},
        {"v_cvt_pkaccum_u8_f32 v0, v1, v2", "valu 300 at 0x1"},
        {"v_div_scale_f32 v0, vcc, v1, v2, v3", "valu 365 at 0x1"},
        {"v_mad_u64_u32 v[0:1], s[0:1], v2, v3, v[4:5]", "valu 374 at 0x1"},
        {"v_lshl_b64 v[0:1], v[2:3], v4", "valu 353 at 0x1"},
        {"v_frexp_mant_f32 v0, v1", "valu 448 at 0x1"},
        {"v_movrels_b32 v0, v1", "valu 451 at 0x1"},
        {"ds_read_b32 v0, v1", "ds 54 at 0x1"},
        {"ds_write_b32 v1, v0", "ds 13 at 0x1"},
        {"ds_add_u32 v1, v0", "ds 0 at 0x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The leading v_mov_b32 takes one dword (1.0 is an inline constant), which puts the tested
        // instruction at dword 1. That is the 0x1 in the expected texts, and it shows that
        // positions count dwords, not bytes.
        const Result r = Translate(Gcn::Stage::Compute, {"v_mov_b32 v1, 1.0", c.line, "s_endpgm"});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
}

// The decorations of each attribute input, by its Location.
std::map<u32, std::set<u32>> AttributeDecorations(const Words& words) {
    // Filled for every decorated id first, because a SPIR-V module lists its decorations before
    // its variables. Only after the whole pass is it known which ids are inputs.
    std::map<u32, std::set<u32>> decorations;
    std::map<u32, u32> locations;
    std::set<u32> inputs;
    for (const GcnTest::SpvInst& inst : ParseModule(words)) {
        // The operands of OpDecorate are the target id, the decoration and then its literals.
        // Location always carries one literal, so operand 2 exists whenever operand 1 is Location.
        if (inst.op == spv::OpDecorate && inst.operands.size() >= 2) {
            decorations[inst.operands[0]].insert(inst.operands[1]);
            if (inst.operands[1] == spv::DecorationLocation) {
                // Built-in inputs have no Location and therefore never get into this map, which
                // keeps them out of the result.
                locations[inst.operands[0]] = inst.operands[2];
            }
        } else if (inst.op == spv::OpVariable && inst.operands.size() >= 3 && inst.operands[2] == spv::StorageClassInput) {
            // The operands of OpVariable are the result type, the result id and the storage class,
            // so operand 1 is the id that the decorations name.
            inputs.insert(inst.operands[1]);
        }
    }
    std::map<u32, std::set<u32>> out;
    for (const auto& [id, location] : locations) {
        // Colour outputs have locations too, and location 0 of an output would otherwise be mixed
        // up with location 0 of an input.
        if (inputs.contains(id)) {
            out[location] = decorations[id];
            // Location is already the key. Without it an input with plain perspective
            // interpolation at the centre is left with an empty set, but still has its entry, so a
            // test can tell it from an absent input.
            out[location].erase(spv::DecorationLocation);
        }
    }
    return out;
}

// The hardware loads the enabled barycentric pairs into consecutive registers, so which pair
// v_interp_p2 reads depends on the enable bits below it. The cases check that the translation
// works back from the register number to the kind of interpolation and decorates the input
// accordingly.
TEST(Interpolation, BarycentricRegistersChooseTheDecorations) {
    using D = std::set<u32>;
    struct Case {
        const char* name;
        // Bits 0 to 2 are perspective sample, centre and centroid, bit 3 the pull model, and bits
        // 4 to 6 linear sample, centre and centroid. Each takes two registers, except the pull
        // model with three. A nonzero addr decides the layout in place of ena.
        u32 ena, addr;
        std::vector<std::string> lines;
        std::map<u32, D> expected; // by location = attribute number
    };
    // With 0x22 the perspective centre is in v0-v1 and the linear centre in v2-v3, so reading v3
    // gives NoPerspective. With 0x48 the pull model fills v0-v2 and the linear centroid v3-v4, so
    // v4 gives NoPerspective and Centroid. With addr 0x10 the linear sample pair is in v0-v1; v3
    // then belongs to no pair and its attribute stays undecorated.
    const Case cases[] = {
        {"perspective and linear centre", 0x22, 0,
         {"v_interp_p2_f32 v4, v1, attr0.x", "v_interp_p2_f32 v5, v3, attr1.x"},
         {{0, D{}}, {1, D{spv::DecorationNoPerspective}}}},
        {"the first read decides", 0x7, 0,
         {"v_interp_p2_f32 v5, v4, attr1.x", "v_interp_p2_f32 v6, v2, attr1.y", "v_interp_p2_f32 v7, v0, attr2.x"},
         {{1, D{spv::DecorationCentroid}}, {2, D{spv::DecorationSample}}}},
        {"a flat read wins", 0x2, 0,
         {"v_interp_p1_f32 v4, v0, attr0.x", "v_interp_p2_f32 v4, v1, attr0.x", "v_interp_mov_f32 v5, p0, attr0.y"},
         {{0, D{spv::DecorationFlat}}}},
        {"the address register before the enable register", 0x2, 0x10,
         {"v_interp_p2_f32 v4, v1, attr0.x", "v_interp_p2_f32 v5, v3, attr1.x"},
         {{0, D{spv::DecorationNoPerspective, spv::DecorationSample}}, {1, D{}}}},
        {"linear centroid after the pull model", 0x48, 0,
         {"v_interp_p2_f32 v4, v4, attr0.x", "v_interp_p2_f32 v5, v1, attr1.x"},
         {{0, D{spv::DecorationNoPerspective, spv::DecorationCentroid}}, {1, D{}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = c.lines;
        // The export reads v4 to v7, the registers into which the cases interpolate.
        lines.push_back("exp mrt0 v4, v5, v6, v7 done vm");
        lines.push_back("s_endpgm");
        // Translate takes an initializer_list, whose length is fixed where it is written. The
        // lines here are in a vector, so the program is prepared empty and its code put together
        // below.
        GcnTest::Prepared p = GcnTest::PrepareProgram(Gcn::Stage::Pixel, {});
        p.code.clear();
        for (const std::string& line : lines) {
            const std::vector<u32> w = GcnTest::Words(line);
            p.code.insert(p.code.end(), w.begin(), w.end());
        }
        // Assigned only once p.code is complete, since inserting may move the vector's storage.
        p.input.code = p.code;
        p.input.psInputEna = c.ena;
        p.input.psInputAddr = c.addr;
        for (u32 a = 0; a < 32; ++a) {
            // Gives attribute a location a. That makes the keys of expected attribute numbers and
            // keeps two attributes from landing on one location.
            p.input.psInputCntl[a] = a;
        }
        p.analysis = Gcn::Analyze(p.input);
        Words words;
        u64 mask = 0;
        std::string error;
        ASSERT_TRUE(Gcn::EmitSpirv(p.analysis, p.input, {}, words, mask, error, false)) << error;
        EXPECT_EQ(AttributeDecorations(words), c.expected);
    }
}

TEST(Interpolation, DefaultValuesNeedNoInputAndAttributesShareTheirVariable) {
    // Attribute 0 takes a default value; attribute 1 is read twice from location 5 (the low five
    // bits of its control word) and takes the flat-shading bit.
    const Result r = Translate(Gcn::Stage::Pixel,
                               {"v_interp_p2_f32 v4, v1, attr0.x", "v_interp_p2_f32 v5, v1, attr1.x",
                                "v_interp_p2_f32 v6, v1, attr1.w", "exp mrt0 v4, v5, v6, v7 done vm", "s_endpgm"},
                               [](Gcn::Input& in) {
                                   // Enables the perspective centre pair alone, which puts it in
                                   // v0-v1; the lines read v1.
                                   in.psInputEna = 0x2;
                                   // The low five bits of 0x320 are 0. If the default value were
                                   // not honoured, an input at location 0 would turn up in the map
                                   // compared below.
                                   in.psInputCntl[0] = 0x320;
                                   // 0x405 is 0x400 + 5: location 5 and the flat-shading bit.
                                   in.psInputCntl[1] = 0x405;
                               });
    ASSERT_TRUE(r.ok) << r.error;
    const auto decorations = AttributeDecorations(r.words);
    // A single entry proves three things: attribute 0 made no input, both reads of attribute 1 use
    // location 5, and the flat bit of the control word counts even though the reads themselves are
    // v_interp_p2.
    EXPECT_EQ(decorations, (std::map<u32, std::set<u32>>{{5, {spv::DecorationFlat}}}));
}

TEST(Interpolation, TwoAttributesAtOneLocationFailTheTranslation) {
    // Each attribute is an input of its own, and Vulkan takes no two inputs at one location.
    const Result r = Translate(Gcn::Stage::Pixel,
                               {"v_interp_p2_f32 v4, v1, attr0.x", "v_interp_mov_f32 v6, p0, attr2.x",
                                "exp mrt0 v4, v5, v6, v7 done vm", "s_endpgm"},
                               [](Gcn::Input& in) {
                                   in.psInputEna = 0x2;
                                   // The control words of attributes 0 and 2 both name location 3.
                                   // The second attribute is read flat and the first is not, so
                                   // their inputs would also need different decorations.
                                   in.psInputCntl[0] = 3;
                                   in.psInputCntl[2] = 3;
                               });
    EXPECT_FALSE(r.ok);
    // Only the prefix is compared, so the test does not depend on the wording of what follows it.
    EXPECT_TRUE(r.error.starts_with("invalid module: ")) << r.error;
}

TEST(LaneSwizzle, QuadBroadcastOnlyInPixelShadersWithEqualSelectors) {
    struct Case {
        Gcn::Stage stage;
        const char* line;
        bool quad;
    };
    // Offsets with bit 15 set hold four 2-bit selectors, lane 0's lowest. 0xaa gives 2, 2, 2, 2, a
    // broadcast of lane 2; 0x1b gives 3, 2, 1, 0, which reverses the quad and cannot be a
    // broadcast. 0x41f has bit 15 clear and swaps neighbours (lane ^ 1), so it is a shuffle in a
    // pixel shader as well.
    const Case cases[] = {
        {Gcn::Stage::Pixel, "ds_swizzle_b32 v5, v9 offset:0x80aa", true},
        {Gcn::Stage::Compute, "ds_swizzle_b32 v5, v9 offset:0x80aa", false},
        {Gcn::Stage::Pixel, "ds_swizzle_b32 v5, v9 offset:0x801b", false},
        {Gcn::Stage::Pixel, "ds_swizzle_b32 v5, v9 offset:0x41f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Result r = Translate(c.stage, {c.line, "s_endpgm"});
        ASSERT_TRUE(r.ok) << r.error;
        // The two checks together demand exactly one of the two forms: a module with both, or with
        // neither, fails.
        EXPECT_EQ(Has(r.words, spv::OpGroupNonUniformQuadBroadcast), c.quad);
        EXPECT_EQ(Has(r.words, spv::OpGroupNonUniformShuffle), !c.quad);
    }
}

} // namespace

namespace {

// Every opcode with a lowering, in both stages that run vector code, makes a module the validator
// takes (EmitSpirv refuses one it does not).
TEST(VectorAlu, EveryLoweringValidates) {
    // Each line becomes a program of its own, so its source registers have not been written and
    // nothing reads its result. The test is about the module's validity; the values are not looked
    // at.
    const char* lines[] = {
        "v_cndmask_b32_e64 v0, v1, v2, s[0:1]", "v_readlane_b32 s0, v1, s2", "v_writelane_b32 v0, s1, 5",
        "v_add_f32_e64 v0, v1, v2", "v_sub_f32_e64 v0, v1, v2", "v_subrev_f32_e64 v0, v1, v2",
        "v_mac_legacy_f32_e64 v0, v1, v2", "v_mul_legacy_f32_e64 v0, v1, v2", "v_mul_f32_e64 v0, v1, v2",
        "v_mul_i32_i24_e64 v0, v1, v2", "v_mul_hi_i32_i24_e64 v0, v1, v2", "v_mul_u32_u24_e64 v0, v1, v2",
        "v_mul_hi_u32_u24_e64 v0, v1, v2", "v_min_legacy_f32_e64 v0, v1, v2", "v_max_legacy_f32_e64 v0, v1, v2",
        "v_min_f32_e64 v0, v1, v2", "v_max_f32_e64 v0, v1, v2", "v_min_i32_e64 v0, v1, v2", "v_max_i32_e64 v0, v1, v2",
        "v_min_u32_e64 v0, v1, v2", "v_max_u32_e64 v0, v1, v2", "v_lshr_b32_e64 v0, v1, v2", "v_lshrrev_b32_e64 v0, v1, v2",
        "v_ashr_i32_e64 v0, v1, v2", "v_ashrrev_i32_e64 v0, v1, v2", "v_lshl_b32_e64 v0, v1, v2",
        "v_lshlrev_b32_e64 v0, v1, v2", "v_and_b32_e64 v0, v1, v2", "v_or_b32_e64 v0, v1, v2", "v_xor_b32_e64 v0, v1, v2",
        "v_bfm_b32_e64 v0, v1, v2", "v_mac_f32_e64 v0, v1, v2", "v_madmk_f32 v4, v0, 0x40400000, v1",
        "v_madak_f32 v6, v0, v1, 0x40400000", "v_bcnt_u32_b32_e64 v0, v1, v2", "v_mbcnt_lo_u32_b32_e64 v0, v1, v2",
        "v_mbcnt_hi_u32_b32_e64 v0, v1, v2", "v_add_i32_e64 v0, s[0:1], v1, v2", "v_sub_i32_e64 v0, s[0:1], v1, v2",
        "v_subrev_i32_e64 v0, s[0:1], v1, v2", "v_addc_u32_e64 v0, s[0:1], v1, v2, s[2:3]",
        "v_subb_u32_e64 v0, s[0:1], v1, v2, s[2:3]", "v_subbrev_u32_e64 v0, s[0:1], v1, v2, s[2:3]",
        "v_ldexp_f32_e64 v0, v1, v2", "v_cvt_pknorm_i16_f32_e64 v0, v1, v2", "v_cvt_pknorm_u16_f32_e64 v0, v1, v2",
        "v_cvt_pkrtz_f16_f32_e64 v0, v1, v2", "v_cvt_pk_u16_u32_e64 v0, v1, v2", "v_cvt_pk_i16_i32_e64 v0, v1, v2",
        "v_mad_legacy_f32 v0, v1, v2, v3", "v_mad_f32 v0, v1, v2, v3", "v_mad_i32_i24 v0, v1, v2, v3",
        "v_mad_u32_u24 v0, v1, v2, v3", "v_cubeid_f32 v0, v1, v2, v3", "v_cubesc_f32 v0, v1, v2, v3",
        "v_cubetc_f32 v0, v1, v2, v3", "v_cubema_f32 v0, v1, v2, v3", "v_bfe_u32 v0, v1, v2, v3",
        "v_bfe_i32 v0, v1, v2, v3", "v_bfi_b32 v0, v1, v2, v3", "v_fma_f32 v0, v1, v2, v3",
        "v_alignbit_b32 v0, v1, v2, v3", "v_alignbyte_b32 v0, v1, v2, v3", "v_min3_f32 v0, v1, v2, v3",
        "v_min3_i32 v0, v1, v2, v3", "v_min3_u32 v0, v1, v2, v3", "v_max3_f32 v0, v1, v2, v3", "v_max3_i32 v0, v1, v2, v3",
        "v_max3_u32 v0, v1, v2, v3", "v_med3_f32 v0, v1, v2, v3", "v_med3_i32 v0, v1, v2, v3", "v_med3_u32 v0, v1, v2, v3",
        "v_sad_u32 v0, v1, v2, v3", "v_mul_lo_u32 v0, v1, v2", "v_mul_hi_u32 v0, v1, v2", "v_mul_lo_i32 v0, v1, v2",
        "v_mul_hi_i32 v0, v1, v2", "v_nop", "v_readfirstlane_b32 s0, v1", "v_cvt_f32_i32_e64 v0, v1",
        "v_cvt_f32_u32_e64 v0, v1", "v_cvt_u32_f32_e64 v0, v1", "v_cvt_i32_f32_e64 v0, v1", "v_cvt_f16_f32_e64 v0, v1",
        "v_cvt_f32_f16_e64 v0, v1", "v_cvt_rpi_i32_f32_e64 v0, v1", "v_cvt_flr_i32_f32_e64 v0, v1",
        "v_cvt_f32_ubyte1_e64 v0, v1", "v_cvt_f32_ubyte3_e64 v0, v1", "v_fract_f32_e64 v0, v1", "v_trunc_f32_e64 v0, v1",
        "v_ceil_f32_e64 v0, v1", "v_rndne_f32_e64 v0, v1", "v_floor_f32_e64 v0, v1", "v_exp_f32_e64 v0, v1",
        "v_log_clamp_f32_e64 v0, v1", "v_log_f32_e64 v0, v1", "v_rcp_clamp_f32_e64 v0, v1", "v_rcp_legacy_f32_e64 v0, v1",
        "v_rcp_f32_e64 v0, v1", "v_rcp_iflag_f32_e64 v0, v1", "v_rsq_clamp_f32_e64 v0, v1", "v_rsq_legacy_f32_e64 v0, v1",
        "v_rsq_f32_e64 v0, v1", "v_sqrt_f32_e64 v0, v1", "v_sin_f32_e64 v0, v1", "v_cos_f32_e64 v0, v1",
        "v_not_b32_e64 v0, v1", "v_bfrev_b32_e64 v0, v1", "v_ffbh_u32_e64 v0, v1", "v_ffbl_b32_e64 v0, v1",
        "v_ffbh_i32_e64 v0, v1", "v_cmp_class_f32_e64 s[0:1], v1, v2", "v_cmpx_le_i32_e64 s[0:1], v1, v2",
        "v_cmpsx_nlg_f32_e64 s[0:1], -v1, |v2|", "v_cmp_ge_u32_e64 s[0:1], v1, v2",
    };
    for (const char* line : lines) {
        // The stage can change a lowering, as the quad broadcast does, so a module that is valid
        // for one stage proves nothing about the other.
        for (Gcn::Stage stage : {Gcn::Stage::Compute, Gcn::Stage::Pixel}) {
            SCOPED_TRACE(fmt::format("{} in stage {}", line, static_cast<int>(stage)));
            const Result r = Translate(stage, {line, "s_endpgm"});
            // An expectation rather than an assertion, so that one bad opcode does not hide those
            // after it.
            EXPECT_TRUE(r.ok) << r.error;
        }
    }
}

} // namespace

namespace {

// Stores to a variable in a module's body.
u32 StoresTo(const Words& words, u32 variable) {
    u32 n = 0;
    for (const GcnTest::SpvInst& inst : ParseModule(words)) {
        // Operand 0 of OpStore is the pointer. Only stores straight to the variable count; one
        // through an access chain would name a different id.
        n += inst.op == spv::OpStore && !inst.operands.empty() && inst.operands[0] == variable ? 1 : 0;
    }
    return n;
}

// A compare whose result is only used lane by lane can stay a bool, without a mask being built and
// stored. The number of stores to VCC's low word shows whether that happened.
TEST(VectorAlu, LaneOnlyCompareStoresNoMask) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        u32 vccStores; // of VCC's low word
    };
    // Each case ends with a compare that s_mov_b64 reads as a scalar, which accounts for one
    // store. The count is therefore 1 when the first instruction keeps its bool and 2 when it
    // stores its mask as well.
    const Case cases[] = {
        // VCC is read only by v_cndmask and then written again: the first compare keeps its bool.
        {"read lane by lane", {"v_cmp_lt_i32 vcc, v0, v1", "v_cndmask_b32 v4, 0, v8, vcc", "v_cmp_eq_u32 vcc, v0, v0", "s_mov_b64 s[0:1], vcc"}, 1},
        {"read as a scalar", {"v_cmp_lt_i32 vcc, v0, v1", "s_mov_b64 s[0:1], vcc", "v_cmp_eq_u32 vcc, v0, v0", "s_mov_b64 s[0:1], vcc"}, 2},
        // Carries are stored whatever follows.
        {"carry out", {"v_add_i32 v4, vcc, v0, v1", "v_cndmask_b32 v5, 0, v8, vcc", "v_cmp_eq_u32 vcc, v0, v0", "s_mov_b64 s[0:1], vcc"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GcnTest::Prepared p = GcnTest::PrepareProgram(Gcn::Stage::Compute, {});
        p.code.clear();
        std::vector<std::string> lines = c.lines;
        lines.push_back("s_endpgm");
        for (const std::string& line : lines) {
            const std::vector<u32> w = GcnTest::Words(line);
            p.code.insert(p.code.end(), w.begin(), w.end());
        }
        p.input.code = p.code;
        p.analysis = Gcn::Analyze(p.input);
        // The emitter is driven directly because the id of the VCC variable is needed afterwards,
        // and EmitSpirv hands back no ids.
        Gcn::Emitter e(p.analysis, p.input, {});
        e.DeclareStandard();
        Words words;
        u64 mask = 0;
        ASSERT_TRUE(e.BuildModule(words, mask)) << e.error;
        // EmitSpirv, which refuses invalid modules, is bypassed here, so the test validates the
        // module itself.
        EXPECT_EQ(GcnTest::Validate(words), "");
        EXPECT_EQ(StoresTo(words, e.ids.vccLo), c.vccStores);
    }
}

// Random programs of the vector lines of the words table, EXEC writes among them, always make a
// module the validator takes, or fail with one of the translation's own texts.
TEST(VectorAlu, RandomProgramsTranslateIntoValidModules) {
    // The scan below takes only lines that start with v_ or ds_, so the scalar writes of EXEC have
    // to be put in by hand.
    std::vector<std::string> pool = {"s_mov_b64 exec, -1", "s_and_saveexec_b64 s[10:11], vcc", "v_cmpx_gt_u32 vcc, 4, v4"};
    bool inSection = false;
    std::ifstream in(std::string(ZEPH_SOURCE_DIR) + "/tests/gpu/gcn/gcn_words.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("# Lines of the vector ALU")) {
            // Never cleared again: vector lines under any later heading join the pool too.
            inSection = true;
            continue;
        }
        const auto a = line.find(';');
        const auto b = line.find(';', a + 1);
        if (!inSection || line.empty() || line[0] == '#' || a == std::string::npos || b == std::string::npos) {
            continue;
        }
        std::string text = line.substr(a + 1, b - a - 1);
        // Words compares the whole text, so the blanks around the column must go: from "; v_nop ;"
        // the pool gets "v_nop".
        text = text.substr(text.find_first_not_of(' '));
        text = text.substr(0, text.find_last_not_of(' ') + 1);
        if (text.starts_with("v_") || text.starts_with("ds_")) {
            pool.push_back(text);
        }
    }
    // An unreadable table or a changed heading would leave just the three lines above, and the
    // test would pass while covering next to nothing.
    ASSERT_GT(pool.size(), 100u);
    // A fixed seed and a plain remainder give the same picks on every run and with every standard
    // library. Adding rows to the table changes the pool's size, and with it the programs.
    std::mt19937 random(28);
    for (int program = 0; program < 150; ++program) {
        const bool pixel = program % 2 == 0;
        std::vector<u32> code;
        std::string listing;
        for (int i = 0; i < 14; ++i) {
            const std::string& pick = pool[random() % pool.size()];
            const std::vector<u32> w = GcnTest::Words(pick);
            code.insert(code.end(), w.begin(), w.end());
            listing += pick + "\n";
        }
        // Only pixel programs get the export, but both kinds must end with s_endpgm.
        for (const char* end : {"exp mrt0 v4, v5, v6, v7 done vm", "s_endpgm"}) {
            if (pixel || std::string_view(end) == "s_endpgm") {
                const std::vector<u32> w = GcnTest::Words(end);
                code.insert(code.end(), w.begin(), w.end());
            }
        }
        // A failure prints the whole program, which can then be turned into a test of its own.
        SCOPED_TRACE(listing);
        Gcn::Input input;
        input.stage = static_cast<u8>(pixel ? Gcn::Stage::Pixel : Gcn::Stage::Compute);
        input.code = code;
        // The same layout as in the first interpolation case: the perspective centre in v0-v1 and
        // the linear centre in v2-v3.
        input.psInputEna = 0x22;
        // One location per attribute: two attributes at one location make a module the validator
        // refuses (Vulkan has no two inputs at one location), which the translation reports.
        for (u32 a = 0; a < 32; ++a) {
            input.psInputCntl[a] = a;
        }
        input.colFormat = 9;
        input.targetClass[0] = 1;
        input.numThreads[0] = 64;
        const Gcn::Analysis analysis = Gcn::Analyze(input);
        Words words;
        u64 mask = 0;
        std::string error;
        if (!Gcn::EmitSpirv(analysis, input, {}, words, mask, error, false)) {
            // Refusing an opcode is allowed, since the pool may hold some without a lowering. A
            // text that starts with "invalid module: " matches none of these prefixes, so a broken
            // module still fails the test.
            EXPECT_TRUE(error.starts_with("vopc ") || error.starts_with("valu ") || error.starts_with("ds ")) << error;
        }
    }
}

} // namespace
