/*
 * Works out a draw's parameters as plain values first, then records them through a table of Vulkan
 * entry points. An index plan sets the binding offset and the first index together, and both must
 * reach the same draw, because the index is counted from that offset. Timing zones share one
 * atomic cursor, which gives each its own queries and record. The scissor path accepts one exact
 * pixel stage, clips the full screen square against half-planes built from its constants, and
 * turns what remains into pixels.
 */
#include "gpu/vulkan/frame/emission.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace Gpu {

std::optional<PushSpan> ChangedPushSpan(std::span<const u32, kPushWords> pushed,
                                        bool pushedValid,
                                        std::span<const u32, kPushWords> block) {
  if (!pushedValid)
    return PushSpan{0, kPushWords * 4};
  u32 first = kPushWords, last = 0;
  for (u32 i = 0; i < kPushWords; ++i) {
    if (pushed[i] == block[i])
      continue;
    first = std::min(first, i);
    last = i;
  }
  if (first == kPushWords)
    return std::nullopt;
  // Equal words between two changed ones are included, since the result is a single range: changes
  // at words 3 and 7 give offset 12 and size 20.
  return PushSpan{first * 4, (last - first + 1) * 4};
}

IndexPlan PlanIndices(u32 opcode, const u32 *body, u64 indexBase, u32 indexSize,
                      u64 mirrorBase, u64 mirrorSize, bool sizedBinding) {
  IndexPlan p;
  const u64 size = indexSize == 4 ? 4 : 2;
  u64 count = 0;
  if (opcode == kDrawIndex2) {
    p.guest = body[1] | u64(body[2] & 0xFFFF) << 32;
    count = body[3];
  } else {
    p.guest = indexBase + u64(body[1]) * size;
    count = body[2];
  }
  // A huge base can make this sum wrap, which the test below catches as an end before the start.
  p.end = p.guest + count * size;
  // Below the window, or ending past it, the mirror holds none of these bytes.
  if (p.guest < mirrorBase || p.end < p.guest ||
      p.end - mirrorBase > mirrorSize) {
    p.skip = kIndicesBeyondMirror;
    return p;
  }
  constexpr u64 kBlock = 4ull << 30;
  const u64 offset = p.guest - mirrorBase;
  const u64 end = p.end - mirrorBase;
  const u64 block = offset & ~(kBlock - 1);
  const bool crosses = end > block + kBlock;
  // Binding near the block's start lets the draws of one block share the
  // binding; 4 keeps the offset aligned for both index sizes and off the block
  // boundary itself.
  p.offset = crosses ? offset : std::min(offset, block + 4);
  // In the first block, 16-bit indices at offset 0x100 are bound at 4 and start at index (0x100 -
  // 4) / 2 = 126.
  p.firstIndex = static_cast<u32>((offset - p.offset) / size);
  p.blockIssue = !sizedBinding && (crosses || offset % kBlock == 0);
  return p;
}

// From a binding at block + 4, the cap of 0xFFFFFFFC bytes reaches exactly to the next 4 GiB
// multiple. The offset must not exceed the mirror size, or the unsigned subtraction wraps;
// PlanIndices ensures this for plans it does not skip.
u64 SizedIndexRange(u64 mirrorSize, u64 offset) {
  return std::min<u64>(mirrorSize - offset, 0xFFFFFFFCull);
}

DrawCall PlanDrawCall(u32 opcode, const u32 *body, bool strip, u32 instances,
                      u32 firstIndex, u32 vgtIndxOffset) {
  DrawCall d;
  d.instances = std::max(instances, 1u);
  if (opcode == kDrawIndexAuto) {
    d.count = strip ? 4 : body[0];
    return d;
  }
  d.indexed = true;
  d.count = opcode == kDrawIndex2 ? body[3] : body[2];
  d.firstIndex = firstIndex;
  // The bits are taken as signed, so 0xFFFFFFFF becomes -1.
  d.vertexOffset = static_cast<s32>(vgtIndxOffset);
  return d;
}

