/*
 * Checks the guest's select: its argument limits, the sets it leaves behind and how a wait ends at
 * exit, along with the libraries the file calls are registered in. The table test reaches select
 * through the registry and compares return value, error number and whole sets. The last test calls
 * posix_select on a second thread and cancels it from the first.
 */
#include <thread>

#include "fs_fixture.h"

namespace {

using namespace Libraries::Kernel;
using namespace FsTest;

// Bit fd % 64 of word fd / 64 stands for a descriptor: 5 sets 0x20 in word 0, and 70 would set
// 0x40 in word 1. Descriptors must be non-negative and lie inside the array, since nothing is
// checked here.
OrbisKernelFdSet Set(std::initializer_list<s32> fds) {
    OrbisKernelFdSet set{};
    for (const s32 fd : fds) {
        set.bits[fd / 64] |= u64{1} << (fd % 64);
    }
    return set;
}

TEST_F(KernelFs, SelectLimitsAndReadiness) {
    using SelectFn = s32(s32, OrbisKernelFdSet*, OrbisKernelFdSet*, OrbisKernelFdSet*, OrbisKernelTimeval*);
    auto* select = Entry<SelectFn>("select", "libScePosix");
    ASSERT_NE(select, nullptr);
    OrbisKernelTimeval zero{0, 0};
    struct Case {
        const char* what;
        s32 nfds;
        std::optional<OrbisKernelFdSet> read, write, except;
        OrbisKernelTimeval timeout;
        s32 result;
        s32 error;
        OrbisKernelFdSet read_after, write_after;
    } cases[] = {
        {"write to stdout", 2, {}, Set({1}), {}, zero, 1, 0, {}, Set({1})},
        {"stdin never readable", 2, Set({0}), Set({1}), {}, zero, 1, 0, {}, Set({1})},
        {"unopened descriptor", 6, Set({1, 5}), {}, {}, zero, -1, POSIX_EBADF, Set({1, 5}), {}},
        {"exception bits only", 3, {}, {}, Set({1, 2}), zero, 0, 0, {}, {}},
        {"1024 descriptors", 1024, {}, {}, {}, zero, 0, 0, {}, {}},
        {"1025 descriptors", 1025, {}, {}, {}, zero, -1, POSIX_EINVAL, {}, {}},
        {"negative count", -1, {}, {}, {}, zero, -1, POSIX_EINVAL, {}, {}},
        {"negative seconds", 0, {}, {}, {}, {-1, 0}, -1, POSIX_EINVAL, {}, {}},
        {"a million microseconds", 0, {}, {}, {}, {0, 1'000'000}, -1, POSIX_EINVAL, {}, {}},
        {"short wait", 0, {}, {}, {}, {0, 1000}, 0, 0, {}, {}},
    };
    // Copied per case, because select writes its answer over the sets it is given.
    for (auto c : cases) {
        GuestErrno = 0;
        auto ptr = [](std::optional<OrbisKernelFdSet>& s) { return s ? &*s : nullptr; };
        EXPECT_EQ(select(c.nfds, ptr(c.read), ptr(c.write), ptr(c.except), &c.timeout), c.result) << c.what;
        EXPECT_EQ(Errno(), c.error) << c.what;
        if (c.read) {
            EXPECT_EQ(std::memcmp(&*c.read, &c.read_after, sizeof(OrbisKernelFdSet)), 0) << c.what;
        }
        if (c.write) {
            EXPECT_EQ(std::memcmp(&*c.write, &c.write_after, sizeof(OrbisKernelFdSet)), 0) << c.what;
        }
        // Exception sets share `read_after` as their expected value: bits 1 and 2 go in and an
        // empty set comes out.
        if (c.except && c.result >= 0) {
            EXPECT_EQ(std::memcmp(&*c.except, &c.read_after, sizeof(OrbisKernelFdSet)), 0) << c.what;
        }
    }
}

TEST_F(KernelFs, RegistersEveryFileCallInItsLibraries) {
    const char* both[] = {"open",  "close", "write", "lseek",  "read",  "mkdir",  "rmdir",   "stat",
                          "fstat", "ftruncate", "rename", "pread", "fsync", "pwrite", "pwritev", "select"};
    for (const char* name : both) {
        EXPECT_EQ(Entry<void>(name, "libkernel"), Entry<void>(name, "libScePosix")) << name;
    }
    EXPECT_NE(Entry<void>("access", "libkernel_psmkit"), nullptr);
    Core::Loader::SymbolRecord key;
    key.nid = Core::Loader::NidOfSymbolName("access");
    key.library = "libkernel";
    key.module = "libkernel";
    EXPECT_FALSE(resolver.FindSymbolForTest(key));
    // The 16 names stand in both libraries, so the registry holds 47 + 16 = 63 entries; a new
    // registration changes this sum.
    EXPECT_EQ(resolver.Size(), 47u + std::size(both));
}

} // namespace

namespace {

using namespace Libraries::Kernel;
using namespace FsTest;

TEST_F(KernelFs, AnEndlessEmptySelectEndsAtExit) {
    s32 result = -2;
    std::thread waiter([&] {
        OrbisKernelTimeval forever{9'000'000'000'000, 0};
        result = posix_select(0, nullptr, nullptr, nullptr, &forever);
    });
    // Nothing orders this against the start of the thread, so the cancel must also end a select
    // that begins after it; otherwise join would wait practically for ever.
    CancelSelectWaitsForTest();
    waiter.join();
    EXPECT_EQ(result, 0);
}

} // namespace
