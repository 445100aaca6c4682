/*
 * Tests how descriptors are numbered, found and closed. Both ways of creating a handle draw from
 * the same pool and take the lowest free number, so closing one decides what the next creation
 * returns. Files are shared between the table and their users, and the last test proves with two
 * threads that closing a descriptor does not destroy a device still in use.
 */
#include <atomic>
#include <thread>
#include <gtest/gtest.h>

#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/handle_table.h"

namespace {

using Core::FileSys::HandleTable;

// The call order sets the numbers: on an empty table these become 0, 1 and 2.
void AddStdHandles(HandleTable& table) {
    table.CreateStdHandle("/dev/stdin", std::make_unique<Core::Devices::Logger>("stdin", false));
    table.CreateStdHandle("/dev/stdout", std::make_unique<Core::Devices::Logger>("stdout", false));
    table.CreateStdHandle("/dev/stderr", std::make_unique<Core::Devices::Logger>("stderr", true));
}

TEST(HandleTable, NumbersAreLowestFreeFirst) {
    HandleTable table;
    AddStdHandles(table);
    for (s32 fd = 0; fd < 3; ++fd) {
        auto file = table.GetFile(fd);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->is_opened);
        EXPECT_EQ(file->type, Core::FileSys::FileType::Device);
        EXPECT_NE(file->device, nullptr);
    }
    EXPECT_EQ(table.GetFile(1)->guest_path, "/dev/stdout");
    EXPECT_EQ(table.CreateHandle(), 3);
    EXPECT_EQ(table.CreateHandle(), 4);
    table.DeleteHandle(1);
    EXPECT_EQ(table.GetFile(1), nullptr);
    // The freed 1 is used again before the table grows to 5.
    EXPECT_EQ(table.CreateHandle(), 1);
    table.DeleteHandle(0);
    // A standard handle has no reserved number; it gets 0 here because 0 is the lowest one free.
    EXPECT_EQ(table.CreateStdHandle("/dev/stdin", std::make_unique<Core::Devices::Logger>("stdin", false)), 0);
    EXPECT_EQ(table.CreateHandle(), 5);

    EXPECT_EQ(table.GetFile(-1), nullptr);
    // Numbers 0 to 5 have been handed out, so 6 is the first one past the end.
    EXPECT_EQ(table.GetFile(6), nullptr);
    EXPECT_EQ(table.GetFile(1 << 30), nullptr);
    table.DeleteHandle(99); // out of range: ignored
}

TEST(HandleTable, FindsOpenFilesByHostPath) {
    HandleTable table;
    const s32 a = table.CreateHandle();
    const s32 b = table.CreateHandle();
    table.GetFile(a)->host_path = "/tmp/game/x.txt";
    table.GetFile(b)->host_path = "/tmp/game/x.txt";
    // Both files carry the same host path and the lower descriptor answers; once it is closed the
    // other one does.
    EXPECT_EQ(table.GetFileByHostPath("/tmp/game/x.txt"), table.GetFile(a));
    EXPECT_EQ(table.GetFileByHostPath("/tmp/game/X.txt"), nullptr);
    table.DeleteHandle(a);
    EXPECT_EQ(table.GetFileByHostPath("/tmp/game/x.txt"), table.GetFile(b));
}

// A device that counts its live instances and blocks inside write until released.
struct ProbeDevice final : Core::Devices::BaseDevice {
    static inline std::atomic<int> live{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    ProbeDevice() { ++live; }
    ~ProbeDevice() override { --live; }
    s64 write(const void*, u64 n) override {
        entered = true;
        entered.notify_all();
        // Blocks for as long as release is false, which holds the device in use while the main
        // thread closes its descriptor.
        release.wait(false);
        return static_cast<s64>(n);
    }
    s64 writev(const Libraries::Kernel::OrbisKernelIovec*, s32) override { return 0; }
    s32 fsync() override { return 0; }
};

TEST(HandleTable, DescriptorInUseSurvivesACloseOnAnotherThread) {
    HandleTable table;
    auto* probe = new ProbeDevice;
    const s32 fd = table.CreateStdHandle("/dev/probe", std::unique_ptr<Core::Devices::BaseDevice>(probe));
    s64 result = 0;
    std::thread user([&] {
        // This reference keeps the file and its device alive after the close. The lock is declared
        // after it and so is released before the reference is dropped.
        auto file = table.GetFile(fd);
        std::scoped_lock lock{file->lock};
        result = file->device->write("x", 1);
    });
    // Without this wait the close could run first and the thread's GetFile would return null.
    probe->entered.wait(false);
    table.DeleteHandle(fd);
    EXPECT_EQ(table.GetFile(fd), nullptr);
    EXPECT_EQ(ProbeDevice::live, 1); // still in use
    probe->release = true;
    probe->release.notify_all();
    // The join makes result readable here and guarantees that the thread has dropped the last
    // reference, so the count must be 0.
    user.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ProbeDevice::live, 0);
}

} // namespace
