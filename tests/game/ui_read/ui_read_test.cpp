/*
 * Tests file reads that pass through the PatchUiDataRead hook into guest memory. The first test
 * has a guest program read a made-up UI archive twice, in one large read and in 4096-byte pieces,
 * and compares which values were changed. The second reads from the host side while an observer
 * makes one buffer page read-only at a chosen moment, and expects the full contents regardless.
 * The hook, the mount and AspectOffset are shared by the whole process, so each test sets them
 * before reading and puts them back afterwards.
 */
#include <bit>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>

#include "game/patches/hooks.h"
#include "game/patches/installer.h"
#include "game/patches/ui_data_fix.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/memory/memory_observer.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "support/ui_wad_fixture.h"

namespace {

using namespace TestSupport::UiWad;

// Guest C code. It never assigns the three function pointers itself, so they have to be filled in
// before read_twice runs. Each buffer must be large enough for the whole archive. The totals start
// at -1 and a failed open stores its negative result, so neither case can pass for a complete
// read.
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
    // Copied instead of dereferenced, because an offset in the archive need not be aligned for a
    // float.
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
    // Set before the guest thread starts, since the values expected below belong to a 2560 × 1080
    // screen.
    Zeph::Patches::AspectOffset = Zeph::Patches::AspectOffsetFor(2560, 1080);

    ASSERT_TRUE(TestSupport::RunGuestThread(TestSupport::GuestSymbol(*module, *program, "read_twice"), "Reader", &error))
        << error;
    Libraries::Kernel::SetFileOpenHooks({});
    Core::FileSys::GetMountTable().Unmount("/app0");
    Zeph::Patches::AspectOffset = 0.0f;

    const auto at = [&](const char* name) {
        return reinterpret_cast<const u8*>(TestSupport::GuestSymbol(*module, *program, name));
    };
    // Compared before any contents, so a short read shows up as a wrong count and not as a
    // puzzling value further down.
    EXPECT_EQ(*reinterpret_cast<const s64*>(at("whole_read")), static_cast<s64>(rui.size));
    EXPECT_EQ(*reinterpret_cast<const s64*>(at("pieces_read")), static_cast<s64>(rui.size));
    const u8* whole = at("whole");
    const u8* pieces = at("pieces");
    // "goblmainmeter" and its value straddle a 4 KiB boundary; the pause camera's record does not.
    ASSERT_NE(26415048 / 4096, (kHudEdge + 3) / 4096);
    // The pieces start at multiples of 4096. 25125016 is 6134 × 4096 + 152, so this record lies
    // early in its piece and its value ends in the same one. 26415048 is 6448 × 4096 + 4040, which
    // leaves only 56 bytes before the next piece starts.
    ASSERT_EQ(25125016 / 4096, (kPauseCam + 3) / 4096);
    EXPECT_NEAR(F32At(whole, kPauseCam), 42.667f, 0.001f);
    EXPECT_NEAR(F32At(pieces, kPauseCam), 42.667f, 0.001f);
    // The single read holds the whole record and changes the value. The pieces split it, so there
    // the stored value must come through exactly, hence no tolerance in the next check.
    EXPECT_NE(F32At(whole, kHudEdge), -12.2267f);
    EXPECT_EQ(F32At(pieces, kHudEdge), -12.2267f);
    // Past the records the two reads agree byte for byte.
    EXPECT_EQ(std::memcmp(whole + kBarEdge + 12, pieces + kBarEdge + 12, rui.size - kBarEdge - 12), 0);
}

// Stands in for the GPU side guarding one page of the buffer again between the note before a read
// and the read itself, once: the host's read into it then fails with EFAULT.
class GuardOnce : public Zeph::MemoryObserver {
public:
    // page has to be a multiple of 4096, as mprotect takes only page-aligned addresses.
    explicit GuardOnce(u64 page) : page_(page) {}
    // Makes the page writable again even if the second note never came, so later writes to the
    // buffer don't fault.
    ~GuardOnce() override { mprotect(reinterpret_cast<void*>(page_), 4096, PROT_READ | PROT_WRITE); }
    // A copy's destructor would lift the protection while the first object still relies on it.
    GuardOnce(const GuardOnce&) = delete;
    GuardOnce& operator=(const GuardOnce&) = delete;
    void OnBackingChanged(u64, u64) override {}
    void OnMapped(u64, u64) override {}
    void OnBeforeChange(u64, u64) override {}
    void OnChanged(u64, u64, bool host_wrote) override {
        // Only notes of host writes are counted, and only the first two act. The count has already
        // gone up inside the braces: at 1 the page becomes read-only, so the read that follows
        // fails, and at 2 it is writable again for the next try.
        if (host_wrote && notes_++ < 2) {
            mprotect(reinterpret_cast<void*>(page_), 4096, notes_ == 1 ? PROT_READ : PROT_READ | PROT_WRITE);
        }
    }

private:
    u64 page_;
    int notes_ = 0;
};

