// Image instructions (MIMG): loads, stores, size queries and the sample family, all through the
// bindless arrays of descriptor set 0 indexed by the slot's dword in the stage's uniform block.
#include <algorithm>

#include <fmt/format.h>
#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/emitter.h"
#include "gpu/gcn/opcodes.h"

namespace Gcn {

namespace {

// Slot kinds 0 1D, 1 2D, 2 1D array, 3 2D array, 4 3D, 5 cube, 6 2D MS, 7 2D MS array fold into
// the image kinds 0 2D, 1 2D array, 2 3D, 3 cube, 4 2D MS, 5 2D MS array.
constexpr u32 kImageKind[8] = {0, 0, 1, 1, 2, 3, 4, 5};

// These forms keep the bias in the first address register, ahead of the reference value and the
// coordinates, so EmitSample has to read it before anything else.
bool IsBiasForm(ImageOp op) {
    return op == ImageOp::SampleB || op == ImageOp::SampleBCl || op == ImageOp::SampleCB || op == ImageOp::SampleCBCl;
}
bool IsClampForm(ImageOp op) {
    return op == ImageOp::SampleCl || op == ImageOp::SampleDCl || op == ImageOp::SampleBCl ||
           op == ImageOp::SampleCCl || op == ImageOp::SampleCDCl || op == ImageOp::SampleCBCl;
}
// Run turns these forms away with an error, so the address order in EmitSample has no place for
// gradients.
bool IsDerivativeForm(ImageOp op) {
    return op == ImageOp::SampleD || op == ImageOp::SampleDCl || op == ImageOp::SampleCD || op == ImageOp::SampleCDCl;
}

// The pc prints in hex with its prefix, so 64 shows as 0x40. A suffix has to bring its own leading
// space.
std::string MimgError(ImageOp opcode, u32 pc, std::string_view suffix) {
    return fmt::format("mimg {} at {:#x}{}", Op(opcode), pc, suffix);
}

// One MIMG instruction's translation, over the emitter's operations.
class ImageTranslator {
public:
    // Only references are kept, so the emitter and the instruction must outlive the translator.
    // Everything else starts at zero and is filled in by Run.
    ImageTranslator(Emitter& e, const Instruction& inst) : e(e), inst(inst) {}

    void Run();

private:
    // Each read moves the address on by one register, so the order of the calls is the operand
    // order. Give each read its own statement: C++ doesn't fix the order in which function
    // arguments are evaluated.
    u32 ReadAddressFloat() { return e.EmitBitcastF32(e.LoadVgpr(address++)); }
    u32 ReadAddressInt() { return e.EmitBitcastI32(e.LoadVgpr(address++)); }
    // Class 0 is float, 1 unsigned and 2 signed. The same number picks the binding, the vector
    // type and the constants, so they all have to agree.
    u32 Scalar() const { return cls == 0 ? e.ids.floatType : cls == 1 ? e.ids.uintType : e.ids.intType; }
    u32 Vector() const { return cls == 0 ? e.ids.vec4 : cls == 1 ? e.ids.uvec4 : e.ids.ivec4; }
    u32 One() { return cls == 0 ? e.ConstF(1.0f) : cls == 1 ? e.ConstU(1) : e.ConstI(1); }
    u32 ZeroVector() {
        const u32 z = e.ZeroOfClass(cls);
        return e.EmitMakeComposite4(Vector(), z, z, z, z);
    }
    u32 ImageType(bool asStorage) const;
    u32 LoadImage();
    u32 ImageSize();
    u32 LoadSampler(u32 index);
    void ComputeEffectiveSize();
    u32 ReadIntCoordinates();
    u32 EmitInBounds(u32 coordinate);
    u32 EmitCubeDirection(u32 s, u32 t, u32 face);
    void WriteImageResult(u32 result);
    void EmitLoad();
    void EmitStore();
    void EmitResinfo();
    void EmitSample();
    u32 Degamma(u32 x);

