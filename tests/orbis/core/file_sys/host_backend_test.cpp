/*
 * Tests the backend that serves guest files from a host folder, using real files in a temp folder.
 * Opening is checked as a table of modes against writable and read-only backends, then by reading
 * and writing through the returned handles. Queries, directory walks and file status follow on a
 * read-only backend. Since open handles and the host folder are both looked at, the tests also fix
 * when a write becomes visible and what a handle still knows after its name is gone.
 */
#include <gtest/gtest.h>

#include "orbis/core/file_sys/host_backend.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace Core::FileSys;

TEST(HostBackend, OpenModes) {
    TestSupport::TempDir tmp;
    tmp.Write("f.txt", "hello");
    fs::create_directories(tmp.path() / "dir");
    HostFsBackend rw{tmp.path(), false};
    HostFsBackend ro{tmp.path(), true};
    struct Case {
        const HostFsBackend* backend;
        const char* path;
        s32 mode;
        bool opens;
        // The two flags are compared just for files that open; both are false for a plain
        // read-write handle.
        bool read_only;
        bool write_only;
    } cases[] = {
        {&rw, "f.txt", OpenMode::Read, true, true, false},
        {&rw, "f.txt", OpenMode::Write, true, false, true},
        {&rw, "f.txt", OpenMode::ReadWrite, true, false, false},
        {&rw, "f.txt", OpenMode::Append, true, false, true},
        {&rw, "f.txt", OpenMode::ReadAppend, true, false, false},
        {&rw, "f.txt", 6, false, false, false},
        {&rw, "new.txt", OpenMode::Read, false, false, false},
        {&rw, "new.txt", OpenMode::Write, false, false, false},
        {&rw, "new.txt", OpenMode::ReadWrite, false, false, false},
        {&rw, "dir", OpenMode::Read, false, false, false},
        {&rw, "dir", OpenMode::ReadWrite, false, false, false},
        {&ro, "f.txt", OpenMode::Read, true, true, false},
        {&ro, "f.txt", OpenMode::ReadWrite, false, false, false},
        {&ro, "made.txt", OpenMode::CreateTruncate, false, false, false},
        {&rw, "made.txt", OpenMode::CreateTruncate, true, false, false},
    };
    // The order matters for new.txt: it is tried with Read, Write and ReadWrite in turn, so if
    // Write had created it the ReadWrite case would open.
    for (const auto& c : cases) {
        auto file = c.backend->OpenFile(c.path, c.mode);
        ASSERT_EQ(file != nullptr, c.opens) << c.path << " mode " << c.mode;
        if (file) {
            EXPECT_EQ(file->IsReadOnly(), c.read_only) << c.path << " mode " << c.mode;
            EXPECT_EQ(file->IsWriteOnly(), c.write_only) << c.path << " mode " << c.mode;
        }
    }
    EXPECT_TRUE(fs::exists(tmp.path() / "made.txt"));
    // The file was opened in each of the writing modes above and still has its content, so none of
    // them truncates on opening.
    EXPECT_EQ(TestSupport::TempDir::Read(tmp.path() / "f.txt"), "hello");

    auto reader = rw.OpenFile("f.txt", OpenMode::Read);
    EXPECT_EQ(reader->WriteRaw("x", 1), -1);
    char buf[8] = {};
    // Asking for 8 bytes of a 5-byte file returns 5. The rest of buf stays zero, which ends the
    // string compared next.
    EXPECT_EQ(reader->ReadRaw(buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf), "hello");
    EXPECT_EQ(reader->Size(), 5u);
    // Two back from the end of 5 bytes is position 3.
    EXPECT_TRUE(reader->Seek(-2, 2));
    EXPECT_EQ(reader->Tell(), 3);

    // Reading, then writing at the position the read left.
    auto both = rw.OpenFile("f.txt", OpenMode::ReadWrite);
    ASSERT_EQ(both->ReadRaw(buf, 2), 2);
    // Reading and writing share one position: the read leaves it at 2, "LL" covers 2 and 3, and
    // the next read gets the "o" at 4.
    EXPECT_EQ(both->WriteRaw("LL", 2), 2);
    EXPECT_EQ(both->ReadRaw(buf, 1), 1);
    EXPECT_EQ(buf[0], 'o');
    EXPECT_EQ(TestSupport::TempDir::Read(tmp.path() / "f.txt"), "heLLo");
    tmp.Write("f.txt", "hello");

    // Writes reach the host before WriteRaw returns.
    auto writer = rw.OpenFile("f.txt", OpenMode::Write);
    // Write mode starts at 0 and replaces bytes in place, so "hello" becomes "Jello" rather than
    // "J".
    EXPECT_EQ(writer->WriteRaw("J", 1), 1);
    EXPECT_EQ(TestSupport::TempDir::Read(tmp.path() / "f.txt"), "Jello");
}

