#pragma once
// Checked changes to the bytes of the game's executable: each record names a site, the bytes that
// must be there and the bytes that replace them, and a batch is written whole or not at all.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "orbis/common/types.h"
#include "orbis/core/loader/elf.h"

namespace Core {
class Module;
}

namespace Zeph::Patches {

struct MemoryPatch {
    u64 rva = 0;
    std::vector<u8> expected;
    std::vector<u8> replacement;
};

// What a batch reads and writes of the executable: its base, its program headers (vaddr relative to
// the base) and the writer of its backing memory, which writes whatever the guest protection is.
struct PatchImage {
    u64 base = 0;
    // The image is [base + image_start, base + image_size); nothing outside it is read or written.
    u64 image_start = 0;
    u64 image_size = 0;
    std::vector<Core::Loader::elf_program_header> headers;
    std::function<bool(u64 address, const void* bytes, u64 size)> write;
};

// The loaded executable as a batch sees it; writes go through Core::WriteGuestCode, which takes
// them into code and read-only data as well.
PatchImage ImageOf(Core::Module& module);

// Whether [rva, rva + size) lies inside one loadable (or relocation-read-only) segment's memory
// within the image; with `executable` only segments whose flags have bit 0, with `writable` only
// those with bit 1. Never overflows.
bool RangeInLoadable(const PatchImage& image, u64 rva, u64 size, bool executable, bool writable = false);
// Whether a header's [vaddr, vaddr + length) lies inside the image.
bool SpanInImage(const PatchImage& image, u64 vaddr, u64 length);

// Appends a record of `size` (1 to 4) little-endian bytes of the old and new value.
void AddValuePatch(std::vector<MemoryPatch>& list, u64 rva, u32 old_value, u32 new_value, u32 size);

// Checks every record against the image as it was, then writes them all; a failed write rolls the
// whole batch back. Throws std::runtime_error with "Invalid patch range", "Patch original bytes do
// not match", "Overlapping patches" or "Patch range has no writable loader backing". At a debug
// level above 0 the applied records are kept for zeph_patches.
void ApplyMemoryPatches(const PatchImage& image, const MemoryPatch* records, std::size_t count, const char* label);
void ApplyMemoryPatches(Core::Module& module, const MemoryPatch* records, std::size_t count, const char* label);
// The same with the debug level given (the registry is kept above 0).
void ApplyMemoryPatchesAt(const PatchImage& image, const MemoryPatch* records, std::size_t count, const char* label,
                          u32 debug_level);

// A place the installer compares before it writes, with the bytes it expects there.
struct CheckedSite {
    u64 rva;
    std::vector<u8> bytes;
};

// One applied record as the external debugging tool reads it.
struct AppliedPatch {
    u64 rva;
    u64 size;
    const u8* expected;
    const u8* replacement;
    const char* label;
};
static_assert(sizeof(AppliedPatch) == 40);

// Forgets the kept records, for tests.
void ClearAppliedPatchesForTest();

} // namespace Zeph::Patches

// For an external debugging tool, found by name: the applied records and their count (0 and null
// when none was kept). Valid until the next batch is applied.
extern "C" const Zeph::Patches::AppliedPatch* zeph_patches(u64* count);
