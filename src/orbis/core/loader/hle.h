#pragma once
// Registration of re-implemented library functions and their dispatch entries. Every exported
// body `f` is reached through Core::HostCallWrapperImpl<&f>::Call, which tests the thread's
// host-call-timing flag and the caller's stack alignment (not for a leaf body, kLeafBody) and
// continues in `f` or in its timed twin.
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/cpu_flags.h"
#include "orbis/common/errno.h"
#include "orbis/common/log.h"
#include "orbis/common/types.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/core/signals/library_call.h"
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

namespace Detail {
// Whether the entry must go the cold way: the thread's timing flag is set, or the caller broke
// the convention's rule that the stack pointer before the call (the entry's canonical frame
// address) is a multiple of 16. The compiler takes that rule for granted, so the address is
// hidden from it before its low bits are looked at. Two tests: merged into one they cost a
// trivial call more than the second branch does.
[[gnu::always_inline]] inline bool EntryNeedsTwin() {
    if (HostCallTimingEnabled()) {
        return true;
    }
    u64 cfa = reinterpret_cast<u64>(__builtin_dwarf_cfa());
    asm("" : "+r"(cfa));
    return (cfa & 15) != 0;
}
} // namespace Detail

// A body whose fast path calls nothing and touches no stack, and whose other paths leave it through
// a function that realigns the stack itself (gnu::force_align_arg_pointer): its entry tests the
// timing flag only, since no host code can run on the guest's stack as it came. Declared true
// beside the entry's extern declaration, so that every file that names the entry sees it.
template <auto f>
inline constexpr bool kLeafBody = false;

// The members are defined outside the class, so that a library can make a hot call's entry in
// the file of its body, where the compiler can put the body into the entry (no jump between the
// two): an explicit instantiation there, and an extern one where the entry is registered.
template <typename R, typename... Args, R (*f)(Args...)>
struct HostCallWrapperImpl<f> {
    // Out of line and cold: inlined, its timer scope would make the entry keep a frame and save
    // every argument on the fast path too. The entry also comes here when the guest called with
    // a misaligned stack: the prologue realigns it (the arguments on the stack are reached
    // through the old one), so the body and the host library functions under it never run on a
    // stack that breaks the convention. Only a set timing flag opens the timer.
    [[gnu::noinline, gnu::cold, gnu::force_align_arg_pointer]] static R Timed(Args... args);
    // The dispatch entry: a test of the timing flag and one of the stack alignment, and a tail
    // call either way. Made beside its body, it can take the body in.
    ZEPH_SIBLING_CALLS static R Call(Args... args);
};

template <typename R, typename... Args, R (*f)(Args...)>
R HostCallWrapperImpl<f>::Timed(Args... args) {
    if (HostCallTimingEnabled()) {
        HostCallTimer timer(__PRETTY_FUNCTION__);
        return f(args...);
    }
    return f(args...);
}

template <typename R, typename... Args, R (*f)(Args...)>
R HostCallWrapperImpl<f>::Call(Args... args) {
    // A guest that left the direction flag set would have the host's copies run backwards.
    Host::ClearDirectionFlag();
    if constexpr (kLeafBody<f>) {
        if (HostCallTimingEnabled()) [[unlikely]] {
            return Timed(args...);
        }
    } else if (Detail::EntryNeedsTwin()) [[unlikely]] {
        return Timed(args...);
    }
    return f(args...);
}

template <typename T>
struct IsCVariadic : std::false_type {};
template <typename R, typename... Args>
struct IsCVariadic<R (*)(Args..., ...)> : std::true_type {};

// Address of the dispatch entry of `f`, as registered. A variadic body cannot be forwarded with
// its stack arguments, so it is its own dispatch entry and runs its timed twin itself
// (VariadicCallTimer).
// Each entry is noted once for the fault path, which names a fault by the function entered.
template <auto f>
u64 HleEntry() {
    if constexpr (IsCVariadic<decltype(f)>::value) {
        static const bool noted =
            (Signals::NoteLibraryEntry(__PRETTY_FUNCTION__, reinterpret_cast<u64>(f), reinterpret_cast<u64>(f), 0),
             true);
        (void)noted;
        return reinterpret_cast<u64>(f);
    } else {
        using Wrapper = HostCallWrapperImpl<f>;
        static const bool noted = (Signals::NoteLibraryEntry(__PRETTY_FUNCTION__, reinterpret_cast<u64>(&Wrapper::Call),
                                                             reinterpret_cast<u64>(f),
                                                             reinterpret_cast<u64>(&Wrapper::Timed)),
                                   true);
        (void)noted;
        return reinterpret_cast<u64>(&Wrapper::Call);
    }
}

// The timed twin of a variadic body: the body runs its work inside this scope, which times it
// only while the thread's host-call-timing flag is set.
class VariadicCallTimer {
public:
    explicit VariadicCallTimer(const char* name) {
        Host::ClearDirectionFlag();
        if (HostCallTimingEnabled()) [[unlikely]] {
            timer_.emplace(name);
        }
    }

private:
    std::optional<HostCallTimer> timer_;
};

// The body of a library function that has no behaviour: "(STUBBED) called" at error level in the
// library's log class, and 0. One instance per class serves every such function of a library.
template <Common::Log::Class cls>
s32 StubbedFunction() {
    if (Common::Log::Enabled(cls, Common::Log::Level::Error)) {
        Common::Log::WriteMessage(cls, Common::Log::Level::Error, "(STUBBED) called");
    }
    return 0;
}

// A body bound to its row of the registration table by library and platform symbol name. The
// libraries' lists are generated from their tables' rows.
struct HleBody {
    const char* library;
    const char* name;
    u64 address; // dispatch entry, or the object itself
    Loader::SymbolType type = Loader::SymbolType::Function;
};

// What a generated table finds for a stub row's name when the library has no function of that
// name; any other answer means a body exists that its row leaves out.
struct HleNoBody {};
template <typename T>
inline constexpr bool IsHleNoBody = std::is_same_v<std::remove_cv_t<T>, HleNoBody>;

// Bodies by (library, symbol name), built once per registration; the first body given for a
// pair wins.
class HleBodyIndex {
public:
    explicit HleBodyIndex(std::span<const std::span<const HleBody>> lists);
    const HleBody* Find(std::string_view library, std::string_view name) const;

private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const;
    };
    std::unordered_map<std::pair<std::string_view, std::string_view>, const HleBody*, PairHash> bodies_;
};

// Registers the table rows of `library` that have a body, in table order; rows without one stay
// unresolved.
void RegisterHleTableLibrary(Loader::SymbolsResolver* resolver, const char* library, const HleBodyIndex& bodies);
void RegisterHleTableLibrary(Loader::SymbolsResolver* resolver, const char* library,
                             const std::vector<std::span<const HleBody>>& bodies);
// Registers the bodies in the order given (a generated list is in its table's order); a pair given
// twice registers once, a pair without a row not at all.
void RegisterHleBodies(Loader::SymbolsResolver* resolver, std::span<const HleBody> bodies);

// One step of the start-up's registration: enters functions or starts a service they need. The
// start-up decides the steps and their order.
using HleRegistrar = std::function<void(Loader::SymbolsResolver* resolver)>;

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

// Runs the registration steps in order.
void RegisterHleLibraries(Core::Loader::SymbolsResolver* resolver, std::span<const Core::HleRegistrar> registrars);
