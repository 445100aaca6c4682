#pragma once
// The runtime's library entries as the fault path names them. Each dispatch entry is noted once,
// when registration first asks for it, with its body and its timed twin, and registration then
// gives it the platform name it is registered under; a fault in host code is named by the entry
// the guest's call instruction went to, or else by the function that call entered (the
// outermost host frame), so the calls themselves pay nothing for it.
#include <cstddef>

#include "orbis/common/types.h"

namespace Core::Signals {

// Notes an entry under its signature text (a static string). `timed` may be 0. Not for use
// inside a signal handler; entries past the table's capacity stay unnamed.
void NoteLibraryEntry(const char* signature, u64 entry, u64 body, u64 timed);

// Gives the noted entry that starts at `entry` the platform name it is registered under (a static
// string). An entry registered under several names keeps none. Not for use inside a signal handler.
void NameLibraryEntry(u64 entry, const char* name);

// The signature of the entry whose entry, body or timed twin starts at `function`, or null.
// Async-signal-safe.
const char* FindLibraryEntryForTest(u64 function);
// The platform name of that entry, or null when it has none (or several). Async-signal-safe.
const char* LibraryEntryNameForTest(u64 function);

// The function's own name from an entry's signature text ("... f = Libraries::Pad::scePadRead]"
// gives "scePadRead", a wrapper "... f = Ns::Wrapper<Ns::posix_close>::wrap]" the wrapped
// "posix_close"); writes at most size - 1 characters and a NUL, returns the length.
std::size_t LibraryCallName(const char* signature, char* out, std::size_t size);

} // namespace Core::Signals
