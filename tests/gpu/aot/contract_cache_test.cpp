/*
 * Tests the contract cache: its key, its two binary file formats, and reading and writing them in
 * a folder. Entry, Entries and Pairs build contents that depend only on their arguments, so a test
 * can encode them, decode the bytes and compare with a freshly built copy. Decoding also needs the
 * key and the sizes of the program files, since an entry's code and fetch ranges must lie inside
 * the file it names. The damage tests poke at fixed offsets, so a change of layout has to be
 * carried through to them.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "gpu/aot/contract_cache.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace Gpu::Aot;
using Gpu::Recipe;

constexpr u64 kKey = 0x0123456789ABCDEFull;
// Entries with an even index refer to the 4096-byte file, those with an odd index to the 600-byte
// one.
const std::vector<u64> kSizes = {4096, 600};

// Fills an entry whose fields follow from i, so that mixed-up entries compare unequal. The slot
// count is written into the recipe header as well, because the decoder depends on it to find the
// end of the entry.
ContractEntry Entry(u32 i, u32 slots, u32 fetchWords) {
    ContractEntry e;
    const u64 code = 0x1000 + i;
    std::memcpy(e.recipe.header.data(), &code, 8);
    e.recipe.header[Recipe::kStage] = static_cast<u8>(i % 3);
    e.recipe.header[Recipe::kTargetSwizzle] = static_cast<u8>(i);
    const auto count = static_cast<u16>(slots);
    std::memcpy(e.recipe.header.data() + Recipe::kSlotCount, &count, 2);
    for (u32 s = 0; s < slots; ++s) {
        e.recipe.slots.push_back(0xA000 + s);
    }
    for (u32 w = 0; w < fetchWords; ++w) {
        e.recipe.fetch_words.push_back(0xB000 + w);
    }
    e.stageKey = 0x5000 + i;
    // With the largest index used by these tests, 39, the code ends at 8 * 39 + 64 = 376, inside
    // the 600-byte file.
    e.codeOffset = 8 * i;
    e.codeSize = 64;
    e.fileIndex = i % 2;
    e.pathMask = 1u << (i % 10);
    if (fetchWords != 0) {
        e.fetchOffset = 300;
        e.fetchSize = 4 * fetchWords;
    }
    return e;
}

std::vector<ContractEntry> Entries(u32 n) {
    std::vector<ContractEntry> entries;
    for (u32 i = 0; i < n; ++i) {
        // Slot counts cycle through 0 to 3 and each third entry has five fetch words, so
        // neighbouring entries differ in length and a wrong stride is noticed.
        entries.push_back(Entry(i, i % 4, i % 3 == 0 ? 5 : 0));
    }
    return entries;
}

std::vector<PipelinePair> Pairs(u32 n) {
    std::vector<PipelinePair> pairs(n);
    for (u32 i = 0; i < n; ++i) {
        pairs[i].vertexKey = 0x10 + i;
        pairs[i].pixelKey = 0x20 + i;
        // Starts at -1 so that a negative source is covered too.
        pairs[i].source = static_cast<s32>(i) - 1;
        pairs[i].state.samples = static_cast<u8>(i % 5);
    }
    return pairs;
}

template <typename T>
void Poke(std::vector<u8>& bytes, u64 offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Recomputes the key step by step for several catalog keys, four levels and the four combinations
// of the two flags, held in the low bits of facts.
TEST(ContractCache, KeyFollowsItsFormula) {
    const u64 catalogKeys[] = {0, 1, 0xFFFFFFFFFFFFFFFFull, 0x8E3C0A61D2F9B475ull};
    for (const u64 catalog : catalogKeys) {
        for (u32 msaa = 0; msaa < 4; ++msaa) {
            for (int facts = 0; facts < 4; ++facts) {
                // One factor is widened before the multiplication; otherwise the high half of the
                // product, folded in on the next line, would be lost.
                const unsigned __int128 p = static_cast<unsigned __int128>(catalog ^ 0xBE4BA423396CFEB8ull) *
                                            (msaa ^ 0x1CAD21F72C81017Cull);
                u64 h = (static_cast<u64>(p >> 64) ^ static_cast<u64>(p)) - 0x750F9EDA9F0C4E63ull;
                h ^= h >> 37;
                h *= 0x165667919E3779F9ull;
                h ^= h >> 32;
                h ^= (facts & 1) != 0 ? 0x53544F524E4F5244ull : 0;
                h ^= (facts & 2) != 0 ? 0x464C544354524C30ull : 0;
                EXPECT_EQ(ContractKey(catalog, msaa, (facts & 1) != 0, (facts & 2) != 0), h);
            }
        }
    }
    EXPECT_NE(ContractKey(7, 0, false, false), ContractKey(7, 1, false, false));
}

TEST(ContractCache, RoundTripsInItsLayout) {
    const auto entries = Entries(7);
    const auto bytes = EncodeContract(kKey, entries);
    // 24 bytes of file header, then per entry 248 fixed bytes, 8 per slot and 4 per fetch word.
    // The seven entries have 9 slots and 15 fetch words, so the file has 24 + 1736 + 72 + 60 =
    // 1892 bytes.
    u64 expected = 24;
    for (const ContractEntry& e : entries) {
        expected += 248 + 8 * e.recipe.slots.size() + 4 * e.recipe.fetch_words.size();
    }
    ASSERT_EQ(bytes.size(), expected);
    EXPECT_EQ(std::memcmp(bytes.data(), "ZPCC\x02\0\0\0", 8), 0);
    u32 count, fetchWords;
    std::memcpy(&count, bytes.data() + 16, 4);
    // The fetch word count sits 240 bytes into an entry; entry 0 has five.
    std::memcpy(&fetchWords, bytes.data() + 24 + 240, 4);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(fetchWords, 5u);
    EXPECT_EQ(std::memcmp(bytes.data() + 24, entries[0].recipe.header.data(), 200), 0);
    EXPECT_EQ(DecodeContract(bytes, kKey, kSizes), entries);

    const auto pairs = Pairs(3);
    const auto pipeline = EncodePipelineContract(kKey, pairs);
    ASSERT_EQ(pipeline.size(), 24u + 152u * 3);
    EXPECT_EQ(std::memcmp(pipeline.data(), "ZPCP\x02\0\0\0", 8), 0);
    const auto back = DecodePipelineContract(pipeline, kKey);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ(std::memcmp(back->data(), pairs.data(), 152 * 3), 0);
}

TEST(ContractCache, RefusesWhatItDidNotWrite) {
    const auto good = EncodeContract(kKey, Entries(4));
    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> damage;
        // Defaults to the key the file was written with, so only the "another key" case asks for a
        // different one, with its bytes left intact.
        u64 key = kKey;
    };
    const Case cases[] = {
        {"23 bytes", [](std::vector<u8>& b) { b.resize(23); }},
        {"one byte short", [](std::vector<u8>& b) { b.pop_back(); }},
        {"one byte over", [](std::vector<u8>& b) { b.push_back(0); }},
        {"magic", [](std::vector<u8>& b) { b[3] = 'P'; }},
        {"version", [](std::vector<u8>& b) { Poke<u32>(b, 4, 1); }},
        {"another key", [](std::vector<u8>&) {}, kKey + 1},
        {"count past the bytes", [](std::vector<u8>& b) { Poke<u32>(b, 16, 0xFFFFFFFF); }},
        {"slot words past the end", [](std::vector<u8>& b) { Poke<u16>(b, 24 + 192, 0xFFFF); }},
        {"file index = count", [](std::vector<u8>& b) { Poke<u32>(b, 24 + 224, 2); }},
        {"code past its file", [](std::vector<u8>& b) { Poke<u64>(b, 24 + 208, 4096 - 63); }},
        {"fetch past its file", [](std::vector<u8>& b) { Poke<u64>(b, 24 + 216, ~0ull); }},
    };
    // Each case damages its own copy of a good file. The code case ends at 4033 + 64 = 4097, one
    // byte past its file. The fetch case adds 20 bytes to the largest 64-bit offset, where a plain
    // sum would wrap round to a small number and seem to fit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes = good;
        c.damage(bytes);
        EXPECT_FALSE(DecodeContract(bytes, c.key, kSizes));
    }
    // The second entry's code in file 1 (600 bytes) ends exactly at the end: kept.
    std::vector<u8> edge = good;
    // Entry 0 has no slots and five fetch words, so entry 1 starts 248 + 20 bytes after the file
    // header.
    const u64 second = 24 + 248 + 4 * 5;
    Poke<u64>(edge, second + 208, 600 - 64);
    EXPECT_TRUE(DecodeContract(edge, kKey, kSizes));

    const auto pipeline = EncodePipelineContract(kKey, Pairs(2));
    std::vector<u8> over = pipeline;
    over.push_back(0);
    EXPECT_FALSE(DecodePipelineContract(over, kKey));
    EXPECT_FALSE(DecodePipelineContract({pipeline.data(), pipeline.size() - 1}, kKey));
    EXPECT_FALSE(DecodePipelineContract(pipeline, kKey ^ 1));
}

// Entries 1, 4 and 7 all get stage byte 1, and their codes are 0x1001, 0x1004 and 0x1007. The
// first matches a plain row and has its stored key replaced, the second matches the row flagged as
// a motion shader and keeps its key, and the third matches no row.
TEST(ContractCache, TaggedPixelEntriesGetTheirKeyRebuilt) {
    Gpu::InstallRecipeKeyFunction();
    using R = Gpu::Recognition;
    const Gpu::Recognition table[] = {
        {1, R::Code, 0x1001, 0x1001, Gpu::Tag("pdist001"), 0},
        {1, R::Code, 0x1004, 0x1004, Gpu::Tag("motion01"), Gpu::kMotionShader},
    };
    std::vector<ContractEntry> entries = {Entry(1, 2, 0), Entry(4, 1, 0), Entry(7, 0, 0)};
    const auto read = DecodeContract(EncodeContract(kKey, entries), kKey, kSizes, table);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[0].stageKey, entries[0].recipe.RebuildKey(false, false));
    EXPECT_NE((*read)[0].stageKey, entries[0].stageKey);
    EXPECT_EQ((*read)[1].stageKey, entries[1].stageKey); // motion01
    EXPECT_EQ((*read)[2].stageKey, entries[2].stageKey); // untagged
}

TEST(ContractCache, PipelineModeNeedsBothFiles) {
    TestSupport::TempDir dir;
    const auto entries = Entries(3);
    const auto pairs = Pairs(2);
    // A null pairs pointer writes the contract file alone. That satisfies a read without
    // pipelines, while a read that asks for them must fail.
    ASSERT_TRUE(WriteContractCache(dir.path(), kKey, entries, nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / PipelineContractFileName()));
    const auto objects = ReadContractCache(dir.path(), kKey, false, kSizes);
    ASSERT_TRUE(objects);
    EXPECT_EQ(objects->entries, entries);
    EXPECT_FALSE(ReadContractCache(dir.path(), kKey, true, kSizes)); // "ZPCP" missing

    ASSERT_TRUE(WriteContractCache(dir.path(), kKey, entries, &pairs));
    const auto both = ReadContractCache(dir.path(), kKey, true, kSizes);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->pairs.size(), 2u);
    EXPECT_FALSE(ReadContractCache(dir.path(), ContractKey(1, 3, false, false), true, kSizes));
    // A finished write leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / (ContractFileName() + ".tmp")));
}

TEST(ContractCache, KilledWriterLeavesTheOldOrTheNewContractWhole) {
    TestSupport::TempDir dir;
    const auto path = dir.path() / ContractFileName();
    // Files of changing length, keyed by their id, so a torn or mixed file cannot pass.
    const auto write = [&](u64 id) {
        return WriteContractCache(dir.path(), id, Entries(static_cast<u32>(id % 40) + 1), nullptr);
    };
    // Ids 40 apart produce equal entries, so the key has to tell them apart; for other ids the
    // entry count of 1 to 40 differs too.
    const auto whole = [&](const std::vector<u8>& bytes, u64 id) {
        const auto read = DecodeContract(bytes, id, kSizes);
        return read && *read == Entries(static_cast<u32>(id % 40) + 1);
    };
    EXPECT_EQ(TestSupport::KilledRewritesLeaveAWholeFile(path, 92, write, whole), "");
}

} // namespace
