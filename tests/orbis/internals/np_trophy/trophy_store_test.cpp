/*
 * Drives TrophyStore against real files in a temporary folder and checks what is left on disk, the
 * SyncResult handed back and the lines logged. Ids go in as a bit mask and end up in trophies.txt,
 * or as one file per id in trophies.pending.d when a commit is not possible. Two tests fork a
 * child that holds trophies.lock to force that second path. Toasts and captured log lines are
 * drained by Take(), so the order of those calls matters.
 */
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/internals/np_trophy/trophy_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using Libraries::NpTrophy::TrophyStore;
using Libraries::NpTrophy::TrophyToastQueue;
namespace fs = std::filesystem;

// Bit n stands for id n, so Bits({0, 34}) is 0x400000001. Ids must stay below 64, and the one
// being shifted must be 64 bits wide, since shifting a 32-bit one by 34 is undefined.
u64 Bits(std::initializer_list<u32> ids) {
    u64 mask = 0;
    for (const u32 id : ids) {
        mask |= u64{1} << id;
    }
    return mask;
}

// Both ends are included and each id is followed by a line feed, the form a commit writes:
// IdLines(1, 3) gives 1, 2 and 3 on three lines. If first is above last the text is empty.
std::string IdLines(u32 first, u32 last) {
    std::string text;
    for (u32 id = first; id <= last; ++id) {
        text += std::to_string(id) + "\n";
    }
    return text;
}

class TrophyStoreTest : public ::testing::Test {
protected:
    fs::path saves() const { return dir_.path() / "saves"; }
    fs::path File(const char* name) const { return saves() / name; }
    void WriteFile(const char* name, std::string_view text) const { dir_.Write(fs::path("saves") / name, text); }
    std::string ReadFile(const char* name) const { return TestSupport::TempDir::Read(File(name)); }

    TrophyStore::SyncResult Sync(u64 bits) {
        std::lock_guard lock(store_.Mutex());
        return store_.Sync(bits);
    }

    // Declaration order matters: store_ is built from the path in dir_ and a pointer to toasts_,
    // and it is destroyed before either of them.
    TestSupport::TempDir dir_;
    TrophyToastQueue toasts_;
    TrophyStore store_{saves(), &toasts_};
};

TEST_F(TrophyStoreTest, QueryWithNothingCreatesOnlyTheLockAndOnlyInAnExistingFolder) {
    TrophyStore::SyncResult result = Sync(0);
    EXPECT_TRUE(result.knownValid);
    EXPECT_EQ(result.knownMask, 0u);
    EXPECT_FALSE(fs::exists(saves())) << "the saves folder is made only when something is to be written";

    fs::create_directories(saves());
    result = Sync(0);
    EXPECT_TRUE(result.knownValid);
    EXPECT_EQ(store_.PublishedMask(), 0u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(saves())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"trophies.lock"});
    EXPECT_EQ(fs::file_size(File("trophies.lock")), 0u);
}

TEST_F(TrophyStoreTest, UnlocksCommitAnnounceAndCompleteThePlatinum) {
    TrophyStore::SyncResult result = Sync(Bits({5}));
    EXPECT_EQ(ReadFile("trophies.txt"), "5\n");
    EXPECT_EQ(result.announceMask, Bits({5}));
    EXPECT_FALSE(result.alreadyUnlocked);
    EXPECT_FALSE(result.platinumUnlocked);
    EXPECT_EQ(result.knownMask, Bits({5}));

    // Already unlocked: nothing written, nothing announced.
    const auto written = fs::last_write_time(File("trophies.txt"));
    result = Sync(Bits({5}));
    EXPECT_TRUE(result.alreadyUnlocked);
    EXPECT_EQ(result.announceMask, 0u);
    EXPECT_EQ(fs::last_write_time(File("trophies.txt")), written);

    // The last missing id of 1 to 34 grants the platinum trophy, announced after it.
    WriteFile("trophies.txt", IdLines(1, 33));
    // The file was replaced behind the store's back, so this passes only if Sync reads it again:
    // 33 ids on disk plus 34 complete the set, and the store adds id 0 itself, giving 35 lines.
    result = Sync(Bits({34}));
    EXPECT_EQ(ReadFile("trophies.txt"), IdLines(0, 34));
    EXPECT_TRUE(result.platinumUnlocked);
    EXPECT_EQ(result.announceMask, Bits({0, 34}));
    store_.AnnounceUnlocks(result.announceMask);
    // A mask carries no order, so it is AnnounceUnlocks that has to put id 0 last.
    EXPECT_EQ(toasts_.Take(), (std::vector<u32>{34, 0}));
    EXPECT_FALSE(fs::exists(File("trophies.txt.tmp")));
}

