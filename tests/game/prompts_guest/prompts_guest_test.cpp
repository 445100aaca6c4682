/*
 * Runs a small guest program that opens the game's archive by its usual path and checks that it
 * receives the prompt cache instead. The host writes both files into a temporary game folder,
 * installs the redirect hook, mounts the folder at /app0 and starts the guest thread. The results
 * are then read straight from the guest's global variables.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "game/prompts/live/prompt_state.h"
#include "game/prompts/wad.h"
#include "game/prompts_live/prompt_fixture.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/linker/module.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::PromptModels;

// The guest reads in steps of 4096 bytes until a read returns 0 or an error. total starts at -1
// and takes the result of a failed open, so a thread that never got to read cannot pass for one
// that read an empty file. The cache must fit the 65536-byte buffer, since the loop has no bound
// of its own.
constexpr const char* kReader = R"(
int (*k_open)(const char*, int, unsigned short);
long (*k_read)(int, void*, unsigned long);
int (*k_close)(int);
unsigned char bytes[65536];
long total = -1;
void* read_archive(void* arg) {
    int fd = k_open("/app0/EXEC/WAD/PS4_LE/R_UI.WAD", 0, 0);
    if (fd < 0) { total = fd; return arg; }
    total = 0;
    for (;;) {
        long n = k_read(fd, bytes + total, 4096);
        if (n <= 0) break;
        total += n;
    }
    k_close(fd);
    return arg;
}
int init(void) { return 0; }
)";

TEST(PromptsGuest, TheGameReadsThePromptRecordBehindItsOwnArchive) {
    ResetPromptStateForTest();
    TestSupport::TempDir game;
    const std::filesystem::path source_path = game.path() / "EXEC" / "WAD" / "PS4_LE" / "R_UI.WAD";
    std::vector<u8> source(4096);
    for (size_t i = 0; i < source.size(); ++i) {
        // The bytes wrap at 256 but change at each step, so shifted or missing data shows in the
        // comparison.
        source[i] = static_cast<u8>(i * 13);
    }
    game.Write("EXEC/WAD/PS4_LE/R_UI.WAD", {reinterpret_cast<const char*>(source.data()), source.size()});
    const std::vector<u8> cache = PromptLive::WriteCache(source, PromptLive::FixtureTextures());
    game.Write("_ostrevel_/textures/R_UI.PROMPTS.WAD", {reinterpret_cast<const char*>(cache.data()), cache.size()});
    // The redirect opens the cache through this callback, so it is set before the guest runs.
    Builder().read_cache = &PromptLive::ReadCache;
    Core::FileSys::SetPromptRedirectHook([](const Core::FileSys::MountPoint& mount, std::string_view relative) {
        return RedirectUiWad(mount.host_folder, relative);
    });

    TestSupport::TempDir dir;
    std::optional<TestSupport::GuestProgram> program;
    std::string error;
    Core::Module* module = TestSupport::LoadFileReaderGuest(kReader, dir, &program, &error);
    ASSERT_NE(module, nullptr) << error;
    Core::FileSys::GetMountTable().Mount(game.path(), "/app0", true);
    const bool ran = TestSupport::RunGuestThread(TestSupport::GuestSymbol(*module, *program, "read_archive"), "Reader",
                                                 &error);
    // The global mount, hook and builder are undone before the assertion, which would otherwise
    // leave them set for later tests.
    Core::FileSys::GetMountTable().Unmount("/app0");
    Core::FileSys::SetPromptRedirectHook({});
    Builder() = {};
    ASSERT_TRUE(ran) << error;

    const auto at = [&](const char* name) {
        return reinterpret_cast<const u8*>(TestSupport::GuestSymbol(*module, *program, name));
    };
    // The original file has only 4096 bytes; the larger cache size proves that the open was
    // redirected.
    ASSERT_EQ(*reinterpret_cast<const s64*>(at("total")), static_cast<s64>(cache.size()));
    const u8* bytes = at("bytes");
    // The cache begins with an unchanged copy of the archive, and the prompt record follows
    // directly after it.
    EXPECT_EQ(std::memcmp(bytes, source.data(), source.size()), 0);
    u32 kind;
    std::memcpy(&kind, bytes + source.size(), 4);
    EXPECT_EQ(kind, kWadPromptVariants);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + source.size() + 8), "ZP_PROMPTS");
    ResetPromptStateForTest();
}

} // namespace
