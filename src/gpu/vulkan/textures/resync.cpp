/*
 * Decides when a guest texture's image no longer matches guest memory and arranges for it to be
 * filled again. CheckGuestTex runs the full test at most once per frame and texture and queues
 * uploads; Resync then catches writes recorded later in the frame, either as requests on a
 * thread's block or directly in the command buffer. Both work from the write lists in
 * GpuWriteState and compare write sequences with the texture's synced sequence.
 * SwapReplacedTextures moves textures onto their share's current image and marks them for reload,
 * which a later CheckGuestTex turns into an upload.
 */
#include "gpu/vulkan/textures/resync.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "diagnostics/profiler.h"
#include "diagnostics/video_trace.h"
#include "orbis/common/debug.h"

namespace Gpu {

namespace {

u64 EndOf(const GuestTex& t) { return t.address + t.size; }

// Both ranges exclude their end, so neighbours do not overlap: a texture at 0x1000 of size 0x100
// is not touched by a write that begins at 0x1100.
bool Overlaps(const GpuWrite& w, const GuestTex& t) { return w.begin < EndOf(t) && w.end > t.address; }

// A write by the texture itself, or by another texture through the same image, is already in it.
bool FromOtherWriter(const GpuWrite& w, const GuestTex& t) {
    // Without this a texture would be uploaded again over its own rendering. A null writer counts
    // as foreign, which also applies to writes whose writer SwapReplacedTextures has cleared.
    if (w.writer == &t) {
        return false;
    }
    const auto* writer = static_cast<const GuestTex*>(w.writer);
    return writer == nullptr || t.tex.image == VK_NULL_HANDLE || writer->tex.image != t.tex.image;
}

bool OverlapsTransient(const GpuWriteState& lists, u64 begin, u64 end) {
    return FindRange(lists.transientRanges, begin, end);
}

bool OverlapsOtherWrite(const std::vector<GpuWrite>& list, const GuestTex& t) {
    return std::any_of(list.begin(), list.end(), [&](const GpuWrite& w) { return Overlaps(w, t) && FromOtherWriter(w, t); });
}

// Notes on the share which extent was last checked and when. A check at the share's full size
// always counts. A smaller one counts if it is the first, if it covers the recorded extent, or if
// its pages were written since. After a 512 x 512 check in frame 10, a 256 x 256 one in frame 11
// leaves the record alone unless its memory changed after frame 10. Textures not using the share's
// image are ignored.
void StampShare(const ChangeServices& s, GuestTex& t) {
    ImageShare* share = t.share;
    if (share == nullptr || t.tex.image == VK_NULL_HANDLE || share->shareImage != t.tex.image) {
        return;
    }
    auto stamp = [&] {
        share->checkFrame = s.frameNumber;
        share->checkedWidth = t.width;
        share->checkedHeight = t.height;
    };
    if (t.width == share->shareWidth && t.height == share->shareHeight) {
        share->fullCheckFrame = s.frameNumber;
        stamp();
    } else if (share->checkFrame == kNeverFrame || (t.width >= share->checkedWidth && t.height >= share->checkedHeight)) {
        stamp();
    } else if (s.pagesWrittenAfter && s.pagesWrittenAfter(t.address, EndOf(t), share->checkFrame)) {
        stamp();
    }
}

} // namespace

// Gathers reasons to upload from the cheapest to the dearest: flags and page state first, then the
// write lists, each behind a bounds test. The frame stamp makes further calls in the same frame
// return at once.
void CheckGuestTex(const ChangeServices& s, GuestTex& t) {
    if (t.lastCheckedFrame == s.frameNumber) {
        return;
    }
    static const bool timed = Common::DebugLevel() > 0;
    const Zeph::Profiler::CountedTimer timer(timed, Zeph::Profiler::TextureCheckNs, Zeph::Profiler::TextureCheckCount);
    GpuWriteState& lists = *s.lists;
    const u64 end = EndOf(t);

    // A decoded picture is staged by its serial; the pages of a picture buffer say nothing.
    const Zeph::VideoPictureSlot* slot =
        s.video != nullptr ? Zeph::FindVideoPicture(*s.video, t.address) : nullptr;
    // A serial of 0 means no decoded picture, and the page checks below apply instead. The acquire
    // load keeps the relaxed read of `plane0` from moving ahead of it.
    const u64 serial = slot != nullptr ? slot->serial.load(std::memory_order_acquire) : 0;
    bool cpu = false;
    bool changed = false;
    if (serial != 0) {
        const u32 plane = slot->plane0.load(std::memory_order_relaxed) == t.address ? 3 : 4;
        Zeph::VideoTrace::AddPicture(Zeph::VideoTrace::TextureCheck, {0, t.address, serial, s.frameNumber, plane, 0, 0, 0});
        // The serial is remembered only when staging succeeded, so a failed attempt is repeated at
        // the next frame's check.
        if (serial != t.videoSerial && s.stageVideo) {
            Zeph::VideoTrace::LogCopy(t.address, s.frameNumber, 0);
            if (s.stageVideo(t.address, end)) {
                Zeph::VideoTrace::LogCopy(t.address, s.frameNumber, 1);
                changed = true;
                t.videoSerial = serial;
            }
        }
    } else {
        // Asked first and for every texture that is not a decoded picture, even when the transient
        // ranges alone would settle the matter.
        cpu = s.noteGpuRead && s.noteGpuRead(t.address, end);
        if (cpu || OverlapsTransient(lists, t.address, end)) {
            changed = true;
        } else if (t.lastCheckedFrame != kNeverFrame && s.frameNumber - t.lastCheckedFrame >= 2) {
            // Last frame's GPU writes reach a texture checked then through the previous list.
            changed = s.pagesWrittenAfter && s.pagesWrittenAfter(t.address, end, t.lastCheckedFrame);
        }
    }

    // Computed once for two uses: it spares the walk over the outstanding list both in the
    // decision and when stores are requested.
    const WriteBounds& ob = lists.outstandingBounds;
    const bool outside = t.address >= ob.end || end <= ob.begin;
    bool upload = t.fresh || changed || t.reload;
    if (!upload && lists.previousBounds.Overlaps(t.address, end) && OverlapsOtherWrite(lists.previous, t)) {
        upload = true;
    }
    if (!upload && !outside) {
        upload = OverlapsOtherWrite(lists.outstanding, t);
    }

    if (upload) {
        s.pendingUploads->push_back(&t);
        // The upload accounts for writes up to the start of the frame. Writes recorded during the
        // frame have higher sequences, so Resync still sees them as new.
        t.syncedSequence = lists.frameStartSequence;
        if (!outside) {
            // Another texture's outstanding write may still exist only in its image, so it is
            // requested to be stored for this upload to find. Writes without a writer have no
            // image to store from, and those through the same image need no store. Where the range
            // is transient, the writer's share is marked as rewritten instead.
            for (const GpuWrite& w : lists.outstanding) {
                const auto* writer = static_cast<GuestTex*>(w.writer);
                if (writer == nullptr || !Overlaps(w, t) || writer->tex.image == t.tex.image) {
                    continue;
                }
                if (OverlapsTransient(lists, w.begin, w.end)) {
                    if (writer->share != nullptr) {
                        writer->share->rewritten = true;
                    }
                } else {
                    // The second value is false only when both textures belong to the same share;
                    // Resync works out its own in the same way.
                    lists.materializeRequests.push_back({w, t.share == nullptr || writer->share != t.share});
                }
            }
        }
        if (s.copyLog) {
            std::string reason = t.fresh ? " fresh" : t.reload ? " reload" : cpu ? " cpu" : " dirty";
            for (const GpuWrite& w : lists.previous) {
                if (Overlaps(w, t)) {
                    reason += DescribeGpuWrite(w, &t);
                }
            }
            s.copyLog(CopyLogLine("UP", t, reason));
        }
        t.reload = false;
    }
    // These stamps come last because the page query above depends on the old `lastCheckedFrame`.
    StampShare(s, t);
    t.lastCheckedFrame = s.frameNumber;
}

// Call this before a texture is used, so that it shows writes made since its last synchronisation.
// With a thread, the visible part of the shared list and the thread's own writes count; without
// one, the whole shared list does. If 5 writes are visible and the list holds 8, the last 3 are
// ignored. Most of the early returns cost no lock and leave the render pass open.
void Resync(const ChangeServices& s, ThreadWrites* thread, VkCommandBuffer cmd, GuestTex& t, bool pixelStage) {
    GpuWriteState& lists = *s.lists;
    const u64 end = EndOf(t);
    const size_t visible = thread != nullptr ? thread->visibleWriteCount : ~size_t{0};
    const size_t m = lists.currentBounds.Overlaps(t.address, end) ? std::min(visible, lists.current.size()) : 0;
    const size_t n = thread != nullptr && thread->bounds.Overlaps(t.address, end) ? thread->writes.size() : 0;
    if (m == 0 && n == 0) {
        return;
    }
    auto relevant = [&](const GpuWrite& w) { return Overlaps(w, t) && FromOtherWriter(w, t); };
    const bool anyRelevant = std::any_of(lists.current.begin(), lists.current.begin() + m, relevant) ||
                             (n != 0 && std::any_of(thread->writes.begin(), thread->writes.end(), relevant));
    if (!anyRelevant) {
        return;
    }
    const bool inBlock = thread != nullptr && thread->recordingBlock;
    u64* syncSlot = &t.syncedSequence;
    // A block keeps its own progress and leaves the texture's field alone. It starts no later than
    // the start of the frame: with that at 100 and the texture synced to 140, the slot begins at
    // 100, so a write at 120 is still handled for this block.
    if (inBlock) {
        auto [it, made] = thread->blockSyncedSequences.try_emplace(&t, 0);
        if (made) {
            it->second = std::min(lists.frameStartSequence, t.syncedSequence);
        }
        syncSlot = &it->second;
    }

    if (inBlock && m != 0) {
        // Shared writes are not stored inline while a block is recorded; they become requests on
        // the thread. With the slot at 100 and relevant writes at 90, 110 and 130, the last two
        // are examined, one request is made for 130, and the slot moves to 130. The inline part
        // below then finds no shared write left and reacts only to the thread's own.
        u64 newest = 0;
        for (size_t i = 0; i < m; ++i) {
            if (relevant(lists.current[i])) {
                newest = std::max(newest, lists.current[i].sequence);
            }
        }
        if (newest > *syncSlot) {
            for (size_t i = 0; i < m; ++i) {
                const GpuWrite& w = lists.current[i];
                if (!relevant(w) || w.sequence <= *syncSlot) {
                    continue;
                }
                if (s.copyLog) {
                    s.copyLog(CopyLogLine("RS", t, DescribeGpuWrite(w, &t)));
                }
                if (w.lazy) {
                    const auto* writer = static_cast<const GuestTex*>(w.writer);
                    const bool sameShare = writer != nullptr && t.share != nullptr && writer->share == t.share;
                    thread->materializations.push_back({w, !sameShare});
                }
            }
            thread->resyncRequests.push_back({&t, newest});
            *syncSlot = newest;
        }
        // Noted even when no new request was needed, since the test is for a relevant write, not a
        // newer one.
        if (newest != 0 && !pixelStage) {
            thread->resyncTextures.push_back(&t);
        }
    }

    // Inline: the first record newer than the sync slot decides; the rest are stored with it.
    auto newer = [&](const GpuWrite& w) { return relevant(w) && w.sequence > *syncSlot; };
    const GpuWrite* first = nullptr;
    for (size_t i = 0; i < m && first == nullptr; ++i) {
        if (newer(lists.current[i])) {
            first = &lists.current[i];
        }
    }
    for (size_t i = 0; i < n && first == nullptr; ++i) {
        if (newer(thread->writes[i])) {
            first = &thread->writes[i];
        }
    }
    if (first == nullptr) {
        return;
    }
    if (s.copyLog) {
        s.copyLog(CopyLogLine("RS-inline", t, DescribeGpuWrite(*first, &t)));
    }
    // Image and buffer copies may not be recorded inside a render pass, so it is ended here, once
    // it is certain that there is work.
    if (s.endRendering) {
        s.endRendering(true);
    }
    std::lock_guard lock(*s.textureLock);
    bool barrierDone = false;
    // The barrier is recorded once, ahead of the first store, and not at all if no write is lazy.
    // A write loses its lazy mark only when the store succeeded, so it is not stored twice and a
    // failed one can be tried again.
    auto store = [&](GpuWrite& w) {
        if (!w.lazy || !newer(w)) {
            return;
        }
        if (!barrierDone) {
            barrierDone = true;
            if (s.barrier) {
                s.barrier(cmd, false);
            }
        }
        if (s.materialize && s.materialize(cmd, w, true)) {
            w.lazy = 0;
        }
    };
    for (size_t i = 0; i < m; ++i) {
        store(lists.current[i]);
    }
    for (size_t i = 0; i < n; ++i) {
        store(thread->writes[i]);
    }
    // Has to follow the stores, because it reads the memory they fill. The sync slot moves on only
    // after this, as `newer` compares against it during the stores.
    if (s.upload) {
        s.upload(cmd, t, pixelStage);
    }
    *syncSlot = lists.writeSequence.load();
}

// Brings every texture of a share onto one image. Views and slots made for the old image are
// handed back before the texture takes the new one.
void SwapReplacedTextures(GuestTextures& textures, const SwapServices& s) {
    textures.replacementsPending = false;
    std::vector<const GuestTex*> switched;
    for (auto& [hash, t] : textures.guestTextures) {
        ImageShare* share = t.share;
        if (share == nullptr) {
            continue;
        }
        share->replacementRequested = false;
        // When the share's image is gone, the first texture reached lends it its own, and textures
        // of the same share visited later can switch to that one. The check stamps are reset
        // because they described the old image.
        const std::shared_ptr<Tex> current = share->current.lock();
        if (current == nullptr) {
            share->current = t.texRef;
            share->shareImage = t.texRef != nullptr ? t.texRef->image : VK_NULL_HANDLE;
            share->shareWidth = t.imageWidth;
            share->shareHeight = t.imageHeight;
            share->fullCheckFrame = kNeverFrame;
            share->checkFrame = kNeverFrame;
            share->checkedWidth = 0;
            share->checkedHeight = 0;
            continue;
        }
        // A 512 x 512 texture moves to a 1024 x 1024 image only if it may grow, and one larger
        // than the image in either direction stays where it is.
        const bool fits = t.width <= share->shareWidth && t.height <= share->shareHeight;
        const bool sameExtent = t.width == share->shareWidth && t.height == share->shareHeight;
        if (current == t.texRef || !fits || !(t.mayGrow || sameExtent)) {
            continue;
        }
        for (VkImageView v : t.views) {
            if (s.retireView) {
                s.retireView(v);
            }
        }
        t.views.clear();
        t.tilingViews.fill(VK_NULL_HANDLE);
        for (const auto& [key, element] : t.viewSlots) {
            if (s.releaseSlot) {
                s.releaseSlot(key.binding, element);
            }
        }
        t.viewSlots.clear();
        // The old image is passed on rather than dropped here, since commands already recorded may
        // still use it.
        if (t.texRef != nullptr && s.retireTex) {
            s.retireTex(std::move(t.texRef));
        }
        // The image now has the share's extent while the texture keeps its own width and height.
        // Setting `reload` makes the next full check upload it whatever the write lists say.
        t.texRef = current;
        t.tex = *current;
        t.imageWidth = share->shareWidth;
        t.imageHeight = share->shareHeight;
        t.fresh = false;
        t.reload = true;
        switched.push_back(&t);
    }
    if (!switched.empty() && s.lists != nullptr) {
        // Their writes now live in an image they no longer hold: nobody can store them.
        std::sort(switched.begin(), switched.end());
        // The binary search relies on the sort above. With the writer cleared, FromOtherWriter
        // treats such a write as foreign, and with `lazy` at 0 Resync does not try to store it.
        auto forget = [&](std::vector<GpuWrite>& list) {
            for (GpuWrite& w : list) {
                if (std::binary_search(switched.begin(), switched.end(), static_cast<const GuestTex*>(w.writer))) {
                    w.writer = nullptr;
                    w.lazy = 0;
                }
            }
        };
        forget(s.lists->current);
        forget(s.lists->previous);
    }
    // Raised on every call, even when no texture switched.
    if (s.textureGeneration != nullptr) {
        s.textureGeneration->fetch_add(1);
    }
}

} // namespace Gpu
