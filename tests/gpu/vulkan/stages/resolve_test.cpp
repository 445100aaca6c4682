// Compiled-stage resolution over a fake compiler whose compiles the tests finish by hand.
#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "gpu/vulkan/renderer/shader_compile.h"
#include "gpu/vulkan/stages/resolve.h"

namespace Gpu {
namespace {

// Calls ResolveStageShader with small hand-built requests and checks the shader, the export mask
// and the shaderPending flag it gives back, along with how many compiles it took. Each compile can
// be held open, completed or made to fail, so a test can resolve again at a known state. A
// ResolveThreadState holds what one thread has cached and ShaderTables what the threads share, so
// a test passes a fresh thread state to make the shared table answer. The mode set through
// CompileMode outlives a test, so the fixture puts it back. Module values are made-up handles,
// only ever compared.
VkShaderModule Module(uintptr_t v) { return reinterpret_cast<VkShaderModule>(v); }

// Start and CompileNow count separately, so a test can tell which route a resolve took. Usable
// goes by the module alone: a Compiled that carries just an error is a failed stage.
class FakeCompiler final : public StageCompiler {
public:
    std::shared_future<Compiled> Start(const StageRequest& request, u64) override {
        std::lock_guard lock(mutex);
        ++starts;
        // The waiter needs the mutex to leave its wait, so although this comes before the promise
        // is added, WaitForStarts sees the new count only once Start has finished.
        changed.notify_all();
        // A promise destroyed without a value leaves a broken_promise error behind: the future is
        // ready at once and its get() throws.
        if (breakPromise) {
            std::promise<Compiled> dropped;
            return dropped.get_future().share(); // the promise dies unfulfilled
        }
        // Unlike the broken promise, this future has no shared state at all: valid() is false and
        // there is nothing to wait on.
        if (noFuture) {
            return {};
        }
        promises.emplace_back();
        keys.push_back(request.inputKey);
        return promises.back().get_future().share();
    }
    Compiled CompileNow(const StageRequest& request, u64) override {
        // Counted before the throw, so a failed attempt shows in the count too.
        ++nowCompiles;
        if (throwOnCompile) {
            throw std::bad_alloc();
        }
        return Good(request.inputKey);
    }
    bool Cached(u64) override { return false; }
    bool Usable(u8, const Compiled& c) override { return c.module != nullptr; }
    void Destroy(const Compiled&) override { ++destroyed; }

