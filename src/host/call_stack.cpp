/*
 * Describes where a thread is running, using glibc's backtrace, the dynamic loader and the
 * kernel's thread names.
 */
#include "host/call_stack.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fstream>
#include <vector>

#include "host/thread.h"

namespace Host {

std::size_t CaptureReturnAddresses(void** out, std::size_t max, std::size_t skip) {
    // One extra slot holds this function's own frame: with max 16 and skip 2, 19 frames are
    // requested and copying starts at index 3.
    std::vector<void*> frames(max + skip + 1);
    const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    std::size_t stored = 0;
    for (int i = static_cast<int>(skip) + 1; i < n && stored < max; ++i) {
        out[stored++] = frames[static_cast<std::size_t>(i)];
    }
    return stored;
}

ModuleOfAddress FindModule(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {{}, 0};
    }
    std::string path = info.dli_fname;
    const std::size_t slash = path.find_last_of('/');
    return {slash == std::string::npos ? path : path.substr(slash + 1),
            reinterpret_cast<std::uintptr_t>(info.dli_fbase)};
}

std::string CurrentThreadDescription() {
    // Read once and kept, so later calls compare against the process name as it was at the first
    // call.
    static const std::string process_name = [] {
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }();
    std::string name = GetCurrentThreadOsName();
    return name == process_name ? std::string() : name;
}

} // namespace Host
