// The frame path on the machine's Vulkan driver (lavapipe under Xvfb): the renderer made by the
// first frame, guest memory reaching its mirror through the page cycle, and a set-up that fails.
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "../fixture.h"
#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/bridge/renderer_link.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/guest_memory/page_state.h"
#include "gpu/vulkan/pipelines/draw_pipelines.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "orbis/core/platform/interrupts.h"
#include "support/log_capture.h"
#include "support/vulkan/renderer_harness.h"

namespace BridgeTest {
namespace {

using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;
using TestSupport::GuestArea;

// Inside the mirror window of a device with a small sparse address space.
constexpr u64 kBase = 0x260000000;
constexpr u64 kData = kBase + 0x10000;

// The mirror's bytes of [guest, guest + size), copied out on the renderer's queue.
std::vector<u8> ReadMirror(Gpu::Renderer& renderer, u64 guest, u64 size) {
    Gpu::Renderer::Impl& s = renderer.State();
    const VkDevice device = s.queues.device;
    Gpu::Buffer readback;
    s.buffers.CreateBuffer(readback, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "test read-back", false);
    if (readback.buffer == VK_NULL_HANDLE) {
        ADD_FAILURE() << "no read-back buffer";
        return {};
    }
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = s.queues.queueFamily;
    VkCommandPool pool = VK_NULL_HANDLE;
    vkCreateCommandPool(device, &poolInfo, nullptr, &pool);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &alloc, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    const VkBufferCopy region{guest - s.mirror.mirrorBase, 0, size};
    vkCmdCopyBuffer(cmd, s.mirror.mirrorBuffer, readback.buffer, 1, &region);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
        std::lock_guard lock(*s.queues.queueMutex);
        EXPECT_EQ(vkQueueSubmit(s.queues.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        vkQueueWaitIdle(s.queues.queue);
    }
    std::vector<u8> out(size);
    std::memcpy(out.data(), readback.mapped, size);
    vkDestroyCommandPool(device, pool, nullptr);
    s.buffers.DestroyBuffer(readback);
    return out;
}

class OnTheDevice : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        context = TestSupport::SharedVulkan(&why);
        if (context == nullptr) {
            GTEST_SKIP() << why;
        }
        Zeph::GuestMemory::Testing::ClearAll();
        area = std::make_unique<GuestArea>(kBase, 0x20000);
        std::memset(area->ptr(), 0, area->size());
    }
    void TearDown() override {
        area.reset();
        Zeph::GuestMemory::Testing::ClearAll();
    }

    RendererLinkConfig Config(Gpu::SetupStep failAt = Gpu::SetupStep::None) {
        RendererLinkConfig config;
        config.context = [this] { return context; };
        config.inputs.recordingSeats = 1;
        config.inputs.userFolder = dir.path();
        config.failAt = failAt;
        return config;
    }
    // Runs `buffers` as one job on `queue` and waits for it.
    void Frame(GpuJobQueue& queue, std::vector<CommandBuffer> buffers, FrameMemory memory = {}) {
        auto job = std::make_shared<SubmitJob>();
        job->buffers = std::move(buffers);
        job->frameMemory = std::move(memory);
        job->submit = SubmitCounter.fetch_add(1) + 1;
        std::atomic<u32> done{0};
        queue.Push([job, &done] {
            RunFrame(*job);
            done.store(1);
            Host::WakeByAddressAll(&done);
        });
        ASSERT_TRUE(GpuThreadTest::WaitFor(done, [](u32 v) { return v == 1; }));
        EXPECT_GE(LastCapturedSubmit.load(), job->submit);
    }

