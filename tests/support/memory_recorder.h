#pragma once
// A memory observer that keeps every notification in order, for tests that check what a mapping
// change announced.
#include <ostream>
#include <vector>

#include "orbis/core/memory/memory_observer.h"

namespace TestSupport {

struct MemoryNote {
    char kind; // B before change, K backing changed, M mapped, C changed
    u64 addr;
    u64 size;
    bool operator==(const MemoryNote&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const MemoryNote& n) {
    return o << n.kind << "(" << std::hex << n.addr << ", " << n.size << std::dec << ")";
}

struct MemoryRecorder : Zeph::MemoryObserver {
    std::vector<MemoryNote> notes;
    void OnBackingChanged(u64 a, u64 s) override { notes.push_back({'K', a, s}); }
    void OnMapped(u64 a, u64 s) override { notes.push_back({'M', a, s}); }
    void OnBeforeChange(u64 a, u64 s) override { notes.push_back({'B', a, s}); }
    void OnChanged(u64 a, u64 s, bool) override { notes.push_back({'C', a, s}); }
};

} // namespace TestSupport
