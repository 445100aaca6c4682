// Bindless slot allocation and release.
#include "gpu/vulkan/textures/bindless.h"

#include <fmt/format.h>

#include "gpu/vulkan/textures/images.h"

namespace Gpu {

namespace {

// Hands out elements of the bindless set and takes them back, with the bookkeeping under
// textureLock. Allocation tries the released elements first, then the never-used counter, and for
// a full array may wait for the frame, recycle and evict before a last try. RecycleBindless takes
// textureLock while AllocateBindless still holds it, so the lock has to be re-entrant.
bool TakeFree(BindlessSlots& b, u32 binding, u32& slot) {
    auto& list = b.free[binding];
    if (list.empty()) {
        return false;
    }
    slot = list.back();
    list.pop_back();
    return true;
}

} // namespace

u32 AllocateBindless(Renderer::Impl& r, u32 binding, VkImageView view, VkSampler sampler) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    std::lock_guard lock(t.textureLock);
    if (binding >= kBindlessBindings) {
        return 0;
    }
    BindlessSlots& b = t.bindless;
    u32 slot = 0;
    if (!TakeFree(b, binding, slot)) {
        // The counter has to start above 0, since a slot of 0 counts as nothing found further
        // down.
        if (b.next[binding] < BindlessLimit(binding)) {
            slot = b.next[binding]++;
        } else if (binding == kSamplerBinding) {
            // Samplers are never evicted to make room.
        } else if (t.frameLink.recordingBlocks && t.frameLink.recordingBlocks()) {
            // Other threads record now: no waiting or eviction here; the frame maintenance
            // evicts before the next frame.
            b.full = true;
            b.fullBinding = binding;
        } else {
            if (t.frameLink.waitFrame) {
                t.frameLink.waitFrame();
            }
            // After the wait the held-back elements can be reused; eviction costs textures, so it
            // runs only when recycling left this binding's list empty.
            RecycleBindless(r);
            if (b.free[binding].empty() && t.frameLink.evict) {
                t.frameLink.evict(0);
            }
        }
        // Recycling or eviction may have filled the free list; for samplers and during block
        // recording it is still empty, so the call ends here with 0.
        if (slot == 0 && !TakeFree(b, binding, slot)) {
            r.reports.NoteIssue(fmt::format("bindless array {} full", binding));
            return 0;
        }
    }
    const VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = r.bindlessSet;
    write.dstBinding = binding;
    write.dstArrayElement = slot;
    write.descriptorCount = 1;
    write.descriptorType = binding == kSamplerBinding ? VK_DESCRIPTOR_TYPE_SAMPLER
                           : binding < kSamplerBinding ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                                       : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    write.pImageInfo = &image;
    if (r.bindlessSet != VK_NULL_HANDLE) {
        t.calls.writeDescriptor(write);
    }
    return slot;
}

void ReleaseSlot(Renderer::Impl& r, u32 binding, u32 element, bool defer) {
    AttachTextures(r);
    TextureState& t = r.textureState;
    // Element 0 must stay out of the free lists, or a later allocation would hand out the value
    // that means no slot.
    if (binding >= kBindlessBindings || element == 0 || element >= BindlessLimit(binding)) {
        return;
    }
    std::lock_guard lock(t.textureLock);
    const bool inFlight = t.frameLink.frameInFlight ? t.frameLink.frameInFlight() : r.frame.frameInFlight;
    if (defer && inFlight) {
        // The binding sits in the low half and the element in the high one: binding 3, element 5
        // becomes 0x500000003, which RecycleBindless splits again.
        t.bindless.deferred.push_back(binding | static_cast<u64>(element) << 32);
    } else {
        t.bindless.free[binding].push_back(element);
    }
}

void RecycleBindless(Renderer::Impl& r) {
    TextureState& t = r.textureState;
    std::lock_guard lock(t.textureLock);
    for (const u64 entry : t.bindless.deferred) {
        t.bindless.free[static_cast<u32>(entry)].push_back(static_cast<u32>(entry >> 32));
    }
    t.bindless.deferred.clear();
}

} // namespace Gpu
