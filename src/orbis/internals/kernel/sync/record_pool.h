#pragma once
// Host records behind guest handle words. The guest keeps a record's address in its handle word,
// so every handle the guest hands back is looked up here before use: it must point at the start
// of a slot of this pool that holds a live record of the pool's kind. Slots live in one host
// range that is never given back, so a stale handle reads a dead slot and is refused instead of
// touching freed memory.
#include <atomic>
#include <bit>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "host/virtual_memory.h"
#include "orbis/common/errno.h"
#include "orbis/common/types.h"
#include "orbis/core/memory/guest_access.h"

namespace Libraries::Kernel {

// A guest handle word, read and written whole: other threads may look at it meanwhile.
inline u64 LoadHandleWord(const u64* word) { return std::atomic_ref<const u64>(*word).load(std::memory_order_acquire); }
inline void StoreHandleWord(u64* word, u64 value) { std::atomic_ref<u64>(*word).store(value, std::memory_order_release); }

template <typename T>
class RecordPool {
public:
    // Reserves room for `capacity` records; pages are taken from the host as they are touched.
    explicit RecordPool(u32 capacity) : capacity_(capacity) {
        void* base = nullptr;
        size_ = (std::size_t{capacity} * sizeof(Slot) + 0xFFFF) & ~std::size_t{0xFFFF};
        if (Host::ReserveAnywhere(size_, &base) != 0) {
            return;
        }
        if (Host::MapPrivateFixed(reinterpret_cast<std::uintptr_t>(base), size_,
                                  Host::kAccessRead | Host::kAccessWrite) != 0) {
            Host::ReleaseRange(reinterpret_cast<std::uintptr_t>(base), size_);
            return;
        }
        slots_ = static_cast<Slot*>(base);
    }
    // The range stays mapped to the end of the process: threads still running at exit may
    // touch their locks after static destruction.
    ~RecordPool() = default;
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // A new record built from `args`, or null when the pool is full or could not be mapped.
    template <typename... Args>
    T* Allocate(Args&&... args) {
        Slot* slot = nullptr;
        {
            std::scoped_lock lock(mutex_);
            if (slots_ == nullptr) {
                return nullptr;
            }
            if (!free_.empty()) {
                slot = &slots_[free_.back()];
                free_.pop_back();
            } else if (used_ < capacity_) {
                slot = &slots_[used_++];
            } else {
                return nullptr;
            }
        }
        T* record = new (slot->storage) T(std::forward<Args>(args)...);
        slot->live.store(1, std::memory_order_release);
        return record;
    }

    // The live record whose address is `handle`, or null.
    T* Lookup(u64 handle) const {
        const u64 base = reinterpret_cast<u64>(slots_);
        const u64 offset = handle - base;
        if (offset >= u64{capacity_} * kSlotSize || (offset & (kSlotSize - 1)) != 0 || slots_ == nullptr) {
            return nullptr;
        }
        const Slot* slot = reinterpret_cast<const Slot*>(handle);
        if (slot->live.load(std::memory_order_acquire) == 0) {
            return nullptr;
        }
        return std::launder(reinterpret_cast<T*>(const_cast<std::byte*>(slot->storage)));
    }

    // The live record a guest handle word names, or null (also when there is no word).
    T* LookupWord(const u64* word) const { return word == nullptr ? nullptr : Lookup(LoadHandleWord(word)); }

    // A new default record whose address goes into the guest's word: 0, or EINVAL without a word
    // and ENOMEM when the pool is full (the word is then left alone).
    int AllocateInto(u64* word) {
        if (Core::BadGuestOut(word)) {
            return POSIX_EFAULT;
        }
        if (word == nullptr) {
            return POSIX_EINVAL;
        }
        T* record = Allocate();
        if (record == nullptr) {
            return POSIX_ENOMEM;
        }
        StoreHandleWord(word, reinterpret_cast<u64>(record));
        return 0;
    }

    // Ends the record the guest's word names and clears the word: 0, or EINVAL when it names none.
    int FreeFrom(u64* word) {
        if (Core::BadGuestOut(word)) {
            return POSIX_EFAULT;
        }
        T* record = LookupWord(word);
        if (record == nullptr) {
            return POSIX_EINVAL;
        }
        Free(record);
        StoreHandleWord(word, 0);
        return 0;
    }

    // Ends a record from Allocate; its handle is refused from now on.
    void Free(T* record) {
        Slot* slot = reinterpret_cast<Slot*>(record);
        slot->live.store(0, std::memory_order_release);
        record->~T();
        std::scoped_lock lock(mutex_);
        free_.push_back(static_cast<u32>(slot - slots_));
    }

    u32 Capacity() const { return capacity_; }

private:
    // The record sits at the slot's start so that its address is the slot's; slots are a power
    // of two in size so that the lookup is a subtraction, a compare and a mask.
    struct SlotLayout {
        std::byte storage[sizeof(T)];
        std::atomic<u32> live;
    };
    static constexpr std::size_t kSlotSize = std::bit_ceil(sizeof(SlotLayout));
    struct alignas(kSlotSize) Slot {
        alignas(alignof(T)) std::byte storage[sizeof(T)];
        std::atomic<u32> live{0};
    };
    static_assert(sizeof(Slot) == kSlotSize);

    const u32 capacity_;
    std::size_t size_ = 0;
    Slot* slots_ = nullptr; // written once, by the constructor
    std::mutex mutex_;
    u32 used_ = 0;
    std::vector<u32> free_;
};

} // namespace Libraries::Kernel
