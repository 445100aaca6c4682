#pragma once
// Each guest module's patch record: its image and its 8 MiB trampoline area behind the image,
// the single-instruction patcher, the trampoline code of relocated runs, and the handlers that
// patch or emulate instructions when they fault.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "orbis/common/types.h"
#include "orbis/core/cpu_patches/analysis.h"
#include "orbis/core/signals/exception.h"

namespace Xbyak {
class CodeGenerator;
}

namespace Core {

struct PatchRule;

constexpr u64 kTrampolineAreaSize = 0x800000;

// Set to 1 by the start-up right before it loads the game executable.
extern std::atomic<int> RedZonePatchMode;

// A mutex that knows its holder, so a fault handler on the holding thread declines instead of
// waiting for itself.
class PatchLock {
public:
    void lock();
    void unlock();
    bool HeldByCurrentThread() const;

private:
    std::mutex mutex_;
    std::atomic<s32> owner_{0};
};

struct ModulePatchState {
    ModulePatchState(u64 base, u64 aligned_image_size);
    ~ModulePatchState();

    u64 TrampolineStart() const { return end; }

    PatchLock patch_lock;
    u64 base;
    u64 end;
    std::set<u64> patched_addresses;
    std::unique_ptr<Xbyak::CodeGenerator> image_code;
    std::unique_ptr<Xbyak::CodeGenerator> trampoline_code;
    bool trampoline_exhausted = false;
    // Every guest range the patcher rewrote (one per patched site: an instruction or a run with
    // its jump, an island), in the order written; for checks and reports.
    std::vector<std::pair<u64, u64>> written_ranges;
};

// Creates the record for a module unless one exists for that base. Throws when the registry is full.
ModulePatchState& RegisterModulePatchState(u64 base, u64 aligned_image_size);
// Tests and fuzz targets only, after the guest memory of every module is released and with no guest
// code running: frees every record, so later registrations start from fresh ones.
void ForgetModulePatchStatesForTest();
// The record with the greatest base not above `address` whose image holds it, or null. Lock-free.
ModulePatchState* FindModulePatchState(u64 address);
// The record with the greatest base not above `address`, whatever its end, or null.
ModulePatchState* FindModulePatchStateAtOrBelow(u64 address);

// One instruction to move: the rule to apply, whether it is wrapped for the red zone, and
// whether it is an indirect call through memory.
struct RelocationCandidate {
    const PatchRule* rule = nullptr;
    bool protect_memory = false;
    bool indirect_call = false;
};
using RelocationCandidates = std::map<u64, RelocationCandidate>;

struct PatchRun {
    std::vector<const AnalyzedInstruction*> instructions;
    u64 start = 0;
    u64 end = 0;
    u64 length = 0;
};

struct TryPatchResult {
    bool patched;
    u64 length;
};
struct RelocateRunResult {
    u64 offset;
    bool ok;
};

struct StaticPatchCounters;

// The caller holds the module's patch lock.
TryPatchResult TryPatch(u64 address, ModulePatchState& module);
bool TryPatchAt(u64 address);
RelocateRunResult RelocateRun(ModulePatchState& module, const RelocationCandidates& candidates, const PatchRun& run);
void MarkRelocated(const std::vector<const AnalyzedInstruction*>& instructions, const RelocationCandidates& candidates,
                   StaticPatchCounters& counters, ModulePatchState& module);
// True for the assembler's "code is too big": the module's area is full (warned once).
bool ReportTrampolineExhausted(ModulePatchState& module, int assembler_error);

// Guest-code writers of the patcher (at guest addresses, through the image code generator).
void WriteNearJump(ModulePatchState& module, u64 at, u64 target);
void WriteShortJump(ModulePatchState& module, u64 at, u64 target);
void WriteNops(ModulePatchState& module, u64 at, u64 count);

// The fault path, on the faulting thread inside the signal dispatcher.
bool PatchAccessViolationHandler(Signals::ExceptionPointers* pointers, u64 fault_address);
bool PatchIllegalInstructionHandler(Signals::ExceptionPointers* pointers);
// Emulates EXTRQ/INSERTQ register forms in the saved context and steps over them.
bool TryExecuteIllegalInstruction(ucontext_t* context);
// Joins both handlers to the dispatcher (once per process, done by module loading).
void RegisterPatchHandlers();

} // namespace Core
