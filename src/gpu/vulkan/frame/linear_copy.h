#pragma once
// The game's rectangle copy between linear images, recognised from its dispatch and done without
// the compute program: straight into guest memory when no GPU side can see the bytes, else as
// buffer copies inside the mirror. The decisions are pure; the renderer supplies the facts.
#include <optional>
#include <span>
#include <vector>

#include "gpu/gpu_thread/frame_backend.h"
#include "orbis/common/types.h"

namespace Gpu {

// A plain linear 2D image that can be one end of a copy.
struct LinearImage {
    u64 address = 0;
    u32 width = 0, height = 0;
    u32 pitch = 0; // in elements
    u32 tileIndex = 0;
    u32 bitsPerElement = 0;
    u32 components = 0;
    u32 dataFormat = 0, numberFormat = 0;
};
std::optional<LinearImage> LinearImageDesc(const u32* tsharp);

// The smallest multiple of the element row quantum at least `pitch` whose product with the
// height is a multiple of the image quantum.
u32 AlignedPitch(u32 pitch, u32 height, u32 bitsPerElement);

// dstX, dstY, srcX, srcY, width, height in texels, from the program's first constant buffer.
struct CopyParams {
    u32 dstX, dstY, srcX, srcY, width, height;
};

struct CopyRanges {
    u64 srcStart = 0, srcEnd = 0, dstStart = 0, dstEnd = 0;
    u32 elementBytes = 0;
    bool contiguous = false;
};
// The two byte ranges of the copy, or none when the images, the pitch rules or the mirror window
// [mirrorBase, mirrorBase + mirrorSize) rule it out, or the ranges overlap.
std::optional<CopyRanges> PlanLinearCopy(const LinearImage& src, const LinearImage& dst, const CopyParams& p,
                                         std::span<const u32, 3> groups, u64 mirrorBase, u64 mirrorSize);

// One constant-buffer record of the program's load scan: where its descriptor is found.
struct DescriptorPath {
    u8 userData = 0;
    u8 depth = 0;
    std::vector<u32> levelOffsets;
    // Null when a level cannot be read or the register is out of range.
    const u32* Resolve(const u32* userData16, const CpuRead& read) const;
};

// Whether [begin, end) lies in the game's own memory region, kept in its data at fixed offsets
// from the game executable's load base; `module` is its bytes from there (empty: not loaded).
bool InGameRegion(std::span<const u8> module, u64 begin, u64 end);

// How a recognised copy is done.
enum class CopyPath { Cpu, Staging, Mirror, PerRow };
struct CopyFacts {
    bool cpuEligible = false;   // contiguous, no dump lines or glitch capture, GPU thread, game region
    bool gpuUnseen = false;     // neither range in the arenas, the frame in flight or a GPU-only write
    bool guestAccessible = false; // source readable, destination backed
    bool deferredOverlap = false; // a deferred guest write lands on the source
    bool serialFrame = true;
    bool srcUntracked = false;
    bool dstUntracked = false;
    bool dstTransient = false;
    bool dstWritten = false; // a GPU write record covers part of the destination
    bool stagingAvailable = true;
};
CopyPath ChooseCopyPath(const CopyFacts& f);

} // namespace Gpu