TEST(HostBackend, QueriesStatusAndWholeFiles) {
    TestSupport::TempDir tmp;
    tmp.Write("empty.bin", "");
    tmp.Write("Sub/Data.BIN", "1234");
    HostFsBackend backend{tmp.path(), true};
    EXPECT_TRUE(backend.Exists(""));
    EXPECT_TRUE(backend.IsDirectory(""));
    EXPECT_TRUE(backend.Exists("sub/data.bin")); // case-insensitive fallback
    EXPECT_FALSE(backend.IsDirectory("sub/data.bin"));
    // The parent folder exists on the host, but a path that climbs out of the root is answered as
    // absent.
    EXPECT_FALSE(backend.Exists("../"));
    auto empty = backend.ReadFile("empty.bin");
    // An empty file gives an empty vector; no value at all is kept for a missing file or a
    // directory.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(backend.ReadFile("SUB/DATA.bin"), (std::vector<u8>{'1', '2', '3', '4'}));
    EXPECT_FALSE(backend.ReadFile("Sub"));
    EXPECT_FALSE(backend.ReadFile("none"));
    EXPECT_EQ(backend.OpenDirectory("none"), nullptr);
    EXPECT_EQ(backend.OpenDirectory("empty.bin"), nullptr);

    auto dir = backend.OpenDirectory("Sub");
    ASSERT_NE(dir, nullptr);
    DirectoryEntry entry;
    ASSERT_TRUE(dir->Next(entry));
    EXPECT_EQ(entry.name, "Data.BIN");
    EXPECT_FALSE(entry.is_directory);
    EXPECT_EQ(entry.size, 4u);
    // The folder's one file is the whole walk, so "." and ".." are not reported at this level.
    EXPECT_FALSE(dir->Next(entry));
    dir->Rewind();
    EXPECT_TRUE(dir->Next(entry));

    auto file = backend.OpenFile("Sub/Data.BIN", OpenMode::Read);
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1600000000}} +
                                                        std::chrono::nanoseconds{123456700});
    // The time is set after the file was opened, so Stat has to ask the host instead of repeating
    // what it saw on opening.
    fs::last_write_time(tmp.path() / "Sub/Data.BIN", when);
    HostFileStatus st{};
    // Stat must overwrite this filler with 0.
    st.reserved = 9;
    file->Stat(st);
    EXPECT_EQ(st.size, 4u);
    EXPECT_EQ(st.reserved, 0);
    EXPECT_EQ(st.mtime_sec, 1600000000);
    EXPECT_EQ(st.mtime_nsec, 123456700);
    // Access and change time are both filled from the modification time.
    EXPECT_EQ(st.atime_sec, st.mtime_sec);
    EXPECT_EQ(st.ctime_nsec, st.mtime_nsec);

    // The open file keeps answering its own time once its name is gone.
    fs::remove(tmp.path() / "Sub/Data.BIN");
    HostFileStatus kept{};
    // The 42 shows that Stat really writes the time again and does not just leave the old value
    // when the name cannot be found.
    kept.mtime_sec = 42;
    file->Stat(kept);
    EXPECT_EQ(kept.mtime_sec, 1600000000);
    EXPECT_EQ(kept.mtime_nsec, 123456700);
    EXPECT_EQ(kept.reserved, 0);
}

} // namespace
