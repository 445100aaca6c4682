// Any 32 bytes taken as a T#, under any mirror window, give a layout or a refusal with its text;
// a layout lies inside the window, its levels follow each other and its image shape is sane.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/vulkan/textures/texture_layout.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 34) {
        return 0;
    }
    u32 words[8];
    std::memcpy(words, data, sizeof words);
    // Byte 32: the window (the software driver's, the full one, or a small one); byte 33: which
    // formats the made-up device samples and stores.
    const Gpu::MirrorSpan windows[] = {{0x200000000, 0x280000000}, {0, 32ull << 30}, {0x200000000, 0x200100000}};
    const Gpu::MirrorSpan window = windows[data[32] % 3];
    const u8 featureBits = data[33];
    const Gpu::FormatFeatures features = [featureBits](VkFormat f) -> VkFormatFeatureFlags {
        const u32 pick = static_cast<u32>(f) % 8;
        VkFormatFeatureFlags out = 0;
        if (((featureBits >> pick) & 1) == 0) {
            out |= VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
        }
        if ((featureBits & 0x80) != 0) {
            out |= VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
        }
        return out;
    };
    Gpu::TextureLayout layout;
    std::string refusal;
    if (!Gpu::LayoutTexture(words, features, window, layout, refusal)) {
        Check(!refusal.empty());
        return 0;
    }
    Check(layout.address >= window.base && layout.address + layout.size <= window.end);
    Check(layout.mipCount >= 1 && layout.mipCount <= Gpu::kMaxGuestMips);
    Check(layout.levelCount >= 1 && layout.levelCount <= layout.mipCount);
    Check(layout.layers >= 1 && layout.slices >= layout.layers && layout.depth >= 1);
    Check(layout.bitsPerElement >= 8 && layout.vkFormat != VK_FORMAT_UNDEFINED);
    u64 offset = 0;
    for (u32 l = 0; l < layout.mipCount; ++l) {
        const Gpu::MipInfo& m = layout.mips[l];
        Check(m.offset == offset && m.pitch >= 1 && m.height >= 1);
        offset += m.size;
    }
    Check(offset == layout.size);
    return 0;
}
