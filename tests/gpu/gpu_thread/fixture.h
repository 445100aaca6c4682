/*
 * Lets a test assemble a command stream in host memory, copy it into guest memory and then block
 * until another thread has written the word it waits for. Stream's packet methods append to `d`
 * and return the stream, so chained calls stand in the order of the packets. Place copies what has
 * been appended so far, so it comes last, and its address must already be mapped.
 */
#pragma once
// Guest memory for the GPU thread's tests, and command streams written as the PM4 packet format
// defines them.
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "host/clock.h"
#include "host/futex.h"
#include "orbis/common/types.h"
#include "support/guest_memory/guest_area.h"

namespace GpuThreadTest {

using TestSupport::GuestArea;
using TestSupport::GuestMemory;

// Waits until `done` holds for the word's value, woken by its address; false after 120 s (a hang
// guard).
template <typename T, typename Pred>
bool WaitFor(const std::atomic<T>& word, Pred done) {
    const s64 deadline = Host::SteadyNanos() + 120'000'000'000;
    for (;;) {
        const T v = word.load();
        if (done(v)) {
            return true;
        }
        if (Host::SteadyNanos() >= deadline) {
            return false;
        }
        // The wait is for a change from the value just tested, and it is short, so the loop gets
        // back to the deadline even if no wake arrives.
        Host::WaitOnAddress(&word, v, 10'000'000);
    }
}

// `body_dwords` must be at least 1: the field holds the length less one, and 0 would wrap and fill
// it. Type3(0x10, 1) is 0xC0001000.
constexpr u32 Type3(u32 opcode, u32 body_dwords) { return 0xC0000000u | ((body_dwords - 1) << 16) | (opcode << 8); }

struct Stream {
    std::vector<u32> d;

    Stream& Raw(std::initializer_list<u32> words) {
        d.insert(d.end(), words);
        return *this;
    }
    // The control dword and two address dwords come before the data, hence 3 more than its length.
    Stream& WriteData(u64 dst, std::initializer_list<u32> data, u32 dst_sel = 5, bool one_addr = false) {
        d.push_back(Type3(0x37, 3 + static_cast<u32>(data.size())));
        d.push_back((dst_sel << 8) | (one_addr ? 1u << 16 : 0));
        d.push_back(static_cast<u32>(dst));
        d.push_back(static_cast<u32>(dst >> 32));
        d.insert(d.end(), data);
        return *this;
    }
    Stream& DmaFill(u64 dst, u32 value, u32 bytes) {
        return Raw({Type3(0x50, 6), 2u << 29, value, 0, static_cast<u32>(dst), static_cast<u32>(dst >> 32), bytes});
    }
    // In the packet the source precedes the destination, the reverse of the parameters.
    Stream& DmaCopy(u64 dst, u64 src, u32 bytes) {
        return Raw({Type3(0x50, 6), 0, static_cast<u32>(src), static_cast<u32>(src >> 32), static_cast<u32>(dst),
                    static_cast<u32>(dst >> 32), bytes});
    }
    Stream& Wait(u64 addr, u32 function, u32 reference, u32 mask = 0xFFFFFFFF, bool memory = true) {
        return Raw({Type3(0x3C, 6), function | (memory ? 0x10u : 0), static_cast<u32>(addr),
                    static_cast<u32>(addr >> 32), reference, mask, 10});
    }
    // Only 16 upper address bits fit, because the selectors share their dword; ReleaseMem gives
    // the selectors a dword of their own and keeps all 32.
    Stream& Eop(u64 addr, u32 data_sel, u32 int_sel, u64 value) {
        return Raw({Type3(0x47, 5), 0x504, static_cast<u32>(addr),
                    (static_cast<u32>(addr >> 32) & 0xFFFF) | (int_sel << 24) | (data_sel << 29),
                    static_cast<u32>(value), static_cast<u32>(value >> 32)});
    }
    Stream& ReleaseMem(u64 addr, u32 data_sel, u32 int_sel, u64 value) {
        return Raw({Type3(0x49, 6), 0x504, (int_sel << 24) | (data_sel << 29), static_cast<u32>(addr),
                    static_cast<u32>(addr >> 32), static_cast<u32>(value), static_cast<u32>(value >> 32)});
    }
    Stream& Eos(u64 addr, u32 value, u32 command = 2) {
        return Raw({Type3(0x48, 4), 0x510, static_cast<u32>(addr),
                    (static_cast<u32>(addr >> 32) & 0xFFFF) | (command << 29), value});
    }
    Stream& Ib(u64 addr, u32 dwords, bool chain) {
        return Raw({Type3(0x3F, 3), static_cast<u32>(addr), static_cast<u32>(addr >> 32) & 0xFFFF,
                    dwords | (chain ? 1u << 20 : 0)});
    }
    Stream& Nop(u32 body_dwords) {
        d.push_back(Type3(0x10, body_dwords));
        d.insert(d.end(), body_dwords, 0);
        return *this;
    }
    u32 size() const { return static_cast<u32>(d.size()); }
    // Copies the stream to `at` and returns its first dword there.
    const u32* Place(u64 at) const {
        std::memcpy(reinterpret_cast<void*>(at), d.data(), d.size() * 4);
        return reinterpret_cast<const u32*>(at);
    }
};

} // namespace GpuThreadTest
