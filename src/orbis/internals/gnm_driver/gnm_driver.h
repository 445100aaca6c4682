#pragma once
// The graphics-driver library: the GPU's end-of-pipe interrupt reaches the game's event queues
// through the handlers registered here.
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Libraries::GnmDriver {

// Registers event queue `eq` for interrupt `id`: the queue's graphics-core event {ident id,
// data id} triggers whenever the interrupt is raised. 0x80020009 for an unknown queue,
// 0x80020016 when the interrupt cannot be registered (id above 64, or registered already).
s32 AddEqEvent(s64 eq, u64 id, void* udata);

std::span<const Core::HleBody> HleBodies();

} // namespace Libraries::GnmDriver
