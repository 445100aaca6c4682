// Stage compilation on the machine's Vulkan driver: assembled vertex and pixel programs become
// usable handles in the shader path in use, a second compile of a key takes the cached SPIR-V,
// refused programs keep their text; the compile pool's order and stop; the signature's change
// flags; the stage table's clear key and footer test; the statistics probe.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gpu/cache/shader_cache.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/renderer/shader_cache_link.h"
#include "gpu/vulkan/renderer/shader_compile.h"
#include "support/temp_dir.h"
#include "support/vulkan/renderer_harness.h"
#include "words_table.h"

// The session-bus client that SDL's X11 video start-up loads keeps one buffer to the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

using GcnTest::Assemble;

// The tests expect export mask 0x1 for this program, whose one parameter export is param0. A
// change to its exports also changes the masks expected further down.
std::vector<u32> VertexProgram() {
    return Assemble({"v_mov_b32 v4, 0", "v_mov_b32 v5, 0", "v_mov_b32 v6, 0", "v_mov_b32 v7, 1.0",
                     "exp pos0 v4, v5, v6, v7 done", "exp param0 v4, v5, v6, v7", "s_endpgm"});
}
// Writes one constant colour to mrt0 and has no parameter export, so the tests expect export mask
// 0 for it.
std::vector<u32> PixelProgram() {
    return Assemble({"v_mov_b32 v0, 1.0", "v_mov_b32 v1, 0", "v_mov_b32 v2, 0", "v_mov_b32 v3, 1.0",
                     "exp mrt0 v0, v1, v2, v3 done vm", "s_endpgm"});
}

// A shader cache in memory that keeps what is handed over for writing.
class MemoryCache : public Gpu::ShaderCacheLink {
public:
    bool Enabled() override { return true; }
    // The shared pointer keeps the entry alive after the lock is released, even when a test clears
    // the map in the meantime. A key that is not held gives null, which makes the compile
    // translate the program.
    std::shared_ptr<const Gpu::CachedShader> FindShader(u64 key) override {
        std::lock_guard lock(mutex);
        auto it = shaders.find(key);
        return it == shaders.end() ? nullptr : it->second;
    }
    // The words are copied, so the entry does not depend on the caller's buffer. The counter goes
    // up on every call, while the map keeps the first entry of a key. A second write of the same
    // key therefore shows in the count although the map looks unchanged.
    void QueueShaderWrite(u64 key, u32 stage, u64 mask, const u32* words, size_t count) override {
        std::lock_guard lock(mutex);
        ++writes;
        auto s = std::make_shared<Gpu::CachedShader>();
        s->stage = stage;
        s->export_mask = mask;
        s->words.assign(words, words + count);
        shaders.try_emplace(key, std::move(s));
    }
    // Zero stands for a key that is not held. Setting the low bit keeps the id of a held key
    // nonzero, so 0x1000 gives 0x1001 once it has been written.
    u64 ContentIdOf(u64 key) override {
        std::lock_guard lock(mutex);
        return shaders.contains(key) ? key | 1 : 0;
    }
    void NoteShaderQueued() override { ++queued; }
    void NoteShaderFinished() override { ++finished; }
    std::mutex mutex;
    std::map<u64, std::shared_ptr<const Gpu::CachedShader>> shaders;
    int writes = 0;
    // Atomic because the two notes count without taking the mutex and belong to compiles that run
    // on the pool's threads.
    std::atomic<int> queued{0}, finished{0};
};

// The cache with driver binaries too, under the key of a given content id.
class BinaryCache : public MemoryCache {
public:
    // Answers from the two fields the test has set and does not look into the shader map. A stage
    // thus has a content id, and with it a possible binary, while no SPIR-V is stored for it.
    u64 ContentIdOf(u64 key) override { return key == stageKey ? contentId : 0; }
    // Counts misses as well as hits, so a count of 0 proves that nobody asked. There is no lock
    // here: the tests that fill this map compile on their own thread.
    std::shared_ptr<const Gpu::CachedBinary> FindBinary(u64 key) override {
        ++binaryLookups;
        auto it = binaries.find(key);
        return it == binaries.end() ? nullptr : it->second;
    }
    u64 stageKey = 0;
    u64 contentId = 0;
    std::map<u64, std::shared_ptr<const Gpu::CachedBinary>> binaries;
    int binaryLookups = 0;
};

// Gives each test its own renderer over the shared Vulkan device. The cache is declared before the
// renderer, so it is destroyed after it; the renderer is set up with a plain pointer to the cache,
// and the order of these two members must stay.
class StageCompile : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = TestSupport::SharedVulkanDevice(&why_);
        // GTEST_SKIP returns from SetUp and the test body does not run, so the tests can use the
        // context and the renderer without checking them again.
        if (context_ == nullptr) {
            GTEST_SKIP() << why_;
        }
        Gpu::SetupInputs in;
        in.shaderCache = &cache_;
        renderer_ = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer_, nullptr);
        // The variable may be unset, in which case a null pointer goes to the parser. When it
        // names a path the renderer did not choose, the test is skipped, so that a run meant for
        // one path does not report passes earned on another.
        const char* want = std::getenv("ZEPH_SHADER_PATH");
        const auto forced = Gpu::ParseShaderPath(want);
        if (forced && *forced != State().pipelineCaps.path) {
            GTEST_SKIP() << "the device does not offer the path " << want;
        }
    }
    Gpu::Renderer::Impl& State() { return renderer_->State(); }
    // Compiles on the calling thread, past the pool and its tables, and returns the result
    // directly. The caller owns the handles and has to give them to DestroyCompiled. The address
    // is the same for all calls; the key tells the programs apart.
    Gpu::Compiled Compile(u8 stage, u64 key, std::vector<u32> code, bool noCache = false) {
        Gcn::Input input;
        return State().CompileStage(stage, 0x100000, key, input, std::move(code), {}, {}, noCache);
    }

    Gpu::VulkanContext* context_ = nullptr;
    std::string why_;
    BinaryCache cache_;
    std::unique_ptr<Gpu::Renderer> renderer_;
};

