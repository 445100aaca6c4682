/*
 * Exercises the host layer that maps files for reading and writes them at offsets, using real
 * files in a temporary folder. The first test maps one name of each kind and compares the returned
 * errno value. The second carries one log file through writing, cutting back and reopening, so its
 * steps depend on the contents left by the ones before.
 */
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "host/file_map.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(HostFileMap, MapsOnlyNonEmptyRegularFilesWithoutFollowingLinks) {
    TestSupport::TempDir tmp;
    tmp.Write("file", "contents");
    tmp.Write("empty", "");
    fs::create_directories(tmp.path() / "folder");
    fs::create_symlink(tmp.path() / "file", tmp.path() / "link");
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    // The link points at a file that maps by itself, so ELOOP can only come from refusing the
    // link.
    struct Case {
        const char* name;
        int error;
    } cases[] = {
        {"file", 0}, {"missing", ENOENT}, {"empty", ENODATA}, {"folder", EINVAL}, {"link", ELOOP},
        // A FIFO would wait for a writer if it were opened as a file.
        {"fifo", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host::MappedFile map;
        EXPECT_EQ(map.Map(tmp.path() / c.name), c.error);
        EXPECT_EQ(map.mapped(), c.error == 0);
        if (c.error == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), "contents");
        } else {
            EXPECT_EQ(map.size(), 0u);
        }
    }
}

TEST(HostFileMap, WritesAtOffsetsAndCutsBack) {
    TestSupport::TempDir tmp;
    const fs::path path = tmp.path() / "log";
    Host::WriteFile file;
    ASSERT_EQ(file.Open(path, true), 0);
    // The pieces land back to back from the given offset and an empty one adds nothing: 4 + 0 + 5
    // bytes fill offsets 0 to 8, so the next write starts at 9.
    ASSERT_EQ(file.WriteAt(0, {{"head", 4}, {"", 0}, {"-body", 5}}), 0);
    ASSERT_EQ(file.WriteAt(9, {{"+tail", 5}}), 0);
    EXPECT_EQ(TestSupport::TempDir::Read(path), "head-body+tail");
    ASSERT_EQ(file.Truncate(9), 0);
    EXPECT_EQ(file.Sync(), 0);
    EXPECT_EQ(TestSupport::TempDir::Read(path), "head-body");

    // Reopening without truncation keeps the bytes; a mapping taken earlier keeps its length.
    Host::MappedFile before;
    ASSERT_EQ(before.Map(path), 0);
    file.Close();
    ASSERT_EQ(file.Open(path, false), 0);
    ASSERT_EQ(file.WriteAt(9, {{"!", 1}}), 0);
    EXPECT_EQ(before.size(), 9u);
    EXPECT_EQ(TestSupport::TempDir::Read(path), "head-body!");
    EXPECT_EQ(Host::TruncateFile(path, 4), 0);
    EXPECT_EQ(TestSupport::TempDir::Read(path), "head");
    EXPECT_EQ(Host::TruncateFile(tmp.path() / "missing", 0), ENOENT);

    ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    Host::WriteFile fifo;
    EXPECT_NE(fifo.Open(tmp.path() / "fifo", false), 0);
    EXPECT_FALSE(fifo.IsOpen());

    fs::create_symlink(path, tmp.path() / "link");
    Host::WriteFile linked;
    // Truncation is asked for through the link, so the log still reading "head" at the end shows
    // that the refusal came before the target was cut. The failed open leaves nothing to write to,
    // hence EBADF.
    EXPECT_EQ(linked.Open(tmp.path() / "link", true), ELOOP);
    EXPECT_EQ(linked.WriteAt(0, {{"x", 1}}), EBADF);
    EXPECT_EQ(TestSupport::TempDir::Read(path), "head");
}

} // namespace
