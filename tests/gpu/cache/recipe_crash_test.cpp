#include <chrono>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gpu/cache/recipe_store.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "recipe_fixture.h"
#include "support/killed_writer.h"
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
        const u64 id = i;
        if (::write(ack_fd, &id, sizeof(id)) != sizeof(id)) {
            _exit(4);
        }
    }
}

TEST(RecipeCrash, EveryRestartReadsAnExactPrefixOfWhatWasWritten) {
    Zeph::PieceHash::Testing::ForceImplementationForTest(false);
    TestSupport::TempDir tmp;
    const auto folder = tmp.path() / "shader_cache";
    std::filesystem::create_directories(folder);
    const auto journal = folder / RecipeStore::FileName();
    std::mt19937 rng(7);
    std::size_t kept = 0;
    int cut_backs = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Half of the lives end while a large record reaches the file, the others anywhere.
        const std::uint32_t acks = round % 2 == 1 ? (kBigEvery - 1 - kept % kBigEvery) % kBigEvery
                                                  : static_cast<std::uint32_t>(rng() % 24);
        const auto outcome = TestSupport::RunAndKillWriter([&](int ack_fd) { Writer(folder, ack_fd); }, journal,
                                                           acks, round % 2 == 1,
                                                           std::chrono::microseconds(rng() % 3000));
        ASSERT_TRUE(outcome.killed) << "writer ended by itself";
        const bool acked = outcome.acked;
        const u64 last = outcome.last;

        ::testing::internal::CaptureStderr();
        RecipeStore store;
        ASSERT_TRUE(store.Load(folder, 1));
        ::testing::internal::GetCapturedStderr();
        cut_backs += store.LastLoadForTest().cut_bytes > 0 ? 1 : 0;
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
