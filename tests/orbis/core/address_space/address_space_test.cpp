#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include "host/virtual_memory.h"
#include "orbis/core/address_space/address_space.h"
#include "support/temp_dir.h"

// These tests reserve fixed host ranges; they cannot run under AddressSanitizer.

namespace {

using namespace Core;

constexpr u64 kMiB = 0x100000;
// A narrow search range keeps each instance small and away from the host's own mappings.
constexpr VAddr kLow = 0x100000000;
constexpr VAddr kHigh = 0x400000000;

AddressSpaceConfig NarrowConfig() {
    AddressSpaceConfig c;
    c.search_start = kLow;
    c.user_maximum = kHigh;
    return c;
}

// The host's access bits of the mapping that holds addr, or -1.
int HostAccess(VAddr addr) {
    for (const Host::MappedRange& m : Host::ReadProcessMappings()) {
        if (addr >= m.start && addr < m.end) {
            return static_cast<int>(m.access);
        }
    }
    return -1;
}

// Whether the host mapping that holds addr is a shared one (a view of a file).
bool HostShared(VAddr addr) {
    for (const Host::MappedRange& m : Host::ReadProcessMappings()) {
        if (addr >= m.start && addr < m.end) {
            return m.shared;
        }
    }
    return false;
}

TEST(FreeHostRanges, GapsAreFilteredAlignedAndCut) {
    struct Case {
        const char* what;
        std::vector<UsedRange> used;
        VAddr start;
        u64 max;
        std::vector<std::pair<VAddr, u64>> expect;
    } cases[] = {
        {"exactly 16 MiB is left to the host",
         {{0x1000000, 0x1000000}, {0x2000000, 0x800000000000}},
         0x1000000, 0x7fffffffffff, {}},
        {"larger than 16 MiB is taken, base up and end down to 64 KiB",
         {{0x1000000, 0x1001000}, {0x3003000, 0x800000000000}},
         0x1000000, 0x7fffffffffff, {{0x1010000, 0x3000000 - 0x1010000}}},
        {"a range past the user maximum is cut at it",
         {{0x800000000000 - 0x1000, 0x800000000000}},
         0x400000, 0x10000000000, {{0x400000, 0x10000000000 - 0x400000}}},
        {"mappings below the start are ignored",
         {{0x0, 0x500000}, {0x3000000, 0x800000000000}},
         0x400000, 0x7fffffffffff, {{0x500000, 0x3000000 - 0x500000}}},
    };
    for (const Case& c : cases) {
        const auto got = FindFreeHostRanges(c.used, c.start, c.max);
        ASSERT_EQ(got.size(), c.expect.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].base, c.expect[i].first) << c.what;
            EXPECT_EQ(got[i].size, c.expect[i].second) << c.what;
        }
    }
}

TEST(AddressSpace, ReservesOnlyFreeRangesAndNeverMovesOverMappings) {
    // Something of the host's already lives in the middle of the range.
    const VAddr taken = 0x200000000;
    ASSERT_EQ(Host::MapPrivateFixed(taken, kMiB, Host::kAccessRead | Host::kAccessWrite), 0);
    std::memset(reinterpret_cast<void*>(taken), 0x5a, 16);
    {
        AddressSpace as{NarrowConfig()};
        const auto regions = as.Regions();
        ASSERT_EQ(regions.size(), 2u);
        EXPECT_EQ(regions[0], (Region{kLow, -1, taken - kLow, PageNoAccess, -1, false}));
        EXPECT_EQ(regions[1], (Region{taken + kMiB, -1, kHigh - taken - kMiB, PageNoAccess, -1, false}));
        EXPECT_EQ(as.SystemManagedBase(), kLow);
        EXPECT_EQ(as.SystemManagedSize(), kSystemReservedBase - kLow);
        EXPECT_EQ(as.UserSize(), kHigh - 0x1000000001);
        EXPECT_EQ(*reinterpret_cast<u8*>(taken), 0x5a);

        // A fixed reservation over a reserved or mapped range is refused, never placed elsewhere.
        EXPECT_EQ(Host::ReserveFixed(kLow, 0x10000), EEXIST);
        EXPECT_EQ(Host::ReserveFixed(taken, 0x10000), EEXIST);
        EXPECT_EQ(*reinterpret_cast<u8*>(taken), 0x5a);
    }
    // The ranges are free again once the instance is gone.
    EXPECT_EQ(HostAccess(kLow), -1);
    Host::ReleaseRange(taken, kMiB);
}

