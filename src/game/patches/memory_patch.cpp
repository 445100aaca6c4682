/*
 * Changes bytes of the loaded executable in checked batches. A module is reduced to a PatchImage,
 * and every record is tested against its segments and its current bytes before the first write.
 * The writes then go through the image's writer, and a refused one puts the expected bytes back.
 * Above debug level 0 the applied records are copied into a registry behind a mutex, from which
 * zeph_patches hands out a plain array.
 */
#include "game/patches/memory_patch.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "orbis/common/debug.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/memory/code_write.h"

namespace Zeph::Patches {

namespace {

constexpr u32 kLoad = 1;
constexpr u32 kRelocationReadOnly = 0x61000010;

// Copies whose byte vectors never move, so the entries' pointers stay valid for the process.
struct AppliedPatchRegistry {
    std::mutex mutex;
    // A deque, because adding at its end leaves the existing elements in place, and entries points
    // into their bytes.
    std::deque<MemoryPatch> store;
    // Contiguous, since zeph_patches returns its data pointer; growth may move the array.
    std::vector<AppliedPatch> entries;
};

AppliedPatchRegistry& Registry() {
    static AppliedPatchRegistry registry;
    return registry;
}

// Writing replacements stops with an exception at the first refusal. Writing originals ignores
// refusals, so that a rollback still tries every remaining record.
void WriteAll(const PatchImage& image, const MemoryPatch* records, std::size_t count, bool original) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<u8>& bytes = original ? records[i].expected : records[i].replacement;
        const bool ok = image.write(image.base + records[i].rva, bytes.data(), bytes.size());
        if (!ok && !original) {
            throw std::runtime_error("Patch range has no writable loader backing");
        }
    }
}

} // namespace

PatchImage ImageOf(Core::Module& module) {
    PatchImage image;
    image.base = module.base_virtual_addr;
    image.image_start = module.image_low;
    image.image_size = module.aligned_base_size;
    image.headers = module.elf.GetProgramHeaders();
    image.write = [](u64 address, const void* bytes, u64 size) { return Core::WriteGuestCode(address, bytes, size); };
    return image;
}

// Compares without adding vaddr and length, which could wrap. The subtraction is reached only once
// vaddr <= image_size holds: with a size of 0x1000, vaddr 0xF00 allows a length of 0x100 but not
// 0x101.
bool SpanInImage(const PatchImage& image, u64 vaddr, u64 length) {
    return vaddr >= image.image_start && vaddr <= image.image_size && length <= image.image_size - vaddr;
}

bool RangeInLoadable(const PatchImage& image, u64 rva, u64 size, bool executable, bool writable) {
    for (const Core::Loader::elf_program_header& p : image.headers) {
        if (p.p_type != kLoad && p.p_type != kRelocationReadOnly) {
            continue;
        }
        if ((executable && (p.p_flags & 1) == 0) || (writable && (p.p_flags & 2) == 0)) {
            continue;
        }
        // Headers come from the file: a segment reaching outside the image holds no site.
        if (!SpanInImage(image, p.p_vaddr, p.p_memsz)) {
            continue;
        }
        // The same subtraction order avoids overflow here: in a segment at 0x4000 of 0x1000 bytes,
        // rva 0x4FFC has room for 4 bytes, not 5. A range that runs across two adjoining segments
        // fits neither and is refused.
        if (p.p_vaddr <= rva && rva - p.p_vaddr <= p.p_memsz && size <= p.p_memsz - (rva - p.p_vaddr)) {
            return true;
        }
    }
    return false;
}

// The lowest byte comes first: 0x11223344 with size 2 yields 44 33. Sizes above 4 are cut to 4,
// and size 0 yields an empty record that the apply step rejects.
void AddValuePatch(std::vector<MemoryPatch>& list, u64 rva, u32 old_value, u32 new_value, u32 size) {
    MemoryPatch patch;
    patch.rva = rva;
    for (u32 i = 0; i < size && i < 4; ++i) {
        patch.expected.push_back(static_cast<u8>(old_value >> (8 * i)));
        patch.replacement.push_back(static_cast<u8>(new_value >> (8 * i)));
    }
    list.push_back(std::move(patch));
}

void ApplyMemoryPatchesAt(const PatchImage& image, const MemoryPatch* records, std::size_t count, const char* label,
                          u32 debug_level) {
    for (std::size_t i = 0; i < count; ++i) {
        const MemoryPatch& r = records[i];
        const u64 size = r.expected.size();
        // Has to come before the comparison below, which reads the game's memory directly at this
        // address.
        if (size == 0 || r.replacement.size() != size || image.headers.empty() ||
            !RangeInLoadable(image, r.rva, size, false)) {
            throw std::runtime_error("Invalid patch range");
        }
        // Compares with live memory, so applying a batch a second time fails here wherever its
        // replacement differs from the expected bytes.
        if (std::memcmp(reinterpret_cast<const void*>(image.base + r.rva), r.expected.data(), size) != 0) {
            throw std::runtime_error("Patch original bytes do not match");
        }
        // Ranges are half open: [0x10, 0x14) and [0x14, 0x18) may stand together, but [0x13, 0x17)
        // clashes with both. Without this test the final bytes would depend on the order of the
        // records.
        for (std::size_t j = 0; j < i; ++j) {
            const u64 other = records[j].rva;
            if (other < r.rva + size && r.rva < other + records[j].expected.size()) {
                throw std::runtime_error("Overlapping patches");
            }
        }
    }
    // Instruction caches are coherent on x86-64: nothing needs publishing after the writes.
    try {
        WriteAll(image, records, count, false);
    } catch (...) {
        // The checks proved that expected equals the earlier contents, so restoring all records is
        // right whichever write failed; those not yet reached get the bytes they already hold.
        WriteAll(image, records, count, true);
        throw;
    }
    if (debug_level == 0) {
        return;
    }
    AppliedPatchRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    for (std::size_t i = 0; i < count; ++i) {
        // The pointers come from the stored copy, so the caller may free its records. The label is
        // kept as a bare pointer and must outlive the registry entry, as a string literal does.
        const MemoryPatch& copy = registry.store.emplace_back(records[i]);
        registry.entries.push_back(
            {copy.rva, copy.expected.size(), copy.expected.data(), copy.replacement.data(), label});
    }
}

void ApplyMemoryPatches(const PatchImage& image, const MemoryPatch* records, std::size_t count, const char* label) {
    ApplyMemoryPatchesAt(image, records, count, label, Common::DebugLevel());
}

void ApplyMemoryPatches(Core::Module& module, const MemoryPatch* records, std::size_t count, const char* label) {
    ApplyMemoryPatches(ImageOf(module), records, count, label);
}

void ClearAppliedPatchesForTest() {
    AppliedPatchRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    registry.entries.clear();
    registry.store.clear();
}

} // namespace Zeph::Patches

// C linkage gives the symbol a plain name, while the attributes export it and keep it in the
// binary without a caller.
extern "C" __attribute__((visibility("default"), used)) const Zeph::Patches::AppliedPatch* zeph_patches(u64* count) {
    Zeph::Patches::AppliedPatchRegistry& registry = Zeph::Patches::Registry();
    std::lock_guard lock(registry.mutex);
    *count = registry.entries.size();
    return registry.entries.empty() ? nullptr : registry.entries.data();
}
