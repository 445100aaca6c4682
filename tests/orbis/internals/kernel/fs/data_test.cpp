/*
 * These tests check the guest's calls on open descriptors: reading, writing, seeking, resizing and
 * status, on files, folders, devices and the standard streams. The posix form returns -1 and sets
 * errno, while the sceKernel form returns the error code itself. Error cases run from tables of
 * lambdas, and successful writes are compared with the content of the host file. The last test
 * runs calls on one descriptor number while another thread keeps opening and closing it.
 */
#include <array>
#include <cstring>
#include <atomic>
#include <functional>
#include <thread>

#include "fs_fixture.h"

namespace {

using namespace Libraries::Kernel;
using namespace FsTest;

TEST_F(KernelFs, BadDescriptorsAndBuffersInBothForms) {
    const s32 fd = posix_open("/savedata0/f.txt", 2, 0);
    // Opened and closed again to get a number that was once valid, next to -1 and 77, which never
    // were.
    const s32 closed = posix_open("/savedata0/f.txt", 2, 0);
    ASSERT_EQ(closed, fd + 1);
    ASSERT_EQ(posix_close(closed), 0);

    char buf[16];
    OrbisFileStat st;
    OrbisKernelIovec iov{buf, sizeof(buf)};
    // Each row holds the same call in both forms, so one loop can check that they fail for the
    // same reason.
    struct Case {
        const char* call;
        std::function<s64(s32)> posix;
        std::function<s64(s32)> sce;
    } cases[] = {
        {"read", [&](s32 f) { return posix_read(f, buf, 4); }, [&](s32 f) { return sceKernelRead(f, buf, 4); }},
        {"write", [&](s32 f) { return posix_write(f, buf, 4); }, [&](s32 f) { return sceKernelWrite(f, buf, 4); }},
        {"writev", [&](s32 f) { return writev(f, &iov, 1); }, [&](s32 f) { return sceKernelWritev(f, &iov, 1); }},
        {"lseek", [&](s32 f) { return posix_lseek(f, 0, 0); }, [&](s32 f) { return sceKernelLseek(f, 0, 0); }},
        {"pread", [&](s32 f) { return posix_pread(f, buf, 4, 0); },
         [&](s32 f) { return sceKernelPread(f, buf, 4, 0); }},
        {"pwritev", [&](s32 f) { return posix_pwritev(f, &iov, 1, 0); },
         [&](s32 f) { return sceKernelPwritev(f, &iov, 1, 0); }},
        {"fsync", [&](s32 f) { return posix_fsync(f); }, [&](s32 f) { return sceKernelFsync(f); }},
        {"ftruncate", [&](s32 f) { return posix_ftruncate(f, 0); }, [&](s32 f) { return sceKernelFtruncate(f, 0); }},
        {"fstat", [&](s32 f) { return posix_fstat(f, &st); }, [&](s32 f) { return sceKernelFstat(f, &st); }},
        {"getdents", [&](s32 f) { return posix_getdents(f, buf, 512); },
         [&](s32 f) { return sceKernelGetdents(f, buf, 512); }},
    };
    for (const auto& c : cases) {
        for (const s32 bad : {-1, 77, closed}) {
            // Cleared for each call, so that an EBADF left by the row before cannot pass for this
            // one.
            GuestErrno = 0;
            EXPECT_EQ(c.posix(bad), -1) << c.call << " " << bad;
            EXPECT_EQ(Errno(), POSIX_EBADF) << c.call << " " << bad;
            // The code is negative as a 32-bit value, so both sides are widened with their sign
            // before they are compared.
            EXPECT_EQ(c.sce(bad), static_cast<s64>(Sce(POSIX_EBADF))) << c.call << " " << bad;
        }
    }
    // Sign extension of the 64-bit forms.
    EXPECT_EQ(static_cast<u64>(sceKernelLseek(-1, 0, 0)), 0xFFFF'FFFF'8002'0009ull);

    // Devices and directories copy into the elements themselves: a null element never reaches them.
    const s32 dir = posix_open("/savedata0/sub", 0, 0);
    // The first element is valid; only a check of every element finds the null one behind it.
    const OrbisKernelIovec null_element[2] = {{buf, 4}, {nullptr, 4}};
    // The lengths below go far beyond the 16 bytes of buf, so these calls must be refused before
    // any data is touched.
    const s32 devnull = posix_open("/dev/null", 2, 0);
    // Each length fits a signed 64-bit result, but 2^62 + 2^62 is 2^63, one more than the largest.
    // Only a check of the sum catches it.
    const OrbisKernelIovec huge[2] = {{buf, 1ull << 62}, {buf, 1ull << 62}};
    // These rows need an errno each, and some fix the order of the checks: pread with offset -1 on
    // the unknown descriptor 99 expects EINVAL, not EBADF, so the offset is looked at first. A
    // whence of 3 gives ENOTTY, unlike 7 and -1, which give EINVAL.
    struct BufferCase {
        const char* call;
        std::function<s64()> posix;
        s32 expect;
    } buffers[] = {
        {"read null", [&] { return posix_read(fd, nullptr, 4); }, POSIX_EFAULT},
        {"write null", [&] { return posix_write(fd, nullptr, 4); }, POSIX_EFAULT},
        {"readv null vector", [&] { return readv(fd, nullptr, 2); }, POSIX_EFAULT},
        {"readv negative count", [&] { return readv(fd, &iov, -1); }, POSIX_EINVAL},
        {"writev too many", [&] { return writev(fd, &iov, 1025); }, POSIX_EINVAL},
        {"fstat null", [&] { return posix_fstat(fd, nullptr); }, POSIX_EFAULT},
        {"getdirentries null", [&] { return getdirentries(fd, nullptr, 512, nullptr); }, POSIX_EFAULT},
        {"stat null path", [&] { return posix_stat(nullptr, &st); }, POSIX_EFAULT},
        {"pread negative offset, unknown fd", [&] { return posix_pread(99, buf, 4, -1); }, POSIX_EINVAL},
        {"lseek whence 3", [&] { return posix_lseek(fd, 0, 3); }, POSIX_ENOTTY},
        {"lseek whence 7", [&] { return posix_lseek(fd, 0, 7); }, POSIX_EINVAL},
        {"lseek whence -1", [&] { return posix_lseek(fd, 0, -1); }, POSIX_EINVAL},
        {"lseek before start", [&] { return posix_lseek(fd, -1, 0); }, POSIX_EINVAL},
        {"ftruncate negative", [&] { return posix_ftruncate(fd, -1); }, POSIX_EINVAL},
        {"writev null element to a stream", [&] { return writev(1, null_element, 2); }, POSIX_EFAULT},
        {"readv null element from a folder", [&] { return readv(dir, null_element, 2); }, POSIX_EFAULT},
        {"preadv null element from a folder", [&] { return posix_preadv(dir, null_element, 2, 0); }, POSIX_EFAULT},
        {"writev null element to a file", [&] { return writev(fd, null_element, 2); }, POSIX_EFAULT},
        {"write beyond the result's range", [&] { return posix_write(devnull, buf, 1ull << 63); }, POSIX_EINVAL},
        {"read beyond the result's range", [&] { return posix_read(devnull, buf, ~0ull); }, POSIX_EINVAL},
        {"writev lengths beyond the result's range", [&] { return writev(devnull, huge, 2); }, POSIX_EINVAL},
    };
    for (const auto& c : buffers) {
        GuestErrno = 0;
        EXPECT_EQ(c.posix(), -1) << c.call;
        EXPECT_EQ(Errno(), c.expect) << c.call;
    }
    EXPECT_EQ(sceKernelRead(fd, nullptr, 4), static_cast<s64>(Sce(POSIX_EFAULT)));
}

TEST_F(KernelFs, ReadWriteSeekAndPositionalCalls) {
    const s32 fd = posix_open("/savedata0/f.txt", 2, 0);
    ASSERT_GE(fd, 0);
    std::array<char, 4> a{}, b{}, c{};
    // The filler shows which bytes a short read leaves alone.
    c.fill('#');
    const std::array<OrbisKernelIovec, 3> iov{{{a.data(), 4}, {b.data(), 4}, {c.data(), 4}}};
    // Twelve bytes are asked for and the file has ten: the first two buffers fill up with 0 to 7,
    // and the third gets only 8 and 9.
    EXPECT_EQ(readv(fd, iov.data(), 3), 10);
    EXPECT_EQ(std::string(c.data(), 4), "89##");
    EXPECT_EQ(posix_read(fd, a.data(), 4), 0); // end of file

    EXPECT_EQ(posix_lseek(fd, 2, 0), 2);
    EXPECT_EQ(posix_pread(fd, a.data(), 4, 6), 4);
    EXPECT_EQ(std::string(a.data(), 4), "6789");
    EXPECT_EQ(posix_read(fd, a.data(), 4), 4);
    EXPECT_EQ(std::string(a.data(), 4), "2345"); // pread left the position alone
    EXPECT_EQ(posix_pwrite(fd, "AB", 2, 0), 2);
    // The read moved the position from 2 to 6, and the pwrite at offset 0 did not move it.
    EXPECT_EQ(posix_lseek(fd, 0, 1), 6);
    EXPECT_EQ(posix_write(fd, "Z", 1), 1);
    // The Z went over the byte at 6, inside the file, so the end is still at 10.
    EXPECT_EQ(posix_lseek(fd, 0, 2), 10);
    EXPECT_EQ(posix_fsync(fd), 0);
    // AB from the pwrite at 0, Z from the write at 6, and every other byte as it was.
    EXPECT_EQ(TestSupport::TempDir::Read(Host("save/f.txt")), "AB2345Z789");
    EXPECT_EQ(posix_ftruncate(fd, 3), 0);
    EXPECT_EQ(TestSupport::TempDir::Read(Host("save/f.txt")), "AB2");

    // A read-only descriptor refuses writes and resizing and says so.
    const s32 ro = posix_open("/app0/data.bin", 0, 0);
    EXPECT_EQ(posix_write(ro, "x", 1), -1);
    EXPECT_EQ(Errno(), POSIX_EBADF);
    EXPECT_EQ(posix_pwrite(ro, "x", 1, 0), -1);
    EXPECT_EQ(Errno(), POSIX_EBADF);
    EXPECT_EQ(posix_ftruncate(ro, 0), -1);
    // Resizing through a read-only descriptor gives EINVAL, where the writes above give EBADF.
    EXPECT_EQ(Errno(), POSIX_EINVAL);
    EXPECT_EQ(TestSupport::TempDir::Read(Host("game/data.bin")), "0123456789");

    // A write-only descriptor refuses reads.
    const s32 wo = posix_open("/savedata0/f.txt", 1, 0);
    EXPECT_EQ(posix_read(wo, a.data(), 1), -1);
    EXPECT_EQ(Errno(), POSIX_EBADF);
    EXPECT_EQ(posix_pread(wo, a.data(), 1, 0), -1);
    EXPECT_EQ(Errno(), POSIX_EBADF);

    // Directories: readable, not writable.
    const s32 dir = posix_open("/savedata0/sub", 0, 0);
    std::array<char, 512> listing{};
    // The folder read fills the whole 512-byte buffer, however few entries there are.
    EXPECT_EQ(posix_read(dir, listing.data(), listing.size()), 512);
    EXPECT_EQ(posix_write(dir, "x", 1), -1);
    EXPECT_EQ(Errno(), POSIX_EBADF);
    EXPECT_EQ(posix_fsync(dir), 0);
    EXPECT_EQ(posix_ftruncate(dir, 0), -1);
    // A third answer for the same kind of call: resizing a folder gives EROFS, not the EINVAL of a
    // read-only file.
    EXPECT_EQ(Errno(), POSIX_EROFS);
}

TEST_F(KernelFs, StandardStreamsThroughTheCalls) {
    // Zeroed so that filter settings left by an earlier test cannot decide which lines are kept.
    Common::Log::g_filter.fill(0);
    TestSupport::TempDir logdir;
    EXPECT_EQ(posix_write(1, "hello", 5), 5);
    // "hello" has no line end, yet the log must show it as a finished line after the sync. "bad"
    // brings its own line end and needs no sync.
    EXPECT_EQ(posix_fsync(1), 0);
    EXPECT_EQ(posix_write(2, "bad\n", 4), 4);
    OrbisFileStat st;
    EXPECT_EQ(posix_fstat(0, &st), -1); // the streams have no status
    EXPECT_EQ(Errno(), POSIX_EBADF);
    // Writes the collected lines to the file that is read back next.
    Common::Log::Flush(logdir.path() / "zeph.log");
    const std::string log = TestSupport::TempDir::Read(logdir.path() / "zeph.log");
    EXPECT_NE(log.find("Orbis Tty [2]: [stdout] hello\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Orbis Tty [4]: [stderr] bad\n"), std::string::npos) << log;
}

} // namespace

namespace {

using namespace Libraries::Kernel;
using namespace FsTest;

// A number is visible before its open has finished; calls on it meanwhile must not see a kind
// without its object.
TEST_F(KernelFs, CallsOnADescriptorBeingOpened) {
    std::atomic<bool> done{false};
    // The results are ignored on purpose: number 3 may be free, half open, a folder or a device at
    // each call, so no single answer is right. The test is that none of the calls crashes.
    std::thread prober([&] {
        char byte = 0;
        OrbisFileStat st;
        std::vector<char> listing(512);
        while (!done) {
            posix_fsync(3);
            posix_read(3, &byte, 1);
            posix_fstat(3, &st);
            getdirentries(3, listing.data(), listing.size(), nullptr);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Alternating the two kinds makes number 3 change from folder to device each time, so a
        // call that mixed the kind of one open with the object of another would be caught out.
        const s32 fd = posix_open(i % 2 ? "/dev/zero" : "/savedata0/sub", 0, 0);
        // Each descriptor is closed before the next open and the prober opens none, so 3 is free
        // every time. With any other number the prober would be probing the wrong one.
        ASSERT_EQ(fd, 3);
        ASSERT_EQ(posix_close(fd), 0);
    }
    // Must come before the join, since the prober loops until it sees this flag.
    done = true;
    prober.join();
}

} // namespace
