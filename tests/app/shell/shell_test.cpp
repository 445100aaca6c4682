#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/shell/shell.h"
#include "host/process.h"
#include "support/temp_dir.h"

namespace {

TEST(Shell, FailureTextReadsTheLastError) {
    errno = ENOENT;
    EXPECT_EQ(Zeph::Win32FailureText("Start the game"), "Start the game failed (errno 2: No such file or directory)");
}

TEST(Shell, ReadWholeFile) {
    TestSupport::TempDir dir;
    EXPECT_TRUE(Zeph::ReadWholeFile(dir.Write("empty", "")).empty());
    const auto bytes = Zeph::ReadWholeFile(dir.Write("data", std::string("a\0b", 3)));
    EXPECT_EQ(bytes, (std::vector<unsigned char>{'a', 0, 'b'}));

    const auto missing = dir.path() / "missing";
    try {
        Zeph::ReadWholeFile(missing);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open " + missing.string());
    }

    // A sparse file one byte over the limit is refused before anything is allocated.
    const auto big = dir.Write("big", "");
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(Zeph::kReadWholeFileMax + 1)), 0);
    try {
        Zeph::ReadWholeFile(big);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid file size: " + big.string());
    }
}

// Files of a game folder someone else prepared: a FIFO would block the read forever and a sparse
// file would make the size of the allocation; both are refused first.
TEST(Shell, ReadWholeFileRefusesSpecialFilesAndSizesOverItsLimit) {
    TestSupport::TempDir dir;
    const auto fifo = dir.path() / "npbind.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        Zeph::ReadWholeFile(fifo);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open " + fifo.string() + ": not a regular file");
    }
    EXPECT_THROW(Zeph::ReadWholeFile("/dev/zero"), std::runtime_error);

    const auto file = dir.Write("data", std::string(100, 'x'));
    EXPECT_EQ(Zeph::ReadWholeFile(file, 100).size(), 100u);
    try {
        Zeph::ReadWholeFile(file, 99);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid file size: " + file.string());
    }
}

TEST(Shell, PathToUtf8) {
    EXPECT_EQ(Zeph::PathToUtf8("/games/\xC3\xA9t\xC3\xA9"), "/games/\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(Zeph::PathToUtf8(""), "");
    EXPECT_THROW(Zeph::PathToUtf8("/bad/\xC3"), std::system_error);
    EXPECT_THROW(Zeph::PathToUtf8("/bad/\xC0\xAF"), std::system_error); // overlong
}

TEST(Shell, FoldersAndUserFolder) {
    EXPECT_EQ(Zeph::ExecutableFolder(), Host::ExecutablePath().parent_path());
    EXPECT_EQ(Zeph::UserFolder(), std::filesystem::path("_ostrevel_"));
    Zeph::SetUserFolder("/games/pale/_ostrevel_");
    EXPECT_EQ(Zeph::UserFolder(), std::filesystem::path("/games/pale/_ostrevel_"));
}

} // namespace
