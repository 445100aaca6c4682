/*
 * Exercises the save-memory calls, in which each slot owns a block that is stored as memory.dat in
 * a folder of its own among the saves. The tests call setup, set, get and sync as a game would,
 * then look at the files on disk, the backup events and the messages shown to the player. The
 * fixture records those messages and removes the wait between retries, so a write that keeps
 * failing ends quickly and can be counted. Where a test plants a stored block, it does so before
 * setup, because the order of planting, setup and first access is the point.
 */
#include <algorithm>
#include <cerrno>
#include <vector>

#include "host/file_ops.h"
#include "orbis/internals/save_data/backup.h"
#include "support/killed_writer.h"
#include "orbis/internals/save_data/save_memory.h"
#include "support/wait_until.h"
#include "save_data_fixture.h"

namespace SaveDataTest {
namespace {

// Record is a free function with no object to write to, so the texts land here; SetUp empties the
// list for each test.
std::vector<std::string> g_messages;
void Record(const std::string& text) {
    g_messages.push_back(text);
}

class SaveMemoryTest : public SaveDataFixture {
protected:
    // The base SetUp has to come first: Initialize relies on the folders and game identity it
    // configures.
    void SetUp() override {
        SaveDataFixture::SetUp();
        SaveMemory::ResetForTest();
        SaveMemory::SetUserMessage(&Record);
        SaveMemory::SetRetryWaitForTest(std::chrono::milliseconds(0));
        g_messages.clear();
        Initialize(0x5000001);
    }
    // The recorder and the zero wait belong to the process and not to this object, so they are
    // undone here; otherwise they would carry over into whatever test runs next.
    void TearDown() override {
        SaveMemory::SetUserMessage(nullptr);
        SaveMemory::SetRetryWaitForTest(std::chrono::milliseconds(1000));
        SaveMemory::ResetForTest();
        SaveDataFixture::TearDown();
    }
    s32 Setup(u32 slot, u64 size, u64* existed = nullptr) {
        OrbisSaveDataMemorySetup2 setup{};
        setup.userId = 1;
        setup.memorySize = size;
        setup.slotId = slot;
        OrbisSaveDataMemorySetupResult result{};
        const s32 code = sceSaveDataSetupSaveDataMemory2(&setup, &result);
        // Filled from a zeroed struct even when the call fails, so a 0 here means "nothing stored"
        // only if the returned code is 0 as well.
        if (existed != nullptr) {
            *existed = result.existedMemorySize;
        }
        return code;
    }
    // Leaves dataNum at 0, which the library treats as a single entry; a test that passes two
    // entries fills the structure itself and sets dataNum to 2. The cast is needed because the
    // same entry type also describes the buffer that Get writes to.
    s32 Set(u32 slot, const void* bytes, u64 size, u64 offset) {
        OrbisSaveDataMemoryData data{};
        data.buf = const_cast<void*>(bytes);
        data.size = size;
        data.offset = offset;
        OrbisSaveDataMemorySet2 set{};
        set.data = &data;
        set.slotId = slot;
        return sceSaveDataSetSaveDataMemory2(&set);
    }
    s32 Get(u32 slot, void* bytes, u64 size, u64 offset) {
        OrbisSaveDataMemoryData data{};
        data.buf = bytes;
        data.size = size;
        data.offset = offset;
        OrbisSaveDataMemoryGet2 get{};
        get.data = &data;
        get.slotId = slot;
        return sceSaveDataGetSaveDataMemory2(&get);
    }
};

TEST_F(SaveMemoryTest, ANewSlotGetsItsFolderParametersAndTheGamesIcon) {
    dir_.Write("game/sce_sys/save_data.png", "icon");
    EXPECT_EQ(SaveMemory::FolderName(0), "sce_sdmemory");
    EXPECT_EQ(SaveMemory::FolderName(3), "sce_sdmemory3");
    u64 existed = 77;
    ASSERT_EQ(Setup(3, 4096, &existed), 0);
    EXPECT_EQ(existed, 0u);
    const fs::path folder = saves() / "sce_sdmemory3";
    PSF psf;
    ASSERT_TRUE(psf.Open(folder / "sce_sys" / "param.sfo"));
    EXPECT_EQ(psf.GetString("SAVEDATA_DIRECTORY"), "sce_sdmemory3");
    EXPECT_EQ(psf.GetString("MAINTITLE"), "Saved Data");
    EXPECT_EQ(TestSupport::TempDir::Read(folder / "sce_sys" / "icon0.png"), "icon");
    EXPECT_FALSE(fs::exists(folder / "memory.dat")) << "written by the first Set or Sync";
}

// Setup declares 64 bytes, yet a write of 16 bytes at offset 1000 is accepted: the block grows to
// 1000 + 16 = 1016 bytes and the gap before the new bytes is filled with zeros.
TEST_F(SaveMemoryTest, RangesGrowTheBlockAndReadsStopAtItsEnd) {
    ASSERT_EQ(Setup(0, 64), 0);
    const std::string bytes(16, 'a');
    ASSERT_EQ(Set(0, bytes.data(), bytes.size(), 1000), 0);
    const fs::path file = saves() / "sce_sdmemory" / "memory.dat";
    const std::string stored = TestSupport::TempDir::Read(file);
    ASSERT_EQ(stored.size(), 1016u);
    EXPECT_EQ(stored.substr(0, 1000), std::string(1000, '\0'));
    EXPECT_EQ(stored.substr(1000), bytes);

    char out[32];
    std::memset(out, 'x', sizeof(out));
    // The block ends at 1016, so a read from 1008 has 1016 - 1008 = 8 bytes to give. The 'x'
    // filler shows which of the 32 bytes the call left alone.
    ASSERT_EQ(Get(0, out, sizeof(out), 1008), 0);
    EXPECT_EQ(std::string(out, 8), std::string(8, 'a'));
    EXPECT_EQ(std::string(out + 8, 24), std::string(24, 'x')) << "only up to the block's end";
    std::memset(out, 'x', sizeof(out));
    // A read that starts past the end still answers 0 and touches nothing, so a game cannot tell
    // it from a full read by the code.
    ASSERT_EQ(Get(0, out, sizeof(out), 5000), 0);
    EXPECT_EQ(std::string(out, 32), std::string(32, 'x'));

    // A range the host could not hold is refused.
    EXPECT_EQ(Set(0, bytes.data(), 16, ~0ull - 4), kErrorParameter);
}

TEST_F(SaveMemoryTest, AStoredBlockIsReportedAndReadBackZeroFilled) {
    // Wanted for the folders it creates on the way; Encode then replaces the empty file with a
    // real one.
    dir_.Write("saves/sce_sdmemory/sce_sys/param.sfo", "");
    PSF psf = DefaultPsf("sce_sdmemory");
    ASSERT_TRUE(psf.Encode(saves() / "sce_sdmemory" / "sce_sys" / "param.sfo"));
    dir_.Write("saves/sce_sdmemory/memory.dat", std::string(65536, 'm'));
    u64 existed = 0;
    ASSERT_EQ(Setup(0, 100000, &existed), 0);
    EXPECT_EQ(existed, 65536u);
    std::vector<char> out(16, 'x');
    // Straddles the end of the stored data: 65536 - 65530 = 6 bytes come from the file, the other
    // 10 from the part that Setup declared beyond it, which reads as zeros.
    ASSERT_EQ(Get(0, out.data(), out.size(), 65530), 0);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 6), std::string(6, 'm'));
    EXPECT_EQ(std::string(out.begin() + 6, out.end()), std::string(10, '\0'));
}

