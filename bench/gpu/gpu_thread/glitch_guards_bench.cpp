// The costs the glitch checker and the written-memory tracking add per submission.
//
// GuardCycle: one guard registered over an unchanged 4 MiB arena and checked, beside the piece
// hash of the same bytes (the floor: the check must hash them). WrittenArm: arming a 1280x720
// colour target (4 bytes a pixel) and its 32-bit depth buffer and giving them back, beside one
// host protection call per merged range doing the same.
#include <cstring>
#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include "diagnostics/live_boom.h"
#include "gpu/gpu_thread/arena_guards.h"
#include "gpu/gpu_thread/gpu_written.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace {

constexpr u64 kArena = 0x3C0000000; // in the tracked guest range, as the game's arenas are
constexpr u64 kArenaBytes = 4ull << 20;

u8* MapAt(u64 address, u64 bytes) {
    void* p = mmap(reinterpret_cast<void*>(address), bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (address != 0 ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    std::memset(p, 0x33, bytes);
    return static_cast<u8*>(p);
}

void BM_GuardCycle(benchmark::State& state) {
    static u8* arena = MapAt(kArena, kArenaBytes);
    if (arena == nullptr) {
        state.SkipWithError("arena address taken");
        return;
    }
    Zeph::LiveBoom::ModeWord.store(Zeph::LiveBoom::kOn | Zeph::LiveBoom::kGuards);
    const Zeph::LiveBoom::GuardRange range{kArena, kArena + kArenaBytes};
    u64 submission = 0;
    for (auto _ : state) {
        ++submission;
        Zeph::LiveBoom::RegisterGuards(submission, {&range, 1});
        Zeph::LiveBoom::CheckSubmitGuards(submission);
    }
    Zeph::LiveBoom::ReleaseGuards();
    Zeph::LiveBoom::ModeWord.store(0);
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kArenaBytes));
}
BENCHMARK(BM_GuardCycle)->Unit(benchmark::kMicrosecond);

void BM_PieceHashOfArena(benchmark::State& state) {
    static u8* arena = MapAt(0, kArenaBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Zeph::PieceHash::HashPiece(arena, kArenaBytes));
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kArenaBytes));
}
BENCHMARK(BM_PieceHashOfArena)->Unit(benchmark::kMicrosecond);

constexpr u64 kTargets = 0x3E0000000;
constexpr u64 kColourBytes = 1280ull * 720 * 4;
constexpr u64 kDepthBase = kTargets + 0x400000;
constexpr u64 kTargetBytes = 0x800000;

void Packet(u32 opcode, std::initializer_list<u32> body) {
    const u32 header = (3u << 30) | ((static_cast<u32>(body.size()) - 1) << 16) | (opcode << 8);
    Zeph::S4::CaptureTargets(header, body.begin(), static_cast<u32>(body.size()));
}

// Mapped before any benchmark runs: the first guest-memory query reserves the guest range.
u8* const g_targets = MapAt(kTargets, kTargetBytes);

void BM_WrittenArm(benchmark::State& state) {
    u8* targets = g_targets;
    if (targets == nullptr) {
        state.SkipWithError("target address taken");
        return;
    }
    Packet(0x69, {0x08E, 0xF});
    // Colour 0: 32-bit FORMAT 10, 14,400 tiles of 64 pixels = 1280x720.
    Packet(0x69, {0x318, static_cast<u32>(kTargets >> 8), 0, 14399, 0, 10 << 2, 0});
    Packet(0x69, {0x010, 3, 0, 0, 0, static_cast<u32>(kDepthBase >> 8), 0, 14399}); // DB_Z_INFO .. DB_DEPTH_SLICE
    Packet(0x69, {0x200, 4});
    for (auto _ : state) {
        Packet(0x2D, {3, 0});
        Zeph::S4::Arm();
    }
    Zeph::S4::Arm();
    Zeph::S4::Testing::Reset();
}
BENCHMARK(BM_WrittenArm)->Unit(benchmark::kMicrosecond);

void BM_ProtectPerMergedRange(benchmark::State& state) {
    static u8* targets = MapAt(0, kTargetBytes);
    const u64 depthBytes = (kColourBytes + 4095) & ~4095ull;
    for (auto _ : state) {
        // Give the previous period back, then protect this one: as arming does.
        mprotect(targets, depthBytes, PROT_READ | PROT_WRITE);
        mprotect(targets + 0x400000, depthBytes, PROT_READ | PROT_WRITE);
        mprotect(targets, depthBytes, PROT_NONE);
        mprotect(targets + 0x400000, depthBytes, PROT_NONE);
    }
    mprotect(targets, kTargetBytes, PROT_READ | PROT_WRITE);
}
BENCHMARK(BM_ProtectPerMergedRange)->Unit(benchmark::kMicrosecond);

} // namespace
