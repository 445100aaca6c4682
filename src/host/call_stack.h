#pragma once
// The calling thread's return addresses and the loaded module that holds a code address.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Host {

// Up to `max` return addresses of the calling thread, the innermost `skip` frames (beyond this
// function's own) left out. Returns how many were stored.
std::size_t CaptureReturnAddresses(void** out, std::size_t max, std::size_t skip);

struct ModuleOfAddress {
    std::string fileName; // last path component; empty when no module holds the address
    std::uintptr_t base;
};
ModuleOfAddress FindModule(const void* address);

// The name given to the calling thread, or empty when it runs under the name it inherited from
// the process.
std::string CurrentThreadDescription();

} // namespace Host