// A game that changes a few bytes, or syncs, before it ever reads its save memory keeps the rest of
// the stored block, in memory.dat and in the backup made after it.
TEST_F(SaveMemoryTest, AWriteBeforeAnyReadKeepsTheStoredBlock) {
    const struct {
        u64 memory_size;
        bool sync; // Sync instead of a Set of 16 bytes at 0
        u64 stored_after;
    } cases[] = {
        {65536, false, 65536},
        {100000, false, 100000}, // as after a first read: the declared block, zero-filled
        {65536, true, 65536},
    };
    const fs::path folder = saves() / "sce_sdmemory";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory_size);
        PSF psf = DefaultPsf("sce_sdmemory");
        fs::create_directories(folder / "sce_sys");
        ASSERT_TRUE(psf.Encode(folder / "sce_sys" / "param.sfo"));
        dir_.Write("saves/sce_sdmemory/memory.dat", std::string(65536, '\xAA'));
        // Removes the previous case's backup, so the one measured below must come from this case's
        // own write or sync.
        fs::remove_all(folder / "sce_backup");
        u64 existed = 0;
        ASSERT_EQ(Setup(0, c.memory_size, &existed), 0);
        ASSERT_EQ(existed, 65536u);
        const std::string bytes(16, '\x11');
        if (c.sync) {
            const OrbisSaveDataMemorySync sync{1, 0, {}};
            ASSERT_EQ(sceSaveDataSyncSaveDataMemory(&sync), 0);
        } else {
            ASSERT_EQ(Set(0, bytes.data(), bytes.size(), 0), 0);
        }
        // The backup is made by a worker after the call has returned; looking at its files before
        // the folder has left the queue could find none or an unfinished copy.
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return !Backup::IsQueued(folder); }, std::chrono::seconds(120)));
        EXPECT_EQ(fs::file_size(folder / "sce_backup" / "memory.dat"), c.stored_after);

        // A second Setup reports the size now on disk, so the 100000 case goes from 65536 before
        // the write to 100000 after it.
        ASSERT_EQ(Setup(0, c.memory_size, &existed), 0);
        EXPECT_EQ(existed, c.stored_after);
        // One byte more than the Set wrote: bytes 0 to 15 may have changed, and byte 16 must still
        // hold the stored 0xAA.
        char out[17] = {};
        ASSERT_EQ(Get(0, out, sizeof(out), 0), 0);
        EXPECT_EQ(std::string(out, 16), c.sync ? std::string(16, '\xAA') : bytes);
        EXPECT_EQ(out[16], '\xAA');
    }
}

