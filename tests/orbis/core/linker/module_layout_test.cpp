/*
 * Checks where modules land in guest memory and what the loader records about their segments. Each
 * test builds a module description, writes it as an ELF or SELF file, loads it and compares
 * addresses, sizes or log text. The system folder, the patch mode and the mount table are shared
 * by the whole process, so the tests that change them also put them back. The last test goes
 * through a guest path and runs real code, which shows whether a module is started more than once.
 */
#include <gtest/gtest.h>

#include "linker_fixture.h"
#include "support/log_capture.h"
#include "orbis/core/file_sys/fs.h"

namespace {

using namespace LinkerTest;
using TestSupport::ModuleSpec;

using ModuleLayout = LinkerFixture;

// The segment furthest up decides the image size, not the last one in the table. The second
// segment ends at 0x10000 + 0x2345 = 0x12345, which is rounded up to the next 0x1000 boundary,
// 0x13000.
TEST_F(ModuleLayout, SizesModesAndGuestSegments) {
    ModuleSpec spec;
    spec.e_type = 0xFE18;
    spec.segments.push_back({1, 5, 0, ReturnImm(1), 0x4000, 0x4000});
    // The size in memory, 0x2345, is what counts for the layout and the log; only two bytes are
    // stored in the file.
    spec.segments.push_back({1, 6, 0x10000, {1, 2}, 0x2345, 0}); // p_align 0: end 0x12345 unrounded
    spec.segments.push_back({0x61000010, 4, 0x4000, {}, 0x10, 0x4000});
    spec.segments.push_back({1, 4, 0x8000, {}, 0x100, 0x4000});
    TestSupport::LogCapture log(Common::Log::Level::Info);
    Core::Module* m = Load("layout.prx", spec, false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->aligned_base_size, 0x13000u);
    const std::string text = log.Take();
    // Flags 5 are printed as R_X and flags 6 as RW_.
    EXPECT_NE(text.find("segment_mode ..........: (R_X)"), std::string::npos);
    EXPECT_NE(text.find("segment_mode ..........: (RW_)"), std::string::npos);
    EXPECT_NE(text.find("segment_memory_size ...: 0x0000000000002345"), std::string::npos);
    // Four loadable segments and the dynamic one: the fifth is not listed.
    EXPECT_NE(text.find("Attempting to add too many segments!"), std::string::npos);
    // The record holds at most four segments. The fifth is dropped with a message and the load
    // still succeeds.
    EXPECT_EQ(m->info.segment_count, 4u);
    EXPECT_EQ(m->info.segments[1].address, m->base_virtual_addr + 0x10000);
    EXPECT_EQ(m->info.segments[1].prot, 6u);
}

TEST_F(ModuleLayout, PatchModeWithoutFunctionBoundaries) {
    ModuleSpec spec;
    spec.segments.push_back({1, 5, 0, ReturnImm(1)});
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    Core::RedZonePatchMode = 1;
    Core::Module* m = Load("noframes.prx", spec, false);
    // The mode is a global, so it is switched off before the first assertion; a failing ASSERT
    // returns from the test at once and would skip a reset placed further down.
    Core::RedZonePatchMode = 0;
    ASSERT_TRUE(m);
    // Missing function boundaries leave the module unpatched but loaded, as the non-null module
    // above shows.
    EXPECT_TRUE(log.Contains("Orbis Core.Linker [3]: Static patching could not find function boundaries for "
                             "noframes.prx; it was not applied"));
}

// Libraries inside the configured folder go to the system area and other libraries to the normal
// module area. An executable goes to the executable area even when its file lies in the system
// folder.
TEST_F(ModuleLayout, PlacementByKindAndFolder) {
    const auto sys = dir.path() / "sys";
    // The folder must be set before the loads, since placement is decided while a module is
    // loaded.
    Core::SetLinkerConfig({sys});
    ModuleSpec lib;
    lib.e_type = 0xFE18;
    lib.segments.push_back({1, 5, 0, ReturnImm(0)});
    ModuleSpec exe = lib;
    exe.e_type = 0xFE00;
    exe.segments[0].vaddr = Core::kExecutableBase; // where fixed-address executables are linked
    exe.entry = Core::kExecutableBase;
    // Writes the description below the temporary folder, loads it and returns the start of the
    // image. image_low is added because the image of an executable linked at a fixed address does
    // not begin at offset 0 from its base.
    auto place = [&](const std::filesystem::path& rel, const ModuleSpec& spec) {
        const auto built = TestSupport::BuildElf(spec);
        const auto path = dir.Write(rel, std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
        const Core::Module* m = linker->GetModule(linker->LoadModule(path, true));
        return m->base_virtual_addr + m->image_low; // where the image starts
    };
    EXPECT_GE(place("sys/CUSA09001/a.sprx", lib), Core::kSystemModuleBase);
    // The name sys2 begins with the same letters as sys, so a plain comparison of path text would
    // wrongly take this library for a system one.
    EXPECT_LT(place("sys2/b.sprx", lib), Core::kSystemModuleBase); // not inside the folder
    EXPECT_GE(place("sys2/c.sprx", lib), Core::kModuleBase);
    const u64 exe_base = place("sys/CUSA09001/eboot.bin", exe);
    EXPECT_GE(exe_base, Core::kExecutableBase);
    EXPECT_LT(exe_base, Core::kModuleBase);
    // Clears the setting for the last check and also for later tests, whose temporary folders are
    // different ones.
    Core::SetLinkerConfig({});
    // With no folder set nothing is a system library.
    EXPECT_LT(place("sys/CUSA09001/d.sprx", lib), Core::kSystemModuleBase);
}

// A fixed-address executable is placed where it was linked, its entry and exports unmoved; a
// dynamic one is placed at the executable area as before, its addresses moved with it.
TEST_F(ModuleLayout, ExecutablesPlacedByKind) {
    struct Case {
        const char* what;
        u16 e_type;
        u64 link; // the code segment's address; data follows 0x4000 later
        u64 code_at;
    } cases[] = {
        {"fixed-address executable", 0xFE00, 0x400000, 0x400000},
        {"fixed-address executable linked higher", 0xFE00, 0x1000000, 0x1000000},
        {"dynamic executable", 0xFE10, 0, Core::kExecutableBase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleSpec spec;
        spec.e_type = c.e_type;
        spec.entry = c.link;
        spec.segments.push_back({1, 5, c.link, ReturnImm(0x5A)});
        spec.segments.push_back({1, 6, c.link + 0x4000, std::vector<u8>(0x40, 0x11)});
        spec.exports.push_back({"exportNID00", "", 2, 1, c.link + 0x4000});
        Core::Module* m = Load("eboot.bin", spec);
        ASSERT_TRUE(m);
        // For the fixed cases the entry is already the final address: with e_entry 0x400000 and
        // code at 0x400000, the base has to be 0. For the dynamic case the entry is 0 and the base
        // supplies the whole address.
        EXPECT_EQ(m->base_virtual_addr + m->elf.GetElfHeader().e_entry, c.code_at);
        EXPECT_EQ(reinterpret_cast<u32 (*)()>(c.code_at)(), 0x5Au);
        EXPECT_EQ(Read64(c.code_at + 0x4000), 0x1111111111111111u);
        EXPECT_EQ(m->info.segments[0].address, c.code_at);
        bool export_placed = false;
        // Searches all entries, so the check does not depend on the position of the export in the
        // table.
        for (const auto& e : m->export_sym.Entries()) {
            export_placed = export_placed || e.address == c.code_at + 0x4000;
        }
        EXPECT_TRUE(export_placed);
        // The range reaches past the 0x40 data bytes stored at 0x4000, so the module covers more
        // than the bytes in its file. An address 0x1000 below the code is already outside.
        EXPECT_TRUE(m->ContainsRange(c.code_at, 0x8000));
        EXPECT_FALSE(m->ContainsRange(c.code_at - 0x1000, 8));
        // Each case starts from a fresh guest address space.
        TearDown();
        // SetUp replaces the memory manager and the linker, so m must not be used after this.
        // Every case writes the same eboot.bin, and a new linker has no module loaded from that
        // path yet.
        SetUp();
    }
}

TEST_F(ModuleLayout, GuestPathsAndStartingOnce) {
    // init: inc dword [counter]; mov eax, [counter]; ret -- counter at offset 0x100
    std::vector<u8> code = {0xFF, 0x05, 0xFA, 0x00, 0x00, 0x00, 0x8B, 0x05, 0xF4, 0x00, 0x00, 0x00, 0xC3};
    // Both displacements count from the end of their instruction: 6 + 0xFA and 12 + 0xF4 each give
    // 0x100. Growing the code to 0x104 bytes puts the four-byte counter inside the segment,
    // starting at 0.
    code.resize(0x104, 0);
    ModuleSpec spec;
    spec.e_type = 0xFE18;
    // Flags 7 make the segment writable as well as executable, because the init code changes a
    // counter in its own segment.
    spec.segments.push_back({1, 7, 0, code});
    spec.init = 0;
    const auto built = TestSupport::BuildSelf(spec);
    dir.Write("game/sce_module/counter.prx",
              std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
    Core::FileSys::CreateMountTableForTest();
    Core::FileSys::GetMountTable().Mount(dir.path() / "game", "/app0", true);
    int result = 0;
    const s32 index = linker->LoadAndStartModuleByGuestPath(Core::FileSys::GuestPath("/app0/sce_module/counter.prx"), 0, nullptr, &result);
    ASSERT_GE(index, 0);
    // Init returns the counter after raising it, so 1 means that it ran exactly once so far.
    EXPECT_EQ(result, 1);
    Core::Module* m = linker->GetModule(index);
    EXPECT_EQ(m->file, dir.path() / "game/sce_module/counter.prx");
    EXPECT_EQ(m->Start(0, nullptr, 0), 1); // not run again
    // A second load by the same guest path returns the existing index. The counter read below is
    // the real proof that init did not run again, since a remembered result alone could hide it.
    EXPECT_EQ(linker->LoadAndStartModuleByGuestPath(Core::FileSys::GuestPath("/app0/sce_module/counter.prx"), 0, nullptr, &result), index);
    u32 counter;
    std::memcpy(&counter, reinterpret_cast<const void*>(m->base_virtual_addr + 0x100), 4);
    EXPECT_EQ(counter, 1u);
    // A host path handed over as a guest path is not found on the host behind the mount table.
    const std::string host_text = (dir.path() / "game/sce_module/counter.prx").string();
    EXPECT_EQ(linker->LoadAndStartModuleByGuestPath(Core::FileSys::GuestPath(host_text), 0, nullptr, &result), -1);
    // A new mount table drops the /app0 mount, which points into this test's temporary folder.
    Core::FileSys::CreateMountTableForTest();
}

} // namespace