TEST_F(StageCompile, AssembledProgramsGiveHandlesAndTheSecondCompileTakesTheCache) {
    Gpu::Renderer::Impl& s = State();
    struct Case {
        u8 stage;
        std::vector<u32> code;
        u64 mask;
    } cases[] = {{0, VertexProgram(), 0x1}, {1, PixelProgram(), 0}};
    // Raised before each case, so the vertex program compiles under 0x1001 and the pixel program
    // under 0x1002, and neither finds the other's entry.
    u64 key = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.stage));
        // The counter runs on over the cases, so it is compared with its value at the start of the
        // case.
        const u64 before = s.compileCounters.translations.load();
        Gpu::Compiled first = Compile(c.stage, ++key, c.code);
        EXPECT_TRUE(first.error.empty()) << first.error;
        ASSERT_TRUE(s.StageHandleSet(c.stage, first));
        EXPECT_EQ(first.exportMask, c.mask);
        EXPECT_EQ(s.compileCounters.translations.load(), before + 1);
        if (s.pipelineCaps.path == Gpu::ShaderPath::Gpl) {
            EXPECT_NE(first.pipeline, VK_NULL_HANDLE) << "the library part";
        }
        // Same key and code again. The export mask now has to come from the stored entry, since no
        // translation takes place that could work it out.
        Gpu::Compiled second = Compile(c.stage, key, c.code);
        ASSERT_TRUE(s.StageHandleSet(c.stage, second));
        EXPECT_EQ(second.exportMask, c.mask);
        EXPECT_EQ(s.compileCounters.translations.load(), before + 1) << "taken from the cache";
        // Without the cache the program is translated again and not written twice.
        Gpu::Compiled third = Compile(c.stage, key, c.code, true);
        EXPECT_EQ(s.compileCounters.translations.load(), before + 2);
        // A result taken from the cache has handles of its own, so all three are destroyed, not
        // just the first.
        for (const auto* made : {&first, &second, &third}) {
            s.DestroyCompiled(*made);
        }
    }
    // Six compiles, but one write for each of the two stages: the second compile was served from
    // the cache and the third bypassed it.
    EXPECT_EQ(cache_.writes, 2);
}

TEST_F(StageCompile, AStoredDriverBinaryServesOnlyItsOwnDriverAndOnlyShaderObjects) {
    Gpu::Renderer::Impl& s = State();
    // The content id differs from the stage key on purpose. A lookup that used the stage key in
    // place of the content id would miss the binary.
    constexpr u64 kKey = 0x6001, kContent = 0x6003;
    cache_.stageKey = kKey;
    cache_.contentId = kContent;
    if (s.pipelineCaps.path != Gpu::ShaderPath::Objects) {
        auto binary = std::make_shared<Gpu::CachedBinary>();
        binary->bytes = {1, 2, 3, 4};
        // Stored under exactly the key a lookup would use. The four bytes are no real binary, but
        // that does not matter as long as nobody looks.
        cache_.binaries[Gpu::BinaryKey(kContent, s.DriverIdentity())] = binary;
        Gpu::Compiled made = Compile(0, kKey, VertexProgram());
        EXPECT_TRUE(s.StageHandleSet(0, made));
        EXPECT_EQ(cache_.binaryLookups, 0) << "the pipeline paths never look for a binary";
        s.DestroyCompiled(made);
        return;
    }
    // This key has no content id in the cache and the cache is bypassed as well, so the object is
    // certain to be made from source. Its binary is then read back to serve as the stored one.
    Gpu::Compiled source = Compile(0, 0x6000, VertexProgram(), true);
    ASSERT_NE(source.object, VK_NULL_HANDLE);
    size_t size = 0;
    // The usual pair of calls: with a null pointer the driver reports the size, and the second
    // call below fills a buffer of that size.
    ASSERT_EQ(s.vk.vkGetShaderBinaryDataEXT(s.queues.device, source.object, &size, nullptr), VK_SUCCESS);
    auto binary = std::make_shared<Gpu::CachedBinary>();
    binary->export_mask = 0x30; // tells the binary's answer apart from a translation's
    binary->bytes.resize(size);
    ASSERT_EQ(s.vk.vkGetShaderBinaryDataEXT(s.queues.device, source.object, &size, binary->bytes.data()), VK_SUCCESS);
    // The bytes have been copied out by now, so the object they came from is no longer needed.
    s.DestroyCompiled(source);
    struct Case {
        const char* name;
        // The first case flips one bit of the real identity, which gives a value that is sure to
        // differ from it on any machine.
        u64 identity;
        bool fromBinary;
    } cases[] = {
        {"another driver build", s.DriverIdentity() ^ 1, false},
        {"this driver", s.DriverIdentity(), true},
    };
    for (const Case& c : cases) {
        cache_.binaries.clear();
        // The first case translates and so leaves SPIR-V under the same key. If it stayed, the
        // second case could do without a translation even if the binary were not used.
        cache_.shaders.clear();
        cache_.binaries[Gpu::BinaryKey(kContent, c.identity)] = binary;
        const u64 translations = s.compileCounters.translations.load();
        Gpu::Compiled made = Compile(0, kKey, VertexProgram());
        EXPECT_NE(made.object, VK_NULL_HANDLE) << c.name;
        // A mask of 0x30 can only have come from the stored binary's entry, as translating this
        // program gives 0x1.
        EXPECT_EQ(made.exportMask, c.fromBinary ? 0x30u : 0x1u) << c.name;
        EXPECT_EQ(s.compileCounters.translations.load(), translations + (c.fromBinary ? 0 : 1)) << c.name;
        s.DestroyCompiled(made);
    }
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(s.reports.issues.empty()) << s.reports.issues.front();
}