    static Compiled Good(u64 key) {
        Compiled c;
        c.key = key;
        // Only the low byte of the key goes in: 0x51 gives 0x1051. The handles stay within 0x1000
        // to 0x10FF and are never null.
        c.module = Module(0x1000 + (key & 0xFF));
        return c;
    }
    // The index is the order of the Start calls that kept a promise. An index with no promise
    // throws, and so does finishing one twice.
    void Finish(size_t i, Compiled c) { promises.at(i).set_value(std::move(c)); }
    void WaitForStarts(int n) {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a start that came earlier is not missed.
        changed.wait_for(lock, std::chrono::seconds(120), [&] { return starts >= n; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int starts = 0;
    int nowCompiles = 0;
    int destroyed = 0;
    bool breakPromise = false;
    bool noFuture = false;
    bool throwOnCompile = false;
    std::deque<std::promise<Compiled>> promises;
    std::vector<u64> keys;
};

struct ResolveFixture : ::testing::Test {
    ShaderTables tables;
    FakeCompiler compiler;
    // Built from the two members above, which must stay declared before it.
    StageResolution resolution{tables, compiler};
    std::vector<std::string> issues;
    std::mutex issueMutex;
    int savedMode = 0;

    int recipes = 0;

    void SetUp() override {
        savedMode = CompileMode().load();
        resolution.recordRecipe = [this](const StageRequest&) { ++recipes; };
        resolution.noteIssue = [this](const std::string& s) {
            std::lock_guard lock(issueMutex);
            issues.push_back(s);
        };
    }
    void TearDown() override { CompileMode() = savedMode; }
    // The code stays empty, since the fake compiler answers from inputKey alone.
    static StageRequest Request(u8 stage, u64 key) {
        StageRequest r;
        r.input.stage = stage;
        r.inputKey = key;
        return r;
    }
};

TEST_F(ResolveFixture, NonBlockingModeSkipsANewPixelProgramUntilItsCompileIsDone) {
    CompileMode() = 1;
    ResolveThreadState thread;
    const StageRequest request = Request(1, 0x51);
    // Filled with leftovers, key 1 and module 9, so the checks below prove that a skipped resolve
    // clears the output.
    ShaderRef out{1, nullptr, Module(9), nullptr};
    u64 mask = 0;
    ResolveStageShader(resolution, thread, request, 0x1000, out, mask);
    EXPECT_TRUE(thread.shaderPending);
    EXPECT_EQ(out.module, nullptr);
    EXPECT_EQ(out.key, 0u);
    ResolveStageShader(resolution, thread, request, 0x1000, out, mask);
    EXPECT_TRUE(thread.shaderPending) << "still compiling";
    EXPECT_EQ(compiler.starts, 1);

    compiler.Finish(0, FakeCompiler::Good(0x51));
    // This resolve finds the future ready, takes the result and removes the pending entry.
    ResolveStageShader(resolution, thread, request, 0x1000, out, mask);
    EXPECT_FALSE(thread.shaderPending);
    EXPECT_EQ(out.key, 0x51u);
    EXPECT_EQ(out.module, Module(0x1051));
    EXPECT_TRUE(tables.pendingShaders.empty());
    ResolveStageShader(resolution, thread, request, 0x1000, out, mask);
    EXPECT_EQ(recipes, 3) << "each miss offers the recipe (the store keeps a key once); a thread hit does not";
}

TEST_F(ResolveFixture, TwoThreadsMissingOneKeyMakeOneCompile) {
    CompileMode() = 0;
    const StageRequest request = Request(0, 0x77);
    ShaderRef outs[2];
    u64 masks[2] = {};
    // Each call has its own thread state, so the second thread can learn of the compile only
    // through the shared tables.
    auto resolve = [&](int i) {
        ResolveThreadState thread;
        ResolveStageShader(resolution, thread, request, 0x2000, outs[i], masks[i]);
    };
    std::thread first(resolve, 0);
    // Makes sure the first thread owns the compile before the second starts. The second may then
    // look before or after Finish; the counts are the same either way.
    compiler.WaitForStarts(1);
    std::thread second(resolve, 1);
    Compiled done = FakeCompiler::Good(0x77);
    done.exportMask = 0x5;
    compiler.Finish(0, done);
    first.join();
    second.join();
    EXPECT_EQ(compiler.starts, 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(outs[i].module, Module(0x1077)) << i;
        EXPECT_EQ(masks[i], 0x5u) << i;
    }
    EXPECT_EQ(resolution.compiledStages.load(), 1u);
}

TEST_F(ResolveFixture, AFailedCompileIsNotedOnceAndServedFromTheTable) {
    struct Case {
        const char* name;
        bool breakPromise;
        bool noFuture;
        const char* issue;
    } cases[] = {
        {"an error", false, false, "shader 3000 stage 1: bad program"},
        {"a broken promise", true, false, "shader 3000 stage 1: compile abandoned"},
        {"no future at all", false, true, "shader 3000 stage 1: compile abandoned"},
    };
    // Every case uses key 0x99, so each needs its own tables, or the first failure would answer
    // the later cases.
    for (const Case& c : cases) {
        ShaderTables fresh;
        FakeCompiler fake;
        fake.breakPromise = c.breakPromise;
        fake.noFuture = c.noFuture;
        StageResolution r{fresh, fake};
        r.recordRecipe = nullptr;
        r.noteIssue = [this](const std::string& s) { issues.push_back(s); };
        issues.clear();
        CompileMode() = 0;
        const StageRequest request = Request(1, 0x99);
        std::thread finisher;
        // In this mode the first resolve blocks until its compile ends, so another thread has to
        // fulfil the promise. The other two cases keep no promise to finish.
        if (!c.breakPromise && !c.noFuture) {
            finisher = std::thread([&] {
                fake.WaitForStarts(1);
                Compiled bad;
                bad.error = "bad program";
                fake.Finish(0, bad);
            });
        }
        for (int draw = 0; draw < 3; ++draw) {
            ResolveThreadState thread; // a new thread each time: the shared table answers
            ShaderRef out;
            u64 mask = 0;
            ResolveStageShader(r, thread, request, 0x3000, out, mask);
            EXPECT_EQ(out.module, nullptr) << c.name;
            EXPECT_EQ(out.shader, nullptr) << c.name;
        }
        if (finisher.joinable()) {
            finisher.join();
        }
        EXPECT_EQ(fake.starts, 1) << c.name;
        ASSERT_EQ(issues.size(), 1u) << c.name;
        // rfind from position 0 matches only at the start, so this compares a prefix and the note
        // may go on after it.
        EXPECT_EQ(issues[0].rfind(c.issue, 0), 0u) << issues[0];
        EXPECT_EQ(r.failedStages.load(), 1u) << c.name;
    }
}

// The exception must not leave ResolveStageShader. It is stored as a failure under the key, so the
// second dispatch, with a fresh thread state, gets the answer without another CompileNow.
TEST_F(ResolveFixture, AThrowingCompileOnThisThreadIsAFailedStage) {
    resolution.frameDump = true;
    compiler.throwOnCompile = true;
    const StageRequest request = Request(2, 0x66);
    for (int dispatch = 0; dispatch < 2; ++dispatch) {
        ResolveThreadState thread;
        ShaderRef out;
        u64 mask = 0;
        ResolveStageShader(resolution, thread, request, 0x5000, out, mask);
        EXPECT_EQ(out.module, nullptr);
    }
    EXPECT_EQ(compiler.nowCompiles, 1);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].rfind("shader 5000 stage 2: compile abandoned", 0), 0u) << issues[0];
}

TEST_F(ResolveFixture, TheRectListProgramNeedsAllSixteenWords) {
    const u32 pattern[16] = {0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1,
                             0x4A0000C1, 0x7E020B01, 0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF,
                             0x03020001, 0xF800020F, 0x03030303, 0xBF810000};
    // 0xB1B1 lies outside the handles FakeCompiler::Good can make, so a match can only be the
    // built-in program.
    resolution.builtInRectList = {0xB1, nullptr, Module(0xB1B1), nullptr};
    resolution.frameDump = true; // compiles on this thread
    struct Case {
        size_t words;
        bool rectList;
        bool builtIn;
    } cases[] = {{16, true, true}, {15, true, false}, {16, false, false}};
    for (const Case& c : cases) {
        // Gives the keys 0x1001, 0xF01 and 0x1000, all different, so no case is answered by an
        // earlier one's table entry.
        StageRequest request = Request(0, 0x100 * c.words + c.rectList);
        request.input.code = {pattern, c.words};
        request.input.rectList = c.rectList;
        ResolveThreadState thread;
        ShaderRef out;
        u64 mask = 0;
        ResolveStageShader(resolution, thread, request, 0x4000, out, mask);
        EXPECT_EQ(out.module == Module(0xB1B1), c.builtIn) << c.words << c.rectList;
        if (c.builtIn) {
            EXPECT_EQ(mask, 1u);
        }
    }
    // The 15-word program and the one without the rectList flag compile; the full match never
    // reaches the compiler.
    EXPECT_EQ(compiler.nowCompiles, 2);
}

} // namespace
} // namespace Gpu
