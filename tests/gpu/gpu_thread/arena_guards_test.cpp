#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>

#include "gpu/gpu_thread/arena_guards.h"
#include "gpu/guest_memory/page_state.h"
#include "host/virtual_memory.h"
#include "support/guest_memory/guest_area.h"
#include "raised_incidents.h"

namespace {

using namespace Zeph::LiveBoom;

TEST(DiffRuns, RunsAreSeparatedByMoreThan16EqualBytes) {
    struct Case {
        const char* name;
        u64 length;
        std::vector<u64> changed;
        std::vector<Zeph::LiveBoom::Run> runs;
        u64 first, end;
    } cases[] = {
        {"nothing changed", 40, {}, {}, ~0ull, 0},
        {"16 equal bytes between: one run", 64, {3, 20}, {{3, 21}}, 3, 21},
        {"17 equal bytes between: two runs", 64, {3, 21}, {{3, 4}, {21, 22}}, 3, 22},
        {"a short last step", 13, {12}, {{12, 13}}, 12, 13},
        {"a whole step", 16, {8, 9, 10, 11, 12, 13, 14, 15}, {{8, 16}}, 8, 16},
    };
    for (const Case& c : cases) {
        std::vector<u8> a(c.length, 7), b(c.length, 7);
        for (u64 at : c.changed) {
            b[at] = 9;
        }
        DiffResult diff;
        DiffRuns(diff, a.data(), b.data(), c.length);
        EXPECT_EQ(diff.changed, c.changed.size()) << c.name;
        EXPECT_EQ(diff.runs, c.runs) << c.name;
        EXPECT_EQ(diff.first, c.first) << c.name;
        EXPECT_EQ(diff.end, c.end) << c.name;
    }
}

TEST(FillChangeIncident, CountsGuardedBytesAndKeepsFourRunPairs) {
    std::vector<u8> staged(512, 1), live(512, 1);
    for (u64 at : {10u, 100u, 200u, 300u, 400u}) {
        live[at] = 2;
    }
    DiffResult diff;
    DiffRuns(diff, staged.data(), live.data(), live.size());
    GpuReadInfo info;
    Incident incident{};
    incident.elemIdx = 0x0200; // the protection found, kept in bits 8-15
    // Bytes [0x1000 + 150, 0x1000 + 350) were guarded: the runs at 200 and 300.
    FillChangeIncident(incident, 0x1000, staged.data(), live.data(), live.size(), diff, info, 0x1000 + 150, 0x1000 + 350, 0);
    EXPECT_EQ(incident.aux0, 5u);
    EXPECT_EQ(incident.aux1, 5u);
    EXPECT_EQ(incident.stackCount, 8u);
    EXPECT_EQ(incident.stackRaw[6], 300u);
    EXPECT_EQ(incident.stackRaw[7], 1u);
    EXPECT_EQ(incident.val0, 2.0f);
    EXPECT_EQ(incident.val1, 3.0f);
    EXPECT_EQ(incident.addr, 0x1000u + 10);
    EXPECT_EQ(incident.endAddr, 0x1000u + 401);
    EXPECT_EQ(incident.elemIdx, 0x0200u | 1 | 2 | 0x80);
    // The dwords hold staged and live bytes from the first change rounded down to 4.
    EXPECT_EQ(reinterpret_cast<const u8*>(incident.dwords)[2], 1);
    EXPECT_EQ(reinterpret_cast<const u8*>(&incident.dwords[8])[2], 2);
}

constexpr u64 kPage = 4096;
constexpr u64 kArena = 0x3B0000000;

unsigned HostAccess(u64 addr) {
    for (const Host::MappedRange& r : Host::ReadProcessMappings()) {
        if (r.start <= addr && addr < r.end) {
            return r.access;
        }
    }
    return ~0u;
}

class ArenaGuards : public ::testing::Test {
protected:
    void SetUp() override {
        ReleaseGuards();
        ModeWord.store(kOn | kGuards);
        std::memset(area.ptr(), 0, area.size());
        seen = ProcessModel().Desc().incidents.load();
    }
    void TearDown() override {
        ReleaseGuards();
        ModeWord.store(0);
    }
    // The incidents raised since the test began.
    std::vector<Incident> Raised() {
        return TestSupport::RaisedSince(seen);
    }
    void Guard(u64 submission, u64 begin, u64 end) {
        const GuardRange range{begin, end};
        RegisterGuards(submission, {&range, 1});
    }

