#pragma once
// A ring of fixed-size records that any thread appends to and one reader drains in claim order:
// a slot is claimed with a fetch-add, held through its stamp while its words are stored, and the
// stamp (claim + 1) published last. Every word is an atomic, so a reader racing a writer of a
// later lap sees a changed stamp and skips the slot instead of keeping a torn record.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "orbis/common/types.h"

namespace Zeph::Probes {

template <std::size_t Slots, std::size_t Bytes>
class CaptureRing {
    static_assert((Slots & (Slots - 1)) == 0 && Bytes % 8 == 0);
    static constexpr std::size_t kWords = Bytes / 8;
    static constexpr u64 kBusy = ~u64{0}; // a writer holds the slot

public:
    using Record = std::array<u8, Bytes>;
    enum class Take { Ready, Pending, Lapped };

    CaptureRing() : slots_(std::make_unique<Slot[]>(Slots)) {}

    // Appends a record; returns its claim number. Writers of one slot take turns through its
    // stamp; a writer that finds a later lap's record already there drops its own.
    u64 Push(const Record& record) {
        const u64 claim = claim_.fetch_add(1, std::memory_order_relaxed);
        Slot& slot = slots_[claim & (Slots - 1)];
        u64 seen = slot.stamp.load(std::memory_order_relaxed);
        for (;;) {
            if (seen == kBusy) {
                __builtin_ia32_pause();
                seen = slot.stamp.load(std::memory_order_relaxed);
                continue;
            }
            if (seen > claim + 1) {
                return claim;
            }
            if (slot.stamp.compare_exchange_weak(seen, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
                break;
            }
        }
        // Release stores: a reader that sees a new word also sees the busy stamp after it.
        for (std::size_t i = 0; i < kWords; ++i) {
            u64 word;
            std::memcpy(&word, record.data() + 8 * i, 8);
            slot.words[i].store(word, std::memory_order_release);
        }
        slot.stamp.store(claim + 1, std::memory_order_release);
        return claim;
    }

    // Claim `next`'s record: Ready (copied into `out`), Pending (not complete yet), or Lapped (a
    // later claim took the slot).
    Take Read(u64 next, Record& out) const {
        const Slot& slot = slots_[next & (Slots - 1)];
        const u64 stamp = slot.stamp.load(std::memory_order_acquire);
        if (stamp == kBusy) {
            return Take::Pending;
        }
        if (stamp > next + 1) {
            return Take::Lapped;
        }
        if (stamp != next + 1) {
            return Take::Pending;
        }
        for (std::size_t i = 0; i < kWords; ++i) {
            const u64 word = slot.words[i].load(std::memory_order_acquire);
            std::memcpy(out.data() + 8 * i, &word, 8);
        }
        if (slot.stamp.load(std::memory_order_relaxed) != stamp) {
            return Take::Lapped; // overwritten while copied
        }
        return Take::Ready;
    }

    // Claims made so far.
    u64 Claims() const { return claim_.load(std::memory_order_acquire); }

    // Writes the records from claim `next` on through `write` in claim order, skipping those a lap
    // overwrote, and returns the number skipped.
    template <typename Write>
    u64 Drain(u64& next, Write&& write) const {
        u64 lost = 0;
        Record record;
        for (;;) {
            const Take take = Read(next, record);
            if (take == Take::Pending) {
                return lost;
            }
            if (take == Take::Lapped) {
                // Every claim from Claims() - Slots on is still in the ring (or being written).
                const u64 claims = Claims();
                const u64 oldest = std::max(next + 1, claims > Slots ? claims - Slots : 0);
                lost += oldest - next;
                next = oldest;
                continue;
            }
            write(record);
            ++next;
        }
    }

private:
    struct Slot {
        std::atomic<u64> stamp{0};
        std::atomic<u64> words[kWords]{};
    };
    std::unique_ptr<Slot[]> slots_;
    std::atomic<u64> claim_{0};
};

} // namespace Zeph::Probes
