#include "gpu/gcn/program_words.h"

namespace Gpu {

namespace {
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

} // namespace Gpu
