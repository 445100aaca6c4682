#pragma once
// The words around a game shader program as the platform's tools lay it out: the opening
// s_mov_b32 vcc_hi with the program's length, the footer signature behind the code, and the
// instruction-length walk that finds a vertex program's fetch-shader call. The draw path and the
// ahead-of-time build read programs with these, so both meet the same program.
#include <cstring>
#include <span>

#include "orbis/common/types.h"

namespace Gpu {

inline constexpr u32 kProgramHeader = 0xBEEB03FF;  // s_mov_b32 vcc_hi, <length in 8-byte units>
inline constexpr u32 kEndProgram = 0xBF810000;     // s_endpgm
inline constexpr u32 kFetchSearchDwords = 256;     // a fetch shader ends within this many words

// The footer opens with a seven-byte name and the version byte 7. Game files carry the bytes of
// kFooterSignature; the build's file readers also accept the name spelled as kFooterWord, so
// they never depend on which of the two a file was made with. The draw path, reading the game's
// own memory, recognises the bytes only.
inline constexpr u8 kFooterSignature[8] = {0x4F, 0x72, 0x62, 0x53, 0x68, 0x64, 0x72, 0x07};
inline constexpr u8 kFooterWord[8] = {'Z', 'u', 'r', 'A', 'd', 'u', 'r', 0x07};
inline constexpr u64 kFooterNameBytes = 7;

// Whether the seven bytes at `p` are the footer name as games carry it.
inline bool FooterSignatureAt(const u8* p) {
    return std::memcmp(p, kFooterSignature, kFooterNameBytes) == 0;
}
// Whether the seven name bytes at `p` open a footer, in either spelling.
inline bool FooterNameAt(const u8* p) {
    return std::memcmp(p, kFooterSignature, kFooterNameBytes) == 0 ||
           std::memcmp(p, kFooterWord, kFooterNameBytes) == 0;
}
// Whether the eight bytes at `p` are a footer name with version 7.
inline bool FooterAt(const u8* p) {
    return FooterNameAt(p) && p[kFooterNameBytes] == kFooterSignature[kFooterNameBytes];
}

// The length in bytes of the instruction whose first word is `w`: 4 or 8.
u32 InstructionBytes(u32 w);
// The user-data register the program's s_swappc_b64 calls through, or -1 (an s_endpgm first, or
// neither word before the end).
s32 FindFetchRegister(std::span<const u32> code);

} // namespace Gpu
