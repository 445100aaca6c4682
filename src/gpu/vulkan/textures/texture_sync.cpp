/*
 * Makes a cached binding current just before it is used. A guest texture is ordered after the
 * thread's deferred stores, then checked and resynced; a target alias is stamped with the frame
 * and its image noted as used. What is learned on the way is appended to the thread's own vectors.
 */
#include "gpu/vulkan/textures/texture_sync.h"

#include <algorithm>

#include "gpu/vulkan/textures/texture_state.h"

namespace Gpu {

namespace {

// The ranges are half-open, so neighbours do not overlap: 0x1000 to 0x2000 and 0x2000 to 0x3000
// give false.
bool Overlaps(u64 b0, u64 e0, u64 b1, u64 e1) { return b0 < e1 && b1 < e0; }

void Flush(TextureUseThread& thread) {
    if (thread.stores != nullptr && thread.recording != nullptr) {
        FlushStores(*thread.stores, *thread.recording, thread.writeBack);
    }
}

} // namespace

void FlushOverlappingStores(TextureUseThread& thread, GuestTex& texture, bool written) {
    const u64 begin = texture.address;
    const u64 end = texture.address + texture.size;
    StoreState* stores = thread.stores;
    if (stores != nullptr) {
        const bool storeOverlaps = std::any_of(stores->pendingStores.begin(), stores->pendingStores.end(),
                                               [&](const PendingStore& p) { return Overlaps(p.begin, p.end, begin, end); });
        if (storeOverlaps) {
            Flush(thread);
            if (written) {
                return;
            }
        } else if (written) {
            // A write must also wait for the dispatches that read its bytes before.
            const bool readOverlaps =
                std::any_of(stores->dispatchReads.begin(), stores->dispatchReads.end(), [&](void* p) {
                    const auto* t = static_cast<const GuestTex*>(p);
                    return Overlaps(t->address, t->address + t->size, begin, end);
                });
            if (readOverlaps) {
                Flush(thread);
            }
            return;
        }
    } else if (written) {
        return;
    }
    // Writes have all returned by now. A read is noted whether or not stores were flushed for it.
    if (thread.computeGathering) {
        thread.currentDispatchReads.push_back(&texture);
    }
}

u32 SyncTexture(const ChangeServices& change, TextureUseThread& thread, const TextureBinding& entry,
                const u32* tsharp, bool written) {
    thread.boundExtent = entry.extent;
    if (entry.guestTex != nullptr) {
        GuestTex& t = *static_cast<GuestTex*>(entry.guestTex);
        FlushOverlappingStores(thread, t, written);
        // Compared before locking, so a texture already checked in this frame does not take
        // textureLock.
        if (t.lastCheckedFrame != change.frameNumber) {
            std::lock_guard lock(*change.textureLock);
            CheckGuestTex(change, t);
        }
        Resync(change, thread.writes, thread.recording != nullptr ? thread.recording->cmd : VK_NULL_HANDLE, t,
               thread.pixelStage);
        // A texture is noted once however often it is bound. The level is bits 12 to 15 of the
        // fourth T# word, clamped to the image: base level 3 of a two-level texture gives 1. The
        // T# is read nowhere else here.
        if (written && std::none_of(thread.storageWrites.begin(), thread.storageWrites.end(),
                                    [&](const StorageWrite& w) { return w.texture == &t; })) {
            const u32 baseLevel = (tsharp[3] >> 12) & 0xF;
            thread.storageWrites.push_back({&t, std::min(t.levelCount - 1, baseLevel)});
        }
        return entry.slot;
    }
    Target* target = BindingTarget(entry);
    if (target != nullptr) {
        // The store is skipped when the stamp is current, so threads sharing a target do not keep
        // rewriting it.
        if (target->lastUsedFrame.load(std::memory_order_relaxed) != change.frameNumber) {
            target->lastUsedFrame.store(change.frameNumber, std::memory_order_relaxed);
        }
        if (written && target->storageTwin.image != VK_NULL_HANDLE) {
            if (!thread.computeGathering) {
                return 0; // only a dispatch copies a twin back into its target
            }
            thread.storageTargets.push_back(target);
        }
    }
    // Guest textures have returned above, so only images of target aliases are noted here.
    if (VkImage image = BindingTargetImage(entry); image != VK_NULL_HANDLE) {
        thread.resourceUses.push_back({reinterpret_cast<u64>(image), static_cast<u8>(written)});
    }
    return entry.slot;
}

} // namespace Gpu
