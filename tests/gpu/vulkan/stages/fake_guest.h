#pragma once
// Guest memory for the stage tests: byte regions at made-up guest addresses, read through a
// CpuRead that refuses any range not wholly inside one region, as the submission's callback does
// for unreadable memory.
#include <cstring>
#include <map>
#include <vector>

#include "gpu/gpu_thread/frame_backend.h"
#include "orbis/common/types.h"

namespace Gpu::Testing {

class FakeGuest {
public:
    // A region of `size` zero bytes at `address`; returns its bytes.
    u8* Map(u64 address, u64 size) {
        auto& r = regions_[address];
        r.assign(size, 0);
        return r.data();
    }
    void Words(u64 address, std::initializer_list<u32> words) {
        u8* p = Find(address, words.size() * 4);
        std::memcpy(p, words.begin(), words.size() * 4);
    }
    void Qword(u64 address, u64 v) { std::memcpy(Find(address, 8), &v, 8); }
    u8* Find(u64 address, u64 length) {
        auto it = regions_.upper_bound(address);
        if (it == regions_.begin()) {
            return nullptr;
        }
        --it;
        const u64 offset = address - it->first;
        if (offset > it->second.size() || length > it->second.size() - offset) {
            return nullptr;
        }
        return it->second.data() + offset;
    }
    CpuRead Reader() {
        return {this, [](void* self, const void* guest, u64 length) -> const void* {
                    return static_cast<FakeGuest*>(self)->Find(reinterpret_cast<u64>(guest), length);
                }};
    }

private:
    std::map<u64, std::vector<u8>> regions_;
};

} // namespace Gpu::Testing
