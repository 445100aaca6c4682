/*
 * Rotates the arenas the game builds its frames in, so that a flip need not wait for the latest
 * submissions to be copied. The first flip maps and initialises up to two spare pairs, and their
 * number stays the mode for the run. A flip records how full the outgoing arenas were, exchanges
 * them for a rested pair, publishes what now rests, waits for the copies that the rest does not
 * cover, and resets the incoming arenas. Usage must be read before the exchange, and the resets
 * must follow the wait.
 */
#include "game/patches/frame_arenas.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <mutex>

#include "game/patches/game_memory.h"
#include "game/patches/runtime_links.h"
#include "host/clock.h"
#include "host/futex.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/memory/memory_manager.h"

namespace Zeph::Patches {

namespace {

using namespace ArenaData;

// One main and one side arena together: 0xF80000 + 0x100000 = 0x1080000.
constexpr u64 kPairBytes = 0x1080000;
constexpr u64 kDescriptorBytes = 0x10000;
constexpr u64 kMainBytes = 0xF80000;
constexpr u64 kSideBytes = 0x100000;
constexpr s64 kCaptureSliceNs = 10'000'000'000;

struct Pair {
    u64 main = 0;
    u64 side = 0;
};

// The frame thread alone flips; the first flip decides the mode.
std::once_flag g_setup;
u32 g_mode = 0;
Pair g_pairs[2];

// Adds two spans held in the descriptor: the word at 0 minus the one at 4, and the word at 16
// minus the one at 8. The sum is formed unsigned, where wrapping is defined, and cast at the end.
s32 Usage(u64 descriptor) {
    const u32 w0 = Field<u32>(descriptor, 0);
    const u32 w4 = Field<u32>(descriptor, 4);
    const u32 w8 = Field<u32>(descriptor, 8);
    const u32 w16 = Field<u32>(descriptor, 16);
    return static_cast<s32>((w0 - w4) + (w16 - w8));
}

void KeepMaximum(u64 rva, s32 usage) {
    s32* pair = GameAt<s32>(rva);
    pair[0] = usage;
    pair[1] = std::max(pair[1], usage);
}

// Main arenas go to indices 0 and 2, which WaitForCaptures counts; a zero means that no pair rests
// there.
void Publish(u64 main1, u64 side1, u64 main2, u64 side2) {
    if (Links.resting_arenas == nullptr) {
        return;
    }
    const u64 values[4] = {main1, side1, main2, side2};
    for (int i = 0; i < 4; ++i) {
        Links.resting_arenas[i].store(values[i], std::memory_order_release);
    }
}

u64 Resting(int index) {
    return Links.resting_arenas == nullptr ? 0 : Links.resting_arenas[index].load(std::memory_order_acquire);
}

s64 Now() { return Links.now_ns_for_test != nullptr ? Links.now_ns_for_test() : Host::SteadyNanos(); }

void WaitCaptured(const std::atomic<u64>* counter, u64 seen, s64 timeout_ns) {
    if (Links.wait_captured_for_test != nullptr) {
        Links.wait_captured_for_test(counter, seen, timeout_ns);
    } else {
        Host::WaitOnAddress(counter, seen, timeout_ns);
    }
}

// Waits until submission `target` is copied. A copy that takes over 10 s is logged each 10 s and
// still waited for: the arena is reset only once nothing reads it any more.
void WaitForCaptures() {
    const std::atomic<u64>* submitted = Links.submit_count;
    const std::atomic<u64>* captured = Links.captured_submit;
    if (submitted == nullptr || captured == nullptr) {
        return;
    }
    // One submission may stay uncopied for each resting pair. With 10 submitted and two pairs
    // resting, copying up to 8 is enough; with none resting, it must reach 10.
    const u64 resting = (Resting(0) != 0 ? 1 : 0) + (Resting(2) != 0 ? 1 : 0);
    const u64 count = submitted->load(std::memory_order_acquire);
    // Also keeps the unsigned subtraction below from wrapping early in the run.
    if (count <= resting) {
        return;
    }
    const u64 target = count - resting;
    u64 seen = captured->load(std::memory_order_acquire);
    if (seen >= target) {
        return;
    }
    const s64 start = Now();
    s64 deadline = start + kCaptureSliceNs;
    while (seen < target) {
        const s64 now = Now();
        if (now >= deadline) {
            Common::Log::WriteLine(fmt::format(
                "GPU thread: submit {} not copied after 10 s (copied {}); the frame loop waits on", target, seen));
            deadline = now + kCaptureSliceNs;
            continue;
        }
        // Rounds the timeout up to whole milliseconds, so 1 ns left becomes 1 ms and not a zero
        // wait. The counter is read again afterwards, because a return from the wait does not
        // prove that the target was reached.
        WaitCaptured(captured, seen, (deadline - now + 999'999) / 1'000'000 * 1'000'000);
        seen = captured->load(std::memory_order_acquire);
    }
    // Reached only after a wait; the early returns above leave both statistics alone.
    if (Common::DebugLevel() > 0 && Links.back_pressure_waits != nullptr && Links.back_pressure_us != nullptr) {
        Links.back_pressure_waits->fetch_add(1, std::memory_order_relaxed);
        Links.back_pressure_us->fetch_add(static_cast<u64>(Now() - start) / 1000, std::memory_order_relaxed);
    }
}

using Reset = u64 (*)(u64 descriptor);
using Init = u64 (*)(u64 descriptor, u64 memory, u64 size);

} // namespace

u32 SetUpSpareArenas(Core::MemoryManager& memory, bool low_vram, u64 mirror_end) {
    for (u32 pairs = low_vram ? 1 : 2; pairs > 0; --pairs) {
        const u64 size = pairs * kPairBytes + kDescriptorBytes;
        u64 area = 0;
        if (memory.MapMemory(&area, 0, size, Core::MemoryProt::CpuReadWrite | Core::MemoryProt::GpuReadWrite,
                             Core::MemoryMapFlags::NoFlags, Core::VMAType::SystemFlexible, "zeph spare arenas") != 0 ||
            area == 0) {
            continue;
        }
        // The mapping worked but ends past the mirror, so it is given back before the smaller size
        // is tried.
        if (area + size > mirror_end) {
            memory.UnmapMemory(area, size);
            continue;
        }
        const auto init = reinterpret_cast<Init>(GameBase + kInit);
        for (u32 k = 0; k < pairs; ++k) {
            // Descriptors share the first 0x10000 bytes: pair 0 uses 0x0 and 0x80, pair 1 uses
            // 0x100 and 0x180. The arenas follow, pair 0's side arena at 0x10000 + 0xF80000 =
            // 0xF90000.
            const Pair pair{area + 0x100 * k, area + 0x100 * k + 0x80};
            init(pair.main, area + kDescriptorBytes + k * kPairBytes, kMainBytes);
            init(pair.side, area + 0xF90000 + k * kPairBytes, kSideBytes);
            g_pairs[k] = pair;
        }
        Common::Log::WriteLine(fmt::format(
            "Frame arenas: {} spare pair(s) at {:#x}; the frame loop no longer waits for the last submit's copy",
            pairs, area));
        return pairs;
    }
    Common::Log::WriteLine("Frame arenas: no guest memory for the spares; each pass waits for the last submit's copy");
    return 0;
}

u64 FlipArenasHook() {
    std::call_once(g_setup, [] {
        Core::MemoryManager* memory = Core::MemoryManager::Instance();
        const bool low = Links.low_vram_gpu != nullptr && Links.low_vram_gpu();
        const u64 end = Links.mirror_end != nullptr ? Links.mirror_end() : kDefaultMirrorEnd;
        g_mode = memory != nullptr ? SetUpSpareArenas(*memory, low, end) : 0;
    });
    s32& p = *GameAt<s32>(kParity);
    p = 1 - p;
    // Two main pointers take turns, but there is a single side pointer, so the side arena has had
    // less time out of use and sets how long a pair must rest.
    u64* main = GameAt<u64>(kMain) + (p & 1);
    u64* side = GameAt<u64>(kSide);
    KeepMaximum(kMainUsage, Usage(*main));
    KeepMaximum(kSideUsage, Usage(*side));
    s32* per_frame = GameAt<s32>(kPerFrame);
    per_frame[1] = std::max(per_frame[1], per_frame[0]);
    per_frame[0] = 0;

    if (g_mode == 1) {
        // The outgoing arenas become the spare and return at the next flip.
        std::swap(*main, g_pairs[0].main);
        std::swap(*side, g_pairs[0].side);
        Publish(g_pairs[0].main, g_pairs[0].side, 0, 0);
    } else if (g_mode == 2) {
        const Pair out{*main, *side};
        *main = g_pairs[0].main;
        *side = g_pairs[0].side;
        // The pairs form a queue: with P and Q resting and O in use, P goes in, then Q and O rest,
        // in that order.
        g_pairs[0] = g_pairs[1];
        g_pairs[1] = out;
        Publish(g_pairs[0].main, g_pairs[0].side, g_pairs[1].main, g_pairs[1].side);
    }
    // Must follow Publish, whose values decide how many submissions may be left uncopied.
    WaitForCaptures();
    if (Links.release_arena_guards != nullptr) {
        Links.release_arena_guards(*main, *side);
    }
    const auto reset = reinterpret_cast<Reset>(GameBase + kReset);
    reset(*side);
    return reset(*main);
}

void ResetFrameArenasForTest() {
    // A std::once_flag can be neither copied nor assigned, so a new one is built in place to let
    // the set-up run again.
    new (&g_setup) std::once_flag;
    g_mode = 0;
    g_pairs[0] = g_pairs[1] = {};
}

} // namespace Zeph::Patches
