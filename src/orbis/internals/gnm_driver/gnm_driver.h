#pragma once
// The graphics-driver library: command-buffer submission, the ready-made packets it writes into the
// game's command buffers (default state, markers, shader registers), and the handlers through which
// the GPU's end-of-pipe interrupt reaches the game's event queues.
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::GnmDriver {

// Registers event queue `eq` for interrupt `id`: the queue's graphics-core event {ident id,
// data id} triggers whenever the interrupt is raised. 0x80020009 for an unknown queue,
// 0x80020016 when the interrupt cannot be registered (id above 64, or registered already).
s32 AddEqEvent(s64 eq, u64 id, void* udata);

// Whether the game runs in PS4 Pro mode, as the kernel answers it; the default-state block adds the
// Pro registers then. Set by start-up.
void SetNeoMode(bool neo);

std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::GnmDriver
