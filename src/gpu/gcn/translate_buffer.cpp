// Buffer memory (MUBUF, MTBUF): typed loads and stores, untyped dword, byte and short loads and
// stores, and 32-bit atomics through a buffer descriptor (V#) held in four scalar registers. Only
// the V#'s base, stride and record count are read at run time; its format word is known at
// translation time.
#include <algorithm>

#include <fmt/format.h>
#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/buffer_formats.h"
#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

// The GPU mirror holds guest addresses below 32 GiB. An access reaching past it would touch device
// memory outside the mirror, so it counts as out of range: a load reads 0, a store is dropped.
constexpr u64 kGuestMemoryEnd = 32ull << 30;

constexpr u32 kMtbufSelects = 4 | 5 << 3 | 6 << 6 | 7 << 9; // X, Y, Z, W in order

constexpr u32 kScopeDevice = 1;

// _dword, _dwordx2, _dwordx4, _dwordx3 by the low two opcode bits of the untyped loads and stores;
// the format forms' low two opcode bits are their component count less one.
constexpr u32 kDwordCounts[4] = {1, 2, 4, 3};

struct BufferAccess {
    u32 stride = 0, records = 0, index = 0, offset = 0;
    u32 structured = 0; // bool: stride != 0
    u32 outOfRange = 0; // bool: the descriptor's bound or the mirror's end
    u32 address = 0;    // u64 guest address of the element
};

struct Format {
    u32 data = 0, number = 0, selects = kMtbufSelects;
};

// The address of the element and its range check, for an access of `bytes` from the element's
// offset. A structured buffer (stride != 0) is bounded by its index, a raw one by its offset.
BufferAccess EmitAccess(Emitter& e, const Instruction& inst, u32 bytes) {
    const u32 vaddr = inst.word1 & 0xFF;
    const bool offen = (inst.word0 >> 12) & 1;
    const bool idxen = (inst.word0 >> 13) & 1;
    BufferAccess a;
    a.index = idxen ? e.LoadVgpr(vaddr) : e.ConstU(0);
    const u32 voffset = offen ? e.LoadVgpr(vaddr + (idxen ? 1 : 0)) : e.ConstU(0);
    const u32 soffset = e.ReadOperand(inst.word1 >> 24, static_cast<u32>(inst.literal));
    a.offset = e.EmitIAdd(e.EmitIAdd(e.ConstU(inst.word0 & 0xFFF), soffset), voffset);
    const u32 s = ((inst.word1 >> 16) & 31) * 4;
    const u32 dword0 = e.EmitLoadU32(e.SgprVariable(s));
    const u32 dword1 = e.EmitLoadU32(e.SgprVariable(s + 1));
    a.records = e.EmitLoadU32(e.SgprVariable(s + 2));
    a.stride = e.EmitAndConstant(e.EmitShiftRightConstant(dword1, 16), 0x3FFF);
    a.structured = e.EmitNonZero(a.stride);
    const u32 beyondRecords = e.EmitSelectTyped(e.ids.boolType, a.structured,
                                                e.EmitBinaryBool(spv::OpUGreaterThanEqual, a.index, a.records),
                                                e.EmitBinaryBool(spv::OpUGreaterThanEqual, a.offset, a.records));
    const u32 scaled = e.EmitBinaryU64(spv::OpIMul, e.EmitUConvertU64(a.index), e.EmitUConvertU64(a.stride));
    a.address = e.EmitBinaryU64(spv::OpIAdd, e.EmitBinaryU64(spv::OpIAdd, e.EmitAddress48(dword0, dword1), scaled),
                                e.EmitUConvertU64(a.offset));
    const u32 pastMirror =
        e.EmitBinaryBool(spv::OpUGreaterThan, a.address, e.ConstantU64(kGuestMemoryEnd - bytes));
    a.outOfRange = e.EmitLogicalOr(beyondRecords, pastMirror);
    return a;
}

// In a raw buffer each further dword of a multi-dword access is bounded by the record count on
// its own; a structured buffer's element is in range as a whole.
u32 EmitDwordInRange(Emitter& e, const BufferAccess& a, u32 j) {
    const u32 inside = e.EmitBinaryBool(spv::OpULessThan, e.EmitIAdd(a.offset, e.ConstU(4 * j)), a.records);
    return e.EmitLogicalOr(a.structured, inside);
}

