// Guest memory as the translated code reaches it: a guest address plus the mirror's device offset
// becomes a PhysicalStorageBuffer pointer. Also the per-invocation record of the loads made.
#include "gpu/gcn/emitter.h"

namespace Gcn {

namespace {
// Capacity of each of the three record arrays. A shader that makes 200 loads stores the first 192
// and still ends with a count of 200.
constexpr u32 kLoadRecordEntries = 192;
} // namespace

// Returns the id of the 64-bit offset, read from a uniform block at set 1, binding 2. The access
// chain and load go to the preamble, not the current block, because the id is cached in memoryBase
// and reused from other blocks, and SPIR-V requires a definition to dominate its uses.
u32 Emitter::GuestDeviceOffset() {
    if (memoryBase == 0) {
        const u32 member[1] = {ids.u64Type};
        const u32 block = spirv.DeclareStruct(member);
        Decorate(block, spv::DecorationBlock);
        MemberDecorate(block, 0, spv::DecorationOffset, {0});
        const u32 variable = GlobalVariable(PointerType(spv::StorageClassUniform, block), spv::StorageClassUniform);
        Decorate(variable, spv::DecorationDescriptorSet, {1});
        Decorate(variable, spv::DecorationBinding, {2});
        const u32 pointer = PointerType(spv::StorageClassUniform, ids.u64Type);
        const u32 chain = NewId();
        AppendOp5(Preamble(), spv::OpAccessChain, pointer, chain, variable, ConstI(0));
        memoryBase = NewId();
        AppendOp4(Preamble(), spv::OpLoad, ids.u64Type, memoryBase, chain);
    }
    return memoryBase;
}

u32 Emitter::EmitAddOffset(u32 address, u32 bytes) {
    return EmitBinaryU64(spv::OpIAdd, address, ConstantU64(bytes));
}

// Takes an address that already includes the device offset and records nothing; EmitLoadDword does
// both around it.
u32 Emitter::EmitGuestLoad(u32 deviceAddress) {
    const u32 pointerType = PointerType(spv::StorageClassPhysicalStorageBuffer, ids.uintType);
    const u32 pointer = Emit(spv::OpConvertUToPtr, pointerType, {deviceAddress});
    const u32 id = NewId();
    AppendLoadAligned(Body(), ids.uintType, id, pointer);
    return id;
}

// With boomCheck set, the record gets the guest address, before the offset is added, so it can be
// compared with the program's own pointers.
u32 Emitter::EmitLoadDword(u32 guestAddress) {
    const u32 device = EmitBinaryU64(spv::OpIAdd, guestAddress, GuestDeviceOffset());
    const u32 value = EmitGuestLoad(device);
    if (input.boomCheck != 0) {
        EmitRecordLoad(guestAddress, value);
    }
    return value;
}

// Loads up to four consecutive dwords as one vector and splits it into `out`. A count of 0 still
// loads one dword, so `out` needs room for at least one id; count must not exceed 4, the widest
// vector used here.
void Emitter::EmitLoadDwords(u32 guestAddress, u32 count, u32* out) {
    if (count <= 1) {
        out[0] = EmitLoadDword(guestAddress);
        return;
    }
    if (uvec3Type == 0) {
        uvec3Type = DeclareType(spv::OpTypeVector, {ids.uintType, 3});
    }
    const u32 vector = count == 2 ? ids.uvec2 : count == 3 ? uvec3Type : ids.uvec4;
    const u32 device = EmitBinaryU64(spv::OpIAdd, guestAddress, GuestDeviceOffset());
    const u32 pointerType = PointerType(spv::StorageClassPhysicalStorageBuffer, vector);
    const u32 pointer = Emit(spv::OpConvertUToPtr, pointerType, {device});
    const u32 loaded = NewId();
    AppendLoadAligned(Body(), vector, loaded, pointer);
    for (u32 i = 0; i < count; ++i) {
        out[i] = EmitExtract(ids.uintType, loaded, i);
    }
    if (input.boomCheck != 0) {
        // The single vector load is recorded as separate dwords: a count of 3 gives entries for
        // the address, +4 and +8, as three EmitLoadDword calls would.
        for (u32 i = 0; i < count; ++i) {
            EmitRecordLoad(i == 0 ? guestAddress : EmitAddOffset(guestAddress, 4 * i), out[i]);
        }
    }
}

// Creates the record on first use. loadCount doubles as the "already declared" mark, since a
// declared variable's id is not 0.
void Emitter::DeclareLoadRecord() {
    if (loadCount != 0) {
        return;
    }
    const u32 array = DeclareType(spv::OpTypeArray, {ids.uintType, ConstU(kLoadRecordEntries)});
    const u32 arrayPointer = PointerType(spv::StorageClassFunction, array);
    loadCount = FunctionVariable(ids.ptrFunctionUint, ConstU(0));
    loadCaptured = FunctionVariable(ids.ptrFunctionUint, ConstU(0));
    // The null initialiser makes entries that no load reached read as 0.
    const u32 empty = spirv.ConstantNull(array);
    loadPcs = FunctionVariable(arrayPointer, empty);
    loadAddresses = FunctionVariable(arrayPointer, empty);
    loadValues = FunctionVariable(arrayPointer, empty);
}

// Appends pc, address and value at index n. The bounds test is emitted into the shader because n
// is a run-time value that loops can push past the arrays.
void Emitter::EmitRecordLoad(u32 guestAddress, u32 value) {
    DeclareLoadRecord();
    const u32 n = EmitLoadU32(loadCount);
    const IfLabels labels = EmitIf(EmitBinaryBool(spv::OpULessThan, n, ConstU(kLoadRecordEntries)), false);
    const u32 pc = current != nullptr ? current->pc : 0;
    // Shifting before narrowing keeps address bits 32 and 33: 0x100000010 is recorded as
    // 0x40000004.
    const u32 dword = EmitUConvertU32(EmitShiftRightConstantU64(guestAddress, 2));
    const std::pair<u32, u32> entries[] = {{loadPcs, ConstU(pc)}, {loadAddresses, dword}, {loadValues, value}};
    for (const auto& [array, v] : entries) {
        EmitStore(Emit(spv::OpAccessChain, ids.ptrFunctionUint, {array, n}), v);
    }
    CloseIf(labels);
    // The counter counts every load, recorded or not.
    EmitStore(loadCount, EmitIAdd(n, ConstU(1)));
}

// Yields constant true when EXEC is known to be full or the program does not write it, which
// spares a load of the flag.
u32 Emitter::LaneActiveValue() {
    if (execFull || !program.writesExec) {
        return ConstBool(true);
    }
    return EmitLoad(ids.boolType, ids.active);
}

u32 Emitter::EmitGuestPointer(u32 guestAddress) {
    const u32 device = EmitBinaryU64(spv::OpIAdd, guestAddress, GuestDeviceOffset());
    const u32 pointerType = PointerType(spv::StorageClassPhysicalStorageBuffer, ids.uintType);
    return Emit(spv::OpConvertUToPtr, pointerType, {device});
}

// Adds no lane test and no record entry of its own; a caller whose lane may be inactive has to
// guard the call.
void Emitter::EmitStoreDword(u32 guestAddress, u32 value) {
    AppendStoreAligned(Body(), EmitGuestPointer(guestAddress), value);
}

} // namespace Gcn
