/*
 * Plants shader programs at known offsets in files, scans them, and compares the records with
 * those worked out while building. FileBuilder appends filler, programs and decoys to one byte
 * buffer and notes the expected record at the same moment, so its list stays in file order.
 * ScanFile runs on such buffers directly, while ScanPrograms runs on a directory with several
 * workers. The last test switches the piece hash and checks the record against each hash function
 * by itself.
 */
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <xxhash.h>

#include "assembled_programs.h"
#include "gpu/aot/program_scan.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/shader_image.h"
#include "support/temp_dir.h"

namespace {

using Gpu::Aot::Program;
using TestSupport::FooterSpec;

std::vector<u8> Bytes(const std::vector<u32>& words) {
    std::vector<u8> out(words.size() * 4);
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of zero.
    if (!out.empty()) {
        std::memcpy(out.data(), words.data(), out.size());
    }
    return out;
}

// A file made piece by piece, with the records the scan must find in it.
struct FileBuilder {
    std::vector<u8> bytes;
    std::vector<Program> want;
    std::mt19937 rng{11};

    void Filler(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            bytes.push_back(static_cast<u8>(rng()));
        }
    }
    // Plants code and footer (and the words behind it); `found` adds the record the scan makes.
    void Plant(const std::vector<u32>& code, FooterSpec footer, const std::vector<u32>& behind = {}, bool found = true,
               u32 fetchWords = 0) {
        // Taken before the appends, since the record's offset is where the code starts.
        const u64 at = bytes.size();
        const auto program = TestSupport::ProgramBytes(code, footer);
        bytes.insert(bytes.end(), program.begin(), program.end());
        const auto tail = Bytes(behind);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        if (!found) {
            return;
        }
        Program p;
        // The hash covers the code alone, without the footer that ProgramBytes puts behind it.
        p.codeHash = Zeph::PieceHash::Hash64(bytes.data() + at, code.size() * 4);
        p.codeOffset = at;
        p.codeSize = code.size() * 4;
        if (fetchWords != 0) {
            // The fetch shader starts right behind the footer; program.size() covers code and
            // footer together.
            p.fetchOffset = at + program.size();
            p.fetchSize = fetchWords * 4;
            p.fetchHash = Zeph::PieceHash::Hash64(bytes.data() + p.fetchOffset, p.fetchSize);
        }
        p.type = static_cast<u8>(footer.stage);
        want.push_back(p);
    }
};

TEST(ProgramScan, FindsProgramsAndSkipsDecoys) {
    const auto& a = AotTest::Programs();
    ASSERT_FALSE(a.pixel.empty());
    const std::vector<u32> noReturn(300, 0xBF800000); // s_nop: no s_setpc_b64 within 256 words
    FileBuilder f;
    f.Filler(100);
    f.Plant(a.pixel, {.stage = 0});
    f.Filler(37);
    f.Plant(a.vertex, {.stage = 1}, a.fetch, true, static_cast<u32>(a.fetch.size()));
    f.Filler(5);
    f.Plant(a.compute, {.stage = 4, .spelledWord = true});
    const u32 whole = static_cast<u32>(a.compute.size() * 4);
    const struct Decoy {
        const char* name;
        FooterSpec footer;
    } decoys[] = {
        {"length 0", {.stage = 4, .codeBytes = 0}},
        {"length not a multiple of 4", {.stage = 4, .codeBytes = whole - 2}},
        {"stage type 2", {.stage = 2}},
        {"length past the file's start", {.stage = 4, .codeBytes = 0xFFFFF0}},
        {"version 6", {.stage = 4, .version = 6}},
        {"start word not found", {.stage = 4, .codeBytes = whole - 8}},
    };
    for (const Decoy& d : decoys) {
        f.Filler(3);
        // Each decoy around code of its own, so a skipped one cannot pass as a duplicate.
        auto code = a.compute;
        // The buffer grows with each decoy, so the XOR gives each one a different last word.
        code.back() ^= static_cast<u32>(f.bytes.size()) << 8;
        // The stated length is 8 bytes short, so the scan has to search backwards for the first
        // instruction, and this takes that word away.
        if (std::string(d.name) == "start word not found") {
            code[0] = 0xBF800000;
        }
        f.Plant(code, d.footer, {}, false);
    }
    f.Filler(9);
    // A vertex program without a return in reach, and one whose fetch shader runs off the file.
    f.Plant(TestSupport::WithProgramHeader({0x7E000280, 0xBF810000}), {.stage = 1}, noReturn);
    f.Plant(a.pixel, {.stage = 0}, {}, false); // the same program again: one record
    f.Filler(2);
    auto lastVertex = a.vertex;
    lastVertex.back() = 0xBF810000 ^ 0x100; // other code, so not a duplicate
    // The last word of the fetch shader is missing at the end of the file. The program itself is
    // still expected, with its fetch fields left at their defaults.
    f.Plant(lastVertex, {.stage = 1}, {a.fetch.begin(), a.fetch.end() - 1});

    std::vector<Program> got;
    Gpu::Aot::ScanFile(f.bytes, 3, got);
    for (auto& p : f.want) {
        // Plant leaves the file index unset, so the index handed to ScanFile is filled in before
        // comparing.
        p.fileIndex = 3;
    }
    ASSERT_EQ(got.size(), f.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], f.want[i]) << i << " at " << got[i].codeOffset;
    }
}