// A Set whose entries cannot all be written writes none of them.
TEST_F(SaveMemoryTest, ASetWithABadEntryWritesNothing) {
    const u64 far = u64{1} << 32;
    const char first[4] = {'a', 'b', 'c', 'd'};
    // Each second entry fails for its own reason: an offset of 4 GiB, a null buffer with a size of
    // 4, and a size that wraps, since 2^64 - 3 + 8 gives 5.
    const struct {
        const void* buf;
        u64 size;
        u64 offset;
    } bad_seconds[] = {{first, 4, far}, {nullptr, 4, 8}, {first, ~u64{0} - 2, 8}};
    ASSERT_EQ(Setup(0, 64), 0);
    for (const auto& bad : bad_seconds) {
        SCOPED_TRACE(bad.offset);
        // Zeroed, so the first entry goes to offset 0. It is valid by itself, which makes any
        // trace of "abcd" a sign that entries were copied before all of them had been checked.
        OrbisSaveDataMemoryData data[2]{};
        data[0].buf = const_cast<char*>(first);
        data[0].size = sizeof(first);
        data[1].buf = const_cast<void*>(bad.buf);
        data[1].size = bad.size;
        data[1].offset = bad.offset;
        OrbisSaveDataMemorySet2 set{};
        set.data = data;
        set.dataNum = 2;
        EXPECT_EQ(sceSaveDataSetSaveDataMemory2(&set), kErrorParameter);
        EXPECT_FALSE(fs::exists(saves() / "sce_sdmemory" / "memory.dat"));
        char out[4] = {'x', 'x', 'x', 'x'};
        // The missing file alone would not show a half-applied Set; reading back zeros proves that
        // the block in memory was left alone too.
        ASSERT_EQ(Get(0, out, sizeof(out), 0), 0);
        EXPECT_EQ(std::string(out, 4), std::string(4, '\0'));
    }
}

TEST_F(SaveMemoryTest, SlotsNeverSetUpAndMountedFoldersAreRefused) {
    char byte = 0;
    EXPECT_EQ(Set(5, &byte, 1, 0), kErrorMemoryNotReady);
    EXPECT_EQ(Get(5, &byte, 1, 0), kErrorMemoryNotReady);
    const OrbisSaveDataMemorySync sync{1, 5, {}};
    EXPECT_EQ(sceSaveDataSyncSaveDataMemory(&sync), kErrorMemoryNotReady);
    // A refused call must not create the slot's folder as a side effect.
    EXPECT_FALSE(fs::exists(saves() / "sce_sdmemory5"));
    EXPECT_EQ(sceSaveDataSetupSaveDataMemory2(nullptr, nullptr), kErrorParameter);

    // An ordinary mount of slot 0's folder keeps it in use, so Setup answers busy instead of
    // working on the same files.
    ASSERT_EQ(Mount("sce_sdmemory", kMountCreate), 0);
    EXPECT_EQ(Setup(0, 64), kErrorBusy);
}

