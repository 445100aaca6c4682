// The predication queries of a frame recorded on seats: the planning walk copies only results the
// seats will certainly have ended by the copying block's start, a seat's predicated draw reads
// a result only once a block at or before its own copied it, and a query a seat still holds
// pending at its block's end is begun and ended there.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/vulkan/frame/queries.h"

namespace {

constexpr u32 kAddress = 0x10000;
constexpr u32 kFirst = Gpu::kCpuRegionQueries;

struct Recorded {
    std::vector<std::string> calls;
    // The calls so far, one line; forgotten after.
    std::string Take() {
        std::string all;
        for (const std::string& call : calls) {
            all += (all.empty() ? "" : " ") + call;
        }
        calls.clear();
        return all;
    }
};

// A frame's queries over stand-in calls that note what is recorded.
struct Queries {
    explicit Queries(Recorded& log) {
        env.calls.endQuery = [&log](VkCommandBuffer, VkQueryPool, u32 n) {
            log.calls.push_back("end " + std::to_string(n));
        };
        env.calls.pipelineBarrier = [&log](VkCommandBuffer, const VkDependencyInfo&) { log.calls.push_back("barrier"); };
        thread.env = &env;
        q.calls.beginQuery = [&log](VkCommandBuffer, VkQueryPool, u32 n, VkQueryControlFlags) {
            log.calls.push_back("begin " + std::to_string(n));
        };
        q.calls.copyResults = [&log](VkCommandBuffer, VkQueryPool, u32 first, u32 count, VkBuffer, u64) {
            log.calls.push_back("copy " + std::to_string(first) + "+" + std::to_string(count));
        };
        q.StartFrame(&addresses, 0);
        q.pool = reinterpret_cast<VkQueryPool>(u64{1});
        q.predicationBuffer = reinterpret_cast<VkBuffer>(u64{2});
    }
    Gpu::BarrierEnv env;
    Gpu::RecordingThread thread;
    Gpu::Registers regs;
    std::vector<u64> addresses;
    Gpu::FrameQueries q;
};

TEST(SeatQueries, ThePlanningCopiesOnlyQueriesTheSeatsWillHaveEnded) {
    struct Case {
        const char* name;
        const char* steps; // b begin, e end, d a seat's draw, c the block ends
        bool copied;
        s32 endPending; // what the last block end asks the seat to begin and end
    } cases[] = {
        {"begun by a draw and ended", "bde", true, -1},
        {"ended without a draw", "be", true, -1},
        {"begun by a draw when its block ends", "bdc", true, kFirst},
        {"still pending when its block ends", "bc", false, -1},
        {"begun, not yet ended", "bd", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded log;
        Queries p(log);
        s32 endPending = -1;
        for (const char* s = c.steps; *s != 0; ++s) {
            switch (*s) {
            case 'b': p.q.PlanEvent(p.thread, p.regs, kAddress, 0); break;
            case 'e': p.q.PlanEvent(p.thread, p.regs, kAddress | 8, 0); break;
            case 'd': p.q.PlanSeatDraw(p.thread, p.regs); break;
            case 'c': endPending = p.q.PlanBlockEnd(p.thread); break;
            }
        }
        EXPECT_EQ(endPending, c.endPending);
        p.regs.predicateAddress = kAddress;
        const Gpu::QueryRange range = p.q.PlanCopy(p.thread, p.regs, 3);
        EXPECT_EQ(range.end != range.first, c.copied);
        // The planning walk records nothing itself.
        EXPECT_TRUE(log.calls.empty());
    }
}

TEST(SeatQueries, ASeatReadsAResultOnlyFromTheBlockThatCopiedItOn) {
    Recorded log;
    Queries p(log);
    p.q.PlanEvent(p.thread, p.regs, kAddress, 0);
    p.q.PlanSeatDraw(p.thread, p.regs);
    p.q.PlanEvent(p.thread, p.regs, kAddress | 8, 0);
    p.regs.predicateAddress = kAddress;
    const Gpu::QueryRange range = p.q.PlanCopy(p.thread, p.regs, 3);
    ASSERT_EQ(range.first, kFirst);
    ASSERT_EQ(range.end, kFirst + 1);

    struct Case {
        u32 block;
        bool predicated;
        const char* copies; // what the block records at its start
    } cases[] = {{2, false, ""}, {3, true, "copy 32+1 barrier"}, {5, true, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        Queries seat(log);
        seat.q.StartBlock(&p.q, c.block);
        p.q.RecordBlockCopies(seat.thread, range, c.block);
        EXPECT_EQ(log.Take(), c.copies);
        const Gpu::Predicate predicate = seat.q.PredicateOf(seat.thread, p.regs);
        EXPECT_EQ(predicate.predicated, c.predicated);
        if (c.predicated) {
            EXPECT_EQ(predicate.offset, u64{kFirst} * 4);
        }
    }

    // A later begin event gives the address another query; draws before it still read the first.
    p.q.PlanEvent(p.thread, p.regs, kAddress, 0);
    Gpu::Registers before = p.regs;
    before.queryCounter = kFirst + 1;
    Queries seat(log);
    seat.q.StartBlock(&p.q, 4);
    EXPECT_TRUE(seat.q.PredicateOf(seat.thread, before).predicated);
    EXPECT_FALSE(seat.q.PredicateOf(seat.thread, p.regs).predicated);
}

TEST(SeatQueries, AQueryStillPendingAtItsBlocksEndIsBegunAndEnded) {
    struct Case {
        s32 pending; // the seat's pending query at the block's end
        s32 asked;   // what the planning asked it to end
        const char* recorded;
    } cases[] = {{kFirst, kFirst, "begin 32 end 32"}, {kFirst, -1, ""}, {-1, kFirst, ""}, {kFirst + 1, kFirst, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pending) + " " + std::to_string(c.asked));
        Recorded log;
        Queries seat(log);
        seat.regs.pendingQuery = c.pending;
        seat.q.EndPending(seat.thread, seat.regs, c.asked);
        EXPECT_EQ(log.Take(), c.recorded);
    }
}

} // namespace
