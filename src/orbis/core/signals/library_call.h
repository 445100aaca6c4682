#pragma once
// The library call a guest thread made last, for the fault path. The dispatch entry stores the
// call's name and the guest's return address (two stores to initial-exec TLS); a fault in host
// code whose first caller outside host code is that return address happened inside that call.
#include <cstddef>

#include "orbis/common/types.h"

namespace Core::Signals {

struct LibraryCall {
    const char* name = nullptr; // the entry's signature text: a static string
    u64 return_address = 0;
};

namespace Detail {
extern constinit thread_local LibraryCall t_library_call [[gnu::tls_model("initial-exec")]];
} // namespace Detail

inline void NoteLibraryCall(const char* name, void* return_address) {
    Detail::t_library_call.name = name;
    Detail::t_library_call.return_address = reinterpret_cast<u64>(return_address);
}
inline LibraryCall LastLibraryCall() { return Detail::t_library_call; }

// The function's own name from an entry's signature text ("... f = Libraries::Pad::scePadRead]"
// gives "scePadRead"); writes at most size - 1 characters and a NUL, returns the length.
std::size_t LibraryCallName(const char* signature, char* out, std::size_t size);

} // namespace Core::Signals
