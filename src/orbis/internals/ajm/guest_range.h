#pragma once
// Which guest ranges a batch may read and write. Batches name buffers anywhere in the guest's
// address space; each one is checked here before it is touched, so a bad address fails the batch
// instead of faulting the worker.
#include "orbis/common/types.h"

namespace Libraries::Ajm {

using GuestRangeCheck = bool (*)(u64 address, u64 size, bool write);

// The start-up sets the memory manager's check; without one every range but a null address is
// accepted (host-only tests, whose buffers are host memory).
void SetGuestRangeCheck(GuestRangeCheck check);
bool GuestRangeOk(u64 address, u64 size, bool write);

// Mapped areas of the guest memory manager, readable (and writable for `write`) all along.
bool MemoryManagerRangeCheck(u64 address, u64 size, bool write);

} // namespace Libraries::Ajm
