// Read-back for frame dumps.
#include "gpu/vulkan/textures/readback.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/images.h"

namespace Gpu {

namespace {

// Fits the single-level, single-layer colour images this file creates, the only ones
// ImageToGeneral is called on.
constexpr VkImageSubresourceRange kColourRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// A small float of `k` mantissa bits over a 5-bit exponent of bias 15.
float SmallFloat(u32 mantissa, u32 exponent, u32 k) {
    // An exponent of 0 marks zero and the denormals, which have no implied leading one and a fixed
    // scale of 2^-14. For a half, mantissa 0 with exponent 15 gives (1 + 0) * 2^0 = 1.0. Exponent
    // 31 has no case of its own, so the result is finite for every input.
    const float m = static_cast<float>(mantissa) / static_cast<float>(1u << k);
    return exponent != 0 ? (1.0f + m) * std::ldexp(1.0f, static_cast<int>(exponent) - 15) : m * std::ldexp(1.0f, -14);
}

// Splits a 16-bit float into sign, five exponent bits and ten mantissa bits. 0xC000 has exponent
// 16 and mantissa 0, which gives 2.0, and the set top bit turns it into -2.0.
float Half(u16 h) {
    const u32 exponent = h >> 10 & 0x1F;
    const float v = SmallFloat(h & 0x3FF, exponent, 10);
    return (h & 0x8000) != 0 ? -v : v;
}

// Rounds to the nearest byte: 0.5 becomes 127.5 + 0.5 = 128, and 1.0 becomes 255.5, which the
// clamp brings to 255. NaN has to be replaced first, because std::clamp would pass it through and
// converting it to an integer is undefined. Negative and HDR values end at 0 and 255.
u8 ToByte(float c) {
    if (std::isnan(c)) {
        c = 0;
    }
    return static_cast<u8>(std::clamp(c * 255.0f + 0.5f, 0.0f, 255.0f));
}

// Gives a newly created image its first layout. The old layout UNDEFINED lets the driver discard
// the contents and the barrier waits for no earlier work, so it suits only an image that is about
// to be overwritten whole, as the resolve and the blit below do.
void ImageToGeneral(VkCommandBuffer cmd, VkImage image) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = kColourRange;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
}

// Orders everything recorded or submitted earlier on the queue before everything after it, and
// makes the earlier writes visible. It changes no layout, so images stay in GENERAL across it.
void CompleteBarrier(VkCommandBuffer cmd) {
    VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0,
                         nullptr, 0, nullptr);
}

// Both read functions call this before they look at any image, so that the pictures show a
// finished frame rather than one still being drawn.
void FinishFrame(Renderer::Impl& r) {
    if (r.frame.frameInFlight) {
        WaitFrame(r);
    }
}

} // namespace

// Each call makes its own transient command pool, so it shares no command buffer with the frame.
// The wait at the end is what lets callers read the mapped buffer and destroy their images as soon
// as this returns true.
bool RunOnce(Renderer::Impl& r, const std::function<void(VkCommandBuffer)>& body) {
    const VkDevice device = r.queues.device;
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    poolInfo.queueFamilyIndex = r.queues.queueFamily;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (vkCreateCommandPool(device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
        return false;
    }
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    bool ok = vkAllocateCommandBuffers(device, &alloc, &cmd) == VK_SUCCESS;
    if (ok) {
        // The texture lock is held from here through the wait, so `body` runs under it and must
        // not try to take it again. The queue lock is taken inside it; code that needs both has to
        // keep that order or risk a deadlock.
        std::lock_guard lock(r.textureState.textureLock);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &begin);
        body(cmd);
        ok = vkEndCommandBuffer(cmd) == VK_SUCCESS;
        if (ok) {
            VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cmd;
            // Vulkan wants the queue externally synchronised for the submit and for the idle wait
            // alike, so one lock covers both. The idle wait also stands in for a fence, which is
            // why the submit passes none.
            std::lock_guard queue(*r.queues.queueMutex);
            VkResult result = vkQueueSubmit(r.queues.queue, 1, &submit, VK_NULL_HANDLE);
            r.CheckDeviceLost("once submit", result);
            ok = result == VK_SUCCESS;
            if (ok) {
                result = vkQueueWaitIdle(r.queues.queue);
                r.CheckDeviceLost("once idle", result);
                ok = result == VK_SUCCESS;
            }
        }
    }
    // Destroying the pool frees the command buffer with it. This line is reached on failure as
    // well, so the pool does not outlive the call.
    vkDestroyCommandPool(device, pool, nullptr);
    return ok;
}

