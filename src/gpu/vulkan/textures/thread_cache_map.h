/*
 * Maps u64 keys to values in two parallel arrays whose size is a power of two, at most half full.
 * That free half is what ends each probe, and probing relies on entries never being removed
 * singly. There is no locking.
 */
#pragma once
// A recording thread's own cache: open addressing over u64 keys (all ones is empty), Fibonacci
// hashing, linear probing, no removal. The owner empties it when the texture generation moves.
#include <vector>

#include "orbis/common/types.h"

namespace Gpu {

template <typename Value>
class ThreadCacheMap {
public:
    // Marks a free cell, so it must not be used as a key.
    static constexpr u64 kEmpty = ~0ull;

    // The value of `key`, inserted all zero when absent.
    Value& FindOrInsert(u64 key) {
        if (!keys_.empty()) {
            if (Value* v = Find(key)) {
                return *v;
            }
        }
        // Growing here keeps half the cells free: with 64 cells the 33rd entry doubles the table,
        // since 2 * 32 + 2 is 66. Growth moves the values, so references and pointers handed out
        // earlier become invalid.
        if (keys_.size() < 2 * count_ + 2) {
            Grow();
        }
        size_t i = Home(key);
        while (keys_[i] != kEmpty) {
            i = (i + 1) & (keys_.size() - 1);
        }
        keys_[i] = key;
        values_[i] = Value{};
        ++count_;
        return values_[i];
    }
    Value* Find(u64 key) {
        if (keys_.empty()) {
            return nullptr;
        }
        for (size_t i = Home(key);; i = (i + 1) & (keys_.size() - 1)) {
            if (keys_[i] == key) {
                return &values_[i];
            }
            if (keys_[i] == kEmpty) {
                return nullptr;
            }
        }
    }
    // Keeps the capacity. Old values stay in place but are out of reach, and an insertion resets
    // its cell.
    void Clear() {
        std::fill(keys_.begin(), keys_.end(), kEmpty);
        count_ = 0;
    }
    size_t Count() const { return count_; }
    size_t Capacity() const { return keys_.size(); }

private:
    // The top 64 - shift_ bits of the product are the index: shift 58 gives 0 to 63.
    size_t Home(u64 key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    void Grow() {
        if (keys_.empty()) {
            keys_.assign(size_t{1} << (64 - shift_), kEmpty);
            values_.assign(keys_.size(), Value{});
            return;
        }
        std::vector<u64> oldKeys = std::move(keys_);
        std::vector<Value> oldValues = std::move(values_);
        // One bit less of shift doubles the table, and every key must be placed anew because its
        // home changes.
        --shift_;
        keys_.assign(size_t{1} << (64 - shift_), kEmpty);
        values_.assign(keys_.size(), Value{});
        count_ = 0;
        for (size_t i = 0; i < oldKeys.size(); ++i) {
            if (oldKeys[i] != kEmpty) {
                size_t j = Home(oldKeys[i]);
                while (keys_[j] != kEmpty) {
                    j = (j + 1) & (keys_.size() - 1);
                }
                keys_[j] = oldKeys[i];
                values_[j] = oldValues[i];
                ++count_;
            }
        }
    }

    std::vector<u64> keys_;
    std::vector<Value> values_;
    u32 shift_ = 58;
    size_t count_ = 0;
};

} // namespace Gpu
