/*
 * Declares the memory calls a game can import, together with the fixed-size records it passes to
 * them by pointer. Addresses and sizes that a call finds go back through out parameters while the
 * s32 result carries the status; sceKernelGetDirectMemorySize and posix_mmap return their value
 * directly instead. RegisterMemory takes the list from MemoryHleBodies and enters it into the
 * resolver. The batch calls walk arrays laid out by the game, so the record sizes are pinned by
 * static_assert.
 */
#pragma once
// The kernel library's memory calls: direct and flexible memory, mappings, the memory pool,
// protection, queries and range names. Each checks the game's arguments before the memory
// manager sees them and answers with the platform's error codes.
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/memory/memory_manager.h"

namespace Core {
// A declaration is enough here because MemoryHleBodies only names the type inside its span; code
// that walks the span needs the full definition.
struct HleBody;
}
namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {

// The three u64 fields take 24 bytes and the rest 1 + 1 + 2 + 4 = 8, so the record is 32 bytes
// with no hidden padding. Reordering fields would break the game's layout even if the size stayed
// right.
struct OrbisKernelBatchMapEntry {
    u64 start;
    u64 offset;
    u64 length;
    // Signed, unlike prot in the pool's batch entry: a byte of 0x80 widens to -128 here but to 128
    // there.
    s8 protection;
    s8 type;
    s16 reserved;
    s32 operation;
};
static_assert(sizeof(OrbisKernelBatchMapEntry) == 32);

// The address starts at offset 8 and the two bytes prot and type at 24 and 25; reserved spells out
// the last 6 bytes up to 32.
struct OrbisKernelMemoryPoolBatchEntry {
    s32 opcode;
    u32 flags;
    u64 addr;
    u64 len;
    u8 prot;
    u8 type;
    u8 reserved[6];
};
static_assert(sizeof(OrbisKernelMemoryPoolBatchEntry) == 32);

struct OrbisKernelMemoryPoolBlockStats {
    s32 available_flushed_blocks;
    s32 available_cached_blocks;
    s32 allocated_flushed_blocks;
    s32 allocated_cached_blocks;
};
static_assert(sizeof(OrbisKernelMemoryPoolBlockStats) == 16);

u64 sceKernelGetDirectMemorySize();
// The search bounds are signed here but unsigned in sceKernelAvailableDirectMemorySize, so a bound
// of -1 stays negative in this call and becomes 0xFFFFFFFFFFFFFFFF in that one.
s32 sceKernelAllocateDirectMemory(s64 search_start, s64 search_end, u64 len, u64 alignment, s32 memory_type,
                                  s64* phys_addr_out);
s32 sceKernelAllocateMainDirectMemory(u64 len, u64 alignment, s32 memory_type, s64* phys_addr_out);
s32 sceKernelAvailableDirectMemorySize(u64 search_start, u64 search_end, u64 alignment, u64* phys_addr_out,
                                       u64* size_out);
s32 sceKernelReleaseDirectMemory(u64 start, u64 len);
s32 sceKernelCheckedReleaseDirectMemory(u64 start, u64 len);
s32 sceKernelDirectMemoryQuery(u64 offset, s32 flags, Core::OrbisQueryInfo* info, u64 info_size);
s32 sceKernelGetDirectMemoryType(u64 addr, s32* memory_type, u64* start, u64* end);

s32 sceKernelReserveVirtualRange(void** addr, u64 len, s32 flags, u64 alignment);
s32 sceKernelMapNamedDirectMemory(void** addr, u64 len, s32 prot, s32 flags, s64 direct_start, u64 alignment,
                                  const char* name);
s32 sceKernelMapDirectMemory(void** addr, u64 len, s32 prot, s32 flags, s64 direct_start, u64 alignment);
// memory_type stands before prot, as in sceKernelMemoryPoolCommit and sceKernelMtypeprotect. Both
// are s32, so a swapped pair compiles without complaint.
s32 sceKernelMapDirectMemory2(void** addr, u64 len, s32 memory_type, s32 prot, s32 flags, s64 direct_start,
                              u64 alignment);
s32 sceKernelMapNamedFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags, const char* name);
s32 sceKernelMapFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags);
s32 sceKernelMapNamedSystemFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags, const char* name);
// The address is the return value, which leaves no room for a separate status; sceKernelMmap
// returns the status and hands the address back through res.
void* posix_mmap(void* addr, u64 len, s32 prot, s32 flags, s32 fd, s64 offset);
s32 sceKernelMmap(void* addr, u64 len, s32 prot, s32 flags, s32 fd, s64 offset, void** res);
s32 sceKernelMunmap(void* addr, u64 len);
s32 posix_munmap(void* addr, u64 len);
s32 sceKernelReleaseFlexibleMemory(void* addr, u64 len);
s32 sceKernelAvailableFlexibleMemorySize(u64* size);
s32 sceKernelConfiguredFlexibleMemorySize(u64* size);

