// Named locks in a runtime folder of the test's own: one holder at a time, and no lock file left
// once the lock is let go. Each acquisition opens the file anew, so threads contend as processes do.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/named_lock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class RuntimeFolder {
public:
    RuntimeFolder() {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
            old_ = old;
        }
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    ~RuntimeFolder() {
        if (old_) {
            ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    const fs::path& path() const { return dir_.path(); }

private:
    TestSupport::TempDir dir_;
    std::optional<std::string> old_;
};

TEST(NamedLock, TheLockFileGoesWithTheLock) {
    RuntimeFolder folder;
    const std::string name = "ZEPHostrevel-update-0123456789abcdef";
    EXPECT_EQ(Host::NamedLock::PathOf(name), (folder.path() / (name + ".lock")).string());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::optional<Host::NamedLock> held = Host::NamedLock::TryAcquire(name);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(fs::exists(Host::NamedLock::PathOf(name)));
        EXPECT_FALSE(Host::NamedLock::TryAcquire(name).has_value()) << "held";
        EXPECT_TRUE(fs::exists(Host::NamedLock::PathOf(name))) << "a refused try leaves the holder's file";
        const Host::NamedLock moved = std::move(*held);
        held.reset();
        EXPECT_FALSE(Host::NamedLock::TryAcquire(name).has_value()) << "the moved lock still holds";
    }
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// The holders remove the file as they let go while others have it open or are locking it: never
// two holders at once, and no file left at the end.
TEST(NamedLock, ContendersExcludeEachOtherWhileTheFileComesAndGoes) {
    RuntimeFolder folder;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4000; ++i) {
                if (const auto lock = Host::NamedLock::TryAcquire("contended")) {
                    if (holders.fetch_add(1) != 0) {
                        overlaps.fetch_add(1);
                    }
                    std::this_thread::yield();
                    holders.fetch_sub(1);
                    wins.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(wins.load(), 0);
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

} // namespace
