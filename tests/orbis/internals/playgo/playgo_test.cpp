/*
 * Tests the PlayGo library, which tells a game which chunks of its data are installed. ChunkFile
 * builds a chunk file in memory; the fixture writes it to a temporary folder, mounts that as /app0
 * and calls scePlayGoInitialize, which reads it. Initialisation succeeds even when the file is
 * missing or malformed: the trouble shows in the log and in the results of later calls. The
 * library's state and its clock and language hooks are global, so TearDown clears them after each
 * test.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/internals/playgo/playgo.h"
#include "support/temp_dir.h"

namespace {

using namespace Libraries::PlayGo;

// A chunk file: `parts` sizes and, per chunk, the part indices it is made of.
std::string ChunkFile(const std::vector<u64>& parts, const std::vector<std::vector<u16>>& chunks,
                      u32 magic = kChunkFileMagic) {
    // A 256-byte header followed by four tables without gaps. For five chunks with five part
    // references in all and three parts: the chunk table is 160 bytes at 256, the index table 10
    // at 416, the labels 35 at 426 and the part table 48 at 461.
    std::vector<u8> f(256, 0);
    // Asks for f.data() on each call, since appending the tables may move the buffer while header
    // fields are still being written.
    auto put32 = [&](std::size_t at, u32 v) { std::memcpy(f.data() + at, &v, 4); };
    put32(0, magic);
    const u16 count = static_cast<u16>(chunks.size());
    std::memcpy(f.data() + 10, &count, 2);
    put32(16, 1);
    std::vector<u8> chunk_table(32 * chunks.size(), 0), index_table, label_table, part_table(16 * parts.size(), 0);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        u8* r = chunk_table.data() + 32 * i;
        const u16 n = static_cast<u16>(chunks[i].size());
        // Both offsets are in bytes from the start of their table, taken before this chunk's
        // entries are added. With {0}, {1}, {0, 1} the third list starts at byte 4, as each index
        // takes two bytes.
        const u32 list = static_cast<u32>(index_table.size());
        const u32 label = static_cast<u32>(label_table.size());
        std::memcpy(r + 14, &n, 2);
        std::memcpy(r + 24, &list, 4);
        std::memcpy(r + 28, &label, 4);
        for (const u16 p : chunks[i]) {
            // Low byte first. An empty chunk adds nothing here and keeps a count of 0.
            index_table.push_back(static_cast<u8>(p));
            index_table.push_back(static_cast<u8>(p >> 8));
        }
        const std::string text = "chunk" + std::to_string(i);
        label_table.insert(label_table.end(), text.begin(), text.end());
        label_table.push_back(0);
    }
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::memcpy(part_table.data() + 16 * k + 8, &parts[k], 8);
    }
    std::size_t at = 256;
    int slot = 0;
    // The order sets the header slot: each table has its offset at 192 + 8 * slot and its length
    // in the next four bytes. The part table thus uses 216 and 220.
    for (const auto* table : {&chunk_table, &index_table, &label_table, &part_table}) {
        put32(192 + 8 * slot, static_cast<u32>(at));
        put32(196 + 8 * slot, static_cast<u32>(table->size()));
        f.insert(f.end(), table->begin(), table->end());
        at += table->size();
        ++slot;
    }
    return std::string(f.begin(), f.end());
}

class PlayGo : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Common::Log::g_filter.fill(0);
        Core::FileSys::CreateMountTableForTest();
        std::filesystem::create_directories(tmp.path() / "game/sce_sys");
    }
    void TearDown() override {
        // The result is ignored because a test may have terminated the library already or never
        // started it.
        scePlayGoTerminate();
        SetMillisecondClock(nullptr);
        SetSystemLanguageQuery(nullptr);
        Core::FileSys::CreateMountTableForTest();
    }
    // Hooks that initialisation uses, such as the language query, must be set before this call.
    // With a null file none is written. A failed ASSERT in here leaves only this helper, and the
    // test itself goes on.
    void Init(const std::string* file) {
        if (file) {
            tmp.Write("game/sce_sys/playgo-chunk.dat", *file);
        }
        Core::FileSys::GetMountTable().Mount(tmp.path() / "game", "/app0", true);
        const PlayGoInitRecord init{0x1000, 0x200000};
        ASSERT_EQ(scePlayGoInitialize(&init), 0);
    }
    std::string Log() {
        Common::Log::Flush(tmp.path() / "zeph.log");
        std::string text = TestSupport::TempDir::Read(tmp.path() / "zeph.log");
        // Removed so that a later call cannot read this text again.
        std::filesystem::remove(tmp.path() / "zeph.log");
        return text;
    }
    TestSupport::TempDir tmp;
};

TEST_F(PlayGo, InitialisationChecks) {
    const PlayGoInitRecord small{0x1000, 0x1FFFFF};
    // The size of 0 is wrong as well, but the pointer is checked first and decides the error. One
    // byte below 0x200000 is already too small.
    const PlayGoInitRecord null_buffer{0, 0};
    EXPECT_EQ(scePlayGoInitialize(&small), ORBIS_PLAYGO_ERROR_BAD_SIZE);
    EXPECT_EQ(scePlayGoInitialize(&null_buffer), ORBIS_PLAYGO_ERROR_BAD_POINTER);
    EXPECT_EQ(scePlayGoInitialize(nullptr), ORBIS_PLAYGO_ERROR_BAD_POINTER);
    u32 handle = 0;
    EXPECT_EQ(scePlayGoOpen(&handle, nullptr), ORBIS_PLAYGO_ERROR_NOT_INITIALIZED);
    // This passes after three refused calls, so a refused initialisation leaves nothing behind.
    Init(nullptr);
    const PlayGoInitRecord ok{0x1000, 0x200000};
    EXPECT_EQ(scePlayGoInitialize(&ok), ORBIS_PLAYGO_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(scePlayGoTerminate(), 0);
    EXPECT_EQ(scePlayGoTerminate(), ORBIS_PLAYGO_ERROR_NOT_INITIALIZED);
}

TEST_F(PlayGo, WithoutAChunkFile) {
    Init(nullptr);
    EXPECT_NE(Log().find("Orbis Lib.PlayGo [3]: Could not open PlayGo file"), std::string::npos);
    u32 handle = 0, count = 99;
    EXPECT_EQ(scePlayGoOpen(&handle, nullptr), ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO);
    // Handle 1 is accepted although scePlayGoOpen failed, so these calls depend on initialisation
    // and not on an open. Without chunks they differ: the count and the estimate are 0, progress
    // rejects the id, and the locus call reports missing support.
    EXPECT_EQ(scePlayGoGetChunkId(1, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    const u16 ids[] = {0};
    PlayGoProgressRecord progress{7, 7};
    EXPECT_EQ(scePlayGoGetProgress(1, ids, 1, &progress), ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID);
    u8 locus = 9;
    EXPECT_EQ(scePlayGoGetLocus(1, ids, 1, &locus), ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO);
    u64 eta = 5;
    EXPECT_EQ(scePlayGoGetEta(1, ids, 1, &eta), 0);
    EXPECT_EQ(eta, 0u);
}

TEST_F(PlayGo, ChunksAreAllLocalAndComplete) {
    // Chunk 2 shares the parts of chunks 0 and 1, chunk 3 has none, and chunk 4 uses a part with
    // bits set above the 48 that count.
    const auto file = ChunkFile({100, 50, 0xFFFF'0000'0000'0007ull}, {{0}, {1}, {0, 1}, {}, {2}});
    Init(&file);
    u32 handle = 0;
    ASSERT_EQ(scePlayGoOpen(&handle, nullptr), 0);
    EXPECT_EQ(handle, 1u);

    u32 count = 0;
    // A null list asks for the total. With a list, the count is what was written, at most its
    // capacity: 3 of 5 here. A list with capacity 0 is an error.
    EXPECT_EQ(scePlayGoGetChunkId(1, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 5u);
    u16 ids[3] = {9, 9, 9};
    EXPECT_EQ(scePlayGoGetChunkId(1, ids, 3, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ((std::vector<u16>{ids, ids + 3}), (std::vector<u16>{0, 1, 2}));
    EXPECT_EQ(scePlayGoGetChunkId(1, ids, 0, &count), ORBIS_PLAYGO_ERROR_BAD_SIZE);

    // Only ids 0 to 4 exist. The walk writes 3 for chunk 0, writes 0 for id 7 and stops there with
    // the error, so the last byte keeps its 0xEE.
    const u16 query[] = {0, 7, 1};
    u8 loci[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(scePlayGoGetLocus(1, query, 3, loci), ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID);
    EXPECT_EQ((std::vector<u8>{loci, loci + 3}), (std::vector<u8>{3, 0, 0xEE}));
    EXPECT_EQ(scePlayGoGetLocus(1, query, 0x80000000u, loci), 0); // a negative count walks nothing

    struct Case {
        std::vector<u16> chunks;
        s32 result;
        u64 size;
    } progress_cases[] = {
        {{0, 1}, 0, 150},
        {{2}, 0, 150},
        {{3}, 0, 0},
        {{4}, 0, 7}, // part sizes are 48 bits
        {{0, 5}, ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID, 0},
    };
    for (const auto& c : progress_cases) {
        // Starts at 1 so that a written 0 is visible. For {0, 5} the sizes come back as 0, not as
        // the 100 of the valid first chunk.
        PlayGoProgressRecord progress{1, 1};
        EXPECT_EQ(scePlayGoGetProgress(1, c.chunks.data(), static_cast<u32>(c.chunks.size()), &progress), c.result);
        EXPECT_EQ(progress.progress_size, c.size);
        EXPECT_EQ(progress.total_size, c.size);
    }

    PlayGoToDo todo[2];
    EXPECT_EQ(scePlayGoGetToDoList(1, todo, 2, &count), 0);
    EXPECT_EQ(count, 0u);
    for (const u8 locus : {0, 2, 3}) {
        EXPECT_EQ(scePlayGoPrefetch(1, query, 1, locus), 0);
    }
    for (const u8 locus : {1, 4}) {
        EXPECT_EQ(scePlayGoPrefetch(1, query, 1, locus), ORBIS_PLAYGO_ERROR_BAD_LOCUS);
    }
}

TEST_F(PlayGo, MalformedChunkFiles) {
    struct Case {
        const char* what;
        std::string file;
        bool opens; // the header says chunk information is present
    } cases[] = {
        {"wrong magic", ChunkFile({100}, {{0}}, 0x12345678), true},
        {"part index beyond the part table", ChunkFile({100}, {{3}}), true},
        {"short file", std::string(100, 'x'), false},
    };
    for (const auto& c : cases) {
        // The fixture runs once per test, so it is restarted by hand for each case. Otherwise
        // scePlayGoInitialize would answer that it is already initialised, and an earlier log line
        // could satisfy the check.
        TearDown();
        SetUp();
        Init(&c.file);
        EXPECT_NE(Log().find("Could not parse PlayGo file"), std::string::npos) << c.what;
        u32 handle = 0;
        // Opening depends on the header, not on a full parse: a bad magic or part index still
        // opens but leaves no chunk to ask about. The 100-byte file is shorter than the header and
        // does not open.
        EXPECT_EQ(scePlayGoOpen(&handle, nullptr) == 0, c.opens) << c.what;
        const u16 id = 0;
        u8 locus = 0;
        if (c.opens) {
            EXPECT_EQ(scePlayGoGetLocus(1, &id, 1, &locus), ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID) << c.what;
        }
    }
    // A table reaching past the end of the file.
    TearDown();
    SetUp();
    auto file = ChunkFile({100}, {{0}});
    // This replaces the length of the chunk table, which starts at 256. 256 + 0xFFFFFF00 is 2 to
    // the 32nd, so a sum in 32 bits would wrap to 0 and seem to fit; the bounds check needs a
    // wider type.
    const u32 huge = 0xFFFFFF00;
    file.replace(196, 4, reinterpret_cast<const char*>(&huge), 4);
    Init(&file);
    EXPECT_NE(Log().find("Could not parse PlayGo file"), std::string::npos);
}

TEST_F(PlayGo, InstallSpeedLanguageMaskAndHandles) {
    // Static, so the lambda can read it without a capture and still convert to a plain function
    // pointer.
    static s64 now = 1000;
    SetMillisecondClock([] { return now; });
    SetSystemLanguageQuery([](s32* language) {
        *language = 1;
        return 0;
    });
    Init(nullptr);
    u64 mask = 0;
    EXPECT_EQ(scePlayGoGetLanguageMask(1, &mask), 0);
    // Language n sets bit 63 - n, so language 1 gives bit 62.
    EXPECT_EQ(mask, 1ull << 62);
    EXPECT_EQ(scePlayGoSetLanguageMask(1, 0x5), 0);
    EXPECT_EQ(scePlayGoGetLanguageMask(1, &mask), 0);
    EXPECT_EQ(mask, 0x5u);

    s32 speed = -1;
    EXPECT_EQ(scePlayGoGetInstallSpeed(1, &speed), 0);
    EXPECT_EQ(speed, 2);
    EXPECT_EQ(scePlayGoSetInstallSpeed(1, 0), 0);
    // Speed 0 was set at 1000. After exactly 30000 ms it still holds, and one millisecond later it
    // has become 1.
    now = 31000;
    EXPECT_EQ(scePlayGoGetInstallSpeed(1, &speed), 0);
    EXPECT_EQ(speed, 0);
    now = 31001;
    EXPECT_EQ(scePlayGoGetInstallSpeed(1, &speed), 0);
    EXPECT_EQ(speed, 1);
    // Setting the clock back does not bring speed 0 back: the change to 1 is stored, not worked
    // out again from the time.
    now = 0;
    EXPECT_EQ(scePlayGoGetInstallSpeed(1, &speed), 0);
    EXPECT_EQ(speed, 1);
    EXPECT_EQ(scePlayGoSetInstallSpeed(1, 3), ORBIS_PLAYGO_ERROR_BAD_VALUE);
    EXPECT_EQ(scePlayGoSetInstallSpeed(1, -1), ORBIS_PLAYGO_ERROR_BAD_VALUE);

    // Every call with a handle checks it first.
    const u16 id = 0;
    u8 locus;
    u32 count;
    u64 value;
    PlayGoProgressRecord progress;
    PlayGoToDo todo;
    // Handle 2 is never valid. The other arguments are null or out of range on purpose, such as
    // speed 9 and locus 1, so any check made before the handle would give another error.
    const std::function<s32()> calls[] = {
        [] { return scePlayGoClose(2); },
        [&] { return scePlayGoGetChunkId(2, nullptr, 0, nullptr); },
        [&] { return scePlayGoGetEta(2, nullptr, 0, nullptr); },
        [&] { return scePlayGoGetInstallSpeed(2, nullptr); },
        [] { return scePlayGoSetInstallSpeed(2, 9); },
        [&] { return scePlayGoGetLanguageMask(2, nullptr); },
        [] { return scePlayGoSetLanguageMask(2, 0); },
        [&] { return scePlayGoGetLocus(2, nullptr, 0, nullptr); },
        [&] { return scePlayGoGetProgress(2, nullptr, 0, nullptr); },
        [&] { return scePlayGoGetToDoList(2, nullptr, 0, nullptr); },
        [&] { return scePlayGoSetToDoList(2, nullptr, 0); },
        [&] { return scePlayGoPrefetch(2, nullptr, 0, 1); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call(), ORBIS_PLAYGO_ERROR_BAD_HANDLE);
    }
    (void)id, (void)locus, (void)count, (void)value, (void)progress, (void)todo;

    // The language is asked for at initialisation, so the new query needs a restart. This also
    // drops the mask 0x5 set above.
    scePlayGoTerminate();
    SetSystemLanguageQuery([](s32* language) {
        *language = 48;
        return 0;
    });
    const PlayGoInitRecord init{0x1000, 0x200000};
    ASSERT_EQ(scePlayGoInitialize(&init), 0);
    EXPECT_EQ(scePlayGoGetLanguageMask(1, &mask), 0);
    EXPECT_EQ(mask, 0u);
}

} // namespace

#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/hle_table.h"

namespace {

// A body is matched to the function table by library and name, so a misspelt name would find no
// row and fail here.
TEST(PlayGoRegistration, EveryBodyHasItsRow) {
    const auto bodies = Libraries::PlayGo::HleBodies();
    EXPECT_EQ(bodies.size(), 17u);
    for (const auto& body : bodies) {
        EXPECT_NE(Core::FindHleRow(body.library, body.name), nullptr) << body.library << " " << body.name;
    }
}

} // namespace
