/*
 * Exercises the guest memory manager through its public calls and compares return codes, area maps
 * and byte contents with exact expected values. The tests share one fixture that builds a fresh
 * manager, sets up its regions and attaches a recording observer, so the order of notifications
 * can be checked along with the resulting areas. Addresses are mostly fixed, in the range starting
 * at 0x300000000, and many tests read or write the mapped guest memory directly through host
 * pointers. A derived fixture adds file mappings by installing a lookup that turns small guest
 * descriptor numbers into host files.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/log_capture.h"
#include "support/memory_recorder.h"
#include "host/virtual_memory.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/core/memory/file_mapping.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/memory/memory_observer.h"
#include "support/temp_dir.h"

// These tests reserve the guest address space; they cannot run under AddressSanitizer.

namespace {

using namespace Core;

// The trailing underscore keeps these names apart from the errno macros of the C library, which
// the preprocessor would otherwise replace with plain numbers.
constexpr s32 ENOENT_ = Libraries::Kernel::ORBIS_KERNEL_ERROR_ENOENT;
constexpr s32 EBADF_ = Libraries::Kernel::ORBIS_KERNEL_ERROR_EBADF;
constexpr s32 ENOMEM_ = Libraries::Kernel::ORBIS_KERNEL_ERROR_ENOMEM;
constexpr s32 EACCES_ = Libraries::Kernel::ORBIS_KERNEL_ERROR_EACCES;
constexpr s32 EBUSY_ = Libraries::Kernel::ORBIS_KERNEL_ERROR_EBUSY;
constexpr s32 EINVAL_ = Libraries::Kernel::ORBIS_KERNEL_ERROR_EINVAL;
// The guest page, 16 KiB. Sizes and addresses in the tests are multiples of it unless rounding is
// the thing being tested.
constexpr u64 kPage = 0x4000;

using Note = TestSupport::MemoryNote;
using RecordingObserver = TestSupport::MemoryRecorder;

class Memory : public ::testing::Test {
protected:
    // The old manager is destroyed before the new one is built. A plain assignment would construct
    // the second while the first still held the guest address range. Region set-up is left to the
    // caller, so a manager fresh from here still has its initial direct and flexible sizes.
    void Make(MemoryConfig c = {}) {
        m.reset();
        m = std::make_unique<MemoryManager>(c);
        m->SetObserver(&obs);
    }
    // With these arguments the direct map ends at 0x128000000, which is the limit the allocation
    // and query tests run against, and the flexible total is 0x1c000000.
    void SetUp() override {
        MemoryConfig c;
        c.compiled_sdk_version = 0x5000000;
        Make(c);
        m->SetupMemoryRegions(0x20000000, true, true);
    }
    // Maps at a fixed address without NoOverwrite, so whatever already lies in the range is
    // replaced. A failure is recorded but does not stop the test, because gtest's fatal assertions
    // cannot be used in a function that returns a value.
    VAddr Map(VAddr addr, u64 size, VMAType type, MemoryProt prot = MemoryProt::CpuReadWrite, s64 phys = -1,
              std::string_view name = "anon") {
        VAddr out = 0;
        EXPECT_EQ(m->MapMemory(&out, addr, size, prot, MemoryMapFlags::Fixed, type, name, false, phys), 0);
        return out;
    }
    // Finds the area holding an address, with the end exclusive. The pointer leads into the
    // `areas` snapshot, which the next call replaces: use it before calling again, and fetch it
    // anew after any change to the mappings. Returns null when no area covers the address, which
    // differs from an area that exists and is free.
    const VirtualMemoryArea* AreaAt(VAddr addr) {
        areas = m->AreasForTest();
        for (const auto& a : areas) {
            if (addr >= a.base && addr < a.End()) {
                return &a;
            }
        }
        return nullptr;
    }
    std::size_t AreaCount() { return m->AreasForTest().size(); }

    // Declared before the manager, so it is destroyed after it: notifications sent while the
    // manager is torn down still reach a live observer.
    RecordingObserver obs;
    std::unique_ptr<MemoryManager> m;
    std::vector<VirtualMemoryArea> areas;
};

using TestSupport::CaptureLog;

TEST(MemorySetup, RegionSizesAndConfigurationLine) {
    // The flexible total is the declared size less 0x4000000, so 0x20000000 gives 0x1c000000. The
    // direct total loses the full declared size: in the last row 0x148000000 plus 0x10000000 of
    // extra memory less 0x30000000 is 0x128000000, even though the flexible side, 0x2c000000 after
    // its deduction, is cut to 0x20000000.
    struct Case {
        bool neo, devkit;
        s32 extra_dmem;
        u64 flexible;
        bool ext1, ext2;
        u64 direct, total_flexible;
    } cases[] = {
        {false, false, 0, 0x20000000, false, false, 0x120000000, 0x1c000000},
        {false, false, 0, 0x20000000, false, true, 0x128000000, 0x1c000000},
        {true, false, 0, 0x20000000, true, true, 0x150000000, 0x1c000000},
        {true, true, 0, 0x20000000, false, false, 0x1f0000000 - 0x10000000 - 0x20000000, 0x1c000000},
        // A declared flexible size beyond the flexible area is cut to the area.
        {false, false, 256, 0x30000000, true, true, 0x148000000 + 0x10000000 - 0x30000000, 0x20000000},
    };
    for (const Case& c : cases) {
        MemoryConfig cfg;
        cfg.neo_mode = c.neo;
        cfg.devkit_mode = c.devkit;
        // Counted in MiB: 256 becomes 0x10000000 and moves the start of the flexible area from
        // 0x1f0000000 to 0x200000000.
        cfg.extra_dmem_mb = c.extra_dmem;
        auto mm = std::make_unique<MemoryManager>(cfg);
        // The flexible area sits behind the initial direct range whatever the later total.
        EXPECT_EQ(mm->FlexibleAreasForTest().front().base, 0x1f0000000 + u64(c.extra_dmem) * 0x100000);
        const std::string log = CaptureLog([&] { mm->SetupMemoryRegions(c.flexible, c.ext1, c.ext2); });
        EXPECT_EQ(mm->TotalDirectSize(), c.direct);
        EXPECT_EQ(mm->TotalFlexibleSize(), c.total_flexible);
        EXPECT_NE(log.find(fmt::format("Configured memory regions: flexible size = {:#x}, direct size = {:#x}",
                                       c.total_flexible, c.direct)),
                  std::string::npos)
            << log;
        // The table of direct areas has to be cut along with the reported total, otherwise
        // allocations could still be placed past it.
        EXPECT_EQ(mm->DirectAreasForTest().back().End(), c.direct);
    }
}

TEST(MemorySetupDeathTest, SizesThatCannotBeMadeAreFatal) {
    // The threadsafe style runs the test binary again for the child, so the statement executes in
    // a new process and not in a plain fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 0x1000000 bytes of flexible memory are in use, while a declared 0x4800000 leaves only
    // 0x800000 after the 0x4000000 deduction. The pool cannot shrink below what is already mapped.
    EXPECT_DEATH(
        {
            MemoryManager mm{MemoryConfig{}};
            VAddr out = 0;
            mm.MapMemory(&out, 0, 0x1000000, MemoryProt::CpuRead, MemoryMapFlags::NoFlags, VMAType::Flexible);
            mm.SetupMemoryRegions(0x4000000 + 0x800000, true, true);
        },
        "Unable to shrink flexible memory size");
    // The first set-up leaves 0x128000000 of direct memory. Declaring 0x10000000 less as flexible
    // would ask for 0x138000000, which is more than the map still has.
    EXPECT_DEATH(
        {
            MemoryManager mm{MemoryConfig{}};
            mm.SetupMemoryRegions(0x20000000, true, true);
            // A second set-up may only shrink the direct range, never grow it.
            mm.SetupMemoryRegions(0x10000000, true, true);
        },
        "Unable to shrink dmem map");
}

// Even without region set-up the area map already covers the reserved address ranges, with nothing
// in them but free areas.
TEST(MemorySetup, AreaMapStartsWithTheReservedRanges) {
    MemoryManager mm{MemoryConfig{}};
    const auto areas = mm.AreasForTest();
    ASSERT_FALSE(areas.empty());
    for (const auto& a : areas) {
        EXPECT_EQ(a.type, VMAType::Free);
    }
    EXPECT_EQ(areas.front().base, mm.GetAddressSpace().SystemManagedBase());
    EXPECT_LE(areas.back().End(), kDefaultUserMaximum);
}

// The steps share one map, so their order matters. After three of them 0 to 0x8000 and 0x10000 to
// 0x14000 are taken. The fourth starts at 0x8000 and needs a multiple of 0x6000, which is 0xc000,
// and it just fits in front of 0x10000. Rounding with a bit mask would have given 0x8000, which is
// no multiple. Offset 0 is a valid result, so failure is told by -1.
TEST_F(Memory, DirectAllocationTable) {
    struct Step {
        PAddr start, end;
        u64 size, align;
        s64 expect;
    } steps[] = {
        {0, 0x1000000, 0x4000, 0, 0},                       // alignment 0 is 16 KiB
        {0, 0x1000000, 0x4000, 0x10000, 0x10000},           // first fit, aligned
        {0x2000, 0x1000000, 0x4000, 0, 0x4000},             // starts inside an allocated area
        {0, 0x1000000, 0x4000, 0x6000, 0xc000},             // any alignment, by division
        {0x20000, 0x28000, 0x10000, 0, -1},                 // aligned end passes the search end
        {0, ~0ull, 0x200000000, 0, -1},                     // more than there is
        {0x128000000, ~0ull, 0x4000, 0, -1},                // search starts beyond the map
        {0, 0x1000000, 0, 0, -1},                           // nothing to allocate
    };
    for (const Step& s : steps) {
        EXPECT_EQ(m->AllocateDirectMemory(s.start, s.end, s.size, s.align, 1), s.expect)
            << std::hex << s.start << " " << s.size << " " << s.align;
    }
}

TEST_F(Memory, DirectReleaseAndQuery) {
    ASSERT_EQ(m->AllocateDirectMemory(0, ~0ull, 0x8000, 0, 3), 0);
    ASSERT_EQ(m->AllocateDirectMemory(0, ~0ull, 0x8000, 0, 3), 0x8000);
    // Two adjacent allocations of one type are one area.
    EXPECT_EQ(m->DirectAreasForTest().size(), 2u);
    // Starting the search at 0x20000 leaves a hole from 0x10000 to 0x20000, which the queries and
    // the checked release below depend on.
    ASSERT_EQ(m->AllocateDirectMemory(0x20000, ~0ull, 0x4000, 0, 5), 0x20000);

    OrbisQueryInfo q{};
    // With `next` set, a query at a free address moves on to the following allocated area, so
    // 0x10000 finds 0x20000. From 0x24000 there is nothing further to find, and 0x128000000 is the
    // end of the map itself.
    struct QCase {
        PAddr addr;
        bool next;
        s32 result;
        PAddr start, end;
        s32 type;
    } queries[] = {
        {0x4000, false, 0, 0, 0x10000, 3},
        {0x10000, false, EACCES_, 0, 0, 0},
        {0x10000, true, 0, 0x20000, 0x24000, 5},
        {0x24000, true, EACCES_, 0, 0, 0},
        {0x128000000, false, EACCES_, 0, 0, 0},
    };
    for (const QCase& c : queries) {
        // Cleared before each query, so a result left over from the previous one cannot satisfy
        // the checks.
        q = {};
        EXPECT_EQ(m->DirectMemoryQuery(c.addr, c.next, &q), c.result) << std::hex << c.addr;
        if (c.result == 0) {
            EXPECT_EQ(q.start, c.start);
            EXPECT_EQ(q.end, c.end);
            EXPECT_EQ(q.memory_type, c.type);
        }
    }
    s32 type = 0;
    PAddr s = 0, e = 0;
    // The type call reports a free address with a different error than the query above: ENOENT
    // here, EACCES there.
    EXPECT_EQ(m->GetDirectMemoryType(0x10000, &type, &s, &e), ENOENT_);
    EXPECT_EQ(m->GetDirectMemoryType(0x20000, &type, &s, &e), 0);
    EXPECT_EQ(type, 5);

    const auto before = m->DirectAreasForTest();
    // A checked release over a hole fails and changes nothing.
    EXPECT_EQ(m->ReleaseDirectMemory(0, 0x24000, true), ENOENT_);
    EXPECT_EQ(m->DirectAreasForTest(), before);
    // The range begins in the last page of the map and runs 0x4000 past its end, which a checked
    // release refuses just like a hole.
    EXPECT_EQ(m->ReleaseDirectMemory(0x128000000 - 0x4000, 0x8000, true), ENOENT_);
    // Releasing one half splits the merged area again.
    EXPECT_EQ(m->ReleaseDirectMemory(0x8000, 0x8000, true), 0);
    EXPECT_EQ(m->DirectAreasForTest()[0], (PhysicalMemoryArea{0, 0x8000, 3, PhysAllocated}));
    // Unchecked: the allocated parts inside the range, nothing beyond its end.
    EXPECT_EQ(m->ReleaseDirectMemory(0, 0x22000, false), 0);
    const auto after = m->DirectAreasForTest();
    // A free area up to 0x22000, the remaining 0x2000 bytes of the type 5 allocation and the free
    // rest. The pieces just released have joined the old hole, so the count would be higher if
    // freed neighbours were left apart.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1], (PhysicalMemoryArea{0x22000, 0x2000, 5, PhysAllocated}));
}

// Direct memory can be mapped at several addresses, so releasing it has to find each of them. The
// second mapping starts 0x8000 into the allocation and is found through its physical range, not
// through its address. The 'B' notes for both mappings come before the first 'K' note.
TEST_F(Memory, ReleasingMappedDirectMemoryUnmapsEveryMapping) {
    const s64 phys = m->AllocateDirectMemory(0, ~0ull, 0x10000, 0, 0);
    Map(0x300000000, 0x10000, VMAType::Direct, MemoryProt::CpuReadWrite, phys);
    Map(0x310000000, 0x4000, VMAType::Direct, MemoryProt::CpuReadWrite, phys + 0x8000);
    obs.notes.clear();
    // Per-call lines, written at the debug level.
    const std::string log = CaptureLog([&] { EXPECT_EQ(m->ReleaseDirectMemory(0, 0x10000, true), 0); },
                                       Common::Log::Level::Debug);
    EXPECT_NE(log.find("Unmapping direct mapping 0x300000000 with size 0x10000"), std::string::npos);
    EXPECT_NE(log.find("Unmapping direct mapping 0x310000000 with size 0x4000"), std::string::npos);
    const std::vector<Note> expect{{'B', 0x300000000, 0x10000}, {'B', 0x310000000, 0x4000},
                                   {'K', 0x300000000, 0x10000}, {'K', 0x310000000, 0x4000}};
    EXPECT_EQ(obs.notes, expect);
    // The guest range is free again, and the single direct area left shows that the physical side
    // has merged back too.
    EXPECT_TRUE(AreaAt(0x300000000)->IsFree());
    EXPECT_EQ(m->DirectAreasForTest().size(), 1u);
}

// The new range covers the second half of the Flexible mapping and the first half of the Code
// mapping. The old contents get one 'B' note for the whole range, then one 'K' note for each area
// replaced, and only after these come the notes of the new mapping. An observer that keeps state
// by address relies on that order, since the new mapping reuses the same addresses.
TEST_F(Memory, FixedMapOverMappedRangeNotifiesInOrder) {
    const VAddr a = 0x300000000;
    Map(a, 0x8000, VMAType::Flexible);
    Map(a + 0x8000, 0x8000, VMAType::Code, MemoryProt::CpuRead);
    obs.notes.clear();
    Map(a + 0x4000, 0x8000, VMAType::Stack);
    const std::vector<Note> expect{{'B', a + 0x4000, 0x8000}, {'K', a + 0x4000, 0x4000},
                                   {'K', a + 0x8000, 0x4000}, {'K', a + 0x4000, 0x8000},
                                   {'M', a + 0x4000, 0x8000}};
    EXPECT_EQ(obs.notes, expect);
    EXPECT_EQ(AreaAt(a)->type, VMAType::Flexible);
    EXPECT_EQ(AreaAt(a)->size, 0x4000u);
    EXPECT_EQ(AreaAt(a + 0x4000)->type, VMAType::Stack);
    EXPECT_EQ(AreaAt(a + 0xc000)->type, VMAType::Code);
    // Half of the 0x8000 bytes of flexible memory went back to the pool when they were replaced.
    // The Stack and Code areas do not count towards it.
    EXPECT_EQ(m->FlexibleUsed(), 0x4000u);
}

TEST_F(Memory, MapMiddleOfFreeAreaSplitsAndUnmapCoalesces) {
    const auto initial = m->AreasForTest();
    VAddr out = 0;
    ASSERT_EQ(m->MapMemory(&out, 0, 0x10000, MemoryProt::CpuReadWrite, MemoryMapFlags::NoFlags, VMAType::Flexible), 0);
    EXPECT_EQ(out, kDefaultMapBase);
    // One free area has become three: the free part before, the mapping, and the free part after.
    EXPECT_EQ(AreaCount(), initial.size() + 2);
    // Unaligned: address rounded down, size up, each on its own.
    EXPECT_EQ(m->UnmapMemory(out + 0x4100, 0x3f00), 0);
    // 0x4100 went down to 0x4000 and the size 0x3f00 up to 0x4000, so just the second page was
    // freed and its neighbours kept their sizes.
    EXPECT_EQ(AreaAt(out)->size, 0x4000u);
    EXPECT_TRUE(AreaAt(out + 0x4000)->IsFree());
    EXPECT_EQ(AreaAt(out + 0x8000)->size, 0x8000u);
    EXPECT_EQ(m->UnmapMemory(out, 0x4000), 0);
    EXPECT_EQ(m->UnmapMemory(out + 0x8000, 0x8000), 0);
    // Comparing with the whole initial map, not only the count, shows that the free areas joined
    // into exactly the area that was there before.
    EXPECT_EQ(m->AreasForTest(), initial);
    EXPECT_EQ(m->FlexibleUsed(), 0u);
}

// The unmapped first page leaves a gap of 0x4000 in the pool in front of the second mapping's
// memory. A request for 0x8000 does not fit in it, so it takes the gap and goes on behind the
// second mapping, and one guest area ends up with two physical pieces.
TEST_F(Memory, FlexibleMemoryPiecesAndZeroing) {
    const VAddr a = 0x300000000;
    Map(a, 0x4000, VMAType::Flexible);
    Map(a + 0x10000, 0x4000, VMAType::Flexible);
    std::memset(reinterpret_cast<void*>(a), 0x77, 0x4000);
    ASSERT_EQ(m->UnmapMemory(a, 0x4000), 0);
    obs.notes.clear();
    // The freed piece and the one after the second mapping: two pieces, two notifications.
    const VAddr b = 0x320000000;
    Map(b, 0x8000, VMAType::Flexible);
    const auto* area = AreaAt(b);
    ASSERT_EQ(area->phys_areas.size(), 2u);
    EXPECT_EQ(std::count_if(obs.notes.begin(), obs.notes.end(), [](const Note& n) { return n.kind == 'K'; }), 2);
    // The reused physical memory reads as zeros.
    const auto* p = reinterpret_cast<const u8*>(b);
    EXPECT_TRUE(std::all_of(p, p + 0x4000, [](u8 v) { return v == 0; }));
    // 0x4000 for the mapping that stayed plus 0x8000 for the new one.
    EXPECT_EQ(m->FlexibleUsed(), 0xc000u);

    // The budget is checked before anything changes.
    VAddr out = 0;
    // One page more than the pool has left.
    EXPECT_EQ(m->MapMemory(&out, 0, m->AvailableFlexibleSize() + kPage, MemoryProt::CpuRead, MemoryMapFlags::NoFlags,
                           VMAType::Flexible),
              EINVAL_);
}

// Mapped again at the same place, freed flexible memory takes the view it left back and still
// reads as zeros, whether the guest wrote it or not; unmapped, it cannot be reached.
TEST_F(Memory, FlexibleMemoryMappedAgainInPlaceReadsZeros) {
    // Runs with a single page and with 1 MiB, each both written and untouched. Every round ends
    // with an unmap, so the next one starts from a free range.
    const VAddr a = 0x300000000;
    for (const u64 size : {kPage, u64{0x100000}}) {
        for (const bool written : {true, false}) {
            SCOPED_TRACE(testing::Message() << size << (written ? " written" : " untouched"));
            Map(a, size, VMAType::Flexible);
            const PAddr phys = AreaAt(a)->phys_areas.begin()->second.base;
            if (written) {
                std::memset(reinterpret_cast<void*>(a), 0x77, size);
            }
            ASSERT_EQ(m->UnmapMemory(a, size), 0);
            // After the unmap neither the manager's backing lookup nor a guarded host read may
            // reach the old contents. The read reports failure instead of faulting.
            EXPECT_EQ(m->GetAddressSpace().BackingAddress(a), nullptr);
            u8 byte = 0;
            EXPECT_FALSE(Host::CopyReadable(reinterpret_cast<const void*>(a), &byte, 1));
            Map(a, size, VMAType::Flexible);
            // Has to hold for the next check to mean anything: different physical memory could
            // read as zeros without the old contents ever having been cleared.
            ASSERT_EQ(AreaAt(a)->phys_areas.begin()->second.base, phys) << "the same memory, so its view is reused";
            const auto* p = reinterpret_cast<const u8*>(a);
            EXPECT_TRUE(std::all_of(p, p + size, [](u8 v) { return v == 0; }));
            ASSERT_EQ(m->UnmapMemory(a, size), 0);
        }
    }
}

// Neighbouring mappings whose physical memory continues each other keep one piece, and
// unmapping part of it frees exactly that part.
TEST_F(Memory, MergedAreasJoinContinuousPieces) {
    const VAddr a = 0x300000000;
    Map(a, 0x4000, VMAType::Flexible);
    Map(a + 0x4000, 0x8000, VMAType::Flexible);
    const auto* area = AreaAt(a);
    ASSERT_EQ(area->size, 0xc000u);
    ASSERT_EQ(area->phys_areas.size(), 1u);
    const PhysicalMemoryArea piece = area->phys_areas.begin()->second;
    EXPECT_EQ(piece.size, 0xc000u);
    // Cutting off the front must move the start of the piece forward by the same 0x4000. Had it
    // kept its old base, a later unmap would free the wrong physical memory.
    ASSERT_EQ(m->UnmapMemory(a, 0x4000), 0);
    area = AreaAt(a + 0x4000);
    ASSERT_EQ(area->phys_areas.size(), 1u);
    EXPECT_EQ(area->phys_areas.begin()->second.base, piece.base + 0x4000);
    EXPECT_EQ(area->phys_areas.begin()->second.size, 0x8000u);
    EXPECT_EQ(m->FlexibleUsed(), 0x8000u);

    const s64 phys = m->AllocateDirectMemory(0, ~0ull, 0x10000, 0, 0);
    const VAddr d = 0x310000000;
    Map(d, 0x8000, VMAType::Direct, MemoryProt::CpuReadWrite, phys);
    Map(d + 0x8000, 0x8000, VMAType::Direct, MemoryProt::CpuReadWrite, phys + 0x8000);
    area = AreaAt(d);
    ASSERT_EQ(area->size, 0x10000u);
    ASSERT_EQ(area->phys_areas.size(), 1u);
    EXPECT_EQ(area->phys_areas.begin()->second.base, static_cast<PAddr>(phys));
    // Takes the middle out, from 0x4000 to 0xc000. The front keeps the first 0x4000 bytes, and the
    // back becomes an area whose piece starts 0xc000 into the allocation.
    ASSERT_EQ(m->UnmapMemory(d + 0x4000, 0x8000), 0);
    EXPECT_EQ(AreaAt(d)->phys_areas.begin()->second.size, 0x4000u);
    EXPECT_EQ(AreaAt(d + 0xc000)->phys_areas.begin()->second.base, static_cast<PAddr>(phys) + 0xc000);
}

TEST_F(Memory, DirectAliasingAndMergeBySdkVersion) {
    const s64 phys = m->AllocateDirectMemory(0, ~0ull, 0x8000, 0, 0);
    VAddr out = 0;
    Map(0x300000000, 0x8000, VMAType::Direct, MemoryProt::CpuReadWrite, phys);
    // The two calls differ only in the flag before the physical offset. When it is set, memory
    // that is already mapped elsewhere is refused; when it is clear, a second view is made.
    EXPECT_EQ(m->MapMemory(&out, 0, 0x8000, MemoryProt::CpuRead, MemoryMapFlags::NoFlags, VMAType::Direct, "anon",
                           true, phys),
              EBUSY_);
    EXPECT_EQ(m->MapMemory(&out, 0, 0x8000, MemoryProt::CpuRead, MemoryMapFlags::NoFlags, VMAType::Direct, "anon",
                           false, phys),
              0);
    *reinterpret_cast<u32*>(0x300000000) = 0xabcd;
    // A write through the first mapping is read through the second, so both show the same physical
    // memory.
    EXPECT_EQ(*reinterpret_cast<u32*>(out), 0xabcdu);

    // Two adjacent mappings with continuous physical memory merge from compiled SDK version
    // 0x2000000 on. One version below, they stay two areas of 0x4000. Each turn builds its own
    // manager, so the same addresses are free again.
    for (const u32 sdk : {0x2000000u, 0x1ffffffu}) {
        MemoryConfig c;
        c.compiled_sdk_version = sdk;
        Make(c);
        const s64 p = m->AllocateDirectMemory(0, ~0ull, 0x8000, 0, 0);
        Map(0x300000000, 0x4000, VMAType::Direct, MemoryProt::CpuReadWrite, p);
        Map(0x300004000, 0x4000, VMAType::Direct, MemoryProt::CpuReadWrite, p + 0x4000);
        EXPECT_EQ(AreaAt(0x300000000)->size, sdk >= 0x2000000 ? 0x8000u : 0x4000u) << std::hex << sdk;
    }
}

// After the first change the physical range is split at 0x4000, the second gives both halves type
// 6, and the third splits it again. Mapping `a` still holds a single piece across that border, so
// unmapping and releasing must walk over all physical areas below a piece and not expect a
// one-to-one match.
TEST_F(Memory, MemoryTypeChangesInsideMappingsKeepUnmapAndReleaseWorking) {
    const s64 phys = m->AllocateDirectMemory(0, ~0ull, 0x8000, 0, 0);
    const VAddr a = Map(0x300000000, 0x8000, VMAType::Direct, MemoryProt::CpuReadWrite, phys);
    const VAddr b = Map(0x310000000, 0x4000, VMAType::Direct, MemoryProt::CpuReadWrite, phys + 0x4000);
    // Each change splits the physical areas under the other mapping's single piece.
    EXPECT_EQ(m->SetDirectMemoryType(b, 0x4000, 5), 0);
    EXPECT_EQ(m->SetDirectMemoryType(a, 0x8000, 6), 0);
    EXPECT_EQ(m->SetDirectMemoryType(a, 0x4000, 7), 0);
    EXPECT_EQ(m->UnmapMemory(a, 0x8000), 0);
    EXPECT_EQ(m->ReleaseDirectMemory(static_cast<PAddr>(phys), 0x8000, true), 0);
    // The release also removed the second mapping, which had never been unmapped by itself.
    EXPECT_TRUE(AreaAt(b)->IsFree());
    EXPECT_EQ(m->DirectAreasForTest().size(), 1u);
}

TEST_F(Memory, ReadersSeeWholeAreasWhileMappingsChange) {
    // Without an observer the rounds below record no notes.
    m->SetObserver(nullptr);
    const VAddr a = 0x300000000;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value, because the loop changes it while the threads are
        // already running.
        readers.emplace_back([&, i] {
            bool counted = false;
            while (!stop.load()) {
                VAddr s = 0, e = 0;
                VMAType type{};
                u32 host = 0;
                // Each reader watches one of the four pages that are being remapped. The address
                // always lies in some area, free or mapped, so a lookup that fails or returns a
                // range without the address has seen the map halfway through a change.
                const VAddr probe = a + 0x4000 * static_cast<u64>(i);
                if (!m->LookupArea(probe, &s, &e, &type, &host) || probe < s || probe >= e) {
                    torn.fetch_add(1);
                }
                // Counted once, after a complete lookup, so the count shows readers that are
                // really running and not just threads that were created.
                if (!counted) {
                    counted = true;
                    started.fetch_add(1);
                }
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits until the four readers are at work, so that the changes do overlap with lookups. The
    // deadline keeps a stuck reader from hanging the wait; the count checked at the end then
    // fails.
    while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    for (int round = 0; round < 300; ++round) {
        // Each round takes the range from free to one area, then to three because the second page
        // gets its own protection, and back to free.
        Map(a, 0x10000, VMAType::Flexible);
        ASSERT_EQ(m->Protect(a + 0x4000, 0x4000, MemoryProt::CpuRead), 0);
        ASSERT_EQ(m->UnmapMemory(a, 0x10000), 0);
    }
    stop.store(true);
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(Memory, ReservedAreasHaveNoHostSide) {
    VAddr out = 0;
    ASSERT_EQ(m->MapMemory(&out, 0x300000000, 0x10000, MemoryProt::NoAccess, MemoryMapFlags::Fixed,
                           VMAType::Reserved),
              0);
    OrbisVirtualQueryInfo info{};
    // A reserved area is found by the query like a mapped one, but has no access and lacks the
    // 0x10 bit that marks committed memory.
    ASSERT_EQ(m->VirtualQuery(out, 0, &info), 0);
    EXPECT_EQ(info.protection, 0);
    EXPECT_EQ(info.flags & 0x10, 0);
    obs.notes.clear();
    EXPECT_EQ(m->UnmapMemory(out, 0x10000), 0);
    // There is only the 'B' note: no host pages stood behind the area, so no 'K' note follows it.
    const std::vector<Note> expect{{'B', out, 0x10000}};
    EXPECT_EQ(obs.notes, expect);
}

TEST_F(Memory, GuestRangesOutsideTheAreaMapAreRefused) {
    VAddr out = 0;
    VAddr s = 0, e = 0;
    // The first address past the last area. The cases use it to build ranges that touch or cross
    // the upper end.
    const VAddr top = m->AreasForTest().back().End();
    // The calls are stored and run later in the loop, one after another on the same map. Wrapping
    // is what several of them are about: 0xffffffffffffc000 plus 0x8000 ends at 0x4000, which
    // looks like a small, harmless end unless the overflow is checked, and ~0 rounded up to whole
    // pages becomes 0.
    struct Case {
        const char* what;
        std::function<s32()> call;
        s32 expect;
    } cases[] = {
        {"map of size 0", [&] { return m->MapMemory(&out, 0, 0, MemoryProt::CpuRead, MemoryMapFlags::NoFlags, VMAType::Flexible); }, EINVAL_},
        {"physical offset plus size wraps",
         [&] { return m->MapMemory(&out, 0, 0x8000, MemoryProt::CpuRead, MemoryMapFlags::NoFlags, VMAType::Direct, "anon", false, 0x7fffffffffffc000); }, ENOMEM_},
        {"fixed map below the area map",
         [&] { return m->MapMemory(&out, 0x10000, 0x4000, MemoryProt::CpuRead, MemoryMapFlags::Fixed, VMAType::Code); }, ENOMEM_},
        {"fixed map past the top",
         [&] { return m->MapMemory(&out, top - 0x4000, 0x8000, MemoryProt::CpuRead, MemoryMapFlags::Fixed, VMAType::Code); }, ENOMEM_},
        {"fixed map that wraps",
         [&] { return m->MapMemory(&out, 0xffffffffffffc000, 0x8000, MemoryProt::CpuRead, MemoryMapFlags::Fixed, VMAType::Code); }, ENOMEM_},
        {"unmap whose rounded size wraps", [&] { return m->UnmapMemory(0x300000000, ~0ull); }, EINVAL_},
        {"unmap outside", [&] { return m->UnmapMemory(top, 0x4000); }, EINVAL_},
        {"protect outside", [&] { return m->Protect(0x1000, 0x4000, MemoryProt::CpuRead); }, EINVAL_},
        {"protect that wraps", [&] { return m->Protect(0x300000000, ~0ull - 0x1000, MemoryProt::CpuRead); }, EINVAL_},
        {"name that wraps", [&] { return m->NameVirtualRange(0x300000000, ~0ull, "x"); }, EINVAL_},
        {"stack test outside", [&] { return m->IsStack(top + 0x4000, &s, &e); }, EINVAL_},
        {"memory type outside", [&] { return m->SetDirectMemoryType(top, 0x4000, 1); }, EINVAL_},
    };
    const auto before = m->AreasForTest();
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expect) << c.what;
    }
    // A refused call must not have split, renamed or mapped anything on its way to the error.
    EXPECT_EQ(m->AreasForTest(), before);
    EXPECT_FALSE(m->TryWriteBacking(top, "x", 1));
}

TEST_F(Memory, AddressesBetweenReservedRangesBelongToNoArea) {
    // Host memory in the middle of the guest range splits the area map in two.
    m.reset();
    const VAddr hole = 0x5000000000;
    const u64 hole_size = 0x100000;
    // Taken while no manager exists, since a manager would already have reserved this range for
    // itself. The one built next has to work around it.
    ASSERT_EQ(Host::ReserveFixed(hole, hole_size), 0);
    MemoryConfig c;
    c.compiled_sdk_version = 0x5000000;
    Make(c);
    // Null, not a free area: the area map simply has no entry for the hole.
    ASSERT_FALSE(AreaAt(hole));
    const VAddr before = Map(hole - kPage, kPage, VMAType::Stack);
    // Two pages are left free between the hole and this mapping, so asking for the next area has
    // to pass over a free area as well.
    const VAddr after = Map(hole + hole_size + 2 * kPage, kPage, VMAType::Code);
    const VAddr in_hole = hole + 0x10;

    VAddr s = 0, e = 0;
    s32 prot = 0;
    EXPECT_EQ(m->QueryProtection(in_hole, &s, &e, &prot), EACCES_);
    EXPECT_EQ(m->IsStack(in_hole, &s, &e), EINVAL_);
    VMAType type{};
    u32 host = 0;
    EXPECT_FALSE(m->LookupArea(in_hole, &s, &e, &type, &host));
    // Even a range of size 0 is invalid here, because the address itself belongs to no area.
    EXPECT_FALSE(m->IsValidRange(in_hole, 0));
    OrbisVirtualQueryInfo info{};
    EXPECT_EQ(m->VirtualQuery(in_hole, 0, &info), EACCES_);
    // Asking for the next area finds the one behind the hole, not the one before it.
    ASSERT_EQ(m->VirtualQuery(in_hole, 1, &info), 0);
    EXPECT_EQ(info.start, after);
    EXPECT_EQ(m->IsStack(before, &s, &e), 0);
    EXPECT_EQ(s, before);

    // The manager goes first, then the range that the test reserved itself and therefore has to
    // give back. The fixture copes with the empty pointer.
    m.reset();
    Host::ReleaseRange(hole, hole_size);
}

// Only the second of four pages is taken. The free page in front of it must not be mapped before
// the conflict is noticed, so the whole range has to be checked first.
TEST_F(Memory, FixedNoOverwriteOverPartlyMappedRangeChangesNothing) {
    Map(0x300004000, 0x4000, VMAType::Code);
    const auto before = m->AreasForTest();
    VAddr out = 0;
    EXPECT_EQ(m->MapMemory(&out, 0x300000000, 0x10000, MemoryProt::CpuRead,
                           MemoryMapFlags::Fixed | MemoryMapFlags::NoOverwrite, VMAType::Flexible),
              ENOMEM_);
    EXPECT_EQ(m->AreasForTest(), before);
}

TEST_F(Memory, VirtualQueryRecordIsByteExact) {
    const s64 phys = m->AllocateDirectMemory(0, ~0ull, 0x8000, 0, 7);
    const std::string name = "a-forty-byte-name-that-is-longer-than-32";
    ASSERT_EQ(name.size(), 40u);
    const VAddr a = Map(0x300000000, 0x8000, VMAType::Direct, MemoryProt::CpuReadWrite | MemoryProt::GpuRead, phys,
                        name);
    EXPECT_EQ(AreaAt(a)->name, name);

    // Filled with 0xaa so that bytes the query does not write can be told from bytes it sets to
    // zero. The fields end at byte 64, and bytes 65 to 79 must keep the filling.
    u8 buf[80];
    std::memset(buf, 0xaa, sizeof(buf));
    ASSERT_EQ(m->VirtualQuery(a + 0x100, 0, reinterpret_cast<OrbisVirtualQueryInfo*>(buf)), 0);
    u8 expect[80];
    std::memset(expect, 0xaa, sizeof(expect));
    const u64 start = a, end = a + 0x8000, offset = static_cast<u64>(phys);
    // 0x13 is CPU read and write, 3, together with GPU read, 0x10. The type is the one given at
    // allocation.
    const s32 prot = 0x13, type = 7;
    std::memcpy(expect + 0, &start, 8);
    std::memcpy(expect + 8, &end, 8);
    std::memcpy(expect + 16, &offset, 8);
    std::memcpy(expect + 24, &prot, 4);
    std::memcpy(expect + 28, &type, 4);
    // The flags take the low five bits of the byte. Of 0xaa the upper three bits, 0xa0, stay, and
    // the low ones are replaced by 0x12, which gives 0xb2.
    expect[32] = 0xa0 | 0x02 | 0x10; // caller's high bits kept, direct, committed
    // The record holds the first 32 bytes of the 40-byte name, with no terminator behind them,
    // while the area itself keeps the full name.
    std::memcpy(expect + 33, name.data(), 32);
    EXPECT_EQ(std::memcmp(buf, expect, sizeof(buf)), 0);

    // Flags 1 on a free address reports the next mapped area; flags 0 fails there.
    OrbisVirtualQueryInfo info{};
    EXPECT_EQ(m->VirtualQuery(0x2f0000000, 0, &info), EACCES_);
    ASSERT_EQ(m->VirtualQuery(0x2f0000000, 1, &info), 0);
    EXPECT_EQ(info.start, a);
}

TEST_F(Memory, NamingTheMiddleSplitsAndNamingTheRestMerges) {
    const VAddr a = Map(0x300000000, 0xc000, VMAType::Code, MemoryProt::CpuRead);
    const std::size_t count = AreaCount();
    ASSERT_EQ(m->NameVirtualRange(a + 0x4000, 0x4000, "mid"), 0);
    // The single area has become three, since areas with different names are kept apart.
    EXPECT_EQ(AreaCount(), count + 2);
    EXPECT_EQ(AreaAt(a + 0x4000)->name, "mid");
    EXPECT_EQ(AreaAt(a)->name, "anon");
    // Unaligned address and size are widened to whole pages.
    ASSERT_EQ(m->NameVirtualRange(a + 0x10, 0x3ff0, "mid"), 0);
    ASSERT_EQ(m->NameVirtualRange(a + 0x8000, 0x4000, "mid"), 0);
    // Once the three parts have the same name again they differ in nothing, so they join. Without
    // that, each renaming would leave the map more fragmented.
    EXPECT_EQ(AreaCount(), count);
    EXPECT_EQ(AreaAt(a)->size, 0xc000u);
    EXPECT_EQ(AreaAt(a)->name, "mid");
}

TEST_F(Memory, ProtectionIsStoredAndApplied) {
    const s64 phys = m->AllocateDirectMemory(0, ~0ull, 0x4000, 0, 0);
    const VAddr d = Map(0x300000000, 0x4000, VMAType::Direct, MemoryProt::CpuRead, phys);
    const VAddr c = Map(0x300008000, 0x4000, VMAType::Code, MemoryProt::CpuRead);
    // The stored value is what the guest is told, the host value what the pages really get.
    // Execute is dropped from the stored value of the Direct mapping, 3, but kept for the Code
    // mapping, 5. A write-only request is stored as read-write. The host grants read and write
    // even for GPU access alone, and nothing only when the guest asked for no access.
    struct Case {
        VAddr addr;
        MemoryProt prot;
        s32 stored;
        u32 host;
    } cases[] = {
        {d, MemoryProt::CpuReadWrite | MemoryProt::CpuExec, 3, 7},
        {d, MemoryProt::CpuWrite, 3, 3},
        {c, MemoryProt::CpuRead | MemoryProt::CpuExec, 5, 7},
        {c, MemoryProt::GpuRead, 0x10, 3},
        {c, MemoryProt::NoAccess, 0, 0},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(m->Protect(k.addr, 0x4000, k.prot), 0);
        s32 prot = -1;
        VAddr s = 0, e = 0;
        ASSERT_EQ(m->QueryProtection(k.addr, &s, &e, &prot), 0);
        EXPECT_EQ(prot, k.stored) << u32(k.prot);
        EXPECT_EQ(AreaAt(k.addr)->host_prot, k.host) << u32(k.prot);
    }
    // Across a free gap: both areas change, the gap stays free.
    ASSERT_EQ(m->Protect(d, 0xc000, MemoryProt::CpuRead), 0);
    EXPECT_TRUE(AreaAt(d + 0x4000)->IsFree());
    EXPECT_EQ(AreaAt(c)->prot, MemoryProt::CpuRead);
    s32 prot = 0;
    // The start and end pointers may be null. The free gap is reported with an error, although the
    // Protect call just passed over it successfully.
    EXPECT_EQ(m->QueryProtection(d + 0x4000, nullptr, nullptr, &prot), EACCES_);

    // Starts at 1, so that the zero expected below must have been written by the call.
    VAddr s = 1, e = 1;
    const VAddr st = Map(0x300010000, 0x4000, VMAType::Stack);
    // A mapped area that is no stack is not an error: the call succeeds and reports 0 as the
    // start. Only the free address below fails.
    EXPECT_EQ(m->IsStack(c, &s, &e), 0);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(m->IsStack(st + 8, &s, &e), 0);
    EXPECT_EQ(s, st);
    EXPECT_EQ(e, st + 0x4000);
    EXPECT_EQ(m->IsStack(d + 0x4000, &s, &e), EACCES_);
}

// The host keeps every mapped guest page writable; the write checks follow the guest's own
// protection (no CPU write: refused), while reads go on, and a refused copy moves nothing.
TEST_F(Memory, WriteChecksFollowTheGuestsProtection) {
    const VAddr a = Map(0x300000000, 2 * kPage, VMAType::Flexible);
    auto* p = reinterpret_cast<char*>(a);
    std::memset(p, 'a', 2 * kPage);
    // 24 bytes, placed 8 bytes before the end of the first page, so that the object crosses into
    // the second. It is writable only if both pages are, and since the second one always is, the
    // result follows the first.
    struct Record {
        char bytes[24];
    };
    // Zeros, which differ from the 'a' in the mapping, so a copy that went through despite a
    // refusal would show.
    const char data[24] = {};
    struct Case {
        const char* what;
        MemoryProt prot; // given to the first page
        bool writable;
    } cases[] = {
        {"read-write", MemoryProt::CpuReadWrite, true},
        {"read-only", MemoryProt::CpuRead, false},
        {"read and execute", MemoryProt::CpuRead | MemoryProt::CpuExec, false},
        {"the GPU's only", MemoryProt::GpuReadWrite, false},
        {"write only, stored as read-write", MemoryProt::CpuWrite, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(m->Protect(a, kPage, c.prot), 0) << c.what;
        EXPECT_EQ(GuestWritable(p + 8, 16), c.writable) << c.what;
        EXPECT_EQ(GuestWritable(reinterpret_cast<Record*>(p + kPage - 8)), c.writable) << c.what;
        EXPECT_EQ(CopyToGuest(p + 100, data, sizeof(data)), c.writable) << c.what;
        EXPECT_EQ(p[100] == 'a', !c.writable) << c.what;
        // Restores the bytes for the next case. This direct store works even where the guest may
        // not write, as the host page itself stays writable.
        std::memset(p + 100, 'a', sizeof(data));
        EXPECT_TRUE(GuestReadable(p + 8, 16)) << c.what;
        // The next page keeps its own protection.
        EXPECT_TRUE(GuestWritable(p + kPage, 16)) << c.what;
    }
    // A mapping made without write, then replaced and unmapped.
    ASSERT_EQ(m->UnmapMemory(a, 2 * kPage), 0);
    Map(a, 2 * kPage, VMAType::Flexible, MemoryProt::CpuRead);
    // This check is about a mapping that exists and denies writing. The steps below show the
    // record being cleared for one page when it is replaced, kept for its neighbour, and cleared
    // for both on unmap, when there is nothing left to refuse.
    EXPECT_TRUE(GuestWritesRefused(p + kPage, 1));
    Map(a, kPage, VMAType::Flexible);
    EXPECT_FALSE(GuestWritesRefused(p, kPage));
    EXPECT_TRUE(GuestWritesRefused(p + kPage, 1));
    ASSERT_EQ(m->UnmapMemory(a, 2 * kPage), 0);
    EXPECT_FALSE(GuestWritesRefused(p, 2 * kPage));
    // Nothing is refused once the manager is gone.
    Map(a, kPage, VMAType::Flexible, MemoryProt::CpuRead);
    // The check functions take no manager, so what they consult must be emptied when the manager
    // is destroyed.
    m.reset();
    EXPECT_FALSE(GuestWritesRefused(p, 1));
}

TEST_F(Memory, AProtectionChangeTheHostRefusesIsReportedAndNotRecorded) {
    const VAddr c = Map(0x300000000, 0x8000, VMAType::Code, MemoryProt::CpuRead);
    // The host refuses protection changes over pages it no longer maps (as it does once the
    // process has too many mappings).
    ASSERT_EQ(Host::ReleaseRange(c + 0x4000, 0x4000), 0);
    EXPECT_EQ(m->Protect(c + 0x4000, 0x4000, MemoryProt::CpuReadWrite | MemoryProt::CpuExec), ENOMEM_);
    // Not only the protection but also the shape must be as before: one area of 0x8000, not split
    // at the page that could not be changed.
    const auto* area = AreaAt(c + 0x4000);
    EXPECT_EQ(area->base, c);
    EXPECT_EQ(area->size, 0x8000u);
    EXPECT_EQ(area->prot, MemoryProt::CpuRead);
    EXPECT_EQ(area->host_prot, 3u);
    // Puts host pages back where the test took them away, so that the unmap meets the state the
    // manager has on record.
    ASSERT_EQ(Host::MapPrivateFixed(c + 0x4000, 0x4000, Host::kAccessRead | Host::kAccessWrite), 0);
    EXPECT_EQ(m->UnmapMemory(c, 0x8000), 0);
}

TEST_F(Memory, BackingWritesIgnoreProtectionAndStopAtOtherTypes) {
    const s64 phys = m->AllocateDirectMemory(0, ~0ull, 0x4000, 0, 0);
    const VAddr d = Map(0x300000000, 0x4000, VMAType::Direct, MemoryProt::CpuRead, phys);
    const VAddr f = Map(0x300004000, 0x4000, VMAType::Flexible, MemoryProt::CpuRead);
    const VAddr c = Map(0x300008000, 0x4000, VMAType::Code, MemoryProt::CpuRead);
    const std::string data(0x5000, 'z');
    // 0x1800 bytes starting 0x800 before the border: the first 0x800 go to the Direct mapping and
    // the remaining 0x1000 to the Flexible one, so its last byte written is 0xfff. Both are
    // read-only for the guest, and the write goes through all the same.
    EXPECT_TRUE(m->TryWriteBacking(d + 0x3800, data.data(), 0x800 + 0x1000));
    EXPECT_EQ(reinterpret_cast<const char*>(d)[0x3800], 'z');
    EXPECT_EQ(reinterpret_cast<const char*>(f)[0xfff], 'z');
    EXPECT_FALSE(m->TryWriteBacking(c, data.data(), 4));
    // Starts in the Flexible mapping but needs 0x1000 bytes more than it has, and those would fall
    // into the Code mapping, which does not take backing writes.
    EXPECT_FALSE(m->TryWriteBacking(f, data.data(), 0x5000));
}

// A guest file backed by a host descriptor: views go through the request's callback, once.
struct HostFile : MappableFile {
    int fd;
    bool writable;
    int maps = 0;
    HostFile(int f, bool w) : fd(f), writable(w) {}
    bool HasHostFile() const override { return true; }
    s64 HostMappingHandle() override { return fd; }
    bool HostWritable() const override { return writable; }
    // Hands the view back to the callback with the handle carried in the request, and counts the
    // call so a test can see that it was made once.
    void Map(VAddr addr, u64 size, u64 offset, u32 prot, const FileMapRequest& r) override {
        ++maps;
        r.map_file_view(addr, size, offset, prot, r.host_mapping_handle);
    }
};

// Guest descriptors are plain numbers that the lookup resolves: 3 is a read-only file, 4 the same
// host file with a false claim to be writable, 5 is no regular file, 6 has no usable host
// descriptor, and anything else is invalid.
class FileMapping : public Memory {
protected:
    void SetUp() override {
        Memory::SetUp();
        std::string bytes(0x8000, 'f');
        const auto path = dir.Write("file.bin", bytes);
        ro = std::make_shared<HostFile>(::open(path.c_str(), O_RDONLY), false);
        // A descriptor the host refuses to map writable, though the file claims it may be.
        liar = std::make_shared<HostFile>(ro->fd, true);
        // A host file whose buffered writes could not be flushed gives no descriptor.
        unflushed = std::make_shared<HostFile>(-1, true);
        SetFileLookup([this](s32 fd, std::shared_ptr<MappableFile>& out) {
            switch (fd) {
            case 3:
                out = ro;
                return FileLookupStatus::Ok;
            case 4:
                out = liar;
                return FileLookupStatus::Ok;
            case 5:
                return FileLookupStatus::NotRegular;
            case 6:
                out = unflushed;
                return FileLookupStatus::Ok;
            default:
                return FileLookupStatus::Invalid;
            }
        });
    }
    void TearDown() override {
        // The lookup captures the fixture, so it must be removed before the fixture is destroyed.
        // The two objects that share one host descriptor need only one close.
        SetFileLookup(nullptr);
        ::close(ro->fd);
    }
    TestSupport::TempDir dir;
    std::shared_ptr<HostFile> ro, liar, unflushed;
};

TEST_F(FileMapping, ReadOnlyFileMappedReadWriteStaysReadOnly) {
    VAddr out = 0;
    ASSERT_EQ(m->MapFile(&out, 0, 0x8000, MemoryProt::CpuReadWrite, MemoryMapFlags::NoFlags, 3, 0), 0);
    EXPECT_EQ(ro->maps, 1);
    const auto* area = AreaAt(out);
    EXPECT_EQ(area->type, VMAType::File);
    // The file says it is not writable, so write access is dropped and the mapping succeeds. The
    // host protection is 1 here, unlike anonymous read-only memory, whose host pages stay writable
    // with 3.
    EXPECT_EQ(area->prot, MemoryProt::CpuRead);
    EXPECT_EQ(area->host_prot, 1u);
    EXPECT_EQ(area->name, "anon");
    EXPECT_EQ(area->fd, 3);
    EXPECT_EQ(reinterpret_cast<const char*>(out)[0x7fff], 'f');
    const std::vector<Note> expect{{'B', out, 0x8000}, {'K', out, 0x8000}};
    EXPECT_EQ(obs.notes, expect);
    // The store happens in a child process, so the signal ends only that one. Volatile keeps the
    // compiler from dropping a store whose value is never read.
    EXPECT_EXIT(*reinterpret_cast<volatile char*>(out) = 1, ::testing::KilledBySignal(SIGSEGV), "");

    // Unmapping goes the ordinary way.
    EXPECT_EQ(m->UnmapMemory(out, 0x8000), 0);
    EXPECT_TRUE(AreaAt(out)->IsFree());
}

// A read-only mapping is a view of the file: nothing is read at the map, and a later write to the
// file shows through.
TEST_F(FileMapping, AReadOnlyMappingIsAViewOfTheFile) {
    const auto path = dir.path() / "large.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 256 MiB made by extending an empty file, so it holds no data and reads as zeros. Copying it
    // at the map would leave a large number of resident pages to find.
    constexpr u64 kSize = 256ull << 20;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    auto large = std::make_shared<HostFile>(fd, false);
    SetFileLookup([&](s32, std::shared_ptr<MappableFile>& out) {
        out = large;
        return FileLookupStatus::Ok;
    });
    VAddr out = 0;
    ASSERT_EQ(m->MapFile(&out, 0, kSize, MemoryProt::CpuRead, MemoryMapFlags::NoFlags, 7, 0), 0);
    // mincore fills one byte for each host page, and its lowest bit tells whether the page is in
    // memory. It has to run before the first access, which would bring pages in.
    std::vector<unsigned char> resident(kSize / Host::HostPageSize());
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(out), kSize, resident.data()), 0);
    std::size_t in_memory = 0;
    for (const unsigned char page : resident) {
        in_memory += page & 1;
    }
    EXPECT_EQ(in_memory, 0u) << "the map read the file";
    const char byte = 'w';
    // Written through the descriptor after the map. A copy made at map time would still show 0 at
    // this offset.
    ASSERT_EQ(::pwrite(fd, &byte, 1, 0x123456), 1);
    EXPECT_EQ(reinterpret_cast<const volatile char*>(out)[0x123456], 'w');
    EXPECT_EQ(reinterpret_cast<const volatile char*>(out)[kSize - 1], 0);
    EXPECT_EQ(m->UnmapMemory(out, kSize), 0);
    ::close(fd);
}

// The host's pages past a file's end fault where the platform's last page of the file reads zeros
// to its end, read-only and writable alike; the file keeps its length.
TEST_F(FileMapping, TheLastPageOfAFileReadsZerosPastItsEnd) {
    for (const bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "read-write" : "read-only");
        const auto path = dir.Write("short.bin", std::string("0123456789"));
        const int fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        ASSERT_GE(fd, 0);
        auto file = std::make_shared<HostFile>(fd, writable);
        SetFileLookup([&](s32, std::shared_ptr<MappableFile>& out) {
            out = file;
            return FileLookupStatus::Ok;
        });
        VAddr out = 0;
        const MemoryProt prot = writable ? MemoryProt::CpuReadWrite : MemoryProt::CpuRead;
        ASSERT_EQ(m->MapFile(&out, 0, 0x4000, prot, MemoryMapFlags::NoFlags, 7, 0), 0);
        auto* bytes = reinterpret_cast<volatile char*>(out);
        EXPECT_EQ(bytes[9], '9');
        // Offset 100 shares a host page with the file's ten bytes. With host pages of 4 KiB, 5000
        // and 0x3fff lie on later ones, where a plain view of the file would raise SIGBUS.
        for (const u64 at : {u64{100}, u64{5000}, u64{0x3fff}}) {
            EXPECT_EQ(bytes[at], 0) << at;
        }
        // A store past the end is kept in the mapping, but it must not lengthen the file, as the
        // size check after the unmap confirms.
        if (writable) {
            bytes[5000] = 'x';
            EXPECT_EQ(bytes[5000], 'x');
        }
        EXPECT_EQ(m->UnmapMemory(out, 0x4000), 0);
        EXPECT_EQ(std::filesystem::file_size(path), 10u);
        ::close(fd);
    }
}

// The second view goes on at file offset 0x4000, exactly where the first ends, but through another
// descriptor. They still become one area, which keeps the descriptor of the first.
TEST_F(FileMapping, AdjacentFileMappingsMergeWhateverTheirDescriptors) {
    VAddr a = 0, b = 0;
    ASSERT_EQ(m->MapFile(&a, 0x300000000, 0x4000, MemoryProt::CpuRead, MemoryMapFlags::Fixed, 3, 0), 0);
    ASSERT_EQ(m->MapFile(&b, 0x300004000, 0x4000, MemoryProt::CpuRead, MemoryMapFlags::Fixed, 4, 0x4000), 0);
    const auto* area = AreaAt(a);
    EXPECT_EQ(area->size, 0x8000u);
    EXPECT_EQ(area->fd, 3);
    // A write-only request is kept as read-write, and the file then takes the write away.
    const std::string log = CaptureLog([&] {
        ASSERT_EQ(m->MapFile(&a, 0x310000000, 0x4000, MemoryProt::CpuWrite, MemoryMapFlags::Fixed, 3, 0), 0);
    });
    EXPECT_EQ(AreaAt(a)->prot, MemoryProt::CpuRead);
    // The file's own limit has already removed the write access, so the message about the
    // conversion must not appear.
    EXPECT_EQ(log.find("Converting write-only mapping to read-write"), std::string::npos);
}

TEST_F(FileMapping, RefusalsLeaveNothingBehind) {
    const auto before = m->AreasForTest();
    VAddr out = 0;
    // Descriptor 4 fails here because it claims to be writable and the host then refuses a
    // writable view. Descriptor 3 accepts the same protection in an earlier test, since it admits
    // to being read-only and the request is reduced.
    struct Case {
        s32 fd;
        MemoryProt prot;
        s32 expect;
    } cases[] = {
        {-1, MemoryProt::CpuRead, EBADF_},
        {9, MemoryProt::CpuRead, EBADF_},
        {5, MemoryProt::CpuRead, EBADF_},
        {3, MemoryProt::GpuRead, EINVAL_},
        // The host refuses the view: the failure is reported and the area undone.
        {4, MemoryProt::CpuReadWrite, EACCES_},
        // No descriptor to view: an error, never a view of some other descriptor.
        {6, MemoryProt::CpuRead, Libraries::Kernel::ORBIS_KERNEL_ERROR_EIO},
    };
    for (const Case& c : cases) {
        // All cases use the same fixed address, so an area left behind by one refusal would show
        // in the comparison that follows.
        EXPECT_EQ(m->MapFile(&out, 0x300000000, 0x4000, c.prot, MemoryMapFlags::Fixed, c.fd, 0), c.expect) << c.fd;
    }
    EXPECT_EQ(m->AreasForTest(), before);
}

} // namespace