    TestSupport::GuestArea area{kArena, 4 * kPage};
    u64 seen = 0;
};

TEST_F(ArenaGuards, AWriteFaultsOnceIsParkedAndRaisedAtTheCheck) {
    const u64 p = area.addr();
    Guard(7, p + 100, p + 3 * kPage - 100);
    EXPECT_EQ(HostAccess(p), Host::kAccessRead | Host::kAccessWrite) << "the partial first page stays writable";
    EXPECT_EQ(HostAccess(p + kPage), Host::kAccessRead) << "the one whole page is protected";
    EXPECT_EQ(HostAccess(p + 2 * kPage), Host::kAccessRead | Host::kAccessWrite);
    EXPECT_EQ(ProcessModel().Desc().guardsArmed.load(), 1u);

    volatile u8* bytes = area.ptr();
    bytes[kPage + 40] = 1; // faults, parked
    bytes[kPage + 41] = 2; // the pages are open now: no second fault
    bytes[200] = 3;        // the partial first page changed too, but the guard already faulted
    EXPECT_EQ(Testing::ParkedFaultsForTest(), 1u);
    EXPECT_TRUE(Raised().empty());

    CheckSubmitGuards(6); // an earlier submission's check leaves it waiting
    EXPECT_EQ(Testing::RegisteredGuardsForTest(), 1u);
    CheckSubmitGuards(7);
    EXPECT_EQ(Testing::RegisteredGuardsForTest(), 0u);
    const std::vector<Incident> raised = Raised();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].reasonMask, 0x10u);
    EXPECT_EQ(raised[0].frame, 7u);
    EXPECT_EQ(raised[0].addr, p + kPage + 40);
    EXPECT_EQ(raised[0].aux0, kPage + 40 - 100);
    EXPECT_EQ(raised[0].endAddr, p + 3 * kPage - 100);
    EXPECT_EQ(raised[0].elemIdx & 0x80, 0x80u);
    EXPECT_NE(std::strstr(raised[0].note, "cpu write into submitted arena +0xfc4"), nullptr) << raised[0].note;
    EXPECT_EQ(HostAccess(p + kPage), Host::kAccessRead | Host::kAccessWrite);
}

// A fault parked while Guards was applied is raised by the first check that runs with it again.
TEST_F(ArenaGuards, AParkedFaultWaitsWhileGuardsAreOff) {
    const u64 p = area.addr();
    Guard(4, p, p + 2 * kPage);
    area.ptr()[40] = 1;
    ASSERT_EQ(Testing::ParkedFaultsForTest(), 1u);
    ModeWord.store(kOn);
    CheckSubmitGuards(4);
    EXPECT_TRUE(Raised().empty());
    EXPECT_EQ(Testing::ParkedFaultsForTest(), 1u);
    ModeWord.store(kOn | kGuards);
    CheckSubmitGuards(4);
    const std::vector<Incident> raised = Raised();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].reasonMask, 0x10u);
    EXPECT_EQ(raised[0].addr, p + 40);
}

TEST_F(ArenaGuards, ChangesWithoutAFaultArePostWrites) {
    const u64 p = area.addr();
    struct Case {
        const char* name;
        u64 begin, end, write;
        u32 flagsSet, flagsClear;
    } cases[] = {
        // Only the partial first page changed: nothing inside the protected pages.
        {"partial edge page", p + 100, p + 3 * kPage - 100, p + 200, 0x02 | 0x80, 0x01 | 0x20},
        // Smaller than a page: never protected, compared by hash.
        {"under one page", p + 100, p + 900, p + 300, 0x20 | 0x02 | 0x80, 0x01},
    };
    for (const Case& c : cases) {
        Guard(1, c.begin, c.end);
        *reinterpret_cast<volatile u8*>(c.write) = 0xEE;
        CheckSubmitGuards(1);
        const std::vector<Incident> raised = Raised();
        ASSERT_EQ(raised.size(), 1u) << c.name;
        EXPECT_EQ(raised[0].reasonMask, 0x20u) << c.name;
        EXPECT_EQ(raised[0].val0, 0.0f) << c.name;
        EXPECT_EQ(raised[0].val1, 1.0f) << c.name;
        EXPECT_EQ(raised[0].addr, c.write) << c.name;
        EXPECT_EQ(raised[0].elemIdx & c.flagsSet, c.flagsSet) << c.name;
        EXPECT_EQ(raised[0].elemIdx & c.flagsClear, 0u) << c.name;
        EXPECT_NE(std::strstr(raised[0].note, "1 B/1 runs after Submit (0 guarded, 1 edge); GPU reads unknown"), nullptr)
            << raised[0].note;
        std::memset(area.ptr(), 0, area.size());
    }
    // Unchanged: nothing raised.
    Guard(2, p, p + 2 * kPage);
    CheckSubmitGuards(2);
    EXPECT_TRUE(Raised().empty());
}