TEST(AddressSpace, NoFreeRangeIsAnError) {
    const VAddr base = 0x300000000;
    ASSERT_EQ(Host::MapPrivateFixed(base, 0x2000000, Host::kAccessRead), 0);
    AddressSpaceConfig c;
    c.search_start = base;
    c.user_maximum = base + 0x2000000;
    EXPECT_THROW(AddressSpace{c}, std::runtime_error);
    Host::ReleaseRange(base, 0x2000000);
}

TEST(AddressSpace, BackingAndGuestAddressShowTheSameBytes) {
    AddressSpace as{NarrowConfig()};
    const VAddr va = 0x180000000;
    const s64 phys = 0x40000;
    as.Map(va, phys, 0x8000, PageReadWrite);
    auto* guest = reinterpret_cast<u8*>(va);
    u8* backing = as.BackingBase() + phys;

    backing[0x10] = 0x11;
    EXPECT_EQ(guest[0x10], 0x11);
    guest[0x4100] = 0x22;
    EXPECT_EQ(backing[0x4100], 0x22);
    EXPECT_EQ(as.BackingAddress(va + 0x4100), backing + 0x4100);

    // A second view of the same physical memory aliases it.
    const VAddr alias = 0x190000000;
    as.Map(alias, phys, 0x4000, PageReadOnly);
    EXPECT_EQ(reinterpret_cast<u8*>(alias)[0x10], 0x11);

    EXPECT_EQ(as.BackingAddress(kBackedLimit + 0x10), nullptr);
    EXPECT_EQ(as.BackingAddress(0x1a0000000), nullptr);
    as.Unmap(va, 0x8000);
    EXPECT_EQ(as.BackingAddress(va), nullptr);
    // The physical memory outlives the view.
    EXPECT_EQ(backing[0x4100], 0x22);
}

TEST(AddressSpace, MapSplitsAndUnmapCoalesces) {
    AddressSpace as{NarrowConfig()};
    const auto initial = as.Regions();
    ASSERT_EQ(initial.size(), 1u);

    const VAddr va = 0x200000000;
    as.Map(va, 0, 0x10000, PageReadWrite);
    auto regions = as.Regions();
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0], (Region{kLow, -1, va - kLow, PageNoAccess, -1, false}));
    EXPECT_EQ(regions[1], (Region{va, 0, 0x10000, PageReadWrite, -1, true}));
    EXPECT_EQ(regions[2], (Region{va + 0x10000, -1, kHigh - va - 0x10000, PageNoAccess, -1, false}));

    // Mapping a whole region splits nothing.
    as.Unmap(va, 0x10000);
    EXPECT_EQ(as.Regions(), initial);
    as.Map(va, -1, 0x10000, PageReadWrite);
    as.Map(va + 0x10000, 0x10000, 0x4000, PageReadWrite);
    EXPECT_EQ(as.Regions().size(), 4u);
    as.Unmap(va, 0x14000);
    EXPECT_EQ(as.Regions(), initial);
    EXPECT_EQ(HostAccess(va), 0);
}

TEST(AddressSpace, UnmappingTheMiddleKeepsHeadAndTailWithTheirProtections) {
    AddressSpace as{NarrowConfig()};
    const VAddr va = 0x200000000;
    const s64 phys = 0x100000;
    const u64 page = 0x4000;
    as.Map(va, phys, 3 * page, PageReadWrite);
    as.BackingBase()[phys] = 1;
    as.BackingBase()[phys + 2 * page] = 3;
    as.Protect(va, page, 1);
    as.Protect(va + 2 * page, page, 5);

    as.Unmap(va + page, page);
    const auto regions = as.Regions();
    ASSERT_EQ(regions.size(), 5u);
    EXPECT_EQ(regions[1], (Region{va, phys, page, PageReadWrite, -1, true}));
    EXPECT_EQ(regions[2], (Region{va + page, -1, page, PageNoAccess, -1, false}));
    EXPECT_EQ(regions[3], (Region{va + 2 * page, phys + 2 * static_cast<s64>(page), page, PageReadWrite, -1, true}));
    EXPECT_EQ(HostAccess(va), int(Host::kAccessRead));
    EXPECT_EQ(HostAccess(va + page), 0);
    EXPECT_EQ(HostAccess(va + 2 * page), int(Host::kAccessRead | Host::kAccessExecute));
    EXPECT_EQ(reinterpret_cast<u8*>(va)[0], 1);
    EXPECT_EQ(reinterpret_cast<u8*>(va + 2 * page)[0], 3);
}

