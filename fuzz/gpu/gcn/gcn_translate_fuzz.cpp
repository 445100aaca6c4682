// Programs stitched from instructions the translation handles (moves, EXEC saves and restores,
// branches in both directions, buffer accesses, exports of the stage): whatever the analysis
// accepts becomes a module the validator accepts, structured or through the pc dispatch loop.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spirv-tools/libspirv.hpp>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/emitter.h"
#include "gpu/gcn/input.h"

namespace {

// Words made by the GCN assembler (llvm-mc-14 -mcpu=bonaire; see tests/gpu/gcn/gcn_words.txt).
constexpr u32 kLines[] = {
    0x7e0202f2, // v_mov_b32 v1, 1.0
    0x7e0202f4, // v_mov_b32 v1, 2.0
    0x7e020204, // v_mov_b32 v1, s4
    0xbeea0400, // s_mov_b64 vcc, s[0:1]
    0xbe8a047e, // s_mov_b64 s[10:11], exec
    0xbefe040a, // s_mov_b64 exec, s[10:11]
    0xbefe0300, // s_mov_b32 exec_lo, s0
    0xbe840380, // s_mov_b32 s4, 0
    0xbf810000, // s_endpgm
};
// Buffer accesses through the V# in s[0:3] (user data): stores, loads and atomics, whose
// guarded accesses open blocks (and inc its retry loop) of their own.
constexpr u32 kBufferLines[][2] = {
    {0xe0742000, 0x80000100}, // buffer_store_dwordx2 v[1:2], v0, s[0:3], 0 idxen
    {0xe0201000, 0x80000200}, // buffer_load_ubyte v2, v0, s[0:3], 0 offen
    {0xe0c84000, 0x80000100}, // buffer_atomic_add v1, off, s[0:3], 0 glc
    {0xe0601003, 0x80000100}, // buffer_store_byte v1, v0, s[0:3], 0 offen offset:3
    {0xe03c2000, 0x80000100}, // buffer_load_dwordx3 v[1:3], v0, s[0:3], 0 idxen
    {0xe0f04000, 0x80000100}, // buffer_atomic_inc v1, off, s[0:3], 0 glc
};
// SOPP branches with the offset taken from the input: s_branch, s_cbranch_scc0/scc1/vccz/vccnz/
// execz/execnz.
constexpr u32 kBranchOpcodes[] = {2, 4, 5, 6, 7, 8, 9};

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "gcn_translate_fuzz: %s\n", what.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    Gcn::Input input;
    input.stage = static_cast<u8>(data[0] % 3);
    input.rectList = input.stage == 0 && (data[0] & 4) ? 1 : 0;
    input.interlock = input.stage == 1 && (data[0] & 8) ? 1 + ((data[0] >> 4) & 3) : 0;
    input.pgmRsrc2 = 4 << 1;
    input.psInputEna = 0xF302;
    const bool pixel = input.stage == 1;
    std::vector<u32> code;
    for (std::size_t i = 1; i < size; ++i) {
        const u8 b = data[i];
        if (b < 0x70) {
            code.push_back(kLines[b % std::size(kLines)]);
        } else if (b < 0x80) {
            const u32(&line)[2] = kBufferLines[b % std::size(kBufferLines)];
            code.insert(code.end(), {line[0], line[1]});
        } else if (b < 0xE0) {
            // Offsets -8 .. 7 words.
            const u32 opcode = kBranchOpcodes[(b >> 4) % std::size(kBranchOpcodes)];
            const u32 offset = static_cast<u32>(static_cast<s32>(b & 0xF) - 8) & 0xFFFF;
            code.push_back(0xBF800000 | opcode << 16 | offset);
        } else if (pixel) {
            code.insert(code.end(), {0xf800180f, 0x07040302}); // exp mrt0 v2, v3, v4, v7 done vm
        } else if (input.stage == 0) {
            code.insert(code.end(), {0xf80008cf, 0x01010101}); // exp pos0 v1, v1, v1, v1 done
            code.insert(code.end(), {0xf800020f, 0x01010100}); // exp param0 v0, v1, v1, v1
        }
    }
    code.push_back(0xbf810000);
    input.code = code;
    const Gcn::Analysis analysis = Gcn::Analyze(input);
    if (!analysis.error.empty()) {
        return 0;
    }
    Gcn::Emitter emitter(analysis, input, {});
    emitter.DeclareStandard();
    Gcn::Words words;
    u64 mask = 0;
    const bool ok = emitter.BuildModule(words, mask);
    Check(ok == emitter.error.empty(), "the build's result disagrees with its error: " + emitter.error);
    if (!ok) {
        // Only an interlock shader without its colour export may fail here.
        Check(emitter.error == "interlock shader has no color export", "translation failed: " + emitter.error);
        return 0;
    }
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    spvtools::ValidatorOptions options;
    options.SetScalarBlockLayout(true);
    std::string message;
    tools.SetMessageConsumer([&message](spv_message_level_t, const char*, const spv_position_t&, const char* text) {
        message += text;
    });
    Check(tools.Validate(words.data(), words.size(), options), "invalid module: " + message);
    return 0;
}
