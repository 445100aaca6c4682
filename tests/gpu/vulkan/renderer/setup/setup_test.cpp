// Set-up and teardown on the machine's Vulkan driver: the renderer comes up with its threads and
// defaults, a failure at any step leaves the GPU null without leftovers, the pipeline-cache file
// carries over from one set-up to the next, and the capability lines match the device.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "gpu/cache/shader_cache.h"
#include "gpu/vulkan/renderer/capability_report.h"
#include "gpu/vulkan/renderer/pipeline_cache.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/vk_gpu/debug_messages.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vulkan/renderer_harness.h"

// The session-bus client that SDL's X11 video start-up loads keeps one buffer to the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

using Gpu::SetupStep;

// Names of the process's threads as the kernel holds them.
std::multiset<std::string> ThreadNames() {
    // A multiset, because several threads can carry the same name once the kernel has cut it.
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread may end after being listed and before its file is read. The read then fails and
        // the name is left out.
        if (std::getline(comm, name)) {
            names.insert(name);
        }
    }
    return names;
}

size_t CountPrefix(const std::multiset<std::string>& names, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); }));
}

// Waits, with a two-minute hang guard, until no renderer thread is left.
bool RendererThreadsGone() {
    // Polls instead of looking once, because the kernel can list a thread for a moment after it
    // has been joined.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        const auto names = ThreadNames();
        if (CountPrefix(names, "ZEPH retire") == 0 && CountPrefix(names, "ZEPH recorder") == 0) {
            return true;
        }
        // Tested after the names, so threads that vanish just before the deadline still count as
        // gone.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Run with the validation layer logging to ZEPH_VALIDATION_LOG: at the end the layer must have
// reported nothing about the renderer. The shared device's creation is left out: the layer is
// older than some of the structures the device is made with.
class ValidationLog : public ::testing::Environment {
public:
    // Runs after the last test. A failure added here still makes the whole run fail, though it
    // belongs to no single test.
    void TearDown() override {
        // Without the variable there is no log to read, and the check does nothing.
        const char* path = std::getenv("ZEPH_VALIDATION_LOG");
        if (path == nullptr) {
            return;
        }
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("Validation Error") != std::string::npos &&
                line.find("VUID-VkDeviceCreateInfo-pNext-pNext") == std::string::npos) {
                // Validation messages can be very long; the first 600 characters are enough to
                // identify one.
                ADD_FAILURE() << line.substr(0, 600);
            }
        }
    }
};
// Registration has to happen before the tests run, and initialising a namespace-scope constant
// does it without a main function here. GoogleTest takes ownership of the object, so nothing
// deletes it.
const auto* const kValidationLog = ::testing::AddGlobalTestEnvironment(new ValidationLog);

// A shader cache link that stores the hooks the renderer installs in public members. Tests can
// call a hook as the cache would, or check that it is null again after the teardown. It must
// outlive the renderer, which clears the hooks and asks for the flush while being destroyed.
class FolderCache : public Gpu::ShaderCacheLink {
public:
    explicit FolderCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
    bool Enabled() override { return true; }
    std::filesystem::path Folder() override { return folder_; }
    void SetWriteDoneHook(std::function<void(bool)> hook) override { writeDone = std::move(hook); }
    void SetReadAheadDoneHook(std::function<void()> hook) override { readAheadDone = std::move(hook); }
    void SetPrewarmHook(PrewarmHook hook) override { prewarm = std::move(hook); }
    void FlushAtExit() override { ++flushes; }
    std::function<void(bool)> writeDone;
    std::function<void()> readAheadDone;
    PrewarmHook prewarm;
    int flushes = 0;

private:
    std::filesystem::path folder_;
};

// A shader cache that holds given modules and binaries.
class StockedCache : public FolderCache {
public:
    // Reports itself disabled and has no folder, yet answers lookups. The prewarm hook is
    // installed all the same, which the prewarm test relies on.
    StockedCache() : FolderCache({}) {}
    bool Enabled() override { return false; }
    std::shared_ptr<const Gpu::CachedShader> FindShader(u64 key) override {
        auto it = shaders.find(key);
        // Null means that nothing is stored under the key; the prewarm then answers 2.
        return it == shaders.end() ? nullptr : it->second;
    }
    std::shared_ptr<const Gpu::CachedBinary> FindBinary(u64 id) override {
        auto it = binaries.find(id);
        return it == binaries.end() ? nullptr : it->second;
    }
    std::map<u64, std::shared_ptr<const Gpu::CachedShader>> shaders;
    std::map<u64, std::shared_ptr<const Gpu::CachedBinary>> binaries;
};

