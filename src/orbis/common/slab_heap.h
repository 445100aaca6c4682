#pragma once
// A heap of equal-sized objects carved out of one mapping: a spin-locked free list whose free
// slots hold the address of the next free slot in their first 8 bytes, in front of the slots never
// handed out yet. Those are taken in address order and touched only then, so that a large heap
// costs no memory and no start-up time until it is used.
#include <atomic>
#include <cstring>

#include "orbis/common/assert.h"
#include "orbis/common/types.h"

namespace Common {

class SlabHeap {
public:
    // Carves [base, base + object_size * count) into slots; the lowest address is handed out first.
    void Initialize(void* base, u64 object_size, u64 count) {
        ASSERT(base != nullptr && base_ == nullptr && object_size >= 8);
        base_ = static_cast<u8*>(base);
        object_size_ = object_size;
        limit_ = base_ + object_size * count;
        untouched_ = base_;
    }

    // The slot freed last, else the lowest one never handed out; null when every slot is taken.
    void* Allocate() {
        Lock();
        u8* slot = head_;
        if (slot != nullptr) {
            std::memcpy(&head_, slot, sizeof(head_));
        } else if (untouched_ < limit_) {
            slot = untouched_;
            untouched_ += object_size_;
        }
        Unlock();
        return slot;
    }

    void Free(void* object) {
        u8* slot = static_cast<u8*>(object);
        ASSERT(slot >= base_ && slot < untouched_ && (slot - base_) % object_size_ == 0);
        Lock();
        std::memcpy(slot, &head_, sizeof(head_));
        head_ = slot;
        Unlock();
    }

    bool Contains(const void* object) const {
        const u8* p = static_cast<const u8*>(object);
        return p >= base_ && p < limit_;
    }
    u8* Base() const { return base_; }
    u64 ObjectSize() const { return object_size_; }

private:
    void Lock() {
        while (lock_.exchange(1, std::memory_order_acquire) != 0) {
            __builtin_ia32_pause();
        }
    }
    void Unlock() { lock_.store(0, std::memory_order_release); }

    u8* head_ = nullptr;
    std::atomic<u32> lock_{0};
    u64 object_size_ = 0;
    u8* base_ = nullptr;
    u8* limit_ = nullptr;
    u8* untouched_ = nullptr;
};

} // namespace Common
