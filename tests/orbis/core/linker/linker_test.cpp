/*
 * Loads small synthetic modules through the linker and checks what comes out in guest memory,
 * symbol tables and thread-local blocks. The helpers describe an executable with two import slots
 * and a library that provides one of them later; the tests turn such descriptions into ELF or SELF
 * files in a temporary folder and load them. Import slots are read after RelocateAll or after
 * LoadAndStartModule, since those calls put the final addresses in. The memory manager and linker
 * are new for each test, so TLS indices and the unresolved list start afresh.
 */
#include <cstring>
#include <thread>
#include <gtest/gtest.h>

#include "orbis/core/signals/signals.h"
#include "linker_fixture.h"
#include "support/log_capture.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/unresolved_stub.h"
#include "orbis/core/tls/tls.h"

namespace {

using namespace LinkerTest;
using Core::Loader::ComputeNid;
using Core::Loader::SymbolType;
using TestSupport::ModuleSpec;

// Host function reached through Core::HleEntry. The test calls it through the patched slot with 20
// and 22, so both arguments and the result have to pass through unchanged to give 42.
s32 AddNumbers(s32 a, s32 b) { return a + b; }

// Imports and exports are matched by NID, so both sides must compute it from the same text.
// Changing the name behind kLater also means changing the plain name given to FindExportByName
// below.
const std::string kRegistered = ComputeNid("zephTestAddNumbers");
const std::string kLater = ComputeNid("zephTestLaterExport");

// An executable whose data segment holds two import slots: a registered function and one that
// only a later module provides.
ModuleSpec ImportingExecutable() {
    // Segment entries give type, flags, address and stored bytes, then optionally the size in
    // memory and the alignment. Flags 5 are read and execute, 6 are read and write.
    ModuleSpec spec;
    spec.e_type = 0xFE10;
    spec.module_name = "eboot";
    spec.library_name = "eboot";
    spec.segments.push_back({1, 5, 0, ReturnImm(0)});
    // The size in memory is larger than the 0x20 stored bytes, so the image ends at 0x4000 +
    // 0x4000 = 0x8000, the aligned size expected after loading. The 0xAB filler makes a slot that
    // was not written differ from both a zero and a valid address.
    spec.segments.push_back({1, 6, 0x4000, std::vector<u8>(0x20, 0xAB), 0x4000});
    spec.imports.push_back({kRegistered, "libZephTest", "libZephTest", 2, 0x4000});
    // The two slots are 8 bytes apart because each holds one 64-bit address.
    spec.imports.push_back({kLater, "libZephLater", "libZephLater", 2, 0x4008});
    spec.init = 0;
    return spec;
}

ModuleSpec LaterLibrary() {
    ModuleSpec spec;
    spec.e_type = 0xFE18;
    spec.module_name = "libZephLater";
    spec.library_name = "libZephLater";
    std::vector<u8> code = ReturnImm(0);
    // Padding puts the exported function at 0x10, apart from the init code at 0. The filler 0xCC
    // is the breakpoint instruction, so a jump that lands between the two stops at once instead of
    // running on into the export.
    code.resize(0x10, 0xCC);
    const auto body = ReturnImm(42);
    code.insert(code.end(), body.begin(), body.end());
    spec.segments.push_back({1, 5, 0, code});
    // The address must stay equal to the padded size above, or the export would no longer point at
    // the function that returns 42.
    spec.exports.push_back({kLater, "", 2, 1, 0x10});
    // Init is the code at offset 0, which returns 0. The start result can therefore be told apart
    // from the 42 that the export returns.
    spec.init = 0;
    return spec;
}

using Linking = LinkerFixture;

// Follows one import slot through its whole life: filler, then stub, then the real export. The
// other slot is bound to the registered host function in the same pass.
TEST_F(Linking, ExecutableLinksRegisteredFunctionAndStubsTheRest) {
    // Registration has to come before RelocateAll, which looks the import up; NID, library and
    // module are the same three values that the import in the executable carries.
    RegisterHleFunction(&linker->HleSymbols(), kRegistered.c_str(), "libZephTest", "libZephTest",
                        Core::HleEntry<&AddNumbers>(), SymbolType::Function);
    // The capture starts at Info before the load, because the text checked later includes the
    // loading message as well as the line for the unresolved import.
    TestSupport::LogCapture log(Common::Log::Level::Info);
    Core::Module* exe = Load("eboot.bin", ImportingExecutable());
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->base_virtual_addr, Core::kExecutableBase);
    EXPECT_EQ(exe->aligned_base_size, 0x8000u);
    // The trampoline area follows the image.
    VAddr start = 0, end = 0;
    Core::VMAType type{};
    u32 prot = 0;
    ASSERT_TRUE(memory->LookupArea(exe->base_virtual_addr + exe->aligned_base_size, &start, &end, &type, &prot));
    EXPECT_EQ(type, Core::VMAType::Code);
    EXPECT_EQ(end - start, 0x800000u);
    // The fault path finds the module without the linker's lock.
    Core::Signals::GuestModule found{};
    // An address 0x10 into the image is enough to find the module. The check on the first address
    // after the image shows that the end is exclusive, so the trampoline area does not count as
    // part of the module here.
    ASSERT_TRUE(Core::Signals::FindGuestModule(exe->base_virtual_addr + 0x10, &found));
    EXPECT_STREQ(found.name, "eboot.bin");
    EXPECT_EQ(found.base, exe->base_virtual_addr);
    EXPECT_FALSE(Core::Signals::FindGuestModule(exe->base_virtual_addr + exe->aligned_base_size, &found));

