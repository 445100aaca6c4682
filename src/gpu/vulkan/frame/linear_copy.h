#pragma once
// The game's rectangle copy between linear images, recognised from its dispatch and done without
// the compute program: straight into guest memory when no GPU side can see the bytes, else as
// buffer copies inside the mirror. The decisions are pure; the renderer supplies the facts.
#include <array>
#include <functional>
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
static_assert(sizeof(CopyParams) == 24, "the six words as the program's constants hold them");

struct CopyRanges {
    u64 srcStart = 0, srcEnd = 0, dstStart = 0, dstEnd = 0;
    u32 elementBytes = 0;
    bool contiguous = false;
};
// Why a copy was refused, for its line. Only a copy reaching past the mirror is dropped; the
// others are left to the dispatch, which handles any shape.
inline constexpr const char* kCopyBeyondMirror = "linear copy beyond the mirror skipped";
inline constexpr const char* kCopyEmpty = "linear copy of nothing left to its dispatch";
inline constexpr const char* kCopyFewGroups = "linear copy wider than its groups left to its dispatch";
inline constexpr const char* kCopyFormats = "linear copy between formats left to its dispatch";
inline constexpr const char* kCopyOutside = "linear copy outside its images left to its dispatch";
inline constexpr const char* kCopyPitch = "linear copy with an unaligned pitch left to its dispatch";
inline constexpr const char* kCopyOverlap = "linear copy onto its own source left to its dispatch";

// The two byte ranges of the copy, or none when the images, the pitch rules or the mirror window
// [mirrorBase, mirrorBase + mirrorSize) rule it out, or the ranges overlap; `why` then tells which.
std::optional<CopyRanges> PlanLinearCopy(const LinearImage& src, const LinearImage& dst, const CopyParams& p,
                                         std::span<const u32, 3> groups, u64 mirrorBase, u64 mirrorSize,
                                         const char** why = nullptr);

// Where the copy's constant buffer descriptor is found from the user data.
struct CopyConstantsPath {
    u8 userData = 0;
    u8 depth = 0;
    std::vector<u32> levelOffsets;
    // Null when a level cannot be read or the register is out of range.
    const u32* Resolve(const u32* userData16, const CpuRead& read) const;
};

// Whether [begin, end) lies in the game's own memory region, kept in its data at fixed offsets
// from the game executable's load base; `module` is its bytes from there (empty: not loaded).
bool InGameRegion(std::span<const u8> module, u64 begin, u64 end);
// The same with the executable's data read through `read` (offset, out, size; false when the
// game is not loaded or the bytes are not mapped).
using GameDataRead = std::function<bool(u64 offset, void* out, u64 size)>;
bool InGameRegion(const GameDataRead& read, u64 begin, u64 end);

// What the prepared compute stage shows of itself, for the copy's recognition.
struct CopyKernel {
    std::array<u32, 3> threads{};
    std::span<const u8> slotKinds;               // per slot record: 0 read image, 1 stored image, 2 sampler
    std::span<const u32* const> slotDescriptors; // per slot record, null when unresolved
    size_t typedBuffers = 0;
    u64 storeMask = 0;
    bool hasConstants = false; // the first constant-buffer record
    bool constantsViaBuffer = false;
    CopyConstantsPath constants;
    u32 constantsBegin = 0, constantsEnd = 0;
};
struct RecognisedCopy {
    LinearImage src, dst;
    CopyParams params{};
    CopyRanges ranges;
};
// The copy the dispatch of `k` with `groups` makes, or none: the dispatch then runs, unless `why`
// reads kCopyBeyondMirror (compare the text). `why` stays null when the dispatch is no copy at all.
std::optional<RecognisedCopy> RecogniseLinearCopy(const CopyKernel& k, const u32* userData16, const CpuRead& read,
                                                  std::span<const u32, 3> groups, u64 mirrorBase, u64 mirrorSize,
                                                  const char** why);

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
};
CopyPath ChooseCopyPath(const CopyFacts& f);

} // namespace Gpu
