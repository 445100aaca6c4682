/*
 * Compiles guest C, packs it as an executable in a temp dir and has the linker load it against the
 * registered libraries. Loading follows a fixed order: mounts and handle table, runtime start,
 * library registration, extra functions, module load, relocation. The linker, base and symbols
 * reach the caller only at the end, and unloading destroys the memory manager.
 */
#include "guest_fixture.h"

#include <gtest/gtest.h>

#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/libc_internal/libc_internal.h"
#include "support/guest_runtime/guest_runtime.h"

namespace LibcTest {

TestSupport::ModuleImport LibcImport(const char* name, const char* library) {
    return TestSupport::GuestImport(name, library, "libSceLibcInternal");
}

void LoadGuest(const TestSupport::GuestSource& source, GuestModule* out, const MoreFunctions& more) {
    std::string error;
    const auto program = TestSupport::CompileGuest(source, &error);
    ASSERT_TRUE(program) << error;
    out->dir = std::make_unique<TestSupport::TempDir>();
    auto& dir = *out->dir;
    dir.Write("game/data/.keep", "");
    Core::FileSys::CreateMountTableForTest();
    Core::FileSys::CreateHandleTableForTest();
    // One host folder is reached twice: as /app0/data read-only and as /data writable.
    Core::FileSys::GetMountTable().Mount(dir.path() / "game", "/app0", true);
    Core::FileSys::GetMountTable().Mount(dir.path() / "game" / "data", "/data", false);
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    // No game copy of the library in an empty system-modules folder.
    ASSERT_TRUE(Libraries::LibcInternal::RegisterUnlessSupplied(&linker->HleSymbols(), dir.path() / "sys_modules"));

    // These must be entered before relocation, or the imports naming them would count as
    // unresolved below.
    if (more) {
        more(&linker->HleSymbols());
    }
    const auto built = TestSupport::BuildSelf(program->spec);
    const auto path = dir.Write("eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()),
                                                              built.bytes.size()));
    out->index = linker->LoadModule(path);
    ASSERT_GE(out->index, 0);
    linker->RelocateAll();
    ASSERT_TRUE(linker->UnresolvedImports().empty());
    // Reached only when the assertions above held; after a failure the linker of a fresh
    // GuestModule stays null, so Export must not be called.
    out->linker = linker;
    out->base = linker->GetModule(out->index)->base_virtual_addr;
    out->symbols = program->symbols;
}

void UnloadGuest() { Core::MemoryManager::DestroyInstanceForTest(); }

} // namespace LibcTest
