/*
 * Loads guest modules into one list, patches their relocation slots and hands out their
 * thread-local blocks. A load appends the module and publishes it to a fixed table for the fault
 * path; relocation then looks imports up among the re-implemented symbols first and the loaded
 * modules' exports second. Imports that stay unresolved keep an open mark and are tried again on a
 * later pass, so a module loaded afterwards can still satisfy them. The list is changed and
 * searched under mutex_, which is released before a module is started or the guest allocator is
 * called.
 */
#include "orbis/core/linker/linker.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/host_backend.h"
#include "orbis/core/loader/nid_name_table.h"
#include "orbis/core/loader/unresolved_stub.h"
#include "orbis/core/memory/code_write.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/signals/signals.h"
#include "orbis/core/tls/tls.h"

namespace Core {

using namespace Loader;

std::atomic<bool> LibcNeededFlag{false};

namespace {

// A function-local static is built on the first call, so the slot is ready even if a static
// initialiser elsewhere asks for the linker early.
std::unique_ptr<Linker>& LinkerSlot() {
    static std::unique_ptr<Linker> slot;
    return slot;
}

// Unresolved data imports point here rather than at whatever the file left in their slot.
alignas(64) u8 g_unresolved_object[0x10000] = {};

} // namespace

Linker* GetLinker() {
    auto& slot = LinkerSlot();
    if (!slot) {
        slot = std::make_unique<Linker>(MemoryManager::Instance());
    }
    return slot.get();
}

Linker* CreateLinkerForTest() {
    // The old linker goes first and takes its modules with it, so pointers obtained earlier from
    // GetLinker or GetModule dangle after this call.
    LinkerSlot().reset();
    LinkerSlot() = std::make_unique<Linker>(MemoryManager::Instance());
    return LinkerSlot().get();
}

namespace {

// The loaded modules as the fault filter and the crash report see them: a fixed table filled at
// load time (under the linker mutex) and read without a lock, since the fault path may neither
// allocate nor block. A record is written before the count that publishes it.
constexpr std::size_t kFaultPathModuleSlots = 256;
std::array<Signals::GuestModule, kFaultPathModuleSlots> g_fault_path_modules{};
std::atomic<std::size_t> g_fault_path_module_count{0};

// A visitor that returns true ends the walk. The acquire load pairs with the release store in
// PublishForFaultPath: on reading a count of 3, records 0 to 2 are complete, and a fourth one
// being written is not touched.
void WalkModulesForFaultPath(Signals::GuestModuleVisitor visit, void* user) {
    const std::size_t count = g_fault_path_module_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (visit(g_fault_path_modules[i], user)) {
            return;
        }
    }
}

void PublishForFaultPath(const Module& module) {
    // The linker mutex admits one writer at a time, so a relaxed load is enough here. Once the
    // table is full, a module still loads and runs but is not visible to the fault path.
    const std::size_t i = g_fault_path_module_count.load(std::memory_order_relaxed);
    if (i >= kFaultPathModuleSlots) {
        return;
    }
    // The record borrows the name's characters from the Module. That holds because modules live
    // behind unique_ptr and do not move when the list grows; the name must not change once
    // published.
    g_fault_path_modules[i] = {module.name.c_str(), module.base_virtual_addr, module.aligned_base_size,
                               module.image_low};
    g_fault_path_module_count.store(i + 1, std::memory_order_release);
}

} // namespace

Linker::Linker(MemoryManager* memory) : memory_(memory) {
    // A new linker starts a new module list; the fault path must not see the old one's modules.
    g_fault_path_module_count.store(0, std::memory_order_release);
    Signals::SetGuestModuleWalker(&WalkModulesForFaultPath);
}
Linker::~Linker() = default;

s32 Linker::LoadModule(const std::filesystem::path& path, bool dynamic) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    // A missing file is an ordinary -1, but any other failure to query the path, such as a denied
    // directory, is thrown so that it is not mistaken for absence.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("exists", path, ec);
    }
    if (!exists) {
        LOG_ERROR(Core_Linker, "Provided file {} does not exist", path.string());
        return -1;
    }
    auto file = std::make_unique<FileSys::HostFile>(path, FileSys::OpenMode::Read);
    if (!file->IsOpen()) {
        LOG_ERROR(Core_Linker, "Provided file {} could not be opened", path.string());
        return -1;
    }
    return LoadModuleLocked(path, std::move(file), dynamic);
}