    Emitter& e;
    const Instruction& inst;
    // Both point into the emitter's slots. The sampler's stays null when the instruction names no
    // sampler, so test it before use.
    const SlotSpec* spec = nullptr;
    const SlotSpec* samplerSpec = nullptr;
    // The slot kind keeps what the image kind folds away: a 1D slot and a 2D slot share image kind
    // 0, but read a different number of address registers.
    u32 slotKind = 0, kind = 0, cls = 0;
    bool storage = false;
    u32 image = 0, imageType = 0;
    u32 effective = 0; // ivec2, 0 without
    u32 address = 0;   // running address register
    u32 dmask = 0, vdata = 0, srsrc = 0;
};

// The storage type is built here for 2D, 2D array and 3D only, because Run refuses the other kinds
// before asking for it.
u32 ImageTranslator::ImageType(bool asStorage) const {
    if (!asStorage) {
        return e.DeclareImageType(kind, cls);
    }
    const u32 sampled = cls == 0 ? e.ids.floatType : cls == 1 ? e.ids.uintType : e.ids.intType;
    const u32 dim = kind == 2 ? spv::Dim3D : spv::Dim2D;
    // The operands after the dimension are depth, arrayed, multisampled, sampled and format. A
    // sampled value of 2 means an image used without a sampler, and the unknown format is why
    // reads and writes need the WithoutFormat capabilities.
    return e.DeclareType(spv::OpTypeImage, {sampled, dim, 0, kind == 1 ? 1u : 0u, 0, 2, spv::ImageFormatUnknown});
}

// Loads are cached by binding and by the id of the index, and are appended to the preamble instead
// of the current block. A later instruction in another block may reuse the cached id, and SPIR-V
// wants a definition to dominate its uses.
u32 ImageTranslator::LoadImage() {
    const u32 index = e.UniformDword(static_cast<u32>(inst.resource) + e.constantDwords);
    // Sampled images take bindings 0 to 17, samplers 18, and storage images 19 to 27. An unsigned
    // 2D array has kind 1 and class 1, which gives binding 4 when sampled and 23 as storage.
    const u32 binding = storage ? 19 + 3 * kind + cls : 3 * kind + cls;
    if (const auto it = e.imageLoads.find({binding, index}); it != e.imageLoads.end()) {
        return it->second;
    }
    // A reference into the emitter's table, so the assignment below is remembered. Zero means that
    // no instruction has needed this array yet, and the variable is declared once per kind and
    // class.
    u32& array = storage ? e.storageImages[3 * kind + cls] : e.sampledImages[3 * kind + cls];
    if (array == 0) {
        const u32 runtimeArray = e.DeclareType(spv::OpTypeRuntimeArray, {imageType});
        array = e.GlobalVariable(e.PointerType(spv::StorageClassUniformConstant, runtimeArray),
                                 spv::StorageClassUniformConstant);
        e.Decorate(array, spv::DecorationDescriptorSet, {0});
        e.Decorate(array, spv::DecorationBinding, {binding});
        e.AddCapability(spv::CapabilityRuntimeDescriptorArray);
        // Writing without a format is enabled as soon as a storage array exists; the matching read
        // capability is added by EmitLoad only when a load needs it.
        if (storage) {
            e.AddCapability(spv::CapabilityStorageImageWriteWithoutFormat);
        }
    }
    const u32 pointer = e.NewId();
    const u32 pointerOperands[] = {array, index};
    AppendTyped(e.Preamble(), spv::OpAccessChain, e.PointerType(spv::StorageClassUniformConstant, imageType), pointer,
                pointerOperands);
    const u32 loaded = e.NewId();
    const u32 loadOperands[] = {pointer};
    AppendTyped(e.Preamble(), spv::OpLoad, imageType, loaded, loadOperands);
    e.imageLoads[{binding, index}] = loaded;
    return loaded;
}

// The size of mip level 0, cached per loaded image. The result has two components for 2D, cube and
// 2D MS, and three for 2D arrays, 3D and 2D MS arrays, so callers that want only width and height
// must shuffle the third one away.
u32 ImageTranslator::ImageSize() {
    if (const auto it = e.imageSizes.find(image); it != e.imageSizes.end()) {
        return it->second;
    }
    e.AddCapability(spv::CapabilityImageQuery);
    const bool two = kind == 0 || kind == 3 || kind == 4;
    const u32 type = two ? e.ids.ivec2 : e.ids.ivec3;
    const u32 size = e.NewId();
    // The query with a level is valid only for sampled images that aren't multisampled. Storage
    // and multisampled images have no level to name and use the plain query.
    if (!storage && kind <= 3) {
        const u32 operands[] = {image, e.ConstI(0)};
        AppendTyped(e.Preamble(), spv::OpImageQuerySizeLod, type, size, operands);
    } else {
        const u32 operands[] = {image};
        AppendTyped(e.Preamble(), spv::OpImageQuerySize, type, size, operands);
    }
    e.imageSizes[image] = size;
    return size;
}

// Works like LoadImage, with a single array for all samplers at binding 18, in the gap between the
// sampled and the storage bindings.
u32 ImageTranslator::LoadSampler(u32 index) {
    if (const auto it = e.samplerLoads.find(index); it != e.samplerLoads.end()) {
        return it->second;
    }
    const u32 samplerType = e.DeclareType(spv::OpTypeSampler, {});
    if (e.samplerArray == 0) {
        const u32 runtimeArray = e.DeclareType(spv::OpTypeRuntimeArray, {samplerType});
        e.samplerArray = e.GlobalVariable(e.PointerType(spv::StorageClassUniformConstant, runtimeArray),
                                          spv::StorageClassUniformConstant);
        e.Decorate(e.samplerArray, spv::DecorationDescriptorSet, {0});
        e.Decorate(e.samplerArray, spv::DecorationBinding, {18});
        e.AddCapability(spv::CapabilityRuntimeDescriptorArray);
    }
    const u32 pointer = e.NewId();
    const u32 pointerOperands[] = {e.samplerArray, index};
    AppendTyped(e.Preamble(), spv::OpAccessChain, e.PointerType(spv::StorageClassUniformConstant, samplerType),
                pointer, pointerOperands);
    const u32 loaded = e.NewId();
    const u32 loadOperands[] = {pointer};
    AppendTyped(e.Preamble(), spv::OpLoad, samplerType, loaded, loadOperands);
    e.samplerLoads[index] = loaded;
    return loaded;
}

// A T# smaller than the image bound to it: the T#'s width and height, at most the image's.
void ImageTranslator::ComputeEffectiveSize() {
    // Leaves effective at 0 for 1D, 3D, cube and multisampled slots, and for slots not marked
    // special. Every later use tests for 0 and then works with the image's own size.
    if (spec->special != 1 || slotKind == 0 || slotKind == 2 || kind > 1) {
        return;
    }
    u32 size = ImageSize();
    if (kind == 1) {
        size = e.Emit(spv::OpVectorShuffle, e.ids.ivec2, {size, size, 0, 1});
    }
    // The third dword of the T# holds width minus one in bits 0 to 13 and height minus one in bits
    // 14 to 27. For 0xB3C4FF the low field is 1279 and the next 719, which gives 1280 by 720.
    const u32 w = e.EmitLoadU32(e.SgprVariable(4 * srsrc + 2));
    const u32 width = e.EmitIAdd(e.EmitAndConstant(w, 0x3FFF), e.ConstU(1));
    const u32 height = e.EmitIAdd(e.EmitAndConstant(e.EmitShiftRightConstant(w, 14), 0x3FFF), e.ConstU(1));
    const u32 tsharp = e.EmitBitcast(e.ids.ivec2, e.Emit(spv::OpCompositeConstruct, e.ids.uvec2, {width, height}));
    // The signed minimum is fine here, since a 14-bit field plus one is at most 16384.
    effective = e.EmitExt(e.ids.ivec2, GLSLstd450SMin, {tsharp, size});
}

// A 1D slot is bound as a 2D image one row high, so its y is the constant 0 and no register is
// read for it. The slice of a 1D array is therefore the second address register but the third
// component.
u32 ImageTranslator::ReadIntCoordinates() {
    const u32 x = ReadAddressInt();
    switch (slotKind) {
    case 0:
        return e.EmitMakeIVec2(x, e.ConstI(0));
    case 1:
    case 6: {
        const u32 y = ReadAddressInt();
        return e.EmitMakeIVec2(x, y);
    }
    case 2: {
        const u32 slice = ReadAddressInt();
        return e.EmitMakeIVec3(x, e.ConstI(0), slice);
    }
    default: {
        const u32 y = ReadAddressInt();
        const u32 z = ReadAddressInt();
        return e.EmitMakeIVec3(x, y, z);
    }
    }
}

// Coordinates compare unsigned, so a negative one is outside too and never reaches the image.
u32 ImageTranslator::EmitInBounds(u32 coordinate) {
    // Called only when effective is set. Width and height alone are compared, so a third component
    // is shuffled away first.
    const bool three = slotKind == 2 || slotKind == 3 || slotKind == 4 || slotKind == 7;
    const u32 xy = three ? e.Emit(spv::OpVectorShuffle, e.ids.ivec2, {coordinate, coordinate, 0, 1}) : coordinate;
    const u32 inside = e.Emit(spv::OpULessThan, e.ids.bvec2, {xy, effective});
    return e.Emit(spv::OpAll, e.ids.boolType, {inside});
}

u32 ImageTranslator::EmitCubeDirection(u32 s, u32 t, u32 face) {
    const u32 two = e.ConstF(2.0f), half3 = e.ConstF(1.5f);
    const u32 sc = e.EmitFMul(e.EmitFSub(s, half3), two);
    const u32 tc = e.EmitFMul(e.EmitFSub(t, half3), two);
    const u32 f = e.Emit(spv::OpConvertFToS, e.ids.intType, {e.EmitExt(e.ids.floatType, GLSLstd450Round, {face})});
    const u32 nsc = e.Emit(spv::OpFNegate, e.ids.floatType, {sc});
    const u32 ntc = e.Emit(spv::OpFNegate, e.ids.floatType, {tc});
    const u32 one = e.ConstF(1.0f), minusOne = e.ConstF(-1.0f);
    // Faces 0-5: +x, -x, +y, -y, +z, -z.
    const u32 table[6][3] = {{one, ntc, nsc}, {minusOne, ntc, sc}, {sc, one, tc},
                             {sc, minusOne, ntc}, {sc, ntc, one}, {nsc, ntc, minusOne}};
    u32 c[3];
    for (u32 axis = 0; axis < 3; ++axis) {
        // Each axis is a chain of selects that starts from face 5, so a face number outside 0 to 4
        // ends up as -z. The tests exclude one another, so at most one of them replaces the
        // starting value.
        u32 value = table[5][axis];
        for (s32 i = 4; i >= 0; --i) {
            const u32 isFace = e.Emit(spv::OpIEqual, e.ids.boolType, {f, e.ConstI(i)});
            value = e.EmitSelectF32(isFace, table[i][axis], value);
        }
        c[axis] = value;
    }
    return e.EmitMakeVec3(c[0], c[1], c[2]);
}

// Registers are packed: only components set in dmask use one. A dmask of 0b1010 puts y in vdata
// and w in the register after it.
void ImageTranslator::WriteImageResult(u32 result) {
    u32 reg = vdata;
    for (u32 i = 0; i < 4; ++i) {
        if ((dmask & (1u << i)) == 0) {
            continue;
        }
        u32 value = 0;
        if (spec->forceUint != 0) {
            // The stencil plane is bound as 8-bit unsigned where the program expects unorm.
            const u32 sel = (spec->swizzle >> (3 * i)) & 7;
            // Select 4 takes the stencil value scaled to 0..1, so 51 becomes 0.2. Selects 1 and 7
            // give one, and the rest stay zero.
            u32 f = e.ConstF(0.0f);
            if (sel == 4) {
                const u32 stencil = e.EmitExtract(e.ids.uintType, result, 0);
                f = e.EmitFDiv(e.Emit(spv::OpConvertUToF, e.ids.floatType, {stencil}), e.ConstF(255.0f));
            } else if (sel == 7 || sel == 1) {
                f = e.ConstF(1.0f);
            }
            value = e.EmitBitcastU32(f);
        } else {
            const u32 component = e.EmitExtract(Scalar(), result, i);
            // Vector registers hold raw 32-bit values, so floats and signed integers are bitcast,
            // not converted.
            value = cls == 1 ? component : e.EmitBitcastU32(component);
        }
        e.WriteVgpr(reg++, value);
    }
}

// Storage images are read directly, multisampled ones are fetched by sample and the rest by level.
// The sample or level register comes after the coordinates, so it can be read only once
// ReadIntCoordinates has run.
void ImageTranslator::EmitLoad() {
    const u32 coordinate = ReadIntCoordinates();
    u32 texel = 0;
    if (storage) {
        e.AddCapability(spv::CapabilityStorageImageReadWithoutFormat);
        // Uses the index of the storage array, so the flag covers every image of this kind and
        // class, not just this one.
        e.storageImageRead[3 * kind + cls] = true;
        texel = e.Emit(spv::OpImageRead, Vector(), {image, coordinate});
    } else if (kind == 4 || kind == 5) {
        const u32 sample = ReadAddressInt();
        texel = e.Emit(spv::OpImageFetch, Vector(), {image, coordinate, spv::ImageOperandsSampleMask, sample});
        // At this one pc, samples 2 and 3 are fetched as well and the larger of their first
        // components is left in msMaxValue. The texel written to the registers is still the sample
        // the program asked for.
        if (inst.pc == e.depthResolve.loadPc) {
            u32 fragment[2];
            for (u32 i = 0; i < 2; ++i) {
                const u32 other = e.Emit(spv::OpImageFetch, Vector(),
                                         {image, coordinate, spv::ImageOperandsSampleMask, e.ConstI(2 + s32(i))});
                fragment[i] = e.EmitExtract(e.ids.floatType, other, 0);
            }
            e.msMaxValue = e.EmitExt(e.ids.floatType, GLSLstd450FMax, {fragment[0], fragment[1]});
        }
    } else {
        const u32 lod = Is(inst, ImageOp::LoadMip) ? ReadAddressInt() : e.ConstI(0);
        texel = e.Emit(spv::OpImageFetch, Vector(), {image, coordinate, spv::ImageOperandsLodMask, lod});
    }
    // The fetch has been emitted by now, so an outside coordinate is handled by swapping its
    // result for zero.
    if (effective != 0) {
        texel = e.EmitSelect(Vector(), EmitInBounds(coordinate), texel, ZeroVector());
    }
    // Three bits per component: 4 to 7 take x to w, 1 and 3 give one, the others zero. 0xFAC holds
    // 4, 5, 6, 7 and changes nothing. As this follows the bounds select, a component set to one
    // reads as one outside the bounds too.
    if (storage && spec->swizzle != 0) {
        u32 c[4];
        for (u32 i = 0; i < 4; ++i) {
            const u32 sel = (spec->swizzle >> (3 * i)) & 7;
            c[i] = sel >= 4 ? e.EmitExtract(Scalar(), texel, sel - 4) : (sel == 1 || sel == 3) ? One() : e.ZeroOfClass(cls);
        }
        texel = e.EmitMakeComposite4(Vector(), c[0], c[1], c[2], c[3]);
    }
    WriteImageResult(texel);
}

// Source registers are packed as in WriteImageResult. OpImageWrite stores a whole texel, so
// components missing from dmask are passed as zero.
void ImageTranslator::EmitStore() {
    const u32 coordinate = ReadIntCoordinates();
    u32 data[4];
    u32 reg = vdata;
    for (u32 i = 0; i < 4; ++i) {
        if ((dmask & (1u << i)) == 0) {
            data[i] = e.ZeroOfClass(cls);
            continue;
        }
        const u32 raw = e.LoadVgpr(reg++);
        data[i] = cls == 1 ? raw : e.EmitBitcast(Scalar(), raw);
    }
    // The reverse of the load's swizzle: the select tells which image channel a component goes to.
    // With selects 6, 5, 4, 7 the program's x lands in z and its z in x. Selects below 4 name
    // constants, so those components are dropped.
    if (spec->swizzle != 0) {
        u32 arranged[4];
        for (u32& a : arranged) {
            a = e.ZeroOfClass(cls);
        }
        // From w down to x, so x wins when two selects name one component.
        for (s32 i = 3; i >= 0; --i) {
            const u32 sel = (spec->swizzle >> (3 * i)) & 7;
            if (sel >= 4) {
                arranged[sel - 4] = data[i];
            }
        }
        std::copy(std::begin(arranged), std::end(arranged), data);
    }
    const u32 value = e.EmitMakeComposite4(Vector(), data[0], data[1], data[2], data[3]);
    // A store can be seen outside the lane, so lanes switched off in exec must not perform it. The
    // test can go when exec is known to be full or the program never writes it.
    const bool everyLane = e.execFull || !e.program.writesExec;
    if (effective == 0 && everyLane) {
        e.EmitVoid(spv::OpImageWrite, {image, coordinate, value});
        return;
    }
    u32 condition = e.LaneActiveValue();
    if (effective != 0) {
        condition = e.EmitLogicalAnd(condition, EmitInBounds(coordinate));
    }
    // Unlike a load, a store can't be corrected afterwards, so the write itself sits inside the
    // branch. CloseIf has to follow before anything else is emitted.
    const Emitter::IfLabels labels = e.EmitIf(condition, false);
    e.EmitVoid(spv::OpImageWrite, {image, coordinate, value});
    e.CloseIf(labels);
}

void ImageTranslator::EmitResinfo() {
    // The queries below don't all go through ImageSize, so the capability is requested here as
    // well.
    e.AddCapability(spv::CapabilityImageQuery);
    const u32 lod = ReadAddressInt();
    // Depth and level count start at one and stay so where the image has no third size component
    // or no mip chain to query.
    u32 width = 0, height = 0, depth = e.ConstI(1), levels = e.ConstI(1);
    auto xy = [&](u32 size) {
        width = e.EmitCompositeExtractI32(size, 0);
        height = e.EmitCompositeExtractI32(size, 1);
    };
    if (storage) {
        const u32 size = ImageSize();
        xy(size);
        if (kind != 0) {
            depth = e.EmitCompositeExtractI32(size, 2);
        }
    } else if (kind <= 3) {
        const bool three = kind == 1 || kind == 2;
        // ImageSize caches level 0, while this level comes from a register at run time, so the
        // query is emitted afresh.
        const u32 size = e.Emit(spv::OpImageQuerySizeLod, three ? e.ids.ivec3 : e.ids.ivec2, {image, lod});
        xy(size);
        if (three) {
            depth = e.EmitCompositeExtractI32(size, 2);
        }
        levels = e.Emit(spv::OpImageQueryLevels, e.ids.intType, {image});
    } else {
        const u32 size = ImageSize();
        xy(size);
        if (kind == 5) {
            depth = e.EmitCompositeExtractI32(size, 2);
        }
    }
    // The program must see the size its T# describes, not that of the larger image bound in its
    // place.
    if (effective != 0) {
        width = e.EmitCompositeExtractI32(effective, 0);
        height = e.EmitCompositeExtractI32(effective, 1);
    }
    const u32 values[4] = {width, height, depth, levels};
    u32 reg = vdata;
    for (u32 i = 0; i < 4; ++i) {
        if (dmask & (1u << i)) {
            e.WriteVgpr(reg++, e.EmitBitcastU32(values[i]));
        }
    }
}

// The sRGB decode as a fitted polynomial above the linear toe.
u32 ImageTranslator::Degamma(u32 x) {
    // Evaluated by Horner's scheme with the highest power first; five coefficients make a
    // polynomial of degree four. They are given as float bit patterns, so no decimal rounding
    // comes in.
    const u32 coefficients[5] = {0xBE1448ED, 0x3F123475, 0x3F0A46BA, 0x3CFF3CA6, 0x3A7A0B17};
    u32 p = e.ConstantF32Bits(coefficients[0]);
    for (u32 i = 1; i < 5; ++i) {
        p = e.EmitFAdd(e.EmitFMul(p, x), e.ConstantF32Bits(coefficients[i]));
    }
    const u32 linear = e.EmitFMul(x, e.ConstantF32Bits(0x3D9E8391));
    // Both results are computed and one is selected. The comparison is ordered, so a NaN takes the
    // linear side and stays NaN.
    return e.EmitSelectF32(e.EmitFOrdGreaterThan(x, e.ConstantF32Bits(0x3D25AEE6)), p, linear);
}

// The address registers are read strictly in the order bias, reference, coordinates, level. After
// that the coordinate is normalized, fitted to the T#'s size, sampled, and corrected before it is
// written.
void ImageTranslator::EmitSample() {
    const auto op = static_cast<ImageOp>(inst.opcode);
    // Relies on the enum order: the compare forms start at SampleC, and Run lets nothing past
    // SampleCLz through.
    const bool compare = op >= ImageOp::SampleC;
    u32 bias = 0;
    if (IsBiasForm(op)) {
        bias = ReadAddressFloat();
    }
    const bool unorm = ((inst.word0 >> 12) & 1) != 0 || (samplerSpec != nullptr && samplerSpec->unnormalized != 0);
    // SPIR-V can't sample a multisampled image, so sample 0 is fetched at an integer position. A
    // normalized s of 0.5 on a width of 1920 gives 960; the conversion drops any fraction.
    if (!compare && (kind == 4 || kind == 5)) {
        const u32 s = ReadAddressFloat();
        const u32 t = ReadAddressFloat();
        u32 p = 0;
        if (unorm) {
            p = e.EmitMakeIVec2(e.Emit(spv::OpConvertFToS, e.ids.intType, {s}),
                                e.Emit(spv::OpConvertFToS, e.ids.intType, {t}));
        } else {
            u32 size = ImageSize();
            if (kind == 5) {
                size = e.Emit(spv::OpVectorShuffle, e.ids.ivec2, {size, size, 0, 1});
            }
            const u32 scaled = e.Emit(spv::OpFMul, e.ids.vec2,
                                      {e.EmitMakeVec2(s, t), e.Emit(spv::OpConvertSToF, e.ids.vec2, {size})});
            p = e.Emit(spv::OpConvertFToS, e.ids.ivec2, {scaled});
        }
        if (slotKind == 7) {
            const u32 slice = e.Emit(spv::OpConvertFToS, e.ids.intType,
                                     {e.EmitExt(e.ids.floatType, GLSLstd450Round, {ReadAddressFloat()})});
            p = e.EmitMakeIVec3(e.EmitCompositeExtractI32(p, 0), e.EmitCompositeExtractI32(p, 1), slice);
        }
        const u32 texel = e.Emit(spv::OpImageFetch, Vector(), {image, p, spv::ImageOperandsSampleMask, e.ConstI(0)});
        WriteImageResult(texel);
        return;
    }
    u32 dref = 0;
    if (compare) {
        dref = ReadAddressFloat();
        if (kind == 4 || kind == 5) {
            e.SetError(MimgError(op, inst.pc, " compare on multisampled"));
            return;
        }
    }
    const u32 s = ReadAddressFloat();
    u32 coordinate = 0;
    auto rounded = [&](u32 v) { return e.EmitExt(e.ids.floatType, GLSLstd450Round, {v}); };
    switch (slotKind) {
    case 0:
        // The middle of the single row, so filtering in y has no other row to blend with.
        coordinate = e.EmitMakeVec2(s, e.ConstF(0.5f));
        break;
    case 1: {
        const u32 t = ReadAddressFloat();
        coordinate = e.EmitMakeVec2(s, t);
        break;
    }
    case 2: {
        const u32 slice = rounded(ReadAddressFloat());
        coordinate = e.EmitMakeVec3(s, e.ConstF(0.5f), slice);
        break;
    }
    case 3: {
        const u32 t = ReadAddressFloat();
        const u32 slice = rounded(ReadAddressFloat());
        coordinate = e.EmitMakeVec3(s, t, slice);
        break;
    }
    case 4: {
        const u32 t = ReadAddressFloat();
        const u32 r = ReadAddressFloat();
        coordinate = e.EmitMakeVec3(s, t, r);
        break;
    }
    // Only cubes get here, since multisampled slots have already returned above.
    default: {
        const u32 t = ReadAddressFloat();
        const u32 face = ReadAddressFloat();
        coordinate = EmitCubeDirection(s, t, face);
        break;
    }
    }
    // An id of 0 means no explicit level. A level of zero is still a constant with its own id, so
    // the two can't be confused.
    u32 lod = 0;
    if (op == ImageOp::SampleLz || op == ImageOp::SampleCLz) {
        lod = e.ConstF(0.0f);
    } else if (op == ImageOp::SampleL || op == ImageOp::SampleCL) {
        lod = ReadAddressFloat();
    } else if (e.GameShaderForcesLodZero(inst.pc)) {
        lod = e.ConstF(0.0f);
    }
    if (IsClampForm(op)) {
        ++address;
    }

    // Texel coordinates are divided by the size, because the sampling below expects normalized
    // ones: 32 on a width of 128 becomes 0.25.
    if (unorm && kind <= 2) {
        if (kind == 2) {
            coordinate = e.Emit(spv::OpFDiv, e.ids.vec3, {coordinate, e.Emit(spv::OpConvertSToF, e.ids.vec3, {ImageSize()})});
        } else {
            u32 divisor = 0;
            // The program counts texels within its T#, so that size is the divisor, and the block
            // further down then maps the result into the larger image.
            if (effective != 0) {
                divisor = e.Emit(spv::OpConvertSToF, e.ids.vec2, {effective});
            } else if (slotKind == 0 || slotKind == 2) {
                const u32 width = e.Emit(spv::OpConvertSToF, e.ids.floatType, {e.EmitCompositeExtractI32(ImageSize(), 0)});
                // The 0.5 in y is already normalized, so it is divided by one.
                divisor = e.EmitMakeVec2(width, e.ConstF(1.0f));
            } else {
                const u32 size = ImageSize();
                divisor = e.Emit(spv::OpConvertSToF, e.ids.vec2, {e.Emit(spv::OpVectorShuffle, e.ids.ivec2, {size, size, 0, 1})});
            }
            if (kind == 0) {
                coordinate = e.Emit(spv::OpFDiv, e.ids.vec2, {coordinate, divisor});
            } else {
                const u32 xy = e.Emit(spv::OpVectorShuffle, e.ids.vec2, {coordinate, coordinate, 0, 1});
                const u32 divided = e.Emit(spv::OpFDiv, e.ids.vec2, {xy, divisor});
                // Indices 0 and 1 come from the divided pair. Index 4 is the third component of
                // the old coordinate, so the slice passes through undivided.
                coordinate = e.Emit(spv::OpVectorShuffle, e.ids.vec3, {divided, coordinate, 0, 1, 4});
            }
        }
    }
    // Needs a normalized coordinate, so it follows the division above. For a T# 64 wide in an
    // image 128 wide, 1.0 is clamped to 1 - 0.5/64 = 0.9921875 and halved to 0.49609375, the
    // centre of texel 63. Without the clamp, filtering would blend in texels beyond the T#.
    if (effective != 0) {
        // The T#-sized corner of the larger image, clamped to its own edge texels.
        const u32 size = ImageSize();
        const u32 imageXy = kind == 1 ? e.Emit(spv::OpVectorShuffle, e.ids.ivec2, {size, size, 0, 1}) : size;
        const u32 ef = e.Emit(spv::OpConvertSToF, e.ids.vec2, {effective});
        const u32 ifl = e.Emit(spv::OpConvertSToF, e.ids.vec2, {imageXy});
        const u32 half = e.EmitMakeVec2(e.ConstF(0.5f), e.ConstF(0.5f));
        const u32 one = e.EmitMakeVec2(e.ConstF(1.0f), e.ConstF(1.0f));
        const u32 low = e.Emit(spv::OpFDiv, e.ids.vec2, {half, ef});
        const u32 high = e.Emit(spv::OpFSub, e.ids.vec2, {one, low});
        const u32 xy = kind == 1 ? e.Emit(spv::OpVectorShuffle, e.ids.vec2, {coordinate, coordinate, 0, 1}) : coordinate;
        const u32 clamped = e.EmitExt(e.ids.vec2, GLSLstd450FClamp, {xy, low, high});
        const u32 mapped = e.Emit(spv::OpFMul, e.ids.vec2, {clamped, e.Emit(spv::OpFDiv, e.ids.vec2, {ef, ifl})});
        coordinate = kind == 1 ? e.Emit(spv::OpVectorShuffle, e.ids.vec3, {mapped, coordinate, 0, 1, 4}) : mapped;
    }

    const u32 samplerIndex = e.UniformDword(static_cast<u32>(inst.sampler) + e.constantDwords);
    const u32 sampler = LoadSampler(samplerIndex);
    const u32 sampledType = e.DeclareType(spv::OpTypeSampledImage, {imageType});
    // Not cached like the image and the sampler: SPIR-V requires an OpSampledImage result to be
    // used in the block that makes it.
    const u32 sampled = e.Emit(spv::OpSampledImage, sampledType, {image, sampler});

    // Implicit levels need the derivatives of a pixel shader, so other stages sample level zero
    // unless the program gave a level. A bias is valid only with an implicit level and is left out
    // of the explicit form.
    const bool explicitLod = lod != 0 || !e.pixel;
    const u32 lodValue = lod != 0 ? lod : e.ConstF(0.0f);
    u32 result = 0;
    if (compare) {
        u32 r = 0;
        if (explicitLod) {
            r = e.Emit(spv::OpImageSampleDrefExplicitLod, Scalar(),
                       {sampled, coordinate, dref, spv::ImageOperandsLodMask, lodValue});
        } else if (bias != 0) {
            r = e.Emit(spv::OpImageSampleDrefImplicitLod, Scalar(),
                       {sampled, coordinate, dref, spv::ImageOperandsBiasMask, bias});
        } else {
            r = e.Emit(spv::OpImageSampleDrefImplicitLod, Scalar(), {sampled, coordinate, dref});
        }
        // A comparison yields one scalar. It goes in x with zeros after it, and the colour
        // corrections below are skipped.
        const u32 z = e.ZeroOfClass(cls);
        WriteImageResult(e.EmitMakeComposite4(Vector(), r, z, z, z));
        return;
    }
    if (explicitLod) {
        result = e.Emit(spv::OpImageSampleExplicitLod, Vector(), {sampled, coordinate, spv::ImageOperandsLodMask, lodValue});
    } else if (bias != 0) {
        result = e.Emit(spv::OpImageSampleImplicitLod, Vector(), {sampled, coordinate, spv::ImageOperandsBiasMask, bias});
    } else {
        result = e.Emit(spv::OpImageSampleImplicitLod, Vector(), {sampled, coordinate});
    }

    e.GameShaderNoteTexture(inst.pc, spec->srgb != 0);
    // The curve is applied by hand only where the sampler asks for it and the slot isn't already
    // sRGB, which would decode the colour twice. Integer classes and a dmask with no colour
    // component are left out.
    const bool degamma = cls == 0 && samplerSpec != nullptr && samplerSpec->degamma != 0 && spec->srgb == 0 &&
                         (dmask & 7) != 0 && !e.motionBlurLinearSource;
    if (degamma) {
        if (!e.GameShaderTakesDegamma(inst.pc)) {
            u32 c[4];
            for (u32 i = 0; i < 4; ++i) {
                c[i] = e.EmitExtract(e.ids.floatType, result, i);
                // Alpha is linear and never decoded, and components that won't be written aren't
                // worth the arithmetic.
                if (i < 3 && (dmask & (1u << i))) {
                    c[i] = Degamma(c[i]);
                }
            }
            result = e.EmitMakeComposite4(e.ids.vec4, c[0], c[1], c[2], c[3]);
        }
    }
    // Runs after the decode, so the hook gets the texel as it would otherwise reach the registers.
    result = e.GameShaderFixTexel(inst.pc, cls, result);
    WriteImageResult(result);
}

// Checks the slots, decodes the fields, loads the image and then picks the handler. On an error it
// returns at once, leaving the destination registers unwritten.
void ImageTranslator::Run() {
    const size_t count = e.slots.size();
    // The resource's sign is tested before the cast, as a negative index would turn into a huge
    // unsigned one. A negative sampler is allowed here and refused later only for the sample
    // forms.
    if (inst.resource < 0 || static_cast<size_t>(inst.resource) >= count ||
        (inst.sampler >= 0 && static_cast<size_t>(inst.sampler) >= count)) {
        e.SetError("slot without spec");
        return;
    }
    spec = &e.slots[static_cast<size_t>(inst.resource)];
    if (inst.sampler >= 0) {
        samplerSpec = &e.slots[static_cast<size_t>(inst.sampler)];
    }
    // A dimension outside the table is treated as 2D, which also keeps the lookup in range.
    slotKind = spec->dim < 8 ? spec->dim : 1;
    kind = kImageKind[slotKind];
    // A forced unsigned slot overrides its own class, and an unknown class falls back to float.
    cls = spec->forceUint != 0 ? 1 : (spec->numClass <= 2 ? spec->numClass : 0);
    const size_t record = static_cast<size_t>(inst.resource);
    // The analysis may list fewer resources than there are slots; one beyond its end counts as
    // sampled.
    storage = record < e.analysis.resources.size() &&
              e.analysis.resources[record].kind == static_cast<u8>(ResourceKind::StorageImage);
    if (storage && kind >= 3) {
        e.SetError("storage image dimension");
        return;
    }
    dmask = (inst.word0 >> 8) & 0xF;
    // For a second word of 0x00020500 the address is v0, the data starts at v5, and srsrc is 2. It
    // counts groups of four scalar registers, so the T# starts at s8.
    address = inst.word1 & 0xFF;
    vdata = (inst.word1 >> 8) & 0xFF;
    srsrc = (inst.word1 >> 16) & 31;
    // The order matters: LoadImage declares its array from imageType, and ComputeEffectiveSize
    // queries the loaded image.
    imageType = ImageType(storage);
    image = LoadImage();
    ComputeEffectiveSize();

    const auto op = static_cast<ImageOp>(inst.opcode);
    if (storage) {
        if (op != ImageOp::Load && op != ImageOp::LoadMip && op != ImageOp::Store && op != ImageOp::GetResinfo) {
            e.SetError(MimgError(op, inst.pc, " on a storage slot"));
            return;
        }
    } else if (op == ImageOp::Store) {
        e.SetError("image_store without storage slot");
        return;
    } else if (op != ImageOp::Load && op != ImageOp::LoadMip && op != ImageOp::GetResinfo) {
        // A range test on the enum, so the sample opcodes have to stay contiguous from Sample to
        // SampleCLz.
        if (op < ImageOp::Sample || op > ImageOp::SampleCLz) {
            e.SetError(MimgError(op, inst.pc, ""));
            return;
        }
        if (IsDerivativeForm(op)) {
            e.SetError(MimgError(op, inst.pc, ""));
            return;
        }
        if (inst.sampler < 0) {
            e.SetError("slot without spec");
            return;
        }
    }
    switch (op) {
    case ImageOp::Load:
    case ImageOp::LoadMip:
        // OpImageFetch doesn't accept a cube image, so this has to stop before EmitLoad.
        if (slotKind == 5) {
            e.SetError("image_load on a cube");
            return;
        }
        EmitLoad();
        return;
    case ImageOp::Store:
        EmitStore();
        return;
    case ImageOp::GetResinfo:
        EmitResinfo();
        return;
    default:
        EmitSample();
        return;
    }
}

} // namespace

// A fresh translator for each instruction, so no address or size carries over. What is shared
// between instructions, such as the cached loads, lives in the emitter.
void Emitter::EmitImage(const Instruction& inst) {
    ImageTranslator(*this, inst).Run();
}

} // namespace Gcn
