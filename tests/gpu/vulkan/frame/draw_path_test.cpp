// The draw path's first half through the PM4 walk on the machine's Vulkan driver (lavapipe)
// under Xvfb: depth clears folded into the pass or clipped to the scissor, passes shared by
// draws, CPU-region occlusion queries read back into the game's blocks, predication queries that
// never make the GPU wait for a query that was not ended, and the walk recorded into secondaries.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "gpu/gpu_thread/fixture.h"
#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/setup.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using GpuThreadTest::Type3;

// Full register numbers. Pm4::Set picks the packet by range, and tests reach neighbouring
// registers by adding to these, such as the bottom right of a scissor at its TL + 1.
enum : u32 {
    DB_RENDER_CONTROL = 0xA000,
    DB_DEPTH_CLEAR = 0xA00B,
    PA_SC_SCREEN_SCISSOR_TL = 0xA00C,
    DB_Z_INFO = 0xA010,
    DB_Z_WRITE_BASE = 0xA014,
    DB_DEPTH_SIZE = 0xA016,
    PA_SC_WINDOW_SCISSOR_TL = 0xA081,
    CB_TARGET_MASK = 0xA08E,
    PA_SC_GENERIC_SCISSOR_TL = 0xA090,
    PA_SC_VPORT_SCISSOR_0_TL = 0xA094,
    PA_CL_VPORT_XSCALE = 0xA10F,
    SPI_SHADER_COL_FORMAT = 0xA1C5,
    DB_DEPTH_CONTROL = 0xA200,
    CB_COLOR_CONTROL = 0xA202,
    PA_CL_VTE_CNTL = 0xA206,
    CB_COLOR0_BASE = 0xA318,
    VGT_PRIMITIVE_TYPE = 0xC242,
    SPI_SHADER_PGM_LO_PS = 0x2C08,
};
constexpr u32 kSize = 64;
// Bottom right 0x4000 by 0x4000, far past the 64 by 64 targets, so only the target's size limits
// the area.
constexpr u32 kOpen = 0x4000 | 0x4000 << 16;
// Differs from the 1.0 a new depth target starts with, and is exact in binary, so the tests can
// compare for equality.
constexpr f32 kDepthClear = 0.75f;

u32 Bits(f32 v) { return std::bit_cast<u32>(v); }

struct Pm4 {
    // Writes one register with the packet for its range, as an offset from the range's start:
    // 0xA010 becomes opcode 0x69 with offset 0x10. The ranges are tried from the highest down, and
    // a number below 0x2C00 would wrap around.
    Pm4& Set(u32 reg, u32 value) {
        if (reg >= 0xC000) {
            d.insert(d.end(), {Type3(0x79, 2), reg - 0xC000, value});
        } else if (reg >= 0xA000) {
            d.insert(d.end(), {Type3(0x69, 2), reg - 0xA000, value});
        } else {
            d.insert(d.end(), {Type3(0x76, 2), reg - 0x2C00, value});
        }
        return *this;
    }
    Pm4& Draw() {
        d.insert(d.end(), {Type3(0x2D, 2), 3, 2});
        return *this;
    }
    // The tests begin a query with its block's address and end it with that address | 8, which
    // works because blocks are aligned to 16 bytes.
    Pm4& Event(u64 address) {
        d.insert(d.end(), {Type3(0x46, 3), 0x39 | 1u << 8, static_cast<u32>(address), static_cast<u32>(address >> 32)});
        return *this;
    }
    // The second dword takes address bits 32 to 39 beside the flag 0x100; higher bits are dropped.
    Pm4& Predicate(u64 address) {
        d.insert(d.end(), {Type3(0x20, 2), static_cast<u32>(address), static_cast<u32>(address >> 32 & 0xFF) | 0x100});
        return *this;
    }
    std::vector<u32> d;
};

struct Begin {
    VkAttachmentLoadOp depthLoad;
    u32 colourCount;
    bool depth;
};

