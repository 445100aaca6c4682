/*
 * Checks the trophy library through its registered entries, against a store that keeps its file in
 * a temporary directory. An unlock passes through the argument checks to the store, and a
 * successful one puts the trophy's id in a toast queue, which the tests empty with Take. The
 * store's configuration and the queue are global, so the fixture sets up both before each test.
 */
#include <filesystem>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/hle_table.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/np_trophy/np_trophy.h"
#include "orbis/internals/np_trophy/trophy_store.h"
#include "support/registered_entry.h"
#include "support/temp_dir.h"

namespace {

using namespace Libraries::NpTrophy;
namespace fs = std::filesystem;

using CreateContextFn = s32(s32*, u32, u32, u64);
using CreateHandleFn = s32(s32*);
using RegisterContextFn = s32(s32, s32, u64);
using GetUnlockStateFn = s32(s32, s32, OrbisNpTrophyFlagArray*, u32*);
using UnlockFn = s32(s32, s32, s32, s32*);
using ReleaseFn = s32(s32);

// Points the trophy store at a directory of its own for each test and resolves entries by name.
class NpTrophy : public ::testing::Test {
protected:
    void SetUp() override {
        Configure({dir_.path() / "saves"});
        // Take empties the queue, so toasts left over from an earlier test are not counted here.
        Toasts().Take();
        const std::vector<std::span<const Core::HleBody>> lists{HleBodies()};
        Core::RegisterHleTableLibrary(&resolver_, "libSceNpTrophy", lists);
    }
    // The store must not keep a path into dir_, which is deleted right after this.
    void TearDown() override { Configure({}); }

    template <typename F>
    F* Entry(const char* name) const {
        F* entry = TestSupport::RegisteredEntry<F>(resolver_, name, "libSceNpTrophy", "libSceNpTrophy");
        EXPECT_NE(entry, nullptr) << name;
        return entry;
    }

