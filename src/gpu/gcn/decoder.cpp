// Turns the words of a GCN program (with its fetch shader spliced in at the call) into records.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "gpu/gcn/instruction.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {
namespace {

constexpr u32 Bits(u32 word, u32 hi, u32 lo) {
    return (word >> lo) & ((hi - lo == 31) ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1));
}

// How a first word is recognised: its bits from `shift` up equal `value`. Tested in order; the
// first match wins (SOPP, SOPC and SOP1 words also carry the SOPK prefix, and VOPC and VOP1 words
// the VOP2 one).
struct EncodingTest {
    u32 shift;
    u32 value;
    Encoding encoding;
    u8 vop3;
    u8 form; // which VALU form: 1 VOPC, 2 VOP1, 3 VOP2, 4 VOP3
};

constexpr std::array<EncodingTest, 16> kEncodingTests{{
    {23, 0x17F, Encoding::SOPP, 0, 0},
    {23, 0x17E, Encoding::SOPC, 0, 0},
    {23, 0x17D, Encoding::SOP1, 0, 0},
    {28, 0xB, Encoding::SOPK, 0, 0},
    {30, 0x2, Encoding::SOP2, 0, 0},
    {27, 0x18, Encoding::SMRD, 0, 0},
    {25, 0x3E, Encoding::VALU, 0, 1},
    {25, 0x3F, Encoding::VALU, 0, 2},
    {31, 0x0, Encoding::VALU, 0, 3},
    {26, 0x34, Encoding::VALU, 1, 4},
    {26, 0x32, Encoding::VINTRP, 0, 0},
    {26, 0x36, Encoding::DS, 0, 0},
    {26, 0x38, Encoding::MUBUF, 0, 0},
    {26, 0x3A, Encoding::MTBUF, 0, 0},
    {26, 0x3C, Encoding::MIMG, 0, 0},
    {26, 0x3E, Encoding::EXP, 0, 0},
}};

// The encodings whose records carry only the raw words: where their opcode sits (width 0: none)
// and their length.
struct RawEncoding {
    Encoding encoding;
    u32 shift, width, length;
};
constexpr std::array<RawEncoding, 6> kRawEncodings{{
    {Encoding::VINTRP, 16, 2, 1},
    {Encoding::DS, 18, 8, 2},
    {Encoding::MUBUF, 18, 7, 2},
    {Encoding::MTBUF, 16, 3, 2},
    {Encoding::MIMG, 18, 7, 2},
    {Encoding::EXP, 0, 0, 2},
}};

const EncodingTest* Recognise(u32 word) {
    for (const EncodingTest& t : kEncodingTests) {
        if ((word >> t.shift) == t.value) {
            return &t;
        }
    }
    return nullptr;
}

// VOP3 opcodes whose word 0 bits 14:8 hold a scalar destination instead of abs and clamp: the
// carry operations, v_div_scale and the 64-bit multiply-adds.
bool IsVop3b(u16 opcode) { return (OpcodeFlags(Encoding::VALU, opcode) & OpFlag::Sdst) != 0; }

