// Backs the sparse mirror on demand, page by page, from large device-local chunks carved up in
// order; pages without memory wait as unbacked ranges and are retried with a growing back-off.
#include <algorithm>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {

// Hands memory to the mirror page by page and remembers what it could not serve.
// EnsureMirrorResident carves missing pages from the newest chunk and queues sparse binds in
// pendingBinds, or notes them in unbackedRanges. TakeUnbackedRanges later returns what a chunk can
// hold, and RetryUnbackedRanges also drops the hashes of those ranges. Chunks, bitmap and both
// lists are shared under mirrorMutex.
constexpr u32 kMaxBackoff = 64;

// Allocates a new chunk unless the back-off says to wait; the caller holds mirrorMutex.
void TryMirrorChunk(GuestMirror& m) {
    const u32 frameNumber = m.frame.frameNumber;
    if (frameNumber < m.mirrorRetryFrame) {
        return;
    }
    const VkMemoryRequirements req{m.mirrorChunkSize, m.mirrorPageSize, m.mirrorTypeBits};
    VkDeviceMemory chunk = m.memory.AllocateMemory(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, true, true, false, nullptr);
    if (chunk == VK_NULL_HANDLE) {
        m.mirrorRetryFrame = frameNumber + m.mirrorBackoff;
        // Failing at frame 100 with back-off 1 sets the retry to 101 and the back-off to 2;
        // failing at 101 gives 103 and 4. Later calls in the same frame return at once.
        m.mirrorBackoff = std::min(2 * m.mirrorBackoff, kMaxBackoff);
        return;
    }
    m.mirrorChunks.push_back(chunk);
    m.mirrorChunkFill = 0;
    m.memory.heldMirrorBytes += m.mirrorChunkSize;
    m.mirrorBackoff = 1;
}

bool ChunkHasRoom(const GuestMirror& m) {
    return !m.mirrorChunks.empty() && m.mirrorChunkFill + m.mirrorPageSize <= m.mirrorChunkSize;
}

} // namespace

// Covers [begin, end) widened to whole pages and cut to the mirror. With base 0x1000000 and page
// size 0x10000, 0x1018000 to 0x1021000 gives p = 0x10000 and stop = 0x21000, so pages 1 and 2 are
// handled.
void GuestMirror::EnsureMirrorResident(u64 begin, u64 end) {
    std::lock_guard lock(mirrorMutex);
    if (mirrorPageSize == 0 || end <= mirrorBase) {
        return;
    }
    // Mirror offsets from here on.
    u64 p = (std::max(begin, mirrorBase) - mirrorBase) / mirrorPageSize * mirrorPageSize;
    const u64 stop = std::min(end - mirrorBase, mirrorSize);
    for (; p < stop; p += mirrorPageSize) {
        const u64 page = p / mirrorPageSize;
        u64& word = residentPages[page / 64];
        if ((word >> (page % 64)) & 1) {
            continue;
        }
        if (!ChunkHasRoom(*this)) {
            TryMirrorChunk(*this);
        }
        if (!ChunkHasRoom(*this)) {
            const u64 guest = mirrorBase + p;
            // Joins only with the last range. A page asked for twice may be recorded twice, and
            // TakeUnbackedRanges merges the copies.
            if (!unbackedRanges.empty() && unbackedRanges.back().end == guest) {
                unbackedRanges.back().end = guest + mirrorPageSize;
            } else {
                unbackedRanges.push_back({guest, guest + mirrorPageSize});
            }
            continue;
        }
        // Marked when the bind is queued, not when it is executed, so that no page is queued
        // twice.
        word |= 1ull << (page % 64);
        VkDeviceMemory chunk = mirrorChunks.back();
        if (!pendingBinds.empty()) {
            VkSparseMemoryBind& last = pendingBinds.back();
            if (last.resourceOffset + last.size == p && last.memory == chunk &&
                last.memoryOffset + last.size == mirrorChunkFill) {
                last.size += mirrorPageSize;
                mirrorChunkFill += mirrorPageSize;
                continue;
            }
        }
        pendingBinds.push_back({p, mirrorPageSize, chunk, mirrorChunkFill, 0});
        mirrorChunkFill += mirrorPageSize;
    }
}

// Returns what the current chunk has room for and keeps the rest, without binding anything or
// moving mirrorChunkFill. With room for 3 pages and merged ranges of 2 and 4, it returns 2 and 1
// and keeps 3.
std::vector<GuestRange> GuestMirror::TakeUnbackedRanges() {
    std::vector<GuestRange> taken;
    std::lock_guard lock(mirrorMutex);
    if (unbackedRanges.empty()) {
        return taken;
    }
    if (!ChunkHasRoom(*this)) {
        TryMirrorChunk(*this);
        if (!ChunkHasRoom(*this)) {
            return taken;
        }
    }
    std::sort(unbackedRanges.begin(), unbackedRanges.end(),
              [](const GuestRange& a, const GuestRange& b) { return a.begin < b.begin; });
    std::vector<GuestRange> merged;
    for (const GuestRange& r : unbackedRanges) {
        if (!merged.empty() && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    u64 room = mirrorChunkSize - mirrorChunkFill;
    size_t used = 0;
    while (used < merged.size() && room > 0) {
        GuestRange& r = merged[used];
        const u64 size = r.end - r.begin;
        if (size <= room) {
            taken.push_back(r);
            room -= size;
            ++used;
        } else {
            taken.push_back({r.begin, r.begin + room});
            r.begin += room;
            room = 0;
        }
    }
    merged.erase(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(used));
    unbackedRanges = std::move(merged);
    return taken;
}

void PageHashes::Forget(const GuestRange& r) {
    // The end rounds up, so a partly covered last page is forgotten too. Page 0x12345 is record
    // 0x45 of block 0x123.
    for (u64 page = r.begin >> 12; page < ((r.end + kGuestPage - 1) >> 12) && page < kHashedGuestPages; ++page) {
        pageHashes[page] = 0;
        if (PageRecord* records = pageRecords.Find(page >> 8)) {
            records[page % 256].pageHash = 0;
        }
    }
    // The key carries the address above its low 12 bits, so entries in the range go whatever those
    // low bits hold.
    std::erase_if(pieceHashes, [&](const auto& e) {
        const u64 address = e.first >> 12;
        return address >= r.begin && address < r.end;
    });
}

std::vector<GuestRange> RetryUnbackedRanges(GuestMirror& mirror, PageHashes& hashes) {
    std::vector<GuestRange> taken = mirror.TakeUnbackedRanges();
    // The retried bytes must be uploaded whatever their stored hashes say.
    for (const GuestRange& r : taken) {
        hashes.Forget(r);
    }
    return taken;
}

} // namespace Gpu
