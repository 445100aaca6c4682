// The planning walk's cut rule and serial blocks, and the seats' replay of the blocks against a
// serial walk of the same stream.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "gpu/gpu_thread/fixture.h"
#include "gpu/vulkan/frame/blocks.h"
#include "gpu/vulkan/frame/parallel_walk.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "orbis/common/false_positives.h"

namespace {

using GpuThreadTest::Type3;

constexpr u32 kColourBase = 0x318;
constexpr u32 kColourAttrib = 0x31D;
constexpr u32 kColorControl = 0x202;
constexpr u32 kColFormat = 0x1C5;
constexpr u32 kTargetMask = 0x08E;
// Any non-zero address will do: the tests' predicateRange hooks take a zero predicateAddress to
// mean that no predicate is set.
constexpr u64 kPredicate = 0x10000;

// Builds packet streams by chaining. The casts down from the base's reference are valid because
// the object is a Pm4.
struct Pm4 : GpuThreadTest::Stream {
    Pm4& Context(u32 offset, std::initializer_list<u32> values) { return Set(0x69, offset, values); }
    Pm4& Sh(u32 offset, std::initializer_list<u32> values) { return Set(0x76, offset, values); }
    Pm4& Set(u32 opcode, u32 offset, std::initializer_list<u32> values) {
        // The count covers the offset and the values. Context(kColourBase, {0x4000}) thus appends
        // three dwords: a header with count 2, the offset 0x318 and the value.
        d.push_back(Type3(opcode, 1 + static_cast<u32>(values.size())));
        d.push_back(offset);
        d.insert(d.end(), values);
        return *this;
    }
    Pm4& Draw() { return static_cast<Pm4&>(Raw({Type3(0x2D, 2), 3, 2})); }
    Pm4& Dispatch() { return static_cast<Pm4&>(Raw({Type3(0x15, 4), 1, 1, 1, 1})); }
    Pm4& Predication(bool on) {
        return static_cast<Pm4&>(Raw({Type3(0x20, 2), static_cast<u32>(kPredicate), on ? 0x100u : 0u}));
    }
    // Colour target 0 as a linear surface the draws write.
    Pm4& LinearTarget() {
        // These settings meet every condition of DrawsToLinearTarget, and clearing kColorControl
        // alone is enough to make later draws parallel again.
        Context(kColorControl, {1u << 4}).Context(kColFormat, {1}).Context(kTargetMask, {0xF});
        return Context(kColourBase, {0x4000}).Context(kColourAttrib, {8});
    }
};

// Everything a draw reads of the registers, so that a draw replayed from a wrong snapshot shows.
u64 DrawState(const Gpu::Registers& r) {
    // An FNV-1a hash over the bytes. It depends on their order, so two registers with exchanged
    // values also give another result.
    u64 h = 0xCBF29CE484222325ull;
    auto mix = [&h](const void* p, size_t n) {
        const auto* b = static_cast<const u8*>(p);
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 0x100000001B3ull;
        }
    };
    mix(r.context.data(), sizeof(r.context));
    // Of the shader registers only 0x08 to 0x1B and 0x48 to 0x5B count, 20 of 4 bytes in each
    // range. The tests' writes to 0x4A and 0x4C fall in the second.
    mix(r.sh.data() + 0x08, 20 * 4);
    mix(r.sh.data() + 0x48, 20 * 4);
    mix(r.colourTags.data(), sizeof(r.colourTags));
    mix(&r.indexBase, 8);
    mix(&r.numInstances, 4);
    mix(&r.predicateAddress, 8);
    return h;
}

using DrawLog = std::map<std::pair<u64, u64>, u64>; // position: draw state

struct LoggingPath : Gpu::DrawPath {
    const char* Draw(u32, const u32*, u64, const Gpu::CpuRead&) override {
        // The registers of the calling thread, so a seat logs the state its own replay has built
        // up and not that of the GPU thread.
        const Gpu::Registers& r = Gpu::ThreadRegisters();
        log[{r.packetPosition.segment, r.packetPosition.dword}] = DrawState(r);
        return nullptr;
    }
    const char* Dispatch(const u32* body, u64 available, const Gpu::CpuRead& read) override {
        // A dispatch goes into the same log under its own position, so a comparison of logs covers
        // it as well.
        return Draw(0x15, body, available, read);
    }
    DrawLog log;
};

