#pragma once
// The kernel as the synchronisation tests meet it: one guest memory and kernel registration for
// the whole binary (the thread registry lives in guest memory), the calls found by NID, and
// guest threads that run a host function so that a test can drive waits from both sides.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <gtest/gtest.h>

#include "orbis/common/errno.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "support/registered_entry.h"
#include "support/guest_runtime/guest_runtime.h"

namespace SyncTest {

using Libraries::Kernel::Pthread;

inline Core::Linker* Kernel() {
    static Core::Linker* linker = TestSupport::StartGuestRuntime();
    return linker;
}

// A registered function as the game reaches it, by platform name.
template <typename F>
F* Entry(const char* name, const char* library = "libkernel") {
    F* entry = TestSupport::RegisteredEntry<F>(Kernel()->HleSymbols(), name, library, "libkernel");
    EXPECT_NE(entry, nullptr) << name << " in " << library;
    return entry;
}

// The platform code of an errno result: 0 stays 0.
constexpr s32 Sce(s32 e) { return e == 0 ? 0 : Libraries::Kernel::ErrnoToSceKernelError(e); }

// The hang guard of every wait a test expects to end: only a fault outlasts it.
constexpr auto kHangGuard = std::chrono::seconds(120);
// The same in the microseconds a guest time-out takes.
constexpr u32 kHangGuardUs = 120'000'000;

// Polls `done` until it holds or the hang guard passes; false when it never held.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A guest thread running `body`; joined by Join or the destructor.
class GuestThread {
public:
    explicit GuestThread(std::function<void()> body, const char* name = "SyncTest") : body_(std::move(body)) {
        Kernel();
        EXPECT_EQ(Libraries::Kernel::posix_pthread_create_name_np(&thread_, nullptr, &Run, this, name), 0);
    }
    ~GuestThread() { Join(); }
    GuestThread(const GuestThread&) = delete;
    GuestThread& operator=(const GuestThread&) = delete;

    // The thread's exit value (1 for a cancelled thread, null when the body returned).
    void* Join() {
        void* value = nullptr;
        if (thread_ != nullptr) {
            EXPECT_EQ(Libraries::Kernel::posix_pthread_join(thread_, &value), 0);
            thread_ = nullptr;
        }
        return value;
    }
    Pthread* Handle() const { return thread_; }
    bool Finished() const { return finished_.load(); }

private:
    static void* Run(void* arg) {
        auto* self = static_cast<GuestThread*>(arg);
        self->body_();
        self->finished_.store(true);
        return nullptr;
    }

    std::function<void()> body_;
    Pthread* thread_ = nullptr;
    std::atomic<bool> finished_{false};
};

// True once the guest thread is queued on some wait channel (a condition variable or sleep).
inline bool Queued(const Pthread* t) { return __atomic_load_n(&t->wait_channel, __ATOMIC_ACQUIRE) != nullptr; }

} // namespace SyncTest
