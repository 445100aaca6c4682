/*
 * Exercises the file wrapper against real files in a temporary folder: how modes open, how
 * positions and sizes move, how errors come back, and how a mapping follows a reopened object.
 * Failures are read in two steps, first from the call's own result and then from Error(), which
 * holds the errno value. The devices and folders of a Linux host supply the faults, so /dev/full
 * stands for a full disk and a directory for an unreadable file.
 */
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/common/io_file.h"
#include "orbis/common/false_positives.h"
#include "orbis/common/log.h"
#include "support/temp_dir.h"

namespace {

using Common::IoFile;

TEST(IoFile, ModeTable) {
    // Modes 2 and 3 share "r+", which opens without creating or truncating; a number outside the
    // table gives an empty string instead of a default.
    struct Case {
        s32 mode;
        const char* binary;
        const char* text;
    } cases[] = {
        {1, "rb", "r"}, {2, "r+b", "r+"}, {3, "r+b", "r+"}, {4, "ab", "a"},
        {5, "a+b", "a+"}, {8, "wb", "w"}, {0, "", ""}, {6, "", ""}, {7, "", ""}, {16, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Common::FileModeString(c.mode, Common::kFileBinary), c.binary) << c.mode;
        EXPECT_EQ(Common::FileModeString(c.mode, Common::kFileText), c.text) << c.mode;
    }
}

// g++ 12 takes the joins of a literal and a temporary string for overlapping copies.
ZEPH_GCC_FALSE_POSITIVE("-Wrestrict")
TEST(IoFile, OpenModesOnMissingAndExistingFiles) {
    TestSupport::TempDir dir;
    struct Case {
        s32 mode;
        bool exists_before;
        bool opens;
        const char* content_after; // null: file must not exist
    } cases[] = {
        {Common::kFileRead, false, false, nullptr},
        {Common::kFileWrite, false, false, nullptr}, // does not create
        {Common::kFileReadWrite, false, false, nullptr},
        {Common::kFileAppend, false, true, ""},
        {Common::kFileCreate, false, true, ""},
        {Common::kFileCreate, true, true, ""}, // truncates
        {Common::kFileWrite, true, true, "old"},
        {Common::kFileReadAppend, true, true, "old"},
        {7, true, false, "old"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh name for each case, so that no case sees a file left by the one before.
        const auto path = dir.path() / ("f" + std::to_string(n++));
        if (c.exists_before) {
            dir.Write(path.filename(), "old");
        }
        IoFile f;
        const int err = f.Open(path, c.mode);
        EXPECT_EQ(f.IsOpen(), c.opens) << c.mode;
        EXPECT_EQ(err == 0, c.opens) << c.mode;
        // Open returns the same code that Error() keeps, 0 exactly when the file is open.
        EXPECT_EQ(f.Error(), err);
        // Also reached after a failed open, so closing an object that holds no file must do no
        // harm.
        f.Close();
        if (c.content_after == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.mode;
        } else {
            EXPECT_EQ(TestSupport::TempDir::Read(path), c.content_after) << c.mode;
        }
    }
}
ZEPH_GCC_FALSE_POSITIVE_END

TEST(IoFile, MissingFileLogsAndReportsNoSuchFile) {
    TestSupport::TempDir dir;
    Common::Log::ResetForTest(0);
    IoFile f(dir.path() / "missing.bin", Common::kFileRead);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Error(), ENOENT);
    // With no file behind it, each call gives its own failure value: 0 for counts and sizes, false
    // for the seek, -1 for the position and the mapping.
    EXPECT_EQ(f.GetSize(), 0u);
    EXPECT_FALSE(f.Seek(0));
    EXPECT_EQ(f.Tell(), -1);
    EXPECT_EQ(f.GetFileMapping(), -1);
    char b;
    EXPECT_EQ(f.ReadRaw(&b, 1), 0u);
    const auto log = dir.path() / "zeph.log";
    Common::Log::Flush(log);
    const std::string text = TestSupport::TempDir::Read(log);
    EXPECT_NE(text.find("Failed to open the file at path=" + (dir.path() / "missing.bin").string() +
                        ", error_message=No such file or directory"),
              std::string::npos)
        << text;
}

TEST(IoFile, ReadWriteSeekSize) {
    TestSupport::TempDir dir;
    const auto path = dir.path() / "data.bin";
    IoFile f(path, Common::kFileCreate);
    ASSERT_TRUE(f.IsOpen());
    const u32 words[4] = {1, 2, 3, 4};
    // Counts are elements, not bytes: 4 words of 4 bytes and 2 halves of 2 bytes make the 20 bytes
    // checked below.
    EXPECT_EQ(f.WriteRaw<u32>(words, 4), 4u);
    const std::vector<u16> halves{0xAAAA, 0xBBBB};
    EXPECT_EQ(f.WriteSpan(std::span<const u16>(halves)), 2u);
    EXPECT_EQ(f.GetSize(), 20u);
    EXPECT_EQ(f.Tell(), 20);
    f.Close();

    // The closed object is used again; this mode must keep the 20 bytes, which the seek from the
    // end relies on: 20 - 4 = 16.
    ASSERT_EQ(f.Open(path, Common::kFileReadWrite), 0);
    struct SeekCase {
        s64 offset;
        Common::SeekOrigin origin;
        s64 position;
    } seeks[] = {
        {4, Common::SeekOrigin::SetOrigin, 4},
        {4, Common::SeekOrigin::CurrentPosition, 8},
        {-4, Common::SeekOrigin::End, 16},
        {100, Common::SeekOrigin::SetOrigin, 100}, // past the end is allowed
    };
    for (const SeekCase& s : seeks) {
        EXPECT_TRUE(f.Seek(s.offset, s.origin));
        EXPECT_EQ(f.Tell(), s.position);
    }
    EXPECT_FALSE(f.Seek(-1, Common::SeekOrigin::SetOrigin));
    EXPECT_EQ(f.Error(), EINVAL);
    EXPECT_FALSE(f.Seek(0, 3)); // impossible origin is an error, not a crash
    EXPECT_EQ(f.Error(), EINVAL);

    // From byte 8 of 20 there are 12 bytes left, so 3 of the 8 words asked for arrive. Error()
    // must then be 0, although the refused seeks had set EINVAL.
    ASSERT_TRUE(f.Seek(8));
    u32 read_back[8]{};
    EXPECT_EQ(f.ReadRaw<u32>(read_back, 8), 3u); // short read at the end is not an error
    EXPECT_EQ(f.Error(), 0);
    EXPECT_EQ(read_back[0], 3u);
    // The two halves read as one little-endian word: 0xAAAA was written first and lands in the low
    // 16 bits.
    EXPECT_EQ(read_back[2], 0xBBBBAAAAu);

    // Sets the size both ways: 20 bytes are cut to 6, then the file grows to 4096.
    EXPECT_TRUE(f.SetSize(6));
    EXPECT_EQ(f.GetSize(), 6u);
    EXPECT_TRUE(f.SetSize(4096));
    EXPECT_EQ(f.GetSize(), 4096u);
}

TEST(IoFile, IoErrorsAreReportedToTheCaller) {
    TestSupport::TempDir dir;
    // A directory opens for reading on this host but every read fails.
    IoFile d(dir.path(), Common::kFileRead);
    ASSERT_TRUE(d.IsOpen());
    char buffer[16];
    EXPECT_EQ(d.ReadRaw(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(d.Error(), EISDIR);

    // Writes larger than the stream buffer go straight to the device, which is full.
    IoFile full("/dev/full", Common::kFileWrite);
    ASSERT_TRUE(full.IsOpen());
    std::vector<u8> big(1 << 20, 0x5A);
    // How much gets through before the device refuses is left open; the caller only has to see a
    // count below the one asked for.
    EXPECT_LT(full.WriteRaw(big.data(), big.size()), big.size());
    EXPECT_EQ(full.Error(), ENOSPC);
    // The stream stays usable after an error.
    EXPECT_TRUE(full.Seek(0));

    // A small write only sits in the stream's buffer; each call that flushes it first must report
    // the failure, not act on a file that lacks the data.
    struct Case {
        const char* name;
        bool (*fails)(IoFile& f);
    } flushing[] = {
        {"SetSize", [](IoFile& f) { return !f.SetSize(0); }},
        {"GetSize", [](IoFile& f) { return f.GetSize() == 0; }},
        {"GetFileMapping", [](IoFile& f) { return f.GetFileMapping() == -1; }},
        {"Flush", [](IoFile& f) { return !f.Flush(); }},
    };
    for (const Case& c : flushing) {
        // A new object for each case, so that an error left by one call cannot pass for the result
        // of the next.
        IoFile small("/dev/full", Common::kFileWrite);
        ASSERT_TRUE(small.IsOpen());
        // All 3 bytes count as written here, because they fit in the buffer and the device has not
        // been asked yet.
        EXPECT_EQ(small.WriteRaw("abc", 3), 3u) << c.name;
        EXPECT_TRUE(c.fails(small)) << c.name;
        // A size of 0 could also be a true answer, so the error code is what proves the failure.
        EXPECT_EQ(small.Error(), ENOSPC) << c.name;
    }
}

TEST(IoFile, MappingFollowsReopenedFile) {
    TestSupport::TempDir dir;
    dir.Write("a", std::string(4096, 'a'));
    dir.Write("b", std::string(4096, 'b'));
    IoFile f(dir.path() / "a", Common::kFileReadWrite);
    // The second round opens "b" on the same object without closing it first; a descriptor kept
    // from "a" would show the wrong letter.
    for (const char expected : {'a', 'b'}) {
        if (expected == 'b') {
            ASSERT_EQ(f.Open(dir.path() / "b", Common::kFileReadWrite), 0);
        }
        const int fd = f.GetFileMapping();
        ASSERT_GE(fd, 0);
        // Both files are 4096 bytes long, so the whole mapping has file data behind it. MAP_SHARED
        // carries the store below into the file; a private mapping would lose it.
        void* view = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(view, MAP_FAILED);
        EXPECT_EQ(static_cast<char*>(view)[100], expected);
        static_cast<char*>(view)[0] = 'X'; // read-write mode maps writable
        munmap(view, 4096);
    }
    f.Close();
    EXPECT_EQ(TestSupport::TempDir::Read(dir.path() / "b")[0], 'X');
}

TEST(IoFile, DirectorySize) {
    TestSupport::TempDir dir;
    EXPECT_EQ(Common::DirectorySize(dir.path() / "missing"), 0u);
    dir.Write("top/ten.bin", "0123456789");
    dir.Write("top/sub/five.bin", "01234");
    std::filesystem::create_directory_symlink(dir.path() / "top/sub", dir.path() / "top/link");
    std::filesystem::create_symlink(dir.path() / "top/ten.bin", dir.path() / "top/filelink");
    // 10 + 5 bytes. Following the links would count sub/five.bin or ten.bin a second time.
    EXPECT_EQ(Common::DirectorySize(dir.path() / "top"), 15u);
}

} // namespace