// A renderer for each test on the shared Vulkan context, with a draw path whose calls are wrapped:
// each wrapper notes its arguments and then calls the driver, so a test can check both what was
// recorded and what the GPU produced.
class DrawPath : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = TestSupport::SharedVulkan(&why_);
        if (context_ == nullptr) {
            // Skipping leaves renderer_ null, and TearDown still runs, which is why it tests for
            // that.
            GTEST_SKIP() << why_;
        }
        Gpu::SetupInputs in;
        in.recordingSeats = 1;
        renderer_ = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer_, nullptr);
        path_ = std::make_unique<Gpu::DrawStatePath>(State());
        // The frame keeps a plain pointer to the test's path, so TearDown has to put the default
        // back before the path is destroyed.
        Frame().drawPath = path_.get();
        // Copied by value before the members are replaced; a wrapper that looked the call up later
        // would find itself.
        const Gpu::PassCalls driver = path_->passCalls;
        path_->passCalls.beginRendering = [this, driver](VkCommandBuffer cmd, const VkRenderingInfo& info) {
            // Without a depth attachment the load operation is noted as MAX_ENUM, which equals no
            // real one.
            begins.push_back({info.pDepthAttachment != nullptr ? info.pDepthAttachment->loadOp
                                                               : VK_ATTACHMENT_LOAD_OP_MAX_ENUM,
                              info.colorAttachmentCount, info.pDepthAttachment != nullptr});
            driver.beginRendering(cmd, info);
        };
        path_->passCalls.clearAttachments = [this, driver](VkCommandBuffer cmd, const VkClearAttachment& a,
                                                           const VkClearRect& r) {
            clears.push_back(r.rect);
            driver.clearAttachments(cmd, a, r);
        };
        const Gpu::QueryCalls queries = path_->queries.calls;
        path_->queries.calls.beginQuery = [this, queries](VkCommandBuffer cmd, VkQueryPool pool, u32 q,
                                                          VkQueryControlFlags flags) {
            queryBegins.push_back(q);
            maxActive = std::max(maxActive, ++active);
            queries.beginQuery(cmd, pool, q, flags);
        };
        // Queries begin through the path's calls but end through the frame's barrier environment,
        // so both have to be wrapped for the active count to balance.
        const auto endQuery = Frame().barrierEnv.calls.endQuery;
        Frame().barrierEnv.calls.endQuery = [this, endQuery](VkCommandBuffer cmd, VkQueryPool pool, u32 q) {
            --active;
            endQuery(cmd, pool, q);
        };
        path_->queries.calls.copyResults = [this, queries](VkCommandBuffer cmd, VkQueryPool pool, u32 first, u32 count,
                                                           VkBuffer b, u64 offset) {
            copies.push_back({first, count});
            queries.copyResults(cmd, pool, first, count, b, offset);
        };
        base_ = State().mirror.mirrorBase;
        // The data is copied out under the lock, so a test can look at it after the callback has
        // returned.
        State().occlusion.queryCallback = [this](u64 guest, const void* data, u64 size) {
            std::lock_guard lock(resultsMutex);
            std::vector<u8> bytes(size);
            std::memcpy(bytes.data(), data, size);
            results.push_back({guest, bytes});
            return u64{0};
        };
    }
    void TearDown() override {
        if (renderer_ != nullptr) {
            // The frame has to be finished before the path it was recorded with goes away.
            Gpu::WaitFrame(State());
            Frame().drawPath = &Frame().defaultPath;
            path_.reset();
        }
    }
    Gpu::Renderer::Impl& State() { return renderer_->State(); }
    Gpu::FrameRecord& Frame() { return Gpu::FrameOf(State()); }
    // Depth, colour, the CPU-region queries and the predication blocks start 1, 2, 3 and 4 MiB
    // above the mirror's base, so they do not overlap.
    u64 DepthAddress() const { return base_ + 0x100000; }
    u64 ColourAddress() const { return base_ + 0x200000; }

    // The registers of a 64 × 64 depth clear to 0.75 without colour, every scissor open.
    Pm4 DepthClear() {
        Pm4 p;
        p.Set(VGT_PRIMITIVE_TYPE, 4).Set(CB_COLOR_CONTROL, 0).Set(PA_CL_VTE_CNTL, 0x3F);
        for (u32 k = 0; k < 4; ++k) {
            // Scale and offset are 32 for both x and y, which maps -1..1 to 0..64, the whole
            // target.
            p.Set(PA_CL_VPORT_XSCALE + k, Bits(32.0f));
        }
        for (u32 tl : {PA_SC_SCREEN_SCISSOR_TL, PA_SC_WINDOW_SCISSOR_TL, PA_SC_GENERIC_SCISSOR_TL,
                       PA_SC_VPORT_SCISSOR_0_TL}) {
            p.Set(tl, 0).Set(tl + 1, kOpen);
        }
        // The base register counts in 256-byte units, so the address must be a multiple of 256.
        p.Set(DB_Z_INFO, 3).Set(DB_Z_WRITE_BASE, static_cast<u32>(DepthAddress() >> 8));
        // Width and height are in tiles of 8 pixels less one: 64 / 8 - 1 = 7 for both, the height
        // shifted up by 11.
        p.Set(DB_DEPTH_SIZE, (kSize / 8 - 1) | (kSize / 8 - 1) << 11).Set(DB_DEPTH_CONTROL, 0);
        p.Set(DB_RENDER_CONTROL, 1).Set(DB_DEPTH_CLEAR, Bits(kDepthClear));
        return p;
    }
    // Colour slot 0 written by a pixel program, no depth clear.
    void ColourDraw(Pm4& p) {
        // Sets only what differs from DepthClear; the viewport, scissors and primitive type come
        // from there, so DepthClear has to precede this in the stream.
        p.Set(CB_COLOR_CONTROL, 1 << 4).Set(DB_RENDER_CONTROL, 0).Set(DB_Z_INFO, 0);
        p.Set(CB_COLOR0_BASE, static_cast<u32>(ColourAddress() >> 8)).Set(CB_COLOR0_BASE + 1, kSize / 8 - 1);
        // The slice size is in units of 64 pixels less one: 64 * 64 / 64 - 1 = 63.
        p.Set(CB_COLOR0_BASE + 2, kSize * kSize / 64 - 1).Set(CB_COLOR0_BASE + 4, 10 << 2).Set(CB_COLOR0_BASE + 5, 0);
        p.Set(SPI_SHADER_COL_FORMAT, 1).Set(CB_TARGET_MASK, 0xF).Set(SPI_SHADER_PGM_LO_PS, 1);
    }
    void Submit(const Pm4& p) {
        // The segment only points into the stream, so the tests keep p alive until Retire returns.
        const Gpu::Segment segment{p.d.data(), p.d.size()};
        renderer_->Submit({&segment, 1}, read_, {}, [] {});
    }
    // Polls until the frame is done, and gives false after 120 seconds or when a lost device was
    // reported. The tests assert it before they look at results.
    bool Retire() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!renderer_->PollFrame()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return !State().deviceLostReported.load();
    }
    bool HasIssue(const std::string& part) {
        std::lock_guard lock(State().reports.issueMutex);
        for (const std::string& issue : State().reports.issues) {
            if (issue.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The depth image's values, row by row.
    std::vector<f32> ReadDepth() {
        // Repeats the address, size, format and scissor of the depth clear, so the lookup finds
        // the target that was drawn to instead of making another.
        Gpu::TargetRequest q;
        q.address = DepthAddress();
        q.width = q.height = kSize;
        q.format = VK_FORMAT_D32_SFLOAT;
        q.depth = true;
        q.screenScissorBr = kOpen;
        Gpu::Target* t = Gpu::FindOrCreateTarget(State(), q);
        if (t == nullptr) {
            // An empty result means no target, so callers check the size before they index.
            return {};
        }
        Gpu::Renderer::Impl& s = State();
        Gpu::Buffer out;
        s.buffers.CreateBuffer(out, kSize * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "read", false);
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = s.renderPool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        vkAllocateCommandBuffers(s.queues.device, &alloc, &cmd);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(cmd, &begin);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
        region.imageExtent = {kSize, kSize, 1};
        // No layout transition is recorded, so this relies on the image already being in the
        // general layout.
        vkCmdCopyImageToBuffer(cmd, t->image.image, VK_IMAGE_LAYOUT_GENERAL, out.buffer, 1, &region);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        {
            // Vulkan wants access to a queue serialised by the caller, and the renderer shares
            // this one.
            std::lock_guard lock(*s.queues.queueMutex);
            vkQueueSubmit(s.queues.queue, 1, &submit, VK_NULL_HANDLE);
            // The command buffer may not be freed while it is pending, so the wait comes first.
            vkQueueWaitIdle(s.queues.queue);
        }
        vkFreeCommandBuffers(s.queues.device, s.renderPool, 1, &cmd);
        std::vector<f32> values(kSize * kSize);
        std::memcpy(values.data(), out.mapped, values.size() * 4);
        s.buffers.DestroyBuffer(out);
        return values;
    }

    Gpu::VulkanContext* context_ = nullptr;
    std::string why_;
    std::unique_ptr<Gpu::Renderer> renderer_;
    std::unique_ptr<Gpu::DrawStatePath> path_;
    // Accepts every address and gives it back as it is, since the command streams are host memory.
    Gpu::CpuRead read_{nullptr, [](void*, const void* guest, u64) { return guest; }};
    u64 base_ = 0;
    std::vector<Begin> begins;
    std::vector<VkRect2D> clears;
    std::vector<u32> queryBegins;
    s32 active = 0; // occlusion queries begun and not ended
    // Not reset between the cases of a test, so the bound of one active query holds over all of
    // them.
    s32 maxActive = 0;
    std::vector<std::pair<u32, u32>> copies;
    std::mutex resultsMutex;
    std::vector<std::pair<u64, std::vector<u8>>> results;
};

TEST_F(DrawPath, AFullCoverDepthClearIsTheLoadOperationOfTheNewPass) {
    Pm4 p = DepthClear();
    p.Draw();
    Submit(p);
    ASSERT_TRUE(Retire());
    // With every scissor open the clear covers the whole target, so it can be folded into the pass
    // and no attachment clear is needed.
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_TRUE(begins[0].depth);
    EXPECT_EQ(begins[0].colourCount, 0u);
    EXPECT_EQ(begins[0].depthLoad, VK_ATTACHMENT_LOAD_OP_CLEAR);
    EXPECT_TRUE(clears.empty());
    EXPECT_EQ(path_->recordedDraws, 1u);
    const std::vector<f32> depth = ReadDepth();
    ASSERT_EQ(depth.size(), kSize * kSize);
    // The first pixel, one in row 32 and the last, so a clear that stopped early would show.
    for (u32 at : {0u, kSize * kSize / 2 + 7, kSize * kSize - 1}) {
        EXPECT_EQ(depth[at], kDepthClear) << at;
    }
}

TEST_F(DrawPath, APartialScissorClearsOnlyTheClippedRectangle) {
    Pm4 p = DepthClear();
    // The scissor runs from (8, 16) to (40, 200). The target ends at row 64, so the rectangle is
    // 40 - 8 = 32 wide and 64 - 16 = 48 high.
    p.Set(PA_SC_WINDOW_SCISSOR_TL, 8 | 16 << 16).Set(PA_SC_WINDOW_SCISSOR_TL + 1, 40 | 200 << 16).Draw();
    Submit(p);
    ASSERT_TRUE(Retire());
    ASSERT_EQ(begins.size(), 1u);
    // A clearing load operation would also wipe the pixels outside the scissor, so the pass loads
    // and the rectangle is cleared inside it.
    EXPECT_EQ(begins[0].depthLoad, VK_ATTACHMENT_LOAD_OP_LOAD);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].offset.x, 8);
    EXPECT_EQ(clears[0].offset.y, 16);
    EXPECT_EQ(clears[0].extent.width, 32u);
    EXPECT_EQ(clears[0].extent.height, 48u);
    const std::vector<f32> depth = ReadDepth();
    ASSERT_EQ(depth.size(), kSize * kSize);
    // Row 20, column 8 is on the left edge of the rectangle, and row 63, column 39 is its last
    // pixel; the checks further down sit one pixel outside.
    EXPECT_EQ(depth[20 * kSize + 8], kDepthClear);
    EXPECT_EQ(depth[63 * kSize + 39], kDepthClear);
    // Outside the rectangle the new target keeps its first clear, depth 1.0.
    EXPECT_EQ(depth[20 * kSize + 7], 1.0f); // left of the rectangle
    EXPECT_EQ(depth[15 * kSize + 20], 1.0f); // above it
    EXPECT_EQ(depth[20 * kSize + 40], 1.0f); // right of it
}

