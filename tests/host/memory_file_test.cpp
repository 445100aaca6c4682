#include <cstring>
#include <gtest/gtest.h>

#include "host/virtual_memory.h"

namespace {

constexpr std::uint64_t kMiB = 0x100000;

// A memory file reads its holes as zeros: the hole test finds the pages written and no others,
// and a discarded range is a hole again.
TEST(HostMemoryFile, HolesAreWhereNothingWasWritten) {
    int fd = -1;
    ASSERT_EQ(Host::CreateMemoryFile("hole-test", 8 * kMiB, &fd), 0);
    void* view = nullptr;
    ASSERT_EQ(Host::MapSharedAnywhere(fd, 8 * kMiB, &view), 0);
    auto* bytes = static_cast<unsigned char*>(view);
    EXPECT_TRUE(Host::FileRangeIsHole(fd, 0, 8 * kMiB));
    bytes[2 * kMiB + 5] = 1;
    struct Case {
        std::uint64_t offset, size;
        bool hole;
    } cases[] = {
        {0, 2 * kMiB, true},             // ends where the written page begins
        {0, 2 * kMiB + 1, false},        // takes its first byte
        {2 * kMiB + 4096, kMiB, true},   // starts past it
        {kMiB, 4 * kMiB, false},         // holds it
        {3 * kMiB, 5 * kMiB, true},      // nothing from here to the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Host::FileRangeIsHole(fd, c.offset, c.size), c.hole) << c.offset << " " << c.size;
    }
    ASSERT_EQ(Host::DiscardFileRange(fd, 2 * kMiB, kMiB), 0);
    EXPECT_TRUE(Host::FileRangeIsHole(fd, 0, 8 * kMiB));
    EXPECT_EQ(bytes[2 * kMiB + 5], 0);
    Host::ReleaseRange(reinterpret_cast<std::uintptr_t>(view), 8 * kMiB);
    Host::CloseFile(fd);
}

} // namespace
