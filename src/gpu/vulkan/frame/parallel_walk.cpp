// The planning walk of a parallel frame and the cost model of its cut rule.
#include "gpu/vulkan/frame/parallel_walk.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "gpu/vulkan/frame/packets.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {
// Cuts one frame's packet stream into serial blocks, recorded during the walk through the hooks,
// and parallel blocks, which are only described by a stream range and a register snapshot.
// ExecutePacket hands draws to PlanDraw, which sends each to RunSerial or adds it to a parallel
// block; BeginBlock closes the block in progress and opens the next, and Finish has to close the
// last one. UpdateCosts turns the recording times of finished blocks into the table and total from
// which BlockTarget and PlanDraw size the blocks of a later frame.
constexpr u32 kColorControl = 0x202;
constexpr u32 kColFormat = 0x1C5;
constexpr u32 kTargetMask = 0x08E;
constexpr u32 kColourBase = 0x318;
// Registers from one colour target to the next: target 2 has its base at 0x318 + 30 = 0x336.
constexpr u32 kColourStride = 15;
constexpr u32 kColourAttrib = 5; // CB_COLORn_ATTRIB, five after CB_COLORn_BASE
constexpr u32 kDepthWriteBase = 0x014;
constexpr u32 kLinearTile = 8;
constexpr u32 kPixelSh = 0x08;
constexpr u32 kVertexSh = 0x48;
constexpr u32 kPrimitiveType = 0x242;
// PlanDraw charges 1.0 per draw while the cost table is empty, so this target then counts draws,
// not microseconds.
constexpr double kFirstFrameTarget = 64.0;
// Every block ends its rendering pass and the join orders the next block after it with a
// barrier; a block of less recording than this costs the GPU more than its seat saves.
constexpr double kLeastBlockMicros = 500.0;
} // namespace

// Must list the same fields as RestoreBlockRegisters: one copied on only one side would give the
// replayed block a wrong value.
void CaptureBlockRegisters(const Registers& r, BlockRegisters& out) {
    out.context = r.context;
    out.colourTags = r.colourTags;
    out.depthTag = r.depthTag;
    out.indexSize = r.indexSize;
    out.numInstances = r.numInstances;
    out.queryCounter = r.queryCounter;
    out.pendingQuery = r.pendingQuery;
    out.indexBase = r.indexBase;
    out.predicateAddress = r.predicateAddress;
    std::memcpy(out.pixelSh.data(), r.sh.data() + kPixelSh, sizeof(out.pixelSh));
    std::memcpy(out.vertexSh.data(), r.sh.data() + kVertexSh, sizeof(out.vertexSh));
    out.primitiveType = r.uconfig[kPrimitiveType];
}

// Overwrites only what was captured; packetPosition and the other `sh` and `uconfig` entries of
// `r` keep what they held.
void RestoreBlockRegisters(const BlockRegisters& in, Registers& r) {
    r.context = in.context;
    r.colourTags = in.colourTags;
    r.depthTag = in.depthTag;
    r.indexSize = in.indexSize;
    r.numInstances = in.numInstances;
    r.queryCounter = in.queryCounter;
    r.pendingQuery = in.pendingQuery;
    r.indexBase = in.indexBase;
    r.predicateAddress = in.predicateAddress;
    std::memcpy(r.sh.data() + kPixelSh, in.pixelSh.data(), sizeof(in.pixelSh));
    std::memcpy(r.sh.data() + kVertexSh, in.vertexSh.data(), sizeof(in.vertexSh));
    r.uconfig[kPrimitiveType] = in.primitiveType;
}

// With 16000 microseconds and 4 seats the target is 16000 / 16 = 1000; 4000 microseconds would
// give 250 and is raised to 500. Testing `seats` also keeps the division from a zero divisor.
double BlockTarget(const FrameCosts& costs, u32 seats) {
    if (costs.previousFrameCost > 0 && seats > 0) {
        return std::max(costs.previousFrameCost / (4.0 * seats), kLeastBlockMicros);
    }
    return kFirstFrameTarget;
}

// Expects the blocks in stream order, so that firstDraw ascends in the table as PlanDraw's forward
// search needs. Leaving out blocks without draws avoids a division by zero. Two blocks of 10 draws
// taking 500 and 800 microseconds give the entries {0, 50} and {10, 80} and a total of 1300.
void UpdateCosts(FrameCosts& costs, std::span<const Block> blocks) {
    costs.table.clear();
    costs.previousFrameCost = 0;
    for (const Block& b : blocks) {
        if (b.serial || b.draws == 0) {
            continue;
        }
        costs.table.push_back({b.firstDraw, b.recordMicros / static_cast<double>(b.draws)});
        costs.previousFrameCost += b.recordMicros;
    }
}