TEST_F(DrawPath, TwoDrawsToTheSameTargetsShareOnePass) {
    Pm4 p = DepthClear();
    p.Draw().Set(DB_DEPTH_CLEAR, Bits(0.25f)).Draw();
    Submit(p);
    ASSERT_TRUE(Retire());
    EXPECT_EQ(begins.size(), 1u);
    // The second clear finds the pass kept, so it is an attachment clear of the whole target.
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].extent.width, kSize);
    const std::vector<f32> depth = ReadDepth();
    ASSERT_FALSE(depth.empty());
    EXPECT_EQ(depth[5], 0.25f);
}

TEST_F(DrawPath, ACpuRegionQueryWithoutDrawsReadsBackAsEmpty) {
    const u64 region = base_ + 0x300000;
    // Marks where the CPU region starts, so the events at this address count as CPU-region
    // queries.
    State().frontEnd.queryBegin = region;
    Pm4 p;
    p.Event(region).Event(region | 8);
    Submit(p);
    ASSERT_TRUE(Retire());
    std::lock_guard lock(resultsMutex);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, region);
    ASSERT_GE(results[0].second.size(), 16u);
    u64 words[2];
    std::memcpy(words, results[0].second.data(), 16);
    // Both words are 1: the end is the begin plus zero samples, so their difference is 0 while
    // neither word is left at zero.
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0u + 1u);
}