// The zero of a load's result: u32, or uvec2-4.
u32 ZeroOf(Emitter& e, u32 type, u32 width) {
    const u32 z = e.ConstU(0);
    return width == 1   ? z
           : width == 2 ? e.Emit(spv::OpCompositeConstruct, type, {z, z})
           : width == 3 ? e.Emit(spv::OpCompositeConstruct, type, {z, z, z})
                        : e.Emit(spv::OpCompositeConstruct, type, {z, z, z, z});
}

// A byte or short load (opcodes 8-11) of the element at the address, zero- or sign-extended. A
// short is taken at the even address at or below the given one, as EmitLoadHalf does.
u32 EmitNarrowLoad(Emitter& e, u32 op, u32 address) {
    const bool isShort = op >= Op(BufferOp::LoadUshort);
    const bool isSigned = op == Op(BufferOp::LoadSbyte) || op == Op(BufferOp::LoadSshort);
    u32 value = 0;
    if (isShort) {
        value = e.EmitLoadHalf(address);
    } else {
        const u32 aligned = e.EmitBinaryU64(spv::OpBitwiseAnd, address, e.ConstantU64(~u64{3}));
        const u32 shift = e.EmitShiftLeftConstant(e.EmitAndConstant(e.EmitUConvertU32(address), 3), 3);
        value = e.EmitAndConstant(e.EmitShiftRightLogical(e.EmitLoadDword(aligned), shift), 0xFF);
    }
    if (!isSigned) {
        return value;
    }
    const u32 up = isShort ? 16 : 24;
    return e.EmitShiftRightArithmetic(e.EmitShiftLeftConstant(value, up), e.ConstU(up));
}

// The SPIR-V atomic of each 32-bit buffer atomic that has one. inc and dec, which wrap at the
// register's value, and the float forms are compare-exchange loops instead (EmitAtomicLoop).
struct AtomicRow {
    BufferOp op;
    u32 spirv;
};
constexpr AtomicRow kAtomics[] = {
    {BufferOp::AtomicSwap, spv::OpAtomicExchange}, {BufferOp::AtomicCmpswap, spv::OpAtomicCompareExchange},
    {BufferOp::AtomicAdd, spv::OpAtomicIAdd},      {BufferOp::AtomicSub, spv::OpAtomicISub},
    {BufferOp::AtomicSmin, spv::OpAtomicSMin},     {BufferOp::AtomicUmin, spv::OpAtomicUMin},
    {BufferOp::AtomicSmax, spv::OpAtomicSMax},     {BufferOp::AtomicUmax, spv::OpAtomicUMax},
    {BufferOp::AtomicAnd, spv::OpAtomicAnd},       {BufferOp::AtomicOr, spv::OpAtomicOr},
    {BufferOp::AtomicXor, spv::OpAtomicXor},
};

bool LoopAtomic(u32 op) {
    return op == Op(BufferOp::AtomicInc) || op == Op(BufferOp::AtomicDec) || op == Op(BufferOp::AtomicFcmpswap) ||
           op == Op(BufferOp::AtomicFmin) || op == Op(BufferOp::AtomicFmax);
}

// Replaces the u32 at the pointer by next(its value), retried until the dword still holds the
// value the new one was computed from; returns that value.
template <typename Next>
u32 EmitAtomicLoop(Emitter& e, u32 pointer, Next next) {
    const u32 scope = e.ConstU(kScopeDevice);
    const u32 relaxed = e.ConstU(0);
    const u32 seen = e.FunctionVariable(e.ids.ptrFunctionUint, e.ConstU(0));
    e.EmitStore(seen, e.Emit(spv::OpAtomicLoad, e.ids.uintType, {pointer, scope, relaxed}));
    const u32 header = e.NewId(), body = e.NewId(), continueLabel = e.NewId(), merge = e.NewId();
    e.EmitBranch(header);
    e.CloseBlock();
    e.OpenLabel(header);
    e.spirv.EmitLoopMerge(merge, continueLabel);
    e.EmitBranch(body);
    e.CloseBlock();
    e.OpenLabel(body);
    const u32 current = e.EmitLoadU32(seen);
    const u32 found = e.Emit(spv::OpAtomicCompareExchange, e.ids.uintType,
                             {pointer, scope, relaxed, relaxed, next(current), current});
    e.EmitStore(seen, found);
    e.EmitVoid(spv::OpBranchConditional, {e.EmitBinaryBool(spv::OpIEqual, found, current), merge, continueLabel});
    e.CloseBlock();
    e.OpenLabel(continueLabel);
    e.EmitBranch(header);
    e.CloseBlock();
    e.OpenLabel(merge);
    return e.EmitLoadU32(seen);
}

