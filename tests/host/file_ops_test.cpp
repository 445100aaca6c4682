// The failure seam counts calls per operation name and fails exactly the armed one; the piped
// spawn gives the child its two pipes and nothing else of ours.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/file_ops.h"
#include "host/restart_handover.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace Host::FileOps;

TEST(FileOps, FailsTheNthCallOfTheArmedOperationOnly) {
    TestSupport::TempDir dir;
    // Linking goes by another name and leaves the mkdir count at zero, so "one" is call 1 and
    // succeeds, "two" is call 2 and fails, and "three" is call 3 and succeeds again.
    FailNthCall("mkdir", 2, ENOSPC);
    EXPECT_TRUE(Link(dir.Write("a", "x"), dir.path() / "b")) << "other names are not counted";
    EXPECT_TRUE(MakeFolder(dir.path() / "one"));
    // Cleared first, so that a value left by an earlier call cannot pass for the injected one.
    errno = 0;
    EXPECT_FALSE(MakeFolder(dir.path() / "two"));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(fs::exists(dir.path() / "two")) << "an injected failure does nothing";
    EXPECT_TRUE(MakeFolder(dir.path() / "three")) << "the failure fires once";

    // Arming again restarts the count; a reset disarms everything.
    FailNthCall("rename", 5);
    // Were the count of 5 still in force, the first Rename below would succeed. Both renames use
    // the same paths: the refused one moved nothing, so the second still finds "a".
    FailNthCall("rename", 1);
    EXPECT_FALSE(Rename(dir.path() / "a", dir.path() / "c", true));
    EXPECT_TRUE(Rename(dir.path() / "a", dir.path() / "c", true));
    FailNthCall("remove", 1);
    // An armed name need not belong to a wrapped operation; code can ask about a step of its own
    // through InjectedFailure.
    FailNthCall("my own step", 1);
    EXPECT_TRUE(InjectedFailure("my own step"));
    // The "remove" failure is still pending here, as nothing has been removed yet; without the
    // reset the next Remove would take it.
    ResetFailuresForTest();
    EXPECT_TRUE(Remove(dir.path() / "c"));
    EXPECT_FALSE(InjectedFailure("my own step"));
}