    linker->RelocateAll();
    // Relocating twice has to give the same slots, and the list of unresolved imports must still
    // hold one entry, not one for each pass.
    linker->RelocateAll();
    const u64 slot0 = Read64(exe->base_virtual_addr + 0x4000);
    const u64 slot1 = Read64(exe->base_virtual_addr + 0x4008);
    EXPECT_EQ(slot0, Core::HleEntry<&AddNumbers>());
    EXPECT_EQ(slot1, Core::GetUnresolvedStub(kLater));
    EXPECT_EQ(reinterpret_cast<s32 (*)(s32, s32)>(slot0)(20, 22), 42);
    // The stub can be called like a function and returns 0, so a call through an unresolved import
    // comes back to its caller.
    EXPECT_EQ(reinterpret_cast<u64 (*)()>(slot1)(), 0u);
    ASSERT_EQ(linker->UnresolvedImports().size(), 1u);
    EXPECT_EQ(linker->UnresolvedImports()[0].nid, kLater);
    const std::string text = log.Take();
    const std::string line = "Orbis Core.Linker [3]: Unresolved " + kLater + " library=libZephLater module=libZephLater";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("Loading module eboot.bin to 0x400000"), std::string::npos);

    // A module loaded later that exports the NID replaces the stub.
    int result = -1;
    // No RelocateAll follows this call, so the load and start itself must relink the modules that
    // were loaded before. The result starts at -1 so that the 0 from init is seen to have been
    // written.
    const s32 later = linker->LoadAndStartModule(Write("libZephLater.prx", TestSupport::BuildSelf(LaterLibrary())), 0,
                                                 nullptr, &result);
    ASSERT_GE(later, 0);
    EXPECT_EQ(result, 0);
    EXPECT_GE(linker->GetModule(later)->base_virtual_addr, Core::kModuleBase);
    const u64 relinked = Read64(exe->base_virtual_addr + 0x4008);
    // The export lies at 0x10 in the library, so the executable's slot must now hold the library's
    // base plus 0x10.
    EXPECT_EQ(relinked, linker->GetModule(later)->base_virtual_addr + 0x10);
    EXPECT_EQ(reinterpret_cast<s32 (*)()>(relinked)(), 42);
    // Loading it again finds the loaded module.
    EXPECT_EQ(linker->LoadAndStartModule(linker->GetModule(later)->file, 0, nullptr, nullptr), later);
}

