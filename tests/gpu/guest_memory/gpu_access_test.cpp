#include <cstring>

#include "fixture.h"
#include "gpu/guest_memory/gpu_access.h"
#include "gpu/guest_memory/guarded_write.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "host/virtual_memory.h"

namespace GuestMemoryTest {
namespace {

using GpuAccess = GuestMemoryFixture;
using Core::MemoryProt;
using Core::VMAType;
using Zeph::PieceHash::HashPiece;

std::vector<u8> Bytes(std::size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<u8>(seed + i * 7);
    }
    return v;
}

TEST_F(GpuAccess, QueryAreaFromTheManagerAndTheHost) {
    GuestArea rw{0x320000000, 0x8000, VMAType::Flexible};
    GuestArea rwx{0x320010000, 0x4000, VMAType::Flexible, MemoryProt::CpuReadWrite | MemoryProt::CpuExec};
    GuestArea reserved{0x320020000, 0x4000, VMAType::Reserved};
    struct Case {
        u64 addr;
        bool known;
        AreaInfo want;
    } cases[] = {
        {0x320004000, true, {0x320000000, 0x320008000, true, true, false}},
        {0x320010000, true, {0x320010000, 0x320014000, true, true, true}},
        {0x320020000, true, {0x320020000, 0x320024000, false, false, false}},
        {0x800000000000, false, {}},
    };
    for (const Case& c : cases) {
        AreaInfo got;
        ASSERT_EQ(QueryArea(c.addr, got), c.known) << std::hex << c.addr;
        if (c.known) {
            EXPECT_EQ(got.start, c.want.start) << std::hex << c.addr;
            EXPECT_EQ(got.end, c.want.end) << std::hex << c.addr;
            EXPECT_EQ(got.readable, c.want.readable) << std::hex << c.addr;
            EXPECT_EQ(got.writable, c.want.writable) << std::hex << c.addr;
            EXPECT_EQ(got.executable, c.want.executable) << std::hex << c.addr;
        }
    }
    // This program's code lies outside every guest area: the host's answer, read-only code
    // counting as not executable.
    AreaInfo code;
    const u64 fn = reinterpret_cast<u64>(&QueryArea);
    ASSERT_TRUE(QueryArea(fn, code));
    EXPECT_TRUE(code.start <= fn && fn < code.end);
    EXPECT_TRUE(code.readable);
    EXPECT_FALSE(code.writable);
    EXPECT_FALSE(code.executable);
}

TEST_F(GpuAccess, RangeReadableCachesUntilAReset) {
    GuestArea area{0x320000000, 0x10000, VMAType::Flexible};
    GuestArea reserved{0x320010000, 0x4000, VMAType::Reserved};
    EXPECT_TRUE(RangeReadable(area.addr(), 0));
    EXPECT_FALSE(RangeReadable(area.addr(), 0x14000)) << "the second area is reserved";
    EXPECT_TRUE(RangeReadable(area.addr() + 0x100, 0x8000));
    const u64 p = area.page();
    EXPECT_EQ(KnownBits[p >> 6].load() >> (p & 63) & 0xffff, 0xffffu) << "the whole area is cached";

    // Taken away behind the cache's back (no observer): the cached answer stands, no area query...
    ASSERT_EQ(GuestMemory().Protect(area.addr(), 0x10000, MemoryProt::NoAccess), 0);
    EXPECT_TRUE(RangeReadable(area.addr(), 0x10000));
    // ... until a reset of one of its pages makes it ask again.
    ResetPages(area.addr() + 0x5000, 1, false);
    EXPECT_FALSE(RangeReadable(area.addr(), 0x10000));
    EXPECT_FALSE(RangeReadable(area.addr(), 0x1000)) << "the refresh covered the whole area";
    ASSERT_EQ(GuestMemory().Protect(area.addr(), 0x10000, MemoryProt::CpuReadWrite), 0);
}

TEST_F(GpuAccess, UntrackedAndBackedRanges) {
    GuestArea backed{0x320000000, 0x8000, VMAType::Flexible};
    GuestArea priv{0x320008000, 0x4000, VMAType::Stack};
    const u64 p = backed.page();
    PageState[p + 1].store(kExecutableBit);  // untracked whatever the executable bit
    PageState[p + 3].store(kReadOnlyTracked);
    struct Case {
        u64 begin, end;
        bool untracked;
    } untracked[] = {
        {kTrackedLimit + 100, kTrackedLimit + 100, true},
        {kTrackedLimit - kPageSize, kTrackedLimit, true},
        {kTrackedLimit - 1, kTrackedLimit + 1, false},
        {backed.addr(), backed.addr() + 0x3000, true},
        {backed.addr() + 0x2fff, backed.addr() + 0x3001, false},
    };
    for (const Case& c : untracked) {
        EXPECT_EQ(PagesUntracked(c.begin, c.end), c.untracked) << std::hex << c.begin << "-" << c.end;
    }
    struct BackedCase {
        u64 begin, end;
        bool backed;
    } backed_cases[] = {
        {backed.addr(), backed.addr(), false},
        {backed.addr() + 1, backed.addr() + 0x8000, true},
        {backed.addr(), backed.addr() + 0x8001, false}, // touches the private area's page
        {Core::kBackedLimit - 0x4000, Core::kBackedLimit + 0x4000, false},
    };
    for (const BackedCase& c : backed_cases) {
        EXPECT_EQ(RangeBacked(c.begin, c.end), c.backed) << std::hex << c.begin << "-" << c.end;
    }
}

TEST_F(GpuAccess, WriteBackingPiecesAndHashes) {
    GuestArea two{0x320000000, 0x8000, VMAType::Flexible};
    GuestArea one{0x320010000, 0x4000, VMAType::Flexible};
    // Through the backing whatever the guest protection.
    ASSERT_EQ(GuestMemory().Protect(two.addr(), 0x8000, MemoryProt::CpuRead), 0);
    const std::vector<u8> src = Bytes(0x5000, 3);

    // 20 KiB from 4 KiB before a 16 KiB boundary: a 4 KiB piece and a 16 KiB piece.
    EXPECT_EQ(WriteBacking(two.addr() + 0x3000, src.data(), src.size(), true), HashPiece(src.data(), src.size()));
    EXPECT_EQ(std::memcmp(two.ptr(0x3000), src.data(), src.size()), 0);
    EXPECT_EQ(WriteBacking(two.addr() + 0x10, src.data(), 100, true), HashPiece(src.data(), 100));
    EXPECT_EQ(WriteBacking(two.addr() + 0x10, src.data(), 100, false), 0u);
    EXPECT_EQ(WriteBacking(two.addr(), src.data(), 0, true), 0u);

    // The second piece has no backing: 0, after the first piece was written.
    EXPECT_EQ(WriteBacking(one.addr() + 0x3000, src.data(), src.size(), true), 0u);
    EXPECT_EQ(std::memcmp(one.ptr(0x3000), src.data(), 0x1000), 0);
    ASSERT_EQ(GuestMemory().Protect(two.addr(), 0x8000, MemoryProt::CpuReadWrite), 0);
}

TEST_F(GpuAccess, WriteAndHashThroughBackingAndGuestAddresses) {
    ASSERT_TRUE(InstallGuardedWriteHandler());
    GuestArea backed{0x320000000, 0x4000, VMAType::Flexible};
    GuestArea priv{0x320004000, 0x4000, VMAType::Stack};
    // Guest read-only areas stay host-writable for the GPU side; an inaccessible one is skipped.
    GuestArea closed{0x320008000, 0x4000, VMAType::Stack};
    ASSERT_EQ(GuestMemory().Protect(closed.addr(), 0x4000, MemoryProt::NoAccess), 0);
    const std::vector<u8> src = Bytes(0x3000, 9);
    const u64 want100 = HashPiece(src.data(), 100);

    EXPECT_EQ(WriteAndHash(backed.addr() + 0x40, src.data(), 100), want100);
    EXPECT_EQ(std::memcmp(backed.ptr(0x40), src.data(), 100), 0);
    EXPECT_EQ(WriteAndHash(backed.addr(), src.data(), 0), HashPiece(src.data(), 0));

    // A guarded page without backing: unguarded, written, dirty and listed once.
    const u64 g = priv.page() + 1;
    PageState[g].store(kGuarded);
    ProtectPageRange(g, g + 1, kProtReadOnly);
    EXPECT_EQ(WriteAndHash(g << kPageShift, src.data(), 100), want100);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(g << kPageShift), src.data(), 100), 0);
    EXPECT_EQ(PageState[g].load(), kDirty);
    EXPECT_EQ(TakeAll(), (std::vector<u64>{g}));
    *reinterpret_cast<volatile u8*>(g << kPageShift) = 1; // writable without a fault
    EXPECT_TRUE(TakeAll().empty());

    // An inaccessible page: nothing written (no fault either), still the hash of the source;
    // across pages and areas the accessible pieces land.
    EXPECT_EQ(WriteAndHash(closed.addr(), src.data(), 100), want100);
    EXPECT_EQ(WriteAndHash(priv.addr() + 0x3800, src.data(), 0x1000), HashPiece(src.data(), 0x1000));
    EXPECT_EQ(std::memcmp(priv.ptr(0x3800), src.data(), 0x800), 0);
    ASSERT_EQ(GuestMemory().Protect(closed.addr(), 0x4000, MemoryProt::CpuReadWrite), 0);
    EXPECT_EQ(*closed.ptr(), 0);
}

} // namespace
} // namespace GuestMemoryTest
