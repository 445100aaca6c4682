// The probe hash program on the machine's Vulkan driver against its CPU twin.
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/frame/probe_hash.h"
#include "gpu/vulkan/frame/probes.h"
#include "gpu/vulkan/renderer/setup.h"
#include "support/vulkan/image_access.h"
#include "support/vulkan/renderer_harness.h"

namespace {

// Builds a renderer for each test on a Vulkan context shared with other tests. The fixture keeps a
// plain pointer to that context and does not destroy it.
class ProbeHashOnTheDevice : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = TestSupport::SharedVulkan(&why_);
        if (context_ == nullptr) {
            // Skipping in SetUp also keeps the test body from running, so HashOnDevice can rely on
            // renderer_ being there.
            GTEST_SKIP() << why_;
        }
        Gpu::SetupInputs in;
        in.recordingSeats = 1;
        renderer_ = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer_, nullptr);
    }

    // The slot's " c ... h ..." text for `bytes` hashed on the device.
    std::string HashOnDevice(const std::vector<u8>& bytes) {
        Gpu::Renderer::Impl& s = renderer_->State();
        std::string error;
        const VkPipeline pipeline = Gpu::BuildProbeHash(s, error);
        EXPECT_NE(pipeline, VK_NULL_HANDLE) << error;
        const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        Gpu::Buffer source, slot;
        // Room past the bytes, as the scratch buffer has: the last word is read whole.
        s.buffers.CreateBuffer(source, (bytes.size() + 4) & ~u64{3}, usage, true, "probe_scratch", false);
        // Two slots, with the result sent to the second, so a program that ignored its output
        // offset would be caught.
        s.buffers.CreateBuffer(slot, 2 * Gpu::kProbeSlotBytes, usage, true, "?", false);
        EXPECT_NE(source.mapped, nullptr);
        EXPECT_NE(slot.mapped, nullptr);
        std::string text;
        // The expectations above do not stop the function. On a failure this branch is passed
        // over, the text stays empty and the cleanup below still runs.
        if (pipeline != VK_NULL_HANDLE && source.mapped != nullptr && slot.mapped != nullptr) {
            // Fills the room past the input with non-zero bytes. With 17 bytes in a 20-byte
            // buffer, three 0xEE bytes share the last word, and the hash is wrong unless they are
            // masked off.
            std::memset(source.mapped, 0xEE, source.size);
            std::memcpy(source.mapped, bytes.data(), bytes.size());
            // A result that was not written would read as 0x55555555, which fails the check that
            // the fourth word is zero.
            std::memset(slot.mapped, 0x55, slot.size);
            // The mapped slot is read straight afterwards, which relies on the work having
            // finished when RunOnQueue returns.
            EXPECT_TRUE(TestSupport::RunOnQueue(s, [&](VkCommandBuffer cmd) {
                Gpu::RecordProbeHash(s, cmd, pipeline, slot.buffer, Gpu::kProbeSlotBytes, slot.address, source.address,
                                     static_cast<u32>(bytes.size()));
            }));
            u32 h[4];
            std::memcpy(h, static_cast<const u8*>(slot.mapped) + Gpu::kProbeSlotBytes, 16);
            EXPECT_EQ(h[3], 0u);
            // The third word is printed as `c` and the first two as `h`. OnCpu must use the same
            // layout, because the tests compare the strings.
            text = fmt::format(" c {:08x} h {:08x}{:08x}", h[2], h[0], h[1]);
        }
        s.buffers.DestroyBuffer(source);
        s.buffers.DestroyBuffer(slot);
        if (pipeline != VK_NULL_HANDLE) {
            // The pipeline is built anew by each call, so it is destroyed here and not kept with
            // the renderer.
            vkDestroyPipeline(s.queues.device, pipeline, nullptr);
        }
        return text;
    }

    static std::string OnCpu(const std::vector<u8>& bytes) {
        const auto h = Gpu::ProbeHashCpuForTest(bytes);
        return fmt::format(" c {:08x} h {:08x}{:08x}", h[2], h[0], h[1]);
    }

    Gpu::VulkanContext* context_ = nullptr;
    std::string why_;
    std::unique_ptr<Gpu::Renderer> renderer_;
};

TEST_F(ProbeHashOnTheDevice, MatchesTheCpuReference) {
    // A fixed value, also expected of the CPU version in its own test, so the two cannot drift
    // together unnoticed.
    EXPECT_EQ(HashOnDevice({1, 0, 0, 0}), " c 00000001 h 69b990834e6d7bae");
    std::vector<u8> seventeen(17);
    for (u32 i = 0; i < 17; ++i) seventeen[i] = static_cast<u8>(0xA0 + i);
    EXPECT_EQ(HashOnDevice(seventeen), OnCpu(seventeen)) << "five words, the last masked";
    // A whole 1,280 x 720 RGBA8 target: 3,600 work groups.
    std::vector<u8> target(1280 * 720 * 4);
    // A fixed seed gives the same 3,686,400 bytes on each run, so a mismatch can be repeated.
    std::mt19937 random(7);
    for (u8& b : target) b = static_cast<u8>(random());
    EXPECT_EQ(HashOnDevice(target), OnCpu(target));
}

} // namespace
