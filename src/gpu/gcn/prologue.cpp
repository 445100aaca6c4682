// The launch values of a GCN program's registers: user data from the push constants and the
// system values the hardware places after them, per stage.
#include <spirv/unified1/GLSL.std.450.h>

#include <algorithm>

#include "gpu/gcn/emitter.h"

namespace Gcn {

namespace {

// VGPRs each pixel input occupies, by its bit in SPI_PS_INPUT_ENA / SPI_PS_INPUT_ADDR.
constexpr u8 kPixelInputVgprs[16] = {2, 2, 2, 3, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Sixteen 4-byte registers fill 64 bytes, which is why the second stage's array starts at offset
// 64 in the push-constant block.
constexpr u32 kUserDataRegisters = 16;

} // namespace

// Declares the push-constant block on the first call and returns the same variable afterwards,
// with id 0 meaning not yet declared. Vulkan allows an entry point only one such block, so code
// needing any member has to share this variable.
u32 Emitter::UserDataBlock() {
    if (userDataVar == 0) {
        const u32 array = DeclareType(spv::OpTypeArray, {ids.uintType, ConstU(kUserDataRegisters)});
        spirv.DecorateArrayStride(array, 4);
        const u32 tables = DeclareType(spv::OpTypeArray, {ids.uintType, ConstU(2)});
        spirv.DecorateArrayStride(tables, 4);
        const u32 members[3] = {array, array, tables};
        const u32 block = spirv.DeclareStruct(members);
        Decorate(block, spv::DecorationBlock);
        MemberDecorate(block, 0, spv::DecorationOffset, {0});
        MemberDecorate(block, 1, spv::DecorationOffset, {64});
        MemberDecorate(block, 2, spv::DecorationOffset, {kPushTableIndexOffset});
        userDataVar = GlobalVariable(PointerType(spv::StorageClassPushConstant, block), spv::StorageClassPushConstant);
    }
    return userDataVar;
}

// User data fills s0 upwards, then the stage's system values follow. Only the loads use the
// clamped count; the system values are placed by the program's own count. With a count of 20,
// s0-s15 are loaded and the first system value goes to s20.
void Emitter::EmitPrologue() {
    // The block holds 16 registers per stage; counts beyond it have no source.
    const u32 userCount = std::min(program.userSgprCount, kUserDataRegisters);
    if (userCount > 0) {
        const u32 block = UserDataBlock();
        // Pixel programs read member 1 and the other stages member 0, so a pixel program's s3
        // comes from byte 64 + 12 = 76. The index has to be a constant because it selects a struct
        // member.
        const u32 half = ConstI(pixel ? 1 : 0);
        const u32 pointer = PointerType(spv::StorageClassPushConstant, ids.uintType);
        for (u32 i = 0; i < userCount; ++i) {
            const u32 chain = Emit(spv::OpAccessChain, pointer, {block, half, ConstU(i)});
            StoreRegister(SgprVariable(i), EmitLoad(ids.uintType, chain));
        }
    }
    switch (static_cast<Stage>(input.stage)) {
    case Stage::Vertex: {
        u32 v0;
        // A private variable can only be written inside the module, so here v0 does not come from
        // the stage input.
        if (input.rectList == 1) {
            rectIndexVar = GlobalVariable(PointerType(spv::StorageClassPrivate, ids.uintType), spv::StorageClassPrivate);
            v0 = EmitLoad(ids.uintType, rectIndexVar);
        } else {
            if (vertexIndexVar == 0) {
                vertexIndexVar = DeclareBuiltIn(spv::StorageClassInput, ids.uintType, spv::BuiltInVertexIndex, true);
            }
            v0 = EmitLoad(ids.uintType, vertexIndexVar);
        }
        StoreRegister(VgprVariable(0), v0);
        // This two-bit field counts the registers after v0. A value of 2 puts the instance index
        // in both v1 and v2.
        const u32 count = (input.pgmRsrc1 >> 24) & 3;
        if (count > 0) {
            instanceIndexVar = DeclareBuiltIn(spv::StorageClassInput, ids.uintType, spv::BuiltInInstanceIndex, true);
            const u32 instance = EmitLoad(ids.uintType, instanceIndexVar);
            for (u32 r = 1; r <= count; ++r) {
                StoreRegister(VgprVariable(r), instance);
            }
        }
        break;
    }
    case Stage::Pixel: {
        const u32 mask = input.psInputAddr != 0 ? input.psInputAddr : input.psInputEna;
        u32 fragCoord = 0;
        u32 v = 0;
        auto position = [&](u32 component) {
            return EmitExtract(ids.floatType, LoadFragCoord(fragCoord), component);
        };
        for (u32 bit = 0; bit < 16; ++bit) {
            // A clear bit takes no registers, so later inputs move down. Mask 0x302 gives v0 and
            // v1 to bit 1, v2 to bit 8 and v3 to bit 9.
            if ((mask & (1u << bit)) == 0) {
                continue;
            }
            u32 value;
            if (bit >= 8 && bit <= 11) {
                // Registers hold untyped words, so the float keeps its bit pattern instead of
                // being converted.
                value = EmitBitcast(ids.uintType, position(bit - 8));
            } else if (bit == 12) {
                if (frontFacingVar == 0) {
                    frontFacingVar = DeclareBuiltIn(spv::StorageClassInput, ids.boolType, spv::BuiltInFrontFacing, false);
                }
                const u32 front = EmitLoad(ids.boolType, frontFacingVar);
                value = EmitBitcast(ids.uintType, EmitSelect(ids.floatType, front, ConstF(1.0f), ConstF(-1.0f)));
            } else if (bit == 14) {
                const u32 chain = Emit(spv::OpAccessChain, ids.ptrInputUint, {DeclareSampleMask(), ConstI(0)});
                value = EmitLoad(ids.uintType, chain);
            } else if (bit == 15) {
                // The conversion drops the half-pixel centre: position (10.5, 3.5) packs to
                // 0x0003000A. x is not masked, so it must stay below 65536 to keep out of y's
                // half.
                const u32 x = Emit(spv::OpConvertFToU, ids.uintType, {position(0)});
                const u32 y = Emit(spv::OpConvertFToU, ids.uintType, {position(1)});
                const u32 high = Emit(spv::OpShiftLeftLogical, ids.uintType, {y, ConstU(16)});
                value = Emit(spv::OpBitwiseOr, ids.uintType, {x, high});
            } else {
                // Barycentrics and the line stipple are not read: interpolation uses inputs.
                value = ConstU(0);
            }
            // Inputs wider than one register are all among those given zero, so repeating one
            // value is enough. v must still advance past them to keep later inputs in place.
            for (u32 k = 0; k < kPixelInputVgprs[bit]; ++k) {
                StoreRegister(VgprVariable(v++), value);
            }
        }
        // The primitive-mask register after the user data.
        StoreRegister(SgprVariable(program.userSgprCount), ConstU(0));
        break;
    }
    case Stage::Compute: {
        // Enabled values pack without gaps: with four user registers and only x and z enabled, x
        // goes to s4 and z to s5.
        u32 n = program.userSgprCount;
        for (u32 axis = 0; axis < 3; ++axis) {
            if ((input.pgmRsrc2 >> (7 + axis)) & 1) {
                const u32 id = LoadBuiltInUvec3(workgroupIdVar, spv::BuiltInWorkgroupId);
                StoreRegister(SgprVariable(n++), EmitExtract(ids.uintType, id, axis));
            }
        }
        if ((input.pgmRsrc2 >> 10) & 1) {
            StoreRegister(SgprVariable(n++), ConstU(0));
        }
        // TIDIG_COMP_CNT 3 asks for a fourth component the local id does not have: three are given.
        const u32 components = std::min((input.pgmRsrc2 >> 11) & 3, 2u);
        // The bound is inclusive because the field holds the component count minus one: 0 still
        // fills v0.
        for (u32 i = 0; i <= components; ++i) {
            const u32 id = LoadBuiltInUvec3(localInvocationIdVar, spv::BuiltInLocalInvocationId);
            StoreRegister(VgprVariable(i), EmitExtract(ids.uintType, id, i));
        }
        break;
    }
    }
}

} // namespace Gcn