// The new value of a loop atomic from the old one, the source (VDATA) and, for fcmpswap, the
// compared value (VDATA + 1).
u32 EmitLoopAtomicValue(Emitter& e, u32 op, u32 old, u32 source, u32 comparand) {
    const u32 f = e.ids.floatType;
    switch (static_cast<BufferOp>(op)) {
    case BufferOp::AtomicInc: // old >= source ? 0 : old + 1
        return e.EmitSelectU32(e.EmitBinaryBool(spv::OpUGreaterThanEqual, old, source), e.ConstU(0),
                               e.EmitIAdd(old, e.ConstU(1)));
    case BufferOp::AtomicDec: // old == 0 || old > source ? source : old - 1
        return e.EmitSelectU32(e.EmitLogicalOr(e.EmitEqualsConstant(old, 0),
                                               e.EmitBinaryBool(spv::OpUGreaterThan, old, source)),
                               source, e.EmitISub(old, e.ConstU(1)));
    case BufferOp::AtomicFcmpswap: // compared as floats: -0 equals +0, NaN equals nothing
        return e.EmitSelectU32(
            e.EmitBinaryBool(spv::OpFOrdEqual, e.EmitBitcastF32(old), e.EmitBitcastF32(comparand)), source, old);
    case BufferOp::AtomicFmin:
        return e.EmitBitcastU32(e.EmitExtInst2(f, GLSLstd450FMin, e.EmitBitcastF32(old), e.EmitBitcastF32(source)));
    default: // fmax
        return e.EmitBitcastU32(e.EmitExtInst2(f, GLSLstd450FMax, e.EmitBitcastF32(old), e.EmitBitcastF32(source)));
    }
}

// 0 for an atomic without a SPIR-V atomic of its own.
u32 AtomicOpcode(u32 op) {
    for (const AtomicRow& row : kAtomics) {
        if (Op(row.op) == op) {
            return row.spirv;
        }
    }
    return 0;
}

} // namespace

