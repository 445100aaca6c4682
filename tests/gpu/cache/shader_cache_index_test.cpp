/*
 * These tests drive a ShaderCache against a file in a temporary directory and check which stage
 * keys lead to which shader contents and binaries. Most of them store through one cache, flush its
 * pair list, then open another cache on the same directory, which can know only what reached the
 * file. Shader words are recorded under a content id, while the pairs that tie keys to content ids
 * gather in memory until a flush, so a test must call FlushPairs or reach the flush count before
 * it restarts. Others write the file by hand to present records that StoreShader would not
 * produce.
 */
#include <algorithm>
#include <barrier>
#include <cstring>
#include <thread>
#include <xxhash.h>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace CacheTest;
namespace fs = std::filesystem;
using Gpu::ShaderCache;

// GoogleTest builds a new fixture for each test, so the directory is shared by the caches of one
// test and by no other test.
class ShaderCacheIndex : public ::testing::Test {
protected:
    void SetUp() override { Zeph::PieceHash::Testing::ForceImplementationForTest(false); }
    // Opens a new cache object on the same directory. A cache from an earlier call may still be
    // alive, so whatever the new one should find has to be written before this call. The check is
    // EXPECT_TRUE because the ASSERT macros return void and cannot be used in a function with a
    // result.
    std::unique_ptr<ShaderCache> Restart(bool aot = false) {
        auto cache = std::make_unique<ShaderCache>();
        EXPECT_TRUE(cache->Open(tmp.path(), aot));
        return cache;
    }
    // Reads the file from disk at the moment of the call, so pairs and queued shaders still in
    // memory do not show up. It looks at the non-AOT file name only.
    std::vector<Seen> Records() const {
        return Walk(ReadFile(tmp.path() / "shader_cache" / ShaderCache::FileName(false)));
    }
    // The kinds counted in these tests are 0 for shader records, 1 for binaries and 4 for pair
    // lists.
    static std::size_t Count(const std::vector<Seen>& seen, u32 kind) {
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.kind == kind; }));
    }
    TestSupport::TempDir tmp;
};

// The mask is the hash seed, so the same words under two export masks count as two contents.
// Setting the low bit keeps an id from ever being 0, which ContentIdOf returns for an unknown key.
TEST_F(ShaderCacheIndex, ContentIdIsTheSeededHashMadeOdd) {
    const auto words = Module(3, 64);
    const std::string bytes = AsBytes(words);
    for (u64 mask : {0ull, 1ull, 0xFF00ull, ~0ull}) {
        EXPECT_EQ(ShaderCache::ContentId(words.data(), words.size(), mask),
                  XXH3_64bits_withSeed(bytes.data(), bytes.size(), mask) | 1)
            << mask;
    }
    // Null with a length of 0 is accepted input and still gives an odd id.
    EXPECT_EQ(ShaderCache::ContentId(nullptr, 0, 0), XXH3_64bits_withSeed(nullptr, 0, 0) | 1);
}

TEST_F(ShaderCacheIndex, OneRecordPerContentOnePairPerKey) {
    const auto words = Module(1, 200);
    const auto other = Module(2, 200);
    auto cache = Restart();
    const u64 a = cache->StoreShader(0x1, 0, 0x7, words.data(), words.size());
    const u64 b = cache->StoreShader(0x2, 0, 0x7, words.data(), words.size());
    const u64 masked = cache->StoreShader(0x3, 0, 0x8, words.data(), words.size());
    // A key keeps its first content; the new words are written all the same.
    const u64 remapped = cache->StoreShader(0x1, 0, 0x7, other.data(), other.size());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, masked);
    EXPECT_NE(remapped, a);
    EXPECT_EQ(cache->ContentIdOf(0x1), a);
    EXPECT_EQ(cache->ContentIdOf(0x3), masked);
    // Keys 0x1, 0x2 and 0x3 give one pair each; the second store under 0x1 adds none.
    EXPECT_EQ(cache->PendingPairCountForTest(), 3u);
    cache->FlushPairs();
    EXPECT_EQ(cache->PendingPairCountForTest(), 0u);
    cache->FlushPairs(); // an empty list writes nothing
    const auto seen = Records();
    // Three contents were stored: words under mask 0x7, words under 0x8, and other under 0x7. Key
    // 0x2 reused the first.
    EXPECT_EQ(Count(seen, 0), 3u);
    ASSERT_EQ(Count(seen, 4), 1u);
    const std::string file = ReadFile(tmp.path() / "shader_cache" / ShaderCache::FileName(false));
    u32 raw;
    // The flush came after the shader stores, so the pair list is the last record. The four bytes
    // at offset 24 hold its size before compression: 3 pairs of two 8-byte values, 48 bytes.
    std::memcpy(&raw, file.data() + seen.back().offset + 24, 4);
    EXPECT_EQ(raw, 3u * 16);

    auto again = Restart();
    EXPECT_EQ(again->ContentIdOf(0x1), a);
    EXPECT_EQ(again->ContentIdOf(0x2), a);
    EXPECT_EQ(again->FindShader(0x1)->words, words);
    EXPECT_EQ(again->FindShader(0x1), again->FindShader(0x2)); // one content, one object
    EXPECT_EQ(again->FindShader(0x3)->export_mask, 0x8u);
}