TEST_F(DrawPath, TheThirtyThirdCpuRegionBeginRecordsNothing) {
    const u64 region = base_ + 0x300000;
    State().frontEnd.queryBegin = region;
    Pm4 p;
    for (u32 k = 0; k < 33; ++k) {
        // Blocks are 16 bytes apart, with the end's word 8 bytes into each.
        p.Event(region + 16 * k).Event((region + 16 * k) | 8);
    }
    Submit(p);
    ASSERT_TRUE(Retire());
    // The 33rd pair is left out at both ends: no query is begun for it and no result is delivered.
    EXPECT_EQ(queryBegins.size(), 32u);
    std::lock_guard lock(resultsMutex);
    EXPECT_EQ(results.size(), 32u);
}

// Predicated draws reach the second half, which here begins the pass and takes the predicate.
struct SecondHalf {
    std::vector<Gpu::Predicate> predicates;
    const char* operator()(Gpu::DrawStatePath& path, Gpu::DrawTargets& d) {
        // Asked for before the pass begins, because query results may not be copied inside one.
        predicates.push_back(path.DrawPredicate());
        path.BeginPass(d, path.resources, path.vertexResources);
        return nullptr;
    }
};

TEST_F(DrawPath, PredicationCopiesOnlyQueriesThatWereBegunAndEnded) {
    SecondHalf second;
    // Captured by reference, because a stored copy of second would collect the predicates where
    // the test cannot see them.
    path_->stages.drawCall = [&second](Gpu::DrawStatePath& path, Gpu::DrawTargets& d) { return second(path, d); };
    const u64 a = base_ + 0x400000;
    const u64 b = base_ + 0x400100;
    const u64 region = base_ + 0x300000;
    State().frontEnd.queryBegin = region;
    struct Case {
        const char* name;
        std::function<void(Pm4&)> stream;
        bool predicated;
        // First index and count of each expected copy; {32, 1} is the single query at index 32.
        std::vector<std::pair<u32, u32>> copies;
        bool noted;
    } cases[] = {
        // The first begin's index is dropped by the second and the draw's query is still open:
        // nothing is copied and the draw is not predicated.
        {"two begins then a predicated draw",
         [&](Pm4& p) {
             p.Event(a).Event(a);
             ColourDraw(p);
             p.Predicate(a).Draw();
         },
         false, {}, true},
        {"begin, draw, end, then a predicated draw",
         [&](Pm4& p) {
             // The query on b is begun and never ended by the stream, yet the draw is still
             // predicated on a, and only a's result is copied.
             ColourDraw(p);
             p.Event(a).Draw().Event(a | 8).Event(b).Predicate(a).Draw();
         },
         true, {{32, 1}}, false},
        // Only one occlusion query can be active: inside a CPU-region query the predication
        // query is never begun, so its draw is not predicated.
        {"a predication query inside a CPU-region query",
         [&](Pm4& p) {
             ColourDraw(p);
             p.Event(region).Event(a).Event(a | 8).Event(region | 8).Predicate(a).Draw();
         },
         false, {}, true},
        {"begin and end without a draw still give a result",
         [&](Pm4& p) {
             ColourDraw(p);
             // The query must be begun and ended even with nothing drawn in it, or there would be
             // no result to copy.
             p.Event(a).Event(a | 8).Predicate(a).Draw();
         },
         true, {{32, 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        second.predicates.clear();
        copies.clear();
        State().reports.issues.clear();
        Pm4 p = DepthClear();
        c.stream(p);
        Submit(p);
        ASSERT_TRUE(Retire());
        ASSERT_FALSE(second.predicates.empty());
        // Streams with two draws give two predicates; the last belongs to the draw after the
        // Predicate packet.
        EXPECT_EQ(second.predicates.back().predicated, c.predicated);
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(HasIssue(Gpu::kUnendedPredicate), c.noted);
        // Also holds for the streams that leave a query open: it has to be ended by the time the
        // frame is done.
        EXPECT_EQ(active, 0);
        EXPECT_LE(maxActive, 1);
    }
}

TEST_F(DrawPath, TheWalkRecordedIntoSecondariesSplitsAColourPassAfterADepthPass) {
    // Both switches have to be set before Submit, which records the walk.
    path_->recordIntoSecondaries = true;
    path_->splitAfterDepthPass = true;
    path_->stages.drawCall = [](Gpu::DrawStatePath& path, Gpu::DrawTargets& d) {
        path.BeginPass(d, path.resources, path.vertexResources);
        return static_cast<const char*>(nullptr);
    };
    Pm4 p = DepthClear();
    p.Draw();
    ColourDraw(p);
    p.Draw();
    Submit(p);
    ASSERT_TRUE(Retire());
    // The depth clear and the colour draw have different targets, so each gets its own pass, in
    // stream order.
    ASSERT_EQ(begins.size(), 2u);
    EXPECT_TRUE(begins[0].depth);
    EXPECT_FALSE(begins[1].depth);
    ASSERT_FALSE(path_->secondaries.used.empty());
    const u32 slot = Frame().sets[1].slotIndex;
    EXPECT_EQ(path_->secondaries.used[0][slot], 2u);
    const std::vector<f32> depth = ReadDepth();
    ASSERT_FALSE(depth.empty());
    // The clear made in the first secondary survives the split.
    EXPECT_EQ(depth[100], kDepthClear);
}

} // namespace

namespace {

// Random draw registers within small surfaces (the fuzz target covers every size without a
// device): every draw is recorded or skipped with its reason, and the device survives.
TEST_F(DrawPath, RandomDrawRegistersGiveADrawOrASkipNeverADeviceError) {
    // The fixed seed keeps the random values repeatable, so a failing frame can be run again.
    std::mt19937 random(7);
    auto next = [&random] { return static_cast<u32>(random()); };
    u64 draws = 0;
    u64 skipped = 0;
    for (u32 frame = 0; frame < 24; ++frame) {
        // Each frame starts again from known registers; its four draws then build on each other's
        // state.
        Pm4 p = DepthClear();
        for (u32 k = 0; k < 4; ++k) {
            ColourDraw(p);
            p.Set(VGT_PRIMITIVE_TYPE, next() % 0x13).Set(CB_COLOR_CONTROL, (next() % 3) << 4);
            // The masks keep the surfaces small: a pitch field of at most 0x1F is 32 tiles or 256
            // pixels, and a slice field of at most 0x3FF is 1024 * 64 = 65536 pixels.
            p.Set(CB_COLOR0_BASE + 1, next() & 0x1F).Set(CB_COLOR0_BASE + 2, next() & 0x3FF);
            p.Set(CB_COLOR0_BASE + 4, next() & 0x1FFF).Set(CB_COLOR0_BASE + 5, next() & 0x701F);
            p.Set(DB_Z_INFO, next() & 0x70000F).Set(0xA011, next() & 1);
            p.Set(DB_DEPTH_SIZE, (next() & 0x1F) | (next() & 0x1F) << 11);
            p.Set(DB_DEPTH_CONTROL, next()).Set(DB_RENDER_CONTROL, next() & 3).Set(DB_DEPTH_CLEAR, next());
            p.Set(0xA00A, next()).Set(0xA10B, next()).Set(0xA10C, next());
            for (u32 tl : {PA_SC_SCREEN_SCISSOR_TL, PA_SC_WINDOW_SCISSOR_TL, PA_SC_GENERIC_SCISSOR_TL,
                           PA_SC_VPORT_SCISSOR_0_TL}) {
                // The corners are independent, so the bottom right can lie above or left of the
                // top left and leave an empty scissor.
                p.Set(tl, next() & 0x01FF01FF).Set(tl + 1, next() & 0x7FFF7FFF);
            }
            for (u32 v = 0; v < 6; ++v) {
                // About one value in four is raw bits, which can be infinite or not a number; the
                // others lie between -64 and 447.
                p.Set(PA_CL_VPORT_XSCALE + v, next() % 4 == 0 ? next() : Bits(static_cast<f32>(next() % 512) - 64));
            }
            // About half of the draws get a program address of zero.
            p.Set(SPI_SHADER_PGM_LO_PS, next() & 1).Draw();
            ++draws;
        }
        Submit(p);
        skipped += Frame().skippedDraws.load(); // the frame's own, until the next Submit
        ASSERT_TRUE(Retire()) << frame;
    }
    EXPECT_FALSE(State().deviceLostReported.load());
    // recordedDraws runs on over all frames while the skipped count is per frame and summed here;
    // together they must account for all 24 * 4 = 96 draws.
    EXPECT_EQ(path_->recordedDraws + skipped, draws);
    // Without this the test would also pass if every draw were skipped.
    EXPECT_GT(path_->recordedDraws, 0u);
}

} // namespace

namespace {

TEST_F(DrawPath, TheSecondHalfGetsTheDrawsBlendWithItsNotes) {
    struct Case {
        const char* name;
        // The blend register: source factor from bit 0, operation from bit 5, destination factor
        // from bit 8, enable in bit 30. The first case is 4 | 2 << 5 | 5 << 8, or 0x544, plus the
        // enable bit. Vulkan's MIN ignores the factors, so these blends cannot be given to it as
        // they are.
        u32 control;
        u32 depthControl;
        const char* note;
        u32 colourOp;
    } cases[] = {
        {"MIN SRC_ALPHA, ONE_MINUS_SRC_ALPHA on UNORM", 1u << 30 | 4 | 2 << 5 | 5 << 8, 0,
         Gpu::kBlendNotRepresentable, VK_BLEND_OP_MIN},
        {"MIN SRC_COLOR, DST_COLOR with depth writes", 1u << 30 | 2 | 2 << 5 | 8 << 8, 1 << 2, Gpu::kBlendNotSquared,
         VK_BLEND_OP_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State().reports.issues.clear();
        std::vector<u32> ops;
        // Installed anew for each case, because it refers to that case's ops and c.
        path_->stages.drawCall = [&ops, &c](Gpu::DrawStatePath& path, Gpu::DrawTargets& d) {
            const Gpu::BlendResult& b = path.Blend(d, true);
            ops.push_back(b.equation[0][2]);
            // Depth writes are bit 2 of the depth control, the 1 << 2 of the second case.
            path.PlanSquare(b, {.zWrite = (c.depthControl & 4) != 0, .dynamicBlend = true});
            return static_cast<const char*>(nullptr);
        };
        Pm4 p = DepthClear();
        ColourDraw(p);
        // Two draws with the same state, so the blend must reach the second half for the repeated
        // one too.
        p.Set(0xA1E0, c.control).Set(DB_DEPTH_CONTROL, c.depthControl).Draw().Draw();
        Submit(p);
        ASSERT_TRUE(Retire());
        EXPECT_EQ(ops, (std::vector<u32>{c.colourOp, c.colourOp}));
        EXPECT_TRUE(HasIssue(c.note));
    }
}

} // namespace

namespace {

// A 4-sample colour draw with a pending clear of a 1-sample depth target: the depth target is
// cleared in a pass of its own and the draw goes on without it.
TEST_F(DrawPath, ADepthClearWithAnotherSampleCountGetsAPassOfItsOwn) {
    path_->stages.drawCall = [](Gpu::DrawStatePath& path, Gpu::DrawTargets& d) {
        path.BeginPass(d, path.resources, path.vertexResources);
        return static_cast<const char*>(nullptr);
    };
    Pm4 p = DepthClear();
    ColourDraw(p);
    // ColourDraw turned depth and its clear off, so both are set again after it. The 2 << 12 is
    // the sample count as a power of two, 2^2 = 4, while the depth target keeps one sample.
    p.Set(CB_COLOR0_BASE + 5, 2 << 12).Set(DB_Z_INFO, 3).Set(DB_RENDER_CONTROL, 1).Draw();
    Submit(p);
    ASSERT_TRUE(Retire());
    // The clear's pass has to come first, and the draw's pass then has colour alone.
    ASSERT_EQ(begins.size(), 2u);
    EXPECT_TRUE(begins[0].depth);
    EXPECT_EQ(begins[0].colourCount, 0u);
    EXPECT_EQ(begins[0].depthLoad, VK_ATTACHMENT_LOAD_OP_CLEAR);
    EXPECT_FALSE(begins[1].depth);
    EXPECT_EQ(begins[1].colourCount, 1u);
    const std::vector<f32> depth = ReadDepth();
    ASSERT_FALSE(depth.empty());
    EXPECT_EQ(depth[kSize * kSize - 1], kDepthClear);
}

} // namespace
