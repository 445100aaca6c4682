/*
 * Builds a guest process in steps: set up memory, linker and kernel library, load a compiled
 * program, then run its functions on guest threads. LoadGuestProgram needs the linker that
 * StartGuestRuntime returns, and GuestSymbol turns a name recorded at compile time into the
 * address the thread functions take. Guest memory is set up once and shared by later calls, while
 * StartGuestRuntime asks for a linker each time.
 */
#include "support/guest_runtime/guest_runtime.h"

#include <algorithm>

#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "support/guest_toolchain.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"

namespace TestSupport {

Core::Linker* StartGuestRuntime(u32 sdk_version) {
    Core::ForgetModulePatchStatesForTest();
    // One guest memory for the process: the kernel's thread objects live in it for good, so a new
    // one would leave every thread made after it in memory that is gone.
    static const bool memory_set_up = [sdk_version] {
        // Only the first call's sdk_version reaches the memory manager; later calls still put
        // theirs in the information record.
        Core::MemoryConfig config;
        config.compiled_sdk_version = sdk_version;
        Core::MemoryManager::CreateInstanceForTest(config)->SetupMemoryRegions(0x20000000, true, true);
        return true;
    }();
    (void)memory_set_up;
    Core::Linker* linker = Core::CreateLinkerForTest();
    // Registration stores the game's compiled SDK version from the information record.
    ElfInfo& info = ElfInfo::Create();
    info.filled = true;
    info.compiled_sdk_ver = sdk_version;
    Libraries::Kernel::RegisterKernelLibrary(&linker->HleSymbols());
    return linker;
}

Core::Module* LoadGuestProgram(Core::Linker* linker, const GuestProgram& program, const TempDir& dir,
                               std::string* error) {
    const auto built = BuildSelf(program.spec);
    const auto path =
        dir.Write("eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
    // Patching is switched on for this load alone and off again before the result is checked, so a
    // refused load does not leave the global set.
    Core::RedZonePatchMode = 1;
    const s32 index = linker->LoadModule(path);
    Core::RedZonePatchMode = 0;
    if (index < 0) {
        *error = "the program did not load";
        return nullptr;
    }
    Core::Module* module = linker->GetModule(index);
    // Rounds the block size up to its alignment: size 20 with alignment 16 gives 35 / 16 * 16 =
    // 32. The max keeps an alignment of 0 from dividing by zero.
    const u64 align = std::max<u64>(module->tls_align, 1);
    module->tls_offset = static_cast<u32>((module->tls_size + align - 1) / align * align);
    linker->SetStaticTlsSize(module->tls_offset);
    linker->RelocateAll();
    if (!linker->UnresolvedImports().empty()) {
        *error = "unresolved import " + linker->UnresolvedImports().front().name;
        return nullptr;
    }
    return module;
}

Core::Module* LoadFileReaderGuest(std::string code, const TempDir& dir, std::optional<GuestProgram>* program,
                                  std::string* error) {
    GuestSource source;
    source.code = std::move(code);
    source.init = "init";
    source.imports = {{"k_open", GuestImport("sceKernelOpen")},
                      {"k_read", GuestImport("_read")},
                      {"k_close", GuestImport("sceKernelClose")}};
    *program = CompileGuest(source, error);
    // The runtime is started only once the source has compiled. *program stays filled afterwards,
    // so the caller can pass it to GuestSymbol.
    if (!*program) {
        return nullptr;
    }
    return LoadGuestProgram(StartGuestRuntime(), **program, dir, error);
}

// Symbol values are offsets in the image, so 0x4010 in a module based at 0x800000000 gives
// 0x800004010. An unknown name makes at() throw std::out_of_range.
u64 GuestSymbol(const Core::Module& module, const GuestProgram& program, const char* symbol) {
    return module.base_virtual_addr + program.symbols.at(symbol);
}

Libraries::Kernel::Pthread* StartGuestThread(u64 entry, const char* name) {
    Libraries::Kernel::Pthread* thread = nullptr;
    if (Libraries::Kernel::posix_pthread_create_name_np(
            &thread, nullptr, reinterpret_cast<Libraries::Kernel::PthreadEntry>(entry), nullptr, name) != 0) {
        return nullptr;
    }
    return thread;
}

bool RunGuestThread(u64 entry, const char* name, std::string* error, void** value) {
    Libraries::Kernel::Pthread* thread = StartGuestThread(entry, name);
    if (thread == nullptr) {
        *error = std::string("the guest thread ") + name + " was not made";
        return false;
    }
    // Receives the thread's return value when the caller gave no place for it.
    void* ignored = nullptr;
    if (Libraries::Kernel::posix_pthread_join(thread, value != nullptr ? value : &ignored) != 0) {
        *error = std::string("the guest thread ") + name + " was not joined";
        return false;
    }
    return true;
}

} // namespace TestSupport