EmitCalls DriverEmitCalls(PFN_vkCmdBindIndexBuffer2KHR bindIndex2) {
  EmitCalls c;
  c.draw = vkCmdDraw;
  c.drawIndexed = vkCmdDrawIndexed;
  c.bindIndex = vkCmdBindIndexBuffer;
  c.bindIndex2 = bindIndex2;
  c.pushConstants = vkCmdPushConstants;
  c.writeTimestamp = vkCmdWriteTimestamp2;
  return c;
}

void BindIndexFromMirror(const EmitCalls &calls, VkCommandBuffer cmd,
                         VkBuffer mirror, u64 mirrorSize, u64 offset,
                         VkIndexType type) {
  if (calls.bindIndex2) {
    calls.bindIndex2(cmd, mirror, offset, SizedIndexRange(mirrorSize, offset),
                     type);
    return;
  }
  calls.bindIndex(cmd, mirror, offset, type);
}

void EmitDrawCall(const EmitCalls &calls, VkCommandBuffer cmd,
                  const DrawCall &d) {
  if (d.indexed)
    calls.drawIndexed(cmd, d.count, d.instances, d.firstIndex, d.vertexOffset,
                      0);
  else
    calls.draw(cmd, d.count, d.instances, 0, 0);
}

// Pushes the slot's address over bytes 0 to 7 of the push constants, slot 3 being captureBase +
// 36, then draws one instance. The firstIndex argument replaces the draw's own.
void DrawCaptureSlot(const EmitCalls& calls, VkCommandBuffer cmd, VkPipelineLayout layout, u64 captureBase, u32 slot,
                     const DrawCall& draw, u32 firstIndex) {
    const u64 address = captureBase + 12ull * slot;
    calls.pushConstants(cmd, layout, 0x7FFFFFFF, 0, 8, &address);
    calls.drawIndexed(cmd, draw.count, 1, firstIndex, draw.vertexOffset, 0);
}

// Writes just the start timestamp; the caller must write EndQuery of the returned value when the
// zone ends.
u32 TimingPairs::Take(const EmitCalls &calls, VkCommandBuffer cmd,
                      TimingRecord record, std::optional<u32> blockIndex,
                      u32 *blockCounter) {
  // The cursor counts queries, two per pair, so concurrent callers get different pairs. The last p
  // granted, 16378, uses record 8189. Refused calls still advance the cursor until Reset.
  const u32 p = cursor.fetch_add(2, std::memory_order_relaxed);
  if (p > kLastPair + 1)
    return kNone;
  // The start is taken when the zone's commands begin: waiting for all earlier work would drain
  // the pipeline at every zone and slow the frame being measured.
  calls.writeTimestamp(cmd, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, pool,
                       StartQuery(p));
  // The first zone of block 0 becomes 0x10001. Block ids start above 0xFFFF, so they cannot match
  // a bare pair number, which ends at 8189. The counter is a plain integer and must not be shared
  // between threads.
  if (record.id == 0)
    record.id = blockIndex && blockCounter
                    ? (*blockIndex + 1) << 16 | ++*blockCounter
                    : p / 2;
  records[p / 2] = record;
  return p;
}

void ClipPolygon::Square() {
  buffers[0][0] = {-1, -1};
  buffers[0][1] = {1, -1};
  buffers[0][2] = {1, 1};
  buffers[0][3] = {-1, 1};
  current = 0;
  count = 4;
}

