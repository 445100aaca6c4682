#include <chrono>
#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gpu/cache/recipe_store.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "recipe_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace RecipeTest;
using Gpu::RecipeStore;

constexpr std::uint32_t kBigEvery = 8;

// Recipe i: every 8th carries a fetch shader of almost 1 MiB, so that a kill can land inside its
// write; the others are small.
std::unique_ptr<Stage> StageOf(std::uint32_t i) {
    const std::size_t fetch = i % kBigEvery == kBigEvery - 1 ? 250000 : i % 3;
    return std::make_unique<Stage>(i, static_cast<std::uint8_t>(i % 3), fetch, 1 + i % 4);
}

// The child records stages i, i+1, ... after those already in the journal, flushing each and
// reporting it on the pipe once it is written.
[[noreturn]] void Writer(const std::filesystem::path& folder, int ack_fd) {
    ::freopen("/dev/null", "w", stderr);
    RecipeStore store;
    if (!store.Load(folder, 1)) {
        _exit(2);
    }
    for (auto i = static_cast<std::uint32_t>(store.SnapshotRecipes().size());; ++i) {
        const auto s = StageOf(i);
        store.RecordStage(KeyOf(*s), s->input, s->slots);
        if (!store.FlushPending()) {
            _exit(3);
        }
        if (::write(ack_fd, &i, sizeof(i)) != sizeof(i)) {
            _exit(4);
        }
    }
}

TEST(RecipeCrash, EveryRestartReadsAnExactPrefixOfWhatWasWritten) {
    Zeph::PieceHash::Testing::ForceImplementation(false);
    TestSupport::TempDir tmp;
    const auto folder = tmp.path() / "shader_cache";
    std::filesystem::create_directories(folder);
    const auto journal = folder / RecipeStore::FileName();
    std::mt19937 rng(7);
    std::size_t kept = 0;
    int cut_backs = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            Writer(folder, fds[1]);
        }
        ::close(fds[1]);
        const auto size_of = [&] {
            std::error_code ec;
            const auto n = std::filesystem::file_size(journal, ec);
            return ec ? std::uintmax_t{0} : n;
        };
        // Half of the lives end while a large record reaches the file, the others anywhere.
        const std::uint32_t acks = round % 2 == 1 ? (kBigEvery - 1 - kept % kBigEvery) % kBigEvery
                                                  : static_cast<std::uint32_t>(rng() % 24);
        std::uint32_t id = 0;
        bool acked = false;
        std::uint32_t last = 0;
        for (std::uint32_t n = 0; n < acks && ::read(fds[0], &id, sizeof(id)) == sizeof(id); ++n) {
            acked = true;
            last = id;
        }
        if (round % 2 == 1) {
            const auto before = size_of();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (size_of() <= before && std::chrono::steady_clock::now() < deadline) {
            }
        } else {
            const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 3000);
            while (std::chrono::steady_clock::now() < at) {
            }
        }
        ::kill(pid, SIGKILL);
        while (::read(fds[0], &id, sizeof(id)) == sizeof(id)) {
            acked = true;
            last = id;
        }
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

        ::testing::internal::CaptureStderr();
        RecipeStore store;
        ASSERT_TRUE(store.Load(folder, 1));
        ::testing::internal::GetCapturedStderr();
        cut_backs += store.LastLoad().cut_bytes > 0 ? 1 : 0;
        const auto recipes = store.SnapshotRecipes();
        EXPECT_GE(recipes.size(), kept);
        if (acked) {
            EXPECT_GE(recipes.size(), last + 1u);
        }
        for (std::uint32_t i = 0; i < recipes.size(); ++i) {
            const auto s = StageOf(i);
            ASSERT_EQ(recipes[i].CodeHash(), Zeph::PieceHash::Hash64(s->code.data(), s->code.size() * 4)) << i;
            ASSERT_EQ(recipes[i].fetch_words, s->fetch) << i;
            ASSERT_EQ(recipes[i].UnpackSlots(), s->slots) << i;
        }
        EXPECT_EQ(std::filesystem::file_size(journal), 8 + [&] {
            std::uintmax_t n = 0;
            for (const auto& r : recipes) {
                n += 8 + r.Payload().size();
            }
            return n;
        }());
        kept = recipes.size();
    }
    EXPECT_GT(kept, 100u);
    // How many kills left a torn record behind (timing decides; the checks above hold either way).
    RecordProperty("cut_backs", cut_backs);
}

} // namespace
