// Debug instruments of vertex-shader exports: the probe record (one claimant's position, vertex
// index and registers, plus the first position that failed the check) and the boom record (the
// first invocation of a draw whose position or parameter export is non-finite or absurdly large,
// with the guest loads it made). The renderer reads both after the frame's fence.
#include <algorithm>
#include <cstdlib>

#include <spirv/unified1/GLSL.std.450.h>

#include "gpu/gcn/capture_settings.h"
#include "gpu/gcn/emitter.h"
#include "orbis/common/debug.h"

namespace Gcn {

namespace {

// Adds SPIR-V to vertex exports that writes diagnostics through a 64-bit address held in the
// uniform dwords. An exported vector enters through EmitPositionCapture or EmitParameterCapture
// and is tested for infinities, NaNs and oversized values. An atomic on a dword of the record then
// picks the one invocation that may fill it. These atomics look for an old value of 0, so the
// claim and count dwords must be zero before a capture can start. The thresholds become shader
// constants at translation time.
constexpr u32 kDeviceScope = 1;
constexpr u32 kLoadEntries = 192;
constexpr u32 kUniformCopies = 96;

// Probe record offsets.
constexpr u32 kProbePosition = 0, kProbeClaim = 16, kProbeVertex = 20, kProbeBadCount = 24, kProbeBadVertex = 28;
// The 64 register dwords fill 32 to 287, so the bad position starts at 32 + 4 * 64 = 288.
constexpr u32 kProbeRegisters = 32, kProbeBadPosition = 288;
// Boom record offsets.
constexpr u32 kBoomCount = 0, kBoomVertex = 4, kBoomLoads = 8, kBoomCode = 12, kBoomExport = 16;
// Each of the three load arrays takes kLoadEntries dwords, 768 bytes: 32 + 768 = 800, then 1568,
// then 2336. Changing kLoadEntries moves every later offset, and the reader of the record must
// agree.
constexpr u32 kBoomPcs = 32, kBoomAddresses = 800, kBoomValues = 1568, kBoomUniform = 2336;

} // namespace

// A missing text gives the fallback unclamped; a present one gives a value from 1 up to the limit.
u32 ParseCaptureSetting(const char* text, u32 fallback, u32 limit) {
    if (text == nullptr) {
        return fallback;
    }
    // An unsigned 32-bit parse: leading blanks, an optional sign (minus wraps), then digits;
    // a text without digits reads as 0.
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    u64 value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<u64>(*p - '0');
        // Saturating inside the loop keeps the u64 from wrapping on long digit strings; later
        // digits saturate again.
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;
        }
    }
    u32 v = static_cast<u32>(value);
    // "-4294967290" wraps to 6, while an overflowed number ignores its minus and ends at the
    // limit.
    if (negative && !overflow) {
        v = static_cast<u32>(0u - v);
    }
    if (v == 0) {
        return 1;
    }
    return v >= limit ? limit : v;
}

// At debug level 0 the text is ignored, whatever it holds.
u32 CaptureSettingAt(u32 debugLevel, const char* text, u32 fallback, u32 limit) {
    return debugLevel == 0 ? fallback : ParseCaptureSetting(text, fallback, limit);
}

// Read once, on the first call; later changes to the environment or debug level have no effect.
u32 BoomParam() {
    static const u32 value = CaptureSettingAt(Common::DebugLevel(), std::getenv("ZEPH_BOOM_PARAM"), 512, 8191);
    return value;
}

u32 BoomClip() {
    static const u32 value = CaptureSettingAt(Common::DebugLevel(), std::getenv("ZEPH_BOOM_CLIP"), 8, 255);
    return value;
}

// The address takes two uniform dwords directly after the resource dwords and the constant dwords.
u32 Emitter::CaptureRecordAddress() {
    const u32 n = static_cast<u32>(analysis.resources.size()) + constantDwords;
    return EmitMakeU64(UniformDword(n), UniformDword(n + 1));
}

// The offset is the id of a u32 in bytes, not a C++ number, so loops can pass one computed in the
// shader.
u32 Emitter::EmitRecordPointer(u32 address, u32 offset) {
    const u32 pointerType = PointerType(spv::StorageClassPhysicalStorageBuffer, ids.uintType);
    return Emit(spv::OpConvertUToPtr, pointerType, {EmitBinaryU64(spv::OpIAdd, address, EmitUConvertU64(offset))});
}

void Emitter::EmitStoreAt(u32 address, u32 offset, u32 value) {
    AppendStoreAligned(Body(), EmitRecordPointer(address, ConstU(offset)), value);
}

