// Recognised draws: the rectangle strip, the full-target colour clear and the light's vertex stage.
#include "gpu/vulkan/frame/recognised.h"

#include <algorithm>
#include <bit>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/renderer/shader_compile.h"
#include "gpu/vulkan/textures/formats.h"

namespace Gpu {

namespace {

// Compares packet words, register values and program words with fixed patterns and answers yes or
// no, or with a clear colour; no commands are recorded here. The strip test is split so that the
// packet and primitive can be judged before the vertex program's words are read. The clear test
// takes the strip's outcome as a given fact, leaves by early return wherever an attachment clear
// could differ from the draw, and finally maps the pixel program's constants to the attachment's
// channels. The light test compares a prepared vertex stage with a key that depends on the
// process's hash implementation.
enum : u32 {
    CB_TARGET_MASK = 0xA08E,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    CB_BLEND0_CONTROL = 0xA1E0,
    DB_ALPHA_TO_MASK = 0xA2DC,
    CB_COLOR0_INFO = 0xA31C,
};
constexpr u32 kRectList = 0x11;
constexpr u32 kOne = 0x3F800000;

// The context file starts at register 0xA000, so CB_COLOR0_INFO (0xA31C) is read at index 0x31C;
// `reg` must lie in 0xA000 to 0xA3FF.
u32 Ctx(const Registers& r, u32 reg) { return r.context[reg - 0xA000]; }

template <size_t N>
bool BeginsWith(std::span<const u32> code, const std::array<u32, N>& pattern) {
    // The size test comes first, so a shorter program is refused without reading past its end;
    // words after the pattern are ignored.
    return code.size() >= N && std::equal(pattern.begin(), pattern.end(), code.begin());
}

bool OnlyTarget0(const DrawTargets& d) {
    if (d.colour[0] == nullptr) {
        return false;
    }
    return std::all_of(d.colour.begin() + 1, d.colour.end(), [](const Target* t) { return t == nullptr; });
}

bool NoQueries(const Registers& r, bool queryActive, bool cpuQueryOpen) {
    // A pending query counts as well as an active one, because the next draw begins it.
    return r.predicateAddress == 0 && r.pendingQuery < 0 && !queryActive && !cpuQueryOpen;
}

// The vertex-stage table's dwords 4..19 as floats.
constexpr f32 kLightVertexTable[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 1};

} // namespace

bool IsConstantColourProgram(std::span<const u32> code) { return BeginsWith(code, kConstantColourProgram); }

bool IsStripRectCandidate(u32 opcode, const u32* body, u64 bodyDwords, u32 primitive) {
    // The pointer and length tests must precede the read of `body[0]`, the vertex count.
    return opcode == kDrawIndexAuto && primitive == kRectList && body != nullptr && bodyDwords >= 1 && body[0] == 3;
}

bool IsStripRect(u32 opcode, const u32* body, u64 bodyDwords, u32 primitive, bool builtInStrip, const void* program) {
    if (!IsStripRectCandidate(opcode, body, bodyDwords, primitive) || !builtInStrip || program == nullptr) {
        return false;
    }
    // `program` must have as many readable words as `kClearShaderWords`, since the span is given
    // that size unseen.
    return IsClearShaderProgram({static_cast<const u32*>(program), kClearShaderWords.size()});
}

std::array<u32, 4> ClearColourOf(u32 componentSwap, u32 colorFormat, std::span<const u32, 4> k) {
    const u32 w = ColorComponentOrder(componentSwap, colorFormat);
    std::array<u32, 4> out{};
    for (u32 c = 0; c < 4; ++c) {
        // Byte c of `w` names the source of output channel c, and 4 to 7 stand for constants 0 to
        // 3. For example, 0x07040506 gives {k[2], k[1], k[0], k[3]}.
        const u32 select = w >> (8 * c) & 0xFF;
        // A channel the swap leaves unfed keeps its own constant.
        out[c] = select >= 4 && select <= 7 ? k[select - 4] : k[c];
    }
    return out;
}

std::optional<std::array<u32, 4>> RecognisedClear(const Registers& r, const DrawTargets& d, const ClearFacts& f) {
    if (f.drawLines || !f.stripConfirmed) {
        return std::nullopt;
    }
    if (d.mode != 1 || !f.pixelPresent || !OnlyTarget0(d)) {
        return std::nullopt;
    }
    const Target& t = *d.colour[0];
    const u32 info = Ctx(r, CB_COLOR0_INFO);
    const VkFormat format = ColorFormatToVk(info);
    // The clear fills every channel of the whole attachment, so the draw must cover the target's
    // full size with all four of its mask bits set and no blending.
    if (t.width != d.minWidth || t.height != d.minHeight || (Ctx(r, CB_TARGET_MASK) & 0xF) != 0xF ||
        (Ctx(r, SPI_SHADER_COL_FORMAT) & 0xF) != 4 ||
        (format != VK_FORMAT_R8G8B8A8_SRGB && format != VK_FORMAT_R8G8B8A8_UNORM) ||
        (Ctx(r, CB_BLEND0_CONTROL) >> 30 & 1) != 0) {
        return std::nullopt;
    }
    // A depth test the clear would skip makes it a real draw.
    if ((d.depth != nullptr && d.clearAspects == 0 && d.depthNeeded) || (Ctx(r, DB_ALPHA_TO_MASK) & 1) != 0) {
        return std::nullopt;
    }
    if (r.numInstances > 1 || !NoQueries(r, f.queryActive, f.cpuQueryOpen) || f.boom) {
        return std::nullopt;
    }
    const f32 w = static_cast<f32>(t.width), h = static_cast<f32>(t.height);
    const VkViewport& v = d.viewport;
    const bool upright = v.y == 0.0f && v.height == h;
    // A negative height starting at the bottom edge covers the same area: for h = 1080, y = 1080
    // with height -1080 passes like y = 0 with height 1080.
    const bool flipped = v.y == h && v.height == -h;
    if (v.x != 0.0f || v.width != w || !(upright || flipped)) {
        return std::nullopt;
    }
    const VkRect2D& s = d.scissor;
    if (s.offset.x != 0 || s.offset.y != 0 || s.extent.width != t.width || s.extent.height != t.height) {
        return std::nullopt;
    }
    if (!IsConstantColourProgram(f.pixelCode) || f.pixelTable.size() != 4 || f.patches || f.writesBuffer) {
        return std::nullopt;
    }
    // Zero and one come through half-float packing and the sRGB curve unchanged, so the clear
    // stores what the draw would. The words are compared as bits, so negative zero is refused.
    if (!std::all_of(f.pixelTable.begin(), f.pixelTable.end(), [](u32 k) { return k == 0 || k == kOne; })) {
        return std::nullopt;
    }
    return ClearColourOf(info >> 11 & 3, info >> 2 & 0x1F, f.pixelTable.first<4>());
}

u64 LightScissorVertexKey(bool aes) { return aes ? 0x49995412929C903Cull : 0x800E8334C445476Aull; }

u64 LightScissorVertexKey() {
    static const u64 key = LightScissorVertexKey(Zeph::PieceHash::SelectImplementation());
    return key;
}

bool IsLightScissorVertex(const LightScissorVertex& v, u64 expectedKey) {
    // The table needs at least 20 words, because the loop below reads words 4 to 19.
    if (v.stageKey != expectedKey || v.pgmRsrc1 != 0x000C00C1 || v.programDwords != 56 || v.fetchDwords != 6 ||
        v.table.size() <= 19) {
        return false;
    }
    for (u32 i = 0; i < 16; ++i) {
        // Comparing as floats lets negative zero match zero, while a NaN never matches.
        if (std::bit_cast<f32>(v.table[4 + i]) != kLightVertexTable[i]) {
            return false;
        }
    }
    return true;
}

bool IsLightScissorVertex(const LightScissorVertex& v) { return IsLightScissorVertex(v, LightScissorVertexKey()); }

} // namespace Gpu