// Supplies only a guest buffer; the test makes the reads itself. The alignment lets a single page
// of it be protected without touching neighbouring data.
constexpr const char* kBuffer = R"(
int (*k_open)(const char*, int, unsigned short);
long (*k_read)(int, void*, unsigned long);
int (*k_close)(int);
unsigned char buffer[1 << 20] __attribute__((aligned(4096)));
int init(void) { return 0; }
)";

TEST(UiRead, AReadIntoAPageGuardedAgainMeanwhileStartsOver) {
    TestSupport::TempDir game;
    const std::filesystem::path wad = game.path() / "EXEC" / "WAD" / "PS4_LE";
    std::filesystem::create_directories(wad);
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // i * 131 alone repeats every 256 bytes, which would make all pages equal. Adding i / 4096
        // makes page p begin with byte p, so each of the 256 pages differs and data put into the
        // wrong page is noticed.
        bytes[i] = static_cast<char>(i * 131 + i / 4096);
    }
    for (const char* name : {"R_UI.WAD", "OTHER.WAD"}) {
        game.Write(std::filesystem::path("EXEC") / "WAD" / "PS4_LE" / name, bytes);
    }
    TestSupport::TempDir dir;
    std::optional<TestSupport::GuestProgram> program;
    std::string error;
    Core::Module* module = TestSupport::LoadFileReaderGuest(kBuffer, dir, &program, &error);
    ASSERT_NE(module, nullptr) << error;
    auto* buffer = reinterpret_cast<u8*>(TestSupport::GuestSymbol(*module, *program, "buffer"));
    Core::FileSys::GetMountTable().Mount(game.path(), "/app0", true);
    Libraries::Kernel::FileOpenHooks hooks;
    hooks.read_file = &Zeph::Patches::PatchUiDataRead;
    Libraries::Kernel::SetFileOpenHooks(hooks);
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    ASSERT_NE(memory, nullptr);
    Zeph::MemoryObserver* const previous = memory->Observer();

    // The cases vary the archive, the aspect offset and the guarded page. An offset of 256 << 10
    // is 262144, the start of page 64, so there the failure comes after the earlier part of the
    // buffer could already be filled.
    struct Case {
        const char* name;
        const char* path;
        f32 aspect;
        u64 guarded; // the page's offset in the buffer
    } cases[] = {
        {"another archive", "/app0/EXEC/WAD/PS4_LE/OTHER.WAD", 0.0f, 0},
        {"the UI archive on a wide screen", "/app0/EXEC/WAD/PS4_LE/R_UI.WAD", 5.333f, 0},
        {"the UI archive's second piece", "/app0/EXEC/WAD/PS4_LE/R_UI.WAD", 5.333f, 256 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's bytes, which are the same as the expected ones and would
        // otherwise hide a read that wrote nothing.
        std::memset(buffer, 0, bytes.size());
        Zeph::Patches::AspectOffset = c.aspect;
        GuardOnce guard(reinterpret_cast<u64>(buffer) + c.guarded);
        memory->SetObserver(&guard);
        const s32 fd = Libraries::Kernel::sceKernelOpen(c.path, 0, 0);
        ASSERT_GE(fd, 0);
        // The failure must not reach the caller: the count has to be the full 1048576 bytes, not
        // an error or a partial read.
        EXPECT_EQ(Libraries::Kernel::sceKernelRead(fd, buffer, bytes.size()), static_cast<s64>(bytes.size()));
        Libraries::Kernel::sceKernelClose(fd);
        // guard ends with this pass, so the earlier observer goes back in while guard still
        // exists.
        memory->SetObserver(previous);
        EXPECT_EQ(std::memcmp(buffer, bytes.data(), bytes.size()), 0);
    }
    Libraries::Kernel::SetFileOpenHooks({});
    Core::FileSys::GetMountTable().Unmount("/app0");
    Zeph::Patches::AspectOffset = 0.0f;
}

} // namespace