// A record whose frame and checksum are whole around words that are not the shader it is stored
// under never reaches a caller: it is damage, its key unknown again, and the key's next compile
// writes the record the next start reads.
TEST_F(ShaderCacheIndex, ARecordOfWordsThatAreNotItsShaderIsDamage) {
    const auto words = Module(4, 64);
    // This is the id of the intact words, so each payload below is filed under an id that does not
    // belong to it.
    const u64 content = ShaderCache::ContentId(words.data(), words.size(), 0);
    auto magic = words;
    magic[0] ^= 0x10;
    struct Case {
        const char* what;
        std::string payload;
    } cases[] = {
        {"its magic word changed", AsBytes(magic)},
        {"another shader's words", AsBytes(Module(5, 64))},
        {"shorter than a module's header", AsBytes({words.begin(), words.begin() + 4})},
        {"not whole words", AsBytes(words) + "ab"},
    };
    constexpr u64 kKey = 0x51;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(tmp.path() / "shader_cache" / ShaderCache::FileName(false),
                  File({Compressed(0, content, c.payload), Raw{0, 0, 4, 0, 16, Zstd(Pairs({{kKey, content}}))}}));
        auto cache = Restart();
        // Opening does not notice the damage: the key counts as known until FindShader reads the
        // words.
        ASSERT_TRUE(cache->HasShader(kKey));
        TestSupport::LogCapture log;
        EXPECT_EQ(cache->FindShader(kKey), nullptr);
        EXPECT_TRUE(log.Contains("Shader cache: the record of shader 0000000000000051 ")) << "said";
        EXPECT_FALSE(cache->HasShader(kKey));
        // The failed lookup must also forget the content, or this store would take it for already
        // recorded and write nothing.
        ASSERT_EQ(cache->StoreShader(kKey, 0, 0, words.data(), words.size()), content);
        cache->FlushPairs();
        // The temporary cache is gone after this statement; the returned shared pointer keeps the
        // shader alive.
        const auto again = Restart()->FindShader(kKey);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->words, words);
    }
}

TEST_F(ShaderCacheIndex, PairListWrittenAtItsLimitWithoutWaiting) {
    const auto words = Module(1, 32);
    auto cache = Restart();
    // Stops one key short of the limit, so no pair list may exist yet. The next store reaches the
    // limit and must write the list without a FlushPairs call.
    for (u64 k = 0; k < ShaderCache::kPairFlushCount - 1; ++k) {
        cache->StoreShader(0x100000 + k, 0, 0, words.data(), words.size());
    }
    EXPECT_EQ(Count(Records(), 4), 0u);
    cache->StoreShader(0x100000 + ShaderCache::kPairFlushCount - 1, 0, 0, words.data(), words.size());
    EXPECT_EQ(cache->PendingPairCountForTest(), 0u);
    const auto seen = Records();
    ASSERT_EQ(Count(seen, 4), 1u);
    auto again = Restart();
    EXPECT_EQ(again->ContentIdOf(0x100000), again->ContentIdOf(0x100000 + ShaderCache::kPairFlushCount - 1));
    // Two unknown keys would also compare equal, both being 0, so the id itself has to be checked
    // as well.
    EXPECT_NE(again->ContentIdOf(0x100000), 0u);
}