// A recorder over logging paths: the GPU thread's serial draws and each seat's in logs of their
// own; the join checks that the blocks tile the stream.
struct LoggingRecorder : Gpu::ParallelRecorder {
    // The paths are created up front, one for each seat. The references handed out by Seats stay
    // valid, and no two seats share a log, so no lock is needed.
    explicit LoggingRecorder(u32 seats) : seatPaths(seats) {}
    Gpu::PlanHooks PlanningHooks() override {
        Gpu::PlanHooks h;
        h.predicateRange = [](const Gpu::Registers& r) {
            return r.predicateAddress != 0 ? Gpu::PredicateRange{32, 33} : Gpu::PredicateRange{};
        };
        h.serialDraw = [this](u32 opcode, const u32* body, u64 available) {
            return serial.Draw(opcode, body, available, read);
        };
        // A mark of zero turns the test off; otherwise it would reject every draw made while the
        // register still holds its initial zero.
        h.skipDraw = [this] { return Gpu::ThreadRegisters().sh[0x4A] == skipMark && skipMark != 0; };
        return h;
    }
    Gpu::SeatHooks Seats() override {
        Gpu::SeatHooks h;
        h.path = [this](u32 seat) -> Gpu::DrawPath& { return seatPaths[seat]; };
        return h;
    }
    void Join(std::span<Gpu::Block> blocks) override {
        joined = true;
        // Written as i + 1 < size because size - 1 would wrap for an empty list. It checks that
        // neighbours meet, not where the first block starts or the last one ends.
        for (size_t i = 0; i + 1 < blocks.size(); ++i) {
            tiled = tiled && blocks[i].end == blocks[i + 1].start;
        }
    }
    DrawLog Everything() const {
        DrawLog all = serial.log;
        for (const LoggingPath& p : seatPaths) {
            all.insert(p.log.begin(), p.log.end());
        }
        return all;
    }
    Gpu::CpuRead read;
    LoggingPath serial;
    std::vector<LoggingPath> seatPaths;
    u32 skipMark = 0;
    bool joined = false;
    bool tiled = true;
};

// Runs the planning walk alone, with no seats to replay the blocks. Members are initialised in the
// order declared, so switches has to stay ahead of reports, which is built from it. The registers
// and the plan carry over between runs, so a test takes a new Plan for each stream.
struct Plan {
    Gpu::RendererSwitches switches;
    Gpu::Reports reports{switches};
    Gpu::Registers regs;
    Gpu::ParallelPlan plan;
    Gpu::FrameCosts costs;
    std::atomic<u64> skipped{0};
    Gpu::PlanHooks hooks;

    // (serial, draws) of each block.
    std::vector<std::pair<bool, u64>> Run(const std::vector<u32>& words, u32 seats = 4) {
        const Gpu::Segment s{words.data(), words.size()};
        // The block target is worked out from the previous costs before the walk starts, and the
        // same costs then price the draws.
        Gpu::PlanningWalk walk(regs, plan, hooks, reports, Gpu::BlockTarget(costs, seats), costs, {1, 0}, true,
                               skipped);
        Gpu::WalkStream(regs, {&s, 1}, {}, {1, 0}, true, walk);
        // Closes the block still open at the end of the stream, so it has to come before the
        // blocks are read.
        walk.Finish();
        std::vector<std::pair<bool, u64>> out;
        for (const Gpu::Block& b : plan.blocks) {
            out.emplace_back(b.serial, b.draws);
        }
        return out;
    }
};

