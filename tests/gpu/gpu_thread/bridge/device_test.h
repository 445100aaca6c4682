#pragma once
// The fixture of the bridge's tests on the machine's Vulkan driver: the shared device (or the
// test skipped without one), a cleared guest area at a fixed address, and a folder for the user's
// files.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gpu/gpu_thread/bridge/device_frame.h"
#include "gpu/guest_memory/page_state.h"
#include "support/temp_dir.h"
#include "support/vulkan/renderer_harness.h"

namespace DeviceFrame {

class DeviceTest : public ::testing::Test {
protected:
    DeviceTest(u64 base, u64 size) : base_(base), size_(size) {}

    // A subclass's own set-up runs after this one only when the test was not skipped.
    void SetUp() override {
        std::string why;
        context = TestSupport::SharedVulkan(&why);
        if (context == nullptr) {
            GTEST_SKIP() << why;
        }
        Zeph::GuestMemory::Testing::ClearAllForTest();
        area = std::make_unique<TestSupport::GuestArea>(base_, size_);
        std::memset(area->ptr(), 0, area->size());
    }
    void TearDown() override {
        area.reset();
        Zeph::GuestMemory::Testing::ClearAllForTest();
    }

    // A renderer of one recording seat on the shared device, its user files in `dir`.
    Zeph::GpuThread::RendererLinkConfig LinkConfig() {
        Zeph::GpuThread::RendererLinkConfig config;
        config.context = [this] { return context; };
        config.inputs.recordingSeats = 1;
        config.inputs.userFolder = dir.path();
        return config;
    }

    Gpu::VulkanContext* context = nullptr;
    std::unique_ptr<TestSupport::GuestArea> area;
    TestSupport::TempDir dir;

private:
    u64 base_;
    u64 size_;
};

} // namespace DeviceFrame
