/*
 * Exercises the guest's memory calls and checks their return codes, error numbers, log lines and
 * the memory map they leave. The fixture builds a new MemoryManager per test, registers the calls
 * in a resolver and hands them out as typed function pointers, so most tests enter where a game
 * would. State is shared through the one manager instance, GuestErrno and the recorder of memory
 * notes, which is why tests reset the latter two before they read them. Most tests are tables
 * whose rows run in order on the same manager, so an accepted row changes what later ones find.
 * The last test calls the functions directly with pseudo-random arguments and checks the maps
 * against their counters.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/memory_recorder.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/core/memory/memory_observer.h"
#include "orbis/internals/kernel/memory/memory.h"
#include "support/temp_dir.h"

// These tests reserve the guest address space; they cannot run under AddressSanitizer.

namespace {

using namespace Libraries::Kernel;
using Core::MemoryManager;
using Core::VMAType;


// The platform's symbol of a POSIX body is its POSIX name.
std::string NidOf(std::string_view name) {
    if (name.starts_with("posix_")) {
        name.remove_prefix(6);
    }
    return Core::Loader::ComputeNid(name);
}

using Note = TestSupport::MemoryNote;
using Recorder = TestSupport::MemoryRecorder;

// The calls as the game reaches them: through the dispatch entries found by NID, library and
// module in the registry.
class Calls : public ::testing::Test {
public:
    // This version lies above the 0x1700000 boundary, so a fixed mapping without an address is
    // refused in every test that doesn't call Start with another one.
    void SetUp() override { Start(0x5000000); }
    void TearDown() override {
        // Timing is a process-wide switch; turning it off here keeps it from leaking into the next
        // test when an ASSERT leaves a test early.
        Core::SetHostCallTiming(false);
        MemoryManager::DestroyInstanceForTest();
    }
    // May be called again inside a test to get a fresh manager, with the same regions and the same
    // observer, for another SDK version. Pointers and addresses obtained from the previous manager
    // must not be used afterwards.
    void Start(u32 sdk) {
        Core::MemoryConfig c;
        c.compiled_sdk_version = sdk;
        mm = MemoryManager::CreateInstanceForTest(c);
        mm->SetupMemoryRegions(0x20000000, true, true);
        mm->SetObserver(&obs);
        // The resolver outlives a second Start, so the calls are registered once only. The
        // registered addresses are those of the functions and don't depend on the manager just
        // created.
        if (resolver.Size() == 0) {
            RegisterMemory(&resolver);
        }
    }
    // Looks the call up by NID, library and module and casts the bare address to F. The cast is
    // unchecked, so F must be the exact signature of the body, which is why callers pass decltype
    // of the declared function. A missing entry records a failure and gives null; the test goes on
    // and must not call it.
    template <typename F>
    F* Fn(const char* name, const char* library = "libkernel") {
        Core::Loader::SymbolRecord key;
        key.nid = NidOf(name);
        key.library = library;
        key.module = "libkernel";
        const auto e = resolver.FindSymbolForTest(key);
        EXPECT_TRUE(e.has_value()) << name;
        return e ? reinterpret_cast<F*>(e->address) : nullptr;
    }
    // Finds the area that contains `a`, its base included and its end excluded, or null when no
    // area does. The result points into the snapshot kept in `areas`, so the next AreaAt makes it
    // invalid, and it doesn't follow later changes of the manager's map.
    const Core::VirtualMemoryArea* AreaAt(VAddr a) {
        areas = mm->AreasForTest();
        for (const auto& v : areas) {
            if (a >= v.base && a < v.End()) {
                return &v;
            }
        }
        return nullptr;
    }

    Core::Loader::SymbolsResolver resolver;
    MemoryManager* mm = nullptr;
    Recorder obs;
    // Kept in the fixture and not in AreaAt, because the pointer AreaAt returns refers to an
    // element of it.
    std::vector<Core::VirtualMemoryArea> areas;
};

// Takes both the type and the looked-up name from one identifier, so the two can't drift apart. It
// searches libkernel; a call wanted from another library goes through Fn with the library spelled
// out.
#define FN(name) Fn<decltype(name)>(#name)

using TestSupport::CaptureLog;

// A plain TEST without the fixture: only the registry is inspected and no memory call runs, so no
// manager has to exist.
TEST(MemoryRegistration, EveryCallUnderItsNidLibraryAndModule) {
    // The platform's NIDs of the 48 memory calls, and the second library of those that have one.
    struct Export {
        const char* name;
        const char* nid;
        const char* second_library;
    };
    const Export exports[] = {
        {"sceKernelGetDirectMemorySize", "pO96TwzOm5E", nullptr},
        {"sceKernelAllocateDirectMemory", "rTXw65xmLIA", nullptr},
        {"sceKernelAllocateMainDirectMemory", "B+vc2AO2Zrc", nullptr},
        {"sceKernelAvailableDirectMemorySize", "C0f7TJcbfac", nullptr},
        {"sceKernelReleaseDirectMemory", "MBuItvba6z8", nullptr},
        {"sceKernelCheckedReleaseDirectMemory", "hwVSPCmp5tM", nullptr},
        {"sceKernelDirectMemoryQuery", "BHouLQzh0X0", nullptr},
        {"sceKernelGetDirectMemoryType", "BC+OG5m9+bw", nullptr},
        {"sceKernelReserveVirtualRange", "7oxv3PPCumo", nullptr},
        {"sceKernelMapNamedDirectMemory", "NcaWUxfMNIQ", nullptr},
        {"sceKernelMapDirectMemory", "L-Q3LEjIbgA", nullptr},
        {"sceKernelMapDirectMemory2", "BQQniolj9tQ", nullptr},
        {"sceKernelMapNamedFlexibleMemory", "mL8NDH86iQI", nullptr},
        {"sceKernelMapFlexibleMemory", "IWIBBdTHit4", nullptr},
        {"sceKernelMapNamedSystemFlexibleMemory", "kc+LEEIYakc", nullptr},
        {"sceKernelMmap", "PGhQHd-dzv8", nullptr},
        {"mmap", "BPE9s9vQQXo", "libScePosix"},
        {"sceKernelMunmap", "cQke9UuBQOk", nullptr},
        {"munmap", "UqDGjXA5yUM", "libScePosix"},
        {"sceKernelReleaseFlexibleMemory", "teiItL2boFw", nullptr},
        {"sceKernelAvailableFlexibleMemorySize", "aNz11fnnzi4", "libkernel_avlfmem"},
        {"sceKernelConfiguredFlexibleMemorySize", "n1-v6FgU7MQ", nullptr},
        {"sceKernelMemoryPoolExpand", "qCSfqDILlns", nullptr},
        {"sceKernelMemoryPoolReserve", "pU-QydtGcGY", nullptr},
        {"sceKernelMemoryPoolCommit", "Vzl66WmfLvk", nullptr},
        {"sceKernelMemoryPoolDecommit", "LXo1tpFqJGs", nullptr},
        {"sceKernelMemoryPoolBatch", "YN878uKRBbE", nullptr},
        {"sceKernelMemoryPoolGetBlockStats", "bvD+95Q6asU", nullptr},
        {"sceKernelBatchMap", "2SKEx6bSq-4", nullptr},
        {"sceKernelBatchMap2", "kBJzF8x4SyE", nullptr},
        {"sceKernelMprotect", "vSMAm3cxYTY", nullptr},
        {"mprotect", "YQOfxL4QfeU", "libScePosix"},
        {"sceKernelMtypeprotect", "9bfdLIyuwCY", nullptr},
        {"sceKernelQueryMemoryProtection", "WFcfL2lzido", nullptr},
        {"sceKernelVirtualQuery", "rVjRvHJ0X6c", nullptr},
        {"sceKernelIsStack", "yDBwVAolDgg", nullptr},
        {"sceKernelSetVirtualRangeName", "DGMG3JshrZU", nullptr},
        {"sceKernelClearVirtualRangeName", "mkgXxsoxWHg", nullptr},
        {"sceKernelEnableDmemAliasing", "usHTMoFoBTM", "libkernel_dmem_aliasing2"},
        {"_sceKernelRtldSetApplicationHeapAPI", "p5EcQeEeJAE", nullptr},
        {"sceKernelIsAddressSanitizerEnabled", "jh+8XiK4LeE", nullptr},
        {"sceKernelMlock", "3k6kx-zOOSQ", nullptr},
        {"sceKernelMunlock", "xQIIfJ860sk", nullptr},
        {"mlock", "mTBZfEal2Bw", "libScePosix"},
        {"munlock", "OG4RsDwLguo", "libScePosix"},
        {"msync", "tZY4+SZNFhA", "libScePosix"},
        {"sceKernelSetPrtAperture", "BohYr-F7-is", nullptr},
        {"sceKernelGetPrtAperture", "L0v2Go5jOuM", nullptr},
    };
    EXPECT_EQ(std::size(exports), 48u);
    Core::Loader::SymbolsResolver r;
    RegisterMemory(&r);
    // The addresses of the bodies by name, to show that a NID leads to the right function and not
    // merely to some function.
    std::map<std::string, u64> body_of;
    for (const Core::HleBody& body : MemoryHleBodies()) {
        body_of.emplace(body.name, body.address);
    }
    std::size_t expected = 0;
    for (const Export& e : exports) {
        // Compares the NID computed from the name with the literal in the table, so an error in
        // the computation can't hide by being made the same way on both the registering and the
        // searching side.
        EXPECT_EQ(NidOf(e.name), e.nid) << e.name;
        for (const char* library : {"libkernel", e.second_library}) {
            if (!library) {
                continue;
            }
            // Counts pairs of call and library, not calls: 48 calls in libkernel and 8 of them
            // once more in a second library make 56.
            ++expected;
            Core::Loader::SymbolRecord key;
            key.nid = e.nid;
            key.library = library;
            key.module = "libkernel";
            const auto found = r.FindSymbolForTest(key);
            ASSERT_TRUE(found) << e.name << " in " << library;
            EXPECT_EQ(found->address, body_of.at(e.name)) << e.name;
        }
    }
    // Each expected pair was found above, so an equal size shows that nothing beyond the table is
    // registered. A new call needs a row here as well as its registration.
    ASSERT_EQ(r.Size(), expected);
    EXPECT_EQ(expected, 56u);
    for (const auto& entry : r.Entries()) {
        EXPECT_EQ(entry.module, "libkernel");
        EXPECT_EQ(entry.library_version, 1);
        EXPECT_EQ(entry.type, Core::Loader::SymbolType::Function);
    }
}

TEST_F(Calls, StubsSwitchesAndApertures) {
    auto mlock = FN(sceKernelMlock);
    auto pmlock = Fn<decltype(posix_mlock)>("posix_mlock", "libScePosix");
    struct Lock {
        u64 addr, len;
        bool ok;
    } locks[] = {{0xffffffffffffc000, 0x4000, false}, {0xffffffffffffc000, 0x3fff, true}, {0x1000, 0, false},
                 {0, 0x1000, false}};
    // The first two rows sit on either side of the overflow: 0xffffffffffffc000 + 0x4000 wraps to
    // 0 and is refused, while one byte less ends at the last address and is accepted. A zero
    // length and a null address are refused too.
    for (const Lock& l : locks) {
        const void* a = reinterpret_cast<const void*>(l.addr);
        // An accepted call is expected to leave 0 here, so the 22 of an earlier refused row must
        // be cleared first.
        GuestErrno = 0;
        std::string log = CaptureLog([&] { EXPECT_EQ(mlock(a, l.len), l.ok ? 0 : ORBIS_KERNEL_ERROR_EINVAL); });
        EXPECT_EQ(GuestErrno, l.ok ? 0 : 22);
        // 0x16 is 22, EINVAL. The kernel form writes this line when it fails, whereas the POSIX
        // form, given the same arguments, reports through -1 and must not write it.
        EXPECT_EQ(log.find("error = 0x16") != std::string::npos, !l.ok);
        log = CaptureLog([&] { EXPECT_EQ(pmlock(a, l.len), l.ok ? 0 : -1); });
        EXPECT_EQ(log.find("error = 0x16"), std::string::npos);
    }

    auto set = FN(sceKernelSetPrtAperture);
    auto get = FN(sceKernelGetPrtAperture);
    // Start at 1 so that the zeros expected of an aperture that was never set can only have been
    // written by the call.
    u64 a = 1, s = 1;
    EXPECT_EQ(get(1, &a, &s), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(s, 0u);
    struct Ap {
        s32 id;
        u64 addr, size;
        s32 result;
    } aps[] = {
        {2, 0x1000000000, 0, 0},         {3, 0x1000000000, 0, ORBIS_KERNEL_ERROR_EINVAL},        {-1, 0x1000000000, 0, ORBIS_KERNEL_ERROR_EINVAL},
        {0, 0xfffffffff, 0x1000, ORBIS_KERNEL_ERROR_EINVAL}, {0, 0x1000000800, 0x1000, ORBIS_KERNEL_ERROR_EINVAL}, {0, 0xfb00000000, 0x100000000, 0},
        {0, 0xfb00000000, 0x100001000, ORBIS_KERNEL_ERROR_EINVAL}, {0, 0x1000000000, ~0ull, ORBIS_KERNEL_ERROR_EINVAL},
    };
    // Ids 0 to 2 are accepted, -1 and 3 are not. The address may start at 0x1000000000 but not one
    // byte lower, and 0x1000000800 fails for its alignment. The end may reach 0xfb00000000 +
    // 0x100000000 = 0xfc00000000 exactly; 0x1000 more is refused, and so is a size that wraps.
    for (const Ap& p : aps) {
        EXPECT_EQ(set(p.id, p.addr, p.size), p.result) << p.id << " " << std::hex << p.addr;
    }
    obs.notes.clear();
    ASSERT_EQ(set(0, 0x2000000000, 0x10000), 0);
    // Aperture 0 still holds the range of the one accepted row for it, as the refused rows after
    // that must not have touched it. Replacing it has to report the old range first ('B') and then
    // the new one ('M').
    const std::vector<Note> expect{{'B', 0xfb00000000, 0x100000000}, {'M', 0x2000000000, 0x10000}};
    EXPECT_EQ(obs.notes, expect);
    EXPECT_EQ(get(0, &a, &s), 0);
    EXPECT_EQ(a, 0x2000000000u);
    EXPECT_EQ(get(3, &a, &s), ORBIS_KERNEL_ERROR_EINVAL);

    EXPECT_EQ(FN(sceKernelIsAddressSanitizerEnabled)(), 0);
    EXPECT_EQ(FN(sceKernelEnableDmemAliasing)(), 0);
    EXPECT_TRUE(DmemAliasingEnabled());
    void* heap[2] = {};
    FN(_sceKernelRtldSetApplicationHeapAPI)(heap);
    // The address of the table itself is remembered, so the caller's array must stay alive as long
    // as the pointer is used.
    EXPECT_EQ(ApplicationHeapApi(), heap);
}

TEST_F(Calls, DirectMemoryCalls) {
    auto alloc = FN(sceKernelAllocateDirectMemory);
    s64 phys = -1;
    struct A {
        s64 start, end;
        u64 len, align;
        s32 type;
        bool out;
        s32 result;
    } allocs[] = {
        {0, 0x4000, 0x4000, 0, 0, true, 0},
        {0, 0x3fff, 0x4000, 0, 0, true, ORBIS_KERNEL_ERROR_EAGAIN},
        {0x8000, 0x4000, 0x4000, 0, 0, true, ORBIS_KERNEL_ERROR_EAGAIN},
        {-1, 0x10000, 0x4000, 0, 0, true, ORBIS_KERNEL_ERROR_EINVAL},
        {0, 0x100000, 0x2000, 0, 0, true, ORBIS_KERNEL_ERROR_EINVAL},
        {0, 0x100000, 0x4000, 0x2000, 0, true, ORBIS_KERNEL_ERROR_EINVAL},
        {0, 0x100000, 0x4000, 0, 10, true, 0},
        {0, 0x100000, 0x4000, 0, 11, true, ORBIS_KERNEL_ERROR_EINVAL},
        {0, 0x100000, 0x4000, 0, 0, false, ORBIS_KERNEL_ERROR_EINVAL},
        {0, 0x10000000000, 0x200000000, 0, 0, true, ORBIS_KERNEL_ERROR_EAGAIN},
    };
    // An exact fit is enough: 0x4000 bytes fit in [0, 0x4000) but not in [0, 0x3fff). A range
    // without room, even one whose end lies before its start, gives EAGAIN, while malformed
    // arguments give EINVAL: a negative start, a length or alignment of 0x2000, type 11 or no
    // place for the result. Type 10 is the highest accepted.
    for (const A& c : allocs) {
        EXPECT_EQ(alloc(c.start, c.end, c.len, c.align, c.type, c.out ? &phys : nullptr), c.result)
            << std::hex << c.start << " " << c.end << " " << c.len;
    }
    EXPECT_EQ(FN(sceKernelGetDirectMemorySize)(), mm->TotalDirectSize());
    EXPECT_EQ(FN(sceKernelAllocateMainDirectMemory)(0x4000, 0, 1, &phys), 0);
    // Two rows of the table succeeded and took [0, 0x4000) and [0x4000, 0x8000), so the lowest
    // free offset is 0x8000. Adding an accepted row above moves this and the offsets that follow.
    EXPECT_EQ(phys, 0x8000);

    // The largest free piece: [0x10000, 0x30000) free among allocated neighbours.
    ASSERT_EQ(alloc(0, 0x100000, 0x4000, 0, 0, &phys), 0);
    ASSERT_EQ(phys, 0x10000 - 0x4000);
    // Takes all from 0x30000 to the end, which leaves exactly one hole and makes the answers below
    // independent of the total size.
    ASSERT_EQ(alloc(0x30000, static_cast<s64>(mm->TotalDirectSize()), mm->TotalDirectSize() - 0x30000, 0, 0, &phys), 0);
    auto avail = FN(sceKernelAvailableDirectMemorySize);
    u64 at = 0, size = 0;
    // The hole is clipped to the search range, giving [0x18000, 0x30000). The address is then
    // rounded up to the alignment, 0x20000, but the size is that of the clipped piece before
    // rounding: 0x30000 - 0x18000 = 0x18000, not 0x10000.
    EXPECT_EQ(avail(0x18000, 0x40000, 0x10000, &at, &size), 0);
    EXPECT_EQ(at, 0x20000u);
    EXPECT_EQ(size, 0x18000u);
    EXPECT_EQ(avail(0, 0x40000, 0, nullptr, &size), ORBIS_KERNEL_ERROR_EINVAL);

    auto release = FN(sceKernelReleaseDirectMemory);
    auto checked = FN(sceKernelCheckedReleaseDirectMemory);
    struct R {
        decltype(release) fn;
        u64 start, len;
        s32 result;
    } releases[] = {
        {release, 0x4000, 0, 0},      {release, 0x4001, 0, ORBIS_KERNEL_ERROR_EINVAL},    {checked, 0x10000, 0x4000, ORBIS_KERNEL_ERROR_ENOENT},
        {release, 0x10000, 0x4000, 0}, {checked, 0, 0x4000, 0},         {checked, 0, 0x2000, ORBIS_KERNEL_ERROR_EINVAL},
    };
    // The order matters. The checked form fails with ENOENT on the free range at 0x10000 where the
    // plain form accepts the same range, and the checked release of [0, 0x4000) then makes a
    // second hole. A zero length succeeds, but its start must still be aligned.
    for (const R& c : releases) {
        EXPECT_EQ(c.fn(c.start, c.len), c.result) << std::hex << c.start << " " << c.len;
    }
    // Everything is allocated now except [0, 0x4000) and [0x10000, 0x30000).
    ASSERT_EQ(alloc(0, 0x100000, 0x20000, 0, 0, &phys), 0);
    ASSERT_EQ(alloc(0, 0x100000, 0x4000, 0, 0, &phys), 0);
    EXPECT_EQ(avail(0, ~0ull, 0, &at, &size), ORBIS_KERNEL_ERROR_ENOMEM);
    // The output still has the value of the earlier query, so a search that finds nothing leaves
    // it alone.
    EXPECT_EQ(at, 0x20000u);

    Core::OrbisQueryInfo q{};
    EXPECT_EQ(FN(sceKernelDirectMemoryQuery)(0x4000, 0, &q, sizeof(q)), 0);
    EXPECT_EQ(FN(sceKernelDirectMemoryQuery)(0x4000, 0, nullptr, 0), ORBIS_KERNEL_ERROR_EINVAL);
    s32 type = -1;
    u64 s = 0, e = 0;
    EXPECT_EQ(FN(sceKernelGetDirectMemoryType)(0x4000, &type, &s, &e), 0);
    // The total size is the first offset past the end, so it belongs to no area.
    EXPECT_EQ(FN(sceKernelGetDirectMemoryType)(mm->TotalDirectSize(), &type, &s, &e), ORBIS_KERNEL_ERROR_ENOENT);
}

TEST_F(Calls, ReservingAndMappingChecks) {
    auto reserve = FN(sceKernelReserveVirtualRange);
    struct Res {
        u64 len, align;
        s32 result;
    } reserves[] = {{0x4000, 0x100000000, ORBIS_KERNEL_ERROR_EINVAL}, {0x4000, 0x80000000, 0}, {0x4000, 0x6000, ORBIS_KERNEL_ERROR_EINVAL},
                    {0x2000, 0, ORBIS_KERNEL_ERROR_EINVAL},           {0x4000, 0x2000, ORBIS_KERNEL_ERROR_EINVAL}};
    // A reserve takes an alignment of 2 GiB but not of 4 GiB, and refuses 0x2000, which is below
    // 16 KiB, as well as 0x6000. A length of 0x2000 fails with the default alignment.
    for (const Res& c : reserves) {
        void* addr = nullptr;
        EXPECT_EQ(reserve(&addr, c.len, 0, c.align), c.result) << std::hex << c.align;
        if (c.result == 0) {
            EXPECT_EQ(reinterpret_cast<u64>(addr) % c.align, 0u);
            EXPECT_EQ(AreaAt(reinterpret_cast<VAddr>(addr))->type, VMAType::Reserved);
        }
    }
    EXPECT_EQ(reserve(nullptr, 0x4000, 0, 0), ORBIS_KERNEL_ERROR_EINVAL);

    s64 phys = -1;
    ASSERT_EQ(FN(sceKernelAllocateDirectMemory)(0, 0x10000000, 0x100000, 0, 0, &phys), 0);
    auto named = FN(sceKernelMapNamedDirectMemory);
    // With its terminator the shorter name fills 32 bytes, the longest accepted; the other is one
    // too long. Both strings must outlive the table below, which keeps their c_str() pointers.
    const std::string n31(31, 'n'), n32(32, 'n');
    struct D {
        u64 len;
        s32 prot;
        s64 start;
        u64 align;
        const char* name;
        s32 result;
    } directs[] = {
        {0x4000, 3, 0, 0x6000, "x", ORBIS_KERNEL_ERROR_EINVAL}, {0x4000, 3, 0, 0xc000, "x", 0},   {0x4000, 3, 0x4000, 0x1000, "x", 0},
        {0x4000, 3, 0x2000, 0, "x", ORBIS_KERNEL_ERROR_EINVAL}, {0x4001, 3, 0, 0, "x", ORBIS_KERNEL_ERROR_EINVAL},       {0x4000, 3, 0x8000, 0, n31.c_str(), 0},
        {0x4000, 3, 0, 0, n32.c_str(), ORBIS_KERNEL_ERROR_ENAMETOOLONG}, {0x4000, 7, 0, 0, "x", ORBIS_KERNEL_ERROR_EACCES},
        {0x4000, 3, 0, 0, nullptr, ORBIS_KERNEL_ERROR_EFAULT},  {0x8000, 3, 0x7fffffffffffc000, 0, "x", ORBIS_KERNEL_ERROR_ENOMEM},
    };
    // Alignment is judged less strictly here than for a reserve: 0xc000, no power of two, and
    // 0x1000 are accepted, while 0x6000 isn't. In the last row 0x7fffffffffffc000 + 0x8000 passes
    // the largest signed offset and must give ENOMEM instead of wrapping.
    for (const D& c : directs) {
        void* addr = nullptr;
        EXPECT_EQ(named(&addr, c.len, c.prot, 0, c.start, c.align, c.name), c.result) << std::hex << c.align;
    }
    void* addr = nullptr;
    // The same protection, 7, that sceKernelMapNamedDirectMemory answers with EACCES gives EINVAL
    // here.
    EXPECT_EQ(FN(sceKernelMapDirectMemory2)(&addr, 0x4000, 5, 7, 0, 0, 0), ORBIS_KERNEL_ERROR_EINVAL);
    ASSERT_EQ(FN(sceKernelMapDirectMemory2)(&addr, 0x4000, 5, 3, 0, 0xc000, 0), 0);
    s32 type = 0;
    u64 s = 0, e = 0;
    EXPECT_EQ(FN(sceKernelGetDirectMemoryType)(0xc000, &type, &s, &e), 0);
    // The memory was allocated with type 0, so the 5 shows that mapping with a type changes the
    // type recorded for the physical range.
    EXPECT_EQ(type, 5);

    auto flex = FN(sceKernelMapNamedFlexibleMemory);
    addr = nullptr;
    EXPECT_EQ(flex(&addr, 0x4000, 3, 0, nullptr), ORBIS_KERNEL_ERROR_EFAULT);
    EXPECT_EQ(flex(&addr, 0x4000, 3, 0, n32.c_str()), ORBIS_KERNEL_ERROR_ENAMETOOLONG);
    EXPECT_EQ(flex(&addr, 0x3000, 3, 0, "x"), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(flex(&addr, 0x4000, 3, 0x10, "x"), ORBIS_KERNEL_ERROR_EINVAL); // fixed without an address
    // System memory for the CPU alone lies above the game's; memory the GPU may use lies where the
    // renderer mirrors guest memory, from the default mapping area up to 32 GiB.
    struct S {
        s32 prot;
        bool gpu;
    } systems[] = {{3, false}, {0x13, true}, {0x33, true}};
    // The check on the upper bound uses the end of the mapping, so the whole piece has to fit
    // below 32 GiB and not just its first byte.
    for (const S& c : systems) {
        addr = nullptr;
        ASSERT_EQ(FN(sceKernelMapNamedSystemFlexibleMemory)(&addr, 0x4000, c.prot, 0, "sys"), 0) << c.prot;
        const u64 at = reinterpret_cast<u64>(addr);
        if (c.gpu) {
            EXPECT_GE(at, Core::kDefaultMapBase) << c.prot;
            EXPECT_LE(at + 0x4000, 0x800000000u) << c.prot;
        } else {
            EXPECT_GE(at, 0x880000000u);
        }
        EXPECT_EQ(AreaAt(at)->type, VMAType::SystemFlexible);
    }
}

TEST_F(Calls, FixedWithoutAddressDependsOnSdkVersion) {
    struct Case {
        u32 sdk;
        s32 result;
    } cases[] = {{0x1700000, ORBIS_KERNEL_ERROR_EINVAL}, {0x16fffff, 0}};
    // The two versions are neighbours: 0x1700000 is the first that refuses the request and
    // 0x16fffff the last that lets the system choose an address.
    for (const Case& c : cases) {
        Start(c.sdk);
        void* addr = nullptr;
        EXPECT_EQ(FN(sceKernelMapFlexibleMemory)(&addr, 0x4000, 3, 0x10), c.result) << std::hex << c.sdk;
        // The address must remain null after a refusal and be filled in after a success.
        EXPECT_EQ(addr != nullptr, c.result == 0);
    }
}

TEST_F(Calls, PosixMapAndUnmap) {
    auto mmap = Fn<decltype(posix_mmap)>("posix_mmap", "libScePosix");
    auto munmap = Fn<decltype(posix_munmap)>("posix_munmap", "libScePosix");
    void* const failed = reinterpret_cast<void*>(-1);
    struct M {
        u64 addr, len;
        s32 flags;
        void* expect; // nullptr: any address
        s32 err;
        VMAType type;
    } maps[] = {
        {0x300001000, 0x4000, 0x1000, reinterpret_cast<void*>(0x300004000), 0, VMAType::Flexible},
        {0x300001000, 0x4000, 0x1010, failed, 22, VMAType::Free},
        {0, 0x1001, 0x1000 | 0x400, nullptr, 0, VMAType::Flexible},
        {0, 0x4000, 0x400, nullptr, 0, VMAType::Stack},
        {0, 0x4000, 0x100, nullptr, 0, VMAType::Reserved},
        {0, 0x4000, 0x3000, nullptr, 0, VMAType::SystemFlexible},
        {0, 0, 0x1000, failed, 22, VMAType::Free},
        {0xfffffffffffff000, 0x4000, 0x1000, failed, 22, VMAType::Free},
        {0, ~0ull - 2, 0x1000, failed, 22, VMAType::Free},
        {0, 0x4000, 0, failed, 9, VMAType::Free}, // a file mapping of descriptor 0, which is not one
    };
    // Without the 0x10 flag a hint is rounded up to 16 KiB, 0x300001000 becoming 0x300004000; with
    // the flag the same address is refused. When 0x1000 and 0x400 are both given, 0x1000 decides
    // and the area is flexible. A hint or length whose rounding would wrap past the top of the
    // address space fails with 22.
    for (const M& c : maps) {
        GuestErrno = 0;
        void* got = mmap(reinterpret_cast<void*>(c.addr), c.len, 3, c.flags, 0, 0);
        if (c.expect) {
            EXPECT_EQ(got, c.expect) << std::hex << c.addr << " " << c.flags;
        }
        EXPECT_EQ(GuestErrno, c.err) << std::hex << c.flags;
        if (got != failed) {
            const auto* area = AreaAt(reinterpret_cast<VAddr>(got));
            EXPECT_EQ(area->type, c.type) << std::hex << c.flags;
            // Lengths are rounded up to 16 KiB: 0x1001 + 0x3fff = 0x5000, and masking the low 14
            // bits leaves 0x4000.
            EXPECT_EQ(area->size, (c.len + 0x3fff) & ~0x3fffull);
        }
    }
    void* res = nullptr;
    // This form returns its error code directly and the address through the last argument, whereas
    // posix_mmap returns the address or -1 and sets the error number.
    EXPECT_EQ(FN(sceKernelMmap)(nullptr, 0, 3, 0x1000, 0, 0, &res), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(FN(sceKernelMmap)(nullptr, 0x4000, 3, 0x1000, 0, 0, &res), 0);
    EXPECT_NE(res, nullptr);

    std::string log = CaptureLog([&] {
        GuestErrno = 0;
        EXPECT_EQ(munmap(res, 0), -1);
        EXPECT_EQ(GuestErrno, 22);
    });
    // The number is 0x80020016, the kernel's EINVAL, printed as a signed decimal. The POSIX form
    // names itself and this code, although the guest sees just -1 and 22; the kernel form below
    // must write no error line.
    EXPECT_NE(log.find("posix_munmap: error = -2147352554"), std::string::npos) << log;
    log = CaptureLog([&] { EXPECT_EQ(FN(sceKernelMunmap)(res, 0), ORBIS_KERNEL_ERROR_EINVAL); });
    EXPECT_EQ(log.find("error"), std::string::npos);
    // The refused zero-length unmaps must have left the mapping in place, and the check that
    // follows sees it disappear only now.
    EXPECT_EQ(munmap(res, 0x4000), 0);
    EXPECT_TRUE(AreaAt(reinterpret_cast<VAddr>(res))->IsFree());
}

TEST_F(Calls, PerCallLinesAreWrittenAtTheDebugLevelOnly) {
    // Info is the filter of --debug, Debug that of --debug=2.
    for (const auto& [filter, written] : {std::pair{Common::Log::Level::Info, false},
                                         std::pair{Common::Log::Level::Debug, true}}) {
        // An ASSERT inside the lambda leaves the lambda alone, not the test, so the check on the
        // log still runs after a failure.
        const std::string log = CaptureLog(
            [&] {
                void* flex = nullptr;
                ASSERT_EQ(FN(sceKernelMapFlexibleMemory)(&flex, 0x4000, 3, 0), 0);
                EXPECT_EQ(FN(sceKernelMunmap)(flex, 0x4000), 0);
            },
            filter);
        EXPECT_EQ(log.find("Kernel.Vmm") != std::string::npos, written) << log;
    }
}

TEST_F(Calls, FlexibleMemoryReleaseAndSizes) {
    auto release = FN(sceKernelReleaseFlexibleMemory);
    void* flex = nullptr;
    ASSERT_EQ(FN(sceKernelMapFlexibleMemory)(&flex, 0x8000, 3, 0), 0);
    // A pattern to recognise the contents by after the releases.
    std::memset(flex, 0x42, 0x8000);
    void* stack = nullptr;
    stack = FN(posix_mmap)(nullptr, 0x4000, 3, 0x400, -1, 0);
    const u64 f = reinterpret_cast<u64>(flex);
    struct Case {
        u64 addr, len;
        s32 result;
    } cases[] = {
        {f, 0x8000, 0},
        {f + 0x4000, 0x4000, 0},
        {0, 0x4000, ORBIS_KERNEL_ERROR_EINVAL},
        {f, 0, ORBIS_KERNEL_ERROR_EINVAL},
        {f + 0x1000, 0x4000, ORBIS_KERNEL_ERROR_EINVAL},
        {f, 0x4000 * 3, ORBIS_KERNEL_ERROR_EINVAL}, // runs past the flexible area
        {reinterpret_cast<u64>(stack), 0x4000, ORBIS_KERNEL_ERROR_EINVAL},
        {0x600000000, 0x4000, ORBIS_KERNEL_ERROR_EINVAL}, // nothing mapped there
    };
    // The first two rows overlap, so releasing the same memory twice is accepted. A range must lie
    // wholly in flexible memory: 0xc000 bytes from the start of a 0x8000 area fail, as do a stack,
    // an unmapped address and a start that isn't aligned to 16 KiB.
    for (const Case& c : cases) {
        EXPECT_EQ(release(reinterpret_cast<void*>(c.addr), c.len), c.result) << std::hex << c.addr;
    }
    // The last byte of the range, released twice by now, still has its pattern: a release neither
    // unmaps the memory nor clears it.
    EXPECT_EQ(static_cast<u8*>(flex)[0x7fff], 0x42);

    u64 size = 0;
    EXPECT_EQ(FN(sceKernelAvailableFlexibleMemorySize)(&size), 0);
    // Released memory also still counts as used, since the full 0x8000 is missing from what is
    // available.
    EXPECT_EQ(size, mm->TotalFlexibleSize() - 0x8000);
    auto avl = Fn<decltype(sceKernelAvailableFlexibleMemorySize)>("sceKernelAvailableFlexibleMemorySize",
                                                                  "libkernel_avlfmem");
    EXPECT_EQ(avl(&size), 0);
    EXPECT_EQ(FN(sceKernelConfiguredFlexibleMemorySize)(&size), 0);
    EXPECT_EQ(size, 0x1c000000u);
    EXPECT_EQ(FN(sceKernelConfiguredFlexibleMemorySize)(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
}

TEST_F(Calls, MemoryPool) {
    auto expand = FN(sceKernelMemoryPoolExpand);
    auto reserve = FN(sceKernelMemoryPoolReserve);
    auto commit = FN(sceKernelMemoryPoolCommit);
    auto decommit = FN(sceKernelMemoryPoolDecommit);
    u64 phys = 0;
    struct E {
        u64 start, end, len, align;
        bool out;
        s32 result;
    } expands[] = {
        {0, 0x100000, 0x8000, 0, true, ORBIS_KERNEL_ERROR_EINVAL},      {0x10000, 0x10000, 0x10000, 0, true, ORBIS_KERNEL_ERROR_EINVAL},
        {0, 0x100000, 0x10000, 0x8000, true, ORBIS_KERNEL_ERROR_EINVAL}, {0, 0x100000, 0x10000, 0, false, ORBIS_KERNEL_ERROR_EINVAL},
        {0, 0x8000, 0x10000, 0, true, ORBIS_KERNEL_ERROR_ENOMEM},        {0x4000, 0x100000, 0x20000, 0, true, 0},
    };
    // The pool works in blocks of 64 KiB, so 0x8000 is refused both as length and as alignment. An
    // empty range is malformed and gives EINVAL, while a range merely too small for the length
    // gives ENOMEM.
    for (const E& c : expands) {
        EXPECT_EQ(expand(c.start, c.end, c.len, c.align, c.out ? &phys : nullptr), c.result) << std::hex << c.len;
    }
    // The search began at 0x4000 and the alignment was left at 0, so the start was rounded up to
    // the next 64 KiB. The pool now owns [0x10000, 0x30000).
    EXPECT_EQ(phys, 0x10000u);
    EXPECT_EQ(mm->PoolBudget(), 0x20000u);
    // Nothing beyond the search end is handed out.
    s64 d = 0;
    // These two allocations fill [0, 0x10000) and [0x30000, 0x100000) around the pool, so the
    // expansion that follows finds no free byte below its end, though there is free memory above
    // it.
    ASSERT_EQ(FN(sceKernelAllocateDirectMemory)(0, 0x10000, 0x10000, 0, 0, &d), 0);
    ASSERT_EQ(FN(sceKernelAllocateDirectMemory)(0, 0x100000, 0x100000 - 0x30000, 0, 0, &d), 0);
    EXPECT_EQ(expand(0, 0x100000, 0x10000, 0, &phys), ORBIS_KERNEL_ERROR_ENOMEM);

    void* pool = nullptr;
    struct R {
        u64 len, align;
        s32 result;
    } reserves[] = {{0x100000, 0, ORBIS_KERNEL_ERROR_EINVAL}, {0x400000, 0x1000, 0}, {0x400000, 0x300000, ORBIS_KERNEL_ERROR_EINVAL}};
    // Lengths go in steps of 2 MiB, so 0x100000 is refused. An alignment of 0x1000 is accepted,
    // 0x300000 is not.
    for (const R& c : reserves) {
        EXPECT_EQ(reserve(nullptr, c.len, c.align, 0, &pool), c.result) << std::hex << c.len << " " << c.align;
        if (c.result == 0) {
            ASSERT_EQ(FN(sceKernelMunmap)(pool, c.len), 0);
        }
    }
    ASSERT_EQ(reserve(nullptr, 0x400000, 0, 0, &pool), 0);
    const VAddr p = reinterpret_cast<VAddr>(pool);
    // With no alignment given, the range still starts on a 2 MiB boundary. The commit rows below
    // count their offsets from it.
    EXPECT_EQ(p % 0x200000, 0u);

    void* flex = nullptr;
    ASSERT_EQ(FN(sceKernelMapFlexibleMemory)(&flex, 0x10000, 3, 0), 0);
    struct C {
        u64 addr, len;
        s32 prot;
        s32 result;
    } commits[] = {
        {0, 0x10000, 3, ORBIS_KERNEL_ERROR_EINVAL},
        {p, 0x8000, 3, ORBIS_KERNEL_ERROR_EINVAL},
        {p, 0x10000, 7, ORBIS_KERNEL_ERROR_EINVAL},
        {reinterpret_cast<u64>(flex), 0x10000, 3, ORBIS_KERNEL_ERROR_EINVAL},
        {p + 0x3f0000, 0x20000, 3, ORBIS_KERNEL_ERROR_EINVAL},
        {p, 0x30000, 3, ORBIS_KERNEL_ERROR_ENOMEM},
        {p + 0x100, 0x10000, 3, 0}, // rounded up to the next 64 KiB
        {p + 0x20000, 0x10000, 1, 0},
    };
    // p + 0x3f0000 plus 0x20000 ends 64 KiB past the 4 MiB reservation. 0x30000 is more than the
    // 0x20000 the pool owns and gives ENOMEM; the refusal must use up nothing, because the last
    // two rows need the whole budget, one block each, at p + 0x10000 and p + 0x20000.
    for (const C& c : commits) {
        EXPECT_EQ(commit(reinterpret_cast<void*>(c.addr), c.len, 2, c.prot, 0), c.result) << std::hex << c.addr;
    }
    EXPECT_EQ(AreaAt(p + 0x10000)->type, VMAType::Pooled);
    // The block at p itself is still only reserved, which shows that p + 0x100 was rounded up and
    // not down.
    EXPECT_EQ(AreaAt(p)->type, VMAType::PoolReserved);
    EXPECT_EQ(mm->PoolBudget(), 0u);
    *reinterpret_cast<u32*>(p + 0x10000) = 7;

    OrbisKernelMemoryPoolBlockStats stats{};
    EXPECT_EQ(FN(sceKernelMemoryPoolGetBlockStats)(&stats, sizeof(stats)), 0);
    // 0x20000 bytes are two blocks of 64 KiB. This field counts 2 as well, even though both blocks
    // are committed and the budget is 0.
    EXPECT_EQ(stats.available_flushed_blocks, 2);
    EXPECT_EQ(stats.allocated_flushed_blocks, 2);
    EXPECT_EQ(FN(sceKernelMemoryPoolGetBlockStats)(nullptr, 8), ORBIS_KERNEL_ERROR_EINVAL);

    EXPECT_EQ(decommit(flex, 0x10000, 0), ORBIS_KERNEL_ERROR_EINVAL);
    // The range starts with a block that was never committed. Decommitting skips over it and
    // returns the other two, so the budget is 0x20000 again.
    EXPECT_EQ(decommit(pool, 0x10000 * 3, 0), 0);
    EXPECT_EQ(mm->PoolBudget(), 0x20000u);
    const auto* area = AreaAt(p);
    EXPECT_EQ(area->type, VMAType::PoolReserved);
    // The size is that of the whole reservation, so the decommitted pieces must have been joined
    // with their neighbours into one area.
    EXPECT_EQ(area->size, 0x400000u);

    // Unmapping committed memory gives it back to the pool.
    ASSERT_EQ(commit(pool, 0x10000, 2, 3, 0), 0);
    EXPECT_EQ(FN(sceKernelMunmap)(pool, 0x400000), 0);
    EXPECT_EQ(mm->PoolBudget(), 0x20000u);

    ASSERT_EQ(reserve(nullptr, 0x400000, 0, 0, &pool), 0);
    const OrbisKernelMemoryPoolBatchEntry batch[] = {
        {1, 0, reinterpret_cast<u64>(pool), 0x10000, 3, 0, {}},
        {7, 0, reinterpret_cast<u64>(pool), 0x10000, 3, 0, {}},
        {1, 0, reinterpret_cast<u64>(pool) + 0x10000, 0x10000, 3, 0, {}},
    };
    s32 processed = -1;
    // The batch stops at the entry it can't carry out. The first one is done, the second, with 7
    // in its leading field, fails, and the third isn't reached although it has the same form as
    // the first; so `processed` is 1.
    EXPECT_EQ(FN(sceKernelMemoryPoolBatch)(batch, 3, &processed, 0), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(FN(sceKernelMemoryPoolBatch)(nullptr, 1, &processed, 0), ORBIS_KERNEL_ERROR_EINVAL);
}

TEST_F(Calls, ProtectionQueriesAndNames) {
    void* flex = nullptr;
    ASSERT_EQ(FN(sceKernelMapFlexibleMemory)(&flex, 0x10000, 3, 0), 0);
    const VAddr f = reinterpret_cast<VAddr>(flex);
    auto mprotect = FN(sceKernelMprotect);
    struct P {
        u64 addr, size;
        s32 result;
        std::vector<Note> notes;
    } prots[] = {
        {f + 0x2000, 0x1000, 0, {{'C', f, 0x4000}}},
        {f + 0x6000, 0, 0, {{'C', f + 0x4000, 0x4000}}},
        {f + 0x8000, 0, 0, {}},
        {f, ~0ull, ORBIS_KERNEL_ERROR_EINVAL, {}},
        {0x1000, 0x4000, ORBIS_KERNEL_ERROR_EINVAL, {}}, // below every area
    };
    // Protection covers whole 16 KiB pages: the start is rounded down and the end up. For f +
    // 0x6000 with length 0 that gives f + 0x4000 to f + 0x8000, a full page, whereas f + 0x8000
    // with length 0 is already aligned and changes nothing, so no note is expected.
    for (const P& c : prots) {
        // The recorder accumulates, so it is emptied to compare the notes of this one call.
        obs.notes.clear();
        EXPECT_EQ(mprotect(reinterpret_cast<void*>(c.addr), c.size, 1), c.result) << std::hex << c.addr;
        EXPECT_EQ(obs.notes, c.notes) << std::hex << c.addr;
    }
    auto pmprotect = Fn<decltype(posix_mprotect)>("posix_mprotect", "libScePosix");
    GuestErrno = 0;
    EXPECT_EQ(pmprotect(reinterpret_cast<void*>(0x1000), 0x4000, 1), -1);
    EXPECT_EQ(GuestErrno, 22);

    void* start = nullptr;
    void* end = nullptr;
    u32 prot = 0;
    EXPECT_EQ(FN(sceKernelQueryMemoryProtection)(flex, &start, &end, &prot), 0);
    EXPECT_EQ(prot, 1u);
    // The first two rows protected neighbouring pages in separate calls. The query must report
    // them as one range ending at f + 0x8000, where the original protection 3 begins.
    EXPECT_EQ(end, reinterpret_cast<void*>(f + 0x8000));
    EXPECT_EQ(FN(sceKernelQueryMemoryProtection)(reinterpret_cast<void*>(f + 0x10000), &start, &end, &prot),
              ORBIS_KERNEL_ERROR_EACCES);
    Core::OrbisVirtualQueryInfo info{};
    EXPECT_EQ(FN(sceKernelVirtualQuery)(flex, 0, &info, sizeof(info)), 0);
    EXPECT_EQ(info.flags, 0x11);
    EXPECT_EQ(FN(sceKernelVirtualQuery)(flex, 0, nullptr, 0), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(FN(sceKernelIsStack)(flex, &start, &end), 0);
    // For memory that is no stack the call succeeds and reports null bounds, which replaces the
    // start left by the protection query.
    EXPECT_EQ(start, nullptr);
    EXPECT_EQ(FN(sceKernelIsStack)(reinterpret_cast<void*>(~0ull - 0x10), &start, &end), ORBIS_KERNEL_ERROR_EINVAL);

    auto name = FN(sceKernelSetVirtualRangeName);
    EXPECT_EQ(name(flex, 0x4000, std::string(31, 'q').c_str()), 0);
    // 31 characters is the limit here too, and the name is stored untruncated.
    EXPECT_EQ(AreaAt(f)->name, std::string(31, 'q'));
    EXPECT_EQ(name(flex, 0x4000, std::string(32, 'q').c_str()), ORBIS_KERNEL_ERROR_ENAMETOOLONG);
    EXPECT_EQ(name(flex, 0x4000, nullptr), ORBIS_KERNEL_ERROR_EFAULT);
    EXPECT_EQ(name(flex, ~0ull, "x"), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(FN(sceKernelClearVirtualRangeName)(flex, 0x4000), 0);
    EXPECT_EQ(AreaAt(f)->name, "");

    s64 phys = 0;
    ASSERT_EQ(FN(sceKernelAllocateDirectMemory)(0, 0x100000, 0x4000, 0, 0, &phys), 0);
    void* direct = nullptr;
    ASSERT_EQ(FN(sceKernelMapDirectMemory)(&direct, 0x4000, 3, 0, phys, 0), 0);
    // Changes type and protection through the virtual address. The check asks by physical offset,
    // so the new type must have reached the record of the physical memory as well.
    EXPECT_EQ(FN(sceKernelMtypeprotect)(direct, 0x4000, 6, 1), 0);
    s32 type = 0;
    u64 s = 0, e = 0;
    ASSERT_EQ(FN(sceKernelGetDirectMemoryType)(static_cast<u64>(phys), &type, &s, &e), 0);
    EXPECT_EQ(type, 6);
}

TEST_F(Calls, BatchMap) {
    auto batch2 = FN(sceKernelBatchMap2);
    s32 processed = -1;
    // With a count of 0 the list isn't needed and may be null; with a count of 1 a null list is
    // refused.
    EXPECT_EQ(batch2(nullptr, 0, &processed, 0), 0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(batch2(nullptr, 1, &processed, 0), ORBIS_KERNEL_ERROR_EINVAL);

    s64 phys = 0;
    ASSERT_EQ(FN(sceKernelAllocateDirectMemory)(0, 0x100000, 0x8000, 0, 0, &phys), 0);
    struct Case {
        std::vector<OrbisKernelBatchMapEntry> entries;
        s32 flags;
        s32 result;
        s32 processed;
        bool failed_line;
    } cases[] = {
        {{{0, 0, 0x4000, 3, 0, 0, 3}, {0, 0, 0, 3, 0, 0, 3}}, 0, ORBIS_KERNEL_ERROR_EINVAL, 1, false},
        {{{0, 0, 0x4000, 3, 0, 0, 3}, {0x100, 0, 0x4000, 3, 0, 0, 1}}, 0, ORBIS_KERNEL_ERROR_EINVAL, 1, true},
        {{{0, 0, 0x4000, 3, 0, 0, 5}}, 0, ORBIS_KERNEL_ERROR_EINVAL, 0, false},
        {{{0, 0, 0x4000, 3, 0, 0, -1}}, 0, ORBIS_KERNEL_ERROR_EINVAL, 0, false},
        {{{0, static_cast<u64>(phys), 0x4000, 3, 0, 0, 0}, {0, 0, 0x4000, 3, 0, 0, 3}}, 0, 0, 2, false},
        // The fixed flag with start 0: refused for this SDK version.
        {{{0, 0, 0x4000, 3, 0, 0, 3}}, 0x10, ORBIS_KERNEL_ERROR_EINVAL, 0, true},
    };
    // The last number of an entry chooses the operation: 0 maps direct memory, 1 unmaps, 2
    // protects, 3 maps flexible memory and 4 sets type and protection. The loop variable isn't
    // const because map entries are written to.
    for (Case& c : cases) {
        processed = -1;
        const std::string log = CaptureLog([&] {
            EXPECT_EQ(batch2(c.entries.data(), static_cast<s32>(c.entries.size()), &processed, c.flags), c.result);
        });
        EXPECT_EQ(processed, c.processed);
        // An entry refused for its own form, with a zero length or an operation of 5 or -1, writes
        // no line. One whose operation was tried and failed does, as with the unmap at 0x100 and
        // the fixed mapping without an address.
        EXPECT_EQ(log.find("failed with error code") != std::string::npos, c.failed_line) << log;
    }
    // A successful map entry holds the mapped address afterwards.
    OrbisKernelBatchMapEntry e{0, static_cast<u64>(phys) + 0x4000, 0x4000, 3, 0, 0, 0};
    ASSERT_EQ(batch2(&e, 1, &processed, 0), 0);
    EXPECT_NE(e.start, 0u);
    EXPECT_EQ(AreaAt(e.start)->type, VMAType::Direct);
    // Order matters, as entries are carried out one after the other: the range is protected while
    // it is mapped and then unmapped.
    OrbisKernelBatchMapEntry ops[] = {{e.start, 0, 0x4000, 1, 0, 0, 2}, {e.start, 0, 0x4000, 0, 0, 0, 1}};
    EXPECT_EQ(FN(sceKernelBatchMap)(ops, 2, &processed), 0);
    EXPECT_TRUE(AreaAt(e.start)->IsFree());
}

// A game keeps its batch in a table it made read-only: protect, type-protect and unmap entries are
// only read, while a map entry there cannot take its mapped address and fails before it maps.
TEST_F(Calls, BatchFromAReadOnlyTable) {
    s64 phys = 0;
    ASSERT_EQ(FN(sceKernelAllocateDirectMemory)(0, 0x100000, 0x8000, 0, 0, &phys), 0);
    void* direct = nullptr;
    ASSERT_EQ(FN(sceKernelMapDirectMemory)(&direct, 0x4000, 3, 0, phys, 0), 0);
    void* flexible = nullptr;
    ASSERT_EQ(FN(sceKernelMapFlexibleMemory)(&flexible, 0x8000, 3, 0), 0);
    const u64 d = reinterpret_cast<u64>(direct);
    const u64 f = reinterpret_cast<u64>(flexible);
    struct Case {
        const char* what;
        std::vector<OrbisKernelBatchMapEntry> entries;
        s32 result;
        s32 processed;
        u64 probe;       // an address whose protection the batch leaves at `protection`
        s32 protection;  // -1: the batch leaves it unmapped
    } cases[] = {
        {"two protect entries", {{f, 0, 0x4000, 1, 0, 0, 2}, {f + 0x4000, 0, 0x4000, 1, 0, 0, 2}}, 0, 2, f + 0x4000, 1},
        {"a type-protect entry", {{d, 0, 0x4000, 1, 6, 0, 4}}, 0, 1, d, 1},
        {"an unmap entry", {{f + 0x4000, 0, 0x4000, 0, 0, 0, 1}}, 0, 1, f + 0x4000, -1},
        {"a map entry", {{0, 0, 0x4000, 3, 0, 0, 3}}, ORBIS_KERNEL_ERROR_EFAULT, 0, 0, 0},
    };
    // The rows share `direct` and `flexible` and run in order: the unmap row removes a page that
    // the first row protected. The first row's probe lies in the page of its second entry, so it
    // also shows that the batch didn't stop after one.
    for (const Case& c : cases) {
        void* table = nullptr;
        ASSERT_EQ(FN(sceKernelMapFlexibleMemory)(&table, 0x4000, 3, 0), 0) << c.what;
        // The table is filled while it can still be written; once it is made read-only, this copy
        // would fault.
        std::memcpy(table, c.entries.data(), c.entries.size() * sizeof(OrbisKernelBatchMapEntry));
        ASSERT_EQ(FN(sceKernelMprotect)(table, 0x4000, 1), 0) << c.what;
        // Counted after the table has been mapped and protected, so that a difference can only
        // come from the batch.
        const std::size_t areas_before = mm->AreasForTest().size();
        s32 processed = -1;
        EXPECT_EQ(FN(sceKernelBatchMap)(static_cast<OrbisKernelBatchMapEntry*>(table),
                                        static_cast<s32>(c.entries.size()), &processed),
                  c.result)
            << c.what;
        EXPECT_EQ(processed, c.processed) << c.what;
        if (c.result != 0) {
            // An equal number of areas shows that the map entry failed before it mapped, and not
            // after, which would leave memory whose address the game never learns.
            EXPECT_EQ(mm->AreasForTest().size(), areas_before) << c.what << ": nothing mapped";
            continue;
        }
        const Core::VirtualMemoryArea* area = AreaAt(c.probe);
        ASSERT_NE(area, nullptr) << c.what;
        if (c.protection < 0) {
            EXPECT_TRUE(area->IsFree()) << c.what;
        } else {
            EXPECT_EQ(static_cast<s32>(area->prot), c.protection) << c.what;
        }
    }
    s32 type = 0;
    u64 s = 0, e = 0;
    ASSERT_EQ(FN(sceKernelGetDirectMemoryType)(static_cast<u64>(phys), &type, &s, &e), 0);
    // Type 6 was set by the type-protect row through the virtual address and is read back here by
    // physical offset.
    EXPECT_EQ(type, 6);
}

// Runs a few calls and reports their results and the area map they leave.
std::vector<s64> SomeCalls(Calls& t, MemoryManager* mm) {
    std::vector<s64> out;
    s64 phys = 0;
    void* addr = nullptr;
    out.push_back(t.Fn<decltype(sceKernelAllocateDirectMemory)>("sceKernelAllocateDirectMemory")(
        0, 0x100000, 0x8000, 0, 1, &phys));
    out.push_back(phys);
    out.push_back(t.Fn<decltype(sceKernelMapDirectMemory)>("sceKernelMapDirectMemory")(&addr, 0x8000, 3, 0, phys, 0));
    out.push_back(reinterpret_cast<s64>(addr));
    out.push_back(t.Fn<decltype(sceKernelMprotect)>("sceKernelMprotect")(addr, 0x4000, 1));
    out.push_back(t.Fn<decltype(sceKernelMunmap)>("sceKernelMunmap")(addr, 0));
    // Cleared so that the number stored after the mapping comes from that call.
    GuestErrno = 0;
    out.push_back(reinterpret_cast<s64>(
        t.Fn<decltype(posix_mmap)>("posix_mmap", "libScePosix")(nullptr, 0, 3, 0x1000, -1, 0)));
    out.push_back(GuestErrno);
    out.push_back(static_cast<s64>(mm->AreasForTest().size()));
    return out;
}

TEST_F(Calls, TimedAndUntimedCallsAgree) {
    std::vector<s64> untimed;
    const std::string untimed_log = CaptureLog([&] { untimed = SomeCalls(*this, mm); });
    // A copy, taken before Start replaces the manager the areas belong to.
    const auto untimed_areas = mm->AreasForTest();
    Start(0x5000000);
    Core::SetHostCallTiming(true);
    // The returned totals are dropped; the call stands before the run so that what is read at the
    // end belongs to it.
    Core::TakeHostCallTotals();
    std::vector<s64> timed;
    const std::string timed_log = CaptureLog([&] { timed = SomeCalls(*this, mm); });
    Core::SetHostCallTiming(false);
    EXPECT_EQ(timed, untimed);
    EXPECT_EQ(mm->AreasForTest(), untimed_areas);
    EXPECT_EQ(timed_log, untimed_log);
    // Two empty logs would be equal as well; this makes sure there was a line to compare.
    EXPECT_NE(untimed_log.find("Invalid length"), std::string::npos);
    // A recorded name proves that the second run really took the timed path. Without it, the
    // comparison could pass with both runs untimed.
    EXPECT_NE(Core::GetHostCallTotals().longest_name, nullptr);
}

TEST_F(Calls, GuestScenarioLeavesTheAreaMapAsItFoundIt) {
    const auto initial = mm->AreasForTest();
    const auto initial_direct = mm->DirectAreasForTest();

    s64 phys = 0;
    ASSERT_EQ(FN(sceKernelAllocateDirectMemory)(0, static_cast<s64>(mm->TotalDirectSize()), 0x100000, 0x10000, 3,
                                               &phys),
              0);
    void* range = nullptr;
    ASSERT_EQ(FN(sceKernelReserveVirtualRange)(&range, 0x200000, 0, 0x10000), 0);
    void* at = range;
    // The 0x10 flag places the mapping inside the range just reserved, at the very address passed
    // in, which the next check confirms.
    ASSERT_EQ(FN(sceKernelMapNamedDirectMemory)(&at, 0x80000, 3, 0x10, phys, 0, "textures"), 0);
    ASSERT_EQ(at, range);
    std::memset(at, 0x5c, 0x80000);
    // The pattern has to be written first, because the range is read-only from here on.
    ASSERT_EQ(FN(sceKernelMprotect)(at, 0x80000, 1), 0);
    Core::OrbisVirtualQueryInfo info{};
    ASSERT_EQ(FN(sceKernelVirtualQuery)(at, 0, &info, sizeof(info)), 0);
    EXPECT_EQ(info.start, reinterpret_cast<u64>(range));
    EXPECT_EQ(info.end, reinterpret_cast<u64>(range) + 0x80000);
    EXPECT_EQ(info.offset, static_cast<u64>(phys));
    EXPECT_EQ(info.protection, 1);
    // The type given at allocation; the mapping call takes none, so it must come from the physical
    // memory.
    EXPECT_EQ(info.memory_type, 3);
    EXPECT_STREQ(info.name, "textures");
    // Names just the first half of the mapping, so the unmap at the end meets areas that differ in
    // name.
    ASSERT_EQ(FN(sceKernelSetVirtualRangeName)(at, 0x40000, "head"), 0);

    const VAddr second = reinterpret_cast<VAddr>(range) + 0x100000;
    OrbisKernelBatchMapEntry batch[] = {
        {second, static_cast<u64>(phys) + 0x80000, 0x40000, 3, 0, 0, 0},
        {second + 0x40000, 0, 0x40000, 3, 0, 0, 3},
        {second, 0, 0x80000, 1, 0, 0, 2},
    };
    s32 processed = 0;
    // The third entry protects across the direct and the flexible mapping that the first two have
    // only just made, so it depends on their order.
    ASSERT_EQ(FN(sceKernelBatchMap)(batch, 3, &processed), 0);
    EXPECT_EQ(processed, 3);
    EXPECT_EQ(static_cast<u8*>(at)[0x7ffff], 0x5c);
    EXPECT_EQ(AreaAt(second + 0x40000)->type, VMAType::Flexible);

    // One call covers 2 MiB of mixed state: direct memory, flexible memory and the two gaps, from
    // 0x80000 to 0x100000 and from 0x180000 to the end, that were reserved and never mapped.
    ASSERT_EQ(FN(sceKernelMunmap)(range, 0x200000), 0);
    ASSERT_EQ(FN(sceKernelCheckedReleaseDirectMemory)(static_cast<u64>(phys), 0x100000), 0);
    // Areas are compared one by one, so it isn't enough that all is free again: the pieces must
    // also have been joined back into the areas they were cut from.
    EXPECT_EQ(mm->AreasForTest(), initial);
    EXPECT_EQ(mm->DirectAreasForTest(), initial_direct);
    EXPECT_EQ(mm->FlexibleUsed(), 0u);
}


// The maps a sequence of calls leaves must still describe one consistent memory: areas tiling the
// reserved ranges, physical maps tiling their ranges, and the counters matching the states.
void ExpectConsistent(MemoryManager* mm, const std::vector<std::pair<VAddr, VAddr>>& ranges, u64 step) {
    std::vector<std::pair<VAddr, VAddr>> covered;
    for (const auto& a : mm->AreasForTest()) {
        ASSERT_NE(a.size, 0u) << step;
        // Areas that touch are joined, so how a range is divided doesn't matter but its outline
        // does. A hole of a single page would give one range more than expected, and an overlap
        // breaks the chain in the same way.
        if (!covered.empty() && covered.back().second == a.base) {
            covered.back().second = a.End();
        } else {
            covered.push_back({a.base, a.End()});
        }
        u64 backed = 0;
        for (const auto& [offset, piece] : a.phys_areas) {
            // Physical pieces must follow each other without gaps from offset 0: one of 0x4000 and
            // one of 0x8000 belong at offsets 0 and 0x4000 and back 0xc000 bytes, which must equal
            // the size of the area.
            ASSERT_EQ(offset, backed) << step << " area " << std::hex << a.base;
            backed += piece.size;
        }
        // Areas of the other types must list no pieces at all, so a leftover piece after an unmap
        // is caught as well as a missing one.
        const bool has_pieces = a.type == VMAType::Direct || a.type == VMAType::Flexible || a.type == VMAType::Pooled;
        ASSERT_EQ(backed, has_pieces ? a.size : 0u) << step << " area " << std::hex << a.base;
    }
    ASSERT_EQ(covered, ranges) << step;

    u64 pooled = 0;
    PAddr next = 0;
    for (const auto& d : mm->DirectAreasForTest()) {
        // Direct areas must run without gap or overlap from 0 to the total size.
        ASSERT_EQ(d.base, next) << step;
        next = d.End();
        pooled += d.state == Core::PhysPooled ? d.size : 0;
    }
    ASSERT_EQ(next, mm->TotalDirectSize()) << step;
    // The budget is what the pool can still commit, so it must equal the memory in the pooled
    // state, added up area by area.
    ASSERT_EQ(pooled, mm->PoolBudget()) << step;
    u64 flexible = 0;
    // Empty until the first area is seen: the flexible range may begin anywhere, and only the
    // joins between its areas are checked.
    std::optional<PAddr> fnext;
    for (const auto& f : mm->FlexibleAreasForTest()) {
        ASSERT_TRUE(!fnext || *fnext == f.base) << step;
        fnext = f.End();
        flexible += f.state == Core::PhysFlexible ? f.size : 0;
    }
    ASSERT_EQ(flexible, mm->FlexibleUsed()) << step;
}

TEST_F(Calls, ArbitraryGuestArgumentsNeverBreakTheMaps) {
    std::vector<std::pair<VAddr, VAddr>> ranges;
    // Each initial area becomes a range of its own. They must not touch each other, because
    // ExpectConsistent joins touching areas before it compares.
    for (const auto& a : mm->AreasForTest()) {
        ranges.push_back({a.base, a.End()});
    }
    // A fixed seed lets a failing step be repeated with the same build. Several calls below draw
    // more than one number within one argument list, and C++ leaves the order of those draws open,
    // so another compiler may produce another sequence.
    std::mt19937_64 rng{20261221};
    // Gives 0 to n - 1; n must not be 0.
    auto pick = [&](u64 n) { return rng() % n; };
    const VAddr window = 0x300000000;
    // Half of the draws fall in one window of 4 MiB, 256 x 0x4000 or 1024 x 0x1000, so that calls
    // keep meeting what earlier ones left there. The 4 KiB steps are mostly not aligned to 16 KiB.
    // The remaining draws are null, the last pages of the address space, where adding a length
    // wraps, and arbitrary numbers.
    auto addr = [&]() -> u64 {
        switch (pick(6)) {
        case 0: return 0;
        case 1: case 2: return window + pick(256) * 0x4000;
        case 3: return window + pick(1024) * 0x1000;
        case 4: return ~0ull - pick(4) * 0x4000;
        default: return rng();
        }
    };
    // Mixes lengths that suit 16 KiB pages, 64 KiB pool blocks and 2 MiB reservations with 0,
    // small odd sizes and values that overflow: ~0 and 0xffffffffffffc000, the second of which is
    // page-aligned and so passes a mere alignment check.
    auto len = [&]() -> u64 {
        switch (pick(8)) {
        case 0: return 0;
        case 1: case 2: return (1 + pick(32)) * 0x4000;
        case 3: return (1 + pick(8)) * 0x10000;
        case 4: return (1 + pick(4)) * 0x200000;
        case 5: return ~0ull - pick(2) * 0x3fff;
        case 6: return 1 + pick(0x5000);
        default: return rng();
        }
    };
    constexpr s32 kFlagBits[] = {0x10, 0x80, 0x100, 0x400, 0x1000, 0x2000, 0x400000};
    // Usually each listed flag is set with a chance of one in three, so combinations are common;
    // one draw in eight is an arbitrary number instead.
    auto flags = [&]() -> s32 {
        if (pick(8) == 0) {
            return static_cast<s32>(rng());
        }
        s32 f = 0;
        for (const s32 b : kFlagBits) {
            f |= pick(3) == 0 ? b : 0;
        }
        return f;
    };
    auto prot = [&]() -> s32 { return pick(8) == 0 ? static_cast<s32>(rng()) : static_cast<s32>(pick(0x40)); };
    // Starts with one element so that `pick(phys.size())` never gets 0. Offsets aren't removed
    // when their memory is released, so later calls also use stale ones.
    std::vector<s64> phys{0};
    auto some_phys = [&]() -> s64 {
        return pick(4) == 0 ? static_cast<s64>(rng()) : phys[pick(phys.size())] + static_cast<s64>(pick(4) * 0x4000);
    };
    auto ptr = [](u64 a) { return reinterpret_cast<void*>(a); };

    for (u64 step = 0; step < 20000; ++step) {
        void* at = ptr(addr());
        u64 out = 0;
        s32 r = 0;
        // The return values are of no interest, as a refusal is as good as a success; what counts
        // is that neither leaves the maps inconsistent.
        switch (pick(20)) {
        case 0: {
            s64 p = 0;
            const auto start = static_cast<s64>(pick(2) ? 0 : rng());
            const auto end = static_cast<s64>(pick(2) ? 0x10000000 : rng());
            // Types run from 0 to 11 and so include one above the highest accepted value; the
            // later calls that draw from 11 values stay within 0 to 10.
            if (sceKernelAllocateDirectMemory(start, end, len(), pick(2) ? 0 : len(), static_cast<s32>(pick(12)),
                                              &p) == 0) {
                phys.push_back(p);
            }
            break;
        }
        case 1:
            r = (pick(2) ? sceKernelReleaseDirectMemory : sceKernelCheckedReleaseDirectMemory)(
                static_cast<u64>(some_phys()), len());
            break;
        case 2:
            r = sceKernelMapNamedDirectMemory(&at, len(), prot(), flags(), some_phys(), pick(2) ? 0 : len(), "d");
            break;
        case 3:
            r = sceKernelMapDirectMemory2(&at, len(), static_cast<s32>(pick(11)), prot(), flags(), some_phys(),
                                          pick(2) ? 0 : len());
            break;
        case 4:
            r = (pick(2) ? sceKernelMapNamedFlexibleMemory : sceKernelMapNamedSystemFlexibleMemory)(&at, len(), prot(),
                                                                                                  flags(), "f");
            break;
        case 5:
            r = sceKernelReserveVirtualRange(&at, len(), flags(), pick(2) ? 0 : len());
            break;
        case 6:
            // Descriptor -1 is never open, so no request here can map a file, whatever its flags
            // and offset.
            posix_mmap(at, len(), prot(), flags() & ~0x400000, -1, static_cast<s64>(rng()));
            break;
        case 7:
            r = pick(2) ? sceKernelMunmap(at, len()) : posix_munmap(at, len());
            break;
        case 8:
            r = pick(2) ? sceKernelMprotect(at, len(), prot())
                        : sceKernelMtypeprotect(at, len(), static_cast<s32>(pick(11)), prot());
            break;
        case 9: {
            void* s = nullptr;
            void* e = nullptr;
            u32 p = 0;
            Core::OrbisVirtualQueryInfo info{};
            // Three queries in a row, which must cope with the address whatever it is and must not
            // alter the map.
            r = sceKernelQueryMemoryProtection(at, &s, &e, &p);
            r = sceKernelVirtualQuery(at, static_cast<s32>(pick(3)), &info, sizeof(info));
            r = sceKernelIsStack(at, &s, &e);
            break;
        }
        case 10:
            r = pick(2) ? sceKernelSetVirtualRangeName(at, len(), "n") : sceKernelClearVirtualRangeName(at, len());
            break;
        case 11:
            r = sceKernelMemoryPoolExpand(pick(2) ? 0 : rng(), pick(2) ? 0x10000000 : rng(), len(), pick(2) ? 0 : len(),
                                          &out);
            break;
        case 12:
            r = sceKernelMemoryPoolReserve(at, len(), pick(2) ? 0 : len(), flags(), &at);
            break;
        case 13:
            r = sceKernelMemoryPoolCommit(at, len(), static_cast<s32>(pick(11)), prot(), 0);
            break;
        case 14:
            r = sceKernelMemoryPoolDecommit(at, len(), 0);
            break;
        case 15:
            r = sceKernelReleaseFlexibleMemory(at, len());
            break;
        case 16: {
            OrbisKernelBatchMapEntry entries[3];
            for (auto& e : entries) {
                // The operation runs from -1 to 4, the five that exist and one invalid, so some
                // batches stop midway with part of their entries carried out.
                e = {addr(), static_cast<u64>(some_phys()), len(), static_cast<s8>(prot()), static_cast<s8>(pick(11)),
                     0, static_cast<s32>(pick(6)) - 1};
            }
            s32 done = 0;
            r = sceKernelBatchMap2(entries, 3, &done, flags());
            break;
        }
        case 17: {
            Core::OrbisQueryInfo q{};
            s32 type = 0;
            u64 s = 0, e = 0;
            r = sceKernelDirectMemoryQuery(static_cast<u64>(some_phys()), static_cast<s32>(pick(2)), &q, sizeof(q));
            r = sceKernelGetDirectMemoryType(static_cast<u64>(some_phys()), &type, &s, &e);
            r = sceKernelAvailableDirectMemorySize(pick(2) ? 0 : rng(), pick(2) ? 0x10000000 : rng(),
                                                   pick(2) ? 0 : len(), &out, &s);
            break;
        }
        case 18: {
            const OrbisKernelMemoryPoolBatchEntry entries[2] = {
                {static_cast<s32>(pick(7)), 0, addr(), len(), static_cast<u8>(prot()), static_cast<u8>(pick(11)), {}},
                {static_cast<s32>(pick(7)), 0, addr(), len(), static_cast<u8>(prot()), static_cast<u8>(pick(11)), {}},
            };
            s32 done = 0;
            r = sceKernelMemoryPoolBatch(entries, 2, &done, 0);
            break;
        }
        default:
            r = sceKernelSetPrtAperture(static_cast<s32>(pick(4)), addr(), len());
            break;
        }
        (void)r;
        // The check walks all areas and is therefore made after one step in 256. A failure
        // reported at step 512 was caused by one of the steps 257 to 512.
        if (step % 256 == 0) {
            // Nothing here reads the notes; they are dropped so that the recorder doesn't grow
            // over the whole run.
            obs.notes.clear();
            ExpectConsistent(mm, ranges, step);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    // The last check in the loop follows step 19968, so this one covers the 31 calls after it.
    ExpectConsistent(mm, ranges, 20000);
}

} // namespace