// Loads a plain ELF with one slot for each relocation case and compares the slots afterwards. The
// module is not started, so it needs no init function.
TEST_F(Linking, RelocationKindsAndUnresolvedObjects) {
    ModuleSpec spec;
    spec.e_type = 0xFE18;
    // The filler 0x11 serves as a marker: a slot whose relocation is skipped still reads
    // 0x1111111111111111.
    spec.segments.push_back({1, 6, 0, std::vector<u8>(0x100, 0x11)});
    // Symbol type 1 is an object and 0 has no type. These two imports take symbol numbers 1 and 2,
    // which is why the raw symbol added below is number 3; another import added here would shift
    // it.
    spec.imports.push_back({"missingObjX", "libX", "libX", 1, 0x10, false});
    spec.imports.push_back({"missingNoTy", "libX", "libX", 0, 0x18, false});
    spec.tls = TestSupport::ModuleTls{{1, 2, 3, 4}, 16, 8};
    // Fields are the slot offset, relocation type, symbol number and addend. Here the result is
    // the base plus the addend 0x40.
    spec.relocations.push_back({0x20, 8, 0, 0x40});  // RELATIVE
    spec.relocations.push_back({0x28, 16, 0, 0});    // DTPMOD64
    spec.relocations.push_back({0x30, 99, 0, 0});    // unknown: skipped
    spec.raw_symbols.push_back({"local", 0x02, 0x80}); // local function symbol
    spec.relocations.push_back({0x38, 1, 3, 5});      // R_X86_64_64 on symbol 3 (the raw one)
    Core::Module* m = Load("mixed.prx", spec, false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tls_module_index, 1u);
    linker->RelocateAll();
    const u64 base = m->base_virtual_addr;
    EXPECT_EQ(Read64(base + 0x20), base + 0x40);
    // The slot receives the module's TLS index, 1 for the first module with a TLS segment, and no
    // address.
    EXPECT_EQ(Read64(base + 0x28), 1u);
    EXPECT_EQ(Read64(base + 0x30), 0x1111111111111111u);
    // The symbol's value 0x80 and the addend 5 are added to the base, giving base + 0x85. A local
    // symbol is resolved inside its own module without a lookup by name.
    EXPECT_EQ(Read64(base + 0x38), base + 0x80 + 5);
    // The missing object points at zeros, the untyped import at a stub; only the object is listed.
    EXPECT_EQ(Read64(Read64(base + 0x10)), 0u);
    EXPECT_EQ(Read64(base + 0x18), Core::GetUnresolvedStub("missingNoTy"));
    ASSERT_EQ(linker->UnresolvedImports().size(), 1u);
    EXPECT_EQ(linker->UnresolvedImports()[0].nid, "missingObjX");
    // 6 relocation entries, none in the PLT table: one byte of bitmap.
    EXPECT_EQ(m->relocation_bitmap.size(), 1u);
}

// Unresolved imports are listed once per (NID, library, module), in the order met; every slot of
// one NID shares its stub whatever the library.
TEST_F(Linking, UnresolvedImportsListedOncePerKey) {
    // Five slots give three keys: the slots at 0x18 and 0x30 repeat the NID and library of the
    // slot at 0x10, while 0x20 differs from it by library and 0x28 by NID.
    ModuleSpec spec;
    spec.e_type = 0xFE18;
    spec.segments.push_back({1, 6, 0, std::vector<u8>(0x100, 0)});
    struct Import {
        const char* nid;
        const char* library;
        u64 slot;
    } imports[] = {
        {"dupNID00000", "libA", 0x10}, {"dupNID00000", "libA", 0x18}, {"dupNID00000", "libB", 0x20},
        {"otherNID000", "libA", 0x28}, {"dupNID00000", "libA", 0x30},
    };
    for (const Import& i : imports) {
        spec.imports.push_back({i.nid, i.library, i.library, 2, i.slot});
    }
    Core::Module* m = Load("dups.prx", spec);
    ASSERT_TRUE(m);
    // Logging is off because this test looks at the list and the slots, not at the messages.
    TestSupport::LogCapture log(Common::Log::Level::Off);
    linker->RelocateAll();
    const auto& listed = linker->UnresolvedImports();
    ASSERT_EQ(listed.size(), 3u);
    const std::pair<std::string, std::string> expected[] = {
        {"dupNID00000", "libA"}, {"dupNID00000", "libB"}, {"otherNID000", "libA"}};
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].nid, expected[i].first) << i;
        EXPECT_EQ(listed[i].library, expected[i].second) << i;
        EXPECT_EQ(listed[i].module, expected[i].second) << i;
    }
    for (const Import& i : imports) {
        // The stub depends on the NID alone, so the libB slot at 0x20 must hold the same address
        // as the libA slots for that NID.
        EXPECT_EQ(Read64(m->base_virtual_addr + i.slot), Core::GetUnresolvedStub(i.nid)) << i.slot;
    }
    // A second pass lists the same keys again, not twice as many.
    linker->RelocateAll();
    EXPECT_EQ(linker->UnresolvedImports().size(), 3u);
}

