#pragma once
// The guest environment of the signal tests, made once per process: guest memory, the linker with
// the kernel's calls, and a compiled guest module whose code faults, spins and handles signals.
#include <functional>
#include <map>
#include <string>

#include "orbis/common/types.h"

namespace SignalsTest {

struct Environment {
    u64 base = 0;
    std::map<std::string, u64> symbols;
    std::string error;

    template <typename F>
    F* Fn(const char* name) const {
        return reinterpret_cast<F*>(base + symbols.at(name));
    }
    template <typename T>
    T& Var(const char* name) const {
        return *reinterpret_cast<T*>(base + symbols.at(name));
    }
};

// The environment; its error is empty when it could be made.
const Environment& Guest();

// Runs `body` on a new guest thread and waits for it.
void RunOnGuestThread(const std::function<void()>& body);

} // namespace SignalsTest
