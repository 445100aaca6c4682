#pragma once
// The glitch checker's draw checks on the submitting game thread: the submission's command
// buffers are walked as the GPU would walk them, with a shadow of the SH registers, and each draw's
// vertex-shader buffers are inspected for impossible float vertices, impossible bones, palette
// pairs that disagree and skeletons that jump between submissions; every buffer a draw reads is
// tested against memory the frame does not own.
#include <array>
#include <atomic>
#include <span>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::LiveBoom {

struct CheckRange {
    u64 begin;
    u64 end;
};

// What one submission's draws read, one slot per submission number modulo 8, for the guard check
// of a changed range.
struct DrawRead {
    u64 begin;
    u64 end;
    u64 vsAddr;
    u32 drawIdx;
};

struct DrawReadSlot {
    u64 owner = 0;
    std::vector<DrawRead> list;
};

struct DrawReadLists {
    void Lock();
    void Unlock();

    std::atomic<u32> lock{0};
    DrawReadSlot slots[8];
};

// The process's draw-read lists.
DrawReadLists& TheDrawReads();

using Translation = std::array<f32, 3>;

struct Pose {
    u32 boneCount = 0;
    u64 submission = 0;
    Translation anchor{};
    // The bones' translations less the anchor: all x, then all y, then all z.
    std::vector<f32> relative;
};

// The submission path's side, all on the submitting thread while the applied flags hold On:
// BeginChecks before the walk (with the ranges of the resting spare arenas and every readable
// frame-memory range), CheckCommandBuffer for each buffer, EndChecks after the last.
void BeginChecks(u64 submission, u32 flags, std::span<const CheckRange> resting, std::span<const CheckRange> frame);
void EndChecks(u64 submission, u32 flags);

void CheckCommandBuffer(const u32* dwords, u32 count, u32 depth, u64 submission, u32 flags, u32& draws,
                        u32& checkedDraws, u32& incidents);
void CheckDraw(u64 submission, u32 drawIdx, u32 indexCount, u32 flags, u32& incidents);
void CheckDrawRead(u64 submission, u32 drawIdx, u64 vsAddr, u64 address, u64 length, u32 slot, u32& incidents);

// Each axis on its own: the value at index m / 2 of the first m = min(count, 512) values sorted;
// the first translation for one or two.
Translation MedianAnchor(std::span<const Translation> translations);

namespace Testing {
// The SH register shadow and the pose history, cleared between tests.
void ResetDrawChecksForTest();
std::vector<Pose> PosesForTest(u32 boneCount);
} // namespace Testing

} // namespace Zeph::LiveBoom