bool DrawsToLinearTarget(const Registers& r) {
    if (((r.context[kColorControl] >> 4) & 7) != 1) {
        return false;
    }
    // A target counts only when its base, its four format bits and its four write-mask bits are
    // all non-zero (bits 8 to 11 for n = 2), so the attributes left behind by an unused target do
    // not force a draw to be serial.
    for (u32 n = 0; n < 8; ++n) {
        const u32 base = kColourBase + kColourStride * n;
        if (r.context[base] != 0 && ((r.context[kColFormat] >> (4 * n)) & 0xF) != 0 &&
            ((r.context[kTargetMask] >> (4 * n)) & 0xF) != 0 &&
            (r.context[base + kColourAttrib] & 0x1F) == kLinearTile) {
            return true;
        }
    }
    return false;
}

// Each program address spans two registers, low word first, in units of 256 bytes, hence the shift
// by 8. Only the vertex address is multiplied, so that swapping the two programs changes the key
// and equal addresses do not cancel to 0. It is a hash: different pairs can in principle share a
// key.
u64 ProgramPairKey(const Registers& r) {
    const u64 v = ((u64{r.sh[kVertexSh + 1]} << 32) | r.sh[kVertexSh]) << 8;
    const u64 p = ((u64{r.sh[kPixelSh + 1]} << 32) | r.sh[kPixelSh]) << 8;
    return (v * 0x9E3779B97F4A7C15ull) ^ p;
}

// A change of colour targets 1 to 7 alone leaves the key as it was; PlanDraw uses it only to
// choose a good place to cut.
u64 DrawTargetKey(const Registers& r) { return (u64{r.context[kColourBase]} << 32) | r.context[kDepthWriteBase]; }

// The snapshots stay allocated: a new walk numbers its parallel blocks from 0 again and overwrites
// them, so entries beyond its last ordinal can be from an earlier frame.
void ParallelPlan::Clear() {
    blocks.clear();
    skippedDraws.clear();
    parallelDraws = 0;
}

PlanningWalk::PlanningWalk(Registers& regs, ParallelPlan& plan, const PlanHooks& hooks, Reports& reports,
                           double target, const FrameCosts& costs, StreamPosition streamEnd, bool predication,
                           std::atomic<u64>& skipped)
    : regs_(regs), plan_(plan), hooks_(hooks), reports_(reports), costs_(costs), target_(target),
      streamEnd_(streamEnd), predication_(predication), skipped_(skipped) {}

void PlanningWalk::Skip(const char* reason) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    if (reason != nullptr) {
        reports_.NoteIssue(reason);
    }
}

// The old block is closed before the new one is appended, because emplace_back may move the
// vector's storage. A Block reference given to a hook therefore holds only until the next block
// begins.
void PlanningWalk::BeginBlock(StreamPosition at, bool serial) {
    if (!plan_.blocks.empty()) {
        Block& open = plan_.blocks.back();
        open.end = at;
        if (serialOpen_) {
            serialOpen_ = false;
            if (hooks_.endSerial) {
                hooks_.endSerial(open);
            }
        } else if (hooks_.endParallel) {
            hooks_.endParallel(open);
        }
    }
    Block& b = plan_.blocks.emplace_back();
    b.start = at;
    b.end = streamEnd_;
    b.serial = serial;
    b.pendingWritesAtStart = hooks_.pendingWrites ? hooks_.pendingWrites() : 0;
    if (serial) {
        serialOpen_ = true;
        if (hooks_.beginSerial) {
            hooks_.beginSerial(b);
        }
        return;
    }
    b.ordinal = nextOrdinal_++;
    if (plan_.snapshots.size() <= b.ordinal) {
        plan_.snapshots.resize(b.ordinal + 1);
    }
    // PlanDraw calls its parallelDraw hook after this, so what that hook changes in the registers
    // for the first draw is not in the snapshot.
    CaptureBlockRegisters(regs_, plan_.snapshots[b.ordinal]);
}

void PlanningWalk::EnsureSerial(StreamPosition at) {
    if (plan_.blocks.empty() || !plan_.blocks.back().serial) {
        BeginBlock(at, true);
    }
}

// The serial block is opened first, since the predication copy and the draw are recorded into the
// command buffer that beginSerial begins.
void PlanningWalk::RunSerial(u32 opcode, const u32* body, u64 available, StreamPosition at, bool predicate) {
    EnsureSerial(at);
    ++plan_.blocks.back().draws;
    if (predicate && hooks_.copyPredicate) {
        hooks_.copyPredicate(regs_);
    }
    regs_.packetPosition = at;
    const char* reason = hooks_.serialDraw ? hooks_.serialDraw(opcode, body, available) : nullptr;
    if (reason != nullptr) {
        Skip(reason);
    }
}