u32 Emitter::LoadVertexIndex() {
    if (vertexIndexVar == 0) {
        vertexIndexVar = DeclareBuiltIn(spv::StorageClassInput, ids.uintType, spv::BuiltInVertexIndex, true);
    }
    return EmitLoadU32(vertexIndexVar);
}

// Swaps 0 for 1 and yields true only where the old value was 0, so a single invocation wins
// however many run at once.
u32 Emitter::EmitClaimCapture(u32 address) {
    const u32 pointer = EmitRecordPointer(address, ConstU(kProbeClaim));
    const u32 old = Emit(spv::OpAtomicCompareExchange, ids.uintType,
                         {pointer, ConstU(kDeviceScope), ConstU(0), ConstU(0), ConstU(1), ConstU(0)});
    return EmitEqualsConstant(old, 0);
}

void Emitter::EmitCaptureRegisters(u32 address) {
    EmitStoreAt(address, kProbeVertex, LoadVertexIndex());
    for (const auto& [n, variable] : vgprs) {
        // Register 63 lands at 284, the last dword before kProbeBadPosition; a higher one would
        // overwrite that field. Registers without a variable leave their dword unwritten.
        if (n < 64) {
            EmitStoreAt(address, kProbeRegisters + 4 * n, EmitLoadU32(variable));
        }
    }
}

// True if a component is infinite or NaN, or if w > 0 and |x| or |y| exceeds w times BoomClip.
// With a clip of 8 and w = 2, x = 17 fails and x = 16 passes. A finite z is not limited, nor are x
// and y when w is zero or negative.
u32 Emitter::EmitPositionCheck(const u32 (&xyzw)[4]) {
    u32 hit = ConstBool(false);
    for (const u32 c : xyzw) {
        // An exponent of 255 marks both infinity and NaN; the mask drops the sign, so 0xFF800000
        // >> 23 = 0x1FF becomes 255. The ordered comparisons below are false for NaN and would
        // miss it.
        const u32 exponent = EmitAndConstant(EmitShiftRightConstant(EmitBitcastU32(c), 23), 255);
        hit = EmitLogicalOr(hit, EmitEqualsConstant(exponent, 255));
    }
    const u32 clip = EmitFMul(ConstF(static_cast<float>(BoomClip())), xyzw[3]);
    const u32 outX = EmitFOrdGreaterThan(EmitExt(ids.floatType, GLSLstd450FAbs, {xyzw[0]}), clip);
    const u32 outY = EmitFOrdGreaterThan(EmitExt(ids.floatType, GLSLstd450FAbs, {xyzw[1]}), clip);
    const u32 beyond = EmitLogicalAnd(EmitFOrdGreaterThan(xyzw[3], ConstF(0.0f)), EmitLogicalOr(outX, outY));
    return EmitLogicalOr(hit, beyond);
}