// Sets ZEPH_SHADER_PATH for a scope, restoring what was there.
class ShaderPathScope {
public:
    // A null value leaves the variable as it is, so the renderer sees whatever the environment
    // holds. The renderer must be created while the scope is alive.
    explicit ShaderPathScope(const char* value) {
        const char* before = std::getenv("ZEPH_SHADER_PATH");
        set_ = before != nullptr;
        // Copied into a string, because the pointer from getenv may no longer be valid after
        // setenv.
        before_ = set_ ? before : "";
        if (value != nullptr) {
            setenv("ZEPH_SHADER_PATH", value, 1);
        }
    }
    // A variable that was not set is removed again instead of being set to an empty string, as the
    // two can mean different things to a reader.
    ~ShaderPathScope() { set_ ? setenv("ZEPH_SHADER_PATH", before_.c_str(), 1) : unsetenv("ZEPH_SHADER_PATH"); }

private:
    bool set_;
    std::string before_;
};

// Base of the tests that need a real device. They share one Vulkan device and make their own
// renderers on it; without a device, skipping in SetUp keeps the test body from running.
class RendererSetup : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = TestSupport::SharedVulkanDevice(&why_);
        if (context_ == nullptr) {
            GTEST_SKIP() << why_;
        }
    }
    Gpu::SetupInputs Inputs(u32 seats) {
        Gpu::SetupInputs in;
        // Seats, not threads: the renderer starts one recorder thread fewer than this, so 4 seats
        // give 3 threads and 1 seat gives none.
        in.recordingSeats = seats;
        in.seatList = {0, 1, 2, 3, 4, 5, 6, 7};
        return in;
    }
    Gpu::VulkanContext* context_ = nullptr;
    std::string why_;
};

// Copies layer by layer of a single-sample default texture into a host buffer.
std::vector<u8> ReadTexture(Gpu::Renderer::Impl& s, const Gpu::Tex& tex, u32 layers) {
    const VkDevice device = s.queues.device;
    Gpu::Buffer out;
    // A layer is read as one texel of four bytes. The buffer has to be host visible, since its
    // bytes are read through the mapped pointer below.
    s.buffers.CreateBuffer(out, 4 * layers, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "read", false);
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = s.renderPool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    vkAllocateCommandBuffers(device, &alloc, &cmd);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    for (u32 l = 0; l < layers; ++l) {
        VkBufferImageCopy region{};
        // Layers are packed one after another: layer 5 of a six-layer texture lands at bytes 20 to
        // 23.
        region.bufferOffset = 4 * l;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, l, 1};
        region.imageExtent = {1, 1, 1};
        // The layout named here must be the one the image is in, so this relies on set-up leaving
        // the default textures in the general layout.
        vkCmdCopyImageToBuffer(cmd, tex.image, VK_IMAGE_LAYOUT_GENERAL, out.buffer, 1, &region);
    }
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
        // Vulkan wants access to a queue to be synchronised by the caller, so the renderer's own
        // queue lock is taken for both the submission and the wait.
        std::lock_guard lock(*s.queues.queueMutex);
        vkQueueSubmit(s.queues.queue, 1, &submit, VK_NULL_HANDLE);
        vkQueueWaitIdle(s.queues.queue);
    }
    // Allowed because the queue is idle: a command buffer still in use by the GPU must not be
    // freed.
    vkFreeCommandBuffers(device, s.renderPool, 1, &cmd);
    std::vector<u8> bytes(4 * layers);
    std::memcpy(bytes.data(), out.mapped, bytes.size());
    s.buffers.DestroyBuffer(out);
    return bytes;
}

