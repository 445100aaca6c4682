#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "game/patches/code_stubs.h"
#include "game/patches/extras.h"
#include "game/patches/hooks.h"
#include "game/patches/installer.h"
#include "game/patches/trampoline.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/memory/memory_manager.h"
#include "support/game_sites/game_sites.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::Patches;

struct Loaded {
    TestSupport::TempDir dir;
    Core::Module* module = nullptr;
    u8* At(u64 rva) const { return reinterpret_cast<u8*>(module->base_virtual_addr + rva); }
};

// A synthetic executable with every site, loaded through the real loader; `edit` changes its image
// before the installer sees it.
void Load(Loaded& out) {
    TestSupport::GuestSource source;
    source.code = "int init(void) { return 0; }\n";
    source.init = "init";
    TestSupport::UseGameSites(source);
    std::string error;
    const auto program = TestSupport::CompileGuest(source, &error);
    ASSERT_TRUE(program) << error;
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    out.module = TestSupport::LoadGuestProgram(linker, *program, out.dir, &error);
    ASSERT_NE(out.module, nullptr) << error;
    std::memset(LiveFlagAvailable, 0, sizeof(LiveFlagAvailable));
    MotionSoundArea = nullptr;
    ClearAppliedPatchesForTest();
}

std::string Install(Loaded& loaded, const InstallSettings& settings, std::string* error) {
    TestSupport::LogCapture log;
    try {
        InstallGamePatches(*loaded.module, settings);
    } catch (const std::runtime_error& e) {
        *error = e.what();
    }
    return log.Take();
}

TEST(Installer, InstallsEveryRowOnTheSupportedBytes) {
    struct Case {
        const char* name;
        std::function<void(Loaded&)> edit;
        const char* detours;
    } cases[] = {
        {"every site", [](Loaded&) {}, "Installed 26 game detours"},
        {"another registration site", [](Loaded& l) { l.At(0x1ea220)[3] ^= 1; }, "Installed 21 game detours"},
        {"another release site", [](Loaded& l) { l.At(0x1c80b0)[16] ^= 1; }, "Installed 25 game detours"},
        {"another label site", [](Loaded& l) { l.At(0xf3b80)[16] ^= 1; }, "Installed 24 game detours"},
    };
    for (const Case& c : cases) {
        Loaded loaded;
        ASSERT_NO_FATAL_FAILURE(Load(loaded));
        c.edit(loaded);
        std::string error;
        const std::string log = Install(loaded, {}, &error);
        EXPECT_EQ(error, "") << c.name;
        EXPECT_NE(log.find("Job queue patched: spin loops at 011A5910"), std::string::npos) << c.name;
        EXPECT_NE(log.find(c.detours), std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(log.find("Extras: installed 14 live code hook sites (Auto QTE ready for 5/5 prompt kinds)"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(LiveFlagAvailable), 8), std::string(8, '\1')) << c.name;
        // The detour at the frame update now jumps to its hook.
        EXPECT_EQ(loaded.At(0x1ea670)[0], 0xFF) << c.name;
        EXPECT_EQ(MotionSoundArea, nullptr);
    }
}

TEST(Installer, RequiredSitesEndTheStart) {
    struct Case {
        const char* name;
        u64 rva;
        s32 fps;
        const char* error;
    } cases[] = {
        {"frame update prologue", 0x1ea670, 60, "Engine prologue at RVA 0x1ea670 does not match EBOOT"},
        {"a gameplay fix prologue", 0x11180, 60, "Engine prologue at RVA 0x11180 does not match EBOOT"},
        {"a wait site", 0x2c62a0, 60, "Patch original bytes do not match"},
        {"the colour grading site", 0x166003, 60, "Patch original bytes do not match"},
        {"a motion operand above 60 fps", 0x62893, 61, "Patch original bytes do not match"},
    };
    for (const Case& c : cases) {
        Loaded loaded;
        ASSERT_NO_FATAL_FAILURE(Load(loaded));
        loaded.At(c.rva)[1] ^= 1;
        const u8 kept = loaded.At(0x1ef9e0)[0];
        std::string error;
        InstallSettings settings;
        settings.fps = c.fps;
        Install(loaded, settings, &error);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(loaded.At(0x1ef9e0)[0], kept) << c.name; // no detour was written
    }
}

TEST(Installer, FrameRateAboveSixtyPutsTheMotionSoundRecordsFirst) {
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(loaded));
    InstallSettings settings;
    settings.fps = 61;
    settings.width = 2560;
    std::string error;
    const std::string log = Install(loaded, settings, &error);
    ASSERT_EQ(error, "");
    EXPECT_NE(log.find("Installed 28 game detours"), std::string::npos);
    EXPECT_FLOAT_EQ(AspectOffset, 9.0f * 2560 / 1080 - 16);
    EXPECT_FLOAT_EQ(TargetFrameRate, 61.0f / 60 * 59.94f);
    ASSERT_NE(MotionSoundArea, nullptr);
    float compare;
    std::memcpy(&compare, MotionSoundArea, 4);
    EXPECT_FLOAT_EQ(compare, 0.01f);
    u64 count = 0;
    const AppliedPatch* entries = zeph_patches(&count);
    ASSERT_GT(count, 28u + 7);
    const u64 motion[7] = {0x62893, 0x63032, 0x2b539f, 0x2b5407, 0x2b58ad, 0x2b5915, 0x9e9fc};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(entries[28 + i].rva, motion[i]);
        EXPECT_STREQ(entries[28 + i].label, "hooks");
    }
    EXPECT_EQ(entries[35].rva, 0x166130u); // the spin waits follow
    EXPECT_STREQ(entries[count - 1].label, "extras");
}

TEST(Installer, StubsOutOfReachEndTheStart) {
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(loaded));
    // The space behind the module's reserved range is taken: the stubs land beyond rel32 reach.
    Core::MemoryManager* memory = loaded.module->memory;
    const u64 behind = loaded.module->base_virtual_addr + loaded.module->aligned_base_size + 0x800000;
    u64 taken = 0;
    ASSERT_EQ(memory->MapMemory(&taken, behind, 0x100000000ull, Core::MemoryProt::NoAccess, Core::MemoryMapFlags::Fixed,
                                Core::VMAType::Reserved, "taken"),
              0);
    std::string error;
    Install(loaded, {}, &error);
    EXPECT_EQ(error, "Spin wait stub out of rel32 range");
}

TEST(Installer, ASwitchIsBuiltOnlyWithAllItsSites) {
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(loaded));
    const PatchImage image = ImageOf(*loaded.module);
    // Rage takes rows 3 and 4: without row 4's signature neither site is patched.
    const u64 row4 = FindSignature(image, "c5 fa 11 8b d8 01 00 00 c5 fa 10 4d f4 c5 f8 2e c8", 0);
    const u64 row3 = FindSignature(image, "80 8b 68 01 00 00 80 c5 fa 11 8b d8 01 00 00 c5 f8 2e e0 73 20", 7);
    ASSERT_NE(row4, kNoSite);
    ASSERT_NE(row3, kNoSite);
    loaded.At(row4)[16] ^= 1;
    std::string error;
    const std::string log = Install(loaded, {}, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(LiveFlagAvailable[3], 0);
    EXPECT_EQ(LiveFlagAvailable[2], 1);
    EXPECT_EQ(loaded.At(row3)[0], 0xC5);
    EXPECT_EQ(loaded.At(row4)[0], 0xC5);
    EXPECT_NE(log.find("Extras: installed 12 live code hook sites"), std::string::npos) << log;
}

} // namespace
