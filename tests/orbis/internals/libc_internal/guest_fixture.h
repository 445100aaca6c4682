#pragma once
// Guest C built by the host compiler, loaded by the linker with the kernel and the internal C
// library registered, so that its calls reach the library through their dispatch entries.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "orbis/core/linker/linker.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"

namespace LibcTest {

// An import of a libSceLibcInternal function, filled into the named pointer variable.
TestSupport::ModuleImport LibcImport(const char* name, const char* library = "libSceLibcInternal");

struct GuestModule {
    Core::Linker* linker = nullptr;
    s32 index = -1;
    u64 base = 0;
    std::map<std::string, u64> symbols;
    std::unique_ptr<TestSupport::TempDir> dir;

    template <typename F>
    F* Export(const char* name) const {
        return reinterpret_cast<F*>(linker->GetModule(index)->FindExportByName(name));
    }
    template <typename T>
    T* Symbol(const std::string& name) const {
        return reinterpret_cast<T*>(base + symbols.at(name));
    }
};

// Compiles and loads `source`; the game folder (a temp dir) is mounted at /app0 read-only and its
// "data" folder at /data writable. Fails the test with the compiler's text when it does not build.
// `more` enters further functions before the module is linked.
using MoreFunctions = std::function<void(Core::Loader::SymbolsResolver* resolver)>;
void LoadGuest(const TestSupport::GuestSource& source, GuestModule* out, const MoreFunctions& more = {});
void UnloadGuest();

} // namespace LibcTest