TEST_F(RendererSetup, ComesUpWithItsThreadsAndDefaultsAndTearsDownToNothing) {
    TestSupport::LogCapture log;
    std::string error;
    auto renderer = Gpu::CreateRenderer(*context_, Inputs(4), SetupStep::None, &error);
    ASSERT_NE(renderer, nullptr) << error;
    Gpu::Renderer::Impl& s = renderer->State();

    // Thread names are taken while the renderer is alive; they show which threads set-up really
    // started.
    const auto names = ThreadNames();
    EXPECT_EQ(names.count("ZEPH retire"), 1u);
    for (const char* name : {"ZEPH recorder 0", "ZEPH recorder 1", "ZEPH recorder 2"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    EXPECT_EQ(CountPrefix(names, "ZEPH recorder"), 3u);
    EXPECT_EQ(s.recordingSeats.size(), 4u);
    // The first three values of the seat preference: recorder 0 gets seat 7, recorder 1 seat 6,
    // recorder 2 seat 5.
    EXPECT_EQ(s.recorderSeats, (std::vector<u32>{7, 6, 5}));

    // Every single-sample default reads back 1 in each texel: 255 for the normalised class.
    ASSERT_EQ(s.dummyTextures.size(), 18u);
    // Textures are laid out by kind, then class, at index 3 * kind + class. This reads the first
    // 12 of the 18; a multisampled image cannot be copied into a buffer.
    for (u32 k = 0; k < 4; ++k) {
        for (u32 c = 0; c < 3; ++c) {
            // Kind 3 has six layers, the others one.
            const u32 layers = k == 3 ? 6 : 1;
            const std::vector<u8> texels = ReadTexture(s, s.dummyTextures[3 * k + c], layers);
            // Class 0 is normalised, where 1.0 is stored as 0xFF. In the other two classes the
            // component holds the number 1 itself.
            const u8 want = c == 0 ? 0xFF : 0x01;
            EXPECT_EQ(texels, std::vector<u8>(4 * layers, want)) << "kind " << k << " class " << c;
        }
    }
    EXPECT_NE(s.bindlessSet, VK_NULL_HANDLE);
    EXPECT_NE(s.drawTableSets[1], VK_NULL_HANDLE);
    EXPECT_TRUE(s.clearVertexShader.object != VK_NULL_HANDLE || s.clearVertexShader.module != VK_NULL_HANDLE);
    // The register array is global and indexed from 0xA000, so this is entry 0x8E.
    EXPECT_EQ(Gpu::ContextRegisters[0xA08E - 0xA000], 0xFFFFFFFFu);
    EXPECT_EQ(log.Take().find("the GPU stays null"), std::string::npos);

    // Destroys the renderer, so the reference s must not be used from here on.
    renderer.reset();
    EXPECT_TRUE(RendererThreadsGone());
}

TEST_F(RendererSetup, OneSeatStartsNoRecorderThread) {
    auto renderer = Gpu::CreateRenderer(*context_, Inputs(1));
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(renderer->State().recorders.recorderThreads.empty());
    EXPECT_EQ(CountPrefix(ThreadNames(), "ZEPH recorder"), 0u);
}

TEST_F(RendererSetup, RecorderNamesPastFifteenBytesAreCutForTheHostAndLoggedWhole) {
    TestSupport::LogCapture log;
    auto renderer = Gpu::CreateRenderer(*context_, Inputs(13)); // recorders 0 to 11
    ASSERT_NE(renderer, nullptr);
    const auto names = ThreadNames();
    // The cut names still start with the prefix, so all twelve threads are found.
    EXPECT_EQ(CountPrefix(names, "ZEPH recorder"), 12u);
    // Exactly 15 bytes, the longest name Linux keeps for a thread, so it stays whole and no log
    // line is expected for it.
    EXPECT_EQ(names.count("ZEPH recorder 9"), 1u);
    EXPECT_EQ(names.count("ZEPH recorder 1"), 3u) << "1, and 10 and 11 cut to 15 bytes";
    const std::string text = log.Take();
    for (const char* whole : {"\"ZEPH recorder 10\" runs as \"ZEPH recorder 1\"",
                              "\"ZEPH recorder 11\" runs as \"ZEPH recorder 1\""}) {
        EXPECT_NE(text.find(whole), std::string::npos) << whole;
    }
    EXPECT_EQ(text.find("\"ZEPH recorder 9\" runs as"), std::string::npos);
    // Just recorders 10 and 11 had their names cut, so just those two are noted.
    EXPECT_EQ(renderer->State().threadNames.named.size(), 2u);
}

TEST_F(RendererSetup, AFailedStepLeavesTheGpuNullOnceAndNothingRunning) {
    // Makes one set-up step fail per case. Most steps end the set-up with a logged reason and no
    // renderer; the two with a null reason are optional and the renderer comes up without their
    // product.
    struct Case {
        SetupStep step;
        const char* reason; // null: set-up goes on without what the step makes
    } cases[] = {
        {SetupStep::TimelineSemaphore, nullptr},
        {SetupStep::PipelineLayout, nullptr},
        {SetupStep::ConditionBuffer, "occlusion query buffer allocation failed"},
        {SetupStep::Mirror, "sparse mirror buffer failed (-2)"},
        {SetupStep::DrawTableBuffers, "draw table buffer allocation failed"},
        {SetupStep::DrawTableSets, "draw table buffer allocation failed"},
        {SetupStep::DefaultTextures, "dummy texture allocation failed"},
        {SetupStep::ClearShaderCompile, "clear vertex shader: compilation refused"},
        {SetupStep::ClearShaderObject, "SDK clear vertex shader creation failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.step));
        TestSupport::LogCapture log;
        Gpu::RendererAccessor accessor;
        accessor.failAt = c.step;
        Gpu::SetupInputs in = Inputs(3);
        in.retireNotification = [] {};
        Gpu::Renderer* first = accessor.Get(*context_, in);
        // Asks again after the first outcome. Whether that was a renderer or null, the accessor
        // must hand out the same answer without a second attempt. These inputs carry no
        // notification, so the check further down also shows that the first call's one is kept.
        Gpu::Renderer* second = accessor.Get(*context_, Inputs(3));
        EXPECT_EQ(first, second);
        EXPECT_EQ(accessor.Attempts(), 1u);
        const std::string text = log.Take();
        if (c.reason == nullptr) {
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(text.find("the GPU stays null"), std::string::npos);
            if (c.step == SetupStep::TimelineSemaphore) {
                EXPECT_EQ(first->State().retire.timelineSemaphore, VK_NULL_HANDLE);
                // The retire thread waits on the timeline semaphore, so without the semaphore none
                // is started.
                EXPECT_EQ(ThreadNames().count("ZEPH retire"), 0u);
            }
            EXPECT_TRUE(first->State().retire.retireNotification != nullptr) << "the GPU thread's wake-up";
            // The checks below are for a set-up that ended without a renderer.
            continue;
        }
        EXPECT_EQ(first, nullptr);
        const std::string line = std::string("Renderer: ") + c.reason + "; the GPU stays null";
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "logged twice";
        // Searches on from the end of the expected line for the shorter text, so a second message
        // with some other reason is caught as well.
        EXPECT_EQ(text.find("the GPU stays null", at + line.size()), std::string::npos);
        // A late step fails when threads may be running already; a failed set-up has to stop them
        // too.
        EXPECT_TRUE(RendererThreadsGone());
    }
}

TEST_F(RendererSetup, TheRetireThreadRetiresTheFrameWhenTheTimelineReachesIt) {
    auto renderer = Gpu::CreateRenderer(*context_, Inputs(1));
    ASSERT_NE(renderer, nullptr);
    Gpu::Renderer::Impl& s = renderer->State();
    ASSERT_NE(s.retire.timelineSemaphore, VK_NULL_HANDLE);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    std::thread::id ranOn;
    {
        // Pretends that a frame is in flight and ends at timeline value 1. This has to come before
        // the deferrals: with no frame pending they would run at once on this thread, as the end
        // of the test shows.
        std::lock_guard lock(s.retirement.frameDoneMutex);
        s.retirement.pendingFrame.pending = true;
        s.retirement.pendingFrame.timelineValue = 1;
    }
    renderer->DeferRetirement([&] {
        std::lock_guard lock(m);
        order.push_back("first");
        ranOn = std::this_thread::get_id();
    });
    renderer->DeferRetirement([&] {
        std::lock_guard lock(m);
        order.push_back("second");
    });
    {
        // The retire thread shares these fields, so hook and target are set together under its
        // mutex. The target tells it which timeline value to wait for.
        std::lock_guard lock(s.retire.retireMutex);
        s.retire.retireNotification = [&] {
            std::lock_guard l(m);
            order.push_back("notified");
            cv.notify_all();
        };
        s.retire.retireTarget = 1;
    }
    // Wakes the retire thread to see the new target. The lock is already released, so it can go on
    // immediately.
    s.retire.retireCondition.notify_all();
    EXPECT_TRUE(order.empty()) << "nothing runs before the GPU is done";
    VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    // Signals the timeline from the host in place of a GPU submission, so the test decides when
    // the frame counts as done.
    signal.semaphore = s.retire.timelineSemaphore;
    signal.value = 1;
    ASSERT_EQ(vkSignalSemaphore(s.queues.device, &signal), VK_SUCCESS);
    std::unique_lock lock(m);
    // The predicate is checked before waiting, so a notification that arrived before this point is
    // not missed. Three entries are expected: two deferrals and the hook.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return order.size() == 3; }));
    // Deferred work runs in the order it was given, and the hook comes after it, so whoever is
    // woken finds the frame's work finished.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "notified"}));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    lock.unlock();
    // Once read back, a later deferral runs at once on the caller.
    bool now = false;
    renderer->DeferRetirement([&] { now = true; });
    EXPECT_TRUE(now);
}

TEST_F(RendererSetup, ThePipelineCacheFileOfOneSetUpIsLoadedByTheNext) {
    TestSupport::TempDir dir;
    FolderCache cache(dir.path());
    // Forces whole pipelines, because the shader object path makes no pipeline cache. The scope
    // covers every renderer of this test.
    ShaderPathScope path("monolithic");
    Gpu::SetupInputs in = Inputs(1);
    in.shaderCache = &cache;
    const std::filesystem::path file = dir.path() / "pipeline-cache-hash2-aes.bin";
    // Kept outside the block, as the key is needed after the first renderer is gone to decode the
    // file and to forge variants of it.
    u64 key = 0;
    {
        auto first = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(first, nullptr);
        // The folder is still empty, so there is nothing to load.
        EXPECT_EQ(first->State().pipelineCacheLoadedBytes, 0u);
        ASSERT_NE(first->State().pipelineCache, VK_NULL_HANDLE);
        EXPECT_TRUE(cache.writeDone != nullptr) << "the pipeline paths install the write-done hook";
        key = first->State().pipelineCacheKey;
        // Only a pipeline compiled into the cache makes the teardown write it.
        Gpu::Renderer::Impl& s = first->State();
        std::string error;
        const std::vector<u32> words =
            s.glslCompiler->Compile("#version 460\nlayout(local_size_x = 1) in;\nvoid main() {}\n",
                                    Gpu::GlslCompiler::Compute, error);
        // The pipeline itself is not needed. Destroying it leaves the compiled data in the
        // pipeline cache, which is what the teardown saves.
        vkDestroyPipeline(s.queues.device, s.CreateComputePipeline(words.data(), words.size(), false), nullptr);
    }
    // The cache object lives on after the renderer. A hook left in place would call into a
    // destroyed object.
    EXPECT_EQ(cache.writeDone, nullptr) << "the teardown clears the hooks";
    EXPECT_EQ(cache.flushes, 1);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pipeline-cache-hash2-aes.bin.tmp"));
    // The bytes of a file that loads, taken as the starting point for the damaged variants below.
    const std::string good = TestSupport::TempDir::Read(file);
    {
        TestSupport::LogCapture log;
        auto second = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(second, nullptr);
        EXPECT_GT(second->State().pipelineCacheLoadedBytes, 0u);
        EXPECT_TRUE(log.Contains("Pipeline cache: loaded ")) << "logged";
    }

    const std::optional<std::vector<u8>> blob = Gpu::ReadPipelineCacheFile(file, key);
    ASSERT_TRUE(blob.has_value());
    // Uses the real encoder, so these files are well formed and differ from a good one just in the
    // key or the blob. Their refusal then comes from that difference and not from a broken digest.
    auto encoded = [](const std::vector<u8>& b, u64 k) {
        const std::vector<u8> bytes = Gpu::EncodePipelineCacheFile(b, k);
        return std::string(bytes.begin(), bytes.end());
    };
    std::string wrongDigest = good;
    // Flips a single bit in the stored digest and leaves the data as it was.
    wrongDigest[32] ^= 1;
    std::string zeroRaw = good;
    // Bytes 16 to 23 hold the raw size.
    std::memset(zeroRaw.data() + 16, 0, 8);
    std::vector<u8> foreignBlob = *blob;
    foreignBlob[12] ^= 0xFF; // another device id in the blob's own header
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"one byte longer", good + std::string(1, '\0')},
        {"one byte shorter", good.substr(0, good.size() - 1)},
        {"another driver", encoded(*blob, key + 1)},
        {"raw size 0", zeroRaw},
        {"digest mismatch", wrongDigest},
        {"another device's blob", encoded(foreignBlob, key)},
        {"header only", good.substr(0, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so whatever an earlier renderer left in the file has no
        // influence.
        dir.Write(file.filename(), c.bytes);
        TestSupport::LogCapture log;
        auto renderer = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer, nullptr);
        // A refused file does not fail the set-up: nothing is loaded, and the renderer goes on
        // with a new cache.
        EXPECT_EQ(renderer->State().pipelineCacheLoadedBytes, 0u);
        EXPECT_NE(renderer->State().pipelineCache, VK_NULL_HANDLE) << "an empty cache instead";
        // The next save overwrites it: what is refused is said.
        const std::string lines = log.Take();
        EXPECT_EQ(lines.find("Pipeline cache: loaded"), std::string::npos);
        EXPECT_NE(lines.find("Pipeline cache: " + file.string() + " not loaded: "), std::string::npos) << lines;
    }
}

TEST_F(RendererSetup, ThePrewarmMakesAStoredShaderReadyOnceInEachPath) {
    // Distinct numbers, so a mix-up of shader key and binary id would make a lookup fail.
    constexpr u64 kVertexKey = 0x11, kComputeKey = 0x22, kBinaryId = 0x33;
    const char* compute = "#version 460\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
    struct Case {
        const char* path;
        Gpu::ShaderPath want;
    } cases[] = {
        // The library path needs a device made for it; the shared one is made for the device's
        // own choice, and whole pipelines need nothing extra.
        {"monolithic", Gpu::ShaderPath::Monolithic},
        {nullptr, Gpu::ShaderPath::Objects},
    };
    std::vector<const char*> ran;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "device's choice");
        // Must be in force before the renderer is created, since the path is settled during
        // set-up.
        ShaderPathScope scope(c.path);
        StockedCache cache;
        Gpu::SetupInputs in = Inputs(1);
        in.shaderCache = &cache;
        auto renderer = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer, nullptr);
        Gpu::Renderer::Impl& s = renderer->State();
        // The environment asks for a path, but the device and its features decide, so the path is
        // read back.
        if (s.pipelineCaps.path != c.want) {
            continue; // the device does not offer this path
        }
        ran.push_back(c.path);
        std::string error;
        auto vertex = std::make_shared<Gpu::CachedShader>();
        // The mask is made up, and comes back in exportMasks below: that shows it was taken from
        // the stored entry.
        vertex->export_mask = 0x5;
        // Borrows the SPIR-V of the renderer's own clear shader, which is known to compile on this
        // device.
        vertex->words = s.clearVertexShaderWords;
        cache.shaders[kVertexKey] = vertex;
        auto kernel = std::make_shared<Gpu::CachedShader>();
        kernel->words = s.glslCompiler->Compile(compute, Gpu::GlslCompiler::Compute, error);
        ASSERT_FALSE(kernel->words.empty()) << error;
        cache.shaders[kComputeKey] = kernel;
        // The object path also gets a driver binary. It is read from the live clear shader in two
        // calls, the size first and then the bytes, so it fits this driver.
        if (c.want == Gpu::ShaderPath::Objects) {
            size_t size = 0;
            ASSERT_EQ(s.vk.vkGetShaderBinaryDataEXT(s.queues.device, s.clearVertexShader.object, &size, nullptr),
                      VK_SUCCESS);
            auto binary = std::make_shared<Gpu::CachedBinary>();
            binary->export_mask = 0x5;
            binary->bytes.resize(size);
            s.vk.vkGetShaderBinaryDataEXT(s.queues.device, s.clearVertexShader.object, &size, binary->bytes.data());
            cache.binaries[kBinaryId] = binary;
        }
        ASSERT_NE(cache.prewarm, nullptr);
        // The hook's answers: 1 for a shader made now, 0 for one already held, 2 when nothing
        // could be made. Asking twice for one key therefore gives 1 and then 0.
        EXPECT_EQ(cache.prewarm(kVertexKey, kBinaryId, 0), 1u);
        EXPECT_EQ(cache.prewarm(kVertexKey, kBinaryId, 0), 0u) << "ready already";
        EXPECT_EQ(cache.prewarm(0x99, 0x98, 1), 2u) << "nothing stored";
        // Found by key, as a draw would look it up; a missing entry throws and fails the test.
        const Gpu::CompiledShader& made = s.shaders.compiledShaders.at(kVertexKey);
        EXPECT_EQ(s.shaders.exportMasks.at(kVertexKey), 0x5u);
        switch (c.want) {
        case Gpu::ShaderPath::Objects:
            EXPECT_NE(made.object, VK_NULL_HANDLE);
            break;
        case Gpu::ShaderPath::Gpl:
            EXPECT_NE(made.pipeline, VK_NULL_HANDLE) << "the pre-rasterisation part";
            // The library path needs the module and the compute pipeline too, so it goes through
            // the checks below as well.
            [[fallthrough]];
        case Gpu::ShaderPath::Monolithic:
            EXPECT_NE(made.module, VK_NULL_HANDLE);
            // Stage 2 is compute. A compute shader depends on no draw state, so its pipeline can
            // be complete at this point, whereas the vertex shader above is checked for its
            // module.
            EXPECT_EQ(cache.prewarm(kComputeKey, 0, 2), 1u);
            EXPECT_NE(s.shaders.compiledShaders.at(kComputeKey).pipeline, VK_NULL_HANDLE);
            break;
        }
    }
    // If the device offered neither path, the loop would check nothing and still pass.
    EXPECT_FALSE(ran.empty());
}