// Uses the real cache file instead of the map in memory. The inner block is the first run; its end
// destroys the renderer, then the view, then the file, which is the order needed for the pending
// writes to reach the disk before the file is opened again.
TEST_F(StageCompile, TheShaderCacheFileKeepsATranslationForTheNextCompileAndTheNextRun) {
    constexpr u64 kKey = 0x7001;
    TestSupport::TempDir dir;
    {
        Gpu::ShaderCache file;
        ASSERT_TRUE(file.Open(dir.path(), false));
        Gpu::ShaderCacheView view(file);
        Gpu::SetupInputs in;
        in.shaderCache = &view;
        auto renderer = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer, nullptr);
        Gpu::Renderer::Impl& s = renderer->State();
        // The first round translates and queues the write, the second finds it although nothing
        // has been flushed yet. That makes one translation and one use of cached SPIR-V.
        for (int i = 0; i < 2; ++i) {
            Gcn::Input input;
            Gpu::Compiled made = s.CompileStage(0, 0x100000, kKey, input, VertexProgram(), {}, {}, false);
            EXPECT_TRUE(s.StageHandleSet(0, made)) << i;
            EXPECT_EQ(made.exportMask, 0x1u);
            s.DestroyCompiled(made);
        }
        EXPECT_EQ(s.compileCounters.translations.load(), 1u) << "the second compile found the pending write";
        EXPECT_EQ(s.compileCounters.cachedSpirv.load(), 1u);
        std::shared_future<Gpu::Compiled> f;
        {
            Gpu::Prepared request;
            request.key = kKey + 1;
            request.code = PixelProgram();
            // Async is called with the shader lock held exclusively, here and in the other tests.
            // The lock is released before the future is waited for.
            std::unique_lock lock(s.shaders.shaderLock);
            f = s.Async(1, 0x200000, request, true, false);
        }
        s.DestroyCompiled(f.get());
        // The count is 1 after three compiles: the two direct calls above do not count towards the
        // progress, the one through the pool does.
        EXPECT_EQ(file.progress().shaders_requested.load(), 1u);
        EXPECT_EQ(file.progress().shaders_finished64.load(), 1u);
    } // the renderer's teardown flushes the cache
    // Declared after the temporary directory, so it is closed before the directory object goes
    // away.
    Gpu::ShaderCache again;
    ASSERT_TRUE(again.Open(dir.path(), false));
    EXPECT_TRUE(again.HasShader(kKey));
    EXPECT_TRUE(again.HasShader(kKey + 1));
}