TEST(ProgramScan, SearchesTheFirstInstructionWithin4096Bytes) {
    // The body is 4400 bytes long, so the largest case, whole - 4104, cannot wrap below zero.
    std::vector<u32> body(1100, 0xBF800000);
    const auto code = TestSupport::WithProgramHeader(body);
    const u32 whole = static_cast<u32>(code.size() * 4);
    const struct Case {
        u32 before; // how far before F − L the first instruction lies
        bool found;
    } cases[] = {{0, true}, {4, true}, {4096, true}, {4100, false}, {4104, false}};
    for (const Case& c : cases) {
        // With 4096 the stated length is 4096 bytes too short, and the search back from F − L
        // reaches offset 0 exactly at its limit; with 4100 the start lies one word out of reach.
        const auto bytes = TestSupport::ProgramBytes(code, {.stage = 0, .codeBytes = whole - c.before});
        std::vector<Program> got;
        Gpu::Aot::ScanFile(bytes, 0, got);
        EXPECT_EQ(got.size(), c.found ? 1u : 0u) << c.before;
        if (!got.empty()) {
            EXPECT_EQ(got[0].codeOffset, 0u);
            // The size runs from the start that was found up to the footer, not the shorter length
            // the footer states.
            EXPECT_EQ(got[0].codeSize, whole);
        }
    }
}

TEST(ProgramScan, WorkersShareTheFileListAndReportEveryFile) {
    const auto& a = AotTest::Programs();
    TestSupport::TempDir dir;
    const auto program = TestSupport::ProgramBytes(a.pixel, {.stage = 0});
    const std::string text(program.begin(), program.end());
    dir.Write("eboot.bin", "head" + text);
    // Two copies in one file give one record, at offset 0, while the same program in other files
    // keeps a record for each file.
    dir.Write("EXEC/WAD/a.wad", text + text);
    dir.Write("EXEC/WAD/b.wad", "xy" + text);
    dir.Write("EXEC/WAD/short.wad", std::string(27, 'O'));
    const std::vector<std::filesystem::path> files = {"eboot.bin", "EXEC/WAD/a.wad", "EXEC/WAD/b.wad",
                                                      "EXEC/WAD/short.wad"};
    auto withMissing = files;
    // The missing file takes index 2, so the record of b.wad moves to index 3. The missing file
    // still counts as done, and the records of the others are kept although ok is false.
    withMissing.insert(withMissing.begin() + 2, "EXEC/WAD/missing.wad");

    // Records come in file order for one worker as for four. With no workers nothing is scanned or
    // reported, and ok stays true.
    const struct Case {
        const std::vector<std::filesystem::path>* files;
        u32 workers;
        bool ok;
        std::vector<std::pair<u32, u64>> records; // file index, code offset
        u32 done;
    } cases[] = {
        {&files, 1, true, {{0, 4}, {1, 0}, {2, 2}}, 4},
        {&files, 4, true, {{0, 4}, {1, 0}, {2, 2}}, 4},
        {&withMissing, 3, false, {{0, 4}, {1, 0}, {3, 2}}, 5},
        {&files, 0, true, {}, 0},
    };
    for (const Case& c : cases) {
        std::atomic<u32> done{0};
        const auto result = Gpu::Aot::ScanPrograms(dir.path(), *c.files, c.workers, [&] { ++done; });
        EXPECT_EQ(result.ok, c.ok) << c.workers;
        EXPECT_EQ(done.load(), c.done) << c.workers;
        ASSERT_EQ(result.programs.size(), c.records.size()) << c.workers;
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(result.programs[i].fileIndex, c.records[i].first);
            EXPECT_EQ(result.programs[i].codeOffset, c.records[i].second);
            EXPECT_EQ(result.programs[i].codeHash, result.programs[0].codeHash);
        }
    }
}

} // namespace

namespace {

TEST(ProgramScan, KeysByThePieceHashInUse) {
    const auto& a = AotTest::Programs();
    const auto bytes = TestSupport::ProgramBytes(a.vertex, {.stage = 1});
    // The forced choice outlasts the call, and the loop ends on true, so the AES hash is the one
    // left selected.
    for (const bool aes : {false, true}) {
        Zeph::PieceHash::Testing::ForceImplementationForTest(aes);
        std::vector<Program> got;
        Gpu::Aot::ScanFile(bytes, 0, got);
        ASSERT_EQ(got.size(), 1u);
        const u64 size = a.vertex.size() * 4;
        // Compared with the hash functions themselves instead of Hash64, so a switch without
        // effect cannot hide on both sides.
        EXPECT_EQ(got[0].codeHash, aes ? Zeph::PieceHash::AesHash(bytes.data(), size)
                                       : XXH3_64bits(bytes.data(), size));
    }
}

} // namespace
