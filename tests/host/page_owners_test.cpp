/*
 * Claims access for two owners on freshly mapped pages and compares the outcome with what the
 * process's mappings report. A page ends with the access that its claims and the base all allow,
 * so a release opens it only as far as the rest permit. The base callback is set for the whole
 * process and is cleared again after use, and the page holder drops both owners' claims before it
 * unmaps.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "host/page_owners.h"
#include "host/virtual_memory.h"

namespace {

constexpr std::uintptr_t kPage = 4096;

// The host's own view of the page's access, from the process's mappings.
unsigned HostAccess(std::uintptr_t addr) {
    for (const Host::MappedRange& r : Host::ReadProcessMappings()) {
        if (r.start <= addr && addr < r.end) {
            return r.access;
        }
    }
    // In no mapping: all bits set equals none of the access values compared below, so a missing
    // page fails the check.
    return ~0u;
}

struct Pages {
    explicit Pages(std::size_t n) : size(n * kPage) {
        base = reinterpret_cast<std::uintptr_t>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Pages() {
        Host::ReleaseAccess(Host::PageOwner::Guards, base, base + size);
        Host::ReleaseAccess(Host::PageOwner::Gpu, base, base + size);
        munmap(reinterpret_cast<void*>(base), size);
    }
    std::uintptr_t base;
    std::size_t size;
};

constexpr unsigned kRW = Host::kAccessRead | Host::kAccessWrite;

TEST(PageOwners, ReleaseKeepsWhatOtherOwnersAndTheBaseStillWant) {
    Pages pages(4);
    const std::uintptr_t p = pages.base;
    unsigned previous = 0;
    ASSERT_EQ(Host::ClaimAccess(Host::PageOwner::Gpu, p, p + 3 * kPage, Host::kAccessNone, &previous), 0);
    EXPECT_EQ(previous, kRW);
    ASSERT_EQ(Host::ClaimAccess(Host::PageOwner::Guards, p + kPage, p + 2 * kPage, Host::kAccessRead, &previous), 0);
    EXPECT_EQ(previous, Host::kAccessNone) << "the previous access is the combined one";
    EXPECT_EQ(HostAccess(p + kPage), Host::kAccessNone);

    // Half of the GPU claim goes: the guard's page stays read-only, the page before it opens.
    ASSERT_EQ(Host::ReleaseAccess(Host::PageOwner::Gpu, p, p + 2 * kPage), 0);
    EXPECT_EQ(HostAccess(p), kRW);
    EXPECT_EQ(HostAccess(p + kPage), Host::kAccessRead);
    EXPECT_EQ(HostAccess(p + 2 * kPage), Host::kAccessNone);
    unsigned access = 0;
    std::uintptr_t runEnd = 0;
    // Offset 100 is answered for its whole page, and the run ends where page 2 differs: its GPU
    // claim still denies all access.
    ASSERT_TRUE(Host::QueryAccess(p + kPage + 100, &access, &runEnd));
    EXPECT_EQ(access, Host::kAccessRead);
    EXPECT_EQ(runEnd, p + 2 * kPage);
    EXPECT_FALSE(Host::QueryAccess(p + 3 * kPage, &access, &runEnd));

    // The base (the page tracker's write guard) limits every restore.
    static std::uintptr_t guardedPage;
    guardedPage = p + 2 * kPage;
    Host::SetBaseAccess([](std::uintptr_t page) { return page == guardedPage ? Host::kAccessRead : kRW; });
    ASSERT_EQ(Host::ReleaseAccess(Host::PageOwner::Gpu, p, p + 4 * kPage), 0);
    ASSERT_EQ(Host::ReleaseAccess(Host::PageOwner::Guards, p, p + 4 * kPage), 0);
    // Clearing the base recomputes nothing: page 2 stays read-only from the release made while the
    // callback was set.
    Host::SetBaseAccess(nullptr);
    EXPECT_EQ(HostAccess(p + kPage), kRW);
    EXPECT_EQ(HostAccess(p + 2 * kPage), Host::kAccessRead);
}

TEST(PageOwners, RejectsEmptyAndNullRanges) {
    // Start 0 is refused even for a range of one full page.
    EXPECT_NE(Host::ClaimAccess(Host::PageOwner::Guards, 0, kPage, 0, nullptr), 0);
    EXPECT_NE(Host::ClaimAccess(Host::PageOwner::Guards, 2 * kPage, 2 * kPage, 0, nullptr), 0);
    EXPECT_NE(Host::ReleaseAccess(Host::PageOwner::Guards, 0, 0), 0);
}

} // namespace
