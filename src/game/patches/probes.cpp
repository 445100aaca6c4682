/*
 * Puts diagnostics into the game: two bump allocators are reimplemented with an optional trace,
 * and five functions are wrapped by probes that still call the original. Probes, WAD opens and a
 * periodic sampler all build the same 64-byte record, stamped against one clock origin, and push
 * it into a shared ring. ShadowWriter drains that ring to a file on its own thread. The start and
 * stop functions own such threads and remember their files.
 */
#include "game/patches/probes.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "game/patches/capture_writer.h"
#include "game/patches/game_memory.h"
#include "game/patches/hooks.h"
#include "host/clock.h"

namespace Zeph::Probes {

std::atomic<const std::atomic<u32>*> LiveBoomFlags{nullptr};
std::atomic<AllocationSink> AllocationRecords{nullptr};

namespace {

// The capture clock's origin: read once when the process starts.
const s64 g_origin = Host::SteadyNanos();
// Gates NoteWadOpen only; the probes themselves record whenever they are called.
std::atomic<bool> g_shadow_on{false};

u32 ThreadId() { return static_cast<u32>(gettid()); }

template <typename Record, typename Ring>
void PushRecord(Ring& ring, const Record& record) {
    // Zeroed first, so a record shorter than the ring's slot leaves no stray bytes; it must not be
    // longer.
    typename Ring::Record bytes{};
    std::memcpy(bytes.data(), &record, sizeof(record));
    ring.Push(bytes);
}

// The allocator starts with its offset word, and its base address follows at 8. Alignments below 5
// become 4, and larger ones must be powers of two for the mask to work. From offset 10, size 5
// with alignment 16 starts at 16, takes 8 bytes and leaves the offset at 24.
u64 BumpAllocate(u64 allocator, u32 size, u32 alignment, u64 return_address) {
    const u64 align = alignment >= 5 ? alignment : 4;
    const u64 size4 = (u64{size} + 3) & ~u64{3};
    auto* offset = reinterpret_cast<std::atomic<u64>*>(allocator);
    u64 old = offset->load(std::memory_order_relaxed);
    u64 start;
    do {
        start = (old + align - 1) & ~(align - 1);
    } while (!offset->compare_exchange_weak(old, start + size4, std::memory_order_acq_rel));
    const u64 address = Patches::Field<u64>(allocator, 8) + (start & 0xFFFFFFFFull);
    const std::atomic<u32>* flags = LiveBoomFlags.load(std::memory_order_acquire);
    const AllocationSink sink = AllocationRecords.load(std::memory_order_acquire);
    // Both bits are required, bit 0 and bit 4; one alone traces nothing.
    if (flags != nullptr && sink != nullptr && (flags->load(std::memory_order_relaxed) & 0x11) == 0x11) {
        const u32 caller = static_cast<u32>(return_address - Patches::GameBase + 0x1000000);
        sink(address, allocator, static_cast<u32>(size4), caller, ThreadId());
    }
    return address;
}

using Call6 = u64 (*)(u64, u64, u64, u64, u64, u64);
// Passes six integer arguments on, so one signature serves all five probes.
u64 Game(u64 trampoline, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    return reinterpret_cast<Call6>(trampoline)(a0, a1, a2, a3, a4, a5);
}

struct Writers {
    std::mutex mutex;
    std::vector<std::jthread> threads;
    std::vector<std::filesystem::path> paths; // the file of each thread
};
Writers& TheWriters() {
    static Writers* writers = new Writers; // joined at exit, never destroyed
    return *writers;
}

} // namespace

// Allocated once and never freed, so probes that fire during exit still have a ring to push to.
ShadowRingType& ShadowRing() {
    static ShadowRingType* ring = new ShadowRingType;
    return *ring;
}

// A 40-character text gives characters 9 to 39; byte 31 of the output stays 0 as the terminator.
void TailOf(std::string_view text, u8 out[32]) {
    std::memset(out, 0, 32);
    const std::size_t n = std::min<std::size_t>(text.size(), 31);
    std::memcpy(out, text.data() + text.size() - n, n);
}

// If data is given, 32 bytes must be readable there. The time is taken before the push, so records
// from different threads may sit in the ring slightly out of time order.
void RecordShadow(u32 kind, u32 a32, u64 a, u64 b, const u8* data) {
    ShadowRecord record{static_cast<u64>(Host::SteadyNanos() - g_origin), kind, a32, a, b, {}};
    if (data != nullptr) {
        std::memcpy(record.data, data, sizeof(record.data));
    }
    PushRecord(ShadowRing(), record);
}

void EnableShadowCapture() { g_shadow_on.store(true, std::memory_order_release); }

void NoteWadOpen(std::string_view path) {
    if (!g_shadow_on.load(std::memory_order_acquire) || path.size() < 5) {
        return;
    }
    u8 tail[32];
    TailOf(path, tail);
    RecordShadow(6, 0, 0, 0, tail);
}

// The return address is taken here, in the function the game calls, because inside BumpAllocate it
// could name this wrapper instead. The unused parameter keeps size and alignment in their argument
// positions.
u64 TracedBumpAllocate4(u64 allocator, u64 ignored, u32 size, u32 alignment) {
    (void)ignored;
    return BumpAllocate(allocator, size, alignment, reinterpret_cast<u64>(__builtin_return_address(0)));
}

u64 TracedBumpAllocate3(u64 allocator, u32 size, u32 alignment) {
    return BumpAllocate(allocator, size, alignment, reinterpret_cast<u64>(__builtin_return_address(0)));
}

u64 ShadowProbe1(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    const u64 r = Game(ZephTrampoline_ShadowProbe1, a0, a1, a2, a3, a4, a5);
    // Recorded after the original, so the 32 bytes show what the call left behind.
    RecordShadow(1, 0, a0, a1, reinterpret_cast<const u8*>(a0 + 0x20));
    return r;
}

u64 ShadowProbe2(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    // Recorded before the original, which may change the field at 0x20.
    RecordShadow(2, static_cast<u32>(a1), a0, Patches::Field<u64>(a0, 0x20));
    return Game(ZephTrampoline_ShadowProbe2, a0, a1, a2, a3, a4, a5);
}

u64 ShadowProbe3(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    const u64 o = Patches::Field<u64>(a0, 0);
    // The object pointer may be null; a record of zeros then still marks the call.
    if (o == 0) {
        RecordShadow(3, 0, 0, 0);
    } else {
        RecordShadow(3, Patches::Field<u32>(o, 0x2c), o, Patches::Field<u64>(o, 0x20));
    }
    return Game(ZephTrampoline_ShadowProbe3, a0, a1, a2, a3, a4, a5);
}

u64 ShadowProbe4(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    RecordShadow(4, static_cast<u32>(a2), a0, a1);
    return Game(ZephTrampoline_ShadowProbe4, a0, a1, a2, a3, a4, a5);
}

u64 ShadowProbe5(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    const u64 r = Game(ZephTrampoline_ShadowProbe5, a0, a1, a2, a3, a4, a5);
    u8 tail[32]{};
    if (a2 != 0) {
        const char* text = reinterpret_cast<const char*>(a2);
        // The scan stops at 256 characters, so a longer text yields the end of its first 256.
        TailOf(std::string_view(text, strnlen(text, 256)), tail);
    }
    RecordShadow(5, static_cast<u32>(a0), static_cast<u32>(a1), r, tail);
    return r;
}

void ShadowWriter(std::stop_token stop, const std::filesystem::path& path) {
    // Starting at 0 makes the first call take a sample at once.
    s64 sample = 0;
    const auto sample_game = [&] {
        const s64 now = Host::SteadyNanos() - g_origin;
        if (now >= sample) {
            RecordShadow(7, *Patches::GameAt<u32>(0x1a7d754), *Patches::GameAt<u32>(0x1a780a4),
                         static_cast<u64>(static_cast<s64>(*Patches::GameAt<s8>(0x3cdd60))));
            // Counted from now rather than from the missed due time, so a delay does not cause a
            // burst of samples.
            sample = now + 100'000'000;
        }
    };
    WriteCapture(stop, path, kShadowMagic, ShadowRing(), std::chrono::milliseconds(5), sample_game, [](FILE*, u64) {});
}

std::filesystem::path CaptureFileName(const std::filesystem::path& folder, std::string_view stem) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &utc);
    return folder / fmt::format("{}-{}.bin", stem, stamp);
}

void StartCaptureWriter(void (*body)(std::stop_token, const std::filesystem::path&), std::filesystem::path path) {
    Writers& writers = TheWriters();
    std::scoped_lock lock{writers.mutex};
    // Copies the path before the next statement moves it into the thread.
    writers.paths.push_back(path);
    writers.threads.emplace_back([body, path = std::move(path)](std::stop_token stop) { body(stop, path); });
}

std::vector<std::filesystem::path> StopCaptureWriters() {
    Writers& writers = TheWriters();
    std::vector<std::jthread> threads;
    std::vector<std::filesystem::path> paths;
    {
        std::scoped_lock lock{writers.mutex};
        // Takes the lists out under the lock and joins after releasing it, so a slow writer does
        // not block StartCaptureWriter. A second call finds both lists empty.
        threads.swap(writers.threads);
        paths.swap(writers.paths);
    }
    for (std::jthread& thread : threads) {
        thread.request_stop();
        thread.join();
    }
    return paths;
}

} // namespace Zeph::Probes
