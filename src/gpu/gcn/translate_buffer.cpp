// Buffer memory (MUBUF, MTBUF): dword and typed loads and typed stores through a buffer
// descriptor (V#) held in four scalar registers. Only the V#'s base, stride and record count are
// read at run time; its format word is known at translation time.
#include <algorithm>

#include <fmt/format.h>

#include "gpu/gcn/buffer_formats.h"
#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

// The GPU mirror holds guest addresses below 32 GiB. An access reaching past it would touch device
// memory outside the mirror, so it counts as out of range: a load reads 0, a store is dropped.
constexpr u64 kGuestMemoryEnd = 32ull << 30;

constexpr u32 kMtbufSelects = 4 | 5 << 3 | 6 << 6 | 7 << 9; // X, Y, Z, W in order

struct BufferAccess {
    u32 stride = 0, records = 0, index = 0, offset = 0;
    u32 outOfRange = 0; // bool: the descriptor's bound or the mirror's end
    u32 address = 0;    // u64 guest address of the element
};

struct Format {
    u32 data = 0, number = 0, selects = kMtbufSelects;
};

} // namespace

void Emitter::EmitBufferMemory(const Instruction& inst) {
    const bool mtbuf = inst.encoding == static_cast<u8>(Encoding::MTBUF);
    const u32 op = inst.opcode;
    const bool formatOp = HasFlag(inst, OpFlag::Format);
    const bool formatLoad = formatOp && !HasFlag(inst, OpFlag::Store);
    const bool formatStore = formatOp && HasFlag(inst, OpFlag::Store);
    const bool dwordLoad = HasFlag(inst, OpFlag::Dword);
    if (!formatLoad && !formatStore && !dwordLoad) {
        SetError(FormatError("buffer op {} at {:#x}", op, inst.pc));
        return;
    }
    // buffer_load_dword, _dwordx2, _dwordx4, _dwordx3; the format forms' low two opcode bits are
    // their component count less one.
    static constexpr u32 kDwordCounts[4] = {1, 2, 4, 3};
    const u32 count = dwordLoad ? kDwordCounts[op - Op(BufferOp::LoadDword)] : (op & 3) + 1;

    Format format;
    if (formatLoad || formatStore) {
        if (mtbuf) {
            format.data = (inst.word0 >> 19) & 15;
            format.number = (inst.word0 >> 23) & 7;
        } else {
            const size_t at = analysis.resources.size() + static_cast<size_t>(inst.resource);
            if (inst.resource < 0 || at >= slots.size() || slots[at].hasFormat == 0) {
                SetError(fmt::format("format load or store without a known V# format at {:#x}", inst.pc));
                return;
            }
            format.data = slots[at].dataFormat & 15;
            format.number = slots[at].numFormat & 7;
            format.selects = slots[at].swizzle & 0xFFF;
        }
    }

    const u32 vaddr = inst.word1 & 0xFF;
    const u32 vdata = (inst.word1 >> 8) & 0xFF;
    const bool offen = (inst.word0 >> 12) & 1;
    const bool idxen = (inst.word0 >> 13) & 1;
    // Store data is read before any branch.
    u32 data[4] = {};
    if (formatStore) {
        for (u32 i = 0; i < count; ++i) {
            data[i] = LoadVgpr(vdata + i);
        }
    }

    BufferAccess a;
    a.index = idxen ? LoadVgpr(vaddr) : ConstU(0);
    const u32 voffset = offen ? LoadVgpr(vaddr + (idxen ? 1 : 0)) : ConstU(0);
    const u32 soffset = ReadOperand(inst.word1 >> 24, static_cast<u32>(inst.literal));
    a.offset = EmitIAdd(EmitIAdd(ConstU(inst.word0 & 0xFFF), soffset), voffset);
    const u32 s = ((inst.word1 >> 16) & 31) * 4;
    const u32 dword0 = EmitLoadU32(SgprVariable(s));
    const u32 dword1 = EmitLoadU32(SgprVariable(s + 1));
    a.records = EmitLoadU32(SgprVariable(s + 2));
    a.stride = EmitAndConstant(EmitShiftRightConstant(dword1, 16), 0x3FFF);
    const u32 structured = EmitNonZero(a.stride);
    const u32 beyondRecords =
        EmitSelectTyped(ids.boolType, structured, EmitBinaryBool(spv::OpUGreaterThanEqual, a.index, a.records),
                        EmitBinaryBool(spv::OpUGreaterThanEqual, a.offset, a.records));
    const u32 scaled = EmitBinaryU64(spv::OpIMul, EmitUConvertU64(a.index), EmitUConvertU64(a.stride));
    a.address = EmitBinaryU64(spv::OpIAdd, EmitBinaryU64(spv::OpIAdd, EmitAddress48(dword0, dword1), scaled),
                              EmitUConvertU64(a.offset));
    u32 bytes = 4 * count;
    if (!dwordLoad) {
        bytes = std::max(4u, 4 * BufferLayout(format.data).dwords);
    }
    const u32 pastMirror =
        EmitBinaryBool(spv::OpUGreaterThan, a.address, ConstantU64(kGuestMemoryEnd - bytes));
    a.outOfRange = EmitLogicalOr(beyondRecords, pastMirror);

    if (formatStore) {
        const IfLabels labels = EmitIf(EmitLogicalAnd(LaneActiveValue(), EmitLogicalNot(a.outOfRange)), false);
        switch (format.data) {
        case 4:
        case 11:
        case 13:
        case 14: {
            const u32 n = std::min(BufferLayout(format.data).dwords, count);
            for (u32 i = 0; i < n; ++i) {
                const u32 at = i == 0 ? a.address : EmitAddOffset(a.address, 4 * i);
                EmitStoreDword(at, EncodeField(data[i], 32, format.number));
            }
            break;
        }
        case 12: {
            const std::span<const BufferField> halves(BufferLayout(5).fields, 2);
            EmitPackedStore(a.address, halves, 0, format.number, data, count);
            EmitPackedStore(EmitAddOffset(a.address, 4), halves, 2, format.number, data, count);
            break;
        }
        case 1:
        case 2:
        case 3:
        case 5:
        case 8:
        case 9:
        case 10: {
            const BufferFormatLayout& layout = BufferLayout(format.data);
            EmitPackedStore(a.address, std::span<const BufferField>(layout.fields, layout.components), 0,
                            format.number, data, count);
            break;
        }
        default:
            SetError(fmt::format("store of buffer format {}", format.data));
            break;
        }
        CloseIf(labels);
        return;
    }

    // Loads run in every lane; an out-of-range lane reads zeros and touches no memory.
    if (uvec3Type == 0) {
        uvec3Type = DeclareType(spv::OpTypeVector, {ids.uintType, 3});
    }
    const u32 width = formatLoad ? 4 : count;
    const u32 type = width == 1 ? ids.uintType : width == 2 ? ids.uvec2 : width == 3 ? uvec3Type : ids.uvec4;
    u32 zero = ConstU(0);
    if (width > 1) {
        const u32 z = zero;
        zero = width == 2   ? Emit(spv::OpCompositeConstruct, type, {z, z})
               : width == 3 ? Emit(spv::OpCompositeConstruct, type, {z, z, z})
                            : Emit(spv::OpCompositeConstruct, type, {z, z, z, z});
    }
    const u32 before = spirv.CurrentLabel();
    const IfLabels labels = EmitIf(EmitLogicalNot(a.outOfRange), false);
    u32 loaded = 0;
    if (formatLoad) {
        loaded = EmitTypedLoad(a.address, format.data, format.number);
    } else if (count == 1) {
        loaded = EmitLoadDword(a.address);
    } else {
        u32 parts[4] = {};
        EmitLoadDwords(a.address, count, parts);
        loaded = count == 2   ? Emit(spv::OpCompositeConstruct, type, {parts[0], parts[1]})
                 : count == 3 ? Emit(spv::OpCompositeConstruct, type, {parts[0], parts[1], parts[2]})
                              : Emit(spv::OpCompositeConstruct, type, {parts[0], parts[1], parts[2], parts[3]});
    }
    const u32 loadedBlock = spirv.CurrentLabel();
    CloseIf(labels);
    const u32 value = Emit(spv::OpPhi, type, {loaded, loadedBlock, zero, before});

    if (formatLoad) {
        const u32 one = ConstU(BufferFormatOne(format.number));
        u32 out[4];
        for (u32 c = 0; c < 4; ++c) {
            const u32 select = (format.selects >> (3 * c)) & 7;
            out[c] = select >= 4 ? EmitExtract(ids.uintType, value, select - 4) : select == 1 ? one : ConstU(0);
        }
        for (u32 j = 0; j < count; ++j) {
            WriteVgpr(vdata + j, out[j]);
        }
        return;
    }
    if (count == 1) {
        WriteVgpr(vdata, value);
        return;
    }
    // In a raw buffer each further dword is bounded by the record count on its own.
    for (u32 j = 0; j < count; ++j) {
        u32 c = EmitExtract(ids.uintType, value, j);
        if (j >= 1) {
            const u32 inside = EmitBinaryBool(spv::OpULessThan, EmitIAdd(a.offset, ConstU(4 * j)), a.records);
            c = EmitSelectU32(EmitLogicalOr(structured, inside), c, ConstU(0));
        }
        WriteVgpr(vdata + j, c);
    }
}

} // namespace Gcn
