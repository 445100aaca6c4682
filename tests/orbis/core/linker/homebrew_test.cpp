#include <filesystem>
#include <gtest/gtest.h>

#include "linker_fixture.h"
#include "support/log_capture.h"
#include "orbis/core/cpu_patches/trampolines.h"

namespace {

using HomebrewLinking = LinkerTest::LinkerFixture;

// A real program built by a public homebrew toolchain: its modules load and link, and every
// import nothing provides ends on a stub or (for data) on the zero object.
TEST_F(HomebrewLinking, ModulesLoadAndLink) {
    const std::filesystem::path game = std::filesystem::path(ZEPH_HOMEBREW_DIR) / "ps4quake";
    if (!std::filesystem::exists(game / "eboot.bin")) {
        GTEST_SKIP() << "no homebrew program";
    }
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    // As the start-up does: the executable and what follows it are patched statically.
    Core::RedZonePatchMode = 1;
    const s32 eboot = linker->LoadModule(game / "eboot.bin");
    const s32 libc = linker->LoadModule(game / "sce_module/libc.prx");
    const s32 fios = linker->LoadModule(game / "sce_module/libSceFios2.prx");
    ASSERT_EQ(eboot, 0);
    ASSERT_EQ(libc, 1);
    ASSERT_EQ(fios, 2);
    Core::RedZonePatchMode = 0;
    linker->RelocateAll();
    Core::Module* exe = linker->GetModule(eboot);
    EXPECT_EQ(exe->base_virtual_addr, Core::kExecutableBase);
    EXPECT_GE(linker->GetModule(libc)->base_virtual_addr, Core::kModuleBase);
    EXPECT_FALSE(exe->import_sym.Entries().empty());
    EXPECT_FALSE(linker->UnresolvedImports().empty());
    for (const auto& r : linker->UnresolvedImports()) {
        EXPECT_FALSE(r.library.empty()) << r.nid;
    }
    // Every PLT slot of the executable now points somewhere callable.
    for (u64 i = 0; i < exe->JmpRelCount(); ++i) {
        const Core::Relocation rel = exe->JmpRelAt(i);
        EXPECT_NE(Read64(exe->base_virtual_addr + rel.offset), 0u) << i;
    }
    const std::string text = log.Take();
    EXPECT_NE(text.find("Unresolved sceKernel"), std::string::npos) << text.substr(0, 2000);
    // A second pass relists the same imports.
    const auto count = linker->UnresolvedImports().size();
    linker->RelocateAll();
    EXPECT_EQ(linker->UnresolvedImports().size(), count);
}

} // namespace
