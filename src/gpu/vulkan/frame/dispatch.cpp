/*
 * Turns one compute dispatch packet into Vulkan commands. RecordDispatch takes the program address
 * and user data from the register file, and Plan then does the work that can fail: preparing,
 * gathering and allocating the table. What Plan returns drives a fixed recording order: flush, end
 * of the pass, patches, barriers, copies into the twins, bindings, the dispatch, copies back and
 * write-back. The push cache is shared with the draws, so it is updated together with the push
 * constants recorded here.
 */
#include "gpu/vulkan/frame/dispatch.h"

#include <algorithm>
#include <exception>
#include <new>

#include <fmt/format.h>

namespace Gpu {

// The low register holds the address in units of 256 bytes and the result keeps 40 bits: pgmLo
// 0x1234 with pgmHi 0 gives 0x123400.
u64 ComputeProgramAddress(u32 pgmLo, u32 pgmHi) { return (u64(pgmHi) << 40 | u64(pgmLo) << 8) & 0xFFFFFFFFFFull; }

// Words 0 and 1 give a 48-bit base and a 14-bit stride, word 2 the record count. A stride of 0
// makes the count a byte size, so stride 16 with 100 records covers 1600 bytes, and stride 0 with
// 100 covers 100.
std::optional<ByteRange> StoredRange(const u32* v, u64 mirrorBase, u64 mirrorSize) {
    const u64 base = v[0] | u64(v[1] & 0xFFFF) << 32;
    const u64 stride = (v[1] >> 16) & 0x3FFF;
    const u64 size = std::min<u64>(stride != 0 ? stride * v[2] : v[2], 1ull << 30);
    // The base is compared first because the subtraction after it would wrap for a base below the
    // mirror. The size is already capped here, so a larger buffer is judged by its first 1 GiB.
    if (size == 0 || base < mirrorBase || base + size - mirrorBase > mirrorSize) return std::nullopt;
    return ByteRange{base, base + size};
}

// Appends to `out` without clearing it or merging overlaps. The limit of 64 keeps the shift within
// the mask's width, and a buffer whose range is rejected is left out silently.
void CollectBufferWrites(std::span<const u32* const> typedBuffers, u64 mask, u64 mirrorBase, u64 mirrorSize,
                         std::vector<ByteRange>& out) {
    for (size_t i = 0; i < typedBuffers.size() && i < 64; ++i) {
        if ((mask >> i & 1) == 0 || typedBuffers[i] == nullptr) continue;
        if (const auto r = StoredRange(typedBuffers[i], mirrorBase, mirrorSize)) out.push_back(*r);
    }
}

// Reads three dwords of `body` without a length check, so the caller must have made sure they
// exist.
std::string DispatchLine(std::span<const u32> persistent, const u32* body, u64 pm4Address) {
    return fmt::format("dispatch {} {} {} threads {} {} {} cs {:x} pm4 {:x}", body[0], body[1], body[2],
                       persistent[kComputeNumThreadX], persistent[kComputeNumThreadX + 1],
                       persistent[kComputeNumThreadX + 2],
                       ComputeProgramAddress(persistent[kComputePgmLo], persistent[kComputePgmHi]), pm4Address);
}

// Fills in the entry points alone. The layout, descriptor sets, mirror window and timing keep
// their defaults until the caller sets them.
DispatchDevice DriverDispatchDevice(PFN_vkCmdBindIndexBuffer2KHR bindIndex2, PFN_vkCmdBindShadersEXT bindShaders) {
    DispatchDevice d;
    d.emit = DriverEmitCalls(bindIndex2);
    d.dispatch = vkCmdDispatch;
    d.bindSets = vkCmdBindDescriptorSets;
    d.bindPipeline = vkCmdBindPipeline;
    d.bindShaders = bindShaders;
    d.copyImage = vkCmdCopyImage;
    return d;
}

namespace {

// Lets any service be left unset: an empty std::function would throw std::bad_function_call when
// called.
template <typename F, typename... A>
void Call(const F& f, A&&... a) {
    if (f) f(std::forward<A>(a)...);
}

// Copies the whole of mip 0, layer 0, into the twin before the dispatch or back out of it
// afterwards. Both images must be in the general layout at that point.
void CopyImages(const DispatchDevice& dev, VkCommandBuffer cmd, const StorageTarget& t, bool toTwin) {
    if (t.twin == VK_NULL_HANDLE) return; // the target is a storage image itself
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = region.srcSubresource;
    region.extent = {t.width, t.height, 1};
    dev.copyImage(cmd, toTwin ? t.image : t.twin, VK_IMAGE_LAYOUT_GENERAL, toTwin ? t.twin : t.image,
                  VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}

// Everything up to the recording: what can fail, and what may throw, comes first so that a
// dropped dispatch leaves nothing on the command buffer.
struct Planned {
    const char* skip = nullptr;
    ComputeGathered stage;
    // Byte offset of the stage's table, used later as the first dynamic offset of set 1. It stays
    // 0 when the stage has no table words.
    u64 table = 0;
    std::vector<ByteRange> written;
    bool done = false; // a linear copy took it over
};

// The linear copy is offered the dispatch before anything is gathered, so one that it takes over
// uses no table space. Each early return leaves either `skip` or `done` set.
Planned Plan(const DispatchDevice& dev, const DispatchServices& s, u64 program, const u32* userData, u32 rsrc1, u32 rsrc2, const u32* body) {
    Planned p;
    if (!s.prepare || !s.prepare(program, userData, rsrc1, rsrc2)) {
        p.skip = kDispatchWithoutCs;
        return p;
    }
    if (s.tryLinearCopy && s.tryLinearCopy(body)) {
        p.done = true;
        return p;
    }
    if (s.gather) p.stage = s.gather(program, userData, rsrc1, rsrc2);
    if (!p.stage.present) {
        p.skip = kDispatchWithoutCs;
        return p;
    }
    if (!p.stage.tableWords.empty()) {
        // A missing allocator counts as a full table, since the stage could not read its words
        // without one.
        const std::optional<u64> at = s.allocateTable ? s.allocateTable(p.stage.tableWords) : std::nullopt;
        if (!at) {
            p.skip = kDrawTablesFull;
            return p;
        }
        p.table = *at;
    }
    CollectBufferWrites(p.stage.typedBuffers, p.stage.storeMask, dev.mirrorBase, dev.mirrorSize, p.written);
    // std::unique drops adjacent equals alone, so the targets are sorted by image first. A target
    // listed twice would otherwise be copied and written back twice.
    std::sort(p.stage.storageTargets.begin(), p.stage.storageTargets.end());
    p.stage.storageTargets.erase(std::unique(p.stage.storageTargets.begin(), p.stage.storageTargets.end()),
                                 p.stage.storageTargets.end());
    return p;
}

} // namespace

const char* RecordDispatch(const DispatchDevice& dev, const DispatchServices& s, VkCommandBuffer cmd,
                           std::span<const u32> persistent, const u32* body, u64 bodyDwords, PushCache& push) {
    if (bodyDwords < 3) {
        Call(s.noteIssue, std::string(kShortDispatch));
        return kShortDispatch;
    }
    const u64 program = ComputeProgramAddress(persistent[kComputePgmLo], persistent[kComputePgmHi]);
    const u32* userData = &persistent[kComputeUserData];
    const u32 rsrc1 = persistent[kComputePgmRsrc1], rsrc2 = persistent[kComputePgmRsrc2];
    Planned p;
    try {
        // The exception may come from a service or from a growing vector; the half-built plan is
        // discarded and the dispatch is reported as skipped.
        p = Plan(dev, s, program, userData, rsrc1, rsrc2, body);
    } catch (const std::exception&) {
        // An allocation that fails here must not take the walk down with it.
        p = {};
        p.skip = kDispatchFailed;
    }
    if (p.done) return nullptr;
    if (p.skip) {
        Call(s.noteIssue, std::string(p.skip));
        return p.skip;
    }
    ComputeGathered& g = p.stage;

    if (g.hazard) Call(s.flushStores);
    // A complete barrier recorded at once orders all that ending the pass with a barrier would.
    const bool leadingBarrier = !g.patches && (g.storeMask != 0 || !g.storageTargets.empty());
    // The pass is asked for its own barrier exactly when no leading barrier follows. With patches
    // it therefore gets one, and the patches come after it.
    Call(s.endRendering, !leadingBarrier);
    if (g.patches) Call(s.applyPatches, p.table);
    if (leadingBarrier) Call(s.completeBarrier);
    if (g.storeMask != 0) {
        // The stores land in these ranges, so they are announced before the dispatch is recorded.
        for (const ByteRange& r : p.written) Call(s.noteGpuWrite, r.begin, r.end);
    }
    if (!g.storageTargets.empty()) {
        // With patches the leading barrier was left out, so the copies into the twins need one of
        // their own. The barrier after the copies lets the dispatch read what they wrote.
        if (g.patches) Call(s.completeBarrier);
        for (const StorageTarget& t : g.storageTargets) CopyImages(dev, cmd, t, true);
        Call(s.completeBarrier);
    }
    Call(s.noteUses);

    // Two calls: a driver may copy every set of a call that carries dynamic offsets, and the
    // bindless set is megabytes.
    const std::array<u32, 2> offsets{static_cast<u32>(p.table), 0};
    dev.bindSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, dev.layout, 0, 1, &dev.bindless, 0, nullptr);
    dev.bindSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, dev.layout, 1, 1, &dev.drawTables, 2, offsets.data());
    // The 16 user data words go first and the rest is zero. The cache must mirror what is pushed,
    // because the next draw pushes nothing but its difference from it.
    push.words.fill(0);
    std::copy_n(userData, 16, push.words.begin());
    push.valid = true;
    // The compute table is bound at its own offset, so its index is 0.
    dev.emit.pushConstants(cmd, dev.layout, 0x7FFFFFFF, 0, kPushWords * 4, push.words.data());
    // A null pipeline means shader-object mode, where the compute stage is bound as a shader
    // object instead.
    if (g.pipeline != VK_NULL_HANDLE) {
        dev.bindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, g.pipeline);
    } else {
        const VkShaderStageFlagBits stage = VK_SHADER_STAGE_COMPUTE_BIT;
        dev.bindShaders(cmd, 1, &stage, &g.shader);
    }
    u32 pair = TimingPairs::kNone;
    if (dev.profiling && dev.timing) {
        TimingRecord r{program, 0, body[0], body[1], 0, static_cast<u16>(body[2]), kZoneDispatch, 0};
        pair = dev.timing->Take(dev.emit, cmd, r, std::nullopt, nullptr);
    }
    dev.dispatch(cmd, body[0], body[1], body[2]);
    if (pair != TimingPairs::kNone)
        dev.emit.writeTimestamp(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, dev.timing->pool,
                                dev.timing->EndQuery(pair));
    if (g.storeMask != 0) Call(s.completeBarrier);
    if (!g.storageTargets.empty()) {
        // One barrier stands between the dispatch and the copies back; when the stage also stores
        // into buffers, the one above already serves.
        if (g.storeMask == 0) Call(s.completeBarrier);
        for (const StorageTarget& t : g.storageTargets) {
            CopyImages(dev, cmd, t, false);
            Call(s.noteTargetWritten, t);
        }
        // The guest reads a linear target's bytes; they go back to it whole, once the copy back
        // into the image is visible.
        bool barrier = false;
        // The first linear target brings one barrier for all of them, and without a linear target
        // none is recorded.
        for (const StorageTarget& t : g.storageTargets) {
            if (!t.linear) continue;
            if (!barrier) Call(s.completeBarrier);
            barrier = true;
            Call(s.writeBackTarget, t);
        }
    }
    Call(s.storesPending);
    return nullptr;
}

} // namespace Gpu
