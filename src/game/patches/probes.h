#pragma once
// Debug diagnostics inside the game's code: the allocation trace (every bump allocation while
// LiveBoom tracing is on leaves its address, size, caller and thread in a ring) and the shadow
// capture (a time-stamped stream of five game functions' calls, WAD opens and a 100 ms sampler,
// written by a thread of its own to "shadow-<time>.bin" in the user folder).
#include <atomic>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "game/patches/capture_ring.h"
#include "orbis/common/types.h"

namespace Zeph::Probes {

// Where traced allocations go, LiveBoom's allocation records: the address, the allocator, the
// size after rounding, the caller ((return address - game base) + 0x1000000) and the host thread
// id. Null: nothing is traced.
using AllocationSink = void (*)(u64 address, u64 allocator, u32 size, u32 caller, u32 thread);
extern std::atomic<AllocationSink> AllocationRecords;

// LiveBoom's flags word: bits 0 and 4 turn the allocation trace on. Null: off.
extern std::atomic<const std::atomic<u32>*> LiveBoomFlags;

struct ShadowRecord {
    u64 time; // ns since the capture clock's origin
    u32 kind; // 1 to 7
    u32 a32;
    u64 a;
    u64 b;
    u8 data[32];
};
static_assert(sizeof(ShadowRecord) == 64);
using ShadowRingType = CaptureRing<65536, sizeof(ShadowRecord)>;
ShadowRingType& ShadowRing();

inline constexpr char kShadowMagic[8] = {'Z', 'E', 'P', 'H', 'S', 'H', 'D', '1'};

// The game's allocators, traced (they replace rva 0x1aabe0 and 0x1aab20).
u64 TracedBumpAllocate4(u64 allocator, u64 ignored, u32 size, u32 alignment);
u64 TracedBumpAllocate3(u64 allocator, u32 size, u32 alignment);

// The five shadow probes.
u64 ShadowProbe1(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
u64 ShadowProbe2(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
u64 ShadowProbe3(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
u64 ShadowProbe4(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
u64 ShadowProbe5(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);

// Shadow records: kind 6 for a guest open of a ".wad" path (while the shadow probes are on), and
// any record (tests, the sampler).
void NoteWadOpen(std::string_view path);
void RecordShadow(u32 kind, u32 a32, u64 a, u64 b, const u8* data = nullptr);
// Turns the shadow records on (the installer, when the probes are installed).
void EnableShadowCapture();

// The writer thread's body: "ZEPHSHD1", then the records in claim order, drained every 5 ms with a
// kind-7 sample every 100 ms, until a stop is requested. A file that cannot be opened ends it.
void ShadowWriter(std::stop_token stop, const std::filesystem::path& path);

// The capture files' name: "<stem>-%Y%m%d-%H%M%S.bin" with the system clock's time in UTC.
std::filesystem::path CaptureFileName(const std::filesystem::path& folder, std::string_view stem);

// Starts a writer thread kept until StopCaptureWriters, which requests every writer's stop, joins
// them and returns the files they wrote (the exit files them in the run's archive).
void StartCaptureWriter(void (*body)(std::stop_token, const std::filesystem::path&), std::filesystem::path path);
std::vector<std::filesystem::path> StopCaptureWriters();

// The last up to 31 characters of `text`, NUL-filled to 32 bytes.
void TailOf(std::string_view text, u8 out[32]);

} // namespace Zeph::Probes