void Emitter::EmitBufferMemory(const Instruction& inst) {
    const bool mtbuf = inst.encoding == static_cast<u8>(Encoding::MTBUF);
    const u32 op = inst.opcode;
    const bool formatOp = HasFlag(inst, OpFlag::Format);
    const bool store = HasFlag(inst, OpFlag::Store);
    const bool formatLoad = formatOp && !store;
    const bool formatStore = formatOp && store;
    const bool dwordLoad = HasFlag(inst, OpFlag::Dword);
    const bool narrowLoad = HasFlag(inst, OpFlag::Narrow);
    const bool atomic = HasFlag(inst, OpFlag::Atomic);
    const bool untypedStore = store && !formatOp;
    // The translated accesses go to memory without caches of their own: nothing to invalidate.
    if (HasFlag(inst, OpFlag::Cache)) {
        return;
    }
    if ((!formatOp && !dwordLoad && !narrowLoad && !untypedStore && !atomic) ||
        (atomic && AtomicOpcode(op) == 0 && !LoopAtomic(op))) {
        SetError(FormatError("buffer op {} at {:#x}", op, inst.pc));
        return;
    }
    // Addressing through a 64-bit register pair, loads into LDS and the texture-fail register
    // change what the instruction reads and writes; none of them is translated.
    const bool addr64 = (inst.word0 >> 15) & 1;
    const bool lds = !mtbuf && ((inst.word0 >> 16) & 1);
    const bool tfe = (inst.word1 >> 23) & 1;
    if (addr64 || lds || tfe) {
        SetError(fmt::format("buffer op {} at {:#x} with {}", op, inst.pc, addr64 ? "addr64" : lds ? "lds" : "tfe"));
        return;
    }
    if (untypedStore) {
        EmitUntypedStore(inst);
        return;
    }
    if (atomic) {
        EmitBufferAtomic(inst);
        return;
    }
    const u32 count = dwordLoad ? kDwordCounts[op & 3] : narrowLoad ? 1 : (op & 3) + 1;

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

    const u32 vdata = (inst.word1 >> 8) & 0xFF;
    // Store data is read before any branch.
    u32 data[4] = {};
    if (formatStore) {
        for (u32 i = 0; i < count; ++i) {
            data[i] = LoadVgpr(vdata + i);
        }
    }

    // A narrow load reads the dword that holds its element.
    u32 bytes = 4 * count;
    if (!dwordLoad && !narrowLoad) {
        bytes = std::max(4u, 4 * BufferLayout(format.data).dwords);
    }
    const BufferAccess a = EmitAccess(*this, inst, bytes);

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
    const u32 zero = ZeroOf(*this, type, width);
    const u32 before = spirv.CurrentLabel();
    const IfLabels labels = EmitIf(EmitLogicalNot(a.outOfRange), false);
    u32 loaded = 0;
    if (formatLoad) {
        loaded = EmitTypedLoad(a.address, format.data, format.number);
    } else if (narrowLoad) {
        loaded = EmitNarrowLoad(*this, op, a.address);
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
    for (u32 j = 0; j < count; ++j) {
        u32 c = EmitExtract(ids.uintType, value, j);
        if (j >= 1) {
            c = EmitSelectU32(EmitDwordInRange(*this, a, j), c, ConstU(0));
        }
        WriteVgpr(vdata + j, c);
    }
}

void Emitter::EmitUntypedStore(const Instruction& inst) {
    const u32 op = inst.opcode;
    const u32 vdata = (inst.word1 >> 8) & 0xFF;
    const bool narrow = op == Op(BufferOp::StoreByte) || op == Op(BufferOp::StoreShort);
    const u32 count = narrow ? 1 : kDwordCounts[op & 3];
    u32 data[4] = {};
    for (u32 i = 0; i < count; ++i) {
        data[i] = LoadVgpr(vdata + i);
    }
    const BufferAccess a = EmitAccess(*this, inst, 4 * count);
    const IfLabels labels = EmitIf(EmitLogicalAnd(LaneActiveValue(), EmitLogicalNot(a.outOfRange)), false);
    if (op == Op(BufferOp::StoreByte)) {
        EmitMaskedStore(a.address, data[0], 0xFF);
    } else if (op == Op(BufferOp::StoreShort)) {
        // Halves are written at the even address at or below the given one, as they are read.
        EmitMaskedStore(EmitBinaryU64(spv::OpBitwiseAnd, a.address, ConstantU64(~u64{1})), data[0], 0xFFFF);
    } else {
        EmitStoreDword(a.address, data[0]);
        for (u32 j = 1; j < count; ++j) {
            const IfLabels inside = EmitIf(EmitDwordInRange(*this, a, j), false);
            EmitStoreDword(EmitAddOffset(a.address, 4 * j), data[j]);
            CloseIf(inside);
        }
    }
    CloseIf(labels);
}

void Emitter::EmitBufferAtomic(const Instruction& inst) {
    const u32 op = inst.opcode;
    const u32 vdata = (inst.word1 >> 8) & 0xFF;
    const bool returns = (inst.word0 >> 14) & 1; // GLC: the value before the operation goes to VDATA
    const bool compare = op == Op(BufferOp::AtomicCmpswap) || op == Op(BufferOp::AtomicFcmpswap);
    // The compare-swaps take the new value in VDATA and the compared one in VDATA + 1.
    const u32 source = LoadVgpr(vdata);
    const u32 comparand = compare ? LoadVgpr(vdata + 1) : 0;
    const BufferAccess a = EmitAccess(*this, inst, 4);
    const u32 before = spirv.CurrentLabel();
    const IfLabels labels = EmitIf(EmitLogicalAnd(LaneActiveValue(), EmitLogicalNot(a.outOfRange)), false);
    // Atomics work on whole dwords: the address's low two bits play no part.
    const u32 pointer = EmitGuestPointer(EmitBinaryU64(spv::OpBitwiseAnd, a.address, ConstantU64(~u64{3})));
    const u32 scope = ConstU(kScopeDevice);
    const u32 relaxed = ConstU(0);
    u32 old = 0;
    if (LoopAtomic(op)) {
        old = EmitAtomicLoop(*this, pointer,
                             [&](u32 current) { return EmitLoopAtomicValue(*this, op, current, source, comparand); });
    } else if (compare) {
        old = Emit(spv::OpAtomicCompareExchange, ids.uintType, {pointer, scope, relaxed, relaxed, source, comparand});
    } else {
        old = Emit(AtomicOpcode(op), ids.uintType, {pointer, scope, relaxed, source});
    }
    const u32 doneBlock = spirv.CurrentLabel();
    CloseIf(labels);
    if (returns) {
        // A lane out of range returns 0; an inactive lane keeps its register.
        WriteVgpr(vdata, Emit(spv::OpPhi, ids.uintType, {old, doneBlock, ConstU(0), before}));
    }
}

} // namespace Gcn