// A start-up build that throws ends the set-up: the renderer goes, and the cache it stored into is
// flushed and calls nothing of it any more.
TEST_F(RendererSetup, AStartUpBuildThatThrowsLeavesTheCacheDetachedAndFlushed) {
    // Asks for the start-up build by answering true, which leads set-up into the build that
    // throws.
    class AheadCache : public FolderCache {
    public:
        AheadCache() : FolderCache({}) {}
        bool AheadOfTime() override { return true; }
    } cache;
    class ThrowingBuild : public Gpu::PipelineServices {
    public:
        // By the time this runs the cache is already linked to the renderer, so the failure has
        // something to undo.
        void AotBuild(Gpu::Renderer::Impl&) override { throw std::runtime_error("build refused"); }
    } build;
    TestSupport::LogCapture log;
    Gpu::RendererAccessor accessor;
    Gpu::SetupInputs in = Inputs(1);
    in.shaderCache = &cache;
    in.pipelines = &build;
    // The exception must not leave Get. It ends as a null renderer, with the exception's text as
    // the logged reason.
    EXPECT_EQ(accessor.Get(*context_, in), nullptr);
    EXPECT_TRUE(log.Contains("Renderer: build refused; the GPU stays null"));
    EXPECT_EQ(cache.prewarm, nullptr);
    EXPECT_EQ(cache.readAheadDone, nullptr);
    EXPECT_EQ(cache.writeDone, nullptr);
    // A failed set-up flushes exactly once too, so what the build had stored so far is not
    // dropped.
    EXPECT_EQ(cache.flushes, 1);
    EXPECT_TRUE(RendererThreadsGone());
}

