/*
 * Checks the guest's path calls (stat, directory listing, unlink, rmdir, mkdir, rename, access)
 * against real host folders. Results are compared twice, by the returned code and by what the host
 * then holds. Two tests aim at remembered path resolutions, which must follow changes made by the
 * calls themselves, also while other threads open files. Another fixture adds a mount on a second
 * host file system, where a rename has to copy and remove. Several tables run their cases in order
 * on shared folders, so a later case depends on what the earlier ones left.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include "fs_fixture.h"

namespace {

using namespace Libraries::Kernel;
using namespace FsTest;
namespace fs = std::filesystem;

// Writes a value in the host's byte order at a fixed offset. The template argument sets the width
// of the field, and the caller must keep the offset plus that width inside the vector, as nothing
// checks it here.
template <typename T>
void Put(std::vector<u8>& out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// Builds the expected 120 bytes by offset instead of comparing members, so a field of the wrong
// width or position fails too, as does padding left unwritten.
TEST_F(KernelFs, StatRecordOfASmallFileIsByteExact) {
    // A fixed time with 250 nanoseconds shows whether the fraction survives the conversion to the
    // guest's record.
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1650000000}} +
                                                        std::chrono::nanoseconds{250});
    fs::last_write_time(Host("save/f.txt"), when);
    OrbisFileStat st;
    // The filler makes untouched bytes visible: one that the call leaves alone stays 0xAB where
    // the expected record has 0.
    std::memset(&st, 0xAB, sizeof(st));
    using StatFn = s32(const char*, OrbisFileStat*);
    ASSERT_EQ(Entry<StatFn>("sceKernelStat")("/savedata0/f.txt", &st), 0);

    std::vector<u8> expected(120, 0);
    // 0x81FF is the regular file bit 0x8000 plus the permissions 0777.
    Put<u16>(expected, 8, 0x81FF);
    // Three times of 16 bytes each, seconds first and then nanoseconds. Only the host's write time
    // was set above, yet all three are expected to carry it.
    for (const std::size_t time : {24, 40, 56}) {
        Put<s64>(expected, time, 1650000000);
        Put<s64>(expected, time + 8, 250);
    }
    Put<s64>(expected, 72, 10);  // size
    // Blocks are rounded up: 10 bytes take one block of 512, and in the table below 1000 bytes
    // take two while an empty file takes none.
    Put<s64>(expected, 80, 1);   // blocks of 512
    Put<u32>(expected, 88, 512); // block size
    std::vector<u8> got(120);
    std::memcpy(got.data(), &st, 120);
    EXPECT_EQ(got, expected);

    struct Case {
        std::size_t size;
        s64 blocks;
    } sizes[] = {{0, 0}, {512, 1}, {1000, 2}};
    for (const auto& c : sizes) {
        tmp.Write("save/sized.bin", std::string(c.size, 'x'));
        ASSERT_EQ(posix_stat("/savedata0/sized.bin", &st), 0);
        EXPECT_EQ(st.st_size, static_cast<s64>(c.size));
        EXPECT_EQ(st.st_blocks, c.blocks) << c.size;
    }
    ASSERT_EQ(posix_stat("/savedata0/sub", &st), 0);
    // The directory bit 0x4000 plus 0777. Folders report a fixed size of 65536 whatever they hold.
    EXPECT_EQ(st.st_mode, 0x41FF);
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_EQ(st.st_blksize, 65536u);
    // "/" lies above the mounts and still has a record. Its 128 blocks of 512 are the same 65536
    // bytes.
    ASSERT_EQ(posix_stat("/", &st), 0);
    EXPECT_EQ(st.st_blocks, 128);
    EXPECT_EQ(posix_stat("/savedata0/none", &st), -1);
    EXPECT_EQ(Errno(), POSIX_ENOENT);
    // 11 characters of prefix and 250 of name make 261, beyond the limit of 255.
    EXPECT_EQ(sceKernelStat(("/savedata0/" + std::string(250, 'a')).c_str(), &st), Sce(POSIX_ENAMETOOLONG));

    // fstat of a descriptor agrees with stat of its path.
    const s32 fd = posix_open("/savedata0/f.txt", 0, 0);
    OrbisFileStat by_fd;
    // Filled again so that fstat has to write the whole record itself. The expected bytes still
    // apply, since opening for reading leaves the write time alone.
    std::memset(&by_fd, 0xAB, sizeof(by_fd));
    ASSERT_EQ(posix_fstat(fd, &by_fd), 0);
    std::memcpy(got.data(), &by_fd, 120);
    EXPECT_EQ(got, expected);
}

// Listing hands out whole blocks of 512 bytes: a smaller buffer is refused, and a larger one is
// filled only up to the last full block.
TEST_F(KernelFs, GetdirentriesBufferRules) {
    using GetdirentriesFn = s64(s32, char*, u64, s64*);
    auto* sce_getdirentries = Entry<GetdirentriesFn>("sceKernelGetdirentries");
    const s32 dir = posix_open("/savedata0/sub", 0, 0);
    const s32 file = posix_open("/savedata0/f.txt", 0, 0);
    std::vector<char> buf(1024);
    // Starts at -1 so that the 0 written by the first successful call can be told from no write at
    // all.
    s64 base = -1;
    // One byte short of a block. The 32-bit error code is widened with its sign, because this call
    // returns 64 bits.
    EXPECT_EQ(sce_getdirentries(dir, buf.data(), 511, &base), static_cast<s64>(Sce(POSIX_EINVAL)));
    EXPECT_EQ(sce_getdirentries(file, buf.data(), 512, &base), static_cast<s64>(Sce(POSIX_EINVAL)));
    // 1000 bytes have room for one block, so 512 come back. The base then tells where this read
    // began, not where it ended.
    EXPECT_EQ(sce_getdirentries(dir, buf.data(), 1000, &base), 512);
    EXPECT_EQ(base, 0);
    // ".", ".." and "x.txt", the last stretched to the block's end.
    u16 reclen = 0;
    // "." and ".." take 12 bytes each, which puts the third record at 24. Its length field is 4
    // bytes in and its name 8 bytes in, and 512 - 24 gives the 488 expected.
    std::memcpy(&reclen, buf.data() + 24 + 4, 2);
    EXPECT_EQ(reclen, 488);
    EXPECT_EQ(std::string(buf.data() + 24 + 8), "x.txt");
    // At the end the call returns 0 and reports the position reached, 512.
    EXPECT_EQ(getdirentries(dir, buf.data(), 512, &base), 0);
    EXPECT_EQ(base, 512);
    EXPECT_EQ(posix_getdents(1, buf.data(), 512), -1); // the streams list nothing
    EXPECT_EQ(Errno(), POSIX_EBADF);
}

// Walks one table of refused and accepted calls. The order matters: the last case moves "sub"
// away, so the cases that need it as a folder come before.
TEST_F(KernelFs, NameCallsReportWhatTheHostRefused) {
    using PathFn = s32(const char*);
    auto* sce_unlink = Entry<PathFn>("sceKernelUnlink");
    auto* sce_rmdir = Entry<PathFn>("sceKernelRmdir");
    // One folder with a file in it, one for rmdir to remove and one for the final rename to land
    // on.
    tmp.Write("save/full/a.txt", "a");
    fs::create_directories(Host("save/empty"));
    fs::create_directories(Host("save/empty2"));
    struct Case {
        const char* what;
        // A std::function, because some of the lambdas capture the looked-up entries.
        std::function<s32()> call;
        s32 expect; // 0 or the sceKernel code
    } cases[] = {
        {"unlink missing", [&] { return sce_unlink("/savedata0/none.txt"); }, Sce(POSIX_ENOENT)},
        {"unlink folder", [&] { return sce_unlink("/savedata0/sub"); }, Sce(POSIX_EPERM)},
        {"unlink game file", [&] { return sce_unlink("/app0/data.bin"); }, Sce(POSIX_EROFS)},
        {"unlink outside", [&] { return sce_unlink("/savedata0/../save/f.txt"); }, Sce(POSIX_ENOENT)},
        {"rmdir full", [&] { return sce_rmdir("/savedata0/full"); }, Sce(POSIX_ENOTEMPTY)},
        {"rmdir file", [&] { return sce_rmdir("/savedata0/f.txt"); }, Sce(POSIX_ENOTDIR)},
        {"rmdir game", [&] { return sce_rmdir("/app0/dir"); }, Sce(POSIX_EROFS)},
        {"rmdir empty", [&] { return sce_rmdir("/savedata0/empty"); }, 0},
        {"rmdir mount root", [&] { return sce_rmdir("/savedata0/"); }, Sce(POSIX_EBUSY)},
        {"rename mount root", [&] { return sceKernelRename("/savedata0", "/savedata0/sub/x"); }, Sce(POSIX_EBUSY)},
        {"mkdir existing", [&] { return sceKernelMkdir("/savedata0/sub", 0777); }, Sce(POSIX_EEXIST)},
        {"mkdir game", [&] { return sceKernelMkdir("/app0/newdir", 0777); }, Sce(POSIX_EROFS)},
        {"mkdir without parent", [&] { return sceKernelMkdir("/savedata0/a/b", 0777); }, Sce(POSIX_EIO)},
        {"mkdir", [&] { return sceKernelMkdir("/savedata0/made", 0777); }, 0},
        {"rename missing", [&] { return sceKernelRename("/savedata0/none", "/savedata0/x"); }, Sce(POSIX_ENOENT)},
        {"rename file onto folder", [&] { return sceKernelRename("/savedata0/f.txt", "/savedata0/sub"); },
         Sce(POSIX_EISDIR)},
        {"rename folder onto file", [&] { return sceKernelRename("/savedata0/sub", "/savedata0/f.txt"); },
         Sce(POSIX_ENOTDIR)},
        {"rename onto full folder", [&] { return sceKernelRename("/savedata0/sub", "/savedata0/full"); },
         Sce(POSIX_ENOTEMPTY)},
        {"rename into missing folder", [&] { return sceKernelRename("/savedata0/f.txt", "/savedata0/no/f.txt"); },
         Sce(POSIX_ENOENT)},
        {"rename out of the game", [&] { return sceKernelRename("/app0/data.bin", "/savedata0/d.bin"); },
         Sce(POSIX_EROFS)},
        {"rename folder onto empty folder", [&] { return sceKernelRename("/savedata0/sub", "/savedata0/empty2"); },
         0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expect) << c.what;
    }
    // Refused calls changed nothing.
    EXPECT_EQ(TestSupport::TempDir::Read(Host("save/f.txt")), "0123456789");
    EXPECT_TRUE(fs::exists(Host("save/full/a.txt")));
    EXPECT_TRUE(fs::exists(Host("game/data.bin")));
    EXPECT_TRUE(fs::is_directory(Host("save/made")));
    EXPECT_FALSE(fs::exists(Host("save/empty")));
    // The renamed folder took the place of the empty one and brought its file along.
    EXPECT_TRUE(fs::exists(Host("save/empty2/x.txt")));
    EXPECT_FALSE(fs::exists(Host("save/sub")));

    // access checks writing against the mount.
    EXPECT_EQ(posix_access("/app0/data.bin", 0), 0);
    // Mode 2 asks for writing, which the read-only mount refuses with EROFS although the file
    // exists. Mode 6 further down asks for reading and writing at once.
    EXPECT_EQ(posix_access("/app0/data.bin", 2), -1);
    EXPECT_EQ(Errno(), POSIX_EROFS);
    EXPECT_EQ(posix_access("/savedata0/f.txt", 6), 0);
    EXPECT_EQ(posix_access("/savedata0/none", 0), -1);
    EXPECT_EQ(Errno(), POSIX_ENOENT);

    // Device paths count as reachable too, not only files below a mount.
    EXPECT_EQ(sceKernelCheckReachability("/dev/stdin"), 0);
    EXPECT_EQ(sceKernelCheckReachability("/app0/data.bin"), 0);
    EXPECT_EQ(sceKernelCheckReachability("/app0/none"), Sce(POSIX_ENOENT));
    EXPECT_EQ(sceKernelCheckReachability(std::string(300, 'a').c_str()), Sce(POSIX_ENAMETOOLONG));
}

// Each step's path was resolved (and remembered) by an earlier step before the calls changed
// what it names.
TEST_F(KernelFs, ResolutionsFollowTheCallsThatChangeFolders) {
    // Closes what it opened, so the many probes do not use up descriptors.
    auto opens = [](const char* path) {
        const s32 fd = posix_open(path, 0, 0);
        if (fd >= 0) {
            posix_close(fd);
        }
        return fd >= 0;
    };
    auto exists = [](const char* path) {
        OrbisFileStat sb{};
        return posix_stat(path, &sb) == 0;
    };
    // Compares the full mode, so a remembered answer that still calls the path a file would fail
    // here even though stat succeeds.
    auto is_folder = [](const char* path) {
        OrbisFileStat sb{};
        return posix_stat(path, &sb) == 0 && sb.st_mode == 0x41FF;
    };
    // One change and the path to look at afterwards. A step whose call just returns 0 checks
    // another path affected by an earlier step, such as the old name after a rename.
    struct Step {
        const char* what;
        std::function<s32()> call; // 0 when nothing is to be done
        const char* path;
        bool exists;
        bool folder = false;
    } steps[] = {
        {"a missing file", [] { return 0; }, "/savedata0/new.txt", false},
        {"created by open", [] { return posix_close(posix_open("/savedata0/new.txt", 0x201, 0666)); },
         "/savedata0/new.txt", true},
        {"a missing target", [] { return 0; }, "/savedata0/moved.txt", false},
        {"renamed", [] { return posix_rename("/savedata0/new.txt", "/savedata0/moved.txt"); }, "/savedata0/moved.txt",
         true},
        {"the old name", [] { return 0; }, "/savedata0/new.txt", false},
        {"unlinked", [] { return posix_unlink("/savedata0/moved.txt"); }, "/savedata0/moved.txt", false},
        {"a missing folder's file", [] { return 0; }, "/savedata0/d/f.txt", false},
        {"a missing folder", [] { return 0; }, "/savedata0/d", false},
        {"made by mkdir", [] { return posix_mkdir("/savedata0/d", 0777); }, "/savedata0/d", true, true},
        {"created in the new folder", [] { return posix_close(posix_open("/savedata0/d/f.txt", 0x201, 0666)); },
         "/savedata0/d/f.txt", true},
        {"its file unlinked", [] { return posix_unlink("/savedata0/d/f.txt"); }, "/savedata0/d/f.txt", false},
        {"removed by rmdir", [] { return posix_rmdir("/savedata0/d"); }, "/savedata0/d", false},
        {"a case variant", [] { return 0; }, "/savedata0/F.TXT", true},
        {"a folder renamed under its file",
         [] { return posix_rename("/savedata0/sub", "/savedata0/sub2"); }, "/savedata0/sub/x.txt", false},
        {"the file under its new folder", [] { return 0; }, "/savedata0/sub2/x.txt", true},
    };
    // Resolved once before anything changes, so every later step meets a remembered answer.
    for (const auto& step : steps) {
        exists(step.path);
    }
    for (const auto& step : steps) {
        // Steps that create a file nest open in close: a failed open passes -1 on, close refuses
        // it, and the step stops the test.
        ASSERT_EQ(step.call(), 0) << step.what;
        EXPECT_EQ(exists(step.path), step.exists) << step.what;
        EXPECT_EQ(is_folder(step.path), step.folder) << step.what;
        // Only paths not expected to be folders are opened: a file must open and a missing path
        // must not, so open and stat have to agree. The case variant "F.TXT" must open "f.txt".
        if (!step.folder) {
            EXPECT_EQ(opens(step.path), step.exists) << step.what;
        }
    }
}

// Opens of remembered game files go on while another thread keeps changing the save folder,
// which makes the remembered answers be dropped and worked out again under the readers.
TEST_F(KernelFs, RememberedAnswersChangeUnderConcurrentOpens) {
    // Shared between the threads without a lock, hence atomic.
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // Readers only count failures, and the main thread judges the sum once they are joined.
        // "/app0/DIR/Inside.txt" differs in case from the host's name, so its lookup needs more
        // than a direct match.
        readers.emplace_back([&] {
            while (!done) {
                for (const char* path : {"/app0/data.bin", "/app0/DIR/Inside.txt", "/savedata0/sub/x.txt"}) {
                    const s32 fd = posix_open(path, 0, 0);
                    if (fd < 0) {
                        ++failed;
                    } else {
                        posix_close(fd);
                    }
                }
            }
        });
    }
    // Each round creates a file and a folder and removes both again, leaving the save folder as it
    // was. Without that the next mkdir would find its folder already there.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(posix_close(posix_open("/savedata0/churn.txt", 0x201, 0666)), 0);
        ASSERT_EQ(posix_mkdir("/savedata0/churn", 0777), 0);
        ASSERT_EQ(posix_rmdir("/savedata0/churn"), 0);
        ASSERT_EQ(posix_unlink("/savedata0/churn.txt"), 0);
    }
    // Has to come before the joins, as the readers loop until they see it.
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failed, 0);
    OrbisFileStat sb{};
    // The last remembered answers must be the ones from after the removals.
    EXPECT_EQ(posix_stat("/savedata0/churn.txt", &sb), -1);
    EXPECT_EQ(posix_stat("/savedata0/churn", &sb), -1);
}

// Reads two bytes at a time across a rename and an unlink. Getting "23" and then "45" proves that
// the descriptor kept its position and did not start again at "01".
TEST_F(KernelFs, OpenFilesSurviveRenameAndUnlink) {
    const s32 fd = posix_open("/savedata0/f.txt", 2, 0);
    char buf[4] = {};
    ASSERT_EQ(posix_read(fd, buf, 2), 2);
    ASSERT_EQ(posix_rename("/savedata0/f.txt", "/savedata0/g.txt"), 0);
    EXPECT_FALSE(fs::exists(Host("save/f.txt")));
    // The open entry itself is renamed, in both its guest and its host path.
    auto file = Core::FileSys::GetHandleTable().GetFile(fd);
    EXPECT_EQ(file->guest_path, "/savedata0/g.txt");
    EXPECT_EQ(file->host_path, Host("save/g.txt"));
    EXPECT_EQ(posix_read(fd, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "23");

    ASSERT_EQ(posix_unlink("/savedata0/g.txt"), 0);
    EXPECT_FALSE(fs::exists(Host("save/g.txt")));
    EXPECT_EQ(posix_read(fd, buf, 2), 2); // still readable until closed
    EXPECT_EQ(std::string(buf, 2), "45");
    EXPECT_EQ(posix_close(fd), 0);
}

} // namespace

namespace {

using namespace Libraries::Kernel;
using namespace FsTest;
namespace fs = std::filesystem;

// A writable mount on another host file system, where the host cannot rename in one step.
class OtherFileSystem : public KernelFs {
protected:
    // The base part comes first, as it creates the mount table that the extra mount goes into. The
    // test is skipped unless the new folder can be made and its device number differs from that of
    // the temporary folder, since on one file system a plain rename would do.
    void SetUp() override {
        KernelFs::SetUp();
        std::error_code ec;
        other = fs::path("/dev/shm") / fs::path(tmp.path()).filename();
        struct stat a {}, b {};
        if (!fs::create_directory(other, ec) || ::stat(other.c_str(), &a) != 0 ||
            ::stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
            GTEST_SKIP() << "no second file system at /dev/shm";
        }
        Core::FileSys::GetMountTable().Mount(other, "/other0", false);
    }
    // Also runs after a skipped SetUp, when the folder may not exist. The error_code form keeps
    // remove_all from throwing then.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(other, ec);
        KernelFs::TearDown();
    }
    fs::path other;
};

// Covers a file, a whole tree onto an empty folder, a missing target folder and a copy that fails
// on the way.
TEST_F(OtherFileSystem, RenameCopiesThenRemovesAndKeepsOpenDescriptors) {
    tmp.Write("save/tree/a.txt", "a");
    tmp.Write("save/tree/deep/b.txt", "b");
    fs::create_directories(other / "empty");
    tmp.Write("save/odd/kept.txt", "k");
    ASSERT_EQ(::mkfifo(Host("save/odd/pipe").c_str(), 0600), 0); // the copy cannot take a pipe along
    // Opened before the rename, so that the last part can write through a descriptor whose file
    // has moved to another file system.
    const s32 fd = posix_open("/savedata0/f.txt", 2, 0);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* from;
        const char* to;
        s32 result;
        s32 error;
    } cases[] = {
        {"/savedata0/f.txt", "/other0/f.txt", 0, 0},
        {"/savedata0/tree", "/other0/empty", 0, 0},
        {"/savedata0/sub", "/other0/no/sub", -1, POSIX_ENOENT},
        {"/savedata0/odd", "/other0/odd", -1, POSIX_EIO},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the expected 0 of a successful rename is not spoilt by
        // the error of an earlier call.
        GuestErrno = 0;
        EXPECT_EQ(posix_rename(c.from, c.to), c.result) << c.from;
        EXPECT_EQ(Errno(), c.error) << c.from;
    }
    EXPECT_FALSE(fs::exists(Host("save/f.txt")));
    EXPECT_FALSE(fs::exists(Host("save/tree")));
    // A refused rename, or a copy that failed half-way, keeps the source whole.
    EXPECT_TRUE(fs::exists(Host("save/sub/x.txt")));
    EXPECT_EQ(TestSupport::TempDir::Read(Host("save/odd/kept.txt")), "k");
    EXPECT_TRUE(fs::is_fifo(Host("save/odd/pipe")));
    // Neither the target nor a half-made copy under a temporary name may stay behind.
    EXPECT_FALSE(fs::exists(other / "odd"));
    EXPECT_FALSE(fs::exists(other / "odd.tmp"));
    EXPECT_EQ(TestSupport::TempDir::Read(other / "empty/deep/b.txt"), "b");

    // The descriptor follows the file to its new home: what it writes lands there.
    EXPECT_EQ(posix_pwrite(fd, "XY", 2, 0), 2);
    EXPECT_EQ(TestSupport::TempDir::Read(other / "f.txt"), "XY23456789");
    EXPECT_EQ(posix_close(fd), 0);
}

} // namespace

namespace {

using namespace Libraries::Kernel;
using namespace FsTest;

// Holds the path calls to the same limit as open: 255 bytes pass the length check and 256 do not.
TEST_F(KernelFs, PathCallsRefuseNamesOf256Bytes) {
    const std::string at255 = "/savedata0/" + std::string(255 - 11, 'n');
    const std::string at256 = at255 + "n";
    // Static, because the table stores plain function pointers and a lambda turned into one cannot
    // capture a local.
    static OrbisFileStat st;
    struct Case {
        const char* call;
        s32 (*fn)(const char*);
    } cases[] = {
        {"mkdir", [](const char* p) { return posix_mkdir(p, 0777); }},
        {"rmdir", &posix_rmdir},
        {"stat", [](const char* p) { return posix_stat(p, &st); }},
        {"access", [](const char* p) { return posix_access(p, 0); }},
        {"unlink", &posix_unlink},
        {"rename from", [](const char* p) { return posix_rename(p, "/savedata0/renamed"); }},
        {"rename to", [](const char* p) { return posix_rename("/savedata0/f.txt", p); }},
    };
    for (const auto& c : cases) {
        GuestErrno = 0;
        EXPECT_EQ(c.fn(at256.c_str()), -1) << c.call;
        EXPECT_EQ(Errno(), POSIX_ENAMETOOLONG) << c.call;
        GuestErrno = 0;
        // The result is ignored, since some calls rightly fail at this length: after mkdir and
        // rmdir the name is gone, and stat finds nothing. Only the length error must not appear.
        c.fn(at255.c_str());
        EXPECT_NE(Errno(), POSIX_ENAMETOOLONG) << c.call;
    }
    EXPECT_EQ(sceKernelCheckReachability(at256.c_str()), Sce(POSIX_ENAMETOOLONG));
    EXPECT_EQ(sceKernelCheckReachability(at255.c_str()), 0); // renamed there last
}

} // namespace