    TestSupport::TempDir dir_;
    Core::Loader::SymbolsResolver resolver_;
};

TEST_F(NpTrophy, RegistersEightFunctionsInTableOrder) {
    const std::vector<const char*> names = {"sceNpTrophyCreateContext",       "sceNpTrophyCreateHandle",
                                            "sceNpTrophyRegisterContext",     "sceNpTrophyGetTrophyUnlockState",
                                            "sceNpTrophyUnlockTrophy",        "sceNpTrophyDestroyContext",
                                            "sceNpTrophyDestroyHandle",       "sceNpTrophyAbortHandle"};
    ASSERT_EQ(resolver_.Size(), names.size());
    for (const char* name : names) {
        EXPECT_NE(Core::FindHleRow("libSceNpTrophy", name), nullptr) << name;
        Entry<void()>(name);
    }
    // Destroy and abort share one body, so a change to either changes both.
    EXPECT_EQ(TestSupport::RegisteredAddress(resolver_, "sceNpTrophyDestroyHandle", "libSceNpTrophy", "libSceNpTrophy"),
              TestSupport::RegisteredAddress(resolver_, "sceNpTrophyAbortHandle", "libSceNpTrophy", "libSceNpTrophy"));
}

TEST_F(NpTrophy, ContextsAndHandlesAreAlwaysOne) {
    auto* create_context = Entry<CreateContextFn>("sceNpTrophyCreateContext");
    auto* create_handle = Entry<CreateHandleFn>("sceNpTrophyCreateHandle");
    auto* register_context = Entry<RegisterContextFn>("sceNpTrophyRegisterContext");
    s32 context = 77;
    EXPECT_EQ(create_context(&context, 1000, 0, 0), 0);
    EXPECT_EQ(context, 1);
    context = 77;
    EXPECT_EQ(create_context(&context, 1000, 0, 0), 0);
    EXPECT_EQ(context, 1);
    // 77 is a value the library does not hand out, so finding it afterwards proves that a refused
    // call left the output alone.
    context = 77;
    EXPECT_EQ(create_context(&context, 1000, 1, 0), kTrophyErrorInvalidArgument);
    EXPECT_EQ(create_context(&context, 1000, 0, 1), kTrophyErrorInvalidArgument);
    EXPECT_EQ(context, 77);
    EXPECT_EQ(create_context(nullptr, 1000, 0, 0), kTrophyErrorInvalidArgument);
    s32 handle = 77;
    EXPECT_EQ(create_handle(&handle), 0);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(create_handle(nullptr), kTrophyErrorInvalidArgument);

    // Each row is wrong in one thing fewer than the one above, which fixes the order of the
    // checks: options, then context, then handle.
    struct Case {
        s32 context, handle;
        u64 options;
        s32 result;
    } cases[] = {
        {2, 2, 1, kTrophyErrorInvalidArgument},
        {2, 2, 0, kTrophyErrorInvalidContext},
        {1, 2, 0, kTrophyErrorInvalidHandle},
        {1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(register_context(c.context, c.handle, c.options), c.result) << c.context << " " << c.handle;
    }
    for (const char* name : {"sceNpTrophyDestroyHandle", "sceNpTrophyAbortHandle"}) {
        auto* release = Entry<ReleaseFn>(name);
        EXPECT_EQ(release(1), 0) << name;
        EXPECT_EQ(release(2), kTrophyErrorInvalidHandle) << name;
        // Handle 1 is a constant and not an allocation, so it can be released again and again.
        EXPECT_EQ(release(1), 0) << name << ": releasing does not invalidate";
    }
    auto* destroy_context = Entry<ReleaseFn>("sceNpTrophyDestroyContext");
    EXPECT_EQ(destroy_context(1), 0);
    EXPECT_EQ(destroy_context(0), kTrophyErrorInvalidContext);
}

TEST_F(NpTrophy, UnlockChecksItsArgumentsInOrder) {
    auto* unlock = Entry<UnlockFn>("sceNpTrophyUnlockTrophy");
    // Context and handle are checked before the platinum output is touched, so it keeps 77. After
    // that it is set to -1, even when the id is then refused. Valid ids run from 0 to 34, which
    // makes 35 and -1 the nearest wrong ones, and 0 is the platinum, which cannot be unlocked
    // directly.
    struct Case {
        s32 context, handle, id;
        s32 result;
        s32 platinum; // what the platinum output holds afterwards (77: untouched)
    } cases[] = {
        {2, 1, 5, kTrophyErrorInvalidContext, 77},
        {1, 2, 5, kTrophyErrorInvalidHandle, 77},
        {1, 1, 35, kTrophyErrorInvalidTrophyId, -1},
        {1, 1, -1, kTrophyErrorInvalidTrophyId, -1},
        {1, 1, 0, kTrophyErrorPlatinumCannotUnlock, -1},
    };
    for (const Case& c : cases) {
        s32 platinum = 77;
        EXPECT_EQ(unlock(c.context, c.handle, c.id, &platinum), c.result) << c.id;
        EXPECT_EQ(platinum, c.platinum) << c.id;
    }
    EXPECT_EQ(unlock(1, 1, 5, nullptr), kTrophyErrorInvalidArgument);
    EXPECT_EQ(Toasts().Take(), std::vector<u32>{});
    // Refused calls must not write to disk either.
    EXPECT_FALSE(fs::exists(dir_.path() / "saves" / "trophies.txt"));
}

TEST_F(NpTrophy, UnlocksAreAnnouncedOnceAndTheLastOneGrantsThePlatinum) {
    auto* unlock = Entry<UnlockFn>("sceNpTrophyUnlockTrophy");
    auto* state = Entry<GetUnlockStateFn>("sceNpTrophyGetTrophyUnlockState");
    // All bits start set, so the zeros checked below must have been written by the call.
    OrbisNpTrophyFlagArray flags{~0ull, ~0ull};
    u32 count = 0;
    EXPECT_EQ(state(1, 1, &flags, &count), 0);
    EXPECT_EQ(flags.unlocked, 0u);
    EXPECT_EQ(flags.unused, 0u);
    EXPECT_EQ(count, 35u);

    s32 platinum = 77;
    EXPECT_EQ(unlock(1, 1, 9, &platinum), 0);
    EXPECT_EQ(platinum, -1);
    EXPECT_EQ(unlock(1, 1, 9, &platinum), kTrophyErrorTrophyAlreadyUnlocked);
    // Two calls but one toast: the repeated unlock is refused and not announced again.
    EXPECT_EQ(Toasts().Take(), std::vector<u32>{9});

    // Unlocks all but the last ordinary trophy. Trophy 9 is already unlocked and returns an error
    // on its turn, so the results are not checked here.
    for (s32 id = 1; id <= 33; ++id) {
        unlock(1, 1, id, &platinum);
    }
    Toasts().Take();
    EXPECT_EQ(unlock(1, 1, 34, &platinum), 0);
    // The output now holds 0, the platinum's id, where earlier unlocks gave -1. Its toast follows
    // that of the trophy that completed the set.
    EXPECT_EQ(platinum, 0);
    EXPECT_EQ(Toasts().Take(), (std::vector<u32>{34, 0}));
    EXPECT_EQ(state(1, 1, &flags, &count), 0);
    // The 35 lowest bits, one for each id from 0 to 34, with the platinum at bit 0.
    EXPECT_EQ(flags.unlocked, 0x7FFFFFFFFull);
    EXPECT_EQ(state(2, 1, &flags, &count), kTrophyErrorInvalidContext);
    EXPECT_EQ(state(1, 2, &flags, &count), kTrophyErrorInvalidHandle);
    EXPECT_EQ(state(1, 1, nullptr, &count), kTrophyErrorInvalidArgument);
    EXPECT_EQ(state(1, 1, &flags, nullptr), kTrophyErrorInvalidArgument);
}

TEST_F(NpTrophy, AnUnreadableTrophyFileFailsTheQueryButNotTheUnlock) {
    // A directory takes the place of the trophy file, so the path exists but cannot be read as a
    // file.
    fs::create_directories(dir_.path() / "saves" / "trophies.txt");
    auto* state = Entry<GetUnlockStateFn>("sceNpTrophyGetTrophyUnlockState");
    auto* unlock = Entry<UnlockFn>("sceNpTrophyUnlockTrophy");
    OrbisNpTrophyFlagArray flags{7, 7};
    u32 count = 7;
    // A failed query leaves both outputs as they were, so the caller does not take the failure for
    // an empty trophy list.
    EXPECT_EQ(state(1, 1, &flags, &count), kTrophyErrorUnlockStateUnavailable);
    EXPECT_EQ(flags.unlocked, 7u);
    EXPECT_EQ(flags.unused, 7u);
    EXPECT_EQ(count, 7u);
    s32 platinum = 77;
    EXPECT_EQ(unlock(1, 1, 12, &platinum), 0);
    EXPECT_EQ(Toasts().Take(), std::vector<u32>{12}) << "parked, so durable and announced";
    // Runs while the temporary directory and its configuration are still in place; TearDown
    // replaces the configuration next.
    Store().RunExitSequence();
}

} // namespace