// Fills `r` from its words; returns the instruction's length in words.
u32 Fill(Instruction& r, const EncodingTest& t) {
    const u32 w0 = r.word0;
    const u32 w1 = r.word1;
    // The literal is the word after the instruction's first; past the end it reads as 0.
    auto takeLiteral = [&](u32& len) {
        r.literal = r.word1;
        len = 2;
    };
    u32 len = 1;
    // The scalar ALU formats keep their sources in bits 7:0 and 15:8; either may be the literal.
    auto scalarSources = [&](bool two) {
        r.src0 = static_cast<u16>(Bits(w0, 7, 0));
        if (two) {
            r.src1 = static_cast<u16>(Bits(w0, 15, 8));
        }
        if (r.src0 == kLiteral || (two && r.src1 == kLiteral)) {
            takeLiteral(len);
        }
    };
    switch (t.encoding) {
    case Encoding::SOPP:
        r.opcode = static_cast<u16>(Bits(w0, 22, 16));
        r.literal = Bits(w0, 15, 0);
        break;
    case Encoding::SOPC:
        r.opcode = static_cast<u16>(Bits(w0, 22, 16));
        scalarSources(true);
        break;
    case Encoding::SOP1:
        r.opcode = static_cast<u16>(Bits(w0, 15, 8));
        r.dst = static_cast<u16>(Bits(w0, 22, 16));
        scalarSources(false);
        break;
    case Encoding::SOPK:
        r.opcode = static_cast<u16>(Bits(w0, 27, 23));
        r.dst = static_cast<u16>(Bits(w0, 22, 16));
        if ((OpcodeFlags(Encoding::SOPK, r.opcode) & OpFlag::Literal) != 0) { // s_setreg_imm32_b32
            takeLiteral(len);
        } else {
            r.literal = Bits(w0, 15, 0);
        }
        break;
    case Encoding::SOP2:
        r.opcode = static_cast<u16>(Bits(w0, 29, 23));
        r.dst = static_cast<u16>(Bits(w0, 22, 16));
        scalarSources(true);
        break;
    case Encoding::SMRD:
        r.opcode = static_cast<u16>(Bits(w0, 26, 22));
        r.dst = static_cast<u16>(Bits(w0, 21, 15));
        r.src0 = static_cast<u16>(2 * Bits(w0, 14, 9));
        r.src1 = static_cast<u16>(Bits(w0, 7, 0));
        r.imm = static_cast<u8>(Bits(w0, 8, 8));
        if (r.imm == 0 && r.src1 == kLiteral) {
            takeLiteral(len);
        }
        break;
    case Encoding::VALU:
        r.vop3 = t.vop3;
        if (t.form == 1) { // VOPC
            r.opcode = static_cast<u16>(Bits(w0, 24, 17));
            r.sdst = kVcc;
            r.src0 = static_cast<u16>(Bits(w0, 8, 0));
            r.src1 = static_cast<u16>(kVgprBase + Bits(w0, 16, 9));
            if (r.src0 == kLiteral) {
                takeLiteral(len);
            }
        } else if (t.form == 2) { // VOP1
            r.opcode = static_cast<u16>(kVop1Base + Bits(w0, 16, 9));
            r.dst = static_cast<u16>(Bits(w0, 24, 17));
            r.src0 = static_cast<u16>(Bits(w0, 8, 0));
            if (r.src0 == kLiteral) {
                takeLiteral(len);
            }
        } else if (t.form == 3) { // VOP2
            r.opcode = static_cast<u16>(kVop2Base + Bits(w0, 30, 25));
            r.dst = static_cast<u16>(Bits(w0, 24, 17));
            r.src0 = static_cast<u16>(Bits(w0, 8, 0));
            r.src1 = static_cast<u16>(kVgprBase + Bits(w0, 16, 9));
            const u32 flags = OpcodeFlags(Encoding::VALU, r.opcode);
            const auto op = static_cast<VectorOp>(r.opcode);
            if (op == VectorOp::CndmaskB32) { // selects by VCC
                r.src2 = kVcc;
            } else if (op == VectorOp::ReadlaneB32 || op == VectorOp::WritelaneB32) { // a scalar lane
                r.src1 = static_cast<u16>(Bits(w0, 16, 9));
            } else if ((flags & OpFlag::Carry) != 0) { // carry out (and in) through VCC
                r.sdst = kVcc;
                r.src2 = kVcc;
            }
            if ((flags & OpFlag::Literal) != 0) { // v_madmk_f32, v_madak_f32
                takeLiteral(len);
            } else if (r.src0 == kLiteral) {
                takeLiteral(len);
            }
        } else { // VOP3: always two words, never a literal
            r.opcode = static_cast<u16>(Bits(w0, 25, 17));
            r.dst = static_cast<u16>(Bits(w0, 7, 0));
            r.src0 = static_cast<u16>(Bits(w1, 8, 0));
            r.src1 = static_cast<u16>(Bits(w1, 17, 9));
            r.src2 = static_cast<u16>(Bits(w1, 26, 18));
            r.modifiers[1] = static_cast<u8>(Bits(w1, 31, 29));
            r.modifiers[3] = static_cast<u8>(Bits(w1, 28, 27));
            if (IsVop3b(r.opcode)) {
                r.sdst = static_cast<u16>(Bits(w0, 14, 8));
            } else {
                r.modifiers[0] = static_cast<u8>(Bits(w0, 10, 8));
                r.modifiers[2] = static_cast<u8>(Bits(w0, 11, 11));
                if (IsCompare(r.opcode)) {
                    r.sdst = r.dst;
                }
            }
            len = 2;
        }
        break;
    default:
        for (const RawEncoding& raw : kRawEncodings) {
            if (raw.encoding == t.encoding) {
                r.opcode = static_cast<u16>((w0 >> raw.shift) & ((1u << raw.width) - 1));
                len = raw.length;
            }
        }
        break;
    }
    return len;
}

} // namespace

bool IsBranch(const Instruction& inst) {
    return inst.encoding == static_cast<u8>(Encoding::SOPP) &&
           (OpcodeFlags(Encoding::SOPP, inst.opcode) & OpFlag::Branch) != 0;
}

bool IsEnd(const Instruction& inst) { return Is(inst, ProgramOp::Endpgm); }

std::string Decode(std::span<const u32> code, u32 pcBase, std::span<const u32> fetch,
                   std::vector<Instruction>& out) {
    const bool fetchMode = pcBase == kFetchPcBase;
    u32 furthest = 0;
    std::size_t i = 0;
    for (;;) {
        if (i >= code.size()) {
            return fetchMode ? "fetch shader without s_setpc_b64" : "program without s_endpgm";
        }
        Instruction r;
        r.pc = pcBase + static_cast<u32>(i);
        r.word0 = code[i];
        r.word1 = i + 1 < code.size() ? code[i + 1] : 0;
        const EncodingTest* t = Recognise(r.word0);
        if (t == nullptr) {
            return fmt::format("unknown encoding {:08x} at {:#x}", r.word0, r.pc);
        }
        r.encoding = static_cast<u8>(t->encoding);
        i += Fill(r, *t);

        if (Is(r, ScalarUnaryOp::SwappcB64) && !fetchMode) {
            if (fetch.empty()) {
                return "fetch shader missing";
            }
            std::string error = Decode(fetch, kFetchPcBase, {}, out);
            if (!error.empty()) {
                return "fetch: " + error;
            }
            continue;
        }
        if (Is(r, ScalarUnaryOp::SetpcB64) && fetchMode) { // returns from the fetch shader
            return {};
        }
        if (IsBranch(r)) {
            furthest = std::max(furthest, BranchTarget(r));
        }
        out.push_back(r);
        // An s_endpgm before a forward branch target is a side exit, not the end of the code.
        if (IsEnd(r) && r.pc >= furthest) {
            return {};
        }
    }
}

} // namespace Gcn
