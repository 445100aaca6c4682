/*
 * Stands in for two game functions whole, a job wait that returns 0 once WaitForFlag does and a
 * dispatch to the game's resource handlers, and holds three values that the installer sets.
 */
#include "game/patches/hooks.h"

#include <atomic>
#include <cstring>

#include "game/patches/code_stubs.h"
#include "game/patches/trampoline.h"

namespace Zeph::Patches {

float TargetFrameRate = 59.94f;
float AspectOffset = 0.0f;

u64 JobSpinWaitHook(const u32* word) {
    WaitForFlag(word, 0);
    return 0;
}

} // namespace Zeph::Patches

namespace Zeph::PromptModels {

bool StartButtonTextFound = false;

u64 RegisterGameResource(const u8* header, const u8* payload) {
    // The game's registration: its handler for the payload's first byte, virtual slot 10.
    const u64 handler = reinterpret_cast<const u64*>(Patches::GameBase + 0x15c47e0)[payload[0]];
    // A first byte without a handler ends here with 0, before a table is read through the null
    // pointer.
    if (handler == 0) {
        return 0;
    }
    const u64 table = *reinterpret_cast<const u64*>(handler);
    using Register = u64 (*)(u64, const u8*, const u8*);
    return reinterpret_cast<Register>(*reinterpret_cast<const u64*>(table + 80))(handler, header, payload);
}

} // namespace Zeph::PromptModels