TEST_F(StageCompile, ARefusedProgramKeepsItsTextAndIsNotRetried) {
    Gpu::Renderer::Impl& s = State();
    // The translator does not accept s_rfe_b64. The compile must then return its error text with
    // no handle of any kind, whichever shader path is in use.
    Gpu::Compiled refused = Compile(0, 0x2000, Assemble({"s_rfe_b64 s[0:1]", "s_endpgm"}));
    EXPECT_FALSE(refused.error.empty());
    EXPECT_EQ(refused.object, VK_NULL_HANDLE);
    EXPECT_EQ(refused.module, VK_NULL_HANDLE);
    EXPECT_EQ(refused.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(cache_.writes, 0) << "nothing queued for the cache";

    // Through the pool and the tables: one compile, then the failure stays pending for good.
    Gpu::Prepared request;
    // A key of its own, so that nothing left by the direct compile above can answer for it.
    request.key = 0x2001;
    request.code = Assemble({"s_rfe_b64 s[0:1]", "s_endpgm"});
    std::shared_future<Gpu::Compiled> future;
    {
        std::unique_lock lock(s.shaders.shaderLock);
        future = s.Async(0, 0x200000, request, true, false);
        // The test enters the future itself, under the key by which ResolveStage looks it up.
        // Async is called here without going through RequestStage.
        s.shaders.pendingShaders.emplace(request.key, future);
    }
    EXPECT_FALSE(future.get().error.empty());
    // Read after get() has returned, when the worker has finished. From here on any rise would be
    // a retry caused by ResolveStage.
    const u64 translations = s.compileCounters.translations.load();
    for (int i = 0; i < 3; ++i) {
        const Gpu::ShaderRef ref = s.ResolveStage(false, request.key);
        EXPECT_EQ(ref.module, nullptr);
        EXPECT_EQ(ref.shader, nullptr);
    }
    EXPECT_EQ(s.compileCounters.translations.load(), translations);
    EXPECT_TRUE(s.shaders.pendingShaders.contains(request.key));
    EXPECT_FALSE(s.shaders.compiledShaders.contains(request.key));
    // The failed compile counts as finished too, otherwise the progress would never reach the
    // number queued. The direct compile at the start of the test counts in neither.
    EXPECT_EQ(cache_.queued.load(), 1);
    EXPECT_EQ(cache_.finished.load(), 1);
}

TEST_F(StageCompile, AFinishedCompileResolvesIntoTheTableOnce) {
    Gpu::Renderer::Impl& s = State();
    Gpu::Prepared request;
    request.key = 0x3001;
    request.code = VertexProgram();
    std::shared_future<Gpu::Compiled> future;
    {
        std::unique_lock lock(s.shaders.shaderLock);
        future = s.Async(0, 0x300000, request, true, false);
        s.shaders.pendingShaders.emplace(request.key, future);
    }
    // With the compile finished beforehand, all four threads find a ready result and compete only
    // for moving it from the pending table to the compiled one.
    future.wait();
    Gpu::ShaderRef refs[4];
    std::vector<std::thread> threads;
    for (auto& ref : refs) {
        // Each thread writes its own element of the array, so the results need no lock.
        threads.emplace_back([&] { ref = s.ResolveStage(false, request.key); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& ref : refs) {
        // Equal pointers show that all four callers were given the same table entry. Which of the
        // two pointers is set depends on the shader path, so either will do.
        EXPECT_EQ(ref.module, refs[0].module);
        EXPECT_EQ(ref.shader, refs[0].shader);
        EXPECT_TRUE(ref.module != nullptr || ref.shader != nullptr);
    }
    EXPECT_FALSE(s.shaders.pendingShaders.contains(request.key));
    EXPECT_EQ(s.shaders.exportMasks.at(request.key), 0x1u);
    // Four callers, but one move into the table: those that came later found the key already
    // there.
    EXPECT_EQ(s.resolvedStages.load(), 1u);
}

// Prepares the program stored at an address; its key is the address with the variant flag.
class TablePreparer : public Gpu::StagePreparer {
public:
    // For address 0x1000 and variant 1 the key is 0x100001. The stage is not part of the key, so
    // one program address must not be used for two stages. An unknown address returns false and
    // leaves the output as it was.
    bool Prepare(u8 stage, u64 address, const void*, u64, u32, u32, u8 variant, Gpu::Prepared& out) override {
        auto it = programs.find(address);
        if (it == programs.end()) {
            return false;
        }
        out.input.stage = stage;
        out.code = it->second;
        out.key = address << 8 | variant;
        out.variant = variant;
        return true;
    }
    std::map<u64, std::vector<u32>> programs;
};

// Runs the requests in order against one renderer, so each row builds on the tables the earlier
// ones left behind.
TEST_F(StageCompile, StageRequestsQueueEachKeyOnceAndKnowTheGamesClearShader) {
    Gpu::Renderer::Impl& s = State();
    const std::vector<u32> clear = {0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1,
                                    0x4A0000C1, 0x7E020B01, 0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF,
                                    0x03020001, 0xF800020F, 0x03030303, 0xBF810000};
    TablePreparer preparer;
    // The same clear program lies at two addresses. The copy at 0x3000 gets keys of its own, so
    // the row without a built-in shader does not meet an entry made by an earlier row.
    preparer.programs = {{0x1000, clear}, {0x2000, VertexProgram()}, {0x3000, clear}};
    // The renderer keeps a plain pointer to this local object. It has to be set back before the
    // function returns, because the renderer outlives it.
    s.preparer = &preparer;
    const Gpu::CompiledShader builtIn = s.clearVertexShader;
    // The row that asks only for a cached program must come before the row that queues 0x200000.
    // After that the key is pending, and the last row for it shows that a repeat queues nothing.
    struct Case {
        const char* name;
        u64 address;
        u8 variant;
        bool onlyIfCached;
        bool haveBuiltIn;
        u64 key;
        bool queued;  // by this request
        bool pending; // after it
    } cases[] = {
        {"the game's clear shader", 0x1000, 1, false, true, Gpu::kClearShaderKey, false, false},
        {"without the variant flag", 0x1000, 0, false, true, 0x100000, true, true},
        {"without a built-in clear shader", 0x3000, 1, false, false, 0x300001, true, true},
        {"only if cached, not cached", 0x2000, 0, true, true, 0x200000, false, false},
        {"a program", 0x2000, 0, false, true, 0x200000, true, true},
        {"the same key again", 0x2000, 0, false, true, 0x200000, false, true},
        {"nothing to prepare", 0x4000, 0, false, true, 0, false, false},
    };
    for (const Case& c : cases) {
        // An empty shader stands for a renderer without a built-in one. The clear program is then
        // compiled like any other, under its ordinary key 0x300001.
        s.clearVertexShader = c.haveBuiltIn ? builtIn : Gpu::CompiledShader{};
        const u32 requests = s.frameRequests.load();
        EXPECT_EQ(s.RequestStage(0, c.address, nullptr, 0, 0, 0, c.variant, c.onlyIfCached), c.key) << c.name;
        EXPECT_EQ(s.frameRequests.load(), requests + (c.queued ? 1 : 0)) << c.name;
        // Key 0 means there was nothing to prepare, and the clear key is answered by the built-in
        // shader, so neither has a pending entry to compare. The clear key is checked once after
        // the loop.
        if (c.key != 0 && c.key != Gpu::kClearShaderKey) {
            std::shared_lock lock(s.shaders.shaderLock);
            EXPECT_EQ(s.shaders.pendingShaders.contains(c.key), c.pending) << c.name;
        }
    }
    s.clearVertexShader = builtIn;
    s.preparer = &s.defaultPreparer;
    EXPECT_FALSE(s.shaders.pendingShaders.contains(Gpu::kClearShaderKey));
}

// A fake device's executable statistics: one vertex executable, one fragment one.
TEST_F(StageCompile, TheStatisticsProbeSkipsWithoutTheExtensionAndListsTheProbedStage) {
    Gpu::Renderer::Impl& s = State();
    std::vector<u32> words;
    {
        Gpu::Compiled made = Compile(1, 0x4001, PixelProgram(), true);
        s.DestroyCompiled(made);
    }
    // The words the probe gets: those of the cache write of a translation.
    Gpu::Compiled pixel = Compile(1, 0x4002, PixelProgram());
    s.DestroyCompiled(pixel);
    // at() throws if the compile did not write its words, so the probe cannot go on with an empty
    // program unnoticed.
    words = cache_.shaders.at(0x4002)->words;

    testing::internal::CaptureStderr();
    s.ProbeStatistics(1, 0xABC00, words);
    const std::string skipped = testing::internal::GetCapturedStderr();
    EXPECT_EQ(skipped, "TEMP stats ps abc00: unsupported\n") << "lavapipe has no executable properties";

    // From here the probe takes the extension as present, and its three entry points are replaced
    // by the functions below. They capture nothing and so can serve as plain function pointers.
    s.statisticsCalls.supported = true;
    // Creates a real pipeline on the device from a copy of the probe's description with the flags
    // cleared, so the probe still gets a valid handle to work with.
    s.statisticsCalls.createPipeline = [](VkDevice d, const VkGraphicsPipelineCreateInfo* info, VkPipeline* out) {
        VkGraphicsPipelineCreateInfo plain = *info;
        plain.flags = 0; // the device cannot capture
        return vkCreateGraphicsPipelines(d, VK_NULL_HANDLE, 1, &plain, nullptr, out);
    };
    // Follows Vulkan's way of listing: the count is given on each call, the entries only when
    // there is a list to fill.
    s.statisticsCalls.properties = [](VkDevice, const VkPipelineInfoKHR*, u32* count,
                                      VkPipelineExecutablePropertiesKHR* list) {
        *count = 2;
        if (list != nullptr) {
            list[0].stages = VK_SHADER_STAGE_VERTEX_BIT;
            list[1].stages = VK_SHADER_STAGE_FRAGMENT_BIT;
        }
        return VK_SUCCESS;
    };
    // Writes the executable's index into the name, so the printed line shows which executable was
    // asked. One value is an integer and one a float, to cover both ways of printing.
    s.statisticsCalls.statistics = [](VkDevice, const VkPipelineExecutableInfoKHR* which, u32* count,
                                      VkPipelineExecutableStatisticKHR* list) {
        *count = 2;
        if (list != nullptr) {
            std::snprintf(list[0].name, sizeof(list[0].name), "exe%u instructions", which->executableIndex);
            list[0].format = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR;
            list[0].value.u64 = 12;
            std::snprintf(list[1].name, sizeof(list[1].name), "occupancy");
            list[1].format = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_FLOAT64_KHR;
            list[1].value.f64 = 0.5;
        }
        return VK_SUCCESS;
    };
    testing::internal::CaptureStderr();
    s.ProbeStatistics(1, 0xABC00, words);
    // For the pixel stage only the fragment executable, index 1, may be listed. A line with exe0
    // would mean that the vertex executable had not been filtered out.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TEMP stats ps abc00: [exe1 instructions]=12 [occupancy]=0.5\n");
}

TEST(CompilePool, ALaterQueueJobRunsAfterTheFirstQueueBurst) {
    Gpu::CompilePool pool;
    // With a single worker the jobs run one after another, so their order is fixed by the queues
    // alone.
    pool.workerCount = 1;
    EXPECT_TRUE(pool.workers.empty()) << "no worker before the first job";
    std::mutex m;
    std::vector<int> order;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    auto record = [&](int id) {
        // The id is captured by value, as the parameter is gone by the time the job runs. The
        // mutex and the list are captured by reference and outlive the jobs.
        return [&, id](bool run) {
            if (run) {
                std::lock_guard lock(m);
                order.push_back(id);
            }
        };
    };
    // The one worker is held until everything is queued.
    pool.Enqueue([open](bool) { open.wait(); }, 0);
    EXPECT_EQ(pool.workers.size(), 1u);
    // Queued ahead of the five jobs of queue 0 and still expected behind them: the queue number
    // decides, not the time of arrival.
    pool.Enqueue(record(100), 1);
    for (int i = 0; i < 5; ++i) {
        pool.Enqueue(record(i), 0);
    }
    std::promise<void> last;
    // Queued behind job 100 in the same queue, so its signal means that every recorded job has run
    // and the list can be read.
    pool.Enqueue([&](bool) { last.set_value(); }, 1);
    gate.set_value();
    // The time limit turns a pool that hangs into a failed check instead of a test that never
    // ends.
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 100}));
    pool.Stop();
}

