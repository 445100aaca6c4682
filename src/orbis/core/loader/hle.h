#pragma once
// Registration of re-implemented library functions and their dispatch entries. Every exported
// body `f` is reached through Core::HostCallWrapperImpl<&f>::Call, which tests the thread's
// host-call-timing flag and continues in `f` or in its timed twin.
#include <span>
#include <vector>

#include "orbis/common/errno.h"
#include "orbis/common/log.h"
#include "orbis/common/types.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/core/thread/host_call_timer.h"

// The dispatch entry must end in a jump, not a call, also where g++ would not turn sibling calls
// on by itself. clang has no per-function optimisation attribute and warns about it.
#if defined(__clang__)
#define ZEPH_SIBLING_CALLS
#else
#define ZEPH_SIBLING_CALLS [[gnu::optimize("optimize-sibling-calls")]]
#endif

namespace Core {

template <auto f>
struct HostCallWrapperImpl;

template <typename R, typename... Args, R (*f)(Args...)>
struct HostCallWrapperImpl<f> {
    static R Timed(Args... args) {
        HostCallTimer timer(__PRETTY_FUNCTION__);
        return f(args...);
    }
    // The dispatch entry: a byte test and a tail call either way.
    ZEPH_SIBLING_CALLS static R Call(Args... args) {
        if (HostCallTimingEnabled()) [[unlikely]] {
            return Timed(args...);
        }
        return f(args...);
    }
};

// Address of the dispatch entry of `f`, as registered.
template <auto f>
u64 HleEntry() {
    return reinterpret_cast<u64>(&HostCallWrapperImpl<f>::Call);
}

// The body of a library function that has no behaviour: "(STUBBED) called" at error level in the
// library's log class, and 0. One instance per class serves every such function of a library.
template <Common::Log::Class cls>
s32 StubbedFunction() {
    if (Common::Log::Enabled(cls, Common::Log::Level::Error)) {
        Common::Log::WriteMessage(cls, Common::Log::Level::Error, "(STUBBED) called");
    }
    return 0;
}

// A body bound to its row of the registration table by platform symbol name.
struct HleBody {
    const char* library;
    const char* name;
    u64 address; // dispatch entry
};

// The pieces of start-up that other subsystems provide; a null member is skipped.
struct HleRegistrars {
    using Registrar = void (*)(Loader::SymbolsResolver* resolver);
    Registrar kernel = nullptr;
    Registrar user_service = nullptr;
    Registrar system_service = nullptr;
    // Bodies of the table's libraries, one list per library that has some; rows without a body
    // stay unresolved.
    std::vector<std::span<const HleBody>> bodies;
    void (*create_game_controllers)() = nullptr; // creates the set when missing, then rescans
    void (*set_app_content_sdk_version)(u32 version) = nullptr;
    // Sampling profiler: block mode and coarse period from ZEPH_TEMP_PROBE.
    void (*start_profiler)(bool block_mode, bool coarse_period) = nullptr;
    void (*start_gpu_thread)() = nullptr;
    void (*start_gpu_written_tracker)() = nullptr;
    void (*create_video_out_driver)() = nullptr;
};

// Profiler modes for a ZEPH_TEMP_PROBE value (null when unset).
struct ProfilerModes {
    bool block_mode;
    bool coarse_period;
};
ProfilerModes ProfilerModesFor(const char* value);

// Registers the table rows of `library` that have a body, in table order.
void RegisterHleTableLibrary(Loader::SymbolsResolver* resolver, const char* library,
                             const std::vector<std::span<const HleBody>>& bodies);

} // namespace Core

namespace Libraries::Kernel {

// For POSIX-style bodies behind sceKernel names: a non-zero error number e becomes 0x80020000 + e.
template <auto f>
struct OrbisWrapperImpl;

template <typename R, typename... Args, R (*f)(Args...)>
struct OrbisWrapperImpl<f> {
    static R wrap(Args... args) {
        const R e = f(args...);
        if (e == 0) {
            return 0;
        }
        return static_cast<R>(ErrnoToSceKernelError(static_cast<s32>(e)));
    }
};

} // namespace Libraries::Kernel

// Enters one record {nid, "", library, version 1, module, type} with `address` into `resolver`.
void RegisterHleFunction(Core::Loader::SymbolsResolver* resolver, const char* nid, const char* library,
                         const char* module, u64 address, Core::Loader::SymbolType type);

// Registers every re-implemented library and starts the services they need, in start-up order.
void RegisterHleLibraries(Core::Loader::SymbolsResolver* resolver, const Core::HleRegistrars& registrars);