void ClipToHalfPlane(ClipPolygon &p, double a, double b, double c) {
  if (p.count == 0)
    return;
  const auto &in = p.buffers[p.current];
  auto &out = p.buffers[p.current ^ 1];
  const auto f = [&](const ClipPolygon::Point &q) {
    return c + a * q.x + b * q.y;
  };
  u32 n = 0;
  // Starting from the last corner makes the closing edge part of the walk.
  ClipPolygon::Point prev = in[p.count - 1];
  double fp = f(prev);
  for (u32 i = 0; i < p.count; ++i) {
    const ClipPolygon::Point cur = in[i];
    const double fc = f(cur);
    // A convex polygon gains at most one corner per cut; the buffer bound
    // guards the rest.
    if (((fp < 0 && fc > 0) || (fp > 0 && fc < 0)) && n < out.size()) {
      // The signs differ strictly here, so the divisor is not zero: fp = -1 and fc = 3 give s =
      // 0.25. A corner exactly on the line is kept by the test below and adds no second point.
      const double s = fp / (fp - fc);
      out[n++] = {std::lerp(prev.x, cur.x, s), std::lerp(prev.y, cur.y, s)};
    }
    if (fc >= 0 && n < out.size())
      out[n++] = cur;
    prev = cur;
    fp = fc;
  }
  p.current ^= 1;
  p.count = n;
}

namespace {

bool Words(const u32 *d, u32 w0, u32 w1, u32 w2, u32 w3) {
  return d[0] == w0 && d[1] == w1 && d[2] == w2 && d[3] == w3;
}

float F(const u32 *table, u32 i) {
  float v;
  std::memcpy(&v, &table[i], 4);
  return v;
}

} // namespace

// Sizes are tested before elements are read, and the 44 words required here cover the 40 that
// LightScissor needs. The third descriptor has only to be non-null.
bool IsLightScissorDraw(const LightScissorInput &in) {
  if (in.stageKey != in.expectedKey)
    return false;
  if (in.pgmRsrc1 != 0x000C0101 || in.programDwords != 88)
    return false;
  if (in.table.size() != 44)
    return false;
  for (u32 i = 40; i < 44; ++i)
    if (in.table[i] == 0)
      return false;
  if (in.descriptors.size() != 4)
    return false;
  for (const u32 *d : in.descriptors)
    if (!d)
      return false;
  const u32 *t = in.descriptors[0];
  if ((t[1] & 0x3FF00000) != 0x1C400000 || (t[3] & 0xF0000007) != 0x90000004)
    return false;
  if (!Words(in.descriptors[1], 0x12, 0, 0x01000000, 0))
    return false;
  return Words(in.descriptors[3], 0xB0B6, 0, 0x02500000, 0x80000000);
}

