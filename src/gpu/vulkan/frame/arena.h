#pragma once
// The frame arenas: guest memory the game reuses once a frame is captured. Up to three slots of
// them are captured piece by piece, by the 512-byte pieces the frame read; the rest whole.
#include <array>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "gpu/vulkan/renderer/renderer.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

inline constexpr u64 kCaptureBlock = 32768; // one bitmap word
inline constexpr u64 kCapturePiece = 512;   // one bitmap bit
inline constexpr u64 kCaptureBlocks = 1059;
inline constexpr u32 kArenaSlots = 3;

struct ArenaSlot {
    u64 begin;
    u64 end;
    u64 firstBlock;
    bool operator==(const ArenaSlot&) const = default;
};

struct ArenaPlan {
    std::array<ArenaSlot, kArenaSlots> slots{};
    u32 count = 0;
    u64 lowest = 0;  // 0 without a slot
    u64 highest = 0;
    std::vector<GuestRange> pages; // the arenas on page bounds, in address order
    std::vector<GuestRange> unreadable; // arenas left out: not guest memory the frame may read
};

// Rounds the arenas to pages and gives the first ones in address order slots while they fit.
// With `readable`, an arena whose pages it refuses is left out of the capture.
ArenaPlan PlanArenaSlots(std::span<const GuestRange> arenas,
                         const std::function<bool(u64 begin, u64 end)>& readable = nullptr);

// The ranges the capture writes: each slot with its bitmap words, then each arena that no slot
// holds, whole.
std::vector<Renderer::WriteRange> CaptureRanges(const ArenaPlan& plan, const u64* bitmap);

// Every thread that reads guest memory for the GPU marks the arena pieces it read in a bitmap of
// its own; the frame ORs them into one at its capture.
class CaptureBitmaps {
public:
    using Bitmap = std::array<u64, kCaptureBlocks>;
    // The calling thread's bitmap, made zeroed and listed at its first use.
    static Bitmap& ThreadBitmap();
    // ORs every thread's bitmap into `into` and zeroes them.
    static void Gather(Bitmap& into);
};

} // namespace Gpu
