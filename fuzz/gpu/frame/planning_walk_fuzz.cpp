// The planning walk of a parallel frame over arbitrary command buffers: it leaves the registers
// and set-aside packets a serial walk leaves, its blocks tile the stream in order, and the blocks
// replayed from their snapshots draw exactly the draws the serial walk drew (less the rejected
// ones), each with the registers the serial walk gave it.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "gpu/vulkan/frame/blocks.h"
#include "gpu/vulkan/frame/packets.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Folds the registers compared at each draw into one 64-bit FNV-1a hash, so a log entry stays
// small. A register left out here can differ between the walks at a draw without being noticed;
// the final snapshots compare only the end state.
u64 DrawState(const Gpu::Registers& r) {
    u64 h = 0xCBF29CE484222325ull;
    auto mix = [&h](const void* p, std::size_t n) {
        const auto* b = static_cast<const u8*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 0x100000001B3ull;
        }
    };
    mix(r.context.data(), sizeof(r.context));
    mix(r.sh.data() + 0x08, 20 * 4);
    mix(r.sh.data() + 0x48, 20 * 4);
    mix(r.colourTags.data(), sizeof(r.colourTags));
    // Scalars are mixed one at a time, so padding between members never enters the hash.
    mix(&r.depthTag, 4);
    mix(&r.indexBase, 8);
    mix(&r.indexSize, 4);
    mix(&r.numInstances, 4);
    mix(&r.predicateAddress, 8);
    mix(&r.uconfig[0x242], 4);
    return h;
}

using DrawLog = std::map<std::pair<u64, u64>, u64>;

// Logs the state hash of each draw or dispatch under its packet's position. The registers must be
// the same file the walk updates, since both the position and the state are read from it.
struct LoggingPath : Gpu::DrawPath {
    explicit LoggingPath(Gpu::Registers& regs) : regs(regs) {}
    const char* Draw(u32, const u32*, u64, const Gpu::CpuRead&) override {
        log[{regs.packetPosition.segment, regs.packetPosition.dword}] = DrawState(regs);
        return nullptr;
    }
    const char* Dispatch(const u32*, u64, const Gpu::CpuRead&) override {
        log[{regs.packetPosition.segment, regs.packetPosition.dword}] = DrawState(regs);
        return nullptr;
    }
    Gpu::Registers& regs;
    DrawLog log;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // Byte 0: bits 0-1 the number of segments less one, bit 2 predication; byte 1: every how
    // many draws the skip test rejects one (0: none) in its low nibble, the target cost in the
    // high one.
    const u8 flags = data[0];
    const u32 parts = (flags & 3) + 1;
    const bool predication = (flags & 4) != 0;
    const u32 skipEvery = data[1] & 0xF;
    // Bytes that do not fill a last dword are dropped.
    const std::size_t dwords = (size - 2) / 4;
    std::vector<std::unique_ptr<u32[]>> storage;
    std::vector<Gpu::Segment> segments;
    for (u32 p = 0; p < parts; ++p) {
        // Splits without gaps or overlap: 10 dwords in 4 parts start at 0, 2, 5 and 7 and hold 2,
        // 3, 2 and 3.
        const std::size_t first = dwords * p / parts;
        const std::size_t count = dwords * (p + 1) / parts - first;
        auto words = std::make_unique<u32[]>(count == 0 ? 1 : count);
        std::memcpy(words.get(), data + 2 + first * 4, count * 4);
        segments.push_back({count == 0 ? nullptr : words.get(), count});
        storage.push_back(std::move(words));
    }
    // The end is written as dword 0 of the segment after the last; the last block's end is
    // compared with exactly this form.
    const Gpu::StreamPosition streamEnd{segments.size(), 0};
    Gpu::RendererSwitches switches;
    Gpu::Reports reports(switches);
    const Gpu::CpuRead read{nullptr, nullptr};