TEST_F(SaveMemoryTest, SyncWritesTheBlockAndPostsAReportedBackup) {
    ASSERT_EQ(Setup(0, 8), 0);
    char out[8];
    ASSERT_EQ(Get(0, out, sizeof(out), 0), 0); // loads an 8-byte zero block
    const OrbisSaveDataMemorySync sync{1, 0, {}};
    ASSERT_EQ(sceSaveDataSyncSaveDataMemory(&sync), 0);
    EXPECT_EQ(fs::file_size(saves() / "sce_sdmemory" / "memory.dat"), 8u);
    // The event appears only once the worker has finished the backup, so taking it without this
    // wait could find the queue empty.
    ASSERT_TRUE(WaitForEvents(1));
    Backup::BackupRequest event;
    ASSERT_TRUE(Backup::TakeEvent(&event));
    EXPECT_EQ(event.origin, Backup::kOriginSaveMemorySync);
    EXPECT_EQ(event.dirName, "sce_sdmemory");
}

// The game's Sync brings the block to the disk, its Sets leave that to the host: with every
// flush failing, only a Sync keeps failing until the player is told.
TEST_F(SaveMemoryTest, OnlyTheGamesSyncFlushesTheBlock) {
    const struct {
        const char* call;
        bool told;
    } cases[] = {{"set", false}, {"sync", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // Cleared for each case, because the count below is the number of messages from this one
        // call.
        g_messages.clear();
        ASSERT_EQ(Setup(0, 8), 0);
        const char byte = 1;
        // Makes every flush fail from the first on, so retrying cannot help. The failures are
        // lifted again before the checks, so that the next case's Setup is not affected.
        Host::FileOps::FailEveryCallFrom("sync", 1, EIO);
        const OrbisSaveDataMemorySync sync{1, 0, {}};
        // Both calls answer 0 even here: a failed flush reaches the player as a message and not
        // the game as an error code.
        EXPECT_EQ(c.told ? sceSaveDataSyncSaveDataMemory(&sync) : Set(0, &byte, 1, 0), 0);
        Host::FileOps::ResetFailuresForTest();
        EXPECT_EQ(g_messages.size(), c.told ? 1u : 0u);
        EXPECT_EQ(fs::file_size(saves() / "sce_sdmemory" / "memory.dat"), 8u);
    }
}

// A game setting its whole block again and again, killed at any moment: memory.dat then holds the
// last block it set, or the one it was setting, never a cut or empty one. The block is large
// enough that the kill lands inside a write.
TEST_F(SaveMemoryTest, AKilledSetLeavesTheLastBlockWhole) {
    constexpr u64 kBlock = 8u << 20;
    ASSERT_EQ(Setup(0, kBlock), 0);
    Backup::StopThread(); // the child has no worker, and none may hold a lock at the fork
    std::vector<u8> block(kBlock);
    const auto write = [&](u64 id) {
        // Block 0 is filled with 1, so it differs from a fresh block of zeros. The byte repeats
        // after 256 ids, but neighbouring ids always differ, which is what tells the last block
        // from the one being written.
        std::fill(block.begin(), block.end(), static_cast<u8>(id + 1));
        return Set(0, block.data(), block.size(), 0) == 0;
    };
    // The size check catches a cut file and the fill check catches one that mixes two blocks.
    const auto whole = [&](const std::vector<u8>& bytes, u64 id) {
        return bytes.size() == kBlock &&
               std::all_of(bytes.begin(), bytes.end(), [&](u8 b) { return b == static_cast<u8>(id + 1); });
    };
    EXPECT_EQ(TestSupport::KilledRewritesLeaveAWholeFile(saves() / "sce_sdmemory" / "memory.dat", 133, write, whole),
              "");
    // Gives the process its backup worker back, which later tests wait on.
    Backup::StartThread();
}

TEST_F(SaveMemoryTest, AWriteThatNeverSucceedsTellsThePlayerAndStillAnswers) {
    ASSERT_EQ(Setup(0, 8), 0);
    // The path stays a folder, so each retry fails as well and the write can never succeed.
    fs::create_directories(saves() / "sce_sdmemory" / "memory.dat"); // a folder in the file's place
    const char byte = 1;
    EXPECT_EQ(Set(0, &byte, 1, 0), 0);
    ASSERT_EQ(g_messages.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so 0 means that the message
    // begins with this text.
    EXPECT_EQ(g_messages[0].rfind("Failed to persist save memory:\n", 0), 0u) << g_messages[0];
    EXPECT_NE(g_messages[0].find("\nat " + (saves() / "sce_sdmemory" / "memory.dat").string()), std::string::npos);
}

} // namespace
} // namespace SaveDataTest