// Adds odd symbols and a second fingerprint tag to the library, then checks which of them reach
// the module record and its two symbol tables.
TEST_F(Linking, ModuleRecordAndSymbolTables) {
    ModuleSpec spec = LaterLibrary();
    spec.fingerprint = 0x0807060504030201;
    spec.extra_dynamic.push_back({0x61000007, 0x1122334455667788});
    spec.imports.push_back({kRegistered, "libZephTest", "libZephTest", 2, 0x20});
    // The name has two parts where the others have NID, library id and module id, so it enters
    // neither table. With value 0 it would otherwise look like an import, and the import table
    // would hold two entries instead of one.
    spec.raw_symbols.push_back({"twoparts#A", 0x12, 0});
    // In the info byte the high half is the binding and the low half the type: 0x22 is a weak
    // function, 0x02 a local function and 0x13 a global section.
    spec.raw_symbols.push_back({ComputeNid("weakOne") + "#A#A", 0x22, 0x10}); // weak export
    spec.raw_symbols.push_back({ComputeNid("localOne") + "#A#A", 0x02, 0x10}); // local: neither table
    spec.raw_symbols.push_back({ComputeNid("section") + "#A#A", 0x13, 0x10}); // section: neither table
    Core::Module* m = Load("libZephLater.sprx", spec);
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->info.name, "libZephLater.sprx");
    EXPECT_EQ(m->info.segment_count, 2u); // the code segment and the dynamic segment
    u64 fingerprint;
    std::memcpy(&fingerprint, m->info.fingerprint, 8);
    EXPECT_EQ(fingerprint, 0x1122334455667788u); // the later tag wins
    // The two exports are the library's own global function and the weak one; local and section
    // symbols are left out.
    ASSERT_EQ(m->export_sym.Size(), 2u);
    EXPECT_EQ(m->export_sym.Entries()[0].name, "UNK");
    EXPECT_EQ(m->export_sym.Entries()[0].address, m->base_virtual_addr + 0x10);
    ASSERT_EQ(m->import_sym.Size(), 1u);
    EXPECT_EQ(m->import_sym.Entries()[0].library, "libZephTest");
    // The address of an import stays 0 in this table; the resolved address goes into the slot in
    // guest memory.
    EXPECT_EQ(m->import_sym.Entries()[0].address, 0u);
    // The lookup takes the plain name, while the symbol in the file carries the NID computed from
    // it. An unknown name gives 0.
    EXPECT_EQ(m->FindExportByName("zephTestLaterExport"), m->base_virtual_addr + 0x10);
    EXPECT_EQ(m->FindExportByName("nothing"), 0u);
    EXPECT_EQ(m->dynamic_info.export_libs.size(), 1u);
    EXPECT_EQ(m->dynamic_info.import_libs[0].enc_id, "B");
}

TEST_F(Linking, MissingFilesAndPaths) {
    TestSupport::LogCapture log(Common::Log::Level::Error);
    EXPECT_EQ(linker->LoadModule(dir.path() / "absent.prx"), -1);
    EXPECT_NE(log.Take().find("Provided file " + (dir.path() / "absent.prx").string() + " does not exist"),
              std::string::npos);
    // Both ways of loading report a missing file as -1, and the count below shows that a failed
    // load leaves no module behind.
    EXPECT_EQ(linker->LoadAndStartModule(dir.path() / "absent.prx", 0, nullptr, nullptr), -1);
    EXPECT_EQ(linker->ModuleCount(), 0u);
}

