#pragma once
// Descriptor paths from a stage's user-data registers to the object a program reads: in the
// registers themselves, or behind up to three pointers in guest memory.
#include <functional>

#include "gpu/gcn/analysis.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "orbis/common/types.h"

namespace Gpu {

inline constexpr u32 kUserDataRegisters = 16;
inline constexpr u64 kGuestAddressMask = (1ull << 48) - 1;

// Sees every guest read along a path (address, byte count), before it is made.
using PathReadVisitor = std::function<void(u64 address, u64 length)>;

// The host pointer of the object of `bytes` bytes the path names, or null when the path leaves
// the registers, meets a zero pointer or unreadable memory.
const u32* ResolvePath(const CpuRead& read, const u32* userData, const DescriptorPath& path, u32 bytes,
                       const PathReadVisitor& visit = {});

// A 48-bit guest pointer from two words.
inline u64 PointerOf(const u32* words) { return (u64{words[0]} | u64{words[1]} << 32) & kGuestAddressMask; }

} // namespace Gpu