// A job is called with true to run or with false when it is dropped. How many run before the stop
// depends on timing, so the test checks only that each job was called once, in either way.
TEST(CompilePool, StoppingRunsOrDropsEachJobExactlyOnce) {
    Gpu::CompilePool pool;
    pool.workerCount = 3;
    constexpr int kJobs = 40;
    std::array<std::atomic<int>, kJobs> calls{};
    std::atomic<int> ran{0};
    for (int i = 0; i < kJobs; ++i) {
        pool.Enqueue(
            [&, i](bool run) {
                calls[i].fetch_add(1);
                if (run) {
                    ran.fetch_add(1);
                    // Gives the other workers a turn, so that the stop is likelier to meet jobs
                    // that are still queued.
                    std::this_thread::yield();
                }
            },
            i % 2);
    }
    EXPECT_EQ(pool.workers.size(), 3u) << "all workers start with the first job, no more later";
    pool.Stop();
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_EQ(calls[i].load(), 1) << i;
    }
    bool dropped = false;
    // The refused job is called with false before Enqueue returns, as the check on the next line
    // reads the flag without waiting. Whoever waits on a job thus gets an answer even from a
    // stopped pool.
    EXPECT_FALSE(pool.Enqueue([&](bool run) { dropped = !run; }, 0)) << "a stopped pool takes nothing";
    EXPECT_TRUE(dropped);
}