// Keys that agree in their low 32 bits (or all but the top bit) are told apart.
TEST_F(ShaderCacheIndex, KeysCollidingInTheirLowBits) {
    std::vector<u64> keys;
    for (u64 hi = 0; hi < 16; ++hi) {
        keys.push_back((hi << 32) | 0x00C0FFEEull);
    }
    // Differs from the first key, 0x00C0FFEE, in bit 63 alone; the next key differs from this one
    // in bit 40 alone.
    keys.push_back(0x8000000000000000ull | 0x00C0FFEEull);
    keys.push_back(0x00C0FFEEull ^ (1ull << 63) ^ (1ull << 40));
    {
        auto cache = Restart();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto words = Module(static_cast<u32>(i), 100);
            ASSERT_NE(cache->StoreShader(keys[i], static_cast<u32>(i % 3), i, words.data(), words.size()), 0u);
            const std::string bin = "binary " + std::to_string(i);
            // The binary goes under the same key as the shader, so the two kinds must not hide
            // each other.
            ASSERT_TRUE(cache->StoreBinary(keys[i], i, {reinterpret_cast<const u8*>(bin.data()), bin.size()}));
        }
        cache->FlushPairs();
    }
    auto cache = Restart();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        const auto shader = cache->FindShader(keys[i]);
        ASSERT_NE(shader, nullptr);
        EXPECT_EQ(shader->words, Module(static_cast<u32>(i), 100));
        EXPECT_EQ(shader->export_mask, i);
        EXPECT_EQ(shader->stage, i % 3);
        const auto binary = cache->FindBinary(keys[i]);
        ASSERT_NE(binary, nullptr);
        EXPECT_EQ(std::string(binary->bytes.begin(), binary->bytes.end()), "binary " + std::to_string(i));
    }
    // The first and third share their low 32 bits with every stored key, and the second is one bit
    // away from the first key. A lookup that compared only part of the key would return a stored
    // shader here.
    for (u64 absent : {0x00C0FFEEull | (99ull << 32), 0x00C0FFEFull, 0x40000000C0FFEEull}) {
        EXPECT_FALSE(cache->HasShader(absent));
        EXPECT_EQ(cache->ContentIdOf(absent), 0u);
        EXPECT_EQ(cache->FindShader(absent), nullptr);
        EXPECT_FALSE(cache->HasBinary(absent));
    }
}

TEST_F(ShaderCacheIndex, BinaryStoredOnce) {
    auto cache = Restart();
    const std::string bin = "blob";
    const std::span<const u8> bytes(reinterpret_cast<const u8*>(bin.data()), bin.size());
    EXPECT_TRUE(cache->StoreBinary(0x42, 1, bytes));
    // False means that the key already has a binary; the file keeps its single record.
    EXPECT_FALSE(cache->StoreBinary(0x42, 1, bytes));
    EXPECT_EQ(Count(Records(), 1), 1u);
    EXPECT_TRUE(cache->HasBinary(0x42));
}

TEST_F(ShaderCacheIndex, PendingShaderIsFoundBeforeItsRecordExists) {
    const auto words = Module(7, 80);
    auto cache = Restart();
    cache->QueueShaderWrite(0x5, 1, 0x3, words.data(), words.size());
    cache->QueueShaderWrite(0x5, 1, 0x3, words.data(), words.size());
    // Queuing the same key twice leaves one pending write.
    EXPECT_EQ(cache->PendingWriteCountForTest(), 1u);
    EXPECT_TRUE(cache->HasShader(0x5));
    const auto found = cache->FindShader(0x5);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->words, words);
    EXPECT_EQ(found, cache->FindShader(0x5));
    EXPECT_EQ(Count(Records(), 0), 0u);
    // A pending shader can be found, but its key has no content id until it is stored.
    EXPECT_EQ(cache->ContentIdOf(0x5), 0u);

    // A key that is already stored is not queued again; AOT mode never queues.
    cache->StoreShader(0x6, 0, 0, words.data(), words.size());
    cache->QueueShaderWrite(0x6, 0, 0, words.data(), words.size());
    EXPECT_EQ(cache->PendingWriteCountForTest(), 1u);
    auto aot = std::make_unique<ShaderCache>();
    ASSERT_TRUE(aot->Open(tmp.path(), true));
    aot->QueueShaderWrite(0x5, 1, 0x3, words.data(), words.size());
    EXPECT_FALSE(aot->HasShader(0x5));
}

TEST_F(ShaderCacheIndex, StoreWithSharedObjectHandsThatObjectOut) {
    const auto words = Module(8, 80);
    auto shared = std::make_shared<Gpu::CachedShader>(Gpu::CachedShader{2, 0x1, words});
    auto cache = Restart();
    ASSERT_NE(cache->StoreShader(0x9, 2, 0x1, words.data(), words.size(), shared), 0u);
    // Compares pointers: the cache hands out the caller's object, not a copy. Its stage, mask and
    // words match the other arguments.
    EXPECT_EQ(cache->FindShader(0x9), shared);
}

