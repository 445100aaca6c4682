/*
 * Checks the two kinds of directory listing a guest can read, down to the byte. Normal directories
 * are listed in 512-byte blocks, package directories as one 65536-byte image with wider records
 * that getdents converts to the normal form. File numbers come from one global counter, so the
 * tests read it first and expect offsets from it. The fixture mounts one temp folder twice,
 * writable at /data and, for its game subfolder, read-only at /app0.
 */
#include <cstring>
#include <gtest/gtest.h>

#include "orbis/common/error_codes.h"
#include "orbis/core/file_sys/directories.h"
#include "orbis/core/file_sys/fs.h"
#include "support/temp_dir.h"

namespace {

using namespace Core::Directories;
using Core::FileSys::GuestPath;

// Builds the expected bytes of one record: file number at 0, record length at 4, type at 6, name
// length at 7, name from 8. The zero fill supplies the terminator and padding, so reclen must be
// at least 8 plus the name's length.
std::vector<u8> NormalRecord(u32 fileno, u16 reclen, u8 type, std::string_view name) {
    std::vector<u8> r(reclen, 0);
    std::memcpy(r.data(), &fileno, 4);
    std::memcpy(r.data() + 4, &reclen, 2);
    r[6] = type;
    r[7] = static_cast<u8>(name.size());
    std::memcpy(r.data() + 8, name.data(), name.size());
    return r;
}

class Listings : public ::testing::Test {
protected:
    void SetUp() override {
        Core::FileSys::CreateMountTableForTest();
        tmp.Write("small/a.txt", "abc");
        // Each 40-letter name needs 8 + 40 + 1 bytes, rounded up to 52. Twelve make 624, too much
        // for one 512-byte block, so this folder lists as two.
        for (int i = 0; i < 12; ++i) {
            tmp.Write("big/" + std::string(40, static_cast<char>('a' + i)), "");
        }
        tmp.Write("game/dir/f.txt", "f");
        Core::FileSys::GetMountTable().Mount(tmp.path(), "/data", false);
        Core::FileSys::GetMountTable().Mount(tmp.path() / "game", "/app0", true);
    }
    void TearDown() override { Core::FileSys::CreateMountTableForTest(); }
    TestSupport::TempDir tmp;
};

TEST_F(Listings, NormalListingIsByteExact) {
    NormalDirectory dir{GuestPath("/data/small")};
    OrbisFileStat st{};
    EXPECT_EQ(dir.lseek(0, 2), 0); // size is 0 before the first read
    // Taken after construction and still followed by base + 1 below: a normal directory draws its
    // numbers at the first read, not when it is made.
    const u32 base = DirentCounter.load();
    std::vector<u8> got(600, 0xCC);
    ASSERT_EQ(dir.read(got.data(), 600), 512);
    got.resize(512);

    std::vector<u8> expected;
    for (const auto& r : {NormalRecord(base + 1, 12, 4, "."), NormalRecord(base + 2, 12, 4, ".."),
                          NormalRecord(base + 3, 488, 8, "a.txt")}) {
        // The last record is stretched to the end of its block: 512 - 12 - 12 = 488.
        expected.insert(expected.end(), r.begin(), r.end());
    }
    EXPECT_EQ(got, expected);
    dir.fstat(&st);
    // 0x4000 marks a directory and 0x1FF is rwx for everyone.
    EXPECT_EQ(st.st_mode, 0x41FF);
    EXPECT_EQ(st.st_size, 512);
    EXPECT_EQ(st.st_blksize, 32768u);
    EXPECT_EQ(st.st_blocks, 8);
}

TEST_F(Listings, NormalGetdentsBufferRules) {
    struct Case {
        const char* path;
        u64 count;
        s64 answer;
    } cases[] = {
        {"/data/small", 511, 0},   // the limit rounds down to whole blocks
        {"/data/small", 512, 512},
        {"/data/big", 1000, 512},  // only the first of two blocks fits
        {"/data/big", 1024, 1024},
        {"/nowhere", 4096, 0},
    };
    for (const auto& c : cases) {
        NormalDirectory dir{GuestPath(c.path)};
        std::vector<u8> buf(c.count);
        // The -1 shows that getdents stores the starting position, 0, even when it returns no
        // bytes.
        s64 base = -1;
        EXPECT_EQ(dir.getdents(buf.data(), c.count, &base), c.answer) << c.path << " " << c.count;
        EXPECT_EQ(base, 0);
        EXPECT_EQ(dir.Position(), c.answer);
    }
    // Positioned inside a record, the rest of that record comes first.
    NormalDirectory dir{GuestPath("/data/small")};
    std::vector<u8> buf(512);
    ASSERT_EQ(dir.getdents(buf.data(), 512, nullptr), 512);
    EXPECT_EQ(dir.lseek(4, 0), 4);
    // 512 - 4 = 508: the read starts at the position itself, not at the next record.
    EXPECT_EQ(dir.getdents(buf.data(), 512, nullptr), 508);
    EXPECT_EQ(dir.lseek(-1, 0), Libraries::Kernel::ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(dir.Position(), 512);
    // 512 + INT64_MAX would overflow, so the seek is refused and the position stays. Seeking to
    // INT64_MAX from the start is allowed, and reading there gives 0 bytes.
    EXPECT_EQ(dir.lseek(INT64_MAX, 1), Libraries::Kernel::ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(dir.Position(), 512);
    EXPECT_EQ(dir.lseek(INT64_MAX, 0), INT64_MAX);
    std::vector<u8> tail(16);
    EXPECT_EQ(dir.read(tail.data(), 16), 0);
}

TEST_F(Listings, FileNumbersContinueAcrossOpenings) {
    const u32 before = DirentCounter.load();
    PfsDirectory first{GuestPath("/app0/dir")};
    PfsDirectory second{GuestPath("/app0/dir")};
    u32 fileno = 0;
    std::memcpy(&fileno, second.Listing().data(), 4);
    // The first directory used before + 1 to before + 3 for ".", ".." and "f.txt". Its listing is
    // never asked for, so package directories take their numbers on construction.
    EXPECT_EQ(fileno, before + 4);
}

TEST_F(Listings, PfsListingReadsAndConverts) {
    PfsDirectory dir{GuestPath("/app0/dir")};
    EXPECT_EQ(dir.Size(), 65536);
    OrbisFileStat st{};
    dir.fstat(&st);
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_EQ(st.st_blksize, 65536u);
    EXPECT_EQ(st.st_blocks, 128);

    // ".", ".." (24 bytes each: namlen + 17 rounded to 8) and "f.txt" (24 bytes).
    ASSERT_EQ(dir.Listing().size(), 72u);
    // The third record starts at 48, after two of 24 bytes. Type, name length and record length
    // are 4 bytes each here, at 4, 8 and 12.
    u32 type = 0, namlen = 0, reclen = 0;
    std::memcpy(&type, dir.Listing().data() + 48 + 4, 4);
    std::memcpy(&namlen, dir.Listing().data() + 48 + 8, 4);
    std::memcpy(&reclen, dir.Listing().data() + 48 + 12, 4);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(namlen, 5u);
    EXPECT_EQ(reclen, 24u);

    std::vector<u8> buf(65536, 0xCC);
    // Listing() holds just the 72 bytes of records; read pads them with zeros up to the reported
    // size.
    EXPECT_EQ(dir.read(buf.data(), 65536), 65536);
    EXPECT_TRUE(std::equal(dir.Listing().begin(), dir.Listing().end(), buf.begin()));
    EXPECT_TRUE(std::all_of(buf.begin() + 72, buf.end(), [](u8 b) { return b == 0; }));
    EXPECT_EQ(dir.read(buf.data(), 65536), 0);

    // getdents turns the records into normal ones that keep the package record lengths.
    EXPECT_EQ(dir.lseek(0, 0), 0);
    std::vector<u8> out(100, 0xCC);
    EXPECT_EQ(dir.getdents(out.data(), 50, nullptr), 48); // the third record does not fit
    EXPECT_EQ(dir.Position(), 48);
    u32 fileno = 0;
    std::memcpy(&fileno, dir.Listing().data(), 4);
    // The converted record keeps the file number and the length of 24, where a normal listing
    // would use 12 for ".".
    const auto dot = NormalRecord(fileno, 24, 4, ".");
    EXPECT_TRUE(std::equal(dot.begin(), dot.end(), out.begin()));
    EXPECT_EQ(dir.getdents(out.data(), 100, nullptr), 24);
    // Package type 2, a regular file, has become the normal type 8.
    EXPECT_EQ(out[6], 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + 8)), "f.txt");
    EXPECT_EQ(dir.Position(), 65536); // the walk reached the end
    EXPECT_EQ(dir.getdents(out.data(), 100, nullptr), 0);

    PfsDirectory empty{GuestPath("/nowhere")};
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_EQ(empty.read(buf.data(), 10), 0);
}

} // namespace
