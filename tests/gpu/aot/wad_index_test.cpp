/*
 * Checks the binary index that stores scan results: its exact bytes, its refusal of damaged or
 * outdated input, and its replacement on disk. Catalog makes program lists from a count alone,
 * which are encoded or written and must come back unchanged. Reading takes the key and sizes of
 * the present file list, because the ranges in a record are checked against the size of its file.
 * LoadProgramCatalog joins both sides: it takes the programs from a fitting index and scans the
 * files otherwise.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "assembled_programs.h"
#include "gpu/aot/program_catalog.h"
#include "gpu/aot/wad_index.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/killed_writer.h"
#include "support/shader_image.h"
#include "support/temp_dir.h"

namespace {

using namespace Gpu::Aot;

constexpr u64 kKey = 0x0123456789ABCDEFull;
const std::vector<u64> kSizes = {4096, 200};

// Record i lies in file i % 2, and records 1, 4, 7 and so on are vertex programs with a fetch
// range. The result depends on n alone, so a test can rebuild the expected list at will.
std::vector<Program> Catalog(u32 n) {
    std::vector<Program> programs;
    for (u32 i = 0; i < n; ++i) {
        Program p;
        p.codeHash = 0x1000 + i;
        p.codeOffset = 8 * i;
        p.codeSize = 16;
        p.fileIndex = i % 2;
        p.type = i % 3 == 1 ? 1 : 0;
        if (p.type == 1) {
            p.fetchHash = 0x2000 + i;
            p.fetchOffset = 100;
            p.fetchSize = 40;
        }
        programs.push_back(p);
    }
    return programs;
}

template <typename T>
void Poke(std::vector<u8>& bytes, u64 offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

TEST(WadIndex, LayoutAndRoundTrip) {
    const auto programs = Catalog(5);
    const auto bytes = EncodeWadIndex(kKey, 2, programs);
    ASSERT_EQ(bytes.size(), 24u + 56u * 5);
    // Four magic bytes, then version 1, file count 2 and program count 5 as little-endian words;
    // the key follows at 16.
    const u8 head[16] = {0x5A, 0x50, 0x57, 0x49, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes.data(), head, sizeof(head)), 0);
    u64 key;
    std::memcpy(&key, bytes.data() + 16, 8);
    EXPECT_EQ(key, kKey);
    // The record: hashes, offsets, file index at 40, fetch size at 44, type at 48, zeros behind.
    const u8* second = bytes.data() + 24 + 56;
    u32 fileIndex, fetchSize;
    std::memcpy(&fileIndex, second + 40, 4);
    std::memcpy(&fetchSize, second + 44, 4);
    EXPECT_EQ(fileIndex, 1u);
    EXPECT_EQ(fetchSize, 40u);
    EXPECT_EQ(second[48], 1);

    TestSupport::TempDir dir;
    const auto path = dir.path() / WadIndexFileName();
    ASSERT_TRUE(WriteWadIndex(path, kKey, 2, programs));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / (WadIndexFileName() + ".tmp")));
    EXPECT_EQ(ReadWadIndex(path, kKey, kSizes), programs);
    auto withExtra = bytes;
    // Bytes behind the promised records are ignored, whereas a file one byte too short is refused
    // in the damage test.
    withExtra.insert(withExtra.end(), {1, 2, 3});
    EXPECT_EQ(DecodeWadIndex(withExtra, kKey, kSizes), programs);
    EXPECT_FALSE(ReadWadIndex(dir.path() / "missing.index", kKey, kSizes).has_value());
}

TEST(WadIndex, NamesTheHashInUse) {
    for (const bool aes : {true, false}) {
        Zeph::PieceHash::Testing::ForceImplementationForTest(aes);
        EXPECT_EQ(WadIndexFileName(), aes ? "wad-hash2-aes.index" : "wad-hash2-xxh.index");
    }
    // The forced hash outlasts this test, so AES is selected again for whatever runs next.
    Zeph::PieceHash::Testing::ForceImplementationForTest(true);
}

TEST(WadIndex, OneBadRecordRefusesTheFile) {
    const auto good = EncodeWadIndex(kKey, 2, Catalog(4));
    const u64 r1 = 24 + 56; // a vertex record in file 1 (200 bytes)
    // The ranges miss by as little as possible: code at 185 with size 16 ends at 201 in a file of
    // 200, and so does a fetch range of 101 bytes from 100. The wrapping offset is 2^64 - 5;
    // adding 16 gives 11, which a plain sum check would accept. In the shrunk file the fetch range
    // ends at 140, past 100.
    const struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> damage;
        std::vector<u64> sizes = kSizes;
        u64 key = kKey;
    } cases[] = {
        {"header only, promising programs", [](auto& b) { b.resize(24); }},
        {"one record short", [](auto& b) { b.resize(b.size() - 1); }},
        {"count past the records", [](auto& b) { Poke<u32>(b, 12, 0xFFFFFFFF); }},
        {"other magic", [](auto& b) { b[3] = 'X'; }},
        {"other version", [](auto& b) { b[4] = 2; }},
        {"other key", nullptr, kSizes, kKey + 1},
        {"other file count", nullptr, {4096, 200, 1}},
        {"file index equal to the count", [&](auto& b) { Poke<u32>(b, r1 + 40, 2); }},
        {"code one byte past its file", [&](auto& b) { Poke<u64>(b, r1 + 16, 200 - 16 + 1); }},
        {"code offset that wraps", [&](auto& b) { Poke<u64>(b, r1 + 16, ~u64{0} - 4); }},
        {"fetch one byte past its file", [&](auto& b) { Poke<u32>(b, r1 + 44, 200 - 100 + 1); }},
        {"file shrank below a record", nullptr, {4096, 100}},
        {"stage type 2", [&](auto& b) { b[r1 + 48] = 2; }},
        {"empty", [](auto& b) { b.clear(); }},
    };
    // The undamaged bytes must decode first, or the refusals below would prove nothing about the
    // damage.
    ASSERT_TRUE(DecodeWadIndex(good, kKey, kSizes).has_value());
    for (const Case& c : cases) {
        auto bytes = good;
        // Some rows change only the key or the sizes, and calling an empty std::function would
        // throw.
        if (c.damage) {
            c.damage(bytes);
        }
        EXPECT_FALSE(DecodeWadIndex(bytes, c.key, c.sizes).has_value()) << c.name;
    }
}

TEST(WadIndex, CatalogComesFromTheIndexUntilAFileChanges) {
    const auto& a = AotTest::Programs();
    TestSupport::TempDir game, cache;
    const auto program = TestSupport::ProgramBytes(a.pixel, {.stage = 0});
    game.Write("eboot.bin", std::string(program.begin(), program.end()));
    game.Write("EXEC/WAD/a.wad", "--" + std::string(program.begin(), program.end()));
    CatalogFiles files{.base = game.path(), .files = {"eboot.bin", "EXEC/WAD/a.wad"}, .key = 1};
    for (const auto& f : files.files) {
        // sizes runs parallel to files, so both must be filled in the same order.
        files.sizes.push_back(std::filesystem::file_size(game.path() / f));
    }
    const auto index = cache.path() / WadIndexFileName();
    u32 done = 0;
    const auto count = [&] { ++done; };

    const ProgramCatalog first = LoadProgramCatalog(index, files, 2, count);
    EXPECT_FALSE(first.fromIndex);
    EXPECT_EQ(first.programs.size(), 2u);
    EXPECT_EQ(done, 2u);
    const std::string stored = TestSupport::TempDir::Read(index);

    const ProgramCatalog again = LoadProgramCatalog(index, files, 2, count);
    EXPECT_TRUE(again.fromIndex);
    EXPECT_EQ(again.programs, first.programs);
    // Still 2, since a catalog taken from the index does not report any file as scanned.
    EXPECT_EQ(done, 2u);

    // A new file list with a file that cannot be mapped: scanned, and the old index kept.
    CatalogFiles broken = files;
    broken.files.push_back("EXEC/WAD/missing.wad");
    broken.sizes.push_back(0);
    // The stored index was written for key 1 and two files, so it does not fit this list.
    broken.key = 2;
    const ProgramCatalog partial = LoadProgramCatalog(index, broken, 2, count);
    EXPECT_FALSE(partial.fromIndex);
    EXPECT_FALSE(partial.complete);
    EXPECT_EQ(partial.programs.size(), 2u);
    EXPECT_EQ(TestSupport::TempDir::Read(index), stored);
}

TEST(WadIndex, KilledWriterLeavesTheOldOrTheNewIndexWhole) {
    TestSupport::TempDir dir;
    const auto path = dir.path() / WadIndexFileName();
    // Files of changing length, keyed by their id, so a torn or mixed file cannot pass.
    const auto write = [&](u64 id) { return WriteWadIndex(path, id, 2, Catalog(static_cast<u32>(id % 40) + 1)); };
    // Files large enough for the longest catalog's ranges, which the reader checks.
    const std::vector<u64> sizes = {4096, 4096};
    const auto whole = [&](const std::vector<u8>& bytes, u64 id) {
        const auto read = DecodeWadIndex(bytes, id, sizes);
        return read && *read == Catalog(static_cast<u32>(id % 40) + 1);
    };
    // The helper reports a failure as text, so an empty string is success.
    EXPECT_EQ(TestSupport::KilledRewritesLeaveAWholeFile(path, 88, write, whole), "");
}

} // namespace