// Covers threads whose DTV was made before a module with TLS was loaded, and one made afterwards.
// Each case runs on its own thread, because SetTcbBase sets the base for the calling thread.
TEST_F(Linking, TlsOfALaterModuleThroughTheSlowPath) {
    ModuleSpec exe;
    exe.segments.push_back({1, 5, 0, ReturnImm(0)});
    exe.tls = TestSupport::ModuleTls{{0xAA, 0xBB}, 8, 8};
    Core::Module* e = Load("eboot.bin", exe);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tls_module_index, 1u);
    EXPECT_EQ(linker->DtvGeneration(), 1u);

    // Guest threads made now have a DTV of one slot.
    auto make_dtv = [&] {
        // The layout is generation, number of slots, then one block pointer for each module, with
        // module 1 at index 2. Both DTVs are made before the library is loaded, so they hold
        // generation 1 and have no slot for module 2.
        auto* dtv = static_cast<u64*>(std::calloc(3, sizeof(u64)));
        dtv[0] = linker->DtvGeneration();
        dtv[1] = linker->TlsIndexCounter();
        dtv[2] = 0x1234; // the executable's block, kept as it is
        return dtv;
    };

    ModuleSpec lib;
    lib.e_type = 0xFE18;
    lib.module_name = lib.library_name = "libTls";
    lib.segments.push_back({1, 5, 0, ReturnImm(0)});
    lib.tls = TestSupport::ModuleTls{{1, 2, 3, 4, 5, 6}, 24, 8};
    lib.init = 0;
    u64* dtv_a = make_dtv();
    u64* dtv_b = make_dtv();
    const s32 index = linker->LoadAndStartModule(Write("libTls.prx", TestSupport::BuildSelf(lib)), 0, nullptr, nullptr);
    ASSERT_GE(index, 0);
    Core::Module* m = linker->GetModule(index);
    EXPECT_EQ(m->tls_module_index, 2u);
    EXPECT_EQ(m->tls_size, 24u);
    EXPECT_EQ(linker->DtvGeneration(), 2u);

    u64 addr_a = 0, addr_b = 0;
    u64* final_a = nullptr;
    auto run = [&](u64* dtv, u64& addr, u64** final_dtv) {
        // The first word of the TCB points to itself and the second to the DTV. The linker can
        // replace the DTV, so it is read back from tcb[1] below and not from the pointer passed
        // in.
        u64 tcb[2] = {0, reinterpret_cast<u64>(dtv)};
        tcb[0] = reinterpret_cast<u64>(tcb);
        Core::SetTcbBase(tcb);
        // Offset 4 into module 2. The DTV is one generation behind and too short, so this call has
        // to extend it before it can give out a block.
        addr = linker->TlsGetAddrSlow(2, 4);
        EXPECT_EQ(linker->TlsGetAddrSlow(2, 0) + 4, addr); // same block on the second call
        u64* now = reinterpret_cast<u64*>(tcb[1]);
        EXPECT_EQ(now[0], 2u);
        EXPECT_EQ(now[1], 2u);
        // The executable's block pointer must survive the move to the larger DTV.
        EXPECT_EQ(now[2], 0x1234u);
        if (final_dtv) {
            *final_dtv = now;
        }
    };
    std::thread a([&] { run(dtv_a, addr_a, &final_a); });
    a.join();
    std::thread b([&] { run(dtv_b, addr_b, nullptr); });
    b.join();
    ASSERT_NE(addr_a, 0u);
    // Each thread gets its own block, even though the first thread has already ended when the
    // second one asks.
    EXPECT_NE(addr_a, addr_b);
    const u8* block = reinterpret_cast<const u8*>(addr_a - 4);
    // The six image bytes are followed by 18 zeros up to the TLS size of 24.
    const u8 expected[24] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(block, expected, sizeof(expected)), 0);
    (void)final_a;

    // Once the game has given its heap, blocks come from the guest allocator; an index that no
    // module has gets no block.
    alignas(16) static u8 guest_heap[64];
    // A filler other than zero shows that the linker itself clears the bytes after the image; with
    // a zeroed buffer the comparison would pass without that.
    std::memset(guest_heap, 0xEE, sizeof(guest_heap));
    // The buffer and the table are static, so the lambda needs no capture and converts to a plain
    // function pointer. The buffer's 64 bytes are enough for the 24-byte block.
    static const Core::HeapApi heap{[](u64 size) -> void* { return size <= sizeof(guest_heap) ? guest_heap : nullptr; },
                                    nullptr};
    linker->SetHeapApi(&heap);
    u64 addr_c = 0, bad_index = 1;
    std::thread c([&] {
        // Four words: generation, slot count and two empty slots. The generation is already
        // current here, so only the block for module 2 is still to be allocated.
        auto* dtv = static_cast<u64*>(std::calloc(4, sizeof(u64))); // made after both modules
        dtv[0] = linker->DtvGeneration();
        dtv[1] = linker->TlsIndexCounter();
        u64 tcb[2] = {0, reinterpret_cast<u64>(dtv)};
        tcb[0] = reinterpret_cast<u64>(tcb);
        Core::SetTcbBase(tcb);
        addr_c = linker->TlsGetAddrSlow(2, 4);
        // Module 2 is the last one and indices begin at 1, so 3 is too high and 0 too low. The OR
        // gives 0 only if both calls do, and the initial 1 shows that the thread stored a result.
        bad_index = linker->TlsGetAddrSlow(3, 0) | linker->TlsGetAddrSlow(0, 0);
    });
    c.join();
    // Takes the test's allocator out again, now that the thread that used it has been joined.
    linker->SetHeapApi(nullptr);
    EXPECT_EQ(addr_c, reinterpret_cast<u64>(guest_heap) + 4);
    EXPECT_EQ(std::memcmp(guest_heap, expected, sizeof(expected)), 0); // image, then zeros
    EXPECT_EQ(bad_index, 0u);
}

} // namespace
