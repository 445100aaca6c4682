#pragma once
// The process-wide owner of loaded guest modules: loading, relocation, resolution of imports by
// NID against the re-implemented libraries and the other modules, and guest TLS blocks.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orbis/core/file_sys/guest_path.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/loader/symbols_resolver.h"

namespace Core {

class MemoryManager;

// Set when the game needs the internal C library (an unresolved sceFiosInitialize or Need_sceLibc).
extern std::atomic<bool> LibcNeededFlag;

struct ResolveResult {
    Loader::SymbolEntry entry;
    bool found = false;
};

// The guest's heap function table; its first entry allocates (size) -> address, its second frees.
struct HeapApi {
    void* (*allocate)(u64 size);
    void (*free)(void* block);
};

class Linker {
public:
    explicit Linker(MemoryManager* memory);
    ~Linker();
    Linker(const Linker&) = delete;
    Linker& operator=(const Linker&) = delete;

    // The index of the new module, or -1 when the host file is missing or does not open.
    s32 LoadModule(const std::filesystem::path& host_path, bool dynamic = false);
    void RelocateAll();
    void Relocate(Module* module);
    void ApplyRelocation(Module* module, const Relocation& rel, u64 index, bool jmprel);
    // Resolves an import by its "NID#library#module" name (split here).
    ResolveResult Resolve(std::string_view name, Loader::SymbolType type, Module* module);
    // The same with the name split when the module's symbols were loaded; `name` is for the log.
    ResolveResult Resolve(const SymbolName& parsed, std::string_view name, Loader::SymbolType type, Module* module);
    s32 LoadAndStartModule(const std::filesystem::path& host_path, u64 args, const void* argp, int* result);
    s32 LoadAndStartModuleByGuestPath(const FileSys::GuestPath& guest_path, u64 args, const void* argp, int* result);

    // The calling guest thread's block of TLS module `index`, plus `offset`.
    u64 TlsGetAddrSlow(u64 index, u64 offset);

    Loader::SymbolsResolver& HleSymbols() { return hle_symbols_; }
    Module* GetModule(s32 index) { return modules_.at(static_cast<std::size_t>(index)).get(); }
    std::size_t ModuleCount() const { return modules_.size(); }
    // Each unresolved (NID, library, module) once, in the order the relocations met them.
    const std::vector<Loader::SymbolEntry>& UnresolvedImports() const { return unresolved_.Entries(); }
    u32 DtvGeneration() const { return dtv_generation_.load(std::memory_order_acquire); }
    u32 TlsIndexCounter() const { return tls_index_counter_; }
    u32 StaticModuleCount() const { return static_module_count_; }
    void SetHeapApi(const HeapApi* api) { heap_api_ = api; }
    const HeapApi* Heap() const { return heap_api_; }
    // Whether `block` is a TLS block the slow path took from the host heap (the game's heap was
    // not registered yet); it is forgotten here, as its thread gives it back.
    bool TakeHostTlsBlock(u64 block);
    // Size of the static TLS area in front of each guest thread's thread block, set by start-up
    // from the executable's aligned TLS block.
    void SetStaticTlsSize(u64 size) { static_tls_size_ = size; }
    u64 StaticTlsSize() const { return static_tls_size_; }
    std::mutex& Mutex() { return mutex_; }
    MemoryManager* Memory() const { return memory_; }

private:
    s32 LoadModuleLocked(const std::filesystem::path& path, std::unique_ptr<FileSys::IFile> file, bool dynamic);
    s32 StartLoaded(s32 index, bool is_new, u64 args, const void* argp, int* result);

    MemoryManager* memory_;
    std::mutex mutex_;
    std::atomic<u32> dtv_generation_{1};
    u64 static_tls_size_ = 0;
    u32 tls_index_counter_ = 0;
    u32 static_module_count_ = 0;
    const HeapApi* heap_api_ = nullptr;
    std::unordered_set<u64> host_tls_blocks_;
    std::vector<std::unique_ptr<Module>> modules_;
    Loader::SymbolsResolver hle_symbols_;
    Loader::SymbolsResolver unresolved_;
};

// The process-wide linker, created on first use (with the memory manager when there is none).
Linker* GetLinker();
// Replaces the process-wide linker with a new one.
Linker* CreateLinkerForTest();

} // namespace Core
