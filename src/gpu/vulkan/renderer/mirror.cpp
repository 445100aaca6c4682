// Keeps the guest-memory mirror current: guest ranges are cut into pieces of at most one page,
// hashed, compared with the hash of their last upload, and only what changed is staged; whole
// captured pages stage only their changed 512-byte blocks.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <immintrin.h>

#include <fmt/format.h>
#include <xxhash.h>

#include "diagnostics/render_probe.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "orbis/common/log.h"

namespace Gpu {

// Write reads this to tell whether its caller is already inside a parallel share. If so, it hashes
// on the calling thread instead of starting RunParallel from within it.
thread_local bool InParallelShare = false;

namespace {

using PageRecord = PageHashes::PageRecord;
// A 4096-byte page has eight blocks, which is why masks use eight bits and the hash arrays have
// eight entries.
constexpr u64 kBlock = 512;
constexpr u32 kAllBlocks = 0xFF;
constexpr size_t kBatch = 32;
// The lowest count that needs a third batch of 32; smaller writes are hashed on the calling
// thread.
constexpr size_t kParallelPieces = 65;
// A batch holds at most 32 pieces of at most one page, so its captured bytes cannot exceed these
// 131,072.
constexpr size_t kCaptureBytes = kBatch * kGuestPage;

// Carries one piece through the three steps of Write: it is filled when ranges are cut, completed
// by the worker that hashes it, and read when the results are committed.
struct CapturePiece {
    u64 guest;
    u64 size;
    // Holds the hash of the last upload when a captured piece is cut, and the new hash after the
    // worker has run. Zero at commit means that the piece has no bytes to upload.
    u64 hash;
    const u8* source;
    Renderer::WriteRange* range;
    // Set when the bytes are copied out of guest memory while hashing, so that the hash and the
    // staged bytes come from one and the same copy.
    u8 captured;
    // kNoBlock means nothing was captured. A worker first writes 0 as a mere mark and replaces it
    // with the real block once the batch has its staging memory.
    u32 block;
    // First an offset into the worker's capture buffer, later one into the staging block.
    u64 stagingOffset;
    PageRecord* record;
    // The hash found when the piece was cut. Commit compares it with the current one to notice
    // that an earlier piece of the same call changed the page.
    u64 previousHash;
    u64 blockHashes[8];
    // The blocks that are staged, whereas blockMask below holds those the caller's bitmap says may
    // have changed.
    u32 changedMask;
    u32 blockMask;
    u64 recordHash;
};

// Both lists are per thread so that their capacity is reused from one Write to the next.
thread_local std::vector<CapturePiece> tPieces;
thread_local std::vector<GuestRange> tWritten;

// Each page is copied into page and hashed there; only the bytes that need uploading move on into
// capture, which goes to staging once per batch.
struct CaptureBuffers {
    std::vector<u8> capture = std::vector<u8>(kCaptureBytes);
    alignas(64) u8 page[kGuestPage];
};
CaptureBuffers& ThreadBuffers() {
    thread_local CaptureBuffers buffers;
    return buffers;
}

// The blocks of a piece: 512 bytes each, the last one shorter when the piece is.
u32 BlockCount(u64 size) {
    // Rounds up: 4096 bytes give 8 blocks, 700 give 2 and 0 gives 0.
    return static_cast<u32>((size + kBlock - 1) / kBlock);
}

// Copies the page and computes the hashes of the masked blocks and the page hash over all blocks.
u64 CopyAndHashBlocks(u8* dst, const u8* src, u64 size, u64* blockHashes, u32 mask) {
    if (Zeph::PieceHash::SelectImplementation()) {
        return Zeph::PieceHash::CopyAndHashPieces(dst, src, size, blockHashes, mask);
    }
    // The hashes below are taken from dst, so they describe the bytes that were copied even if the
    // guest writes to the source meanwhile.
    std::memcpy(dst, src, size);
    const u32 blocks = BlockCount(size);
    for (u32 i = 0; i < blocks; ++i) {
        if ((mask >> i) & 1) {
            const u64 len = std::min<u64>(kBlock, size - i * kBlock);
            // The low bit is forced on, so a real hash is never 0 and differs from an entry that
            // was left unset.
            blockHashes[i] = (XXH3_64bits(dst + i * kBlock, len) ^ len) | 1;
        }
    }
    if (size == 0) {
        return Zeph::PieceHash::kEmptyPiecesHash;
    }
    // Runs over the hashes of all blocks, including the unmasked ones, so the caller must have put
    // those in place beforehand.
    return Zeph::PieceHash::RapidHash(blockHashes, blocks * sizeof(u64), size) | 1;
}

// Calls fn(first, count) for every run of set bits.
template <typename F>
void ForEachRun(u32 mask, F&& fn) {
    // For mask 0b00110110 this calls fn(1, 2) and then fn(4, 2).
    u32 i = 0;
    while (i < 8) {
        if (!((mask >> i) & 1)) {
            ++i;
            continue;
        }
        u32 j = i;
        while (j < 8 && ((mask >> j) & 1)) {
            ++j;
        }
        fn(i, j - i);
        i = j;
    }
}

// The 8 bitmap bits of the page at `offset` bytes from the range's start.
u32 PageMask(const u64* bitmap, u64 offset) {
    if (offset % kBlock != 0) {
        // Blocks of the page straddle two bits each: every block may have changed.
        return kAllBlocks;
    }
    const u64 bit = offset / kBlock;
    u64 bits = bitmap[bit / 64] >> (bit % 64);
    // A range need not start on a page, so a page's bits can begin anywhere in a word. From bit
    // 61, three bits come from this word and five from the next, shifted left by 3. The test also
    // avoids reading a next word that is not needed.
    if (bit % 64 > 56) {
        // The page's bits continue in the next word.
        bits |= bitmap[bit / 64 + 1] << (64 - bit % 64);
    }
    return static_cast<u32>(bits & kAllBlocks);
}

} // namespace

// Linear probing over a table whose size is a power of two. For a new chunk the returned slot
// holds no records yet and the caller fills it. A later insertion may move the slot, but not the
// record array it owns.
std::unique_ptr<PageRecord[]>* PageHashes::PageRecordTable::FindOrInsert(u64 chunk) {
    if (!keys_.empty()) {
        // The mask wraps the index at the end of the table. The search ends because growth keeps
        // at least half of the keys empty.
        for (size_t s = Slot(chunk);; s = (s + 1) & (keys_.size() - 1)) {
            if (keys_[s] == chunk) {
                return &values_[s];
            }
            if (keys_[s] == kEmpty) {
                break;
            }
        }
    }
    if (keys_.empty()) {
        keys_.assign(64, kEmpty);
        values_.resize(64);
    } else if (keys_.size() < 2 * count_ + 2) {
        // A table of 64 takes 32 chunks; the next one doubles it to 128. shift_ has to change
        // before the first Slot call on the new table, or the entries would be placed by the old
        // layout.
        --shift_;
        std::vector<u64> oldKeys(keys_.size() * 2, kEmpty);
        std::vector<std::unique_ptr<PageRecord[]>> oldValues(keys_.size() * 2);
        // After the swaps the members are the empty, larger table and the locals hold the former
        // entries, which the loop places anew.
        oldKeys.swap(keys_);
        oldValues.swap(values_);
        for (size_t i = 0; i < oldKeys.size(); ++i) {
            if (oldKeys[i] != kEmpty) {
                size_t s = Slot(oldKeys[i]);
                while (keys_[s] != kEmpty) {
                    s = (s + 1) & (keys_.size() - 1);
                }
                keys_[s] = oldKeys[i];
                values_[s] = std::move(oldValues[i]);
            }
        }
    }
    // Probed again from the start, because growing the table may have changed where the chunk
    // belongs.
    size_t s = Slot(chunk);
    while (keys_[s] != kEmpty) {
        s = (s + 1) & (keys_.size() - 1);
    }
    keys_[s] = chunk;
    ++count_;
    return &values_[s];
}

PageRecord* PageHashes::PageRecordTable::Find(u64 chunk) const {
    if (keys_.empty()) {
        return nullptr;
    }
    for (size_t s = Slot(chunk);; s = (s + 1) & (keys_.size() - 1)) {
        if (keys_[s] == chunk) {
            return values_[s].get();
        }
        if (keys_[s] == kEmpty) {
            return nullptr;
        }
    }
}

// Clears the page hash of each recorded page the range touches, even partly. The block hashes can
// stay, as Write uses them only when the record's page hash is nonzero and equals the last
// upload's.
void PageHashes::InvalidatePageRecords(u64 guest, u64 size) {
    if (size == 0) {
        return;
    }
    // Chunks are 1 MiB with 256 page records each. Guest 0x1FF000 with size 0x2000 covers chunks 1
    // and 2: record 255 of the first and record 0 of the second.
    for (u64 chunk = guest >> 20; chunk <= (guest + size - 1) >> 20; ++chunk) {
        PageRecord* records = pageRecords.Find(chunk);
        if (records == nullptr) {
            continue;
        }
        const u64 first = std::max(guest, chunk << 20) >> 12;
        const u64 last = (std::min(guest + size, (chunk + 1) << 20) - 1) >> 12;
        for (u64 p = first; p <= last; ++p) {
            records[p % 256].pageHash = 0;
        }
    }
}

// Copies the bytes into staging at once and queues their copy to the mirror. Returns the staged
// bytes, or null when no staging memory was available; then storeHash is left alone, so the old
// hash still stands for what was last uploaded.
u8* MirrorUpload::StageUpload(u64 guest, const void* source, u64 size, u64* storeHash) {
    // Taken here for the whole copy, so a caller must not hold stagingMutex already.
    std::lock_guard lock(staging.stagingMutex);
    const Staging::StagedCopy slice = staging.AllocateStaging(size);
    if (slice.block == kNoBlock || staging.stagingBlocks[slice.block].mapped == nullptr) {
        reports.NoteIssue("staging buffer allocation failed");
        return nullptr;
    }
    // This path computes no block hashes, so the records of these pages would otherwise describe
    // older contents.
    hashes.InvalidatePageRecords(guest, size);
    u8* dst = static_cast<u8*>(staging.stagingBlocks[slice.block].mapped) + slice.stagingOffset;
    if (storeHash != nullptr) {
        *storeHash = Zeph::PieceHash::CopyAndHashPiece(dst, source, size);
    } else {
        std::memcpy(dst, source, size);
    }
    staging.AppendStagedCopy({guest, size, slice.stagingOffset, slice.block});
    return dst;
}

namespace {
// The render probe's split of one piece about to be committed: no bytes (the frame in flight
// writes there), unseen, changed or unchanged.
void CountPiece(const CapturePiece& p, const u64* slot_hash) {
    if (Zeph::RenderProbe::CurrentSlot == nullptr) {
        return;
    }
    Zeph::RenderProbe::MemoryStats& m =
        *Zeph::RenderProbe::Memory(Zeph::RenderProbe::ProcessProbe().ArenaIndex(p.guest, p.guest + p.size));
    // Tested first because commit passes a null slot_hash for a piece without bytes. The other
    // cases compare with the previous hash, so the call has to come before that hash is replaced.
    if (p.hash == 0) {
        ++m.inflightPieces;
        m.inflightBytes += p.size;
    } else if (*slot_hash == p.hash) {
        ++m.samePieces;
        m.sameBytes += p.size;
    } else if (*slot_hash == 0) {
        ++m.newPieces;
        m.newBytes += p.size;
    } else {
        ++m.changedPieces;
        m.changedBytes += p.size;
        if (p.record != nullptr && p.changedMask != 0) {
            // With three changed blocks in a page, 4096 - 1536 = 2560 bytes are counted as saved.
            m.subpageSavedBytes += p.size - static_cast<u64>(std::popcount(p.changedMask)) * kBlock;
        }
    }
}
} // namespace

void Renderer::Write(std::span<WriteRange> ranges) {
    impl_->upload.Write(ranges);
}

// Works in three steps: the ranges are cut into pieces, the pieces are hashed and captured,
// possibly on several threads, and the results are committed in order. The hash tables are changed
// only in the first and last step, on the calling thread; workers read page records but write only
// to their own pieces and, under its lock, to staging.
void MirrorUpload::Write(std::span<Renderer::WriteRange> ranges) {
    Zeph::RenderProbe::PhaseTimer timer(Zeph::RenderProbe::Phase::Apply);
    std::vector<CapturePiece>& pieces = tPieces;
    pieces.clear();

    // The GPU-written ranges, merged so that a piece finds its overlaps by one bisection.
    std::vector<GuestRange>& written = tWritten;
    written.clear();
    // Compares each range only with the last merged one, so gpuWrittenRanges has to be sorted by
    // begin. Touching ranges are joined too: [0, 10) and [10, 20) become [0, 20).
    for (const GuestRange& w : hashes.gpuWrittenRanges) {
        if (w.begin >= w.end) {
            continue;
        }
        if (!written.empty() && w.begin <= written.back().end) {
            written.back().end = std::max(written.back().end, w.end);
        } else {
            written.push_back(w);
        }
    }

    const u64 windowBegin = mirror.mirrorBase;
    const u64 windowEnd = mirror.mirrorBase + mirror.mirrorSize;
    for (Renderer::WriteRange& r : ranges) {
        // A range that would run past the top of the address space ends there instead of wrapping
        // to a low address.
        const u64 end = r.length > ~0ull - r.guest ? ~0ull : r.guest + r.length;
        // The excess is only reported here; the part inside the window is still uploaded. A range
        // wholly outside yields no pieces, because begin is then not below stop.
        if (r.guest < windowBegin || end > windowEnd) {
            reports.NoteIssue(fmt::format("TEMP write beyond the mirror {:#x}+{:#x}", r.guest, r.length));
            if (mirror.mirrorSize < kFullMirrorSize && !mirror.beyondMirrorLogged.exchange(true)) {
                const u64 size = mirror.mirrorSize;
                Common::Log::WriteLine(fmt::format(
                    "Renderer: guest memory {:#x}+{:#x} reaches past the {} mirror; draws that read it will be wrong",
                    r.guest, r.length,
                    size % (1ull << 30) == 0 ? fmt::format("{} GB", size >> 30) : fmt::format("{} MB", size >> 20)));
            }
        }
        const u64 begin = std::max(r.guest, windowBegin);
        const u64 stop = std::min(end, windowEnd);
        auto normal = [&](u64 addr, u64 size, bool direct, u32 mask) {
            CapturePiece p{};
            p.guest = addr;
            p.size = size;
            p.source = r.source + (addr - r.guest);
            p.range = &r;
            p.block = kNoBlock;
            p.blockMask = kAllBlocks;
            if (r.capture == 1) {
                p.captured = 1;
                // A partial piece is shorter than 4096 bytes, so its size fits in the 12 bits
                // freed by the shift. Pieces with the same start but different lengths thus keep
                // separate hashes.
                p.hash = size == kGuestPage ? hashes.pageHashes[addr >> 12] : hashes.pieceHashes[(addr << 12) | size];
                if (direct && size == kGuestPage) {
                    std::unique_ptr<PageRecord[]>* slot = hashes.pageRecords.FindOrInsert(addr >> 20);
                    if (*slot == nullptr) {
                        *slot = std::make_unique<PageRecord[]>(256);
                    }
                    // The pointer stays valid while further chunks are inserted, since a growing
                    // table moves only the owner of the array.
                    p.record = &(*slot)[(addr >> 12) % 256];
                    p.blockMask = mask;
                }
            }
            pieces.push_back(p);
        };
        // A piece without a source: the worker gives it hash 0, and commit uploads nothing for it.
        auto empty = [&](u64 addr, u64 size) {
            CapturePiece p{};
            p.guest = addr;
            p.size = size;
            p.range = &r;
            p.block = kNoBlock;
            p.blockMask = kAllBlocks;
            pieces.push_back(p);
        };
        for (u64 a = begin; a < stop;) {
            // Cuts at the next page boundary or at the end of the range: from 0x1234 the piece
            // ends at 0x2000, or at 0x1800 if the range stops there.
            const u64 pieceEnd = std::min((a | (kGuestPage - 1)) + 1, stop);
            const u64 size = pieceEnd - a;
            const bool whole = size == kGuestPage;
            // The bitmap is used for whole pages only; the partial pieces at the ends of a range
            // are hashed whatever it says.
            const bool bitmap = r.changedBlocks != nullptr && whole;
            u32 mask = kAllBlocks;
            if (bitmap) {
                mask = PageMask(r.changedBlocks, a - r.guest);
                if (mask == 0) {
                    a = pieceEnd;
                    continue;
                }
            }
            // Finds the first written range that ends after a. The bisection by end works because
            // the merged ranges are sorted and disjoint; if that range starts at or past pieceEnd,
            // nothing overlaps the piece.
            auto w = std::upper_bound(written.begin(), written.end(), a,
                                      [](u64 x, const GuestRange& g) { return x < g.end; });
            if (w == written.end() || w->begin >= pieceEnd) {
                normal(a, size, true, mask);
                a = pieceEnd;
                continue;
            }
            // Split around the GPU-written parts: the gaps keep their bytes, the written parts
            // carry none.
            auto gap = [&](u64 from, u64 to) {
                if (from >= to) {
                    return;
                }
                if (!bitmap) {
                    normal(from, to - from, false, kAllBlocks);
                    return;
                }
                // Only the flagged blocks of the gap become pieces, each run clipped to the gap's
                // limits.
                ForEachRun(mask, [&](u32 first, u32 count) {
                    const u64 lo = std::max(from, a + first * kBlock);
                    const u64 hi = std::min(to, a + (first + count) * kBlock);
                    if (lo < hi) {
                        normal(lo, hi - lo, false, kAllBlocks);
                    }
                });
            };
            u64 cursor = a;
            for (; w != written.end() && w->begin < pieceEnd; ++w) {
                const u64 lo = std::max(a, w->begin);
                const u64 hi = std::min(pieceEnd, w->end);
                gap(cursor, lo);
                bool keep = true;
                if (bitmap) {
                    const u32 firstBlock = static_cast<u32>((lo - a) / kBlock);
                    const u32 lastBlock = static_cast<u32>((hi - 1 - a) / kBlock);
                    // The mask of the blocks the written part touches. From byte 768 up to 2304 of
                    // the page these are blocks 1 to 4: 0b11111 without 0b00001 leaves 0b11110.
                    const u32 blocks = ((2u << lastBlock) - 1) & ~((1u << firstBlock) - 1);
                    keep = (mask & blocks) != 0;
                }
                if (keep) {
                    empty(lo, hi - lo);
                }
                cursor = hi;
            }
            gap(cursor, pieceEnd);
            a = pieceEnd;
        }
    }

    // Hash and capture, in batches of 32 pieces taken from a shared counter.
    std::atomic<size_t> next{0};
    const size_t count = pieces.size();
    CapturePiece* const all = pieces.data();
    std::atomic<bool> wroteStaging{false};
    const std::function<void(u32)> work = [&](u32) {
        Zeph::RenderProbe::PhaseTimer captureTimer(Zeph::RenderProbe::Phase::Hash);
        CaptureBuffers& buffers = ThreadBuffers();
        for (;;) {
            // Each worker claims the next 32 pieces in one step, so no piece is handled twice. The
            // counter may run past count, which ends the loop.
            const size_t first = next.fetch_add(kBatch);
            if (first >= count) {
                break;
            }
            const size_t last = std::min(count, first + kBatch);
            u64 used = 0;
            for (size_t i = first; i < last; ++i) {
                CapturePiece& p = all[i];
                if (p.source == nullptr) {
                    p.hash = 0;
                    continue;
                }
                if (!p.captured) {
                    // Hashed straight from guest memory without a copy. If the piece turns out to
                    // be changed, commit copies it through StageUpload, which stores the hash of
                    // the bytes it copied.
                    p.hash = Zeph::PieceHash::HashPiece(p.source, p.size);
                    continue;
                }
                p.previousHash = p.hash;
                if (p.record != nullptr) {
                    p.recordHash = p.record->pageHash;
                    // The record's block hashes describe the mirror only if its page hash equals
                    // that of the last upload; zero means never uploaded or no longer valid.
                    const bool match = p.previousHash != 0 && p.recordHash == p.previousHash;
                    u32 hashMask = p.blockMask;
                    if (match && p.blockMask == kAllBlocks) {
                        hashMask = kAllBlocks;
                    } else if (match) {
                        // Blocks outside the mask are not hashed, so their recorded hashes are
                        // filled in for the page hash to cover all eight. Without a match they
                        // stay at zero from the piece's initialisation.
                        std::memcpy(p.blockHashes, p.record->blockHash, sizeof(p.blockHashes));
                    }
                    u64 hash = CopyAndHashBlocks(buffers.page, p.source, p.size, p.blockHashes, hashMask);
                    // Without a valid record there is nothing to compare with, so each block the
                    // caller flagged is staged. With one, only blocks whose hash differs remain.
                    u32 changed = p.blockMask;
                    if (match) {
                        changed = 0;
                        for (u32 b = 0; b < 8; ++b) {
                            if (p.blockHashes[b] != p.record->blockHash[b]) {
                                changed |= 1u << b;
                            }
                        }
                    }
                    p.changedMask = changed;
                    if (changed != 0) {
                        p.stagingOffset = used;
                        // The runs are packed without gaps: for changed blocks 1, 2 and 4, the
                        // first two take 1024 bytes and block 4 follows directly. Commit walks the
                        // same mask in the same order to find them again.
                        ForEachRun(changed, [&](u32 b, u32 n) {
                            std::memcpy(buffers.capture.data() + used, buffers.page + b * kBlock, n * kBlock);
                            used += n * kBlock;
                        });
                        p.block = 0;
                        // Blocks were captured although the page hash came out the same. Commit
                        // would take the equal hash for an unchanged page and drop them, so one
                        // bit is flipped.
                        if (hash == p.previousHash) {
                            hash ^= 2;
                        }
                    } else {
                        // The stored hash may have been adjusted and so differ from the one just
                        // computed. Keeping the stored value lets commit see the page as
                        // unchanged.
                        hash = p.previousHash;
                    }
                    p.hash = hash;
                } else {
                    p.hash = Zeph::PieceHash::CopyAndHashPiece(buffers.page, p.source, p.size);
                    if (p.hash != p.previousHash) {
                        p.stagingOffset = used;
                        std::memcpy(buffers.capture.data() + used, buffers.page, p.size);
                        used += p.size;
                        p.block = 0;
                    }
                }
            }
            if (used == 0) {
                continue;
            }
            // The batch takes the lock and its staging memory once, after hashing, so workers do
            // not hold each other up while they read guest memory.
            std::lock_guard lock(staging.stagingMutex);
            const Staging::StagedCopy slice = staging.AllocateStaging(used);
            const bool ok = slice.block != kNoBlock && staging.stagingBlocks[slice.block].mapped != nullptr;
            if (ok) {
                std::memcpy(static_cast<u8*>(staging.stagingBlocks[slice.block].mapped) + slice.stagingOffset,
                            buffers.capture.data(), used);
                wroteStaging.store(true, std::memory_order_relaxed);
            } else {
                reports.NoteIssue("staging capture allocation failed");
            }
            for (size_t i = first; i < last; ++i) {
                CapturePiece& p = all[i];
                // Without staging memory the captured bytes are lost; kNoBlock sends these pieces
                // through StageUpload at commit.
                if (!ok) {
                    p.block = kNoBlock;
                } else if (p.block != kNoBlock) {
                    p.block = slice.block;
                    p.stagingOffset += slice.stagingOffset;
                }
            }
        }
        // Orders this thread's writes to staging, including any weakly ordered ones, before its
        // share ends. Another worker may have set the flag, in which case the fence is merely
        // superfluous.
        if (wroteStaging.load(std::memory_order_relaxed)) {
            _mm_sfence();
        }
    };
    if (count >= kParallelPieces && !InParallelShare) {
        recorders.RunParallel(work);
    } else {
        work(0);
    }

    // Commit in order, on the calling thread.
    for (CapturePiece& p : pieces) {
        if (p.hash == 0) {
            CountPiece(p, nullptr);
            if (switches.boom) {
                // Adjoining pieces without bytes are joined into a single skipped range.
                std::lock_guard lock(hashes.diagMutex);
                if (!hashes.skippedRanges.empty() && hashes.skippedRanges.back().end == p.guest) {
                    hashes.skippedRanges.back().end = p.guest + p.size;
                } else {
                    hashes.skippedRanges.push_back({p.guest, p.guest + p.size});
                }
            }
            continue;
        }
        const bool whole = p.size == kGuestPage;
        u64* slot = whole ? &hashes.pageHashes[p.guest >> 12] : &hashes.pieceHashes[(p.guest << 12) | p.size];
        CountPiece(p, slot);
        // The hash is read anew here, so a page that occurs twice in one call with the same bytes
        // is uploaded once.
        if (*slot == p.hash) {
            continue;
        }
        // Captured blocks can be used if they cover the whole page or if the page is still in the
        // state they were compared with. An earlier piece of this call may have changed it; a
        // partial set would then leave stale blocks, so the piece is staged whole instead.
        const bool usable = p.block != kNoBlock &&
                            (p.record == nullptr || p.changedMask == kAllBlocks ||
                             (*slot == p.previousHash && p.record->pageHash == p.recordHash));
        p.range->uploaded = 1;
        const u8* staged = nullptr;
        if (usable) {
            std::lock_guard lock(staging.stagingMutex);
            if (p.record != nullptr) {
                u64 offset = p.stagingOffset;
                ForEachRun(p.changedMask, [&](u32 b, u32 n) {
                    staging.AppendStagedCopy({p.guest + b * kBlock, n * kBlock, offset, p.block});
                    offset += n * kBlock;
                });
                // The record and the stored page hash have to get the same value, or the next
                // Write finds no match and cannot narrow the upload to the changed blocks.
                p.record->pageHash = p.hash;
                std::memcpy(p.record->blockHash, p.blockHashes, sizeof(p.blockHashes));
            } else {
                staging.AppendStagedCopy({p.guest, p.size, p.stagingOffset, p.block});
            }
            *slot = p.hash;
            staged = static_cast<const u8*>(staging.stagingBlocks[p.block].mapped) + p.stagingOffset;
        } else {
            // Called outside the lock, which StageUpload takes itself. It reads guest memory again
            // and stores the hash of those bytes in slot, not the one computed earlier.
            staged = StageUpload(p.guest, p.source, p.size, slot);
        }
        // A partial upload makes the hash of the whole page outdated. Adding 2 makes it differ and
        // keeps its low bit, while a zero is left alone because it means the page was never
        // uploaded. Clearing the record forces the next whole-page piece to do without block
        // comparison.
        if (!whole) {
            u64& pageHash = hashes.pageHashes[p.guest >> 12];
            if (pageHash != 0) {
                pageHash += 2;
            }
            if (PageRecord* records = hashes.pageRecords.Find(p.guest >> 20)) {
                records[(p.guest >> 12) % 256].pageHash = 0;
            }
        }
        // Compares the staged bytes with guest memory as it is now; a difference shows that the
        // guest wrote to the piece around the time it was copied.
        if (switches.boom && staged != nullptr) {
            if (afterCopyForTest) {
                afterCopyForTest(p.guest, p.size);
            }
            // Block by block: a change is reported with its 512-byte block.
            auto compare = [&](u64 guest, const u8* bytes, u64 length) {
                u32 firstDiff = 0, lastDiff = 0, diffs = 0;
                const u8* now = p.source + (guest - p.guest);
                for (u32 i = 0; i < length; ++i) {
                    if (bytes[i] != now[i]) {
                        if (diffs++ == 0) {
                            firstDiff = i;
                        }
                        lastDiff = i;
                    }
                }
                if (diffs != 0) {
                    std::lock_guard lock(hashes.diagMutex);
                    // Limits the list to 4096 entries; later differences are dropped.
                    if (hashes.tornCopies.size() < 4096) {
                        hashes.tornCopies.push_back({guest, {}, static_cast<u32>(length), firstDiff, lastDiff, diffs, 0});
                    }
                }
            };
            // Staged blocks of a page lie packed, so the offset advances only over the changed
            // ones instead of following the guest address.
            if (usable && p.record != nullptr) {
                u64 offset = 0;
                ForEachRun(p.changedMask, [&](u32 b, u32 n) {
                    for (u32 k = 0; k < n; ++k) {
                        compare(p.guest + (b + k) * kBlock, staged + offset, kBlock);
                        offset += kBlock;
                    }
                });
            } else {
                for (u64 a = p.guest; a < p.guest + p.size;) {
                    // Steps to the next 512-byte boundary: a piece at 0x1100 of size 0x300 is
                    // compared as 0x1100 to 0x1200 and then 0x1200 to 0x1400.
                    const u64 next = std::min((a | (kBlock - 1)) + 1, p.guest + p.size);
                    compare(a, staged + (a - p.guest), next - a);
                    a = next;
                }
            }
        }
    }
}

} // namespace Gpu
