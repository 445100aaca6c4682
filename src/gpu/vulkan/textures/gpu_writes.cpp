/*
 * Keeps track of which guest byte ranges the GPU has written, and brings image contents back to
 * the mirror when a buffer read needs them. After a draw or dispatch, WriteBack either stores each
 * written level at once or records it as lazy, the bytes then staying in a shared image.
 * NoteGpuWrite files the record in the recording thread's block list or in the frame's list and
 * widens the matching bounds. Before a shader reads a range, MaterializeBufferRange uses those
 * bounds to skip quickly, then stores or queues the lazy writes that overlap. Sequence numbers
 * order the writes and identify them in the queues.
 */
#include "gpu/vulkan/textures/gpu_writes.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "orbis/common/debug.h"

namespace Gpu {

namespace {

// WriteBack stores levels with these tile indices at once and does not leave them lazy.
bool IsLinearTile(u32 tileIndex) { return tileIndex == 8 || tileIndex == 31; }

// Ranges are half-open, so writes that merely touch do not overlap: [0x100, 0x200) and [0x200,
// 0x300) give false.
bool Overlaps(const GpuWrite& w, u64 begin, u64 end) { return w.begin < end && w.end > begin; }

// WriteBack gives every record a sequence of its own, so the sequence is enough to tell that a
// write is already queued by an earlier read.
void QueueOnce(std::vector<MaterializeRequest>& list, const GpuWrite& w) {
    for (const MaterializeRequest& r : list) {
        if (r.write.sequence == w.sequence) {
            return;
        }
    }
    list.push_back({w, true});
}

} // namespace

std::function<void(const std::string&)> CopyLogSink() {
    // An empty function means off, and callers test for that before formatting a line. The switch
    // is read when the sink is made, not for each line.
    if (!Common::Switches().copy_log) {
        return {};
    }
    return [](const std::string& line) { std::fputs(line.c_str(), stderr); };
}

std::string CopyLogLine(const char* kind, const GuestTex& t, const std::string& suffix) {
    return fmt::format("COPY {} {:x} {}x{}x{} lv{} fmt {} tile {} {:.2f} MB{}\n", kind, t.address, t.width, t.height,
                       t.layers, t.mipCount, static_cast<int>(t.format), t.tileIndex,
                       static_cast<double>(t.size) / (1 << 20), suffix);
}

bool FindRange(const GuestRange* first, const GuestRange* last, u64 begin, u64 end) {
    // Finds the first range starting at or after `end`; the one before it has the highest start
    // below `end` and, as the ranges are disjoint, also the highest end. With [0x1000, 0x2000) and
    // [0x5000, 0x6000), the query [0x1800, 0x5000) is checked against the first and hits, while
    // [0x2000, 0x5000) misses.
    const GuestRange* it = std::upper_bound(first, last, GuestRange{end, 0}, [](const GuestRange& a, const GuestRange& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    if (it == first) {
        return false;
    }
    return begin < (it - 1)->end;
}

std::string DescribeGpuWrite(const GpuWrite& write, const GuestTex* self) {
    std::string who;
    // A writer other than `self` is dereferenced below, so it must still be a live GuestTex. Null
    // stands for a write without a texture and prints as "target".
    const auto* writer = static_cast<const GuestTex*>(write.writer);
    if (writer == self && writer != nullptr) {
        who = "self";
    } else if (writer == nullptr) {
        who = "target";
    } else {
        who = fmt::format("by {:x} {}x{} fmt {} tile {}", writer->address, writer->width, writer->height,
                          static_cast<int>(writer->format), writer->tileIndex);
    }
    return fmt::format(" | w {:x}+{:.1f}MB {}", write.begin, static_cast<double>(write.end - write.begin) / (1 << 20),
                       who);
}

void NoteGpuWrite(GpuWriteState& lists, ThreadWrites* thread, const GpuWrite& write) {
    // While a block is recorded the write stays with the thread, so the frame's list and bounds
    // are not touched.
    if (thread != nullptr && thread->recordingBlock) {
        thread->writes.push_back(write);
        thread->bounds.Widen(write);
        if (write.lazy) {
            thread->hasLazy = true;
            thread->lazy.Widen(write);
        }
        return;
    }
    if (write.lazy) {
        // Remembers the index of the first lazy record only, so MaterializeBufferRange can start
        // its scan there.
        if (lists.firstLazyWrite == kNoLazyWrite) {
            lists.firstLazyWrite = lists.current.size();
        }
        lists.currentHasLazy = true;
        lists.currentLazy.Widen(write);
    }
    lists.current.push_back(write);
    lists.currentBounds.Widen(write);
}

void WriteBack(GpuWriteState& lists, ThreadWrites* thread, const WriteBackServices& s, VkCommandBuffer cmd,
               std::vector<StorageWrite>& storageWrites) {
    if (storageWrites.empty()) {
        return;
    }
    // Stores are recorded outside a rendering pass, since Vulkan allows neither dispatches nor
    // image copies inside one.
    if (s.endRendering) {
        s.endRendering(true);
    }
    std::lock_guard lock(*s.textureLock);
    bool anyShare = false;
    for (const StorageWrite& entry : storageWrites) {
        GuestTex& t = *entry.texture;
        // Clamped to the last entry of the `mips` array, which is indexed with it next.
        const u32 level = std::min(entry.level, kMaxGuestMips - 1);
        const u64 begin = t.address + t.mips[level].offset;
        const u64 end = begin + t.mips[level].size;
        anyShare = anyShare || t.share != nullptr;
        const bool linear = IsLinearTile(t.tileIndex);
        // The store is put off only while the share's image is the one to keep: not when the CPU
        // has rewritten the bytes, nor when a larger image is about to replace it.
        const bool lazy = t.share != nullptr && !linear && !t.share->rewritten && !t.share->replacementRequested;
        const char* kind = lazy ? "WB-lazy" : linear ? "WB-linear" : "WB-tiled";
        // A level that could not be stored gets no write record and no new synced sequence.
        if (!lazy && (!s.store || !s.store(cmd, t, level))) {
            continue;
        }
        if (s.copyLog) {
            s.copyLog(CopyLogLine(kind, t,
                                  fmt::format(" | mip {} {:.2f} MB", level,
                                              static_cast<double>(t.mips[level].size) / (1 << 20))));
        }
        const u64 sequence = ++lists.writeSequence;
        NoteGpuWrite(lists, thread, GpuWrite{begin, end, sequence, &t, static_cast<u8>(lazy), 0});
        // The texture may be in use by other threads during a block, so its new sequence is kept
        // in the thread's own map.
        if (thread != nullptr && thread->recordingBlock) {
            thread->blockSyncedSequences[&t] = sequence;
            if (s.noteStorageWritingDraw) {
                s.noteStorageWritingDraw();
            }
        } else {
            t.syncedSequence = sequence;
        }
    }
    storageWrites.clear();
    // The narrower pixel and compute barrier is used only when none of the textures written has a
    // shared image.
    if (s.barrier) {
        s.barrier(cmd, !anyShare);
    }
}

void MaterializeBufferRange(GpuWriteState& lists, ThreadWrites* thread, const WriteBackServices& s,
                            VkCommandBuffer cmd, u64 begin, u64 end) {
    if (begin >= end) {
        return;
    }
    // Earlier frames' lazy writes go to the frame's transfer work, unless the CPU has rewritten
    // their bytes since: then the image's copy is the outdated one.
    if (lists.outstandingBounds.Overlaps(begin, end)) {
        std::lock_guard lock(*s.textureLock);
        for (const GpuWrite& w : lists.outstanding) {
            if (w.writer == nullptr || !Overlaps(w, begin, end)) {
                continue;
            }
            if (FindRange(lists.transientRanges, w.begin, w.end)) {
                // Marking the share makes WriteBack store its later writes at once instead of
                // leaving them lazy.
                if (auto* writer = static_cast<GuestTex*>(w.writer); writer->share != nullptr) {
                    writer->share->rewritten = true;
                }
                continue;
            }
            QueueOnce(lists.materializeRequests, w);
        }
    }

    const bool inBlock = thread != nullptr && thread->recordingBlock;
    bool prepared = false;
    // Takes the list's own record by reference, so clearing `lazy` makes later reads skip it. The
    // pass is ended and the barrier recorded just once, before the first store, and not at all
    // when nothing overlaps.
    auto materializeNow = [&](GpuWrite& w) {
        if (!prepared) {
            prepared = true;
            if (s.endRendering) {
                s.endRendering(false);
            }
            if (s.barrier) {
                s.barrier(cmd, false);
            }
        }
        std::lock_guard lock(*s.textureLock);
        // A store that could not be recorded leaves the write lazy, so a later read tries again.
        if (s.materialize && s.materialize(cmd, w, true)) {
            w.lazy = 0;
        }
    };

    // A recording thread looks only at the leading records it was given: with 10 records, a
    // visible count of 8 and the first lazy one at 6, it checks 6 and 7.
    const size_t visible = thread != nullptr ? std::min(thread->visibleWriteCount, lists.current.size())
                                             : lists.current.size();
    if (lists.currentHasLazy && lists.firstLazyWrite != kNoLazyWrite && visible > lists.firstLazyWrite &&
        lists.currentLazy.Overlaps(begin, end)) {
        for (size_t i = lists.firstLazyWrite; i < visible; ++i) {
            GpuWrite& w = lists.current[i];
            if (!w.lazy || !Overlaps(w, begin, end)) {
                continue;
            }
            // The frame's records are shared during a block, so they are queued for the join and
            // left unchanged.
            if (inBlock) {
                QueueOnce(thread->materializations, w);
            } else {
                materializeNow(w);
            }
        }
    }
    // The thread's own lazy writes come earlier on this same command buffer, so they can be stored
    // here even inside a block.
    if (thread != nullptr && thread->hasLazy && thread->lazy.Overlaps(begin, end)) {
        for (GpuWrite& w : thread->writes) {
            if (w.lazy && Overlaps(w, begin, end)) {
                materializeNow(w);
            }
        }
    }
}

} // namespace Gpu
