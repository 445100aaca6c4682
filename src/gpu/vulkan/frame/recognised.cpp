// Recognised draws: the rectangle strip, the full-target colour clear and the light-scissor gate.
#include "gpu/vulkan/frame/recognised.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/frame/emission.h"
#include "gpu/vulkan/textures/formats.h"

namespace Gpu {

namespace {

enum : u32 {
    DB_RENDER_CONTROL = 0xA000,
    CB_TARGET_MASK = 0xA08E,
    DB_STENCILREFMASK = 0xA10C,
    DB_STENCILREFMASK_BF = 0xA10D,
    SPI_PS_INPUT_CNTL_0 = 0xA191,
    SPI_PS_INPUT_ENA = 0xA1B3,
    SPI_PS_INPUT_ADDR = 0xA1B4,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    CB_BLEND0_CONTROL = 0xA1E0,
    DB_DEPTH_CONTROL = 0xA200,
    DB_ALPHA_TO_MASK = 0xA2DC,
    CB_COLOR0_INFO = 0xA31C,
    VGT_PRIMITIVE_TYPE = 0xC242,
};
constexpr u32 kRectList = 0x11;
constexpr u32 kTriangleStrip = 6;
constexpr u32 kOne = 0x3F800000;

u32 Ctx(const Registers& r, u32 reg) { return r.context[reg - 0xA000]; }

template <size_t N>
bool BeginsWith(std::span<const u32> code, const std::array<u32, N>& pattern) {
    return code.size() >= N && std::equal(pattern.begin(), pattern.end(), code.begin());
}

bool OnlyTarget0(const DrawTargets& d) {
    if (d.colour[0] == nullptr) {
        return false;
    }
    return std::all_of(d.colour.begin() + 1, d.colour.end(), [](const Target* t) { return t == nullptr; });
}

bool NoQueries(const Registers& r, bool queryActive, bool cpuQueryOpen) {
    return r.predicateAddress == 0 && r.pendingQuery < 0 && !queryActive && !cpuQueryOpen;
}

// The vertex-stage table's dwords 4..19 as floats.
constexpr f32 kLightVertexTable[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 1};

} // namespace

bool IsFullScreenRectProgram(std::span<const u32> code) { return BeginsWith(code, kFullScreenRectProgram); }
bool IsConstantColourProgram(std::span<const u32> code) { return BeginsWith(code, kConstantColourProgram); }

bool IsStripRectCandidate(u32 opcode, const u32* body, u64 bodyDwords, u32 primitive) {
    return opcode == kDrawIndexAuto && primitive == kRectList && body != nullptr && bodyDwords >= 1 && body[0] == 3;
}

bool IsStripRect(u32 opcode, const u32* body, u64 bodyDwords, u32 primitive, bool builtInStrip, const void* program) {
    if (!IsStripRectCandidate(opcode, body, bodyDwords, primitive) || !builtInStrip || program == nullptr) {
        return false;
    }
    return std::memcmp(program, kFullScreenRectProgram.data(), sizeof(kFullScreenRectProgram)) == 0;
}

std::array<u32, 4> ClearColourOf(u32 componentSwap, u32 colorFormat, std::span<const u32, 4> k) {
    const u32 w = ColorComponentOrder(componentSwap, colorFormat);
    std::array<u32, 4> out{};
    for (u32 c = 0; c < 4; ++c) {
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
    if (v.stageKey != expectedKey || v.pgmRsrc1 != 0x000C00C1 || v.programDwords != 56 || v.fetchDwords != 6 ||
        v.table.size() <= 19) {
        return false;
    }
    for (u32 i = 0; i < 16; ++i) {
        if (std::bit_cast<f32>(v.table[4 + i]) != kLightVertexTable[i]) {
            return false;
        }
    }
    return true;
}

bool IsLightScissorVertex(const LightScissorVertex& v) { return IsLightScissorVertex(v, LightScissorVertexKey()); }

bool LightScissorVertexGate(const Registers& r, const LightVertexFacts& f) {
    return f.vertexPresent && r.uconfig[VGT_PRIMITIVE_TYPE - 0xC000] == kTriangleStrip && f.opcode == kDrawIndexAuto &&
           f.body != nullptr && f.bodyDwords >= 1 && f.body[0] == 4 && f.writeMask0 == 4 && r.numInstances < 2 &&
           !f.drawLines && !f.boom && !f.vertexPatches && !f.writesBuffer && f.recognisedVertex;
}

bool LightScissorDrawGate(const Registers& r, const DrawTargets& d, const LightDrawFacts& f) {
    if (!f.pixelPresent || f.interlock) {
        return false;
    }
    const u32 depth = Ctx(r, DB_DEPTH_CONTROL);
    if (Ctx(r, SPI_SHADER_COL_FORMAT) != 4 || (Ctx(r, CB_BLEND0_CONTROL) & 0x40001FFF) != 0x40000141 ||
        ColorFormatToVk(Ctx(r, CB_COLOR0_INFO)) != VK_FORMAT_R8G8B8A8_UNORM || (depth >> 2 & 1) != 0 ||
        (Ctx(r, DB_RENDER_CONTROL) & 3) != 0) {
        return false;
    }
    if (!std::all_of(d.colour.begin() + 1, d.colour.end(), [](const Target* t) { return t == nullptr; })) {
        return false;
    }
    if ((Ctx(r, DB_ALPHA_TO_MASK) & 1) != 0) {
        return false;
    }
    if ((depth & 1) != 0) {
        // A stencil the light writes is not the light's alone.
        if ((Ctx(r, DB_STENCILREFMASK) >> 16 & 0xFF) != 0) {
            return false;
        }
        if ((depth >> 7 & 1) != 0 && (Ctx(r, DB_STENCILREFMASK_BF) >> 16 & 0xFF) != 0) {
            return false;
        }
    }
    if (!NoQueries(r, f.queryActive, f.cpuQueryOpen)) {
        return false;
    }
    if (Ctx(r, SPI_PS_INPUT_ENA) != 2 || Ctx(r, SPI_PS_INPUT_ADDR) != 2 || Ctx(r, SPI_PS_INPUT_CNTL_0) != 0) {
        return false;
    }
    const VkViewport& v = d.viewport;
    const f32 w = static_cast<f32>(d.minWidth), h = static_cast<f32>(d.minHeight);
    if (v.x != 0.0f || v.y != h || v.width != w || v.height != -h) {
        return false;
    }
    return f.pixelResources == 2;
}

} // namespace Gpu