s32 sceKernelMemoryPoolExpand(u64 search_start, u64 search_end, u64 len, u64 alignment, u64* phys_addr_out);
s32 sceKernelMemoryPoolReserve(void* addr_in, u64 len, u64 alignment, s32 flags, void** addr_out);
s32 sceKernelMemoryPoolCommit(void* addr, u64 len, s32 memory_type, s32 prot, s32 flags);
s32 sceKernelMemoryPoolDecommit(void* addr, u64 len, s32 flags);
s32 sceKernelMemoryPoolBatch(const OrbisKernelMemoryPoolBatchEntry* entries, s32 count, s32* processed,
                             s32 flags);
s32 sceKernelMemoryPoolGetBlockStats(OrbisKernelMemoryPoolBlockStats* stats, u64 size);

// The count in processed is separate from the result, so a batch that stops part way can report
// both an error and how far it got.
s32 sceKernelBatchMap(OrbisKernelBatchMapEntry* entries, s32 count, s32* processed);
s32 sceKernelBatchMap2(OrbisKernelBatchMapEntry* entries, s32 count, s32* processed, s32 flags);
s32 sceKernelMprotect(const void* addr, u64 size, s32 prot);
s32 posix_mprotect(const void* addr, u64 size, s32 prot);
s32 sceKernelMtypeprotect(const void* addr, u64 size, s32 memory_type, s32 prot);
s32 sceKernelQueryMemoryProtection(void* addr, void** start, void** end, u32* prot);
s32 sceKernelVirtualQuery(const void* addr, s32 flags, Core::OrbisVirtualQueryInfo* info, u64 info_size);
s32 sceKernelIsStack(void* addr, void** start, void** end);
s32 sceKernelSetVirtualRangeName(const void* addr, u64 len, const char* name);
s32 sceKernelClearVirtualRangeName(const void* addr, u64 len);

s32 sceKernelEnableDmemAliasing();
void _sceKernelRtldSetApplicationHeapAPI(void* heap_api[]);
s32 sceKernelIsAddressSanitizerEnabled();
s32 sceKernelMlock(const void* addr, u64 len);
s32 sceKernelMunlock(const void* addr, u64 len);
s32 posix_mlock(const void* addr, u64 len);
s32 posix_munlock(const void* addr, u64 len);
s32 posix_msync(void* addr, u64 len, s32 flags);
s32 sceKernelSetPrtAperture(s32 id, u64 addr, u64 size);
s32 sceKernelGetPrtAperture(s32 id, u64* addr, u64* size);

// The heap interface the game's runtime hands over; the thread-control-block code allocates
// through it. Null until the game sets it.
void** ApplicationHeapApi();
bool DmemAliasingEnabled();

// The memory calls' bodies, bound by name to their rows (libkernel, and a second library for
// some, all in module libkernel).
std::span<const Core::HleBody> MemoryHleBodies();

// Enters every memory call into the resolver (called by the kernel library's registration).
void RegisterMemory(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::Kernel
