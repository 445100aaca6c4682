// Reading guest programs: header, footer, the fetch-shader call and the fetch shader.
#include "gpu/vulkan/stages/program.h"

#include <cstring>

#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace Gpu {

namespace {
constexpr u64 kFooterBytes = 24;

const u8* Read(const CpuRead& read, u64 address, u64 length) {
    if (read.read == nullptr || address + length < address) {
        return nullptr;
    }
    return static_cast<const u8*>(read(reinterpret_cast<const void*>(address), length));
}
} // namespace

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
        footer != nullptr && FooterSignatureAt(footer)) {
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
