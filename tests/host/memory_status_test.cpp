/*
 * Checks that meminfo text gives byte counts only when both wanted fields are present with a
 * number, and that a captured return address leads back to the module it lies in.
 */
#include <gtest/gtest.h>

#include "host/call_stack.h"
#include "host/memory_status.h"

namespace {

TEST(HostMemoryStatus, MemInfoFields) {
    const auto s = Host::ParseMemInfo("MemTotal:       32000000 kB\nMemFree:  100 kB\nMemAvailable:   2048 kB\n"
                                      "CommitLimit:    4096 kB\nCommitted_AS: 1 kB\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->availableBytes, 2048u * 1024);
    EXPECT_EQ(s->commitLimitBytes, 4096u * 1024);
    EXPECT_FALSE(Host::ParseMemInfo("MemAvailable: 1 kB\n"));
    // The name must match whole: XMemAvailable does not stand in for MemAvailable, so the valid
    // CommitLimit beside it is not enough.
    EXPECT_FALSE(Host::ParseMemInfo("XMemAvailable: 1 kB\nCommitLimit: 2 kB\n"));
    EXPECT_FALSE(Host::ParseMemInfo("MemAvailable: kB\nCommitLimit: 2 kB\n"));
    EXPECT_TRUE(Host::QueryMemoryStatus()) << "/proc/meminfo has both";
}

TEST(HostCallStack, FramesAndModules) {
    void* frames[8];
    const std::size_t n = Host::CaptureReturnAddresses(frames, 8, 0);
    ASSERT_GT(n, 0u);
    const Host::ModuleOfAddress own = Host::FindModule(frames[0]);
    EXPECT_EQ(own.fileName, "host_test");
    EXPECT_LE(own.base, reinterpret_cast<std::uintptr_t>(frames[0]));
    EXPECT_TRUE(Host::FindModule(reinterpret_cast<void*>(16)).fileName.empty());
}

} // namespace
