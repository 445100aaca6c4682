#pragma once
// Small pieces of machine code in guest areas near the executable, reached from patched sites by
// rel32 branches: polite replacements for the game's busy waits and lock loops, the motion-sound
// operands above 60 frames per second, and the power-up menu's call.
#include <vector>

#include "game/patches/memory_patch.h"
#include "orbis/common/types.h"

namespace Core {
class MemoryManager;
}

namespace Zeph::Patches {

// "zeph motion sound" (above 60 fps): f32 compare constant at 0, four f32 scales at 16; null
// while not mapped.
extern u8* MotionSoundArea;

// Appends {rva, expected, E8 rel32 to stub, NOP padding}; throws "Spin wait stub out of rel32
// range" when the stub is out of reach.
void MakeStubCallPatch(std::vector<MemoryPatch>& list, u64 rva, std::vector<u8>&& expected, u64 stub);

// Maps the motion-sound (fps above 60) and spin-wait areas, writes their code and appends the
// records of their sites and of the job queue to `list`. Throws the areas' messages.
void InstallCodeStubs(Core::MemoryManager& memory, std::vector<MemoryPatch>& list, s32 fps);

// Maps "zeph power-up menu", points it at `target` and appends the record that re-aims the game's
// call at rva 0x15598d to it.
void InstallPowerUpMenuStub(Core::MemoryManager& memory, std::vector<MemoryPatch>& list, u64 target);

// The generated pieces, for tests: the register-saving wrapper of a host routine, and the wait and
// lock stubs as they are laid out at `at` with their wrapper at `wrapper`.
std::vector<u8> RegisterSavingWrapper(u64 routine);
std::vector<u8> WaitStub(u32 kind, u64 at, u64 wrapper);
std::vector<u8> LockStub(u32 site, u64 at, u64 wrapper);

// The sites of the stubs' records with their expected bytes.
void AppendStubSites(std::vector<CheckedSite>& out);

// Host routines entered from generated code (System V).
void WaitForFlag(const u32* word, u32 wanted);
u64 AcquireSpinLock(u64* word);
u64 AcquireJobQueueLock();
u64 StoreAndWake(s32 value);

} // namespace Zeph::Patches