TEST(StageSignature, ChangeFlagsNameWhatDiffersFromTheLastRequest) {
    Gpu::Prepared base;
    base.code = {1, 2, 3};
    base.fetch = {9};
    // Two slots, so that a change in the second one gives index 1, which cannot be confused with a
    // default of 0.
    base.slots = {Gcn::SlotSpec{}, Gcn::SlotSpec{}};
    struct Case {
        const char* name;
        void (*change)(Gpu::Prepared&);
        u32 flags;
        // The index of the changed slot, or -1 when no single slot is to blame. A different number
        // of slots also gives -1.
        s32 slot;
    } cases[] = {
        {"same", [](Gpu::Prepared&) {}, 0, -1},
        {"code", [](Gpu::Prepared& p) { p.code[1] = 7; }, Gpu::kCodeChanged, -1},
        {"fetch", [](Gpu::Prepared& p) { p.fetch.clear(); }, Gpu::kFetchChanged, -1},
        {"rsrc2", [](Gpu::Prepared& p) { p.input.pgmRsrc2 = 2; }, Gpu::kRsrc2Changed, -1},
        {"after rsrc2", [](Gpu::Prepared& p) { p.input.psInputEna = 1; }, Gpu::kAfterRsrc2Changed, -1},
        {"variant", [](Gpu::Prepared& p) { p.variant = 1; }, Gpu::kVariantChanged, -1},
        {"more slots", [](Gpu::Prepared& p) { p.slots.push_back({}); }, Gpu::kSlotCountChanged, -1},
        {"slot", [](Gpu::Prepared& p) { p.slots[1].dataFormat = 4; }, Gpu::kSlotChanged, 1},
        {"pixel", [](Gpu::Prepared& p) { p.input.psInputCntl[3] = 1; }, Gpu::kPixelInterfaceChanged, -1},
        {"colour swap", [](Gpu::Prepared& p) { p.input.targetSwizzle[7] = 0; }, Gpu::kPixelInterfaceChanged, -1},
        {"threads", [](Gpu::Prepared& p) { p.input.numThreads[2] = 4; }, Gpu::kThreadCountChanged, -1},
    };
    const Gpu::StageSignature before = Gpu::MakeSignature(base);
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the base, so changes do not add up and exactly one
        // flag is expected.
        Gpu::Prepared next = base;
        c.change(next);
        const Gpu::SignatureChange got = Gpu::CompareSignatures(before, Gpu::MakeSignature(next));
        EXPECT_EQ(got.flags, c.flags) << c.name;
        EXPECT_EQ(got.slot, c.slot) << c.name;
        if (c.slot >= 0) {
            EXPECT_EQ(got.before, Gpu::CompactSlot(base.slots[1])) << c.name;
            // The compact form holds the data format in four bits from bit 12 on. The changed slot
            // has format 4, so these bits read 0x4000.
            EXPECT_EQ(got.after & (0xFull << 12), 4ull << 12) << "data format from bit 12";
        }
    }
}

// Each request is compared with the one before it for the same stage. The second row repeats the
// code and so carries only the not urgent flag; the third changes the one code word and is urgent
// again.
TEST(StageSignature, TheCompileLogCarriesFirstRequestAndQueueFlags) {
    // Over a renderer state without a device: the compiles fail at once, their flags remain.
    Gpu::Renderer::Impl s;
    s.switches.debugLevel = 1; // the log is kept for the frame records of a debug run
    s.compilePool.workerCount = 1;
    Gpu::Prepared request;
    request.code = {0xBF810000};
    struct Case {
        u32 code0;
        bool urgent;
        u32 flags;
    } cases[] = {
        {0xBF810000, true, Gpu::kFirstRequest},
        {0xBF810000, false, Gpu::kNotUrgent},
        {0xBF800000, true, Gpu::kCodeChanged},
    };
    u64 key = 1;
    for (const Case& c : cases) {
        request.code[0] = c.code0;
        // A fresh key each time, so the flags come from the comparison with the last request and
        // not from a repeated key.
        request.key = key++;
        std::shared_future<Gpu::Compiled> f;
        {
            std::unique_lock lock(s.shaders.shaderLock);
            f = s.Async(0, 0x500000, request, c.urgent, false);
        }
        // Waiting before the next request keeps the records in the order of the cases.
        f.wait();
    }
    const std::vector<Gpu::CompileRecord> log = s.compileLog.Take();
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].changes, cases[i].flags) << i;
        EXPECT_EQ(log[i].address, 0x500000u);
    }
    // Requests are counted when they are queued, so compiles that fail count as well.
    EXPECT_EQ(s.frameRequests.load(), 3u);
    EXPECT_TRUE(s.compileLog.Take().empty()) << "taken once";
}

