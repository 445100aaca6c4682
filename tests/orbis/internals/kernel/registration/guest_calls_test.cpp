// The road of one guest call: guest code built by the host compiler imports the kernel's file
// calls by NID, the linker fills its slots with their dispatch entries, and the calls reach the
// game's files through the mount table.
#include <cstring>
#include <gtest/gtest.h>

#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "support/guest_runtime/guest_runtime.h"

namespace {

// Runs a small guest function that opens, reads and closes a file only through imported slots, and
// checks what comes back for a file that exists and one that does not. The slots are empty until
// the linker has loaded and relocated the module, so read_file may be called only after that. A
// failed open returns its code at once, without reading or closing.
constexpr const char* kSource = R"(
int (*kernel_open)(const char*, int, unsigned short);
long (*kernel_read)(int, void*, unsigned long);
int (*kernel_close)(int);
long read_file(const char* path, char* out, unsigned long size) {
    int fd = kernel_open(path, 0, 0);
    if (fd < 0) {
        return fd;
    }
    long n = kernel_read(fd, out, size);
    kernel_close(fd);
    return n;
}
int init(void) { return 0; }
)";

// Leaves library and module at GuestImport's defaults.
TestSupport::ModuleImport KernelImport(const char* name) { return TestSupport::GuestImport(name); }

TEST(GuestCalls, GuestCodeReadsAGameFileThroughTheKernelCalls) {
    TestSupport::GuestSource source;
    source.code = kSource;
    source.exports = {{"read_file", Core::Loader::ComputeNid("zephGuestReadFile")}};
    // The keys must match the slot variables in the guest source; the values name the kernel calls
    // that fill them.
    source.imports = {{"kernel_open", KernelImport("sceKernelOpen")},
                      {"kernel_read", KernelImport("sceKernelRead")},
                      {"kernel_close", KernelImport("sceKernelClose")}};
    source.init = "init";
    std::string error;
    const auto program = TestSupport::CompileGuest(source, &error);
    ASSERT_TRUE(program) << error;

    TestSupport::TempDir dir;
    dir.Write("game/data/hello.txt", "hello from the game");
    Core::FileSys::CreateMountTableForTest();
    Core::FileSys::CreateHandleTableForTest();
    Core::FileSys::GetMountTable().Mount(dir.path() / "game", "/app0", true);
    Core::Linker* linker = TestSupport::StartGuestRuntime();

    const auto built = TestSupport::BuildSelf(program->spec);
    // The image is binary and may hold zero bytes, so the view takes its length from the vector.
    const auto path = dir.Write("eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()),
                                                              built.bytes.size()));
    const s32 index = linker->LoadModule(path);
    ASSERT_GE(index, 0);
    linker->RelocateAll();
    // Checked before the guest runs, as read_file jumps through these slots.
    EXPECT_TRUE(linker->UnresolvedImports().empty());
    const u64 read_file = linker->GetModule(index)->FindExportByName("zephGuestReadFile");
    ASSERT_NE(read_file, 0u);

    using ReadFile = long (*)(const char*, char*, unsigned long);
    char buffer[64] = {};
    // The text is 19 bytes long and is read without a terminator; the zeroed 64-byte buffer
    // supplies the one the string comparison needs.
    EXPECT_EQ(reinterpret_cast<ReadFile>(read_file)("/app0/data/hello.txt", buffer, sizeof(buffer)), 19);
    EXPECT_STREQ(buffer, "hello from the game");
    // A missing file comes back as the kernel's error code, as the game sees it.
    EXPECT_EQ(reinterpret_cast<ReadFile>(read_file)("/app0/data/missing.txt", buffer, sizeof(buffer)),
              static_cast<s32>(0x80020002));
    Core::MemoryManager::DestroyInstanceForTest();
}

} // namespace
