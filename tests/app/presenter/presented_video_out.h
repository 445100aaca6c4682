#pragma once
// Video out as play mode starts it, with its flips handed to the presenter: the kernel's handle
// table with the three standard descriptors, its timer and clock, the driver with the presenter's
// hooks, port 1 open and `addresses` registered as buffers of one format.
#include <span>

#include "app/presenter/frame_queue.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/kernel/timer/kernel_timer.h"
#include "orbis/internals/videoout/video_out.h"

namespace PresenterTest {

// False when the port cannot be opened or the buffers cannot be registered.
inline bool OpenPresentedVideoOut(u32 pixelFormat, u32 width, u32 height, std::span<const u64> addresses) {
    using namespace Libraries::VideoOut;
    Core::FileSys::CreateHandleTableForTest();
    for (int i = 0; i < 3; ++i) {
        Core::FileSys::GetHandleTable().CreateHandle();
    }
    Libraries::Kernel::KernelTimer::Instance().Start();
    if (Libraries::Kernel::GetTscClock() == nullptr) {
        Libraries::Kernel::InstallTscClockForTest(1'000'000'000);
    }
    VideoOutConfig config;
    config.hooks = Zeph::Presenter::VideoOutHooks();
    CreateVideoOutDriver(config);
    if (sceVideoOutOpen(255, 0, 0, nullptr) != 1) {
        return false;
    }
    OrbisVideoOutBufferAttribute attribute{};
    sceVideoOutSetBufferAttribute(&attribute, pixelFormat, 0, 0, width, height, width);
    return sceVideoOutRegisterBuffers(1, 0, addresses.data(), static_cast<s32>(addresses.size()), &attribute) == 0;
}

} // namespace PresenterTest
