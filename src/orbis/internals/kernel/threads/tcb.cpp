// Thread control blocks: the guest thread pointer points at a 64-byte block right above the
// static TLS area (static blocks at negative offsets), whose second word is the thread's DTV.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "orbis/common/assert.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/thread/host_call_timer.h"
#include "orbis/core/tls/tls.h"
#include "orbis/internals/kernel/memory/memory.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/kernel/threads/tcb.h"

namespace Libraries::Kernel {

namespace {

std::mutex g_tls_lock;
constexpr u64 kTcbSize = 64;
constexpr u64 kPrimaryTcbHint = 0x881000000;

u64 AlignUp(u64 v, u64 a) { return (v + a - 1) / a * a; }

// Blocks of the primary kind live in guest mappings; every other block is host heap memory.
bool IsGuestMapping(const void* area) {
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    VAddr start = 0;
    VAddr end = 0;
    Core::VMAType type{};
    u32 prot = 0;
    return memory != nullptr && memory->LookupArea(reinterpret_cast<VAddr>(area), &start, &end, &type, &prot) &&
           type != Core::VMAType::Free;
}

} // namespace

void* TcbCtor(Pthread* thread, bool primary) {
    std::lock_guard lock(g_tls_lock);
    Core::Linker* linker = Core::GetLinker();
    const u64 static_size = linker->StaticTlsSize();
    const u64 size = AlignUp(static_size, 32) + kTcbSize;
    u8* area = nullptr;
    if (primary) {
        void* addr = reinterpret_cast<void*>(kPrimaryTcbHint);
        const s32 r = sceKernelMapNamedFlexibleMemory(&addr, AlignUp(size, 0x4000), 3, 0, "SceKernelPrimaryTcbTls");
        ASSERT_MSG(r == 0, "Unable to allocate TLS+TCB for the primary thread");
        area = static_cast<u8*>(addr);
    } else {
        // The area comes from the host heap even once the game has given its own: it is made and
        // freed under the TLS lock, where no game code runs.
        area = static_cast<u8*>(std::aligned_alloc(32, AlignUp(size, 32)));
    }
    ASSERT_MSG(area != nullptr, "Unable to allocate guest TCB");
    const u64 modules = linker->TlsIndexCounter();
    auto* dtv = static_cast<u64*>(std::calloc(modules + 2, sizeof(u64)));
    ASSERT_MSG(dtv != nullptr, "Unable to allocate guest TCB");
    std::memset(area, 0, static_size);
    auto* tcb = reinterpret_cast<Tcb*>(area + static_size);
    tcb->self = tcb;
    tcb->dtv = dtv;
    dtv[0] = linker->DtvGeneration();
    dtv[1] = modules;
    if (linker->ModuleCount() > 0) {
        const Core::Module* main = linker->GetModule(0);
        if (main->tls_size != 0) {
            u8* block = reinterpret_cast<u8*>(tcb) - main->tls_offset;
            if (main->tls_image_virtual_addr != 0) {
                std::memcpy(block, reinterpret_cast<const void*>(main->tls_image_virtual_addr), main->tls_init_size);
            }
            const u32 m = main->tls_module_index;
            ASSERT_MSG(m >= 1 && m <= modules, "");
            dtv[m + 1] = reinterpret_cast<u64>(block);
        }
    }
    tcb->thread = thread;
    tcb->reserved30 = 0;
    return tcb;
}

void TcbDtor(void* block) {
    Core::Linker* linker = Core::GetLinker();
    std::vector<u64> game_blocks;
    {
        std::lock_guard lock(g_tls_lock);
        auto* tcb = static_cast<Tcb*>(block);
        u64* dtv = tcb->dtv;
        const u64 static_size = linker->StaticTlsSize();
        u8* area = reinterpret_cast<u8*>(tcb) - static_size;
        const u64 d = dtv[1];
        ASSERT_MSG(d <= linker->TlsIndexCounter(), "Out of bounds DTV access");
        for (u64 m = 1; m <= d; ++m) {
            const u64 entry = dtv[m + 1];
            if (entry == 0 || (entry >= reinterpret_cast<u64>(area) && entry < reinterpret_cast<u64>(tcb))) {
                continue;
            }
            // Each block goes back to the heap it came from: the host's before the game registered
            // its own, the game's after.
            if (linker->TakeHostTlsBlock(entry)) {
                std::free(reinterpret_cast<void*>(entry));
            } else {
                game_blocks.push_back(entry);
            }
        }
        std::free(dtv);
        if (IsGuestMapping(area)) {
            Core::MemoryManager::Instance()->UnmapMemory(reinterpret_cast<VAddr>(area),
                                                         AlignUp(AlignUp(static_size, 32) + kTcbSize, 0x4000));
        } else {
            std::free(area);
        }
    }
    // The game's free function may reach the runtime again (its own locks, its own TLS): called
    // without the TLS lock, as its allocator is.
    const Core::HeapApi* heap = linker->Heap();
    if (heap != nullptr && heap->free != nullptr) {
        for (const u64 entry : game_blocks) {
            heap->free(reinterpret_cast<void*>(entry));
        }
    }
}

void* TlsGetAddrBody(const TlsIndex* index) {
    const auto* tcb = static_cast<const Tcb*>(Core::GetTcbBase());
    const u64* dtv = tcb->dtv;
    const u64 m = index->module;
    if (dtv[0] == Core::GetLinker()->DtvGeneration() && m >= 1 && m <= dtv[1] && dtv[m + 1] != 0) {
        return reinterpret_cast<void*>(dtv[m + 1] + index->offset);
    }
    return reinterpret_cast<void*>(Core::GetLinker()->TlsGetAddrSlow(m, index->offset));
}

} // namespace Libraries::Kernel
