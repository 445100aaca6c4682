#pragma once
// Hardware watchpoints and the module list for an external debugging tool working inside the
// process: a fixed block found through zeph_debug holds four watch slots and a ring of hit records.
// zeph_debug_arm loads the slots into every thread but the caller (one hardware breakpoint event
// per slot and thread, raising a synchronous SIGTRAP), and a re-arm thread reaches threads started
// later. The glitch collector uses the same slots from inside the process.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Core {
class MemoryManager;
}

namespace Zeph {

struct WatchSlot {
    u64 address;
    u32 kind; // 0 off, 1 execute, 2 write, any other read-or-write
    u32 length;
    u64 hits;
};
static_assert(sizeof(WatchSlot) == 24);

struct WatchHit {
    u64 seq; // 0 while written, the hit's number last
    u32 slot;
    u32 threadId;
    u64 gameCounter;
    u64 rip;
    u64 gpr[16]; // rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8 to r15
    u64 eflags;
    u8 xmm[16][16];
    u64 stackBytes;
    u8 stack[256];
};
static_assert(sizeof(WatchHit) == 688);
static_assert(offsetof(WatchHit, gpr) == 32 && offsetof(WatchHit, eflags) == 160 && offsetof(WatchHit, xmm) == 168);
static_assert(offsetof(WatchHit, stackBytes) == 424 && offsetof(WatchHit, stack) == 432);

struct DebugHooks {
    u32 version = 2;
    u32 recordSize = sizeof(WatchHit);
    u32 recordCount = 4096;
    u32 reserved = 0;
    u64 hits = 0;
    u64 hitCount = 0;
    u64 watch = 0;
    u64 probeBase = 0;
    u64 probeSize = 0;
    u64 toolCell = 0;
};
static_assert(sizeof(DebugHooks) == 64);

struct ModuleRecord {
    char name[64];
    u64 base;
    u64 size;
};
static_assert(sizeof(ModuleRecord) == 80);

struct CodeRange {
    u64 base;
    u64 end;
};

constexpr u32 kHitRecords = 4096;
constexpr u64 kProbeAreaSize = 1 << 20;
// Where the game keeps a frame counter, from its load base.
constexpr u64 kGameCounterOffset = 0x1A780A4;

// The debug-register image of the four slots (Dr7): local enable, access and length fields.
u64 Dr7Image(const WatchSlot (&slots)[4]);

// Once, right after the game executable is loaded, at a debug level above 0. `memory` (may be
// null) maps the live probe area at or above `imageBase`.
void SetupDebugHooks(u64 imageBase, Core::MemoryManager* memory);
// One pass over the process's threads but the caller: a full pass (re-arm false) loads every
// thread, a re-arm pass only those not yet loaded. Returns the threads loaded.
u32 ApplyWatchpoints(bool rearm);
// The linker's modules as {base, base + size}.
std::vector<CodeRange> ModuleCodeRanges();

// A module's name in the list: its file name without the extension, at most 63 characters.
std::string ModuleRecordName(const std::filesystem::path& file);

WatchSlot* WatchSlots();
WatchHit* HitRing();
// The number of hits recorded since start.
u64 HitCount();

namespace Testing {
// The debug level the exports answer to (the process's by default).
void SetDebugLevel(u32 level);
bool RearmThreadHeld();
} // namespace Testing

} // namespace Zeph

extern "C" Zeph::DebugHooks* zeph_debug();
extern "C" u32 zeph_debug_arm();
extern "C" Zeph::ModuleRecord* zeph_modules(u64* count);
extern "C" void zeph_debug_crash(s32 kind);
