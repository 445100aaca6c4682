/*
 * Decides whether a compute dispatch is really a rectangle copy between two linear images, and
 * which bytes it moves. RecogniseLinearCopy checks the kernel's shape, follows the user data to
 * the six rectangle words, decodes both image descriptors with LinearImageDesc and passes the
 * result to PlanLinearCopy, which applies the bounds, pitch, mirror and overlap rules.
 * ChooseCopyPath then picks the way to do it from facts its caller gathered. Nothing here writes
 * guest memory or records commands, and no state is kept between calls.
 */
#include "gpu/vulkan/frame/linear_copy.h"

#include <algorithm>
#include <cstring>

#include "gpu/vulkan/textures/formats.h"

namespace Gpu {

namespace {

// LinearImageDesc calls this after folding and filtering the code, so the default serves only 9,
// 10, 12, 14, 17 and 19. The result limits how many swizzle channels are checked.
u32 Components(u32 dataFormat) {
    switch (dataFormat) {
    case 1: case 2: case 4: return 1;
    case 3: case 5: case 11: case 20: case 21: case 22: return 2;
    case 6: case 7: case 13: case 16: case 32: case 33: case 34: return 3;
    default: return 4;
    }
}

// The copy class of a number format, -1 where the copy cannot be done by bytes.
int CopyClass(u32 numberFormat, u32 dataFormat) {
    // Number formats that land in one class count as equal when PlanLinearCopy compares the two
    // images. For data format 4, number formats 0 and 2 both give 4, so a copy between them is
    // accepted; for data format 10 they give 0 and 4, and it is refused.
    switch (numberFormat) {
    case 0: return (dataFormat == 4 || dataFormat == 11 || dataFormat == 13 || dataFormat == 14) ? 4 : 0;
    case 2: return 4;
    case 3: case 6: return 5;
    case 7: return dataFormat == 1 ? 4 : 7;
    case 9: return -1;
    case 10: return 0;
    default: return static_cast<int>(numberFormat);
    }
}

bool PlainFormat(u32 f) { return (f >= 1 && f <= 14) || (f >= 16 && f <= 22) || (f >= 32 && f <= 34); }

} // namespace

std::optional<LinearImage> LinearImageDesc(const u32* t) {
    // Bits 28 to 31 must read exactly 9 and bits 12 to 19 must be zero; every other descriptor is
    // turned away before its fields are decoded.
    if ((t[3] & 0x80000000u) == 0 || (t[3] & 0xF00FF000u) != 0x90000000u) return std::nullopt;
    if ((t[4] & 0x1FFF) != 0 || (t[5] & 0x1FFF) != 0 || (t[3] >> 25 & 1) != 0) return std::nullopt;
    LinearImage im;
    // The first dword supplies address bits 8 to 39 and the low six bits of the second supply bits
    // 40 to 45: 0x100 and 1 give 0x10000010000. The widening to 64 bits must come before the
    // multiplication, or the high bits are lost.
    im.address = u64(t[0]) * 256 | u64(t[1] & 0x3F) << 40;
    // Width, height and pitch are stored less one, so a field of 1919 means 1920 and none of the
    // three can be zero.
    im.width = (t[2] & 0x3FFF) + 1;
    im.height = ((t[2] >> 14) & 0x3FFF) + 1;
    im.pitch = ((t[4] >> 13) & 0x3FFF) + 1;
    im.tileIndex = (t[3] >> 20) & 0x1F;
    if ((im.tileIndex != 31 && im.tileIndex != 8) || im.address == 0) return std::nullopt;
    u32 df = (t[1] >> 20) & 0x3F;
    // Data formats 7, 18 and 8 are folded into 6, 17 and 9, so either member of a pair can be
    // copied to the other. The texel size and the stored dataFormat come from the folded code.
    df = df == 7 ? 6 : df == 18 ? 17 : df == 8 ? 9 : df;
    const int cls = CopyClass((t[1] >> 26) & 0xF, df);
    if (cls < 0 || (df >= 35 && df <= 41) || !PlainFormat(df)) return std::nullopt;
    const VkFormat vk = ColorFormatToVk(df << 2 | u32(cls) << 8);
    if (vk == VK_FORMAT_UNDEFINED || TexelSize(vk) == 0) return std::nullopt;
    im.dataFormat = df;
    im.numberFormat = u32(cls);
    im.bitsPerElement = TexelSize(vk) * 8;
    im.components = Components(df);
    const u32 sw = PackedSwizzle(t[1], t[3]);
    // Only the channels the format has must map straight through: with two components the low 16
    // bits have to be 0x0504, and the upper two channels may hold anything.
    for (u32 i = 0; i < std::max(im.components, 1u); ++i)
        if ((sw >> (8 * i) & 0xFF) != i + 4) return std::nullopt;
    // With a pitch below the width, rows would run into each other and the range arithmetic of
    // PlanLinearCopy would not hold.
    if (im.pitch < im.width) return std::nullopt;
    return im;
}

// For 32 bits per element q is 16 and u is 64. A pitch of 100 at height 3 is first rounded up to
// 112; 112 * 3 = 336 is no multiple of 64, so it goes on to 128, where 384 is. PlanLinearCopy only
// compares the result with the pitch it was given.
u32 AlignedPitch(u32 pitch, u32 height, u32 bitsPerElement) {
    const u32 b = std::max((bitsPerElement + 7) / 8, 1u);
    const u32 q = std::max(8u, 64 / b), u = std::max(64u, 256 / b);
    u32 p = (pitch + q - 1) / q * q;
    // u is a power of two times q's factors: a multiple of u is reached within u / q steps.
    for (u32 i = 0; i <= u && (u64(p) * height) % u != 0; ++i) p += q;
    return p;
}

std::optional<CopyRanges> PlanLinearCopy(const LinearImage& src, const LinearImage& dst, const CopyParams& p,
                                         std::span<const u32, 3> groups, u64 mirrorBase, u64 mirrorSize,
                                         const char** why) {
    const char* unused = nullptr;
    // Binding to a local when the caller passes no `why` lets the rest of the function set the
    // reason without a null test.
    const char*& reason = why != nullptr ? *why : unused;
    reason = nullptr;
    const auto refuse = [&reason](const char* r) {
        reason = r;
        return std::nullopt;
    };
    if (p.width == 0 || p.height == 0 || groups[2] != 1) return refuse(kCopyEmpty);
    // Each group covers 8 x 8 texels: 240 groups reach a width of 1920 but not 1921. The product
    // is taken in 64 bits so that a huge group count cannot wrap.
    if (u64(groups[0]) * 8 < p.width || u64(groups[1]) * 8 < p.height) return refuse(kCopyFewGroups);
    if (src.dataFormat != dst.dataFormat || src.numberFormat != dst.numberFormat) return refuse(kCopyFormats);
    if (u64(p.srcX) + p.width > src.width || u64(p.srcY) + p.height > src.height) return refuse(kCopyOutside);
    if (u64(p.dstX) + p.width > dst.width || u64(p.dstY) + p.height > dst.height) return refuse(kCopyOutside);
    // A single row at row 0 never multiplies by the pitch, so an unaligned pitch cannot shift its
    // bytes. In any later row it would, and the exemption ends.
    const bool oneRow = p.height < 2;
    if (AlignedPitch(src.pitch, src.height, src.bitsPerElement) != src.pitch && !(oneRow && p.srcY == 0))
        return refuse(kCopyPitch);
    if (AlignedPitch(dst.pitch, dst.height, dst.bitsPerElement) != dst.pitch && !(oneRow && p.dstY == 0))
        return refuse(kCopyPitch);
    // With several rows the width must fill the destination pitch, so the destination range has no
    // bytes between rows that the copy leaves unwritten. The source may still have such gaps.
    if (!oneRow && p.width != dst.pitch) return refuse(kCopyPitch);

    CopyRanges r;
    const u64 b = src.bitsPerElement / 8;
    r.elementBytes = static_cast<u32>(b);
    r.srcStart = src.address + b * (p.srcX + u64(src.pitch) * p.srcY);
    // Ends are exclusive and stop after the last texel of the last row, not after its pitch. With
    // 4 bytes, pitch 128, srcX 8, srcY 2, width 16 and height 2, the source runs from offset 1056
    // to 1632.
    r.srcEnd = src.address + b * (p.srcX + p.width + u64(src.pitch) * (p.srcY + p.height - 1));
    r.dstStart = dst.address + b * (p.dstX + u64(dst.pitch) * p.dstY);
    r.dstEnd = dst.address + b * (p.dstX + p.width + u64(dst.pitch) * (p.dstY + p.height - 1));
    // The subtraction cannot go below zero once s is at or above the base and e is above s, and it
    // avoids the overflow that adding the base and size could cause.
    const auto inMirror = [&](u64 s, u64 e) { return s < e && s >= mirrorBase && e - mirrorBase <= mirrorSize; };
    if (!inMirror(r.srcStart, r.srcEnd) || !inMirror(r.dstStart, r.dstEnd)) return refuse(kCopyBeyondMirror);
    // The ranges are half-open, so two that merely touch do not overlap.
    if (r.srcStart < r.dstEnd && r.dstStart < r.srcEnd) return refuse(kCopyOverlap);
    r.contiguous = p.height == 1 || (p.width == src.pitch && p.width == dst.pitch);
    return r;
}

const u32* CopyConstantsPath::Resolve(const u32* ud, const CpuRead& read) const {
    // The register must leave room for what is read from it: four dwords at depth 0, so 12 is the
    // last allowed, or a two-dword pointer otherwise, so 14 is.
    if (depth == 0 ? userData + 2 >= 15 : userData >= 15) return nullptr;
    if (levelOffsets.size() < depth) return nullptr;
    const u32* at = ud + userData;
    for (u32 i = 0; i < depth; ++i) {
        u32 p[2];
        std::memcpy(p, at, sizeof(p));
        const u64 pointer = p[0] | u64(p[1] & 0xFFFF) << 32;
        // The last level yields the 16-byte buffer descriptor, each earlier one the 8-byte pointer
        // for the next round.
        const u64 length = i + 1 == depth ? 16 : 8;
        at = static_cast<const u32*>(
            read(reinterpret_cast<const void*>(static_cast<uintptr_t>(pointer + levelOffsets[i])), length));
        if (at == nullptr) return nullptr;
    }
    return at;
}

bool InGameRegion(std::span<const u8> module, u64 begin, u64 end) {
    return InGameRegion(
        [module](u64 offset, void* out, u64 size) {
            // The offset is tested first so that the subtraction cannot wrap. An empty module
            // fails the first read, and the answer is then false.
            if (offset > module.size() || size > module.size() - offset) return false;
            std::memcpy(out, module.data() + offset, size);
            return true;
        },
        begin, end);
}

bool InGameRegion(const GameDataRead& read, u64 begin, u64 end) {
    constexpr u64 kBase = 0x14F7228, kSize = 0x14F7234;
    u64 base = 0;
    u32 size = 0;
    // An empty range, an empty function, a failed read or a zero size all answer false, so doubt
    // never counts as being inside.
    if (end <= begin || !read || !read(kBase, &base, 8) || !read(kSize, &size, 4) || size == 0) return false;
    return base <= begin && end <= base + size;
}

std::optional<RecognisedCopy> RecogniseLinearCopy(const CopyKernel& k, const u32* userData16, const CpuRead& read,
                                                  std::span<const u32, 3> groups, u64 mirrorBase, u64 mirrorSize,
                                                  const char** why) {
    *why = nullptr;
    // The game's program: an 8 x 8 group reading one image and storing another, with its
    // rectangle in the first six dwords of a constant buffer behind one pointer.
    if (k.threads != std::array<u32, 3>{8, 8, 1}) return std::nullopt;
    if (k.slotKinds.size() != 2 || k.slotKinds[0] != 0 || k.slotKinds[1] != 1) return std::nullopt;
    if (k.slotDescriptors.size() != 2 || k.slotDescriptors[0] == nullptr || k.slotDescriptors[1] == nullptr)
        return std::nullopt;
    if (k.typedBuffers != 0 || k.storeMask != 0) return std::nullopt;
    if (!k.hasConstants || !k.constantsViaBuffer || k.constants.depth != 1 || k.constantsBegin != 0 ||
        k.constantsEnd < k.constantsBegin + 24)
        return std::nullopt;
    // Guest pointers need not be aligned: every descriptor is copied out before it is read.
    const u32* at = k.constants.Resolve(userData16, read);
    if (at == nullptr) return std::nullopt;
    u32 v[4];
    std::memcpy(v, at, sizeof(v));
    const u64 stride = (v[1] >> 16) & 0x3FFF;
    // With a stride the third dword counts records, without one it counts bytes: stride 16 with 2
    // records gives 32 bytes, enough for the rectangle, while 1 record gives 16 and is turned
    // down.
    const u64 size = stride != 0 ? u64(v[2]) * stride : v[2];
    if (size < 24) return std::nullopt;
    const u64 base = v[0] | u64(v[1] & 0xFFFF) << 32;
    const void* words = read(reinterpret_cast<const void*>(static_cast<uintptr_t>(base)), 24);
    if (words == nullptr) return std::nullopt;

    RecognisedCopy c;
    std::memcpy(&c.params, words, sizeof(c.params));
    u32 t[2][8];
    std::memcpy(t[0], k.slotDescriptors[0], sizeof(t[0]));
    std::memcpy(t[1], k.slotDescriptors[1], sizeof(t[1]));
    const auto src = LinearImageDesc(t[0]);
    const auto dst = LinearImageDesc(t[1]);
    if (!src || !dst) return std::nullopt;
    c.src = *src;
    c.dst = *dst;
    // The only place where `why` gets a reason; each earlier return leaves it null.
    const auto r = PlanLinearCopy(c.src, c.dst, c.params, groups, mirrorBase, mirrorSize, why);
    if (!r) return std::nullopt;
    c.ranges = *r;
    return c;
}

CopyPath ChooseCopyPath(const CopyFacts& f) {
    if (!f.cpuEligible || !f.gpuUnseen || !f.guestAccessible) return CopyPath::PerRow;
    // A pending write means the source's guest bytes are not final yet. Both the Cpu and Staging
    // paths read them at once, so this test has to come before theirs.
    if (f.deferredOverlap) return CopyPath::Mirror;
    if (f.serialFrame && f.srcUntracked && !f.dstTransient && f.dstUntracked && !f.dstWritten) return CopyPath::Cpu;
    if (f.srcUntracked) return CopyPath::Staging;
    return CopyPath::Mirror;
}

} // namespace Gpu
