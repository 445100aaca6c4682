/*
 * Exercises the guest's device files through the lookup table and through the three standard
 * descriptors. The fixture rebuilds the global handle table and fills descriptors 0, 1 and 2 with
 * Loggers before every test. One helper finds a path's entry and calls its factory, the other
 * takes the device straight from a descriptor, so a test can check that both lead to the same
 * object. Log output is compared as whole text, so order, level and stream name all count.
 */
#include <array>
#include <cstring>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "orbis/common/error_codes.h"
#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/handle_table.h"

namespace {

using namespace Core::Devices;
using Libraries::Kernel::OrbisFileStat;
using Libraries::Kernel::OrbisKernelIovec;

class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        Core::FileSys::CreateHandleTableForTest();
        auto& table = Core::FileSys::GetHandleTable();
        // Numbers are handed out lowest first, so this order on a fresh table is what makes stdin
        // 0, stdout 1 and stderr 2.
        table.CreateStdHandle("/dev/stdin", std::make_unique<Logger>("stdin", false));
        table.CreateStdHandle("/dev/stdout", std::make_unique<Logger>("stdout", false));
        table.CreateStdHandle("/dev/stderr", std::make_unique<Logger>("stderr", true));
    }
    void TearDown() override { Core::FileSys::CreateHandleTableForTest(); }

    // Returns null for a path without an entry, and also when the factory itself yields null, as
    // it does for a closed standard stream.
    static std::shared_ptr<BaseDevice> Open(std::string_view path) {
        const DeviceEntry* entry = FindDevice(path);
        if (!entry) {
            return nullptr;
        }
        return entry->factory(7, std::string(path).c_str(), 0, 0);
    }
    // The descriptor must be open: GetFile answers null for a closed one and the result is
    // dereferenced at once.
    static std::shared_ptr<BaseDevice> Std(s32 fd) { return Core::FileSys::GetHandleTable().GetFile(fd)->device; }
};

TEST_F(Devices, StandardStreamsBecomeTtyLines) {
    TestSupport::LogCapture log;
    Std(1)->write("abc", 3);
    // The earlier "abc" had no line end and stayed pending, so this write completes the line
    // "abcdef"; the "\r" does not reach the log.
    Std(1)->write("def\r\n", 5);
    Std(2)->write("oops\n", 5);
    Std(1)->write("\n\n", 2);                 // empty lines log nothing
    EXPECT_EQ(Std(0)->write("tail", 4), 4);  // pending until fsync
    Std(0)->fsync();
    // The line is split across two buffers: "ve" and "c\n" give one "vec" line and a total of 4
    // bytes.
    const std::array<OrbisKernelIovec, 2> iov{{{const_cast<char*>("ve"), 2}, {const_cast<char*>("c\n"), 2}}};
    EXPECT_EQ(Std(1)->writev(iov.data(), 2), 4);
    EXPECT_EQ(log.Take(), "Orbis Tty [2]: [stdout] abcdef\n"
                          "Orbis Tty [4]: [stderr] oops\n"
                          "Orbis Tty [2]: [stdin] tail\n"
                          "Orbis Tty [2]: [stdout] vec\n");
}

TEST_F(Devices, TableLookupByPrefix) {
    struct Case {
        const char* path;
        const char* key; // nullptr: no device
    } cases[] = {
        {"/dev/stdout", "/dev/stdout"}, {"/dev/stdout2", "/dev/stdout"}, {"/dev/fd/1", "/dev/fd/1"},
        {"/dev/deci_tty6", "/dev/deci_tty6"}, {"/dev/zero", "/dev/zero"}, {"/dev/nope", nullptr},
        {"/dev/", nullptr},
    };
    // Matching is by prefix: "/dev/stdout2" still finds "/dev/stdout", while "/dev/" is shorter
    // than the keys and finds nothing.
    for (const auto& c : cases) {
        const DeviceEntry* entry = FindDevice(c.path);
        if (!c.key) {
            EXPECT_EQ(entry, nullptr) << c.path;
        } else {
            ASSERT_NE(entry, nullptr) << c.path;
            EXPECT_EQ(entry->path, c.key);
        }
    }
    // Adding or removing a device entry means changing this count too.
    EXPECT_EQ(DeviceTable().size(), 18u);
    // Standard-stream paths hand out the descriptors' own Loggers.
    EXPECT_EQ(Open("/dev/stderr"), Std(2));
    EXPECT_EQ(Open("/dev/deci_stdout"), Std(1));
    EXPECT_EQ(Open("/dev/fd/0"), Std(0));
    // The stream's path looks up the descriptor when it is opened, so closing 1 leaves nothing to
    // hand out.
    Core::FileSys::GetHandleTable().DeleteHandle(1);
    EXPECT_EQ(Open("/dev/stdout"), nullptr);
}

