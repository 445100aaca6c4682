/*
 * Turns a T# into an element of a bindless image binding, with 0 meaning that nothing was bound.
 * BindTexture first tries the two stencil paths, then a render target that already holds the bytes
 * at the address, and last a texture built from guest memory. Textures, depth targets and view
 * slots are shared between threads and are reached under textureLock; targetMapLock is taken
 * inside it for walks over the target map. What a bind found, and whether it may be kept, is left
 * in the thread's state, from which TextureSideBinder copies it.
 */
#include "gpu/vulkan/textures/binding.h"

#include <fmt/format.h>

#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/textures/bindless.h"
#include "gpu/vulkan/textures/formats.h"
#include "gpu/vulkan/textures/images.h"
#include "gpu/vulkan/textures/target_views.h"
#include "gpu/vulkan/textures/texture_layout.h"

namespace Gpu {

namespace {

// Sizes are stored less one in 14 bits, so a field of 0 is one texel and the largest size is
// 16384.
u32 TSharpWidth(const u32* t) { return (t[2] & 0x3FFF) + 1; }
u32 TSharpHeight(const u32* t) { return ((t[2] >> 14) & 0x3FFF) + 1; }
u32 DataFormat(const u32* t) { return (t[1] >> 20) & 0x3F; }
u32 NumberFormat(const u32* t) { return (t[1] >> 26) & 0xF; }

// View kinds 4 and 5 are what ViewKind gives for image kinds 6 and above.
bool Multisampled(u32 viewKind) { return viewKind >= 4; }

// The target a T# aliases: the smallest that holds it, the most recently bound on a tie. A seat
// records its draws after the planning walk bound the targets of the whole frame: a target first
// bound in this frame by a draw after `order` in the stream counts as it stood before (`later` is
// then set: the answer holds only for this place in the stream).
Target* AliasCandidate(TextureBindServices& s, u64 address, const u32* tsharp, u32 viewKind, bool written, u64 order,
                       bool& recent, bool& later) {
    TextureState& ts = s.r->textureState;
    const u32 frame = s.change.frameNumber;
    u32 data = DataFormat(tsharp);
    // The folded format serves the size comparison and the block-compressed test; the exact format
    // comparison below uses the T#'s own value.
    data = data == 7 ? 6 : data == 18 ? 17 : data == 8 ? 9 : data;
    // When aliasing is ruled out the loop still runs, because BindTexture needs `recent` and
    // `later` to decide whether the address may be dropped.
    const bool tryAlias = !(Multisampled(viewKind) && written) && viewKind != 2 && viewKind != 3 &&
                          !(data >= 35 && data <= 41);
    const u32 bits = BitsPerElement(data);
    const VkFormat vkFormat = TSharpFormat(NormaliseFormat(DataFormat(tsharp), NumberFormat(tsharp)));
    const u32 w = TSharpWidth(tsharp);
    const u32 h = TSharpHeight(tsharp);
    Target* best = nullptr;
    u64 bestKey = ~0ull;
    std::lock_guard lock(ts.targetMapLock);
    // A key with zeros after the address sorts ahead of the other targets there, so the walk meets
    // each target at this address and stops at the next one.
    for (auto it = ts.targets.lower_bound(TargetKey{address, 0, 0, 0, 0}); it != ts.targets.end() && it->first.address == address;
         ++it) {
        Target& t = it->second;
        u32 bound = t.boundFrame.load(std::memory_order_relaxed);
        // With a target bound at order 50 of this frame, a bind at order 20 must not see it: the
        // frame of its previous binding is used instead.
        if (bound == frame && order < t.boundOrder.load(std::memory_order_relaxed)) {
            bound = t.boundBefore.load(std::memory_order_relaxed);
            later = true;
        }
        if (bound == kUnboundFrame) {
            continue;
        }
        // Bound in this frame or the one before: in frame 100 that is 99 and 100, but not 98.
        const bool boundLately = frame - bound < 2;
        // A multisampled target behind a single-sampled view counts as recent at any age. It is
        // not returned as an alias, but it keeps BindTexture from dropping the address.
        if (boundLately || (t.samples >= 2 && !Multisampled(viewKind))) {
            recent = true;
        }
        // A target not rendered to lately no longer speaks for the bytes: the guest's are read.
        if (!tryAlias || !boundLately || (t.samples >= 2) != Multisampled(viewKind) || t.width < w || t.height < h ||
            t.image.image == VK_NULL_HANDLE) {
            continue;
        }
        const u32 texel = TexelSize(t.format);
        // A depth target fits any format. A colour target fits by texel size, so a 32-bit T#
        // matches any four-byte target format; where TexelSize gives 0, only the same Vulkan
        // format fits.
        const bool fits = t.depth || (texel != 0 && bits != 0 && texel * 8 == bits) ||
                          (texel == 0 && vkFormat != VK_FORMAT_UNDEFINED && t.format == vkFormat);
        if (!fits) {
            continue;
        }
        // The area fills the upper half and the age in frames the lower, so age decides only
        // between equal areas: a 1280x720 target from last frame beats a 1920x1080 one from this
        // frame. On a full tie the first in map order stays.
        const u64 key = (static_cast<u64>(t.width) * t.height) << 32 | static_cast<u32>(frame - bound);
        if (key < bestKey) {
            bestKey = key;
            best = &t;
        }
    }
    return best;
}

// Makes later binds at `address` go to guest memory: AliasCandidate skips unbound targets, and
// BindTexture no longer finds the address in targetAddresses. That set is changed outside
// targetMapLock, so the caller must hold textureLock, as BindTexture does.
void DropAlias(TextureBindServices& s, u64 address) {
    TextureState& ts = s.r->textureState;
    {
        std::lock_guard lock(ts.targetMapLock);
        for (auto it = ts.targets.lower_bound(TargetKey{address, 0, 0, 0, 0});
             it != ts.targets.end() && it->first.address == address; ++it) {
            it->second.boundFrame.store(kUnboundFrame, std::memory_order_relaxed);
        }
    }
    ts.targetAddresses.erase(address);
    ts.textureGeneration.fetch_add(1);
}

// Returns 0 so that a caller can return the refusal directly. The result is marked as not
// cacheable.
u32 Refuse(TextureBindServices& s, TextureBindThread& thread, const std::string& issue) {
    thread.bindingCacheable = false;
    s.r->reports.NoteIssue(issue);
    return 0;
}

// Appends to the frame dump's line of the current draw, while a dump collects them.
template <typename... Args>
void DumpText(Renderer::Impl& r, fmt::format_string<Args...> text, Args&&... args) {
    // The lock covers both the test and the append. Callers may test collectDrawLines beforehand
    // without it, merely to spare the formatting work.
    std::lock_guard lock(r.reports.issueMutex);
    if (r.reports.collectDrawLines && !r.reports.drawLines.empty()) {
        r.reports.drawLines.back() += fmt::format(text, std::forward<Args>(args)...);
    }
}

// The share of the texture's 4 KiB pages whose bytes the mirror has hashed, in whole percent.
u32 HashedPercent(const Renderer::Impl& r, const GuestTex& t) {
    const u64 first = t.address / kGuestPage;
    // Rounded up, so a partly covered last page counts: 0x1000 bytes at 0x1800 touch pages 1 and
    // 2.
    const u64 last = (t.address + t.size + kGuestPage - 1) / kGuestPage;
    if (last <= first || r.hashes.pageHashes == nullptr) {
        return 0;
    }
    u64 known = 0;
    // Pages past the hashed range are not looked up, but they stay in the divisor and so count as
    // not hashed.
    for (u64 page = first; page < std::min(last, kHashedGuestPages); ++page) {
        known += r.hashes.pageHashes[page] != 0 ? 1 : 0;
    }
    return static_cast<u32>(known * 100 / (last - first));
}

struct ViewChoice {
    VkImageViewType type;
    VkImageSubresourceRange range;
};

} // namespace

u32 ViewKind(u32 imageKind) {
    // Image kinds 0-1 give a 2D view, 2-3 a 2D array, 4 a 3D view, 5 a cube, and 6 and 7 the two
    // multisampled kinds. Larger values are treated as 7.
    static constexpr u32 kinds[8] = {0, 0, 1, 1, 2, 3, 4, 5};
    return kinds[std::min(imageKind, 7u)];
}

u32 BindTexture(TextureBindServices& s, TextureBindThread& thread, const u32* tsharp, BindSlot slot, bool written,
                bool stencilReader) {
    // Reset before the first return, so that a T# without an image leaves an empty binding which
    // may be cached, and nothing of the previous bind.
    thread.currentBinding = {};
    thread.bindingCacheable = true;
    // The address is kept in units of 256 bytes: word 0 gives bits 8-39 and the low six bits of
    // word 1 give bits 40-45. A word 0 of 0x00123400 alone is address 0x12340000.
    const u64 address = static_cast<u64>(tsharp[0]) << 8 | static_cast<u64>(tsharp[1] & 0x3F) << 40;
    if ((tsharp[3] >> 31) == 0 || address == 0) {
        return 0;
    }
    const u32 viewKind = ViewKind(slot.imageKind);
    const u32 numericClass = std::min<u32>(slot.numericClass, 2);
    // Three numeric classes per view kind: reads take bindings 0-17 and writes start at 19,
    // leaving 18 to the samplers. An unsigned 2D array is 3 * 1 + 1 = 4 when sampled and 23 when
    // written.
    const u32 binding = 3 * viewKind + numericClass + (written ? 19 : 0);
    Renderer::Impl& r = *s.r;
    TextureState& ts = r.textureState;
    const u32 frame = s.change.frameNumber;

    // The stencil plane of a multisampled depth target prepared this frame, which the translated
    // program reads as unsigned words (so through the uint binding of its view kind).
    if (slot.msStencil != 0) {
        // The answer depends on which depth target this frame has prepared at the address, so it
        // must not be reused, whether or not one is found.
        thread.bindingCacheable = false;
        std::lock_guard lock(ts.textureLock);
        const auto it = ts.depthTargets.find(address);
        if (it == ts.depthTargets.end() || it->second.frame != frame || it->second.target == nullptr) {
            return 0;
        }
        Target& t = *it->second.target;
        const u32 stencilBinding = 3 * viewKind + 1;
        const u32 stencilSlot = TextureSlot(r, t, static_cast<u64>(stencilBinding | 0x40000) << 44, stencilBinding,
                                            t.image.image, VK_IMAGE_VIEW_TYPE_2D, t.format, VK_IMAGE_ASPECT_STENCIL_BIT,
                                            {}, t.image.usage, "multisampled stencil view creation failed");
        if (stencilSlot != 0) {
            // The 0 records a read; the aliased target path below puts `written` in the same
            // field.
            thread.use.resourceUses.push_back({reinterpret_cast<u64>(t.image.image), 0});
            DumpText(r, " | stencil-ms from {:x}", t.address);
        }
        return stencilSlot;
    }

    // The recognised stencil-reading shader samples a depth target's stencil through an 8-bit T#.
    if (numericClass == 0 && !written && slot.imageKind <= 1 && stencilReader && ((tsharp[1] >> 20) & 0x3FF) == 1 &&
        thread.copy != nullptr) {
        std::lock_guard lock(ts.textureLock);
        const auto it = ts.depthTargets.find(address);
        if (it != ts.depthTargets.end() && it->second.frame == frame && it->second.target != nullptr) {
            Target& t = *it->second.target;
            // Size and sample count must match exactly. Otherwise the bind goes on to the ordinary
            // paths, after this block's lock has been released and taken again.
            if (t.samples == 1 && t.imageWidth == TSharpWidth(tsharp) && t.imageHeight == TSharpHeight(tsharp)) {
                thread.bindingCacheable = false;
                return StencilTexture(r, *thread.copy, t, tsharp, binding, &thread.use.resourceUses);
            }
        }
    }

    // Held from here to the return, because the target set, the guest texture map and each
    // texture's view slots are read and changed below.
    std::lock_guard lock(ts.textureLock);
    if (r.reports.collectDrawLines) {
        bool target = false;
        {
            std::lock_guard map(ts.targetMapLock);
            const auto at = ts.targets.lower_bound(TargetKey{address, 0, 0, 0, 0});
            target = at != ts.targets.end() && at->first.address == address;
        }
        DumpText(r, " | T {:x} {}x{} fmt {}/{} tile {} type {} kind {}{}", address, TSharpWidth(tsharp),
                 TSharpHeight(tsharp), DataFormat(tsharp), NumberFormat(tsharp), (tsharp[3] >> 20) & 0x1F,
                 tsharp[3] >> 28, viewKind, target ? " RT" : "");
    }
    // A quick test that spares most textures the walk over the target map. DropAlias takes
    // addresses out of this set.
    if (ts.targetAddresses.contains(address)) {
        bool recent = false;
        bool later = false;
        const u64 order = StreamOrder(ThreadRegisters().packetPosition);
        Target* t = AliasCandidate(s, address, tsharp, viewKind, written, order, recent, later);
        // What a bind earlier in the stream than a target's binding finds is for that place only.
        if (later) {
            thread.bindingCacheable = false;
        }
        if (t != nullptr) {
            // Only a draw's binding can be found again by a seat's draw (a dispatch's program
            // is never a draw's).
            if (t->boundFrame.load(std::memory_order_relaxed) == frame && !thread.use.computeGathering &&
                (thread.use.writes == nullptr || !thread.use.writes->recordingBlock)) {
                thread.aliasedThisFrame = true;
            }
            t->lastUsedFrame.store(frame, std::memory_order_relaxed);
            u64 extent = 0;
            const u32 targetSlot = TargetTextureSlot(r, *t, tsharp, viewKind, binding, &extent);
            if (targetSlot == 0) {
                thread.bindingCacheable = false;
                return 0;
            }
            // `guestTex` stays as the reset left it, and the target is named in the state words
            // instead. The guest path at the end does the reverse and fills only state[2].
            // `extent` keeps the low half of the 64-bit value, while state[2] has all of it.
            TextureBinding& b = thread.currentBinding;
            b.slot = targetSlot;
            b.extent = static_cast<u32>(extent);
            b.state[0] = reinterpret_cast<u64>(t->image.image);
            b.state[1] = reinterpret_cast<u64>(t);
            b.state[2] = extent;
            thread.use.resourceUses.push_back({reinterpret_cast<u64>(t->image.image), static_cast<u8>(written)});
            thread.use.boundExtent = extent;
            return targetSlot;
        }
        // A target the frame binds later keeps its address: the serial walk dropped the alias
        // here and made it again there.
        if (!recent && !later && !s.captureActive) {
            // Reached only when no target at the address is recent, none is bound later in the
            // stream and no capture is running. The bind then carries on with guest memory.
            DropAlias(s, address);
        }
    }

    const u64 hash = TSharpHash(tsharp);
    auto found = s.textures->guestTextures.find(hash);
    if (found == s.textures->guestTextures.end()) {
        // The entry goes in before Describe fills it and stays there on failure, so later binds of
        // the same T# stop at the null image test below and do not describe it again.
        found = s.textures->guestTextures.try_emplace(hash).first;
        if (!Describe(*s.textures, s.describe, found->second, tsharp)) {
            return 0;
        }
    }
    GuestTex& t = found->second;
    if (t.tex.image == VK_NULL_HANDLE) {
        return 0; // refused before, until eviction
    }
    if (r.reports.collectDrawLines) {
        DumpText(r, " lv{} mem {}%", t.mipCount, HashedPercent(r, t));
    }
    // These three calls run on each bind, also for a texture and view found again, since an
    // existing entry does not show that its contents are still current.
    FlushOverlappingStores(thread.use, t, written);
    CheckGuestTex(s.change, t);
    Resync(s.change, thread.use.writes, thread.use.recording != nullptr ? thread.use.recording->cmd : VK_NULL_HANDLE,
           t, thread.use.pixelStage);

    // A base level past the end is pulled back to the last one: 7 on a texture with five levels
    // gives 4. levelCount must be at least 1, as the unsigned subtraction would wrap.
    const u32 baseLevel = std::min(t.levelCount - 1, (tsharp[3] >> 12) & 0xF);
    if (written) {
        if (!t.storageCapable) {
            return Refuse(s, thread, fmt::format("format {} has no storage image support", static_cast<int>(t.format)));
        }
        if (std::none_of(thread.use.storageWrites.begin(), thread.use.storageWrites.end(),
                         [&](const StorageWrite& w) { return w.texture == &t; })) {
            thread.use.storageWrites.push_back({&t, baseLevel});
        }
    }
    // Multisampled views come from targets alone, so a guest texture refuses them. A 3D view needs
    // a volume and a volume needs a 3D view, and a cube needs six layers.
    if (Multisampled(viewKind) || (viewKind == 2) != t.volume || (viewKind == 3 && t.layers < 6)) {
        return Refuse(s, thread, fmt::format("T# view kind {} on its image", viewKind));
    }
    const u32 baseLayer = std::min(t.layers - 1, tsharp[5] & 0x1FFF);
    ViewChoice v{};
    // A storage view covers a single level, while a sampled one runs from the base level to the
    // last: base 3 of 10 levels gives 7.
    v.range = {VK_IMAGE_ASPECT_COLOR_BIT, baseLevel, written ? 1 : t.levelCount - baseLevel, baseLayer, 1};
    switch (viewKind) {
    case 2:
        v.type = VK_IMAGE_VIEW_TYPE_3D;
        // A 3D image has one array layer, so the T#'s base layer cannot apply.
        v.range.baseArrayLayer = 0;
        break;
    case 3:
        v.type = VK_IMAGE_VIEW_TYPE_CUBE;
        // Moved back where needed so that six faces fit: base layer 5 of 8 becomes 2. The test
        // above guarantees at least six layers, so the subtraction cannot wrap.
        v.range.baseArrayLayer = std::min(t.layers - 6, baseLayer);
        v.range.layerCount = 6;
        break;
    case 1:
        v.type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        v.range.layerCount = t.layers - baseLayer;
        break;
    default:
        v.type = VK_IMAGE_VIEW_TYPE_2D;
        break;
    }
    // A block-compressed image is written one whole block per texel of an unsigned view, which
    // covers one level and one layer.
    const bool blockView = written && t.blockCompressed;
    if (blockView && v.range.layerCount != 1) {
        return Refuse(s, thread, "block-compressed array written as storage image");
    }
    const VkFormat format = blockView ? UintFormat(t.bitsPerElement) : t.format;
    // Vulkan requires the identity mapping on storage image views. BuildSlotSpecs passes the T#'s
    // selects to the shader for this case.
    const VkComponentMapping components = written ? VkComponentMapping{} : t.components;
    // Each component swizzle fits in three bits and the level in four, so the fields do not
    // overlap.
    const u64 word = static_cast<u64>(components.r) | static_cast<u64>(components.g) << 3 |
                     static_cast<u64>(components.b) << 6 | static_cast<u64>(components.a) << 9 |
                     static_cast<u64>(baseLevel) << 12 | static_cast<u64>(baseLayer) << 16;
    // The view type and layer count need no field of their own: `binding` fixes the view kind, and
    // the rest follows from that, the base layer and the image.
    const ViewSlotKey key{word, format, binding, t.tex.image};
    auto view = t.viewSlots.find(key);
    if (view == t.viewSlots.end()) {
        const VkImageView made = CreateView(r, t.tex.image, v.type, format, v.range, components, t.tex.usage);
        if (made == VK_NULL_HANDLE) {
            thread.bindingCacheable = false;
            return 0;
        }
        const u32 element = AllocateBindless(r, binding, made, VK_NULL_HANDLE);
        if (element == 0) {
            // The view is not in t.views yet, so nothing else would release it. Only after an
            // element has been given out does the texture own it.
            vkDestroyImageView(r.queues.device, made, nullptr);
            thread.bindingCacheable = false;
            return 0;
        }
        t.views.push_back(made);
        view = t.viewSlots.emplace(key, element).first;
    }
    // Zero means that the texture fills its image. Otherwise the low word holds the texture's size
    // and the high word the image's, width in the lower half of each: 100x50 in a 128x64 image
    // gives 0x00320064 and 0x00400080.
    const u64 extent = t.width < t.imageWidth || t.height < t.imageHeight
                           ? (static_cast<u64>(t.width & 0xFFFF) | static_cast<u64>(t.height & 0xFFFF) << 16 |
                              static_cast<u64>(t.imageWidth & 0xFFFF) << 32 |
                              static_cast<u64>(t.imageHeight & 0xFFFF) << 48)
                           : 0;
    thread.use.boundExtent = extent;
    TextureBinding& b = thread.currentBinding;
    b.guestTex = &t;
    b.slot = view->second;
    b.extent = static_cast<u32>(extent);
    b.state[2] = extent;
    return view->second;
}

u32 TextureSideBinder::Bind(const u32* tsharp, const Gcn::SlotSpec& spec, bool storage, bool stencilReader,
                            TextureBinding& binding, bool& cacheable) {
    TextureBindThread& thread = threadState_();
    const u32 slot =
        BindTexture(services_, thread, tsharp, {spec.dim, spec.numClass, spec.forceUint}, storage, stencilReader);
    // Copied out at once, since the next bind on this thread resets both.
    binding = thread.currentBinding;
    cacheable = thread.bindingCacheable;
    return slot;
}

u32 TextureSideBinder::Sync(const TextureBinding& binding, const u32* tsharp, bool storage) {
    return SyncTexture(services_.change, threadState_().use, binding, tsharp, storage);
}

// Tells whether this frame's depth target at the address agrees with the T# in sample count and
// size. BindTexture's multisampled stencil path checks only that the target exists and is of this
// frame, so the rest of the match depends on this test.
bool TextureSideBinder::MultisampledStencil(const u32* tsharp) {
    const u64 address = static_cast<u64>(tsharp[0]) << 8 | static_cast<u64>(tsharp[1] & 0x3F) << 40;
    TextureState& ts = services_.r->textureState;
    std::lock_guard lock(ts.textureLock);
    const auto it = ts.depthTargets.find(address);
    if (it == ts.depthTargets.end() || it->second.frame != services_.change.frameNumber ||
        it->second.target == nullptr) {
        return false;
    }
    const Target& t = *it->second.target;
    // Word 3 holds the sample count as a power of two: a field of 2 means 4 samples.
    return t.samples == 1u << ((tsharp[3] >> 16) & 0xF) && t.imageWidth == TSharpWidth(tsharp) &&
           t.imageHeight == TSharpHeight(tsharp);
}

} // namespace Gpu