    Gpu::VulkanContext* context = nullptr;
    std::unique_ptr<GuestArea> area;
    TestSupport::TempDir dir;
};

// A game's frame through the renderer: its memory write and end-of-pipe label reach the game, the
// interrupt reaches the handler, and the bytes the frame wrote are in the mirror after the next
// frame's page cycle.
TEST_F(OnTheDevice, AGamesFrameRunsThroughTheRenderer) {
    RendererLink link(Config());
    RendererBackend backend([&link] { return link.Get(); }, 0);
    GpuJobQueue queue;
    queue.SetBackend(backend);
    queue.Start("bridge GPU");

    std::atomic<u32> interrupts{0};
    static u64 owner = 0x6272696467650000;
    ASSERT_TRUE(Platform::InterruptController::Instance().Register(
        Platform::kInterruptGfxEop, ++owner, [&interrupts](Platform::InterruptId) { interrupts.fetch_add(1); }));

    Stream s;
    s.WriteData(kData, {0xA1A1A1A1, 0xB2B2B2B2}).Eop(kData + 0x40, 2, 2, 0x1122334455667788);
    const CommandBuffer buffer{s.Place(kBase), s.size()};
    Frame(queue, {buffer});
    ASSERT_NE(link.Renderer(), nullptr) << "made by the first frame";
    EXPECT_EQ(area->word(0x10000), 0xA1A1A1A1u);
    EXPECT_EQ(area->qword(0x10040), 0x1122334455667788u);
    EXPECT_EQ(interrupts.load(), 1u);

    // The renderer reads the data page: from now on CPU writes to it are seen.
    ASSERT_TRUE(TrackRendererPages(*link.Renderer(), kData, kData + 0x1000));
    Stream next;
    next.WriteData(kData, {0xC3C3C3C3}).Eop(kData + 0x40, 2, 2, 0x99);
    Frame(queue, {{next.Place(kBase + 0x1000), next.size()}});
    EXPECT_EQ(Zeph::GuestMemory::StateOf(Zeph::GuestMemory::PageState[kData >> 12].load()),
              Zeph::GuestMemory::kDirty)
        << "the packets' writes faulted on the guarded page";
    Frame(queue, {});
    const std::vector<u8> mirror = ReadMirror(*link.Renderer(), kData, 0x48);
    ASSERT_EQ(mirror.size(), 0x48u);
    u32 first = 0;
    u64 label = 0;
    std::memcpy(&first, mirror.data(), 4);
    std::memcpy(&label, mirror.data() + 0x40, 8);
    EXPECT_EQ(first, 0xC3C3C3C3u);
    EXPECT_EQ(label, 0x99u);
    EXPECT_EQ(interrupts.load(), 2u);
    queue.Stop();
}

// The renderer is made with the link's pipeline side, attached to it, whose look-ahead gives a
// colour target the texture side's format.
TEST_F(OnTheDevice, TheRendererGetsThePipelineSideWithTheTextureSidesColourFormats) {
    RendererLink link(Config());
    ASSERT_NE(link.Get(), nullptr);
    Gpu::Renderer::Impl& s = link.Renderer()->State();
    Gpu::PipelineSide* side = link.Pipelines();
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(s.inputs.pipelines, side);
    EXPECT_EQ(side->Attached(), &s);
    ASSERT_TRUE(side->lookahead.colorFormat);
    // CB_COLORn_INFO: format in bits 6:2, number type in 10:8.
    struct Case {
        u32 info;
        VkFormat expected;
    } cases[] = {
        {10u << 2 | 0u << 8, VK_FORMAT_R8G8B8A8_UNORM},
        {10u << 2 | 6u << 8, VK_FORMAT_R8G8B8A8_SRGB},
        {12u << 2 | 7u << 8, VK_FORMAT_R16G16B16A16_SFLOAT},
        {0, VK_FORMAT_UNDEFINED}, // no target
    };
    for (const Case& c : cases) {
        EXPECT_EQ(side->lookahead.colorFormat(c.info), static_cast<u32>(c.expected)) << std::hex << c.info;
    }
}

// Presentation is shown the renderer's targets once it exists, and nothing once it is gone.
TEST_F(OnTheDevice, TheRendererIsShownToPresentationWhileItLives) {
    std::vector<Gpu::Renderer*> shown;
    {
        RendererLinkConfig config = Config();
        config.showTargets = [&shown](Gpu::Renderer* r) { shown.push_back(r); };
        RendererLink link(std::move(config));
        ASSERT_NE(link.Get(), nullptr);
        link.Get();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], link.Renderer());
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1], nullptr);
    // A link whose set-up failed never shows anything.
    shown.clear();
    {
        RendererLinkConfig config = Config(Gpu::SetupStep::Mirror);
        config.showTargets = [&shown](Gpu::Renderer* r) { shown.push_back(r); };
        RendererLink link(std::move(config));
        EXPECT_EQ(link.Get(), nullptr);
    }
    EXPECT_TRUE(shown.empty());
}

// A set-up that fails is logged once and not tried again; the game's frames complete without a
// renderer, labels and all.
TEST_F(OnTheDevice, AFailedSetUpLeavesTheGpuNullForGood) {
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    RendererLink link(Config(Gpu::SetupStep::Mirror));
    RendererBackend backend([&link] { return link.Get(); }, 0);
    GpuJobQueue queue;
    queue.SetBackend(backend);
    queue.Start("bridge GPU");
    for (u64 i = 0; i < 3; ++i) {
        Stream s;
        s.Eop(kData + 8 * i, 2, 0, 100 + i);
        Frame(queue, {{s.Place(kBase + 0x1000 * i), s.size()}});
        EXPECT_EQ(area->qword(0x10000 + 8 * i), 100 + i);
    }
    queue.Stop();
    EXPECT_TRUE(link.Failed());
    EXPECT_EQ(link.Renderer(), nullptr);
    u32 lines = 0;
    for (const std::string& line : log.TakeLines()) {
        lines += line.find("; the GPU stays null") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);
}

// Only the settings that ask for SMAA say it is unavailable, once per renderer.
TEST_F(OnTheDevice, SmaaSettingsWithoutItsResourcesLogOneLine) {
    struct Case {
        u32 antiAliasing;
        u32 lines;
    } cases[] = {{0, 0}, {2, 0}, {3, 1}, {4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.antiAliasing);
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        RendererLinkConfig config = Config();
        config.antiAliasing = c.antiAliasing;
        config.anisotropy = 4.0f;
        RendererLink link(std::move(config));
        ASSERT_NE(link.Get(), nullptr);
        ASSERT_EQ(link.Get(), link.Get());
        Gpu::Renderer::Impl& s = link.Renderer()->State();
        EXPECT_FALSE(s.frontEnd.smaaAvailable);
        EXPECT_LE(s.frontEnd.maxAnisotropy, 4.0f);
        EXPECT_TRUE(s.frontEnd.trackPages && s.frontEnd.guestWrite);
        u32 lines = 0;
        for (const std::string& line : log.TakeLines()) {
            lines += line == kSmaaUnavailableLine ? 1 : 0;
        }
        EXPECT_EQ(lines, c.lines);
    }
}

} // namespace
} // namespace BridgeTest