s32 Linker::LoadModuleLocked(const std::filesystem::path& path, std::unique_ptr<FileSys::IFile> file, bool dynamic) {
    // The caller holds mutex_, so the size read here is still the new module's position when it is
    // appended below. A failed load returns before the append and leaves no gap: with two modules
    // present, the next good one gets index 2.
    const u32 index = static_cast<u32>(modules_.size());
    auto module = std::make_unique<Module>(memory_, path, index);
    module->LoadModuleToMemory(std::move(file), tls_index_counter_);
    if (!module->loaded) {
        // A file of the player's game folder: refused with a clear error, the caller reports it.
        LOG_ERROR(Core_Linker, "Provided file {} is not valid ELF file. This usually indicated a corrupted dump.",
                  path.string());
        return -1;
    }
    if (!dynamic) {
        ++static_module_count_;
    }
    PublishForFaultPath(*module);
    modules_.push_back(std::move(module));
    return static_cast<s32>(index);
}

void Linker::RelocateAll() {
    std::lock_guard lock(mutex_);
    // Imports without a match were not marked applied, so this pass meets them again. Starting
    // from an empty record drops those that have found an exporter since.
    unresolved_ = SymbolsResolver();
    for (auto& m : modules_) {
        Relocate(m.get());
    }
    // Linked, and patched by the start-up before: each segment takes its own protection.
    for (auto& m : modules_) {
        m->SealSegments();
    }
}

// Safe to repeat: entries already applied are skipped, so a second call only retries the open
// ones. Resolution walks modules_, which is why RelocateAll and StartLoaded hold mutex_ around it.
void Linker::Relocate(Module* module) {
    const u64 rela = module->RelaCount();
    for (u64 i = 0; i < rela; ++i) {
        ApplyRelocation(module, module->RelaAt(i), i, false);
    }
    const u64 jmp = module->JmpRelCount();
    for (u64 i = 0; i < jmp; ++i) {
        ApplyRelocation(module, module->JmpRelAt(i), i, true);
    }
}

void Linker::ApplyRelocation(Module* module, const Relocation& rel, u64 index, bool jmprel) {
    // Both tables share one set of applied marks, with the jump slots placed after the RELA
    // entries. With 10 RELA entries, jump slot 3 uses bit 13.
    const u64 bit = jmprel ? index + module->RelaCount() : index;
    if (module->IsRelocationApplied(bit)) {
        return;
    }
    // The low half of info is the type and the high half the symbol index: 0x0000000500000007 is
    // type 7, a jump slot, for symbol 5.
    const u32 type = static_cast<u32>(rel.info);
    const u32 symbol = static_cast<u32>(rel.info >> 32);
    const u64 base = module->base_virtual_addr;
    const u64 target = base + rel.offset;
    auto store = [&](u64 value) {
        // The target comes from the file: it must lie inside a mapped segment of the module.
        if (rel.offset > module->aligned_base_size || !module->IsMapped(target, 8)) {
            module->Refuse(fmt::format("relocation target {:#x} outside its image", rel.offset));
        }
        // A module linked earlier has its segments' own protections: the store opens its page.
        if (!WriteGuestCode(target, &value, 8)) {
            module->Refuse(fmt::format("relocation target {:#x} cannot be written", rel.offset));
        }
    };
    s64 addend = rel.addend;
    switch (type) {
    case R_X86_64_RELATIVE:
        // No symbol is involved: a module based at 0x10000 with addend 0x20 gets 0x10020 in its
        // slot.
        store(base + static_cast<u64>(rel.addend));
        module->MarkRelocationApplied(bit);
        return;
    case R_X86_64_DTPMOD64:
        // This is the index the guest later passes to the TLS lookup; it is the module's own,
        // whatever symbol the entry names.
        store(module->tls_module_index);
        module->MarkRelocationApplied(bit);
        return;
    case R_X86_64_64:
        break;
    case R_X86_64_GLOB_DAT:
    case R_X86_64_JUMP_SLOT:
        // The x86-64 ABI defines these two as the plain symbol address, so an addend in the file
        // is ignored. Only R_X86_64_64 keeps its addend.
        addend = 0;
        break;
    default:
        LOG_INFO(Core_Linker, "UNK type {:#010x} rel symbol : {:#010x}", type, symbol);
        return;
    }
    const ElfSymbol sym = module->Symbol(symbol);
    // One byte holds both values: 0x12 splits into type 2, a function, and bind 1, global.
    const u8 sym_type = sym.info & 0xF;
    const u8 bind = sym.info >> 4;
    SymbolType record_type = SymbolType::Unknown;
    switch (sym_type) {
    case STT_NOTYPE: record_type = SymbolType::NoType; break;
    case STT_OBJECT: record_type = SymbolType::Object; break;
    case STT_FUNC: record_type = SymbolType::Function; break;
    default: module->Refuse(fmt::format("unknown symbol type {}", sym_type));
    }
    if ((sym.other & 3) != 0) {
        LOG_INFO(Core_Linker, "symbol visibility !=0");
    }
    u64 address = 0;
    std::string nid;
    switch (bind) {
    case STB_LOCAL:
        // A local symbol is defined in this module, so its address is final and needs no lookup.
        address = base + sym.value;
        module->MarkRelocationApplied(bit);
        break;
    case STB_GLOBAL:
    case STB_WEAK: {
        const SymbolName& parsed = module->ParsedSymbolName(symbol);
        const ResolveResult r = Resolve(parsed, module->String(sym.name), record_type, module);
        address = r.entry.address;
        nid = r.entry.nid;
        // Only a real match is final. A placeholder address is stored below as well, but its bit
        // stays clear so that a later Relocate can overwrite the slot once an exporter is loaded.
        if (r.found) {
            module->MarkRelocationApplied(bit);
        }
        break;
    }
    default:
        module->Refuse(fmt::format("Unknown bind type {}", bind));
    }
    // Address 0 means there is nothing to write, and the slot keeps what it holds. An object
    // import whose name lacks a library or module field ends up here.
    if (address != 0) {
        store(address + static_cast<u64>(addend));
    } else if (record_type == SymbolType::Function) {
        LOG_INFO(Core_Linker, "Function not patched! {}", nid);
    }
}