TEST_F(RendererSetup, ACompileResultAlsoKeptAmongTheCompiledIsDestroyedOnce) {
    auto renderer = Gpu::CreateRenderer(*context_, Inputs(1));
    ASSERT_NE(renderer, nullptr);
    Gpu::Renderer::Impl& s = renderer->State();
    Gpu::CompiledShader compiled;
    compiled.key = 5;
    // This one module ends up in two places under key 5, the pending results and the compiled
    // shaders, and must be destroyed once.
    compiled.module = s.CreateShaderModule(s.clearVertexShaderWords.data(), s.clearVertexShaderWords.size());
    ASSERT_NE(compiled.module, VK_NULL_HANDLE);
    Gpu::CompiledShader other = compiled;
    other.key = 6;
    // A module of its own, since the copy above took over the handle of the first. Key 6 stays in
    // the pending results alone.
    other.module = s.CreateShaderModule(s.clearVertexShaderWords.data(), s.clearVertexShaderWords.size());
    std::promise<Gpu::CompiledShader> done, alone;
    // Both promises are fulfilled before the futures are stored, so the teardown meets finished
    // compilations and has nothing to wait for.
    done.set_value(compiled);
    alone.set_value(other); // finished, never kept: the teardown destroys it
    s.shaders.pendingShaders[5] = done.get_future().share();
    s.shaders.pendingShaders[6] = alone.get_future().share();
    s.shaders.compiledShaders[5] = compiled;
    renderer.reset(); // a second destroy of the same module would be invalid, and flagged by the layer
}

