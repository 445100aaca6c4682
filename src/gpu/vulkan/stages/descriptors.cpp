// Walking descriptor paths through the submission's read callback.
#include "gpu/vulkan/stages/descriptors.h"

namespace Gpu {

// Turns a descriptor path into a host pointer: at depth 0 into the register array itself,
// otherwise through guest reads, where each level but the last fetches an 8-byte pointer and the
// last fetches the object.
const u32* ResolvePath(const CpuRead& read, const u32* userData, const DescriptorPath& path, u32 bytes,
                       const PathReadVisitor& visit) {
    if (path.depth == 0) {
        // With root 12 a 16-byte object ends exactly at register 16 and passes; with root 13 it
        // gives null.
        return u32{path.root} + bytes / 4 <= kUserDataRegisters ? userData + path.root : nullptr;
    }
    if (path.depth > 3 || u32{path.root} + 2 > kUserDataRegisters || read.read == nullptr) {
        return nullptr;
    }
    u64 pointer = PointerOf(userData + path.root);
    for (u32 level = 0; level < path.depth; ++level) {
        if (pointer == 0) {
            return nullptr;
        }
        const u64 at = pointer + path.offsets[level];
        const bool last = level + 1 == path.depth;
        const u64 length = last ? bytes : 8;
        if (visit) {
            visit(at, length);
        }
        const auto* data = static_cast<const u32*>(read(reinterpret_cast<const void*>(at), length));
        if (data == nullptr) {
            return nullptr;
        }
        if (last) {
            return data;
        }
        pointer = PointerOf(data);
    }
    return nullptr;
}

} // namespace Gpu
