#pragma once
// The texture side's share of the renderer state: image memory in pooled blocks, the bindless
// slot lists, the render targets with their views, and the links to the frame path and to guest
// textures that those fill in. Data only; the functions are in images.h, bindless.h, targets.h
// and target_views.h. Held by the renderer state as one member.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <vulkan/vulkan.h>

#include "gpu/vulkan/renderer/renderer_objects.h"
#include "orbis/common/types.h"

namespace Gpu {

class TextureSide;
struct GuestTextures;

// The bindless set: sampled images at 3 * kind + class (0-17), samplers at 18, storage images at
// 19 + 3 * kind + class (19-27).
inline constexpr u32 kBindlessBindings = 28;
inline constexpr u32 kSamplerBinding = 18;
inline constexpr u32 BindlessLimit(u32 binding) {
    return binding == kSamplerBinding ? 256 : binding < kSamplerBinding ? 1024 : 2048;
}

// One device-memory block that images are sub-allocated from, first fit.
struct ImageBlock {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u32 typeIndex = 0;
    std::map<u64, u64> freeRanges; // offset -> length, never adjacent
    u8 imageClass = 0;             // 0 textures, 1 render targets and the renderer's own images
    u8 draining = 0;               // takes no new image; its free bytes are not counted
};

// The driver calls of the image side, so that tests can run it over made-up devices.
struct ImageCalls {
    std::function<VkResult(const VkImageCreateInfo&, VkImage*)> createImage;
    std::function<void(VkImage)> destroyImage;
    std::function<VkMemoryRequirements(VkImage)> requirements;
    std::function<VkResult(VkImage, VkDeviceMemory, u64)> bindMemory;
    std::function<VkResult(const VkImageViewCreateInfo&, VkImageView*)> createView;
    std::function<void(VkImageView)> destroyView;
    std::function<void(VkDeviceMemory)> freeMemory;
    std::function<VkFormatFeatureFlags(VkFormat)> optimalFeatures;
    std::function<VkResult(const VkPhysicalDeviceImageFormatInfo2&, VkImageFormatProperties2&)> imageFormat;
    std::function<VkResult(VkFence*)> createFence;
    std::function<void(VkFence)> destroyFence;
    std::function<VkResult(const VkBindSparseInfo&, VkFence)> bindSparse; // takes the queue lock
    std::function<VkResult(VkFence, u64 timeoutNs)> waitFence;
    std::function<void(const VkWriteDescriptorSet&)> writeDescriptor;
    // Runs the background block allocation; the default starts it on a thread of its own.
    std::function<std::future<void>(std::function<void()>)> startTask;
};

// Image memory: blocks per image class, the background allocation of the next block, and the
// bytes in dedicated allocations.
struct ImagePool {
    u64 imageBlockSize = 128ull << 20;
    u32 imageBlockReserve = 2;
    bool texturesToSystemMemory = false;
    std::mutex imageMemoryLock; // guards the block list, their free ranges and imageBlockFree
    std::vector<ImageBlock> imageBlocks;
    std::array<u64, 2> imageBlockFree{};
    std::future<void> blockPrefetch;
    std::atomic<u64> dedicatedImageBytes{0};
};

// The two-sample D32S8 depth image some AMD devices need, as device creation allowed it.
struct AmdDepth2x {
    std::atomic<bool> plain{false}; // may be made with compression disabled
    std::atomic<u32> flags{0};      // create flags of its sparse variant; 0: none
    std::mutex parkMutex;           // guards the parked pair
    VkFence parkedFence = VK_NULL_HANDLE;
    Tex parked;
    std::atomic<bool> logged{false};
    // A sparse bind that has not signalled by then counts as failed.
    u64 bindTimeoutNs = 5'000'000'000ull;
};

// Bindless slot lists, under textureLock.
struct BindlessSlots {
    std::array<u32, kBindlessBindings> next = [] {
        std::array<u32, kBindlessBindings> a{};
        a.fill(1);
        return a;
    }();
    std::array<std::vector<u32>, kBindlessBindings> free;
    std::vector<u64> deferred; // binding | element << 32, released while a frame was in flight
    bool full = false;         // a binding ran full while blocks were recorded in parallel
    u32 fullBinding = 0;
};

// One render target per guest surface key.
struct TargetKey {
    u64 address = 0;
    u32 width = 0;
    u32 height = 0;
    u32 formatKey = 0; // depth: the VkFormat; colour: the texel size, or the VkFormat when unknown
    u32 samples = 0;
    bool operator==(const TargetKey&) const = default;
};
static_assert(sizeof(TargetKey) == 24);
struct TargetKeyLess {
    bool operator()(const TargetKey& a, const TargetKey& b) const {
        if (a.address != b.address) return a.address < b.address;
        if (a.width != b.width) return a.width < b.width;
        if (a.height != b.height) return a.height < b.height;
        if (a.formatKey != b.formatKey) return static_cast<s32>(a.formatKey) < static_cast<s32>(b.formatKey);
        return a.samples < b.samples;
    }
};

inline constexpr u32 kUnboundFrame = 0xFFFFFFFF;

struct Target {
    u64 address = 0;
    u32 imageWidth = 0, imageHeight = 0;
    u32 width = 0, height = 0;
    u32 samples = 1;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u8 depth = 0;
    u8 stencil = 0;
    Tex image;
    // Stamped by every thread that finds the target, so atomics (relaxed is enough: eviction only
    // compares frame numbers).
    std::atomic<u32> lastUsedFrame{0};
    std::atomic<u32> boundFrame{0};
    // When boundFrame last moved to a new frame: where in that frame's stream the binding draw
    // stands, and what boundFrame held before. A bind earlier in the stream, recorded later on a
    // seat, sees the target as the serial walk saw it there.
    std::atomic<u64> boundOrder{0};
    std::atomic<u32> boundBefore{kUnboundFrame};
    std::atomic<u32> lastPresentedFrame{0}; // written by the presentation thread
    std::map<u64, u32> viewSlots;
    std::map<VkFormat, VkImageView> formatViews;
    u8 blueFirst = 0;
    Tex stencilTexture;
    Tex storageTwin;
    std::vector<VkImageView> slotViews;
};

// Another image of the frame's to be moved to GENERAL and cleared before first use.
struct NewImage {
    VkImage image;
    VkImageAspectFlags aspect;
};

// What the frame path provides; empty functions act as a renderer with no frame in flight, no
// parallel recording and nothing to evict.
struct FrameLink {
    std::function<bool()> frameInFlight;
    // Waits for the frame in flight and retires it (which recycles deferred slots).
    std::function<void()> waitFrame;
    // Drops every texture not checked within `age` frames, releasing its slots at once.
    std::function<void(u32 age)> evict;
    // The calling thread is recording blocks in parallel: no waiting or eviction on it.
    std::function<bool()> recordingBlocks;
};

// What guest textures provide: the Vulkan format of a T# data and number format pair
// (VK_FORMAT_UNDEFINED when it has none). Empty: the target's own format is used.
struct GuestTexLink {
    std::function<VkFormat(u32 dataFormat, u32 numberFormat)> tsharpFormat;
};

struct DepthTargetEntry {
    Target* target;
    u32 frame;
};

// Tells renderer states apart for the threads' caches, even one made where an old one was.
inline std::atomic<u64> textureStateInstances{0};

struct TextureState {
    TextureState() = default;
    ~TextureState() {
        if (release) {
            release();
        }
    }
    TextureState(const TextureState&) = delete;
    TextureState& operator=(const TextureState&) = delete;