TEST_F(RendererSetup, TheShaderObjectPathMakesNoPipelineCacheNorWritesOne) {
    Gpu::SetupInputs in = Inputs(1);
    TestSupport::TempDir dir;
    FolderCache cache(dir.path());
    in.shaderCache = &cache;
    {
        auto renderer = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer, nullptr);
        // Just the shader object path is of interest. The skip returns from the test, and the
        // renderer is destroyed on the way out.
        if (renderer->State().pipelineCaps.path != Gpu::ShaderPath::Objects) {
            GTEST_SKIP() << "the device has no shader objects";
        }
        EXPECT_EQ(renderer->State().pipelineCache, VK_NULL_HANDLE);
        EXPECT_NE(renderer->State().clearVertexShader.object, VK_NULL_HANDLE);
        // With no pipeline cache to save there is no write-done hook, while the prewarm hook is
        // installed on this path too.
        EXPECT_EQ(cache.writeDone, nullptr);
        EXPECT_NE(cache.prewarm, nullptr);
    }
    EXPECT_EQ(cache.flushes, 1) << "the shader cache is still flushed";
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(RendererSetup, TheCapabilityLinesTellWhatTheDeviceReports) {
    auto renderer = Gpu::CreateRenderer(*context_, Inputs(1));
    ASSERT_NE(renderer, nullptr);
    Gpu::Renderer::Impl& s = renderer->State();
    const VkPhysicalDevice gpu = s.queues.physicalDevice;
    VkPhysicalDeviceProperties props{};
    // The facts are fetched from the driver directly, so the report is compared with an
    // independent source and not with the renderer's own copies.
    vkGetPhysicalDeviceProperties(gpu, &props);
    u32 extensionCount = 0;
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &extensionCount, nullptr);
    std::vector<VkExtensionProperties> extensions(extensionCount);
    vkEnumerateDeviceExtensionProperties(gpu, nullptr, &extensionCount, extensions.data());
    u32 familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &familyCount, families.data());
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(gpu, &memory);

    s.switches.debugLevel = 1; // the report runs in debug mode only
    // The lines collect in pendingInfo, where the test reads them by index; the index of a line is
    // part of what is checked.
    s.ReportCapabilities(families.data(), families.size());
    const std::vector<std::string> lines = s.reports.pendingInfo;
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_TRUE(lines[0].starts_with(fmt::format("Device: {} vendor {:04x} device {:04x} type {} api {}.{}.",
                                                 props.deviceName, props.vendorID, props.deviceID,
                                                 static_cast<u32>(props.deviceType),
                                                 VK_API_VERSION_MAJOR(props.apiVersion),
                                                 VK_API_VERSION_MINOR(props.apiVersion))))
        << lines[0];
    EXPECT_NE(lines[1].find(fmt::format("sparseAddressSpaceSize {:x} ", props.limits.sparseAddressSpaceSize)),
              std::string::npos);
    // No closing bracket in the searched text, so the line also matches when the largest buffer is
    // smaller than the mirror and "TOO SMALL" follows.
    EXPECT_NE(lines[1].find(fmt::format("(mirror {:x}", s.mirror.mirrorSize)), std::string::npos) << lines[1];
    // The bracket directly after 136 matches just where the device has at least 136 bytes; a
    // smaller limit would print "TOO SMALL" there.
    EXPECT_NE(lines[1].find(fmt::format("maxPushConstantsSize {} (used 136)", props.limits.maxPushConstantsSize)),
              std::string::npos);
    EXPECT_TRUE(lines[2].starts_with("Bindless: uses sampled 18432 samplers 256 storage 18432;"));
    EXPECT_TRUE(lines[3].starts_with("Subgroup: size "));
    EXPECT_NE(lines[4].find(fmt::format("mirror page {:x} memory types {:x},", s.mirror.mirrorPageSize,
                                        s.mirror.mirrorTypeBits)),
              std::string::npos);
    ASSERT_FALSE(families.empty());
    EXPECT_TRUE(lines[5].starts_with(fmt::format("Queues: [0: flags {:x} x{} timestamp bits {} ",
                                                 families[0].queueFlags, families[0].queueCount,
                                                 families[0].timestampValidBits)))
        << lines[5];
    // The order of the questions matters: a separate copy family decides first, and without one
    // the two queue handles tell a shared queue from a second one.
    const char* uploads = s.queues.copyFamily != Gpu::kNoType ? "the copy engine"
                          : s.copyQueue == s.queues.queue     ? "the render queue"
                                                              : "a second render queue";
    EXPECT_NE(lines[5].find(std::string("uploads on ") + uploads), std::string::npos) << lines[5];
    std::string memoryText = "Memory:";
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        // The shift by 20 turns bytes into units of 1024 * 1024, so a heap of 8 GiB prints as 8192
        // MB.
        memoryText += fmt::format(" heap {} {} MB flags {:x}", i, memory.memoryHeaps[i].size >> 20,
                                  memory.memoryHeaps[i].flags);
    }
    EXPECT_TRUE(lines[6].starts_with(memoryText)) << lines[6];
    EXPECT_TRUE(lines[7].starts_with("Formats (VkFormat:optimal tiling features): 2:"));
    EXPECT_TRUE(lines[8].starts_with(fmt::format("Extensions ({}), ", extensionCount))) << lines[8];
    ASSERT_FALSE(extensions.empty());
    // Skips the three characters of "VK_", which the report leaves out.
    EXPECT_NE(lines[8].find(std::string(" ") + (extensions[0].extensionName + 3)), std::string::npos);
    EXPECT_TRUE(lines[9].starts_with(fmt::format("ShaderPath: {} ", Gpu::ShaderPathName(s.pipelineCaps.path))));
}