ResolveResult Linker::Resolve(std::string_view name, SymbolType type, Module* module) {
    return Resolve(module->SplitSymbolName(name), name, type, module);
}

ResolveResult Linker::Resolve(const SymbolName& parsed, std::string_view name, SymbolType type, Module* module) {
    // `found` becomes true only for a real match. An address returned while it is false is a
    // placeholder, and callers must not treat it as final.
    ResolveResult result;
    // Functions and objects need all three parts of the name. This early return happens before the
    // unresolved list is touched, so such imports show up in the log but not in UnresolvedImports.
    if ((type == SymbolType::Function || type == SymbolType::Object) && parsed.fields != 3) {
        result.entry.nid = parsed.nid;
        LOG_ERROR(Core_Linker, "Not Resolved {}", name);
        // A call through such a slot still lands somewhere harmless.
        if (type == SymbolType::Function && !result.entry.nid.empty()) {
            result.entry.address = GetUnresolvedStub(result.entry.nid);
        }
        return result;
    }
    if (parsed.fields == 0 || (type == SymbolType::NoType && parsed.fields == 2)) {
        // No defined lookup: leave the slot to a stub.
        result.entry.nid = parsed.fields == 0 ? std::string(name) : parsed.nid;
        if (!result.entry.nid.empty()) {
            result.entry.address = GetUnresolvedStub(result.entry.nid);
        }
        return result;
    }
    if (type == SymbolType::NoType && parsed.fields == 1) {
        LOG_DEBUG(Core_Linker, "NoType export {}", name);
    }
    // Both pointers are dereferenced just below, so this code depends on Refuse not returning.
    if (!parsed.library || !parsed.module) {
        module->Refuse("Unable to find library and module");
    }
    const ImportExportEntry* library = parsed.library;
    const SymbolKey key{parsed.nid, library->name, parsed.module->name};
    const u16 library_version = library->Version();

    // Re-implemented symbols take precedence: even if a loaded module exports the same key, its
    // version is not reached.
    if (const SymbolEntry* hit = hle_symbols_.Find(key)) {
        result.entry = *hit;
        result.found = true;
        return result;
    }
    // Modules are tried in load order and the first match wins. One is searched only if it exports
    // both the library, with equal name and version, and the module name; the version of the
    // module entry is not compared.
    for (const auto& m : modules_) {
        const DynamicModuleInfo& md = m->dynamic_info;
        const bool has_library = std::any_of(md.export_libs.begin(), md.export_libs.end(), [&](const auto& e) {
            return e.Version() == library_version && e.name == key.library;
        });
        const bool has_module = std::any_of(md.export_modules.begin(), md.export_modules.end(),
                                            [&](const auto& e) { return e.name == key.module; });
        if (!has_library || !has_module) {
            continue;
        }
        if (const SymbolEntry* hit = m->export_sym.Find(key)) {
            result.entry = *hit;
            result.found = true;
            return result;
        }
    }
    result.entry.nid = key.nid;
    result.entry.library = key.library;
    result.entry.library_version = library_version;
    result.entry.module = key.module;
    result.entry.type = type;
    const auto readable = NidNameTable::Lookup(key.nid);
    result.entry.name = readable ? std::string(*readable) : std::string(key.nid);
    // All unresolved objects share one buffer, so a write through one such import is visible
    // through the others. Functions and untyped symbols get a stub made for their NID.
    result.entry.address =
        type == SymbolType::Object ? reinterpret_cast<u64>(g_unresolved_object) : GetUnresolvedStub(key.nid);
    // The comparison uses the readable name, so it depends on the name table knowing the NID.
    if ((key.library == "libSceFios2" && result.entry.name == "sceFiosInitialize") ||
        (key.library == "libc" && result.entry.name == "Need_sceLibc")) {
        LibcNeededFlag = true;
    }
    if (type == SymbolType::Function || type == SymbolType::Object) {
        // Listed once per (NID, library, module), however many slots import it.
        if (!unresolved_.Find(key)) {
            unresolved_.AddSymbolRecord(result.entry, result.entry.address);
            LOG_WARNING(Core_Linker, "Unresolved {} library={} module={}", result.entry.name, key.library, key.module);
        }
    }
    return result;
}