// Formats not listed count as four bytes, which covers the 32-bit ones ConvertTarget decodes, such
// as A2B10G10R10, B10G11R11, R16G16 float and R32 float. The result sizes the read-back buffer and
// is also ConvertTarget's stride, so a target format of another size needs its own case here.
u32 DumpTexelBytes(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8_UNORM:
        return 1;
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R16_SFLOAT:
    case VK_FORMAT_D16_UNORM:
        return 2;
    case VK_FORMAT_R16G16B16A16_UNORM:
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
        return 8;
    case VK_FORMAT_R32G32B32A32_SFLOAT:
        return 16;
    default:
        return 4;
    }
}

// Works on tightly packed rows, with no padding between them. Each texel is first decoded to three
// floats, and channels the format lacks stay 0; ToByte then makes the bytes.
std::vector<u8> ConvertTarget(std::span<const u8> texels, u32 width, u32 height, VkFormat format, bool depth,
                              bool blueFirst) {
    const u32 b = DumpTexelBytes(format);
    const u64 count = u64{width} * height;
    // The product is formed in 64 bits: 1920 x 1080 texels of 8 bytes need 16,588,800. Too short
    // an input gives an empty picture instead of a read past its end.
    if (texels.size() < count * b) {
        return {};
    }
    auto texel = [&](u64 i) { return texels.data() + i * b; };
    // D16 is scaled to 0..1, and any other depth format is read as a 32-bit float. The bytes are
    // copied out because the span promises no alignment.
    auto depthValue = [&](u64 i) {
        if (format == VK_FORMAT_D16_UNORM) {
            u16 v;
            std::memcpy(&v, texel(i), 2);
            return static_cast<float>(v) / 65535.0f;
        }
        float v;
        std::memcpy(&v, texel(i), 4);
        return v;
    };
    // The range starts inverted, so when no texel lies below 1.0 the test `hi > lo` fails and the
    // whole picture is white. Otherwise depths 0.2, 0.4, 0.6 and 1.0 give lo = 0.2 and hi = 0.6
    // and come out as 0, 0.5, 1 and 1. Leaving the cleared 1.0 out of the range keeps the contrast
    // for the geometry. A single depth value below 1.0 also ends up white, which avoids dividing
    // by zero.
    float lo = 1.0f, hi = 0.0f;
    if (depth) {
        for (u64 i = 0; i < count; ++i) {
            const float v = depthValue(i);
            if (v < 1.0f) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    std::vector<u8> out(count * 4);
    for (u64 i = 0; i < count; ++i) {
        float c[3] = {0, 0, 0};
        const u8* p = texel(i);
        u32 word = 0;
        // Copying at most `b` bytes keeps the last texel of a one- or two-byte format from reading
        // beyond the span. Wider texels put just their first four bytes here, and the packed
        // branches are the ones that use them.
        std::memcpy(&word, p, std::min<u32>(b, 4));
        if (depth) {
            const float v = depthValue(i);
            c[0] = c[1] = c[2] = hi > lo && v < 1.0f ? (v - lo) / (hi - lo) : 1.0f;
        } else if (format == VK_FORMAT_R16_SFLOAT || format == VK_FORMAT_R16G16_SFLOAT ||
                   format == VK_FORMAT_R16G16B16A16_SFLOAT) {
            // R16 yields one channel, R16G16 two and R16G16B16A16 three, because alpha is not
            // decoded. The 32-bit float branch below counts its channels the same way.
            for (u32 k = 0; k < std::min<u32>(b / 2, 3); ++k) {
                u16 h;
                std::memcpy(&h, p + 2 * k, 2);
                c[k] = Half(h);
            }
        } else if (format == VK_FORMAT_R32_SFLOAT || format == VK_FORMAT_R32G32_SFLOAT ||
                   format == VK_FORMAT_R32G32B32A32_SFLOAT) {
            for (u32 k = 0; k < std::min<u32>(b / 4, 3); ++k) {
                std::memcpy(&c[k], p + 4 * k, 4);
            }
        } else if (format == VK_FORMAT_A2B10G10R10_UNORM_PACK32) {
            // Red sits in the lowest ten bits, then green, then blue. A word of 0x000FFC00 has
            // just the green bits set and decodes to (0, 1, 0).
            for (u32 k = 0; k < 3; ++k) {
                c[k] = static_cast<float>(word >> (10 * k) & 0x3FF) / 1023.0f;
            }
        } else if (format == VK_FORMAT_B10G11R11_UFLOAT_PACK32) {
            // These floats have no sign bit. Red and green take 11 bits each with a 6-bit
            // mantissa, and blue takes the top 10 with a 5-bit one. Red 1.0 is exponent 15 over
            // mantissa 0, so the low bits read 0x3C0.
            c[0] = SmallFloat(word & 0x3F, word >> 6 & 0x1F, 6);
            c[1] = SmallFloat(word >> 11 & 0x3F, word >> 17 & 0x1F, 6);
            c[2] = SmallFloat(word >> 22 & 0x1F, word >> 27 & 0x1F, 5);
        } else if (format == VK_FORMAT_R16G16B16A16_UNORM) {
            for (u32 k = 0; k < 3; ++k) {
                u16 v;
                std::memcpy(&v, p + 2 * k, 2);
                c[k] = static_cast<float>(v) / 65535.0f;
            }
        } else {
            // The later bytes are read only where the texel has them: for R8, p[1] would already
            // belong to the next texel, and for the two-byte formats p[2] would. At the last texel
            // it would lie past the data.
            c[0] = p[0] / 255.0f;
            if (format != VK_FORMAT_R8_UNORM) {
                c[1] = p[1] / 255.0f;
            }
            if (format != VK_FORMAT_R8_UNORM && format != VK_FORMAT_R8G8_UNORM &&
                format != VK_FORMAT_R5G6B5_UNORM_PACK16 && format != VK_FORMAT_R16_UNORM) {
                c[2] = p[2] / 255.0f;
            }
        }
        u8* o = &out[i * 4];
        o[0] = ToByte(c[0]);
        o[1] = ToByte(c[1]);
        o[2] = ToByte(c[2]);
        o[3] = 255;
        // Done on the finished bytes, so it works the same for every format above; grey depth
        // pixels are unaffected.
        if (blueFirst) {
            std::swap(o[0], o[2]);
        }
    }
    return out;
}

// Handles one target at a time, with its own buffer and its own submission. A target whose buffer,
// resolve image or submission fails is left out of the result, and the rest still go ahead.
std::vector<DumpImage> ReadTargets(Renderer::Impl& r) {
    AttachTextures(r);
    FinishFrame(r);
    TextureState& ts = r.textureState;
    std::vector<Target*> targets;
    {
        // The map lock covers just the collecting, not the slow GPU work that follows. The
        // pointers are used after it is released, so no target may be removed from the map until
        // this returns. Multisampled depth is passed over because the resolve below handles the
        // colour aspect alone.
        std::lock_guard lock(ts.targetMapLock);
        for (auto& [key, t] : ts.targets) {
            if (!(t.depth != 0 && t.samples >= 2) && t.image.image != VK_NULL_HANDLE) {
                targets.push_back(&t);
            }
        }
    }
    std::vector<DumpImage> out;
    for (Target* t : targets) {
        const u32 b = DumpTexelBytes(t->format);
        Buffer buffer;
        // Sized for packed rows of the whole image: 1280 x 720 at 4 bytes is 3,686,400.
        r.buffers.CreateBuffer(buffer, u64{t->imageWidth} * t->imageHeight * b, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true,
                               "?", false);
        if (buffer.buffer == VK_NULL_HANDLE || buffer.mapped == nullptr) {
            r.buffers.DestroyBuffer(buffer);
            continue;
        }
        // Stays null for a single-sampled target, and the recording below takes that as the sign
        // to copy straight from the target.
        Tex resolved;
        if (t->samples >= 2) {
            CreateImage(r, resolved, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, t->format, t->imageWidth, t->imageHeight,
                        1, 1, VK_SAMPLE_COUNT_1_BIT,
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                        VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, true);
            if (resolved.image == VK_NULL_HANDLE) {
                DestroyTex(r, resolved);
                r.buffers.DestroyBuffer(buffer);
                continue;
            }
        }
        const bool ok = RunOnce(r, [&](VkCommandBuffer cmd) {
            // The frame's writes came in an earlier submission: its fence makes them done, not
            // visible to this one's reads.
            CompleteBarrier(cmd);
            VkImage source = t->image.image;
            if (resolved.image != VK_NULL_HANDLE) {
                ImageToGeneral(cmd, resolved.image);
                VkImageResolve region{};
                region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                region.dstSubresource = region.srcSubresource;
                region.extent = {t->imageWidth, t->imageHeight, 1};
                vkCmdResolveImage(cmd, source, VK_IMAGE_LAYOUT_GENERAL, resolved.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                                  &region);
                // The copy reads what the resolve has just written, so the two need a barrier
                // between them.
                CompleteBarrier(cmd);
                source = resolved.image;
            }
            // Row length and image height stay 0, which means tightly packed rows in the buffer,
            // as ConvertTarget expects. The source is read in GENERAL, so a target must be in that
            // layout when it gets here.
            VkBufferImageCopy copy{};
            copy.imageSubresource = {
                static_cast<VkImageAspectFlags>(t->depth != 0 ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT),
                0, 0, 1};
            copy.imageExtent = {t->imageWidth, t->imageHeight, 1};
            vkCmdCopyImageToBuffer(cmd, source, VK_IMAGE_LAYOUT_GENERAL, buffer.buffer, 1, &copy);
        });
        if (ok) {
            // The mapped memory holds the copy by now, because RunOnce waited for the queue.
            // ConvertTarget makes its own vector, so the buffer can be destroyed right after.
            const std::span<const u8> texels(static_cast<const u8*>(buffer.mapped), buffer.size);
            out.push_back({t->address, t->imageWidth, t->imageHeight, static_cast<u32>(t->format), t->depth != 0,
                           ConvertTarget(texels, t->imageWidth, t->imageHeight, t->format, t->depth != 0,
                                         t->blueFirst != 0),
                           0});
        }
        DestroyTex(r, resolved);
        r.buffers.DestroyBuffer(buffer);
    }
    return out;
}

// Unlike ReadTargets, this lets the GPU do the conversion: the blit scales the texture and writes
// RGBA8, so the bytes need no decoding afterwards.
std::vector<DumpImage> ReadTextures(Renderer::Impl& r, const GuestTextures& textures,
                                    const std::unordered_set<u64>& dumped) {
    AttachTextures(r);
    FinishFrame(r);
    std::vector<DumpImage> out;
    constexpr VkFormatFeatureFlags kNeeded = VK_FORMAT_FEATURE_BLIT_SRC_BIT |
                                             VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    for (const auto& entry : textures.guestTextures) {
        // Named, not a structured binding: the copy's lambda below captures it.
        const auto& t = entry.second;
        if (!dumped.contains(entry.first)) {
            continue;
        }
        // A linear blit needs both format features. Textures that cannot be blitted still get an
        // entry, with their own size and no pixels, so the dump can list them.
        if (t.tex.image == VK_NULL_HANDLE || t.volume ||
            (r.textureState.calls.optimalFeatures(t.format) & kNeeded) != kNeeded) {
            out.push_back({t.address, t.width, t.height, static_cast<u32>(t.format), false, {}, 0});
            continue;
        }
        // Each side is limited on its own, so the proportions can change: 4096 x 1024 becomes 2048
        // x 1024.
        const u32 w = std::clamp<u32>(t.width, 1, 2048), h = std::clamp<u32>(t.height, 1, 2048);
        Buffer buffer;
        r.buffers.CreateBuffer(buffer, u64{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "?", false);
        Tex picture;
        if (buffer.buffer != VK_NULL_HANDLE && buffer.mapped != nullptr) {
            CreateImage(r, picture, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, w, h, 1, 1,
                        VK_SAMPLE_COUNT_1_BIT,
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                        VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, false);
        }
        // The image is created only once the buffer is there and mapped, so testing the image
        // covers both. When it is null, nothing is submitted.
        const bool ok = picture.image != VK_NULL_HANDLE && RunOnce(r, [&](VkCommandBuffer cmd) {
            CompleteBarrier(cmd);
            ImageToGeneral(cmd, picture.image);
            // Takes level 0 of layer 0. The source area is the texture's own width and height, not
            // its image's, because a shared image can be larger than the texture.
            VkImageBlit blit{};
            blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            blit.srcOffsets[1] = {static_cast<s32>(t.width), static_cast<s32>(t.height), 1};
            blit.dstSubresource = blit.srcSubresource;
            blit.dstOffsets[1] = {static_cast<s32>(w), static_cast<s32>(h), 1};
            vkCmdBlitImage(cmd, t.tex.image, VK_IMAGE_LAYOUT_GENERAL, picture.image, VK_IMAGE_LAYOUT_GENERAL, 1, &blit,
                           VK_FILTER_LINEAR);
            CompleteBarrier(cmd);
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {w, h, 1};
            vkCmdCopyImageToBuffer(cmd, picture.image, VK_IMAGE_LAYOUT_GENERAL, buffer.buffer, 1, &copy);
        });
        // The entry carries the reduced size, which is the one that matches its pixels. A failed
        // submission adds no entry.
        if (ok) {
            const u8* bytes = static_cast<const u8*>(buffer.mapped);
            out.push_back({t.address, w, h, static_cast<u32>(t.format), false,
                           std::vector<u8>(bytes, bytes + u64{w} * h * 4), 0});
        }
        DestroyTex(r, picture);
        r.buffers.DestroyBuffer(buffer);
    }
    return out;
}

} // namespace Gpu