// The code tells which export failed: 0 for the position, parameter number + 1 for a parameter.
void Emitter::EmitBoomCapture(const u32 (&xyzw)[4], u32 hit, u32 code) {
    DeclareLoadRecord();
    const u32 address = CaptureRecordAddress();
    const u32 first = EmitLogicalAnd(hit, EmitEqualsConstant(EmitLoadU32(loadCaptured), 0));
    const IfLabels outer = EmitIf(first, false);
    // Each invocation counts once, at its first failed export.
    EmitStore(loadCaptured, ConstU(1));
    // Runs for every invocation with a failed export, so the dword ends as their number; only the
    // one that gets 0 back writes the rest.
    const u32 old = Emit(spv::OpAtomicIAdd, ids.uintType,
                         {EmitRecordPointer(address, ConstU(kBoomCount)), ConstU(kDeviceScope), ConstU(0), ConstU(1)});
    const IfLabels inner = EmitIf(EmitEqualsConstant(old, 0), false);
    const u32 count = EmitLoadU32(loadCount);
    EmitStoreAt(address, kBoomVertex, LoadVertexIndex());
    EmitStoreAt(address, kBoomLoads, count);
    EmitStoreAt(address, kBoomCode, ConstU(code));
    for (u32 i = 0; i < 4; ++i) {
        EmitStoreAt(address, kBoomExport + 4 * i, EmitBitcastU32(xyzw[i]));
    }

    const u32 counter = FunctionVariable(ids.ptrFunctionUint, ConstU(0));
    // The record stores the full load count, but the copy stops at the arrays' 192 entries.
    const u32 limit = EmitExt(ids.uintType, GLSLstd450UMin, {count, ConstU(kLoadEntries)});
    EmitStore(counter, ConstU(0));
    const u32 header = NewId(), loopBody = NewId(), continueLabel = NewId(), merge = NewId();
    EmitBranch(header);
    CloseBlock();
    OpenLabel(header);
    const u32 i = EmitLoadU32(counter);
    const u32 more = EmitBinaryBool(spv::OpULessThan, i, limit);
    // SPIR-V wants the merge instruction immediately before the block's branch, so the comparison
    // is emitted ahead of it.
    AppendLoopMerge(Body(), merge, continueLabel);
    EmitVoid(spv::OpBranchConditional, {more, loopBody, merge});
    CloseBlock();
    OpenLabel(loopBody);
    const u32 offset = EmitShiftLeftConstant(i, 2);
    const std::pair<u32, u32> arrays[] = {{loadPcs, kBoomPcs}, {loadAddresses, kBoomAddresses}, {loadValues, kBoomValues}};
    for (const auto& [array, base] : arrays) {
        const u32 value = EmitLoadU32(Emit(spv::OpAccessChain, ids.ptrFunctionUint, {array, i}));
        AppendStoreAligned(Body(), EmitRecordPointer(address, EmitIAdd(offset, ConstU(base))), value);
    }
    EmitBranch(continueLabel);
    CloseBlock();
    OpenLabel(continueLabel);
    EmitStore(counter, EmitIAdd(i, ConstU(1)));
    EmitBranch(header);
    CloseBlock();
    OpenLabel(merge);

    const u32 copies = std::min(constantDwords, kUniformCopies);
    for (u32 d = 0; d < copies; ++d) {
        EmitStoreAt(address, kBoomUniform + 4 * d, UniformDword(d));
    }
    CloseIf(inner);
    CloseIf(outer);
}

void Emitter::EmitPositionCapture(const u32 (&xyzw)[4]) {
    if (input.probe != 0) {
        const u32 address = CaptureRecordAddress();
        u32 claimed = 0;
        // Without a probe pc or flag, the claim and register dump happen here, at the export.
        // Otherwise the flag already says whether this invocation is the claimant.
        if (input.probePc == kNone32 || probeFlag == 0) {
            claimed = EmitClaimCapture(address);
            const IfLabels capture = EmitIf(claimed, false);
            EmitCaptureRegisters(address);
            CloseIf(capture);
        } else {
            claimed = EmitLoad(ids.boolType, probeFlag);
        }
        const IfLabels position = EmitIf(claimed, false);
        for (u32 c = 0; c < 4; ++c) {
            EmitStoreAt(address, kProbePosition + 4 * c, EmitBitcastU32(xyzw[c]));
        }
        CloseIf(position);
        const IfLabels bad = EmitIf(EmitPositionCheck(xyzw), false);
        // This check covers every invocation, not just the claimant; the first to count also
        // leaves its vertex and position.
        const u32 old = Emit(spv::OpAtomicIAdd, ids.uintType,
                             {EmitRecordPointer(address, ConstU(kProbeBadCount)), ConstU(kDeviceScope), ConstU(0), ConstU(1)});
        const IfLabels firstBad = EmitIf(EmitEqualsConstant(old, 0), false);
        EmitStoreAt(address, kProbeBadVertex, LoadVertexIndex());
        for (u32 c = 0; c < 4; ++c) {
            EmitStoreAt(address, kProbeBadPosition + 4 * c, EmitBitcastU32(xyzw[c]));
        }
        CloseIf(firstBad);
        CloseIf(bad);
    }
    if (input.boomCheck != 0) {
        EmitBoomCapture(xyzw, EmitPositionCheck(xyzw), 0);
    }
}

void Emitter::EmitParameterCapture(const u32 (&xyzw)[4], u32 parameter) {
    if (input.boomCheck == 0) {
        return;
    }
    DeclareLoadRecord();
    // Parameters have no w to scale by, so the magnitude limit is absolute: at 512, -513 fails and
    // 512 passes.
    const u32 limit = ConstF(static_cast<float>(BoomParam()));
    u32 hit = ConstBool(false);
    for (const u32 c : xyzw) {
        const u32 exponent = EmitAndConstant(EmitShiftRightConstant(EmitBitcastU32(c), 23), 255);
        const u32 large = EmitFOrdGreaterThan(EmitExt(ids.floatType, GLSLstd450FAbs, {c}), limit);
        hit = EmitLogicalOr(hit, EmitLogicalOr(EmitEqualsConstant(exponent, 255), large));
    }
    EmitBoomCapture(xyzw, hit, parameter + 1);
}

} // namespace Gcn
