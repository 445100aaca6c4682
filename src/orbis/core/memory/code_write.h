#pragma once
// The runtime's own writes into guest memory the guest may not write: a linked module's code and
// read-only data (the patcher's rewrites on the fault path, late relocations, the game patches).
// Each writer opens only the pages it writes, for as long as it writes them, so a store of the
// guest's own there still faults as on the platform.
#include "orbis/common/types.h"

namespace Core {

class CodeWriteWindow {
public:
    // Gives host write access to the pages of [address, address + size) whose host protection
    // lacks it, keeping their read and execute access, so other threads go on running the code.
    // Windows take turns across threads; on one thread they nest (a fault handler's window
    // inside another's). Memory the memory manager does not hold is left as it is.
    // Async-signal-safe as far as the fault path needs: no allocation.
    CodeWriteWindow(u64 address, u64 size);
    // Gives the opened pages their protection back.
    ~CodeWriteWindow();
    CodeWriteWindow(const CodeWriteWindow&) = delete;
    CodeWriteWindow& operator=(const CodeWriteWindow&) = delete;

    // False when a page could not be opened: nothing of the range may be written then.
    bool IsOpen() const { return open_; }

private:
    u32 first_run_ = 0;
    bool open_ = true;
};

// Writes `size` bytes into guest memory whatever its protection: through the memory's backing
// where it has one, else through a window. False when the range is not guest memory that can be
// written either way (nothing of it then changed, except through a backing that ends early).
bool WriteGuestCode(u64 address, const void* bytes, u64 size);

} // namespace Core