TEST_F(ArenaGuards, AFlipReleasesTheGuardsOverTheArenasItResetsAndRaisesThem) {
    const u64 p = area.addr();
    Guard(5, p, p + 2 * kPage);
    Guard(6, p + 2 * kPage, p + 2 * kPage + 512); // past the arena's end
    const u64 descriptor = p + 3 * kPage;
    const u64 range[2] = {p, p + 2 * kPage};
    std::memcpy(area.ptr() + 3 * kPage + 8, range, sizeof(range));

    ModeWord.store(kOn);
    ReleaseGuardsOnFlip(descriptor, 0);
    ModeWord.store(kOn | kGuards);
    ReleaseGuardsOnFlip(0x7000, 0); // an unreadable descriptor names no arena
    EXPECT_EQ(Testing::RegisteredGuardsForTest(), 2u) << "without Guards applied, or without a readable arena";

    ReleaseGuardsOnFlip(descriptor, 0);
    EXPECT_EQ(Testing::RegisteredGuardsForTest(), 1u);
    EXPECT_EQ(HostAccess(p), Host::kAccessRead | Host::kAccessWrite);
    const std::vector<Incident> raised = Raised();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].reasonMask, 0x40u);
    EXPECT_EQ(raised[0].drawIdx, 0xFFFFFFFFu);
    EXPECT_EQ(raised[0].frame, 5u);
    EXPECT_EQ(raised[0].addr, p);
    EXPECT_EQ(raised[0].endAddr, p + 2 * kPage);
    EXPECT_EQ(raised[0].aux0, 2 * kPage);
    EXPECT_STREQ(raised[0].note, "FlipArenas resetting frame 5 arena before AfterStage");
}

// An applied configuration keeps the guards only while it holds both On and Guards.
TEST_F(ArenaGuards, AnApplyWithoutOnOrGuardsGivesThePagesBack) {
    StartGuards();
    const auto apply = ProcessModel().applyHook.load();
    ASSERT_NE(apply, nullptr);
    const u64 p = area.addr();
    for (const u32 applied : {u32{kGuards}, u32{kOn}, u32{kOn | kGuards}}) {
        Guard(3, p, p + 2 * kPage);
        apply(kApply, applied);
        const u32 kept = applied == (kOn | kGuards) ? 1u : 0u;
        EXPECT_EQ(Testing::ArmedGuardsForTest(), kept) << applied;
        EXPECT_EQ(HostAccess(p), kept != 0 ? Host::kAccessRead : Host::kAccessRead | Host::kAccessWrite) << applied;
        ReleaseGuards();
    }
}

// Each check stages the range's bytes, and the next registration of an unchanged range takes them
// as its copy; a change made in between, even where only the hash sees it, is copied afresh.
// Either way a later change is diffed against the bytes as they were at registration.
TEST_F(ArenaGuards, AStagedCopyStandsInOnlyForAnUnchangedRange) {
    const u64 p = area.addr();
    const u64 begin = p + 100, end = p + 4 * kPage - 100; // protected: pages 1 and 2
    volatile u8* bytes = area.ptr();
    Guard(1, begin, end);
    CheckSubmitGuards(1);
    ASSERT_TRUE(Raised().empty());
    struct Step {
        const char* name;
        u64 between; // changed between the check and the registration; 0: none
        u64 after;   // changed after the registration, outside the protected pages
    } steps[] = {
        {"unchanged", 0, p + 200},
        {"unchanged twice", 0, 0},
        {"unchanged after a quiet check", 0, p + 300},
        {"changed only in the middle", p + 2 * kPage + 8, p + 3 * kPage + 200},
    };
    u64 submission = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ++submission;
        if (step.between != 0) {
            bytes[step.between - p] = 0x55;
        }
        Guard(submission, begin, end);
        if (step.after != 0) {
            bytes[step.after - p] = 0xEE;
        }
        CheckSubmitGuards(submission);
        const std::vector<Incident> raised = Raised();
        if (step.after == 0) {
            EXPECT_TRUE(raised.empty());
            continue;
        }
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].reasonMask, 0x20u);
        EXPECT_EQ(raised[0].aux0, 1u) << "one changed byte";
        EXPECT_EQ(raised[0].aux1, 1u) << "one run";
        EXPECT_EQ(raised[0].addr, step.after);
        // The dwords start at the change rounded down to 4: staged bytes, then live ones.
        const u8* staged = reinterpret_cast<const u8*>(raised[0].dwords);
        const u8* live = reinterpret_cast<const u8*>(&raised[0].dwords[8]);
        const u64 offset = (step.after - begin) & 3;
        EXPECT_EQ(staged[offset], 0) << "the bytes at registration";
        EXPECT_EQ(live[offset], 0xEE);
    }
}

TEST_F(ArenaGuards, ARestoreKeepsThePageTrackersWriteGuard) {
    const u64 p = area.addr();
    const u64 tracked = (p + 2 * kPage) >> Zeph::GuestMemory::kPageShift;
    // The tracker holds a clean copy of the last page: write-protected, state guarded.
    Zeph::GuestMemory::PageState[tracked].store(Zeph::GuestMemory::kGuarded);
    ASSERT_EQ(Host::ProtectRange(p + 2 * kPage, kPage, Host::kAccessRead), 0);
    Guard(3, p + kPage, p + 3 * kPage);
    CheckSubmitGuards(3);
    EXPECT_EQ(HostAccess(p + kPage), Host::kAccessRead | Host::kAccessWrite);
    EXPECT_EQ(HostAccess(p + 2 * kPage), Host::kAccessRead) << "the tracker would miss the next write";
    Zeph::GuestMemory::PageState[tracked].store(Zeph::GuestMemory::kUntracked);
    Host::ProtectRange(p + 2 * kPage, kPage, Host::kAccessRead | Host::kAccessWrite);
}

} // namespace