// Returns the module's index; the value from its start routine goes out separately through
// `result`. A module already in the list is not loaded twice, but it is relocated and started
// again through StartLoaded.
s32 Linker::LoadAndStartModule(const std::filesystem::path& path, u64 args, const void* argp, int* result) {
    s32 index = -1;
    {
        // The lock covers the search alone, because LoadModule takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < modules_.size() && index < 0; ++i) {
            if (modules_[i]->file == path) {
                index = static_cast<s32>(i);
            }
        }
    }
    const bool is_new = index < 0;
    // The guest asked for this module: a damaged one fails the call instead of the process.
    try {
        if (is_new) {
            index = LoadModule(path, true);
            if (index < 0) {
                return -1;
            }
        }
        return StartLoaded(index, is_new, args, argp, result);
    } catch (const ModuleRefused& e) {
        LOG_ERROR(Core_Linker, "{}", e.what());
        return -1;
    }
}

s32 Linker::LoadAndStartModuleByGuestPath(const FileSys::GuestPath& guest_path, u64 args, const void* argp,
                                          int* result) {
    const auto resolved = FileSys::GetMountTable().Resolve(guest_path);
    if (!resolved || !resolved->Exists()) {
        LOG_ERROR(Core_Linker, "Provided file {} does not exist", guest_path.View());
        return -1;
    }
    return LoadAndStartModule(resolved->HostPath(), args, argp, result);
}

