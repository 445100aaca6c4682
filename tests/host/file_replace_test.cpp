/*
 * Checks replacing a file's whole contents by way of a temporary file renamed over the target. The
 * tests compare the returned error and stage, then look at the disk: new contents on success, old
 * ones when the failure comes before the rename, and no temporary file left in either case. One
 * test provokes real refusals from the file system. The other arms the failure seam, which
 * outlives a single call and so has to be reset.
 */
#include <cerrno>
#include <gtest/gtest.h>
#include <string_view>

#include "host/file_ops.h"
#include "host/file_replace.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(HostFileReplace, ReplacesWholeOrLeavesTheTargetAlone) {
    constexpr std::string_view kNew = "new contents";
    struct Case {
        const char* what;
        void (*prepare)(const TestSupport::TempDir& tmp);
        const char* target; // relative to the temp folder
        const char* temp;   // relative; nullptr for "<target>.tmp"
        int error;
        Host::ReplaceStage stage;
    } cases[] = {
        {"existing file", [](const TestSupport::TempDir& t) { t.Write("f", "old"); }, "f", nullptr, 0,
         Host::ReplaceStage::None},
        {"new file", [](const TestSupport::TempDir&) {}, "f", nullptr, 0, Host::ReplaceStage::None},
        {"own temporary name", [](const TestSupport::TempDir& t) { t.Write("f", "old"); }, "f", "f.part", 0,
         Host::ReplaceStage::None},
        {"folder missing", [](const TestSupport::TempDir&) {}, "no/f", nullptr, ENOENT, Host::ReplaceStage::Write},
        {"target is a folder", [](const TestSupport::TempDir& t) { t.Write("f/inside", "kept"); }, "f", nullptr,
         EISDIR, Host::ReplaceStage::Replace},
        // A link planted at the temporary name is never written through.
        {"temporary name is a link",
         [](const TestSupport::TempDir& t) {
             t.Write("f", "old");
             t.Write("victim", "kept");
             fs::create_symlink(t.path() / "victim", t.path() / "f.tmp");
         },
         "f", nullptr, ELOOP, Host::ReplaceStage::Write},
    };
    for (const auto& c : cases) {
        TestSupport::TempDir tmp;
        c.prepare(tmp);
        const fs::path target = tmp.path() / c.target;
        // Works out the name whose absence is checked later, such as "f.tmp" for "f". When the
        // case gives no name, the call below gets an empty path and has to arrive at the same one
        // by itself.
        const fs::path temp = c.temp ? tmp.path() / c.temp : fs::path(target.native() + ".tmp");
        // False for a missing target and for a folder, so the comparison with the old contents
        // runs only where there were some.
        const bool had_file = fs::is_regular_file(target);
        const std::string before = had_file ? TestSupport::TempDir::Read(target) : "";

        const auto result = Host::ReplaceFileContents(target, kNew.data(), kNew.size(), c.temp ? temp : fs::path{});
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(result.stage, c.stage) << c.what;
        // Looking at the name itself also catches a dangling link, which a plain exists would
        // report as absent. In the planted link's case this demands that the link is gone, while
        // its target stays.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << c.what << ": temporary file left behind";
        if (c.error == 0) {
            EXPECT_EQ(TestSupport::TempDir::Read(target), kNew) << c.what;
        } else if (had_file) {
            EXPECT_EQ(TestSupport::TempDir::Read(target), before) << c.what;
        }
        if (fs::exists(tmp.path() / "victim")) {
            EXPECT_EQ(TestSupport::TempDir::Read(tmp.path() / "victim"), "kept") << c.what;
        }
        if (fs::is_directory(target)) {
            EXPECT_EQ(TestSupport::TempDir::Read(target / "inside"), "kept") << c.what;
        }
    }
}

// The temporary file's sync is the first, the folder's the second; once the rename is done, only
// the folder's sync can still fail, and the new contents stay.
TEST(HostFileReplace, ASyncFailureSaysWhetherTheNewContentsAreInPlace) {
    struct Case {
        // Which sync call within one replacement fails. Both cases return EIO, so only the stage
        // tells the caller whether the target holds the old contents (Commit) or the new (Sync).
        unsigned failing_sync;
        Host::ReplaceStage stage;
        const char* contents;
    } cases[] = {
        {1, Host::ReplaceStage::Commit, "old"},
        {2, Host::ReplaceStage::Sync, "new contents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing_sync);
        TestSupport::TempDir tmp;
        const fs::path target = tmp.Write("f", "old");
        Host::FileOps::FailNthCall("sync", c.failing_sync, EIO);
        // The length, 12, leaves out the literal's terminating null.
        const auto result = Host::ReplaceFileContents(target, "new contents", 12);
        // Disarmed before the checks, so that a failure that never fired cannot leak into the next
        // case.
        Host::FileOps::ResetFailuresForTest();
        EXPECT_EQ(result.stage, c.stage);
        EXPECT_EQ(result.error, EIO);
        EXPECT_EQ(TestSupport::TempDir::Read(target), c.contents);
        EXPECT_FALSE(fs::exists(tmp.path() / "f.tmp"));
    }
}

} // namespace