// The driver's fault record: one address, with nothing bound there at the time of the loss.
VKAPI_ATTR VkResult VKAPI_CALL OneFaultAddress(VkDevice, VkDeviceFaultCountsEXT* counts, VkDeviceFaultInfoEXT* info) {
    counts->addressInfoCount = 1;
    counts->vendorInfoCount = 0;
    // The counts are set on both calls, the address just on the second, when there is an array to
    // hold it.
    if (info != nullptr) {
        info->pAddressInfos[0] = {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, 0x7000, 0};
    }
    return VK_SUCCESS;
}

TEST_F(RendererSetup, ADeviceLossNamesTheBuffersThatWereBoundAtTheFaultingAddress) {
    auto renderer = Gpu::CreateRenderer(*context_, Inputs(1));
    ASSERT_NE(renderer, nullptr);
    Gpu::Renderer::Impl& s = renderer->State();
    // The device reports its faults (the entry point set-up fetches where the device has one).
    s.vk.vkGetDeviceFaultInfoEXT = &OneFaultAddress;
    std::vector<std::string> fatal;
    s.fatal.fatalGraphicsError = [&](std::string_view, std::string_view message) { fatal.emplace_back(message); };
    // The real driver may have reported bindings while the renderer came up. They are dropped so
    // that they cannot appear beside the two appended below.
    Gpu::BindingHistory.ResetForTest();
    Gpu::Buffer gone;
    Gpu::Buffer live;
    s.frame.frameNumber = 3;
    s.buffers.CreateBuffer(gone, 0x1000, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false, "gone", false);
    s.buffers.CreateBuffer(live, 0x2000, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true, "live", false);
    ASSERT_NE(gone.buffer, VK_NULL_HANDLE);
    ASSERT_NE(live.buffer, VK_NULL_HANDLE);
    // Read before the buffer is destroyed, because the binding record needs the handle the buffer
    // had while it was alive.
    const u64 goneHandle = reinterpret_cast<u64>(gone.buffer);
    const u64 liveHandle = reinterpret_cast<u64>(live.buffer);
    // Moves the frame on between creation and destruction, so the report has to show two different
    // numbers: made at 3, freed at 5.
    s.frame.frameNumber = 5;
    s.buffers.DestroyBuffer(gone);
    // Both buffers claim the same 16 bytes at the faulting address, as happens when memory is used
    // again. The report must name both, the destroyed one from the buffer log. Operation and
    // caller stay unset, which gives the "by ''" at the end of the line.
    for (u64 handle : {goneHandle, liveHandle}) {
        Gpu::AddressBindingRecord r{};
        r.baseAddress = 0x7000;
        r.size = 0x10;
        r.objectHandle = handle;
        r.bind = true;
        Gpu::BindingHistory.Append(r);
    }
    s.CheckDeviceLost("submit", VK_ERROR_DEVICE_LOST);
    // Puts back what the test changed: the history is global, and the fake entry point should not
    // serve the teardown. The live buffer has to go before the renderer does.
    Gpu::BindingHistory.ResetForTest();
    s.vk.vkGetDeviceFaultInfoEXT = nullptr;
    s.buffers.DestroyBuffer(live);

    ASSERT_EQ(fatal.size(), 1u);
    // The texts were made during the report, when the second buffer still existed. That is why its
    // freed frame is the largest 32-bit number even though it has been destroyed since.
    const std::string names[] = {
        "freed buffer 'gone' size 0x1000, made at frame 3 slot 0, freed at frame 5 (frame in flight busy false)",
        "freed buffer 'live' size 0x2000, made at frame 3 slot 0, freed at frame 4294967295 (frame in flight busy "
        "false)",
    };
    for (const std::string& name : names) {
        // Compares the start and the end of a line and leaves the middle open, where the time and
        // thread details stand.
        EXPECT_TRUE(std::any_of(s.reports.issues.begin(), s.reports.issues.end(), [&](const std::string& line) {
            return line.starts_with("TEMP fault: binding over it: ") && line.ends_with(": " + name + "; by ''");
        })) << name << "\n" << ::testing::PrintToString(s.reports.issues);
    }
}

} // namespace