s32 Linker::StartLoaded(s32 index, bool is_new, u64 args, const void* argp, int* result) {
    Module* module;
    {
        std::lock_guard lock(mutex_);
        module = GetModule(index);
        Relocate(module);
        // Modules loaded earlier may hold placeholder addresses for what this one exports. Each
        // module that imports one of its module names is relocated again, and its still open slots
        // now find the real symbols.
        for (const auto& e : module->dynamic_info.export_modules) {
            for (const auto& m : modules_) {
                const auto& imports = m->dynamic_info.import_modules;
                if (std::any_of(imports.begin(), imports.end(), [&](const auto& i) { return i.name == e.name; })) {
                    Relocate(m.get());
                }
            }
        }
        module->SealSegments();
    }
    // Raising the generation makes existing DTVs stale, so each thread grows its own at its next
    // slow lookup. A module without TLS adds no index and needs no bump.
    if (is_new && module->tls_size != 0) {
        dtv_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    // The parameter block begins with its own size in 8 bytes. An unmapped address leaves the size
    // at 0, so it is refused by the same check as a block that is too short.
    if (module->proc_param_virtual_addr != 0) {
        u64 param_size = 0;
        if (module->IsMapped(module->proc_param_virtual_addr, 8)) {
            std::memcpy(&param_size, reinterpret_cast<const void*>(module->proc_param_virtual_addr), 8);
        }
        if (param_size < 24) {
            module->Refuse(fmt::format("Invalid module param size: {}", param_size));
        }
    }
    // The mutex is already released here: the module's code may need a TLS block, and
    // TlsGetAddrSlow locks the same mutex.
    const s32 r = module->Start(args, argp, module->proc_param_virtual_addr);
    if (result) {
        *result = r;
    }
    return index;
}

bool Linker::TakeHostTlsBlock(u64 block) {
    std::scoped_lock lock(mutex_);
    // Erasing makes the answer true once per block; a second call with the same address returns
    // false.
    return host_tls_blocks_.erase(block) != 0;
}

u64 Linker::TlsGetAddrSlow(u64 index, u64 offset) {
    std::unique_lock lock(mutex_);
    u64* tcb = static_cast<u64*>(GetTcbBase());
    ASSERT_MSG(tcb != nullptr, "TLS lookup on a thread without a guest thread block");
    // The thread block's second word points to the DTV. Its word 0 is the generation, word 1 the
    // number of indexes, and the block addresses follow, so index 1 sits in word 2.
    u64* dtv = reinterpret_cast<u64*>(tcb[1]);
    const u32 generation = dtv_generation_.load(std::memory_order_acquire);
    if (dtv[0] != generation) {
        const u64 old_count = dtv[1];
        const u64 new_count = tls_index_counter_;
        ASSERT_MSG(new_count > old_count, "Module unloading unsupported");
        // DTV arrays are allocated with calloc and released with free by every owner.
        auto* grown = static_cast<u64*>(std::calloc(new_count + 2, sizeof(u64)));
        // Growing from 2 to 3 indexes allocates 5 words and copies words 2 and 3. Word 4 stays
        // zero from calloc, which marks the new module's block as not yet created.
        std::memcpy(grown + 2, dtv + 2, old_count * sizeof(u64));
        grown[0] = generation;
        grown[1] = new_count;
        std::free(dtv);
        dtv = grown;
        tcb[1] = reinterpret_cast<u64>(dtv);
    }
    // The index comes from the guest's TLS descriptor: a bad one gets no block.
    if (index < 1 || index > dtv[1]) {
        LOG_ERROR(Core_Linker, "TLS module index {} out of range ({} modules with TLS)", index, dtv[1]);
        return 0;
    }
    // Blocks are created on first access, so a thread pays only for the modules whose TLS it uses.
    if (dtv[1 + index] == 0) {
        const Module* owner = nullptr;
        for (const auto& m : modules_) {
            if (m->tls_module_index == index) {
                owner = m.get();
            }
        }
        if (!owner) {
            LOG_ERROR(Core_Linker, "No module has TLS index {}", index);
            return 0;
        }
        const u32 size = owner->tls_size;
        const u32 align = std::max<u32>(owner->tls_align, 16);
        // `owner` stays usable across the unlock below: the list may grow meanwhile, but the
        // Module itself does not move.
        const HeapApi* heap = heap_api_;
        u8* block;
        if (heap && heap->allocate) {
            // The guest allocator may reach the linker again (its own TLS): call it unlocked.
            lock.unlock();
            block = static_cast<u8*>(heap->allocate(size));
            lock.lock();
        } else {
            // In 64 bits: a block near 4 GiB must not round to a small one.
            const u64 rounded = (u64{std::max<u32>(size, 1)} + align - 1) / align * align;
            block = static_cast<u8*>(std::aligned_alloc(align, rounded));
            if (block != nullptr) {
                // Remembered so that TakeHostTlsBlock can tell this block from one of the guest
                // heap when the thread gives it back.
                host_tls_blocks_.insert(reinterpret_cast<u64>(block));
            }
        }
        if (!block) {
            LOG_ERROR(Core_Linker, "No memory for the TLS block of module index {} ({} bytes)", index, size);
            return 0;
        }
        // The block starts with the module's initialised image; the remainder is its
        // zero-initialised data, cleared here because neither allocator is relied on to do so.
        std::memcpy(block, reinterpret_cast<const void*>(owner->tls_image_virtual_addr), owner->tls_init_size);
        std::memset(block + owner->tls_init_size, 0, size - owner->tls_init_size);
        // Recheck: nothing else writes this thread's DTV, but the DTV may have been regrown.
        dtv = reinterpret_cast<u64*>(tcb[1]);
        dtv[1 + index] = reinterpret_cast<u64>(block);
    }
    return dtv[1 + index] + offset;
}

} // namespace Core