    const u64 instance = textureStateInstances.fetch_add(1) + 1;
    std::once_flag attachOnce;
    std::atomic<bool> attached{false};
    std::function<void()> release; // set when attached: gives every image and block back
    std::unique_ptr<TextureSide> side;
    ImageCalls calls;
    FrameLink frameLink;
    GuestTexLink guestTex;

    ImagePool pool;
    AmdDepth2x amdDepth2x;

    // Raised by new render targets (and eviction): every thread's texture caches start over.
    std::atomic<u64> textureGeneration{1};
    // Guest textures the texture side holds, for the memory figures.
    std::atomic<u64> guestTexturesHeld{0};
    std::recursive_mutex textureLock; // the target map, bindless lists, views and twins
    BindlessSlots bindless;
    // Device limits images are checked against before the driver sees them.
    u32 maxImageDimension2D = 16384;
    u32 maxImageDimension3D = 2048;
    u32 maxImageArrayLayers = 2048;
    u32 targetsCreated = 0; // under textureLock

    std::mutex targetMapLock; // insertions into `targets`, and walks without textureLock
    std::map<TargetKey, Target, TargetKeyLess> targets;
    std::unordered_set<u64> targetAddresses;
    std::unordered_map<u64, DepthTargetEntry> depthTargets;
    std::vector<NewImage> newImages; // since the last submission; the frame path takes them
    // The texture table of the link that draws the game's frames, for naming images in a
    // device-lost report; null while no link is there.
    const GuestTextures* guestTextures = nullptr;
};

} // namespace Gpu