TEST_F(TrophyStoreTest, IdFilesReadTheirValidLinesAndSayWhenTheyCannotBeRead) {
    // An absent file counts as readable with no ids, while something that is there but is no
    // regular file does not. In the malformed row, 4294967296 is 2^32 and would become id 0 if cut
    // to 32 bits, so the zero mask expected there also guards against wrapping.
    struct Case {
        const char* name;
        std::string text; // written to the file unless it is a folder or a FIFO
        enum Kind { kFile, kMissing, kMissingParent, kFolder, kFifo } kind;
        u64 mask;
        bool readable;
    } cases[] = {
        {"empty", "", Case::kFile, 0, true},
        {"no final line feed", "34", Case::kFile, Bits({34}), true},
        {"leading zeros and minus zero", "007\n-0\n", Case::kFile, Bits({0, 7}), true},
        {"out of range and malformed", "-1\n2147483648\n4294967296\n35\n+3\n 3\n3 \n\n", Case::kFile, 0, true},
        {"carriage return stays in its line", "7\r\n8\n", Case::kFile, Bits({8}), true},
        {"missing", "", Case::kMissing, 0, true},
        {"missing folder on its path", "", Case::kMissingParent, 0, true},
        {"folder in its place", "", Case::kFolder, 0, false},
        {"FIFO in its place", "", Case::kFifo, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        fs::path path = dir.path() / "trophies.pending";
        switch (c.kind) {
        case Case::kFile: dir.Write("trophies.pending", c.text); break;
        case Case::kMissing: break;
        case Case::kMissingParent: path = dir.path() / "gone" / "trophies.pending"; break;
        case Case::kFolder: fs::create_directory(path); break;
        // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
        // blocking open in ReadIdFile would hang the test.
        case Case::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
        }
        const TrophyStore::IdFile file = TrophyStore::ReadIdFile(path);
        EXPECT_EQ(file.mask, c.mask);
        EXPECT_EQ(file.readable, c.readable);
    }
}

TEST_F(TrophyStoreTest, IgnoredLinesAreNamedOnceAndTheFileIsNotRewritten) {
    // Earlier reads in this process may have named their ignored line already.
    TrophyStore::ResetIgnoredLineWarningForTest();
    TestSupport::LogCapture log;
    const std::string text = "1\n02\n-0\n35\nx\n7\r\n";
    WriteFile("trophies.txt", text);
    const TrophyStore::SyncResult result = Sync(0);
    EXPECT_TRUE(result.knownValid);
    // '02' and '-0' count as 2 and 0; '35' is past the last id, 34, and 'x' and the 7 with its
    // carriage return are not plain numbers.
    EXPECT_EQ(result.knownMask, Bits({0, 1, 2}));
    EXPECT_EQ(ReadFile("trophies.txt"), text);
    Sync(0);
    const std::string lines = log.Take();
    EXPECT_NE(lines.find("Ignoring '35' in saves/trophies.txt"), std::string::npos) << lines;
    // Only the first ignored line is named, so 'x' stays out of the log even after the second
    // Sync.
    EXPECT_EQ(lines.find("Ignoring 'x'"), std::string::npos) << lines;
}

TEST_F(TrophyStoreTest, ParkedIdsCountOnlyAsRegularFilesWithPlainNamesAndACommitRemovesThem) {
    WriteFile("trophies.pending.d/7", "7\n");
    fs::create_directories(File("trophies.pending.d") / "8");
    WriteFile("trophies.pending.d/07", "7\n");
    WriteFile("trophies.pending.d/35", "35\n");
    WriteFile("trophies.pending.d/7.1234.tmp", "7\n");
    WriteFile("trophies.pending", "9\n");
    // 8 is a folder, 07 has a leading zero, 35 is out of range and 7.1234.tmp is no plain number.
    // Since 07 would set the same bit as 7, only the loop below shows that it was passed over.
    EXPECT_EQ(TrophyStore::ScanParkedIds(File("trophies.pending.d")).mask, Bits({7}));

    const TrophyStore::SyncResult result = Sync(0);
    EXPECT_EQ(result.knownMask, Bits({7, 9}));
    EXPECT_EQ(ReadFile("trophies.txt"), "7\n9\n");
    EXPECT_FALSE(fs::exists(File("trophies.pending.d") / "7"));
    EXPECT_FALSE(fs::exists(File("trophies.pending")));
    for (const char* left : {"8", "07", "35", "7.1234.tmp"}) {
        EXPECT_TRUE(fs::exists(File("trophies.pending.d") / left)) << left;
    }
}

// Another process holds trophies.lock until it reads a byte from `release`.
struct LockHolder {
    pid_t pid = -1;
    int release = -1;

    // Returns only after the child has reported through `ready`, so the lock is held by then. The
    // child opens the file itself because a flock belongs to the open file, which makes it
    // conflict with the store's own open.
    explicit LockHolder(const fs::path& lock_file) {
        int ready[2], go[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(go), 0);
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0644);
            // LOCK_NB turns a lock already taken into state 0 instead of a wait that would block
            // both processes.
            const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            const char state = locked ? 1 : 0;
            (void)!::write(ready[1], &state, 1);
            // Blocks with the lock held; the lock goes when the process exits. The child has its
            // own copy of go[1], so a written byte, not a mere close in the parent, ends this
            // read.
            char byte;
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
        }
        char state = 0;
        EXPECT_EQ(::read(ready[0], &state, 1), 1);
        EXPECT_EQ(state, 1) << "the helper process could not take the lock";
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(go[0]);
        release = go[1];
    }
    // Waiting for the child's exit means the lock is free on return. Setting pid to -1 makes a
    // second call, such as the destructor's, do nothing.
    void Release() {
        if (pid > 0) {
            (void)!::write(release, "x", 1);
            ::close(release);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    ~LockHolder() { Release(); }
};

TEST_F(TrophyStoreTest, ABusyLockParksTheUnlockAndTheWriterThreadCommitsItOnceFree) {
    fs::create_directories(saves());
    TestSupport::LogCapture log;
    LockHolder holder(File("trophies.lock"));

    const TrophyStore::SyncResult result = store_.SyncAndRetry(Bits({5}));
    EXPECT_EQ(result.announceMask, Bits({5})) << "parked is durable: announced at once";
    EXPECT_EQ(ReadFile("trophies.pending.d/5"), "5\n");
    EXPECT_FALSE(fs::exists(File("trophies.txt")));
    EXPECT_TRUE(store_.WriterThreadRunningForTest());
    store_.SyncAndRetry(0);
    const std::string lines = log.Take();
    const std::string line = "Trophy progress is pending a write";
    ASSERT_NE(lines.find(line), std::string::npos) << lines;
    EXPECT_EQ(lines.find(line), lines.rfind(line)) << "written once while the problem stands";

    holder.Release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The commit writes trophies.txt first and removes the parked file after it.
    while ((!fs::exists(File("trophies.txt")) || fs::exists(File("trophies.pending.d") / "5")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ReadFile("trophies.txt"), "5\n");
    EXPECT_FALSE(fs::exists(File("trophies.pending.d") / "5"));
    // The test never calls AnnounceUnlocks, so a toast here could only come from the store itself.
    EXPECT_EQ(toasts_.Take(), std::vector<u32>{}) << "the commit announces nothing a second time";
}

TEST_F(TrophyStoreTest, AnUnreadableCommittedFileInvalidatesTheStateAndParksNewIds) {
    TestSupport::LogCapture log;
    fs::create_directories(File("trophies.txt"));
    TrophyStore::SyncResult result = Sync(Bits({3}));
    EXPECT_FALSE(result.knownValid);
    EXPECT_EQ(store_.PublishedMask(), ~0ull);
    EXPECT_TRUE(fs::exists(File("trophies.pending.d") / "3"));
    EXPECT_EQ(result.announceMask, Bits({3}));
    EXPECT_NE(log.Take().find("Cannot read saves/trophies.txt"), std::string::npos);

    // Once everything is readable and committed the problem clears, so a later one is named again.
    fs::remove(File("trophies.txt"));
    // With the folder gone, trophies.txt counts as missing and thus empty, so the parked 3 can be
    // committed.
    result = Sync(0);
    EXPECT_TRUE(result.knownValid);
    EXPECT_EQ(result.knownMask, Bits({3}));
    EXPECT_EQ(store_.PublishedMask(), Bits({3}));
    EXPECT_EQ(log.Take().find("Cannot read"), std::string::npos);
    fs::remove(File("trophies.txt"));
    fs::create_directories(File("trophies.txt"));
    Sync(0);
    EXPECT_NE(log.Take().find("Cannot read saves/trophies.txt"), std::string::npos);
}

TEST_F(TrophyStoreTest, TheExitSequenceNamesOnlyIdsThatWereNeitherCommittedNorParked) {
    fs::create_directories(saves());
    {
        // Parked ids count as saved.
        TestSupport::LogCapture log;
        LockHolder holder(File("trophies.lock"));
        store_.SyncAndRetry(Bits({4}));
        // The lock is still busy, so the exit cannot commit 4 either; its parked file is enough to
        // keep the warning out.
        store_.RunExitSequence();
        EXPECT_EQ(log.Take().find("could not be saved"), std::string::npos);
        EXPECT_FALSE(store_.WriterThreadRunningForTest());
    }
    // A second copy whose ids can be neither committed (busy lock) nor parked (a file where the
    // parking folder would be).
    TestSupport::TempDir dir;
    fs::create_directories(dir.path() / "saves");
    dir.Write("saves/trophies.pending.d", "");
    TrophyToastQueue toasts;
    TrophyStore store(dir.path() / "saves", &toasts);
    TestSupport::LogCapture log;
    LockHolder holder(dir.path() / "saves" / "trophies.lock");
    const TrophyStore::SyncResult result = store.SyncAndRetry(Bits({6}));
    EXPECT_EQ(result.announceMask, 0u) << "nothing durable, nothing announced";
    store.RunExitSequence();
    EXPECT_NE(log.Take().find("Trophy progress could not be saved before exit"), std::string::npos);
}

} // namespace
