#pragma once
#include <chrono>
#include <future>
#include <thread>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/internals/kernel/equeue/equeue.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"

namespace EqueueTest {

using namespace Libraries::Kernel;

constexpr s32 kEbadf = static_cast<s32>(0x80020009), kEnoent = static_cast<s32>(0x80020002),
              kEinval = static_cast<s32>(0x80020016), kEfault = static_cast<s32>(0x8002000E),
              kEtimedout = static_cast<s32>(0x8002003C), kEnametoolong = static_cast<s32>(0x8002003F);
// The hang guard of every wait a test expects to end: only a fault outlasts it.
constexpr auto kGenerous = std::chrono::seconds(120);
constexpr u32 kGenerousUs = 120'000'000;

struct WaitResult {
    s32 rc = 0;
    s32 count = -1;
    OrbisKernelEvent ev[4]{};
};

class Equeue : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Core::FileSys::CreateHandleTableForTest();
        // The standard descriptors, which the guest cannot close.
        for (int i = 0; i < 3; ++i) {
            Core::FileSys::GetHandleTable().CreateHandle();
        }
        KernelTimer::Instance().Start();
    }
    void TearDown() override { Core::FileSys::CreateHandleTableForTest(); }

    SceKernelEqueue NewQueue(const char* name = "test") {
        SceKernelEqueue eq = -1;
        EXPECT_EQ(sceKernelCreateEqueue(&eq, name), 0);
        return eq;
    }

    static WaitResult Wait(SceKernelEqueue eq, const u32* timeout_us, s32 num = 4) {
        WaitResult r;
        r.rc = sceKernelWaitEqueue(eq, r.ev, num, &r.count, timeout_us);
        return r;
    }
    static WaitResult Poll(SceKernelEqueue eq) {
        const u32 zero = 0;
        return Wait(eq, &zero);
    }
    // A wait on another thread; the test collects it with a generous bound.
    static std::future<WaitResult> WaitAsync(SceKernelEqueue eq, std::optional<u32> timeout_us = std::nullopt) {
        return std::async(std::launch::async, [eq, timeout_us] {
            return Wait(eq, timeout_us ? &*timeout_us : nullptr);
        });
    }
    // True once `count` threads are inside a wait on the queue, false past the hang guard.
    static bool WaitForWaiters(SceKernelEqueue eq, std::size_t count) {
        const auto queue = EventQueueRegistry::Find(static_cast<s32>(eq));
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (queue && queue->WaiterCount() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return queue != nullptr;
    }
    static WaitResult Collect(std::future<WaitResult>& f) {
        EXPECT_EQ(f.wait_for(kGenerous), std::future_status::ready) << "a waiter stayed blocked";
        return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? f.get() : WaitResult{};
    }
};

} // namespace EqueueTest
