#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/entry/entry.h"
#include "app/entry/release_check.h"
#include "app/shell/shell.h"
#include "host/named_lock.h"
#include "support/temp_dir.h"

namespace {

struct FakeCheck : Zeph::ReleaseCheck {
    int calls = 0;
    bool result = false;
    bool fail = false;
    std::string version;
    bool Check(const std::filesystem::path&, const std::filesystem::path&, std::string_view running) override {
        ++calls;
        version = running;
        if (fail) {
            throw std::runtime_error("release service unreachable");
        }
        return result;
    }
};

// The entry in this process: a game folder whose start fails early (no param.sfo) so the run
// returns instead of starting anything.
TEST(ReleaseCheck, RunsUnderTheUpdateLockOnlyAtANormalStart) {
    TestSupport::TempDir game;
    game.Write("eboot.bin", "x");
    const std::vector<std::string> play{"zeph", "--game-dir", game.path().string()};
    const auto lock_name = Zeph::UpdateLockName(Zeph::ExecutableFolder());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool hold_lock;
        bool result;
        bool fail;
        int calls;
        int exit_code;
    } cases[] = {
        {"normal start", play, false, false, false, 1, 1},
        {"an installed update ends the entry", play, false, true, false, 1, 0},
        {"a failing check is swallowed", play, false, false, true, 1, 1},
        {"another copy holds the lock", play, true, true, false, 0, 1},
        {"inspect mode skips it", {"zeph", "--inspect", "--game-dir", game.path().string()}, false, true, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Host::NamedLock> held =
            c.hold_lock ? Host::NamedLock::TryAcquire(lock_name) : std::nullopt;
        ASSERT_EQ(held.has_value(), c.hold_lock);
        FakeCheck check;
        check.result = c.result;
        check.fail = c.fail;
        // The lock is the executable folder's, which other tests' runs from this folder take for a
        // moment: a start that found it held checked nothing, and is tried again.
        int code = 0;
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        do {
            check.calls = 0;
            code = Zeph::EntryMain(c.args, check);
        } while (c.calls == 1 && check.calls == 0 && std::chrono::steady_clock::now() < guard);
        EXPECT_EQ(code, c.exit_code);
        EXPECT_EQ(check.calls, c.calls);
        if (c.calls > 0) {
            EXPECT_EQ(check.version, "v0.3.5-alpha");
        }
    }
}

} // namespace
