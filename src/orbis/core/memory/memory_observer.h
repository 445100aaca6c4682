#pragma once
// The one listener that learns of every change to guest mappings: the GPU side keeps copies of
// guest memory and must drop or re-check them when the memory under them changes.
#include "orbis/common/types.h"

namespace Zeph {

class MemoryObserver {
public:
    virtual ~MemoryObserver() = default;
    // A backed piece of a range was mapped or unmapped on the host.
    virtual void OnBackingChanged(u64 addr, u64 size) = 0;
    // A mapping request completed.
    virtual void OnMapped(u64 addr, u64 size) = 0;
    // A mapping, an unmapping or a release is about to change the range.
    virtual void OnBeforeChange(u64 addr, u64 size) = 0;
    // After a protection change (host_wrote false), or when host code writes or has written into
    // the range through its guest addresses (host_wrote true).
    virtual void OnChanged(u64 addr, u64 size, bool host_wrote) = 0;
};

} // namespace Zeph