TEST(StageSignature, TheCompileLogKeepsTheNewestRecordsUpToItsLimit) {
    Gpu::CompileLog log;
    const u64 extra = 5;
    for (u64 n = 0; n < Gpu::CompileLog::kLimit + extra; ++n) {
        // The address serves as a serial number, which shows afterwards which records were kept.
        log.Append({.address = n});
    }
    const std::vector<Gpu::CompileRecord> held = log.Take();
    ASSERT_EQ(held.size(), Gpu::CompileLog::kLimit);
    EXPECT_EQ(held.front().address, extra) << "the oldest went";
    // With five records too many, numbers 0 to 4 are gone. The log then runs from 5 to kLimit + 4,
    // oldest first.
    EXPECT_EQ(held.back().address, Gpu::CompileLog::kLimit + extra - 1);
    // The number of dropped records can still be read after Take has emptied the log.
    EXPECT_EQ(log.Dropped(), extra);
    log.Append({.address = 1});
    EXPECT_EQ(log.Take().size(), 1u);
}

TEST(StageTable, TheClearPatternAndTheProgramFooter) {
    EXPECT_EQ(Gpu::kClearShaderKey, 0x5A455048434C5231ull);
    const std::vector<u32> clear = {0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1,
                                    0x4A0000C1, 0x7E020B01, 0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF,
                                    0x03020001, 0xF800020F, 0x03030303, 0xBF810000};
    EXPECT_TRUE(Gpu::IsClearShaderProgram(clear));
    EXPECT_FALSE(Gpu::IsClearShaderProgram(std::span(clear).first(15))) << "fewer than 16 words";
    std::vector<u32> other = clear;
    // One changed bit in one word is enough to make it an ordinary program; the pattern has to
    // match exactly.
    other[8] ^= 1;
    EXPECT_FALSE(Gpu::IsClearShaderProgram(other));

    // A program of n = 2: its footer lies at 8 * 2 + 8 bytes, the hash 16 bytes into it.
    constexpr u64 kBase = 0x10000;
    // The hash takes bytes 40 to 47 of these 64, so the whole footer can be read when the program
    // starts at the base.
    std::vector<u8> memory(64);
    auto footed = [&](bool header, bool magic) {
        // Wipes what the previous case wrote. Otherwise a footer from an earlier case would still
        // be there in the one that should have none.
        std::fill(memory.begin(), memory.end(), 0);
        const u32 head[2] = {header ? 0xBEEB03FFu : 0xBF810000u, 2};
        std::memcpy(memory.data(), head, 8);
        if (magic) {
            std::memcpy(memory.data() + 24, "\x4F\x72\x62\x53\x68\x64\x72", 7);
        }
        // Written in every case, with or without header and footer mark. An expected hash of 0
        // therefore shows that the check refused the program, not that there was nothing to read.
        const u64 hash = 0x107d87f9d56574cfull;
        std::memcpy(memory.data() + 40, &hash, 8);
    };
    // Gives a pointer only if the whole range lies inside the buffer, and null otherwise, as for
    // guest memory that is not mapped.
    auto read = [&](u64 address, u64 size) -> const u8* {
        if (address < kBase || address + size > kBase + memory.size()) {
            return nullptr;
        }
        return memory.data() + (address - kBase);
    };
    struct Case {
        bool header, magic;
        u64 address;
        u64 hash;
    } cases[] = {
        {true, true, kBase, 0x107d87f9d56574cfull},
        {true, false, kBase, 0},      // no footer
        {false, true, kBase, 0},      // not a game program
        {true, true, kBase + 40, 0},  // footer beyond what can be read
        {true, true, 0x90000, 0},     // unreadable program
    };
    for (const Case& c : cases) {
        footed(c.header, c.magic);
        EXPECT_EQ(Gpu::ProgramFooterHash(read, c.address), c.hash) << c.header << c.magic << c.address;
    }
}

// Runs without a device, because both requests end before anything is queued. Key 0 means no
// shader, and no entry may be made under it.
TEST(StageTable, ARequestWithoutAPreparationOrAddressIsKeyZero) {
    Gpu::Renderer::Impl s;
    EXPECT_EQ(s.RequestStage(0, 0, nullptr, 0, 0, 0, 0, false), 0u);
    EXPECT_EQ(s.RequestStage(0, 0x1000, nullptr, 0, 0, 0, 0, false), 0u) << "the default preparer prepares nothing";
    EXPECT_TRUE(s.shaders.pendingShaders.empty());
}