// Each row can be read as L * (a*x + b*y + c) + e + n*t >= 0 with an unknown t >= 0, for L = 1 and
// L = -1. Eliminating t leaves half-planes in x and y, and the box around both clipped polygons
// narrows the scissor.
VkRect2D LightScissor(VkRect2D scissor, const VkViewport &viewport,
                      const u32 *table) {
  for (u32 i = 16; i < 40; ++i)
    if (!std::isfinite(F(table, i)))
      return scissor;
  struct Row {
    double a, b, c, e, n;
  };
  std::array<Row, 4> rows{};
  const double v = F(table, 36), w = F(table, 37), A = F(table, 38),
               B = F(table, 39);
  for (u32 axis = 0; axis < 2; ++axis) {
    const double p = F(table, 16 + axis), q = F(table, 20 + axis),
                 r = F(table, 24 + axis), s = F(table, 28 + axis),
                 k = F(table, 32 + axis);
    // Returning here also keeps 1 / k below from dividing by zero.
    if (k <= 0)
      return scissor;
    const double d = (-r) * v + w * (-s);
    // This slack, 2^-18 of the terms' size plus one, moves each edge outwards, so rounding keeps a
    // sliver too much rather than cutting covered pixels.
    const double e = std::ldexp(std::abs(p) + 1 + std::abs(q) +
                                    std::abs((-r) * v) + std::abs(w * (-s)),
                                -18);
    const double g =
        std::ldexp(std::abs(A * r) + 1 + std::abs(B * s) + 1 / k, -18);
    rows[axis * 2] = {p, q, d, e, A * r + B * s + g};
    rows[axis * 2 + 1] = {-p, -q, -d, e, (1 / k - A * r - B * s) + g};
  }
  if (std::all_of(rows.begin(), rows.end(),
                  [](const Row &r) { return r.n >= 0; }))
    return scissor;

  // The box starts inverted and stays so when both polygons are clipped to nothing; the scissor is
  // then returned unchanged.
  double minX = 1, minY = 1, maxX = -1, maxY = -1;
  ClipPolygon poly;
  for (const double L : {1.0, -1.0}) {
    poly.Square();
    for (const Row &ri : rows) {
      // With n above zero, a large enough t satisfies the row, so it limits nothing alone.
      if (ri.n > 0)
        continue;
      ClipToHalfPlane(poly, L * ri.a, L * ri.b, L * ri.c + ri.e);
      if (ri.n == 0)
        continue;
      for (const Row &rj : rows) {
        if (rj.n <= 0)
          continue;
        // Row i bounds t from above and row j from below; requiring the lower bound not to exceed
        // the upper gives this half-plane. The multipliers rj.n and -ri.n are positive, which
        // keeps the inequality's direction.
        ClipToHalfPlane(poly, L * (ri.a * rj.n - ri.n * rj.a),
                        L * (ri.b * rj.n - ri.n * rj.b),
                        (L * ri.c + ri.e) * rj.n - ri.n * (L * rj.c + rj.e));
      }
    }
    for (const auto &c : poly.Corners()) {
      minX = std::min(minX, c.x);
      maxX = std::max(maxX, c.x);
      minY = std::min(minY, c.y);
      maxY = std::max(maxY, c.y);
    }
  }
  if (maxX < minX || maxY < minY)
    return scissor;

  const auto axis = [](double lo, double hi, double origin, double extent,
                       s32 o, u32 size, s32 &outOffset, u32 &outExtent) {
    // A negative viewport height swaps u1 and u2, which min and max put back in order. For -0.5 to
    // 0.5, origin 0 and extent 1920, the edges 480 and 1440 widen to 478 and 1442.
    const double u1 = (lo + 1) * extent * 0.5 + origin,
                 u2 = (hi + 1) * extent * 0.5 + origin;
    const double low = std::floor(std::min(u1, u2)) - 2,
                 high = std::ceil(std::max(u1, u2)) + 2;
    const double end = double(o) + size;
    // Both ends are clamped into the old scissor, so a range wholly outside it gives an extent of
    // 0.
    const double offset = std::trunc(std::min(std::max(double(o), low), end));
    const double newEnd = std::min(std::max(offset, high), end);
    outOffset = static_cast<s32>(offset);
    outExtent = static_cast<u32>(newEnd - offset);
  };
  VkRect2D out = scissor;
  axis(minX, maxX, viewport.x, viewport.width, scissor.offset.x,
       scissor.extent.width, out.offset.x, out.extent.width);
  axis(minY, maxY, viewport.y, viewport.height, scissor.offset.y,
       scissor.extent.height, out.offset.y, out.extent.height);
  return out;
}

std::string IndexFragment(u64 address, u32 size, u32 firstIndex,
                          s32 vertexOffset, std::span<const u32> indices,
                          bool readable, bool primitiveRestart) {
  const u32 restart = size == 4 ? 0xFFFFFFFFu : 0xFFFFu;
  u32 lo = std::numeric_limits<u32>::max(), hi = 0;
  bool any = false;
  std::string list;
  if (readable) {
    for (size_t i = 0; i < indices.size(); ++i) {
      const u32 v = indices[i];
      if (i < 6)
        list += fmt::format(" {}", v);
      // Restart markers still show in the list of the first six but stay out of the range: 5,
      // 65535, 9 gives [5, 9].
      if (primitiveRestart && v == restart)
        continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      any = true;
    }
  }
  const std::string cpu =
      any ? fmt::format("[{}, {}] head", lo, hi) : std::string("unreadable");
  return fmt::format(" | I {:x} x{} first {} base {} cpu {}{}", address, size,
                     firstIndex, vertexOffset, cpu, list);
}

} // namespace Gpu
