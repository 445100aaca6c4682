#pragma once
// Per-thread trapping of system calls: calls made from code outside one exempt address range do
// not reach the kernel but raise SIGSYS on the calling thread.
#include <cstdint>

namespace Host {

// Switches trapping on for the calling thread, exempting [start, start + length). Returns false
// when the host refuses (kernels without syscall user dispatch); nothing changes then.
bool TrapSystemCallsOutside(std::uint64_t start, std::uint64_t length);
// Switches it off again for the calling thread.
void StopTrappingSystemCalls();

} // namespace Host