// g++ 12 takes the vectors of the table's aggregate rows for uninitialised when they are destroyed.
ZEPH_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(ParallelWalk, CutsBlocksByCostTargetAndOrder) {
    using Blocks = std::vector<std::pair<bool, u64>>;
    struct Case {
        const char* name;
        std::function<void(Pm4&)> stream;
        Gpu::FrameCosts costs;
        Blocks blocks;
    } cases[] = {
        {"one target: blocks of 2T",
         [](Pm4& p) {
             // Without measured costs a draw counts as 1 and the target T is 64. With no change of
             // target to cut at, a block runs to 2T = 128 draws, which splits 300 into 128, 128
             // and 44.
             for (int i = 0; i < 300; ++i) {
                 p.Draw();
             }
         },
         {},
         {{false, 128}, {false, 128}, {false, 44}}},
        {"target changing every 10 draws: cut at the first change at or after T",
         [](Pm4& p) {
             // The changes fall at draws 0, 10, 20 and so on. At 60 the block is still under T =
             // 64, so the cut comes at 70; four such blocks leave 20 draws.
             for (u32 i = 0; i < 300; ++i) {
                 if (i % 10 == 0) {
                     p.Context(kColourBase, {0x100 + i});
                 }
                 p.Draw();
             }
         },
         {},
         {{false, 70}, {false, 70}, {false, 70}, {false, 70}, {false, 20}}},
        {"a dispatch ends a parallel block in a serial one",
         [](Pm4& p) {
             // The dispatch cuts the block well short of the target, and the draws after it open a
             // new parallel block.
             for (int i = 0; i < 10; ++i) {
                 p.Draw();
             }
             p.Dispatch();
             for (int i = 0; i < 10; ++i) {
                 p.Draw();
             }
         },
         {},
         {{false, 10}, {true, 1}, {false, 10}}},
        {"serial draws in a row share a block",
         [](Pm4& p) {
             // The linear draw, the dispatch and the next linear draw are all serial and form one
             // block of 3. Clearing kColorControl ends the linear target, so the last draw is
             // parallel.
             p.Draw().LinearTarget().Draw().Dispatch().Draw().Context(kColorControl, {0}).Draw();
         },
         {},
         {{false, 1}, {true, 3}, {false, 1}}},
        {"a predicated draw starts a block",
         [](Pm4& p) {
             // Only the start of predication cuts. The predicated draw opens the second block, and
             // the four draws after predication ends stay in it, making 5.
             for (int i = 0; i < 5; ++i) {
                 p.Draw();
             }
             p.Predication(true).Draw().Predication(false);
             for (int i = 0; i < 4; ++i) {
                 p.Draw();
             }
         },
         {},
         {{false, 5}, {false, 5}}},
        {"measured costs: 16,384 us over 4 seats at 32 us a draw",
         [](Pm4& p) {
             // T is 16,384 / (4 * 4) = 1,024 us. At 32 us a draw, 2T = 2,048 us is reached after
             // 64 draws, so 200 draws give three full blocks and 8 left over.
             for (int i = 0; i < 200; ++i) {
                 p.Draw();
             }
         },
         {{{0, 32.0}}, 16384.0},
         {{false, 64}, {false, 64}, {false, 64}, {false, 8}}},
        {"costs apply from their first draw",
         [](Pm4& p) {
             // The first 64 draws at 16 us use 1,024 of the 2,048 us, and 16 more at 64 us fill
             // the rest, so the first block has 80. After that 32 draws fill a block, and 24
             // remain.
             for (int i = 0; i < 200; ++i) {
                 p.Draw();
             }
         },
         {{{0, 16.0}, {64, 64.0}}, 16384.0},
         {{false, 80}, {false, 32}, {false, 32}, {false, 32}, {false, 24}}},
        {"a frame of little recording: blocks of at least half a millisecond",
         [](Pm4& p) {
             // A sixteenth of the frame would be 64 us, so the floor of 500 us applies. The 200
             // draws cost 400 us together and do not reach even that.
             for (int i = 0; i < 200; ++i) {
                 p.Draw();
             }
         },
         {{{0, 2.0}}, 1024.0},
         {{false, 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pm4 p;
        c.stream(p);
        Plan plan;
        plan.costs = c.costs;
        plan.hooks.predicateRange = [](const Gpu::Registers& r) {
            return r.predicateAddress != 0 ? Gpu::PredicateRange{32, 33} : Gpu::PredicateRange{};
        };
        EXPECT_EQ(plan.Run(p.d), c.blocks);
    }
}
ZEPH_GCC_FALSE_POSITIVE_END

// A predication event before any block is recorded by the GPU thread in a serial block; inside a
// parallel block only the seat that replays it records it, and the walk's registers move as the
// seat's will: a draw begins the pending query.
TEST(ParallelWalk, PredicationEventsInsideParallelBlocksAreLeftToTheSeats) {
    // The low address word is what tells the events apart in the hook: bit 3 is clear in 0x20000
    // and 0x20010 and set in 0x20018.
    auto dump = [](Pm4& p, u32 address) { p.Raw({Type3(0x46, 3), 0x39, address, 0}); };
    Pm4 p;
    dump(p, 0x20000);
    for (int i = 0; i < 3; ++i) {
        p.Draw();
    }
    dump(p, 0x20010);
    p.Draw();
    dump(p, 0x20018);
    Plan plan;
    std::vector<std::pair<u32, bool>> events; // address, recorded by the GPU thread
    std::vector<s32> pendingAtDraws;
    plan.hooks.predicationEvent = [&](u32 low, u32, bool serial) {
        events.emplace_back(low, serial);
        // Stands in for what recording an event does to the registers: an address with bit 3 clear
        // leaves query 40 pending, one with it set leaves none.
        plan.regs.pendingQuery = (low & 8) == 0 ? 40 : -1;
    };
    plan.hooks.parallelDraw = [&](Gpu::Registers& r) {
        // Noted before it is cleared. The first draw sees 40 from the first event, the next two
        // see -1, and the fourth sees 40 again from the event at 0x20010.
        pendingAtDraws.push_back(r.pendingQuery);
        r.pendingQuery = -1;
    };
    s32 endedBlocks = 0;
    plan.hooks.endParallel = [&](Gpu::Block&) { ++endedBlocks; };
    using Blocks = std::vector<std::pair<bool, u64>>;
    // The first event comes before any draw, so it gets a serial block that counts 0 draws. The
    // later events do not split the parallel block of 4.
    EXPECT_EQ(plan.Run(p.d), (Blocks{{true, 0}, {false, 4}}));
    EXPECT_EQ(events, (std::vector<std::pair<u32, bool>>{{0x20000, true}, {0x20010, false}, {0x20018, false}}));
    EXPECT_EQ(pendingAtDraws, (std::vector<s32>{40, -1, -1, 40}));
    // The hook runs for the parallel block and not for the serial one.
    EXPECT_EQ(endedBlocks, 1);
}

TEST(ParallelWalk, BlocksStartAtTheirFirstDrawWithItsRegisters) {
    Pm4 p;
    p.Sh(0x4C, {7});
    for (u32 i = 0; i < 200; ++i) {
        p.Sh(0x4C, {i}).Draw();
    }
    Plan plan;
    // 200 draws make blocks of 128 and 72. The size is asserted because the second block is
    // indexed next.
    ASSERT_EQ(plan.Run(p.d).size(), 2u);
    const Gpu::Block& second = plan.plan.blocks[1];
    EXPECT_EQ(second.ordinal, 1u);
    EXPECT_EQ(second.firstDraw, 128u);
    EXPECT_EQ(plan.plan.blocks[0].end, second.start);
    // The block starts at the draw packet itself, after the register write that belongs to it.
    // That write must therefore already be in the snapshot, or the replay would draw with the
    // value 127 of the draw before.
    EXPECT_EQ(p.d[second.start.dword], Type3(0x2D, 2));
    // User data of the vertex stage is register 0x4C, element 4 of the snapshot's vertex part.
    EXPECT_EQ(plan.plan.snapshots[1].vertexSh[4], 128u);
    // One past the only segment, the same end that was given to the walk.
    EXPECT_EQ(second.end, (Gpu::StreamPosition{1, 0}));
}

TEST(ParallelWalk, CostsOfTheNextFrameComeFromParallelBlocksOnly) {
    std::vector<Gpu::Block> blocks(4);
    blocks[0] = {.draws = 10, .firstDraw = 0, .recordMicros = 50};
    blocks[1] = {.draws = 2, .serial = true, .recordMicros = 900};
    // A block without draws has no cost per draw: it gets no table entry, and its 7 us are left
    // out of the frame's cost too.
    blocks[2] = {.draws = 0, .firstDraw = 10, .recordMicros = 7};
    blocks[3] = {.draws = 5, .firstDraw = 10, .recordMicros = 20};
    Gpu::FrameCosts costs{{{0, 99.0}}, 3.0};
    // The old table and cost are replaced, not blended. What remains is 50 / 10 = 5 us from draw 0
    // and 20 / 5 = 4 us from draw 10, with a frame cost of 50 + 20 = 70; the serial 900 us do not
    // count.
    Gpu::UpdateCosts(costs, blocks);
    ASSERT_EQ(costs.table.size(), 2u);
    EXPECT_EQ(costs.table[0].firstDraw, 0u);
    EXPECT_DOUBLE_EQ(costs.table[0].microsPerDraw, 5.0);
    EXPECT_EQ(costs.table[1].firstDraw, 10u);
    EXPECT_DOUBLE_EQ(costs.table[1].microsPerDraw, 4.0);
    EXPECT_DOUBLE_EQ(costs.previousFrameCost, 70.0);
    // A quarter of the frame per seat, but never under half a millisecond; 64 draws before any.
    EXPECT_DOUBLE_EQ(Gpu::BlockTarget(costs, 2), 500.0);
    EXPECT_DOUBLE_EQ(Gpu::BlockTarget({{}, 8000.0}, 2), 1000.0);
    EXPECT_DOUBLE_EQ(Gpu::BlockTarget({}, 2), 64.0);
}

TEST(ParallelWalk, LinearTargetNeedsEveryCondition) {
    // The first row meets every condition and each later one breaks a single condition, so no
    // condition can be dropped unnoticed.
    struct Case {
        const char* name;
        u32 mode, base, format, mask, tile;
        bool linear;
    } cases[] = {
        {"linear target", 1, 0x4000, 1, 0xF, 8, true},
        {"tiled target", 1, 0x4000, 1, 0xF, 14, false},
        {"no base", 1, 0, 1, 0xF, 8, false},
        {"no export format", 1, 0x4000, 0, 0xF, 8, false},
        {"masked off", 1, 0x4000, 1, 0, 8, false},
        {"colour writes off", 0, 0x4000, 1, 0xF, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::Registers r;
        r.context[kColorControl] = c.mode << 4;
        r.context[kColourBase] = c.base;
        r.context[kColFormat] = c.format;
        r.context[kTargetMask] = c.mask;
        r.context[kColourAttrib] = c.tile;
        EXPECT_EQ(Gpu::DrawsToLinearTarget(r), c.linear);
    }
}

// A block that ends between a depth target's set-up and its tag reads the tag as the whole walk
// does, so its draws see the same target size.
TEST(ParallelWalk, ABlockReadsATagPastItsEnd) {
    Pm4 p;
    p.Context(0x10, {1, 2, 3, 4, 5, 6, 7}).Draw().Nop(8);
    p.Raw({Gpu::kTagNop, 0x02D00500});
    // Guards the positions used below: 9 dwords of set-up, 3 of the draw, 9 of the NOP, then the
    // two of the tag at 21 and 22.
    ASSERT_EQ(p.d.size(), 23u);
    const Gpu::Segment s{p.d.data(), p.d.size()};
    struct Nothing : Gpu::PacketSink {
        void ExecutePacket(u32, const u32*, u64, u64, u64) override {}
    } sink;
    Gpu::Registers r;
    // The walk ends at dword 9, right before the draw, while the tag lies 12 dwords further on. It
    // still has to reach depthTag, although nothing after the end is executed.
    Gpu::WalkStream(r, {&s, 1}, {}, {0, 9}, true, sink);
    EXPECT_EQ(r.depthTag, 0x02D00500u);
}

// 300 draws whose state changes at every draw, with target changes, a dispatch, a predicated
// draw and a draw the skip test rejects: every draw is recorded once, from the registers the
// serial walk gives it, and the GPU thread ends with the serial walk's registers.
TEST(ParallelWalk, SeatsRecordWhatTheSerialWalkRecords) {
    Pm4 p;
    p.Raw({Type3(0x26, 2), 0x1000, 0});
    for (u32 i = 0; i < 300; ++i) {
        if (i % 37 == 0) {
            p.Context(kColourBase, {0x200 + i});
        }
        // Both a hashed shader register and one of 50 context registers change at every draw, so a
        // snapshot that is off by one draw gives another hash.
        p.Sh(0x4C, {i, i * 3}).Context(0x100 + i % 50, {i});
        if (i == 120) {
            p.Dispatch();
        }
        if (i == 200) {
            p.Predication(true).Draw().Predication(false);
        }
        if (i == 250) {
            // The mark is put back to 0 right after this draw, so the skip test rejects this one
            // and no other.
            p.Sh(0x4A, {0xDEAD}).Draw().Sh(0x4A, {0});
        }
        p.Raw({Type3(0x2F, 1), i % 4 + 1});
        p.Draw();
    }
    const Gpu::Segment segment{p.d.data(), p.d.size()};

    Gpu::RendererSwitches switches;
    Gpu::Reports reports{switches};
    std::atomic<u64> skipped{0};
    LoggingPath serialPath;
    Gpu::Registers serialRegs;
    {
        Gpu::CpuRead read;
        // LoggingPath reads the thread's registers, so the reference walk has to run on them and
        // not on a local copy. The result is saved afterwards, because the parallel run starts
        // over on the same object.
        Gpu::ThreadRegisters() = serialRegs;
        Gpu::PacketRouter router(Gpu::ThreadRegisters(), serialPath, reports, read, true, skipped);
        Gpu::WalkStream(Gpu::ThreadRegisters(), {&segment, 1}, {}, {1, 0}, true, router);
        serialRegs = Gpu::ThreadRegisters();
    }
    DrawLog expected = serialPath.log;
    // The rejected draw.
    const auto rejected = std::find_if(expected.begin(), expected.end(), [&](const auto& e) {
        // A draw's position is that of its header, and the dword before it is the last value of
        // the preceding packet, here 0xDEAD. The serial walk has no skip test and logs this draw,
        // so it has to be removed from what the seats should give.
        return p.d[e.first.second + 0] == Type3(0x2D, 2) && p.d[e.first.second - 1] == 0xDEAD;
    });
    ASSERT_NE(rejected, expected.end());
    expected.erase(rejected);

    Gpu::RecorderPool pool;
    // Three threads and the calling thread make up the four seats that the recorder has paths for.
    pool.StartRecorderThreads(3);
    LoggingRecorder recorder(4);
    recorder.skipMark = 0xDEAD;
    Gpu::ParallelPlan plan;
    Gpu::FrameCosts costs;
    std::vector<Gpu::SeatStatistics> statistics;
    Gpu::Registers& regs = Gpu::ThreadRegisters();
    // The reference walk left its final state here; without the reset the blocks would be planned
    // from that.
    regs = Gpu::Registers();
    Gpu::CpuRead read;
    // The reference walk was given the same counter, so it is cleared to count the parallel run
    // alone.
    skipped = 0;
    // regs has to be the thread's own registers, because the recorder's skip test reads them
    // through ThreadRegisters during planning.
    Gpu::ParallelFrame frame{regs, {&segment, 1}, read, true, reports, skipped, pool, plan, costs, &statistics};
    Gpu::PlanAndRecord(frame, recorder);
    // With the recorder threads stopped, the seats' logs can be read without a lock.
    pool.StopRecorderThreads();

    EXPECT_TRUE(recorder.joined);
    EXPECT_TRUE(recorder.tiled);
    EXPECT_EQ(skipped.load(), 1u);
    EXPECT_EQ(recorder.Everything(), expected);
    EXPECT_EQ(recorder.serial.log.size(), 1u); // the dispatch
    Gpu::RegisterSnapshot a;
    Gpu::RegisterSnapshot b;
    Gpu::TakeSnapshot(serialRegs, a);
    Gpu::TakeSnapshot(regs, b);
    // Whole snapshots are compared, which covers registers that the hash of the draws leaves out.
    EXPECT_EQ(a.bytes, b.bytes);
    u64 blocks = 0;
    for (const Gpu::SeatStatistics& s : statistics) {
        blocks += s.blocks;
    }
    // The seats replay every block but the serial one of the dispatch, which the GPU thread
    // records while planning.
    EXPECT_EQ(blocks, plan.blocks.size() - 1);
    EXPECT_FALSE(costs.table.empty());
    EXPECT_GT(costs.previousFrameCost, 0.0);
}

TEST(ParallelJoin, ChoosesTheBarrierEachBlockNeeds) {
    using B = Gpu::JoinBarrier;
    auto block = [](std::function<void(Gpu::Block&)> f) {
        Gpu::Block b;
        f(b);
        return b;
    };
    auto writes = [&](std::vector<u64> w) { return block([w](Gpu::Block& b) { b.hazards.pendingWrites = w; }); };
    // The elements not given are zero, so the two passes differ in their second element only.
    const std::array<u64, 9> passA{11, 12}, passB{11, 13};
    struct Case {
        const char* name;
        // The blocks go to the join in stream order, and a block's step depends on those before
        // it. After a write, a pixel read takes PixelAndCompute, yet a later vertex read still
        // needs Complete, and only then is a second vertex read free. A leading barrier is asked
        // for by the first block too, but with no work before it the answer is None.
        std::vector<Gpu::Block> blocks;
        // One step for each block: the barrier ahead of it and whether that is by region, which is
        // false when left out.
        std::vector<Gpu::JoinStep> steps;
    } cases[] = {
        {"independent blocks",
         {writes({1}), writes({2})},
         {{B::None}, {B::None}}},
        {"a read of an earlier block's write",
         {writes({1}), block([](Gpu::Block& b) { b.hazards.usesBeforeFirstBarrier = {1}; })},
         {{B::None}, {B::PixelAndCompute}}},
        {"a vertex read of an earlier write, also after a pixel-and-compute cover",
         {writes({1}), block([](Gpu::Block& b) { b.hazards.usesBeforeFirstBarrier = {1}; }),
          block([](Gpu::Block& b) { b.hazards.vertexUsesBeforeCompleteBarrier = {1}; }),
          block([](Gpu::Block& b) { b.hazards.vertexUsesBeforeCompleteBarrier = {1}; })},
         {{B::None}, {B::PixelAndCompute}, {B::Complete}, {B::None}}},
        {"a barrier inside a block covers the batch for pixel reads only",
         {writes({1}), block([](Gpu::Block& b) { b.hazards.barrierSeen = true; }),
          block([](Gpu::Block& b) { b.hazards.usesBeforeFirstBarrier = {1}; }),
          block([](Gpu::Block& b) { b.hazards.vertexUsesBeforeCompleteBarrier = {1}; })},
         {{B::None}, {B::None}, {B::None}, {B::Complete}}},
        {"a leading barrier only after work",
         {block([](Gpu::Block& b) { b.hazards.wantsLeadingBarrier = true; }),
          block([](Gpu::Block& b) { b.hazards.touched = {4}; }),
          block([](Gpu::Block& b) { b.hazards.wantsLeadingBarrier = true; })},
         {{B::None}, {B::None}, {B::PixelAndCompute}}},
        {"write after read, which wins over write after write",
         {block([](Gpu::Block& b) {
              // Block 0 both writes and touches 7, so the first write after it could count as
              // either hazard. The third block then gets WriteAfterWrite: the barrier before the
              // second settled the earlier read but not the earlier write.
              b.hazards.pendingWrites = {7};
              b.hazards.touched = {7};
          }),
          block([](Gpu::Block& b) { b.hazards.writesBeforeFirstBarrier = {7}; }),
          block([](Gpu::Block& b) { b.hazards.writesBeforeFirstBarrier = {7}; })},
         {{B::None}, {B::WriteAfterRead}, {B::WriteAfterWrite}}},
        {"write after write into the pass the last block left open",
         {block([&](Gpu::Block& b) {
              b.hazards.pendingWrites = {7};
              b.endedInPass = true;
              b.openPass = passA;
          }),
          block([&](Gpu::Block& b) {
              // The block's first pass equals the one left open before it, so the barrier is
              // expected to be by region.
              b.hazards.writesBeforeFirstBarrier = {7};
              b.firstPassBegun = true;
              b.firstPass = passA;
          })},
         {{B::None}, {B::WriteAfterWrite, true}}},
        {"write after write into another pass, or after a serial block",
         {block([&](Gpu::Block& b) {
              b.hazards.pendingWrites = {7};
              b.endedInPass = true;
              b.openPass = passA;
          }),
          block([&](Gpu::Block& b) {
              // The same hazard, but passB is not the pass left open, so the barrier covers more
              // than a region.
              b.hazards.writesBeforeFirstBarrier = {7};
              b.firstPassBegun = true;
              b.firstPass = passB;
          }),
          block([&](Gpu::Block& b) {
              // The serial block leaves no pass open. The next block begins with passA, as the
              // first block ended, but that no longer counts and byRegion stays false.
              b.serial = true;
              b.hazards.pendingWrites = {8};
          }),
          block([&](Gpu::Block& b) {
              b.hazards.writesBeforeFirstBarrier = {8};
              b.firstPassBegun = true;
              b.firstPass = passA;
          })},
         {{B::None}, {B::WriteAfterWrite, false}, {B::None}, {B::WriteAfterWrite, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::JoinHazards join;
        // Both lists are indexed together below, so a case with a missing step stops here and does
        // not read past the end.
        ASSERT_EQ(c.blocks.size(), c.steps.size());
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            // Next updates the join's state, so it is called exactly once for each block and in
            // order; the new JoinHazards above keeps the cases apart.
            const Gpu::JoinStep step = join.Next(c.blocks[i]);
            EXPECT_EQ(step.barrier, c.steps[i].barrier) << "block " << i;
            EXPECT_EQ(step.byRegion, c.steps[i].byRegion) << "block " << i;
        }
    }
}

} // namespace