// Both the content id and the driver identity must go into the key, and equal inputs must give an
// equal key, or a stored binary could not be found again.
TEST(BinaryKey, DependsOnTheDriverIdentity) {
    EXPECT_NE(Gpu::BinaryKey(5, 1), Gpu::BinaryKey(5, 2));
    EXPECT_NE(Gpu::BinaryKey(5, 1), Gpu::BinaryKey(6, 1));
    EXPECT_EQ(Gpu::BinaryKey(5, 1), Gpu::BinaryKey(5, 1));
}

} // namespace

namespace {

// Seven states are listed in any case, and each of the two capabilities adds its own, which gives
// 7, 8, 8 and 9. Naming a state as dynamic that the device does not support would make the
// pipeline invalid.
TEST(PreRasterPart, ListsTheDepthClipAndClampStatesOnlyWhereTheyAreDynamic) {
    struct Case {
        bool clip, clamp;
        size_t count;
        bool hasClip, hasClamp;
    } cases[] = {
        {false, false, 7, false, false},
        {true, false, 8, true, false},
        {false, true, 8, false, true},
        {true, true, 9, true, true},
    };
    for (const Case& c : cases) {
        // All other capabilities stay off, so the count depends on these two alone.
        Gpu::PipelineCaps caps{};
        caps.depthClipNegativeOneToOne = c.clip;
        caps.depthClampEnable = c.clamp;
        const std::vector<VkDynamicState> states = Gpu::PreRasterDynamicStates(caps);
        EXPECT_EQ(states.size(), c.count);
        auto has = [&](VkDynamicState s) { return std::find(states.begin(), states.end(), s) != states.end(); };
        EXPECT_EQ(has(VK_DYNAMIC_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE_EXT), c.hasClip);
        EXPECT_EQ(has(VK_DYNAMIC_STATE_DEPTH_CLAMP_ENABLE_EXT), c.hasClamp);
        EXPECT_TRUE(has(VK_DYNAMIC_STATE_DEPTH_BIAS) && has(VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE));
    }
}

} // namespace

namespace {

// Two game pixel programs with footers, at 0x100 and 0x200 of a small guest range.
TEST(ShaderAddressEntry, TheSecondShaderGivesItsBlendBitOnlyRightAfterTheFirst) {
    constexpr u64 kBase = 0x10000;
    std::vector<u8> memory(0x400);
    // With a length word of 1 the footer lies 16 bytes into the program and the hash 16 bytes
    // further, at offset 32.
    auto program = [&](u64 offset, u64 hash) {
        const u32 head[2] = {0xBEEB03FF, 1}; // footer at 8 * 1 + 8
        std::memcpy(memory.data() + offset, head, 8);
        std::memcpy(memory.data() + offset + 16, "\x4F\x72\x62\x53\x68\x64\x72", 7);
        std::memcpy(memory.data() + offset + 32, &hash, 8);
    };
    program(0x100, 0x107d87f9d56574cfull);
    program(0x200, 0xabd418f2b4587d5dull);
    // A valid footer with a hash that belongs to neither of the two shaders, to stand for any
    // other program drawn in between.
    program(0x300, 0x1234);
    // Counts the reads so that the end of the test can show that a known address is not looked up
    // again.
    int reads = 0;
    auto read = [&](u64 address, u64 size) -> const u8* {
        ++reads;
        return address >= kBase && address + size <= kBase + memory.size() ? memory.data() + (address - kBase)
                                                                            : nullptr;
    };
    auto draw = [](u64 offset, bool blend) {
        Gpu::ShaderAddressState d;
        d.cbColorControl = 1 << 4;
        // The register holds the address divided by 256, so the program at 0x10200 gives 0x102.
        // Programs must therefore start at multiples of 0x100.
        d.pgmLoPs = static_cast<u32>((kBase + offset) / 256);
        d.cbBlend0Control = blend ? 1u << 30 : 0;
        return d;
    };
    Gpu::Renderer::Impl s;
    s.footerCheck = true;
    // One renderer state runs through all rows, so their order is part of the test. A row that
    // gives false between the first shader and the second also uses up the permission for the
    // second, which is why the first is drawn again before most attempts.
    struct Case {
        const char* name;
        Gpu::ShaderAddressState d;
        bool result;
    } cases[] = {
        {"second without the first", draw(0x200, true), false},
        {"first", draw(0x100, false), true},
        {"second after the first", draw(0x200, true), true},
        {"second again", draw(0x200, true), false},
        {"first", draw(0x100, false), true},
        {"another program between", draw(0x300, true), false},
        {"second", draw(0x200, true), false},
        {"first", draw(0x100, false), true},
        {"second without blending", draw(0x200, false), false},
        {"first", draw(0x100, false), true},
        {"a depth clear between", [&] { auto d = draw(0x300, true); d.dbRenderControl = 1; return d; }(), false},
        {"second", draw(0x200, true), false},
        {"first in a query", [&] { auto d = draw(0x100, false); d.queryIndex = 0; return d; }(), false},
        {"unreadable program", draw(0x1000, true), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.ShaderAddressEntry(c.d, read), c.result) << c.name;
    }
    // The program at 0x100 was looked up in the rows above, so its hash is already known and this
    // draw must be answered without any read.
    const int before = reads;
    EXPECT_TRUE(s.ShaderAddressEntry(draw(0x100, false), read));
    EXPECT_EQ(reads, before) << "the footer is read once per address";
    // The same draw was accepted just before, so the false below comes from the option alone.
    s.footerCheck = false;
    EXPECT_FALSE(s.ShaderAddressEntry(draw(0x100, false), read)) << "the option is off";
}

} // namespace