// An unmapped view of the backing stays where it was without access; mapping the same physical
// memory there again gives the access back, anything else mapped over it replaces the whole view.
TEST(AddressSpace, UnmappedViewsStayParkedUntilMappedOver) {
    AddressSpace as{NarrowConfig()};
    const auto initial = as.Regions();
    const VAddr va = 0x200000000;
    const s64 phys = 0x100000;
    const u64 page = 0x4000;
    auto parked = [&as] { return as.ParkedViewsForTest(); };
    auto view = [](VAddr base, s64 p, u64 size) { return Region{base, p, size, PageNoAccess, -1, false}; };

    as.Map(va, phys, 3 * page, PageReadWrite);
    reinterpret_cast<u8*>(va)[2 * page] = 9;
    as.Unmap(va, 3 * page);
    EXPECT_EQ(as.Regions(), initial);
    EXPECT_EQ(parked(), std::vector<Region>{view(va, phys, 3 * page)});
    EXPECT_EQ(HostAccess(va), 0);
    EXPECT_EQ(as.BackingAddress(va), nullptr);

    // The same memory at the same place: the view is taken back with the new protection.
    as.Map(va, phys, 3 * page, PageReadOnly);
    EXPECT_TRUE(parked().empty());
    EXPECT_EQ(HostAccess(va), int(Host::kAccessRead));
    EXPECT_EQ(reinterpret_cast<u8*>(va)[2 * page], 9);
    EXPECT_EQ(as.BackingAddress(va + 2 * page), as.BackingBase() + phys + 2 * page);

    // Unmapping the middle parks it with its own physical offset; the rest stays mapped. Views
    // unmapped next to a parked one that they continue in the backing join it, as the host joins
    // their mappings.
    as.Unmap(va + page, page);
    EXPECT_EQ(parked(), std::vector<Region>{view(va + page, phys + static_cast<s64>(page), page)});
    as.Unmap(va, 3 * page);
    EXPECT_EQ(parked(), std::vector<Region>{view(va, phys, 3 * page)});
    as.Unmap(va, 3 * page);

    // Other physical memory, private memory, or the right memory at another place or size replaces
    // the view it meets: the parts outside the new mapping are plain reservations again.
    struct Case {
        const char* what;
        VAddr at;
        s64 p;
        u64 size;
        std::vector<Region> left;
    } cases[] = {
        {"other memory on the first page", va, 0x200000, page, {}},
        {"private memory across the view's end", va + page, -1, 3 * page, {}},
        {"the right memory at the wrong size", va, phys, 2 * page, {}},
        {"the right memory one page on", va + page, phys + static_cast<s64>(page), page, {}},
        {"next to the view", va + 3 * page, 0x200000, page, {view(va, phys, 3 * page)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        as.Map(va, phys, 3 * page, PageReadWrite);
        as.Unmap(va, page);
        as.Unmap(va + page, page);
        as.Unmap(va + 2 * page, page);
        as.Map(c.at, c.p, c.size, PageReadWrite);
        EXPECT_EQ(parked(), c.left);
        EXPECT_EQ(HostAccess(c.at), int(Host::kAccessRead | Host::kAccessWrite));
        EXPECT_EQ(HostShared(c.at), c.p != -1);
        for (VAddr page_at = va; page_at < va + 3 * page; page_at += page) {
            if (page_at >= c.at && page_at < c.at + c.size) {
                continue;
            }
            EXPECT_EQ(HostAccess(page_at), 0) << std::hex << page_at;
            EXPECT_EQ(HostShared(page_at), !c.left.empty()) << std::hex << page_at;
        }
        as.Unmap(c.at, c.size);
        as.Map(va, -1, 4 * page, PageReadWrite);
        as.Unmap(va, 4 * page);
        EXPECT_TRUE(parked().empty());
        EXPECT_EQ(as.Regions(), initial);
    }

    // Past a few hundred, unmapped views go back to plain reservations.
    for (u64 i = 0; i < 300; ++i) {
        as.Map(va + 2 * i * page, static_cast<s64>(i * page), page, PageReadWrite);
    }
    for (u64 i = 0; i < 300; ++i) {
        as.Unmap(va + 2 * i * page, page);
    }
    EXPECT_EQ(parked().size(), 256u);
    EXPECT_FALSE(HostShared(va + 2 * 299 * page));
    EXPECT_EQ(HostAccess(va + 2 * 299 * page), 0);
    EXPECT_EQ(as.Regions(), initial);
}

// A guest that maps and unmaps one size over and over where other views were parked must find its
// view a host mapping of its own, mapped or parked: one the host had joined with a parked
// neighbour would be split and joined again on every map and unmap.
TEST(AddressSpace, AParkedViewStaysAHostMappingOfItsOwn) {
    AddressSpace as{NarrowConfig()};
    const VAddr va = 0x200000000;
    const s64 phys = 0x100000;
    const u64 page = 0x4000;
    auto mapping_holding = [](VAddr addr) {
        for (const Host::MappedRange& m : Host::ReadProcessMappings()) {
            if (addr >= m.start && addr < m.end) {
                return std::pair<VAddr, VAddr>{m.start, m.end};
            }
        }
        return std::pair<VAddr, VAddr>{0, 0};
    };
    struct Case {
        const char* what;
        std::function<void()> before;
    } cases[] = {
        {"a larger view of the same memory parked there",
         [&] {
             as.Map(va, phys, 16 * page, PageReadWrite);
             as.Unmap(va, 16 * page);
         }},
        {"the view that continues it parked beside it",
         [&] {
             as.Map(va, phys, page, PageReadWrite);
             as.Map(va + page, phys + static_cast<s64>(page), page, PageReadWrite);
             as.Unmap(va + page, page);
             as.Unmap(va, page);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        for (int round = 0; round < 3; ++round) {
            as.Map(va, phys, page, PageReadWrite);
            EXPECT_EQ(mapping_holding(va), std::make_pair(va, va + page));
            as.Unmap(va, page);
            EXPECT_EQ(mapping_holding(va), std::make_pair(va, va + page));
            EXPECT_EQ(as.ParkedViewsForTest(), (std::vector<Region>{Region{va, phys, page, PageNoAccess, -1, false}}));
        }
        EXPECT_EQ(HostAccess(va + page), 0);
        EXPECT_FALSE(HostShared(va + page));
        as.Map(va, -1, 16 * page, PageReadWrite);
        as.Unmap(va, 16 * page);
    }
}

TEST(AddressSpace, PrivateMemoryCanBeUnmappedInPart) {
    // The host keeps each page of a private mapping through a split, so a guest that unmaps part
    // of its stack or code loses only that part.
    AddressSpace as{NarrowConfig()};
    const VAddr va = 0x200000000;
    const u64 page = 0x4000;
    as.Map(va, -1, 3 * page, PageReadWrite);
    auto* bytes = reinterpret_cast<u8*>(va);
    bytes[0] = 1;
    bytes[2 * page] = 3;
    as.Unmap(va + page, page);
    const auto regions = as.Regions();
    ASSERT_EQ(regions.size(), 5u);
    EXPECT_EQ(regions[1], (Region{va, -1, page, PageReadWrite, -1, true}));
    EXPECT_EQ(regions[3], (Region{va + 2 * page, -1, page, PageReadWrite, -1, true}));
    EXPECT_EQ(HostAccess(va + page), 0);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[2 * page], 3);
    as.Unmap(va, 3 * page);
    EXPECT_EQ(as.Regions().size(), 1u);
}

TEST(AddressSpace, ProtectTranslatesPermissionsAndSkipsFreeParts) {
    AddressSpace as{NarrowConfig()};
    const VAddr va = 0x200000000;
    as.Map(va, 0, 0x4000, PageReadWrite);
    as.Map(va + 0x8000, 0x4000, 0x4000, PageReadWrite);
    struct Case {
        u32 perms;
        unsigned access;
    } cases[] = {
        {0, Host::kAccessNone},
        {1, Host::kAccessRead},
        {2, Host::kAccessRead | Host::kAccessWrite},
        {3, Host::kAccessRead | Host::kAccessWrite},
        {4, Host::kAccessExecute},
        {5, Host::kAccessRead | Host::kAccessExecute},
        {7, Host::kAccessRead | Host::kAccessWrite | Host::kAccessExecute},
    };
    for (const Case& c : cases) {
        // The range covers a free gap between the two mappings.
        as.Protect(va, 0xc000, c.perms);
        EXPECT_EQ(HostAccess(va), int(c.access)) << c.perms;
        EXPECT_EQ(HostAccess(va + 0x8000), int(c.access)) << c.perms;
        EXPECT_EQ(HostAccess(va + 0x4000), 0) << c.perms;
    }
}

TEST(AddressSpace, ReadOnlyFileRegionIsACopyAndKeepsTheFilePosition) {
    TestSupport::TempDir dir;
    std::string bytes(0x6000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    const int fd = ::open(dir.Write("data.bin", bytes).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);

    AddressSpace as{NarrowConfig()};
    const VAddr va = 0x200000000;
    // Starts 0x4000 into the file: the 0x2000 bytes there, then zeros past the end.
    EXPECT_EQ(as.Map(va, 0x4000, 0x4000, PageReadOnly, fd), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(va), bytes.data() + 0x4000, 0x2000), 0);
    EXPECT_EQ(reinterpret_cast<u8*>(va)[0x3fff], 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
    EXPECT_EQ(HostAccess(va), int(Host::kAccessRead));
    EXPECT_EQ(as.BackingAddress(va), nullptr);

    // A writable shared view needs a descriptor open for writing: the failure comes back and the
    // range is free again.
    EXPECT_EQ(as.Map(va + 0x10000, 0, 0x4000, PageReadWrite, fd), EACCES);
    EXPECT_FALSE(as.Regions()[2].mapped);
    ::close(fd);
}

TEST(AddressSpaceDeathTest, BrokenBookkeepingIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void(AddressSpace&)> call;
        const char* message;
    } cases[] = {
        {"map over a mapped region",
         [](AddressSpace& as) {
             as.Map(0x200000000, 0, 0x4000, PageReadWrite);
             as.Map(0x200000000, 0x4000, 0x4000, PageReadWrite);
         },
         "Cannot overwrite mapped region"},
        {"map across the end of a reservation",
         [](AddressSpace& as) { as.Map(kHigh - 0x4000, 0, 0x8000, PageReadWrite); }, "Cannot fit region"},
        {"protect below every reservation", [](AddressSpace& as) { as.Protect(kLow - 0x10000, 0x4000, 1); },
         "out of bounds"},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                AddressSpace as{NarrowConfig()};
                c.call(as);
            },
            c.message)
            << c.what;
    }
}

TEST(GuestPageTable, LeavesAreMadeOnFillOnly) {
    AddressSpace as{NarrowConfig()};
    EXPECT_EQ(as.PageTable().LeafCountForTest(), 0u);
    as.Unmap(0x200000000, 0x100000000);
    EXPECT_EQ(as.PageTable().LeafCountForTest(), 0u);
    as.Map(0x200000000, 0, 0x2000000, PageReadWrite);
    EXPECT_EQ(as.PageTable().LeafCountForTest(), 2u);
    as.Unmap(0x200000000, 0x2000000);
    EXPECT_EQ(as.BackingAddress(0x201ffc000), nullptr);
}

// Runs of entries are written two at a time where the entries are 16-byte aligned: runs that
// start or end on either half of a pair, or are one entry long, set and clear exactly their pages.
TEST(GuestPageTable, RunsOfAnyStartAndLengthSetAndClearExactlyTheirPages) {
    constexpr u64 kPage = GuestPageTable::kPageSize;
    constexpr VAddr kBase = 0x300000000;
    constexpr u64 kHost = 0x7f0000000000;
    struct Case {
        u64 first; // page index from kBase
        u64 pages;
        u64 clear_first;
        u64 clear_pages;
    } cases[] = {
        {0, 1, 0, 1},    {1, 1, 1, 1},       {0, 2, 1, 1},       {1, 2, 1, 1},       {1, 3, 2, 1},
        {0, 7, 1, 5},    {3, 1024, 4, 1000}, {1020, 9, 1023, 2}, {1023, 1, 1023, 1},
        // Runs long enough for the wide stores, from each start within four entries, with tails.
        {0, 8, 0, 8},    {1, 8, 2, 6},       {2, 9, 3, 8},       {3, 10, 5, 8},      {5, 13, 6, 11},
    };
    for (const Case& c : cases) {
        GuestPageTable table;
        table.Fill(kBase + c.first * kPage, c.pages, kHost);
        for (u64 p = c.first == 0 ? 0 : c.first - 1; p <= c.first + c.pages; ++p) {
            const bool in = p >= c.first && p < c.first + c.pages;
            u8* const want = in ? reinterpret_cast<u8*>(kHost + (p - c.first) * kPage + 0x10) : nullptr;
            EXPECT_EQ(table.Translate(kBase + p * kPage + 0x10), want) << "fill " << c.first << "+" << c.pages << " page " << p;
        }
        table.Clear(kBase + c.clear_first * kPage, c.clear_pages);
        for (u64 p = c.first; p < c.first + c.pages; ++p) {
            const bool cleared = p >= c.clear_first && p < c.clear_first + c.clear_pages;
            u8* const want = cleared ? nullptr : reinterpret_cast<u8*>(kHost + (p - c.first) * kPage);
            EXPECT_EQ(table.Translate(kBase + p * kPage), want) << "clear " << c.clear_first << "+" << c.clear_pages
                                                                << " page " << p;
        }
    }
}

// Views across the 16 MiB span of a table leaf: every page translates to its own bytes, and an
// unmap across the border clears exactly its pages on both sides.
TEST(GuestPageTable, RangesAcrossLeavesTranslatePageByPage) {
    AddressSpace as{NarrowConfig()};
    constexpr u64 kPage = GuestPageTable::kPageSize;
    const VAddr va = 0x201000000 - 0x10000; // four pages before the border, twelve after
    const s64 phys = 0x100000;
    as.Map(va, phys, 16 * kPage, PageReadWrite);
    const VAddr hole = va + 2 * kPage;
    as.Unmap(hole, 5 * kPage); // two pages before the border, three after
    for (u64 i = 0; i < 16; ++i) {
        const VAddr page = va + i * kPage;
        const bool unmapped = page >= hole && page < hole + 5 * kPage;
        u8* const want = unmapped ? nullptr : as.BackingBase() + phys + i * kPage + 0x123;
        EXPECT_EQ(as.BackingAddress(page + 0x123), want) << i;
    }
    EXPECT_EQ(as.BackingAddress(va - kPage), nullptr);
    EXPECT_EQ(as.BackingAddress(va + 16 * kPage), nullptr);
    as.Unmap(va, 16 * kPage);
    for (u64 i = 0; i < 16; ++i) {
        EXPECT_EQ(as.BackingAddress(va + i * kPage), nullptr) << i;
    }
}

TEST(GuestPageTable, ViewsOffTheGuestPageGridTranslateOnlyWholePages) {
    AddressSpace as{NarrowConfig()};
    const s64 phys = 0x80000;
    u8* const backing = as.BackingBase() + phys;
    // A 16 KiB page that was backed before must not keep its old entry when a view covers only
    // part of it.
    as.Map(0x200000000, 0x200000, 0x20000, PageReadWrite);
    as.Unmap(0x200000000, 0x20000);
    struct Case {
        VAddr va;
        u64 size;
        struct Probe {
            u64 offset; // from va
            bool backed;
        } probes[4];
    } cases[] = {
        // Aligned start, 4 KiB-rounded end: the last, partial page has no entry.
        {0x200000000, 0x9000, {{0, true}, {0x7ffc, true}, {0x8000, false}, {0x8ffc, false}}},
        // 4 KiB-aligned start: the partial pages at both ends have none; whole pages in between
        // translate to their own bytes.
        {0x200001000, 0xd000, {{0, false}, {0x2ffc, false}, {0x3000, true}, {0x6ffc, true}}},
        {0x200003000, 0x8000, {{0, false}, {0x1000, true}, {0x4ffc, true}, {0x5000, false}}},
    };
    for (const Case& c : cases) {
        as.Map(c.va, phys, c.size, PageReadWrite);
        for (const auto& p : c.probes) {
            u8* const host = as.BackingAddress(c.va + p.offset);
            EXPECT_EQ(host, p.backed ? backing + p.offset : nullptr) << std::hex << c.va << " +" << p.offset;
            // Whatever the table says, the view itself shows the right bytes.
            backing[p.offset] = static_cast<u8>(p.offset >> 4);
            EXPECT_EQ(reinterpret_cast<u8*>(c.va)[p.offset], static_cast<u8>(p.offset >> 4));
        }
        as.Unmap(c.va, c.size);
        EXPECT_EQ(as.BackingAddress(c.va + c.probes[2].offset), nullptr);
    }
}

} // namespace
