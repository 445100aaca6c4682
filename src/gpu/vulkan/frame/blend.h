#pragma once
// Blend translation of a draw's colour attachments. GCN's MIN and MAX still scale source and
// destination by their factors, Vulkan's ignore them: such a blend is rewritten into an ADD where
// that is exact, squared by a second draw where min(s·s, d·d) = min(s, d)² holds for values in
// [0, 1], or left plain with a note. Also the attachments' write masks by component order, and the
// register side of the fragment-interlock decision.
#include <array>

#include <vulkan/vulkan.h>

#include "gpu/cache/pipeline_state.h"
#include "gpu/vulkan/frame/registers.h"

namespace Gpu {

// The registers the translation depends on, 18 words, compared whole against the cached one.
struct BlendKey {
    std::array<u32, 18> words{};
    bool operator==(const BlendKey&) const = default;
};
// `present` bit n: colour slot n has a target.
BlendKey MakeBlendKey(const Registers& r, bool pixelStage, u32 present, u32 colourCount);

struct BlendResult {
    u32 colourCount = 0;
    std::array<u32, 8> enable{};
    std::array<std::array<u32, 6>, 8> equation{}; // VkColorBlendEquationEXT order
    std::array<u32, 8> writeMask{};
    std::array<u32, 8> squareEnable{};
    std::array<std::array<u32, 6>, 8> squareEquation{};
    u32 notRepresentable = 0; // attachments whose MIN/MAX stays plain
    bool needsSquaring = false;
    u8 colourSquareMask = 0;
    u8 alphaSquareMask = 0;
};

// The VkColorComponentFlags colour slot n writes: CB_TARGET_MASK's nibble through the target's
// component order.
u32 BlendWriteMask(u32 targetMask, u32 colorInfo, u32 slot);
void TranslateBlend(const BlendKey& key, BlendResult& out);

// The calling thread's last translation.
class BlendCache {
public:
    // The result for `key`; `translated` tells whether it was computed now (its notes are due).
    const BlendResult& Get(const BlendKey& key, bool& translated);

private:
    bool valid_ = false;
    BlendKey key_;
    BlendResult result_;
};

inline constexpr const char* kBlendNotRepresentable = "scaled MIN/MAX blend not representable";
inline constexpr const char* kBlendNotSquared = "scaled MIN/MAX blend not squared (depth/stencil write)";
inline constexpr const char* kBlendSquared = "scaled MIN/MAX blend squared by a second draw";
inline constexpr const char* kBlendSquarePipelineMissing = "scaled MIN/MAX square pipeline missing";

// How the squaring second draw is recorded, and its note (null for none).
enum class SquareDraw : u8 { None, NotSquared, DynamicBlend, SquarePipeline, Missing };
struct SquarePlan {
    SquareDraw kind = SquareDraw::None;
    const char* note = nullptr;
};
struct SquareContext {
    bool zWrite = false;
    bool stencilActive = false;
    bool interlock = false;
    bool dynamicBlend = false; // shader objects, or the two dynamic blend calls
    bool squarePipeline = false;
};
SquarePlan PlanSquareDraw(const BlendResult& b, const SquareContext& c);

// The register and device side of the fragment-interlock decision on colour slot 0; the pixel
// program's own test and the storage slot are asked after it.
struct InterlockFacts {
    bool interlockUsable = false;
    bool storageView = false;   // slot 0's target has its uint storage view
    bool queriesIdle = true;    // no predication query pending or active, no CPU-region query open
    u32 present = 0;            // bit n: colour slot n has a target
};
bool InterlockRegistersAllow(const Registers& r, const InterlockFacts& facts);

} // namespace Gpu