TEST_F(ShaderCacheIndex, DisabledCacheFindsNothing) {
    {
        auto cache = Restart();
        const auto words = Module(1, 50);
        cache->StoreShader(0x1, 0, 0, words.data(), words.size());
        cache->StoreBinary(0x2, 0, {reinterpret_cast<const u8*>("b"), 1});
        cache->FlushPairs();
    }
    ShaderCache never_opened;
    EXPECT_FALSE(never_opened.HasShader(0x1));
    EXPECT_EQ(never_opened.ContentIdOf(0x1), 0u);
    EXPECT_EQ(never_opened.FindShader(0x1), nullptr);
    EXPECT_FALSE(never_opened.HasBinary(0x2));
    EXPECT_EQ(never_opened.FindBinary(0x2), nullptr);
    const auto words = Module(1, 50);
    // A cache that was never opened has no file to write to, so the request is dropped and nothing
    // piles up.
    never_opened.QueueShaderWrite(0x3, 0, 0, words.data(), words.size());
    EXPECT_EQ(never_opened.PendingWriteCountForTest(), 0u);
}

TEST_F(ShaderCacheIndex, ReadersOfOneUnloadedRecordShareOneObject) {
    const auto words = Module(11, 4000);
    {
        auto cache = Restart();
        cache->StoreShader(0x77, 0, 0, words.data(), words.size());
        cache->FlushPairs();
    }
    auto cache = Restart();
    constexpr int kThreads = 8;
    // Releases the threads together so that their first lookups overlap. The count must equal the
    // number of threads, or the wait would not end as intended.
    std::barrier start(kThreads);
    std::vector<std::shared_ptr<const Gpu::CachedShader>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it. Each thread writes its own
        // slot of a vector sized beforehand, so no lock is needed, and the slots are read only
        // after the joins.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = cache->FindShader(0x77);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0]->words, words);
    for (const auto& g : got) {
        EXPECT_EQ(g, got[0]);
    }
}

// Modules read from the file are kept only within the budget: a file of records that
// decompress to far more than they store cannot make the lookups hold it all. Every lookup
// still hands out the whole module.
TEST_F(ShaderCacheIndex, ModulesReadFromTheFileAreKeptWithinTheBudget) {
    constexpr u32 kModuleBytes = 1 << 20;
    std::vector<Raw> records;
    std::vector<std::pair<u64, u64>> pairs;
    for (u64 i = 0; i < 4; ++i) {
        std::vector<u32> module(kModuleBytes / 4, 0);
        module[0] = 0x07230203;
        // Gives each module its own content id; without it all four keys would share one object.
        module[5] = static_cast<u32>(i);
        const u64 content = ShaderCache::ContentId(module.data(), module.size(), 0);
        records.push_back(Compressed(0, content, AsBytes(module)));
        pairs.push_back({0x100 + i, content});
    }
    records.push_back(Raw{0, 0, 4, 0, static_cast<u32>(pairs.size() * 16), Zstd(Pairs(pairs))});
    fs::create_directories(tmp.path() / "shader_cache");
    WriteFile(tmp.path() / "shader_cache" / ShaderCache::FileName(false), File(records));
    auto cache = Restart();
    // Room for two and a half modules: two take 2 MiB, and a third would need 3 MiB against a
    // budget of 2.5 MiB.
    cache->SetLoadedShaderBudgetForTest(2 * kModuleBytes + kModuleBytes / 2);
    struct Case {
        u64 stage_key;
        // Whether a second lookup returns the same object. The final 0x100 is still kept, so
        // modules that do not fit are turned away and do not push out earlier ones.
        bool kept;
    } cases[] = {{0x100, true}, {0x101, true}, {0x102, false}, {0x103, false}, {0x100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage_key);
        const auto first = cache->FindShader(c.stage_key);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->words.size() * 4, kModuleBytes);
        EXPECT_EQ(first->words[0], 0x07230203u);
        // The first object is still held here, so a separately loaded module cannot have the same
        // address by chance.
        EXPECT_EQ(cache->FindShader(c.stage_key) == first, c.kept) << "the same object when kept";
    }
    // Only the two kept modules count, and finding 0x100 again does not count it twice.
    EXPECT_EQ(cache->LoadedShaderBytesForTest(), 2u * kModuleBytes);
}

} // namespace
