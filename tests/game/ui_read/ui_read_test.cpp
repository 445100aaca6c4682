#include <bit>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "game/patches/hooks.h"
#include "game/patches/installer.h"
#include "game/patches/ui_data_fix.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/linker/module.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "support/ui_wad_fixture.h"

namespace {

using namespace TestSupport::UiWad;

constexpr const char* kReader = R"(
int (*k_open)(const char*, int, unsigned short);
long (*k_read)(int, void*, unsigned long);
int (*k_close)(int);
unsigned char whole[27600000];
unsigned char pieces[27600000];
long whole_read = -1;
long pieces_read = -1;

static long read_all(unsigned char* to, unsigned long piece) {
    int fd = k_open("/app0/EXEC/WAD/PS4_LE/R_UI.WAD", 0, 0);
    if (fd < 0) return fd;
    long total = 0;
    for (;;) {
        long n = k_read(fd, to + total, piece);
        if (n <= 0) break;
        total += n;
    }
    k_close(fd);
    return total;
}
void* read_twice(void* arg) {
    whole_read = read_all(whole, sizeof(whole));
    pieces_read = read_all(pieces, 4096);
    return arg;
}
int init(void) { return 0; }
)";

f32 F32At(const u8* bytes, u64 at) {
    f32 v;
    std::memcpy(&v, bytes + at, 4);
    return v;
}

TEST(UiRead, AGuestSeesTheFixesWhereOneReadCoversARecord) {
    TestSupport::TempDir game;
    const std::filesystem::path wad = game.path() / "EXEC" / "WAD" / "PS4_LE";
    std::filesystem::create_directories(wad);
    const TestSupport::SparseFile rui = TestSupport::SyntheticRui();
    rui.WriteTo(wad / "R_UI.WAD");

    TestSupport::TempDir dir;
    std::optional<TestSupport::GuestProgram> program;
    std::string error;
    Core::Module* module = TestSupport::LoadFileReaderGuest(kReader, dir, &program, &error);
    ASSERT_NE(module, nullptr) << error;
    Core::FileSys::GetMountTable().Mount(game.path(), "/app0", true);
    Libraries::Kernel::FileOpenHooks hooks;
    hooks.read_file = &Zeph::Patches::PatchUiDataRead;
    Libraries::Kernel::SetFileOpenHooks(hooks);
    Zeph::Patches::AspectOffset = Zeph::Patches::AspectOffsetFor(2560, 1080);

    ASSERT_TRUE(TestSupport::RunGuestThread(TestSupport::GuestSymbol(*module, *program, "read_twice"), "Reader", &error))
        << error;
    Libraries::Kernel::SetFileOpenHooks({});
    Core::FileSys::GetMountTable().Unmount("/app0");
    Zeph::Patches::AspectOffset = 0.0f;

    const auto at = [&](const char* name) {
        return reinterpret_cast<const u8*>(TestSupport::GuestSymbol(*module, *program, name));
    };
    EXPECT_EQ(*reinterpret_cast<const s64*>(at("whole_read")), static_cast<s64>(rui.size));
    EXPECT_EQ(*reinterpret_cast<const s64*>(at("pieces_read")), static_cast<s64>(rui.size));
    const u8* whole = at("whole");
    const u8* pieces = at("pieces");
    // "goblmainmeter" and its value straddle a 4 KiB boundary; the pause camera's record does not.
    ASSERT_NE(26415048 / 4096, (kHudEdge + 3) / 4096);
    ASSERT_EQ(25125016 / 4096, (kPauseCam + 3) / 4096);
    EXPECT_NEAR(F32At(whole, kPauseCam), 42.667f, 0.001f);
    EXPECT_NEAR(F32At(pieces, kPauseCam), 42.667f, 0.001f);
    EXPECT_NE(F32At(whole, kHudEdge), -12.2267f);
    EXPECT_EQ(F32At(pieces, kHudEdge), -12.2267f);
    // Past the records the two reads agree byte for byte.
    EXPECT_EQ(std::memcmp(whole + kBarEdge + 12, pieces + kBarEdge + 12, rui.size - kBarEdge - 12), 0);
}

} // namespace
