#pragma once
// Generated stubs for imports nothing provides: a call logs once and returns 0 to the game.
#include <atomic>
#include <string>
#include <string_view>

#include "orbis/common/types.h"

namespace Core::Loader {
struct NidNameRow;
}

namespace Core {

struct UnresolvedStub {
    const Loader::NidNameRow* row = nullptr;
    std::string nid; // set only when the name table has no row
    u64 code = 0;    // executable address of the stub
    std::atomic<bool> logged{false};
};

// Called by every stub, before the logged flag is looked at: (symbol name, NID, return address).
// The seam for a run mode that stops at a chosen boundary; what it does is the start-up's.
using StubBoundaryHook = void (*)(std::string_view name, std::string_view nid, u64 return_address);
void SetStubBoundaryHook(StubBoundaryHook hook);

// The stub for `nid`: one per NID, created on first request. Stubs never move or go away.
u64 GetUnresolvedStub(std::string_view nid);

// The common target of the stubs (guest convention: index in rdi, 0 back in rax).
u64 LogUnresolvedStubCall(u64 index);

std::size_t UnresolvedStubCount();

} // namespace Core