// The skip test comes first: a skipped draw is not prepared, opens no block and does not advance
// parallelDraws, which indexes the cost table.
void PlanningWalk::PlanDraw(u32 opcode, const u32* body, u64 available, StreamPosition at) {
    regs_.packetPosition = at;
    if (hooks_.skipDraw && hooks_.skipDraw()) {
        plan_.skippedDraws.push_back(at);
        Skip(nullptr);
        return;
    }
    if (hooks_.prepareDraw) {
        hooks_.prepareDraw(regs_);
    }
    const bool serial = (hooks_.occlusionOpen && hooks_.occlusionOpen()) || DrawsToLinearTarget(regs_) ||
                        (hooks_.writesBack && hooks_.writesBack(ProgramPairKey(regs_)));
    if (serial) {
        // The GPU thread copies the draw's predication results as the serial walk does.
        RunSerial(opcode, body, available, at, regs_.predicateAddress != 0);
        return;
    }
    // Asked only for parallel draws: the copies it answers are made at the start of the block
    // the draw then starts.
    const PredicateRange range = hooks_.predicateRange ? hooks_.predicateRange(regs_) : PredicateRange{};
    // With entries starting at 0, 40 and 90, parallel draw 40 takes the second. The index never
    // has to go back, as parallelDraws only grows during a walk.
    while (costIndex_ + 1 < costs_.table.size() && costs_.table[costIndex_ + 1].firstDraw <= plan_.parallelDraws) {
        ++costIndex_;
    }
    const double cost = costs_.table.empty() ? 1.0 : costs_.table[costIndex_].microsPerDraw;
    const u64 key = DrawTargetKey(regs_);
    // With a target of 1000, a block is cut from 1000 on where the key changes, and at 2000 even
    // if it does not, so a long run on one target is still split. The test for an empty plan must
    // stay ahead of back().
    const bool cut = plan_.blocks.empty() || !range.Empty() || plan_.blocks.back().serial ||
                     accumulated_ >= 2 * target_ || (accumulated_ >= target_ && key != previousKey_);
    if (cut) {
        BeginBlock(at, false);
        Block& b = plan_.blocks.back();
        b.firstDraw = plan_.parallelDraws;
        b.predicateFirst = range.first;
        b.predicateEnd = range.end;
        accumulated_ = 0;
    }
    if (hooks_.parallelDraw) {
        hooks_.parallelDraw(regs_);
    }
    // Added after the cut test, so the draw that reaches the target still belongs to the block.
    accumulated_ += cost;
    ++plan_.blocks.back().draws;
    ++plan_.parallelDraws;
    previousKey_ = key;
}

void PlanningWalk::ExecutePacket(u32 opcode, const u32* body, u64 available, u64 segment, u64 dword) {
    const StreamPosition at{segment, dword};
    if (IsCpuVisiblePacket(opcode)) {
        // The header is the dword just before the body.
        setAside.push_back(body - 1);
        return;
    }
    switch (opcode) {
    case 0x27: // DRAW_INDEX_2
    case 0x2D: // DRAW_INDEX_AUTO
    case 0x35: // DRAW_INDEX_OFFSET_2
    case 0x15: // DISPATCH_DIRECT
        // A throwing translator loses its draw, never the frame.
        try {
            if (opcode == 0x15) {
                RunSerial(opcode, body, available, at, false);
            } else {
                PlanDraw(opcode, body, available, at);
            }
        } catch (const std::exception& e) {
            Skip(fmt::format("{} dropped: {}", opcode == 0x15 ? "dispatch" : "draw", e.what()).c_str());
        } catch (...) {
            Skip(opcode == 0x15 ? "dispatch dropped: unknown exception" : "draw dropped: unknown exception");
        }
        return;
    case 0x3F: // INDIRECT_BUFFER
        reports_.NoteIssue(kIndirectBufferIssue);
        // The packets inside the indirect buffer are not walked, so `setAside` may lack some of
        // them.
        setAsideComplete = false;
        return;
    case 0x46: // EVENT_WRITE
        if (IsPipeStatDump(body, available)) {
            const u64 a = PipeStatDumpAddress(body);
            // Address 0 is not offered to the occlusion test and falls to the predication branch.
            if (a != 0 && hooks_.inOcclusionRegion && hooks_.inOcclusionRegion(a)) {
                // Occlusion queries are begun and ended on the GPU thread, in stream order.
                EnsureSerial(at);
                if (hooks_.occlusionEvent) {
                    hooks_.occlusionEvent(a);
                }
            } else if (predication_ && hooks_.predicationEvent) {
                // Before any block the GPU thread records it; inside a parallel block the seat
                // that replays the block does, and the walk only allots the query.
                if (plan_.blocks.empty()) {
                    EnsureSerial(at);
                }
                hooks_.predicationEvent(body[1], body[2], plan_.blocks.back().serial);
            }
        }
        return;
    default:
        return;
    }
}

// Call it once, after the last packet: the final block keeps the stream's end as its end, and
// without this call its end hook never runs.
void PlanningWalk::Finish() {
    if (plan_.blocks.empty()) {
        return;
    }
    if (serialOpen_) {
        serialOpen_ = false;
        if (hooks_.endSerial) {
            hooks_.endSerial(plan_.blocks.back());
        }
    } else if (hooks_.endParallel) {
        hooks_.endParallel(plan_.blocks.back());
    }
}

} // namespace Gpu