TEST(FileOps, WrappedOperationsKeepTheirPlatformMeaning) {
    TestSupport::TempDir dir;
    const fs::path file = dir.path() / "new";
    const int fd = CreateNew(file, 0700);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteAll(fd, "abc", 3));
    EXPECT_TRUE(Sync(fd));
    ::close(fd);
    EXPECT_EQ(TestSupport::TempDir::Read(file), "abc");
    EXPECT_LT(CreateNew(file, 0600), 0) << "never an existing file";
    // The link dangles on purpose: a create that followed it would succeed and leave a file at
    // "elsewhere".
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
    EXPECT_LT(CreateNew(dir.path() / "link", 0600), 0) << "never through a link";
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    dir.Write("other", "x");
    // The last argument says whether an existing target may be replaced. The refused move leaves
    // "other" in place for the permitted one below.
    EXPECT_FALSE(Rename(dir.path() / "other", file, false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(Rename(dir.path() / "other", file, true));
    // The name is taken by a regular file, and that too gives EEXIST, so success means that this
    // call made the folder.
    EXPECT_FALSE(MakeFolder(file));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(SyncFolder(dir.path()));
}

// A file system that refuses the no-replace flag still gets moves that never replace: a file, or
// a folder onto an empty folder (which a plain rename would replace), stays where it was.
TEST(FileOps, MovesWithoutTheNoReplaceFlagStillNeverReplace) {
    TestSupport::TempDir dir;
    // "noreplace" is the name under which the flagged move is counted. Failing it with EINVAL from
    // the first call on imitates a file system that does not know the flag, which sends Rename to
    // its other way of moving.
    FailEveryCallFrom("noreplace", 1, EINVAL);
    const fs::path file = dir.Write("file", "moved");
    EXPECT_TRUE(Rename(file, dir.path() / "free", false));
    EXPECT_EQ(TestSupport::TempDir::Read(dir.path() / "free"), "moved");

    dir.Write("taken", "kept");
    errno = 0;
    EXPECT_FALSE(Rename(dir.path() / "free", dir.path() / "taken", false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(TestSupport::TempDir::Read(dir.path() / "taken"), "kept");
    EXPECT_EQ(TestSupport::TempDir::Read(dir.path() / "free"), "moved");

    // The file inside tells a moved folder from one that stayed: "empty" must still be empty after
    // the refusal.
    dir.Write("folder/inside", "x");
    fs::create_directory(dir.path() / "empty");
    EXPECT_FALSE(Rename(dir.path() / "folder", dir.path() / "empty", false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(fs::is_empty(dir.path() / "empty"));
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_FALSE(Rename(dir.path() / "folder", dir.path() / "dangling", false)) << "a dangling link is a name too";
    EXPECT_TRUE(Rename(dir.path() / "folder", dir.path() / "new folder", false));
    EXPECT_EQ(TestSupport::TempDir::Read(dir.path() / "new folder/inside"), "x");

    // Any other refusal of the flagged move is the move's failure.
    FailEveryCallFrom("noreplace", 1, EIO);
    errno = 0;
    // The target name is free, so a fallback would have moved the file; EIO has to end the
    // operation instead.
    EXPECT_FALSE(Rename(dir.path() / "free", dir.path() / "elsewhere", false));
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(fs::exists(dir.path() / "free"));
    ResetFailuresForTest();
    EXPECT_TRUE(Rename(dir.path() / "free", dir.path() / "elsewhere", false));
}

TEST(FileOps, AFailureArmedForEveryCallStaysUntilTheReset) {
    TestSupport::TempDir dir;
    // Unlike FailNthCall, this does not disarm itself after firing: call 1 succeeds, calls 2 and 3
    // both fail, and "four" goes through only because of the reset.
    FailEveryCallFrom("mkdir", 2, EPERM);
    EXPECT_TRUE(MakeFolder(dir.path() / "one"));
    for (const char* name : {"two", "three"}) {
        errno = 0;
        EXPECT_FALSE(MakeFolder(dir.path() / name)) << name;
        EXPECT_EQ(errno, EPERM);
    }
    ResetFailuresForTest();
    EXPECT_TRUE(MakeFolder(dir.path() / "four"));
}

TEST(SpawnWithPipes, TheChildHasItsTwoPipesAndNothingElseOfOurs) {
    const int stray = ::open("/dev/null", O_RDONLY); // not close-on-exec: must still not reach it
    ASSERT_GE(stray, 0);
    Host::PipedChild child;
    // The listing shows the descriptors that reached the child. The shell then waits for a line
    // and echoes it, which proves the input and output pipes in turn.
    ASSERT_TRUE(Host::SpawnWithPipes("/bin/sh",
                                     {"sh", "-c", "ls /proc/self/fd | tr '\\n' ' '; read line; echo \"got $line\""},
                                     child));
    ::close(stray);
    ASSERT_EQ(::write(child.input, "hello\n", 6), 6);
    ::close(child.input);
    std::string out;
    char buffer[256];
    // The listing and the echo may arrive in separate reads, so the loop goes on until end of
    // file, which comes once no process holds the writing end.
    for (ssize_t n; (n = ::read(child.output, buffer, sizeof(buffer))) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    // Reaping the child is left to the caller of SpawnWithPipes, as is closing the three
    // descriptors it hands out.
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ::close(child.output);
    ::close(child.process);
    // 0, 1 and 2, and the folder ls reads.
    EXPECT_EQ(out, "0 1 2 3 got hello\n");

    Host::FileOps::FailNthCall("spawn", 1, EAGAIN);
    Host::PipedChild refused;
    EXPECT_FALSE(Host::SpawnWithPipes("/bin/true", {"true"}, refused));
    EXPECT_EQ(errno, EAGAIN);
    // A refused spawn leaves input at -1, which is no descriptor, so there is nothing to close
    // here.
    EXPECT_EQ(refused.input, -1);
}

} // namespace
