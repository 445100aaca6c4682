// Scalar memory (SMRD): constants from guest memory through a pointer or a buffer descriptor, or
// from the stage's uniform block where the analysis placed them.
#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

constexpr u16 kLiteralOffset = kLiteral;

// Loads `n` dwords from `address` in groups of four at 16-byte steps.
void LoadGroups(Emitter& e, u32 address, u32 n, u32* out) {
    for (u32 i = 0; i < n; i += 4) {
        const u32 at = i == 0 ? address : e.EmitAddOffset(address, 4 * i);
        e.EmitLoadDwords(at, std::min(n - i, 4u), out + i);
    }
}

} // namespace

void Emitter::EmitScalarMemory(const Instruction& inst) {
    const auto op = static_cast<ScalarMemoryOp>(inst.opcode);
    const bool pointerLoad = HasFlag(inst, OpFlag::Pointer);
    const bool bufferLoad = HasFlag(inst, OpFlag::Buffer);
    if (inst.resource >= 0 && (pointerLoad || bufferLoad)) {
        // The draw path copied these dwords into the uniform block; guest memory is not read.
        const u32 n = ScalarDefs(inst).count;
        for (u32 i = 0; i < n; ++i) {
            const u32 value = UniformDword(static_cast<u32>(inst.resource) + i);
            StoreRegister(DestinationVariable(inst.dst + i), value);
        }
        return;
    }
    if (!pointerLoad && !bufferLoad) {
        switch (op) {
        case ScalarMemoryOp::DcacheInvVol:
        case ScalarMemoryOp::DcacheInv:
            return;
        case ScalarMemoryOp::Memtime: { // no clock is modelled
            const Pair dst = DestinationPair(inst.dst);
            StoreRegister(dst.lo, ConstU(0));
            StoreRegister(dst.hi, ConstU(0));
            return;
        }
        default:
            SetError(FormatError("smrd {} at {:#x}", inst.opcode, inst.pc));
            return;
        }
    }
    u32 offset;
    if (inst.imm != 0) {
        offset = ConstU(static_cast<u32>(inst.src1) * 4);
    } else if (inst.src1 == kLiteralOffset) {
        offset = ConstU(inst.literal * 4);
    } else {
        offset = ReadOperand(inst.src1, 0);
    }
    const u32 sbase = inst.src0;
    const u32 dword0 = EmitLoadU32(SgprVariable(sbase));
    const u32 dword1 = EmitLoadU32(SgprVariable(sbase + 1));
    const u32 base = EmitAddress48(dword0, dword1);
    const u32 n = ScalarDefs(inst).count;
    u32 values[16];

    if (pointerLoad) {
        LoadGroups(*this, EmitBinaryU64(spv::OpIAdd, base, EmitUConvertU64(offset)), n, values);
    } else {
        const u32 stride = EmitAndConstant(EmitShiftRightConstant(dword1, 16), 0x3FFF);
        const u32 records = EmitLoadU32(SgprVariable(sbase + 2));
        // The size is a 64-bit product: 16-byte records times 0x10000000 must not wrap to 0.
        const u32 product = EmitBinaryU64(spv::OpIMul, EmitUConvertU64(records), EmitUConvertU64(stride));
        const u32 size = EmitSelectTyped(ids.u64Type, EmitNonZero(stride), product, EmitUConvertU64(records));
        const u32 offset64 = EmitUConvertU64(offset);
        auto at = [&](u32 byteOffset) { return EmitBinaryU64(spv::OpIAdd, base, EmitUConvertU64(byteOffset)); };

        IfLabels whole;
        u32 fastValues[16];
        u32 fastBlock = 0;
        if (n > 1) {
            const u32 fits = EmitLogicalAnd(
                EmitBinaryBool(spv::OpULessThanEqual, offset64, size),
                EmitBinaryBool(spv::OpUGreaterThanEqual, EmitBinaryU64(spv::OpISub, size, offset64),
                               ConstantU64(4 * n)));
            whole = EmitIf(fits, true);
            LoadGroups(*this, at(offset), n, fastValues);
            fastBlock = spirv.CurrentLabel();
            EmitBranch(whole.merge);
            CloseBlock();
            OpenLabel(whole.elseLabel);
        }
        // Dword by dword: one whose first byte lies below the size is loaded, any other reads 0.
        for (u32 i = 0; i < n; ++i) {
            const u32 o = i == 0 ? offset : EmitIAdd(offset, ConstU(4 * i));
            const u32 inRange = EmitBinaryBool(spv::OpULessThan, EmitUConvertU64(o), size);
            const u32 before = spirv.CurrentLabel();
            const IfLabels one = EmitIf(inRange, false);
            const u32 loaded = EmitLoadDword(at(o));
            const u32 loadedBlock = spirv.CurrentLabel();
            CloseIf(one);
            values[i] = Emit(spv::OpPhi, ids.uintType, {loaded, loadedBlock, ConstU(0), before});
        }
        if (n > 1) {
            const u32 slowBlock = spirv.CurrentLabel();
            EmitBranch(whole.merge);
            CloseBlock();
            OpenLabel(whole.merge);
            for (u32 i = 0; i < n; ++i) {
                values[i] = Emit(spv::OpPhi, ids.uintType, {fastValues[i], fastBlock, values[i], slowBlock});
            }
        }
    }
    for (u32 i = 0; i < n; ++i) {
        StoreRegister(DestinationVariable(inst.dst + i), values[i]);
    }
}

} // namespace Gcn
