// Reading guest programs: header, footer, the fetch-shader call and the fetch shader.
#include "gpu/vulkan/stages/program.h"

#include <cstring>

#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace Gpu {

namespace {
// The seven bytes that open the footer behind a program of the game's shader binaries.
constexpr u8 kFooterSignature[7] = {0x4F, 0x72, 0x62, 0x53, 0x68, 0x64, 0x72};
constexpr u64 kFooterBytes = 24;

const u8* Read(const CpuRead& read, u64 address, u64 length) {
    if (read.read == nullptr || address + length < address) {
        return nullptr;
    }
    return static_cast<const u8*>(read(reinterpret_cast<const void*>(address), length));
}

// Which scalar encodings can announce a literal, and in which source fields. SOPK and SOPP carry
// a 16-bit immediate where the others have their sources, so 0xFF there (s_movk_i32 -1, a
// backward branch) is data, never a literal marker.
bool ScalarLiteral(u32 w) {
    const u32 top9 = w >> 23;
    const bool src0 = (w & 0xFF) == 0xFF;
    const bool src1 = ((w >> 8) & 0xFF) == 0xFF;
    if (top9 == 0x17F) { // SOPP
        return false;
    }
    if (top9 == 0x17E) { // SOPC
        return src0 || src1;
    }
    if (top9 == 0x17D) { // SOP1
        return src0;
    }
    if ((w >> 28) == 0xB) { // SOPK
        return false;
    }
    return src0 || src1; // SOP2
}
} // namespace

u32 InstructionBytes(u32 w) {
    const u32 encoding = w & 0xF4000000;
    if (encoding == 0xD0000000 || encoding == 0xE0000000 || encoding == 0xF0000000) {
        return 8;
    }
    const bool scalar = w >= 0x80000000 && w <= 0xBFFFFFFF;
    const bool literal = scalar ? ScalarLiteral(w) : (w & 0x1FF) == 0xFF;
    return literal ? 8 : 4;
}

s32 FindFetchRegister(std::span<const u32> code) {
    for (size_t i = 0; i < code.size();) {
        const u32 w = code[i];
        if (w == kEndProgram) {
            break;
        }
        if ((w & 0xFF80FF00) == 0xBE802100) { // s_swappc_b64
            return static_cast<s32>(w & 0xFF);
        }
        i += InstructionBytes(w) / 4;
    }
    return -1;
}

ProgramCode ReadProgram(const CpuRead& read, u64 address, bool vertex) {
    ProgramCode out;
    const u8* head = Read(read, address, 8);
    if (head == nullptr) {
        return out;
    }
    u32 words[2];
    std::memcpy(words, head, 8);
    if (words[0] != kProgramHeader) {
        return out;
    }
    const u64 bytes = u64{words[1]} * 8 + 8;
    const u8* code = Read(read, address, bytes);
    if (code == nullptr) {
        return out;
    }
    out.code = reinterpret_cast<const u32*>(code);
    out.dwords = bytes / 4;
    out.codeHash = Zeph::PieceHash::Hash64(code, bytes);
    if (const u8* footer = Read(read, address + bytes, kFooterBytes);
        footer != nullptr && std::memcmp(footer, kFooterSignature, sizeof(kFooterSignature)) == 0) {
        std::memcpy(&out.footerHash, footer + 16, 8);
    }
    if (vertex) {
        out.fetchRegister = FindFetchRegister({out.code, out.dwords});
    }
    return out;
}

std::span<const u32> ReadFetchShader(const CpuRead& read, u64 address) {
    for (u32 i = 0; i < kFetchSearchDwords; ++i) {
        const u8* word = Read(read, address + 4ull * i, 4);
        if (word == nullptr) {
            return {};
        }
        u32 w;
        std::memcpy(&w, word, 4);
        if ((w & 0xFF80FF00) == 0xBE802000) { // s_setpc_b64
            const u8* all = Read(read, address, 4ull * (i + 1));
            return all == nullptr ? std::span<const u32>{}
                                  : std::span<const u32>{reinterpret_cast<const u32*>(all), i + 1};
        }
    }
    return {};
}

} // namespace Gpu
