#pragma once
// The last steps of a draw: which push-constant span changed, where the index
// buffer is bound in the mirror, the draw call itself, timestamp pairs, and the
// light scissor that tightens one shadowed light's draw to the screen area its
// shadow map covers. The planning is pure so that the recording is a few Vulkan
// calls on the thread's command buffer.
#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <string>

#include "gpu/gcn/input.h"
#include "gpu/vulkan/renderer/shader_object_compat.h"

#include "orbis/common/types.h"

namespace Gpu {

inline constexpr u32 kDrawIndexAuto = 0x2D;
inline constexpr u32 kDrawIndex2 = 0x27;
inline constexpr u32 kDrawIndexOffset2 = 0x35;

inline constexpr const char* kShortDrawPacket = "draw packet too short skipped";
// The body dwords a draw packet needs before its fields can be read.
constexpr u32 DrawBodyDwords(u32 opcode) { return opcode == kDrawIndexAuto ? 1 : opcode == kDrawIndexOffset2 ? 3 : 4; }

// The draw's push-constant block in dwords: both stages' user data, then their
// table indices.
inline constexpr u32 kPushWords = Gcn::kPushConstantBytes / 4;

// The smallest span of the push-constant block that differs from what was
// pushed last.
struct PushSpan {
  u32 offset = 0;
  u32 size = 0;
};
// Nothing when the cached copy is valid and equal; the whole block when it is
// not valid.
std::optional<PushSpan> ChangedPushSpan(std::span<const u32, kPushWords> pushed,
                                        bool pushedValid,
                                        std::span<const u32, kPushWords> block);

// Where an indexed draw's indices are bound: the mirror buffer itself at
// `offset`, read from `firstIndex`. Consecutive draws in one 4 GiB block share
// the binding.
struct IndexPlan {
  const char *skip = nullptr; // why the draw is dropped; null when it goes on
  u64 guest = 0;              // the indices' guest address
  u64 end = 0;                // one past their last byte (guest)
  u64 offset = 0;             // binding offset in the mirror
  u32 firstIndex = 0;
  bool blockIssue = false; // needs the sized binding the device lacks
};
inline constexpr const char *kIndicesBeyondMirror =
    "indices beyond the mirror skipped";
inline constexpr const char *kIndicesAcrossBlock =
    "indices at or across a 4 GB multiple without VK_KHR_maintenance5";
// `body` holds at least four dwords. The block rule works on mirror offsets
// (guest - mirrorBase).
IndexPlan PlanIndices(u32 opcode, const u32 *body, u64 indexBase, u32 indexSize,
                      u64 mirrorBase, u64 mirrorSize, bool sizedBinding);

// The size `vkCmdBindIndexBuffer2KHR` is given for a binding at `offset`.
u64 SizedIndexRange(u64 mirrorSize, u64 offset);

struct DrawCall {
  bool indexed = false;
  u32 count = 0;
  u32 instances = 1;
  u32 firstIndex = 0;
  s32 vertexOffset = 0;
};
// The draw of a packet: a rectangle drawn as a strip has 4 vertices whatever
// its count.
DrawCall PlanDrawCall(u32 opcode, const u32 *body, bool strip, u32 instances,
                      u32 firstIndex, u32 vgtIndxOffset);

// The Vulkan entry points of the emission; the device's, or a test's recorder.
struct EmitCalls {
  PFN_vkCmdDraw draw = nullptr;
  PFN_vkCmdDrawIndexed drawIndexed = nullptr;
  PFN_vkCmdBindIndexBuffer bindIndex = nullptr;
  PFN_vkCmdBindIndexBuffer2KHR bindIndex2 =
      nullptr; // null without maintenance5
  PFN_vkCmdPushConstants pushConstants = nullptr;
  PFN_vkCmdWriteTimestamp2 writeTimestamp = nullptr;
};
EmitCalls DriverEmitCalls(PFN_vkCmdBindIndexBuffer2KHR bindIndex2);

void BindIndexFromMirror(const EmitCalls &calls, VkCommandBuffer cmd,
                         VkBuffer mirror, u64 mirrorSize, u64 offset,
                         VkIndexType type);
void EmitDrawCall(const EmitCalls &calls, VkCommandBuffer cmd,
                  const DrawCall &d);

// One draw of the frame dump's vertex capture into slot `slot` (12 bytes each) of the draw's
// capture entry at `captureBase`.
void DrawCaptureSlot(const EmitCalls& calls, VkCommandBuffer cmd, VkPipelineLayout layout, u64 captureBase, u32 slot,
                     const DrawCall& draw, u32 firstIndex);

// What a zone times: a rendering pass, a draw or a dispatch (TimingRecord::kind).
inline constexpr u8 kZonePass = 0, kZoneDraw = 1, kZoneDispatch = 2;

// One granted timestamp pair's record, read back with the frame's timestamps.
struct TimingRecord {
  u64 first = 0;
  u64 second = 0;
  u32 x = 0;
  u32 y = 0;
  u32 id = 0;
  u16 extra = 0;
  u8 kind = 0;
  u8 samples = 0;
};
static_assert(sizeof(TimingRecord) == 32);

// The frame's timing range: three frame-level queries, then pairs.
struct TimingPairs {
  static constexpr u32 kLastPair = 16378;
  static constexpr u32 kNone = 0xFFFFFFFF;
  void Reset() { cursor.store(0, std::memory_order_relaxed); }
  // The pair index, or kNone once the range is used up (nothing is written
  // then). A record without id takes the block's (block index + 1) << 16 | its
  // counter, or the pair number without a block.
  u32 Take(const EmitCalls &calls, VkCommandBuffer cmd, TimingRecord record,
           std::optional<u32> blockIndex, u32 *blockCounter);
  u32 StartQuery(u32 pair) const { return base + pair + 3; }
  u32 EndQuery(u32 pair) const { return base + pair + 4; }

  VkQueryPool pool = VK_NULL_HANDLE;
  u32 base = 0;
  std::atomic<u32> cursor{0};
  std::array<TimingRecord, 8192> records{};
};

// A convex polygon clipped in place; a square clipped eight times has at most
// 12 corners.
struct ClipPolygon {
  struct Point {
    double x, y;
  };
  std::array<std::array<Point, 16>, 2> buffers{};
  u32 current = 0;
  u32 count = 0;
  std::span<const Point> Corners() const {
    return {buffers[current].data(), count};
  }
  void Square();
};
// Keeps the part where a·x + b·y + c >= 0 (one Sutherland-Hodgman step).
void ClipToHalfPlane(ClipPolygon &p, double a, double b, double c);

// The recognised shadowed light's pixel stage, as prepared and gathered.
struct LightScissorInput {
  u64 stageKey = 0;
  u64 expectedKey =
      0; // the recognised program's stage key under this process's piece hash
  u32 pgmRsrc1 = 0;
  u32 programDwords = 0;
  std::span<const u32> table;
  std::span<const u32 *const> descriptors;
};
bool IsLightScissorDraw(const LightScissorInput &in);
// The scissor narrowed to the light's screen area; never grown, unchanged when
// the constants say nothing usable. `table` holds at least 40 words.
VkRect2D LightScissor(VkRect2D scissor, const VkViewport &viewport,
                      const u32 *table);

// " | I addr xsize first f base b cpu ..." of a frame-dump line; `indices`
// holds what was read.
std::string IndexFragment(u64 address, u32 size, u32 firstIndex,
                          s32 vertexOffset, std::span<const u32> indices,
                          bool readable, bool primitiveRestart);

} // namespace Gpu
