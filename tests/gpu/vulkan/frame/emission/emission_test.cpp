// The draw's last steps: the changed push-constant span, the index binding in
// the mirror, the draw call, timestamp pairs, the light scissor and its polygon
// clipping, and the frame-dump fragment.
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/emission.h"

namespace {

// Checks the helpers that turn a planned draw into its last Vulkan calls, mostly through tables of
// cases and without a device. Functions such as ChangedPushSpan, PlanIndices and LightScissor are
// judged by their results alone, while those that record commands run against FakeCalls, whose
// lambdas append to the global rec. A test resets rec before it records, since earlier calls would
// otherwise still be in it. LightTable builds the constants for both the scissor and the
// recognition tests.
TEST(Emission, PushSpanCoversTheChangedDwords) {
  struct Case {
    const char *name;
    bool valid;
    // The span runs from the lowest to the highest of these, unchanged dwords between them
    // included: 14 and 17 give offset 14 * 4 = 56 and size 4 * 4 = 16.
    std::vector<u32> changed; // dword indices that differ
    bool pushes;
    u32 offset, size;
  } cases[] = {
      {"nothing changed", true, {}, false, 0, 0},
      {"SPI_SHADER_USER_DATA_PS_3 alone", true, {19}, true, 76, 4},
      {"first and last vertex dword", true, {0, 15}, true, 0, 64},
      {"span across both stages", true, {14, 17}, true, 56, 16},
      {"pixel table index alone", true, {33}, true, 132, 4},
      {"no cached copy", false, {}, true, 0, 136},
  };
  for (const Case &c : cases) {
    std::array<u32, Gpu::kPushWords> pushed{}, block{};
    for (u32 i = 0; i < Gpu::kPushWords; ++i)
      pushed[i] = block[i] = 0x100 + i;
    for (u32 i : c.changed)
      block[i] ^= 1;
    const auto span = Gpu::ChangedPushSpan(pushed, c.valid, block);
    ASSERT_EQ(span.has_value(), c.pushes) << c.name;
    if (!span)
      continue;
    EXPECT_EQ(span->offset, c.offset) << c.name;
    EXPECT_EQ(span->size, c.size) << c.name;
  }
}

// The binding normally sits 4 bytes into a 4 GiB block, and firstIndex covers the rest: mirror
// offset 0x2028 gives (0x2028 - 4) / 4 = 2057. Indices at the start of a later block, or running
// into the next one, have their own address bound with firstIndex 0. Without the sized call that
// also raises blockIssue.
TEST(Emission, IndicesAreBoundNearTheStartOfTheirBlock) {
  constexpr u64 kBase = 0x200000000ull;
  constexpr u64 kGiB4 = 4ull << 30;
  struct Case {
    const char *name;
    u32 opcode;
    // DRAW_INDEX_2 holds the low and high address halves in words 1 and 2 and the count in word 3.
    // DRAW_INDEX_OFFSET_2 holds the first index in word 1 and the count in word 2, and starts from
    // indexBase.
    std::array<u32, 4> body;
    u64 indexBase; // guest
    u32 size;
    u64 mirrorSize;
    bool sized;
    const char *skip;
    u64 offset;
    u32 firstIndex;
    bool issue;
  } cases[] = {
      {"offset draw at mirror 0x2000 + 10 indices",
       Gpu::kDrawIndexOffset2,
       {0, 10, 3, 0},
       kBase + 0x2000,
       4,
       1ull << 30,
       true,
       nullptr,
       4,
       2057,
       false},
      {"16-bit at the block's start itself",
       Gpu::kDrawIndex2,
       {0, u32(kBase + kGiB4), u32((kBase + kGiB4) >> 32), 6},
       0,
       2,
       16ull << 30,
       false,
       nullptr,
       kGiB4,
       0,
       true},
      {"the same with the sized binding",
       Gpu::kDrawIndex2,
       {0, u32(kBase + kGiB4), u32((kBase + kGiB4) >> 32), 6},
       0,
       2,
       16ull << 30,
       true,
       nullptr,
       kGiB4,
       0,
       false},
      {"crossing into the next block binds the address",
       Gpu::kDrawIndex2,
       {0, u32(kBase + kGiB4 - 8), u32((kBase + kGiB4 - 8) >> 32), 8},
       0,
       2,
       16ull << 30,
       false,
       nullptr,
       kGiB4 - 8,
       0,
       true},
      {"ending exactly at the window's end",
       Gpu::kDrawIndexOffset2,
       {0, 0, 4, 0},
       kBase + 0x1000 - 16,
       4,
       0x1000,
       true,
       nullptr,
       4,
       (0x1000 - 16 - 4) / 4,
       false},
      {"one byte more",
       Gpu::kDrawIndexOffset2,
       {0, 0, 4, 0},
       kBase + 0x1000 - 15,
       4,
       0x1000,
       true,
       Gpu::kIndicesBeyondMirror,
       0,
       0,
       false},
      {"below the window",
       Gpu::kDrawIndex2,
       {0, 0x1000, 0, 3},
       0,
       2,
       0x1000,
       true,
       Gpu::kIndicesBeyondMirror,
       0,
       0,
       false},
      {"a count that wraps the address space",
       Gpu::kDrawIndexOffset2,
       {0, 0, 0xFFFFFFFF, 0},
       0xFFFFFFFF00000000ull,
       4,
       ~0ull,
       true,
       Gpu::kIndicesBeyondMirror,
       0,
       0,
       false},
  };
  // The last case needs a check for wrapping: 0xFFFFFFFF00000000 plus 0xFFFFFFFF indices of 4
  // bytes comes round to 0x2FFFFFFFC, which lies above kBase and would pass a plain comparison of
  // the end.
  for (const Case &c : cases) {
    const Gpu::IndexPlan p =
        Gpu::PlanIndices(c.opcode, c.body.data(), c.indexBase, c.size, kBase,
                         c.mirrorSize, c.sized);
    EXPECT_STREQ(p.skip, c.skip) << c.name;
    if (c.skip)
      continue;
    EXPECT_EQ(p.offset, c.offset) << c.name;
    EXPECT_EQ(p.firstIndex, c.firstIndex) << c.name;
    EXPECT_EQ(p.blockIssue, c.issue) << c.name;
  }
  EXPECT_EQ(Gpu::SizedIndexRange(1ull << 30, (1ull << 30) - 16), 16u);
  // The range is what remains of the mirror, capped at the largest multiple of 4 that fits in 32
  // bits. The low 32 bits of 32 GiB are 0, so cutting the value down instead would bind nothing.
  EXPECT_EQ(Gpu::SizedIndexRange(32ull << 30, 0), 0xFFFFFFFCu);
}

// Calls are kept as plain integers so that a whole call compares against one array; the signed
// element type is there for the vertex offset.
struct Recorded {
  std::vector<std::array<s64, 5>>
      draws; // indexed flag, count, instances, first, vertex offset
  std::vector<std::array<u64, 3>> binds; // offset, size (0 = to the end), type
  std::vector<u32> timestamps;
};
Recorded rec;

Gpu::EmitCalls FakeCalls(bool sized) {
  Gpu::EmitCalls c;
  c.draw = [](VkCommandBuffer, u32 count, u32 instances, u32 first, u32) {
    rec.draws.push_back({0, count, instances, first, 0});
  };
  c.drawIndexed = [](VkCommandBuffer, u32 count, u32 instances, u32 first,
                     s32 vertexOffset, u32) {
    rec.draws.push_back({1, count, instances, first, vertexOffset});
  };
  c.bindIndex = [](VkCommandBuffer, VkBuffer, VkDeviceSize offset,
                   VkIndexType type) {
    rec.binds.push_back({offset, 0, u64(type)});
  };
  // Set only on request, because the presence of this entry decides between the two ways of
  // binding.
  if (sized)
    c.bindIndex2 = [](VkCommandBuffer, VkBuffer, VkDeviceSize offset,
                      VkDeviceSize size, VkIndexType type) {
      rec.binds.push_back({offset, size, u64(type)});
    };
  c.writeTimestamp = [](VkCommandBuffer, VkPipelineStageFlags2, VkQueryPool,
                        u32 query) { rec.timestamps.push_back(query); };
  return c;
}

// Each packet is planned with first index 7 and vertex offset -5. The indexed draws pass both on,
// whereas the auto draws start at vertex 0. A strip rectangle turns the packet's 3 vertices into
// 4, and an instance count of 0 is drawn as 1.
TEST(Emission, DrawCallsFollowThePacket) {
  struct Case {
    const char *name;
    u32 opcode;
    std::array<u32, 4> body;
    bool strip;
    u32 instances;
    std::array<s64, 5> draw;
  } cases[] = {
      {"auto draw of the packet's count",
       Gpu::kDrawIndexAuto,
       {3, 0, 0, 0},
       false,
       2,
       {0, 3, 2, 0, 0}},
      {"a strip rectangle draws 4",
       Gpu::kDrawIndexAuto,
       {3, 0, 0, 0},
       true,
       1,
       {0, 4, 1, 0, 0}},
      {"no instances draws one",
       Gpu::kDrawIndexAuto,
       {6, 0, 0, 0},
       false,
       0,
       {0, 6, 1, 0, 0}},
      {"DRAW_INDEX_2 counts in word 3",
       Gpu::kDrawIndex2,
       {0, 0, 0, 9},
       false,
       1,
       {1, 9, 1, 7, -5}},
      {"DRAW_INDEX_OFFSET_2 counts in word 2",
       Gpu::kDrawIndexOffset2,
       {0, 0, 12, 0},
       false,
       1,
       {1, 12, 1, 7, -5}},
  };
  const Gpu::EmitCalls calls = FakeCalls(false);
  for (const Case &c : cases) {
    rec = {};
    Gpu::EmitDrawCall(calls, VK_NULL_HANDLE,
                      Gpu::PlanDrawCall(c.opcode, c.body.data(), c.strip,
                                        c.instances, 7, u32(-5)));
    ASSERT_EQ(rec.draws.size(), 1u) << c.name;
    EXPECT_EQ(rec.draws[0], c.draw) << c.name;
  }
}

// With the sized call the bound size is what is left up to the mirror's end, 0x10000 - (0x10000 -
// 16) = 16. The plain call takes no size, which the fake records as 0.
TEST(Emission, TheMirrorIsBoundSizedOnlyWithTheSizedCall) {
  rec = {};
  Gpu::BindIndexFromMirror(FakeCalls(true), VK_NULL_HANDLE, VK_NULL_HANDLE,
                           0x10000, 0x10000 - 16, VK_INDEX_TYPE_UINT32);
  Gpu::BindIndexFromMirror(FakeCalls(false), VK_NULL_HANDLE, VK_NULL_HANDLE,
                           0x10000, 4, VK_INDEX_TYPE_UINT16);
  ASSERT_EQ(rec.binds.size(), 2u);
  EXPECT_EQ(rec.binds[0],
            (std::array<u64, 3>{0x10000 - 16, 16, VK_INDEX_TYPE_UINT32}));
  EXPECT_EQ(rec.binds[1], (std::array<u64, 3>{4, 0, VK_INDEX_TYPE_UINT16}));
}

// A pair takes two queries, so Take returns 0, 2, 4 and so on, and its timestamp goes to base +
// result + 3, which is 103 for the first. An id of 0 asks for a generated one, made from the block
// and its counter or, without a block, from the pair number.
TEST(Emission, TimestampPairsRunOutWithoutWriting) {
  rec = {};
  auto pairs = std::make_unique<Gpu::TimingPairs>();
  pairs->base = 100;
  const Gpu::EmitCalls calls = FakeCalls(false);
  u32 counter = 0;
  Gpu::TimingRecord r;
  r.kind = 2;
  EXPECT_EQ(pairs->Take(calls, VK_NULL_HANDLE, r, 0u, &counter), 0u);
  EXPECT_EQ(pairs->records[0].id, 0x00010001u) << "first pair of block 0";
  r.id = 77;
  EXPECT_EQ(pairs->Take(calls, VK_NULL_HANDLE, r, 0u, &counter), 2u);
  EXPECT_EQ(pairs->records[1].id, 77u) << "an id of its own is kept";
  r.id = 0;
  EXPECT_EQ(pairs->Take(calls, VK_NULL_HANDLE, r, std::nullopt, nullptr), 4u);
  EXPECT_EQ(pairs->records[2].id, 2u) << "without a block the pair number";
  EXPECT_EQ(rec.timestamps, (std::vector<u32>{103, 105, 107}));
  u32 last = 0;
  // Three pairs are gone already, so this uses up the rest of the 8190; the last one returns 8189
  // * 2 = 16378.
  for (u32 i = 3; i < 8190; ++i)
    last = pairs->Take(calls, VK_NULL_HANDLE, r, std::nullopt, nullptr);
  EXPECT_EQ(last, 16378u);
  const size_t written = rec.timestamps.size();
  // Once the pairs are used up, Take has to return kNone and record no timestamp, since a further
  // write would land past the last pair's queries.
  EXPECT_EQ(pairs->Take(calls, VK_NULL_HANDLE, r, std::nullopt, nullptr),
            Gpu::TimingPairs::kNone);
  EXPECT_EQ(rec.timestamps.size(), written);
  EXPECT_EQ(rec.timestamps.back(), 100u + 16378 + 3);
}

// Points with a * x + b * y + c >= 0 are kept. The walk starts at (-1, -1) and puts a new corner
// wherever an edge crosses the line: for -x - y + 1 the corner (1, 1) gives -1 and is replaced by
// (1, 0) and (0, 1). A value of 0 counts as inside, so an edge lying on the line yields no doubled
// corners.
TEST(Emission, ClippingTheSquareKeepsTheWalkOrder) {
  struct Case {
    const char *name;
    double a, b, c;
    std::vector<std::array<double, 2>> corners;
  } cases[] = {
      {"right half", 1, 0, 0, {{0, -1}, {1, -1}, {1, 1}, {0, 1}}},
      {"everything", 0, 0, 1, {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}},
      {"nothing", 0, 0, -1, {}},
      {"an edge on the line is kept without crossings",
       1,
       0,
       1,
       {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}},
      {"a corner cut", -1, -1, 1, {{-1, -1}, {1, -1}, {1, 0}, {0, 1}, {-1, 1}}},
  };
  for (const Case &c : cases) {
    Gpu::ClipPolygon p;
    p.Square();
    Gpu::ClipToHalfPlane(p, c.a, c.b, c.c);
    std::vector<std::array<double, 2>> got;
    for (const auto &q : p.Corners())
      got.push_back({q.x, q.y});
    EXPECT_EQ(got, c.corners) << c.name;
  }
  // A polygon without corners has to stay that way, as there is no corner to start the walk from.
  Gpu::ClipPolygon empty;
  Gpu::ClipToHalfPlane(empty, 1, 0, 0);
  EXPECT_EQ(empty.count, 0u);
}

u32 Bits(float f) { return std::bit_cast<u32>(f); }

// A light whose region is x in [0.5, 0.8] of the screen: the x rows bound it
// from below, the y rows (weighted on x) from above. Each bound's sign flips
// with L, so a region off the screen needs both bounds beyond it.
std::array<u32, 44> LightTable(float xLower = 0.5f, float xUpper = 0.8f,
                               float k = 1e-4f) {
  // With the default arguments, r of 0.5 times v of 2 * 0.5 gives d_x = -0.5, and w of -0.8 times
  // s of 1 gives d_y = 0.8, which are the two bounds. Words that are not set below stay 0.
  std::array<u32, 44> t{};
  auto set = [&](u32 i, float v) { t[i] = Bits(v); };
  set(16, 1), set(17, -1);   // p
  set(20, 0), set(21, 0);    // q
  set(24, 0.5f), set(25, 0); // r
  set(28, 0), set(29, 1);    // s
  set(32, k), set(33, k);    // k
  set(36, 2 * xLower);       // v: d_x = -r·v
  set(37, -xUpper);          // w: d_y = -w·s
  set(38, -1), set(39, -1);  // A, B
  // Integer ones rather than float bits; recognition turns the table down when its last word is 0.
  for (u32 i = 40; i < 44; ++i)
    t[i] = 1;
  return t;
}

// The bounds are rounded outward with two pixels to spare: 100.2 becomes 98 and 300.7 becomes 303,
// a width of 205. Where no usable bound comes out, the given scissor has to come back whole,
// because too small a rectangle would cut off lit pixels while too large a one only costs time.
TEST(Emission, LightScissorNarrowsOrLeavesTheScissor) {
  const VkRect2D screen{{0, 0}, {1280, 720}};
  // NDC 0.5 and 0.8 land on pixels 100.2 and 300.7.
  const VkViewport viewport{-902.3f, 0, 1336.6667f, 720, 0, 1};
  struct Case {
    const char *name;
    std::array<u32, 44> table;
    VkRect2D want;
  } cases[] = {
      {"narrowed to 98 .. 303", LightTable(), {{98, 0}, {205, 720}}},
      {"k of 0", LightTable(0.5f, 0.8f, 0), screen},
      {"a region outside the screen", LightTable(1.5f, 2), screen},
  };
  for (const Case &c : cases) {
    const VkRect2D got = Gpu::LightScissor(screen, viewport, c.table.data());
    EXPECT_EQ(got.offset.x, c.want.offset.x) << c.name;
    EXPECT_EQ(got.offset.y, c.want.offset.y) << c.name;
    EXPECT_EQ(got.extent.width, c.want.extent.width) << c.name;
    EXPECT_EQ(got.extent.height, c.want.extent.height) << c.name;
  }
  // Unbounded (no row with a negative n) and non-finite constants leave it too.
  auto unbounded = LightTable();
  unbounded[38] = Bits(1), unbounded[39] = Bits(1);
  auto nan = LightTable();
  nan[20] = Bits(std::numeric_limits<float>::quiet_NaN());
  for (const auto *t : {&unbounded, &nan}) {
    const VkRect2D got = Gpu::LightScissor(screen, viewport, t->data());
    EXPECT_EQ(got.offset.x, 0);
    EXPECT_EQ(got.extent.width, 1280u);
  }
  // Never grown past a smaller scissor.
  const VkRect2D inner{{150, 10}, {100, 20}};
  // The scissor's x range of 150 to 250 already lies within 98 to 303, so it has to come back
  // unchanged.
  const VkRect2D got = Gpu::LightScissor(inner, viewport, LightTable().data());
  EXPECT_EQ(got.offset.x, 150);
  EXPECT_EQ(got.extent.width, 100u);
  EXPECT_EQ(got.offset.y, 10);
  EXPECT_EQ(got.extent.height, 20u);
}

// Starts from an input that matches and spoils one property at a time, so a rejection can be put
// down to that property. The third descriptor is accepted with arbitrary words, as other shows,
// but a null pointer in its place still rejects the draw.
TEST(Emission, TheLightIsRecognisedOnlyWithEveryRow) {
  const auto table = LightTable();
  const std::array<u32, 4> texture{0, 0x1C400000, 0, 0x90000004};
  const std::array<u32, 4> linear{0x12, 0, 0x01000000, 0};
  const std::array<u32, 4> other{1, 2, 3, 4};
  const std::array<u32, 4> shadow{0xB0B6, 0, 0x02500000, 0x80000000};
  std::array<const u32 *, 4> descriptors{texture.data(), linear.data(),
                                         other.data(), shadow.data()};
  Gpu::LightScissorInput in{7, 7, 0x000C0101, 88, table, descriptors};
  EXPECT_TRUE(Gpu::IsLightScissorDraw(in));
  struct Case {
    const char *name;
    void (*spoil)(Gpu::LightScissorInput &);
  } cases[] = {
      {"another key", [](Gpu::LightScissorInput &i) { i.stageKey = 8; }},
      {"another PGM_RSRC1",
       [](Gpu::LightScissorInput &i) { i.pgmRsrc1 = 0x000C0102; }},
      {"a longer program",
       [](Gpu::LightScissorInput &i) { i.programDwords = 89; }},
      {"a shorter table",
       [](Gpu::LightScissorInput &i) { i.table = i.table.first(43); }},
      {"three descriptors",
       [](Gpu::LightScissorInput &i) {
         i.descriptors = i.descriptors.first(3);
       }},
  };
  for (const Case &c : cases) {
    // This copies the views and not the words behind them, so shortening one with first() leaves
    // the matching input as it was.
    Gpu::LightScissorInput spoiled = in;
    c.spoil(spoiled);
    EXPECT_FALSE(Gpu::IsLightScissorDraw(spoiled)) << c.name;
  }
  // Full length but with a zero last word, which has to be rejected just as the shorter table is.
  auto zeroTail = table;
  zeroTail[43] = 0;
  Gpu::LightScissorInput tail = in;
  tail.table = zeroTail;
  EXPECT_FALSE(Gpu::IsLightScissorDraw(tail));
  const std::array<u32, 4> notShadow{0xB0B6, 0, 0x02500000, 0};
  for (u32 slot : {0u, 1u, 3u}) {
    auto d = descriptors;
    d[slot] = slot == 3 ? notShadow.data() : other.data();
    Gpu::LightScissorInput bad = in;
    bad.descriptors = d;
    EXPECT_FALSE(Gpu::IsLightScissorDraw(bad)) << slot;
  }
  auto missing = descriptors;
  missing[2] = nullptr;
  Gpu::LightScissorInput bad = in;
  bad.descriptors = missing;
  EXPECT_FALSE(Gpu::IsLightScissorDraw(bad));
}

// The range covers all the indices while the head lists only the first six: in the first case the
// minimum of 0 comes from the seventh. With restart on, 0xFFFF is left out of the range but still
// listed in the head.
TEST(Emission, TheIndexFragmentSkipsRestartsAndNamesUnreadableIndices) {
  struct Case {
    const char *name;
    u32 size;
    std::vector<u32> indices;
    bool readable, restart;
    const char *want;
  } cases[] = {
      {"first six listed",
       2,
       {5, 1, 9, 2, 3, 4, 0},
       true,
       false,
       " | I 2a x2 first 3 base -1 cpu [0, 9] head 5 1 9 2 3 4"},
      {"restart skipped in the range",
       2,
       {0xFFFF, 7, 8},
       true,
       true,
       " | I 2a x2 first 3 base -1 cpu [7, 8] head 65535 7 8"},
      {"restart counted when off",
       2,
       {0xFFFF, 7},
       true,
       false,
       " | I 2a x2 first 3 base -1 cpu [7, 65535] head 65535 7"},
      {"no host pointer",
       4,
       {},
       false,
       false,
       " | I 2a x4 first 3 base -1 cpu unreadable"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Gpu::IndexFragment(0x2A, c.size, 3, -1, c.indices, c.readable,
                                 c.restart),
              c.want)
        << c.name;
}

} // namespace
