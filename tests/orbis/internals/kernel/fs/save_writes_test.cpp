// The process's end waits for the save files open for writing, and for nothing else.
#include <chrono>

#include "fs_fixture.h"

namespace {

using namespace Libraries::Kernel;
using namespace FsTest;

using OpenFn = s32(const char*, s32, u16);
using CloseFn = s32(s32);

// A zero wait makes FinishSaveWrites answer at once, so a case that holds the end back costs the
// suite no time.
constexpr std::chrono::milliseconds kNoWait{0};

TEST_F(KernelFs, OnlySaveFilesOpenForWritingHoldTheEndBack) {
    tmp.Write("data/log.txt", "x");
    Core::FileSys::GetMountTable().Mount(tmp.path() / "data", "/data", false);
    Core::FileSys::GetMountTable().Mount(tmp.path() / "save", "/savedata12", false);
    struct Case {
        const char* what;
        const char* path;
        s32 flags;
        bool holds;
    } cases[] = {
        {"write-only", "/savedata0/f.txt", 0x1, true},
        {"read-write", "/savedata0/f.txt", 0x2, true},
        {"created", "/savedata0/new.bin", 0x201, true},
        {"another slot", "/savedata12/f.txt", 0x1, true},
        {"read-only", "/savedata0/f.txt", 0x0, false},
        // Truncated at the open; the descriptor itself cannot write.
        {"read-only truncation", "/savedata0/f.txt", 0x400, false},
        {"a writable folder that is no save", "/data/log.txt", 0x1, false},
        {"a game file", "/app0/data.bin", 0x0, false},
    };
    auto* open = Entry<OpenFn>("sceKernelOpen");
    auto* close = Entry<CloseFn>("sceKernelClose");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const s32 fd = open(c.path, c.flags, 0666);
        ASSERT_GE(fd, 0);
        // True means there was nothing to wait for, so the expectation is the opposite of `holds`:
        // a save opened with 0x1 gives false, with 0x0 true.
        EXPECT_EQ(FinishSaveWrites(kNoWait), !c.holds);
        // Finishing has to be undone before the next open, so that each case starts with save
        // writes accepted again.
        ReopenSaveWritesForTest();
        EXPECT_EQ(close(fd), 0);
        // The descriptor that held the end back must stop doing so once closed, which ties the
        // wait to the open file and not to its path.
        EXPECT_TRUE(FinishSaveWrites(kNoWait));
        ReopenSaveWritesForTest();
    }
    // Two open for writing: the end waits for both.
    const s32 first = open("/savedata0/f.txt", 0x1, 0);
    const s32 second = open("/savedata0/new.bin", 0x2, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(close(first), 0);
    // Closing the first leaves one writer of two, so a single close must not release the end.
    EXPECT_FALSE(FinishSaveWrites(kNoWait));
    EXPECT_EQ(close(second), 0);
    EXPECT_TRUE(FinishSaveWrites(kNoWait));
    ReopenSaveWritesForTest();
}

} // namespace