    // The reference walk has no skip test, so its log also holds the draws the planning walk will
    // reject.
    Gpu::Registers serialRegs;
    LoggingPath serial(serialRegs);
    std::atomic<u64> serialSkipped{0};
    Gpu::PacketRouter router(serialRegs, serial, reports, read, predication, serialSkipped);
    Gpu::WalkStream(serialRegs, segments, {}, streamEnd, predication, router);

    Gpu::Registers regs;
    LoggingPath planned(regs);
    Gpu::ParallelPlan plan;
    Gpu::FrameCosts costs;
    // A zero nibble leaves the costs empty, as with no earlier frame to go by; otherwise the
    // previous cost runs from 4 to 60.
    if ((data[1] >> 4) != 0) {
        costs.table.push_back({0, 1.0});
        costs.previousFrameCost = 4.0 * (data[1] >> 4);
    }
    u64 draws = 0;
    std::vector<std::pair<u64, u64>> rejected;
    Gpu::PlanHooks hooks;
    hooks.skipDraw = [&] {
        // The zero test comes first to guard the modulo. With skipEvery 3 the third, sixth and
        // ninth calls reject, and their positions are kept to be taken out of the expected log.
        const bool skip = skipEvery != 0 && ++draws % skipEvery == 0;
        if (skip) {
            rejected.emplace_back(regs.packetPosition.segment, regs.packetPosition.dword);
        }
        return skip;
    };
    hooks.predicateRange = [](const Gpu::Registers& r) {
        return r.predicateAddress != 0 ? Gpu::PredicateRange{32, 33} : Gpu::PredicateRange{};
    };
    // Draws the planning walk issues itself go to its own log, hashed from its live registers.
    hooks.serialDraw = [&](u32 opcode, const u32* body, u64 available) {
        return opcode == 0x15 ? planned.Dispatch(body, available, read) : planned.Draw(opcode, body, available, read);
    };
    std::atomic<u64> skipped{0};
    Gpu::PlanningWalk walk(regs, plan, hooks, reports, Gpu::BlockTarget(costs, 1), costs, streamEnd, predication,
                           skipped);
    Gpu::WalkStream(regs, segments, {}, streamEnd, predication, walk);
    walk.Finish();

    Gpu::RegisterSnapshot a;
    Gpu::RegisterSnapshot b;
    Gpu::TakeSnapshot(serialRegs, a);
    Gpu::TakeSnapshot(regs, b);
    Check(a.bytes == b.bytes);
    // Both walks ran over the same segment storage, so set-aside packets can be compared directly.
    Check(walk.setAside == router.setAside && walk.setAsideComplete == router.setAsideComplete);
    u32 ordinal = 0;
    for (std::size_t i = 0; i < plan.blocks.size(); ++i) {
        const Gpu::Block& block = plan.blocks[i];
        Check(i + 1 == plan.blocks.size() ? block.end == streamEnd : block.end == plan.blocks[i + 1].start);
        // The short circuit advances the ordinal only for blocks that are not serial: serial,
        // parallel, parallel, serial, parallel must number its parallel blocks 0, 1 and 2.
        Check(block.serial || block.ordinal == ordinal++);
    }

    // The blocks replayed one after another on a second register file.
    Gpu::Registers& seatRegs = Gpu::ThreadRegisters();
    // Assigned in place because the log below holds a reference to this same object; state from an
    // earlier input must not leak into the replay.
    seatRegs = Gpu::Registers();
    LoggingPath seat(seatRegs);
    Gpu::SeatHooks seatHooks;
    seatHooks.path = [&seat](u32) -> Gpu::DrawPath& { return seat; };
    Gpu::BlockJob job{plan, segments, seatHooks, reports, read, predication, skipped};
    Gpu::RecordBlocks(job, 0);
    DrawLog all = planned.log;
    // insert keeps the entry already present, so for a position in both logs the planning walk's
    // hash is the one compared.
    all.insert(seat.log.begin(), seat.log.end());
    DrawLog expected = serial.log;
    for (const auto& position : rejected) {
        expected.erase(position);
    }
    // Equality covers positions and hashes, so a lost draw, an extra one or one with other
    // registers each fail.
    Check(all == expected);
    return 0;
}
