/*
 * Gives each test a newly created video-out driver and destroys it afterwards. SetUp first
 * replaces the handle table, starts the kernel timer and makes sure a TSC clock exists, then
 * registers the library's bodies and creates the driver. Tests take typed function pointers from
 * Entry and use the queue helpers to receive events. The resolver belongs to the fixture object,
 * whereas the handle table, timer and clock are reached through global accessors.
 */
#pragma once
#include <chrono>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/kernel/equeue/equeue.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"
#include "orbis/internals/videoout/video_out.h"

namespace VideoOutTest {

using namespace Libraries::VideoOut;
using Libraries::Kernel::OrbisKernelEvent;

// This is 120 seconds, and only an upper bound: a wait whose event arrives returns without using
// it up.
constexpr u32 kWaitGenerouslyUs = 120'000'000;

// The library registered into a resolver of its own and entered through the dispatch entries
// found by NID, as the game reaches it.
class VideoOut : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Core::FileSys::CreateHandleTableForTest();
        // Takes three handles from the new table first, so that handles created later in the test
        // are not these.
        for (int i = 0; i < 3; ++i) {
            Core::FileSys::GetHandleTable().CreateHandle();
        }
        Libraries::Kernel::KernelTimer::Instance().Start();
        // Calibrates only if there is no clock yet, so a clock set up by an earlier test in the
        // same process is kept.
        if (Libraries::Kernel::GetTscClock() == nullptr) {
            Libraries::Kernel::CalibrateTscClockForTest();
        }
        Core::RegisterHleBodies(&resolver_, HleBodies());
        CreateVideoOutDriver(Config());
    }
    void TearDown() override {
        DestroyVideoOutDriver();
        // Replaces the table once the driver is gone, which drops the handles the test left in it.
        Core::FileSys::CreateHandleTableForTest();
    }
    // SetUp calls this rather than a constructor, so an override in a derived fixture takes
    // effect.
    virtual VideoOutConfig Config() { return VideoOutConfig{}; }

    // Only the type of f is used; the address comes from the resolver. A missing name records a
    // test failure and yields null.
    template <auto f>
    auto Entry(const char* name) {
        Core::Loader::SymbolRecord key;
        key.nid = Core::Loader::NidOfSymbolName(name);
        key.library = "libSceVideoOut";
        key.module = "libSceVideoOut";
        const auto found = resolver_.FindSymbolForTest(key);
        EXPECT_TRUE(found) << name;
        return found ? reinterpret_cast<decltype(f)>(found->address) : nullptr;
    }

    Libraries::Kernel::SceKernelEqueue NewQueue() {
        Libraries::Kernel::SceKernelEqueue eq = -1;
        EXPECT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&eq, "videoout"), 0);
        return eq;
    }
    // Waits for one event with a generous bound; the count is 0 when none came.
    static s32 WaitEvent(Libraries::Kernel::SceKernelEqueue eq, OrbisKernelEvent* ev) {
        s32 count = 0;
        // The call takes a pointer, so each wait passes its own copy of the constant.
        u32 timeout = kWaitGenerouslyUs;
        EXPECT_EQ(Libraries::Kernel::sceKernelWaitEqueue(eq, ev, 1, &count, &timeout), 0);
        return count;
    }

    static OrbisVideoOutBufferAttribute Attribute(u32 format = kPixelFormatA8R8G8B8Srgb) {
        OrbisVideoOutBufferAttribute a{};
        sceVideoOutSetBufferAttribute(&a, format, 1, 0, 1280, 720, 1280);
        return a;
    }

    Core::Loader::SymbolsResolver resolver_;
};

} // namespace VideoOutTest
