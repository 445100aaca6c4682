// Guest code built by the host compiler runs in place after loading, patching and linking: its
// thread-local variables are reached through the patched fs path, its imports through the slots
// the linker filled.
#include <cstdlib>
#include <cstring>
#include <thread>
#include <gtest/gtest.h>

#include "linker_fixture.h"
#include "orbis/core/cpu_patches/static_patch.h"
#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/tls/tls.h"
#include "support/guest_toolchain.h"
#include "support/log_capture.h"

namespace {

using Core::Loader::ComputeNid;

// Host side of the import. HleEntry wraps it for registration, and the guest reaches it through
// import_slot_add, so call_import(5) works out Add(5, 1) + 100 = 106.
s32 Add(s32 a, s32 b) { return a + b; }

// The two thread-locals cover both parts of a TLS image: counter has stored initial bytes, zeroed
// relies on cleared memory. The first bump makes zeroed 2 and counter 6, giving 6 * 100 + 2 = 602;
// the second gives 7 * 100 + 4 = 704.
constexpr const char* kSource = R"(
__thread int counter = 5;
__thread int zeroed;
int (*import_slot_add)(int, int);
int bump(void) { zeroed += 2; return ++counter * 100 + zeroed; }
int call_import(int a) { return import_slot_add(a, 1) + 100; }
int init(void) { return 0; }
)";

using GuestCode = LinkerTest::LinkerFixture;

TEST_F(GuestCode, ThreadLocalsThroughPatchedFsAndImportsThroughSlots) {
    TestSupport::GuestSource source;
    source.code = kSource;
    source.exports = {{"bump", ComputeNid("zephGuestBump")}, {"call_import", ComputeNid("zephGuestCall")}};
    TestSupport::ModuleImport add;
    add.nid = ComputeNid("zephGuestAdd");
    add.library = add.module = "libZephTest";
    add.plt = false;
    source.imports = {{"import_slot_add", add}};
    source.init = "init";
    std::string error;
    auto program = TestSupport::CompileGuest(source, &error);
    ASSERT_TRUE(program) << error;

    // The NID, library and module must match those of the import above, and the entry must be
    // registered before RelocateAll fills the slot.
    RegisterHleFunction(&linker->HleSymbols(), add.nid.c_str(), "libZephTest", "libZephTest", Core::HleEntry<&Add>(),
                        Core::Loader::SymbolType::Function);
    TestSupport::LogCapture log(Common::Log::Level::Debug);
    Core::RedZonePatchMode = 1;
    Core::Module* m = Load("eboot.bin", program->spec);
    // Reset before the assertion on m, so a null module does not leave the patch mode set for
    // later tests.
    Core::RedZonePatchMode = 0;
    ASSERT_TRUE(m);
    EXPECT_TRUE(log.Contains("Orbis Core.Linker [1]: Windows guest red-zone static patching for eboot.bin: "));
    linker->RelocateAll();
    ASSERT_NE(m->tls_size, 0u);
    EXPECT_FALSE(m->function_starts.empty());
    for (u32 i = 0; i < m->info.segment_count; ++i) {
        const auto& seg = m->info.segments[i];
        if (seg.prot & 1) {
            // Never run guest code that would read the host's thread block.
            ASSERT_TRUE(Core::ReportUnpatchedFsAccesses(seg.address, seg.size, {}).empty());
        }
    }

    const u64 bump = m->FindExportByName("zephGuestBump");
    const u64 call = m->FindExportByName("zephGuestCall");
    ASSERT_NE(bump, 0u);
    ASSERT_NE(call, 0u);
    s32 first = 0, second = 0, imported = 0, stored_counter = 0;
    // Results go into captured locals that are read only after join, so they need no further
    // synchronisation.
    std::thread guest([&] {
        // The executable's block sits its TLS size below the thread block.
        alignas(64) static thread_local u8 area[512];
        std::memset(area, 0, sizeof(area));
        // The thread block starts in the middle of the area, leaving 256 bytes below it; tls_size
        // must not exceed that.
        u64* tcb = reinterpret_cast<u64*>(area + 256);
        u8* block = area + 256 - m->tls_size;
        // Only the initialised part is copied; the memset above supplies the zeros that zeroed
        // starts from.
        std::memcpy(block, reinterpret_cast<const void*>(m->tls_image_virtual_addr), m->tls_init_size);
        // On x86-64 the first word of the thread block holds its own address, which code reads to
        // turn TLS offsets into pointers.
        tcb[0] = reinterpret_cast<u64>(tcb);
        Core::SetTcbBase(tcb);
        first = reinterpret_cast<s32 (*)()>(bump)();
        second = reinterpret_cast<s32 (*)()>(bump)();
        imported = reinterpret_cast<s32 (*)(s32)>(call)(5);
        // counter is the only initialised variable, so it opens the block. Reading 7 here shows
        // that the guest wrote to this block and not to some other memory.
        std::memcpy(&stored_counter, block, 4);
    });
    guest.join();
    EXPECT_EQ(first, 602);
    EXPECT_EQ(second, 704);
    EXPECT_EQ(stored_counter, 7);
    EXPECT_EQ(imported, 106);
}

} // namespace
