#pragma once
// Which guest ranges a command stream may read or write. Packet addresses come from the game, so
// every one is checked against the guest's own areas before the GPU thread touches it; memory the
// runtime itself owns is never reachable through a packet.
#include "orbis/common/types.h"

namespace Zeph::GpuThread {

struct GuestAccess {
    // True when every byte of [addr, addr + len) may be read (written); true for len 0.
    bool (*readable)(u64 addr, u64 len);
    bool (*writable)(u64 addr, u64 len);
};

// The guest areas of the memory manager: committed, with the guest's read (write) right.
const GuestAccess& GuestMemoryAccess();

} // namespace Zeph::GpuThread