TEST_F(Devices, ZeroRandomAndNull) {
    auto zero = Open("/dev/zero");
    std::array<u8, 16> buf;
    buf.fill(0xAA);
    EXPECT_EQ(zero->read(buf.data(), 16), 16);
    EXPECT_EQ(buf, (std::array<u8, 16>{}));
    OrbisFileStat st;
    // The filler makes a field that fstat leaves unwritten show up in the memcmp below.
    std::memset(&st, 0x5A, sizeof(st));
    EXPECT_EQ(zero->fstat(&st), 0);
    OrbisFileStat expected{};
    // 0x2000 marks a character device and 0x1FF is rwx for everyone.
    expected.st_mode = 0x21FF;
    EXPECT_EQ(std::memcmp(&st, &expected, sizeof(st)), 0);

    // Two opens in the same second draw different bytes.
    std::array<u8, 32> a{}, b{};
    EXPECT_EQ(Open("/dev/urandom")->read(a.data(), a.size()), 32);
    EXPECT_EQ(Open("/dev/random")->read(b.data(), b.size()), 32);
    EXPECT_NE(a, b);

    // The null device is the standard input's stream.
    auto null = Open("/dev/null");
    EXPECT_EQ(null, Std(0));
    EXPECT_EQ(null->write("x\n", 2), 2);
    EXPECT_EQ(null->read(buf.data(), 16), Libraries::Kernel::ORBIS_KERNEL_ERROR_EBADF);
}

TEST_F(Devices, StubsAndUnsupportedOperations) {
    TestSupport::LogCapture log;
    auto console = Open("/dev/console");
    EXPECT_EQ(console->lseek(10, 0), 0);
    EXPECT_EQ(console->pwritev(nullptr, 0, 0), Libraries::Kernel::ORBIS_KERNEL_ERROR_EBADF);
    EXPECT_EQ(console->ioctl(0x1234, nullptr), 0);
    // Three calls give two lines, and the ioctl line carries its command in hex.
    EXPECT_EQ(log.Take(), "Orbis Kernel.Fs [4]: (STUBBED) called\n"
                          "Orbis Kernel.Fs [4]: (STUBBED) called, cmd = 0x1234\n");
    EXPECT_EQ(Std(1)->ioctl(0, nullptr), Libraries::Kernel::ORBIS_KERNEL_ERROR_ENOTTY);
    EXPECT_EQ(Std(1)->read(nullptr, 0), Libraries::Kernel::ORBIS_KERNEL_ERROR_EBADF);
}

TEST_F(Devices, RngIoctl) {
    auto rng = Open("/dev/rng");
    std::array<u8, 68> out;
    out.fill(0xEE);
    // A va_list whose register save area holds the pointer as the second integer argument.
    std::array<u64, 6> regs{0, reinterpret_cast<u64>(out.data()), 0, 0, 0, 0};
    // An offset of 8 skips the first 8-byte slot, so the next argument is regs[1], the address of
    // out.
    VaCtx ctx{8, 48, 0, reinterpret_cast<u64>(regs.data())};
    // An unknown command fails before it takes an argument: gp_offset is still 8 for the next
    // call, which then moves it to 16.
    EXPECT_EQ(rng->ioctl(0x1, &ctx), -3);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(rng->ioctl(0x40445301, &ctx), 0);
    EXPECT_EQ(ctx.gp_offset, 16u);
    EXPECT_EQ(std::memcmp(out.data(), "\0\0\0\0", 4), 0);
    // Of the 68 bytes the first 4 are zero and 64 are random. A random byte may itself be 0xEE, so
    // the check asks just that not all 64 kept the filler.
    EXPECT_NE(std::count(out.begin() + 4, out.end(), u8{0xEE}), 64);

    // Past the register area the argument comes from the overflow area.
    u64 stack[1] = {reinterpret_cast<u64>(out.data())};
    // 48 is six registers of 8 bytes, so the save area is used up and the argument is read from
    // the stack, whose pointer then moves on by 8.
    VaCtx overflow{48, 48, reinterpret_cast<u64>(stack), reinterpret_cast<u64>(regs.data())};
    EXPECT_EQ(NextVaArg(overflow), reinterpret_cast<u64>(out.data()));
    EXPECT_EQ(overflow.overflow_arg_area, reinterpret_cast<u64>(stack) + 8);
}

} // namespace
