#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "gpu/gpu_thread/cpu_packets.h"
#include "gpu/gpu_thread/label_counter.h"
#include "host/clock.h"
#include "host/futex.h"

namespace GpuThreadTest {
namespace {

using namespace Zeph::GpuThread;

using CommandBuffer = std::pair<const u32*, u32>;

constexpr u64 kBase = 0x340000000;
constexpr u64 kCode = kBase;           // command buffers
constexpr u64 kCode2 = kBase + 0x8000; // a second buffer
constexpr u64 kData = kBase + 0x10000; // values the packets write

class CpuPackets : public ::testing::Test {
protected:
    void SetUp() override {
        GuestMemory();
        SetWaitBoundMs(kDefaultWaitBoundMs);
    }
    void TearDown() override { SetWaitBoundMs(kDefaultWaitBoundMs); }

    // Walks one submission of the given buffers.
    static PacketWalk Walk(std::vector<CommandBuffer> buffers, std::vector<DeferredLabel>* queue = nullptr,
                           u64 frame_sync = 0) {
        PacketWalk walk;
        walk.queue = queue;
        walk.frame_sync = frame_sync;
        WalkSubmission(buffers, walk);
        return walk;
    }
    static PacketWalk Walk(const Stream& s, std::vector<DeferredLabel>* queue = nullptr, u64 frame_sync = 0) {
        return Walk({{s.Place(kCode), s.size()}}, queue, frame_sync);
    }

    GuestArea area{kBase, 0x40000};
};

TEST_F(CpuPackets, WritesFillsCopiesAndStores) {
    std::memset(area.words(0x10000), 0xAB, 0x100);
    area.words(0x10080)[0] = 0x11111111;
    area.words(0x10080)[1] = 0x22222222;
    Stream s;
    s.WriteData(kData, {1, 2, 3})
        .WriteData(kData + 0x40, {7}, 1)       // register destination: ignored
        .WriteData(kData + 0x44, {8}, 5, true) // one address: ignored
        .DmaFill(kData + 0x10, 0xCAFEF00D, 6)  // one dword, the remainder not written
        .DmaFill(kData + 0x20, 0x12345678, 3)  // nothing
        .DmaCopy(kData + 0x30, kData + 0x80, 8)
        .Eos(kData + 0x50, 0x5050)
        .Eos(kData + 0x54, 0x5454, 1) // other commands are ignored
        .Raw({0x80000000})            // type-2 filler
        .Nop(3);
    const u32 before = LabelCounter.load();
    const PacketWalk walk = Walk(s);
    EXPECT_EQ(walk.fault, "");
    EXPECT_EQ(area.word(0x10000), 1u);
    EXPECT_EQ(area.word(0x10004), 2u);
    EXPECT_EQ(area.word(0x10008), 3u);
    EXPECT_EQ(area.word(0x10040), 0xABABABABu);
    EXPECT_EQ(area.word(0x10044), 0xABABABABu);
    EXPECT_EQ(area.word(0x10010), 0xCAFEF00Du);
    EXPECT_EQ(area.word(0x10014), 0xABABABABu);
    EXPECT_EQ(area.word(0x10020), 0xABABABABu);
    EXPECT_EQ(area.qword(0x10030), 0x2222222211111111u);
    EXPECT_EQ(area.word(0x10050), 0x5050u);
    EXPECT_EQ(area.word(0x10054), 0xABABABABu);
    // One bump per WRITE_DATA and per stored EOS; fills and copies bump nothing.
    EXPECT_EQ(LabelCounter.load() - before, 2u);
}

// A WRITE_DATA without data dwords copies nothing but counts as a write, and the walk goes on;
// one whose destination is refused stays ignored whatever its length.
TEST_F(CpuPackets, WriteDataWithoutDataCopiesNothingAndStillCounts) {
    struct Case {
        const char* name;
        std::vector<u32> packet;
        u32 bumps;
    } cases[] = {
        {"control only", {Type3(0x37, 1), 5u << 8}, 1},
        {"control and address low", {Type3(0x37, 2), 2u << 8, u32(kData)}, 1},
        {"control and address", {Type3(0x37, 3), 5u << 8, u32(kData), u32(kData >> 32)}, 1},
        {"address outside guest memory", {Type3(0x37, 3), 5u << 8, 0x1000, 0}, 1},
        {"register destination", {Type3(0x37, 1), 1u << 8}, 0},
        {"one address", {Type3(0x37, 3), (5u << 8) | (1u << 16), u32(kData), u32(kData >> 32)}, 0},
    };
    for (const Case& c : cases) {
        std::memset(area.words(0x10000), 0xAB, 0x10);
        Stream s;
        s.d = c.packet;
        s.WriteData(kData + 0x8, {0x5A});
        const u32 before = LabelCounter.load();
        const PacketWalk walk = Walk(s);
        EXPECT_EQ(walk.fault, "") << c.name;
        EXPECT_EQ(area.word(0x10000), 0xABABABABu) << c.name << ": something was copied";
        EXPECT_EQ(area.word(0x10008), 0x5Au) << c.name << ": the next packet did not run";
        EXPECT_EQ(LabelCounter.load() - before, c.bumps + 1) << c.name;
    }
}

TEST_F(CpuPackets, LabelsAtOnceOrHeldForTheFrame) {
    std::memset(area.words(0x10000), 0, 0x200);
    constexpr u64 kSync = kData + 0x100;
    std::vector<DeferredLabel> queue;
    Stream s;
    s.Eop(kData, 1, 0, 0x1111111122222222)       // plain fence: held
        .Eop(kData + 0x08, 2, 0, 0x3333333344444444) // held
        .Eop(kSync + 0xD0, 1, 0, 0x55)           // the frame-sync words: at once
        .Eop(kSync, 2, 0, 0x66)
        .ReleaseMem(kData + 0x10, 3, 0, 0)       // time stamp: at once
        .Eop(kData + 0x20, 7, 0, 0x77)           // stores nothing, held
        .ReleaseMem(kData + 0x28, 2, 0, 0x88);   // held
    const s64 t0 = Host::SteadyNanos();
    const u32 before = LabelCounter.load();
    const PacketWalk walk = Walk(s, &queue, kSync);
    EXPECT_EQ(walk.fault, "");
    EXPECT_EQ(LabelCounter.load() - before, 3u);
    EXPECT_EQ(area.word(0x10000), 0u);
    EXPECT_EQ(area.word(0x101D0), 0x55u);
    EXPECT_EQ(area.qword(0x10100), 0x66u);
    const u64 stamp = area.qword(0x10010);
    EXPECT_GE(stamp, static_cast<u64>(t0));
    EXPECT_LE(stamp, static_cast<u64>(Host::SteadyNanos()));
    ASSERT_EQ(queue.size(), 4u);

    ApplyDeferredLabels(queue);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(LabelCounter.load() - before, 7u) << "one bump per held label";
    EXPECT_EQ(area.qword(0x10000), 0x22222222u) << "selector 1 stores the low 32 bits only";
    EXPECT_EQ(area.qword(0x10008), 0x3333333344444444u);
    EXPECT_EQ(area.qword(0x10020), 0u);
    EXPECT_EQ(area.qword(0x10028), 0x88u);

    // Without a queue (no renderer) every label is written at once.
    const PacketWalk now = Walk(Stream{}.Eop(kData + 0x30, 2, 0, 0x99));
    EXPECT_EQ(area.qword(0x10030), 0x99u);
    EXPECT_EQ(now.fault, "");
}

TEST_F(CpuPackets, AWaitOnAHeldLabelWritesItFirst) {
    std::memset(area.words(0x10000), 0, 0x100);
    std::vector<DeferredLabel> queue;
    Stream s;
    s.Eop(kData + 0x00, 1, 0, 5).Eop(kData + 0x08, 2, 0, 6).Eop(kData + 0x14, 2, 0, 9ull << 32) // its 8 bytes reach 0x18
        .Wait(kData + 0x18, 3, 9, 0xFFFFFFFF);
    // Only the label covering the polled dword goes early, and the wait finds its value.
    area.words(0x10018)[0] = 0;
    const PacketWalk walk = Walk(s, &queue);
    EXPECT_EQ(walk.fault, "");
    EXPECT_TRUE(walk.waits_given_up.empty()) << walk.waits_given_up[0];
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].value, 5u);
    EXPECT_EQ(queue[1].value, 6u);
}

TEST_F(CpuPackets, WaitsThatNeverBlock) {
    area.words(0x10000)[0] = 1;
    // With the default 5 s bound any blocking would show as a wait given up.
    Stream s;
    s.Wait(kData, 0, 2)           // always
        .Wait(kData, 7, 2)        // never waits either
        .Wait(kData, 3, 2, ~0u, false) // a register wait
        .Wait(kData, 3, 1)        // already true
        .Wait(kData, 1, 2)        // 1 < 2
        .Wait(kData, 5, 1)        // 1 >= 1
        .Wait(kData, 4, 0x10, 0xF); // (1 & 0xF) != 0x10
    const PacketWalk walk = Walk(s);
    EXPECT_EQ(walk.fault, "");
    EXPECT_TRUE(walk.waits_given_up.empty());
}

TEST_F(CpuPackets, AWaitEndsWhenTheGameWritesTheValue) {
    area.words(0x10000)[0] = 0;
    std::thread game([this] {
        const s64 deadline = Host::SteadyNanos() + 120'000'000'000;
        while (WaitedAddress.load() != kData && Host::SteadyNanos() < deadline) {
            std::this_thread::yield();
        }
        reinterpret_cast<std::atomic<u32>*>(area.words(0x10000))->store(42);
        Host::WakeByAddressAll(area.words(0x10000));
    });
    SetWaitBoundMs(30'000);
    const PacketWalk walk = Walk(Stream{}.Wait(kData, 3, 42).WriteData(kData + 4, {1}));
    game.join();
    EXPECT_EQ(walk.fault, "");
    EXPECT_TRUE(walk.waits_given_up.empty());
    EXPECT_EQ(area.word(0x10004), 1u);
    EXPECT_EQ(WaitedAddress.load(), 0u);
}

TEST_F(CpuPackets, AWaitThatNeverCompletesGivesUpAndTheWalkGoesOn) {
    area.words(0x10000)[0] = 0;
    area.words(0x10004)[0] = 0;
    SetWaitBoundMs(20);
    const PacketWalk walk = Walk(Stream{}.Wait(kData, 3, 1).WriteData(kData + 4, {7}));
    EXPECT_EQ(walk.fault, "");
    ASSERT_EQ(walk.waits_given_up.size(), 1u);
    EXPECT_NE(walk.waits_given_up[0].find("gave up"), std::string::npos) << walk.waits_given_up[0];
    EXPECT_EQ(area.word(0x10004), 7u);
    EXPECT_EQ(WaitedAddress.load(), 0u);
}

TEST_F(CpuPackets, IndirectBuffersNestAndChain) {
    std::memset(area.words(0x10000), 0, 0x100);
    // Called (not chained): the caller goes on after it.
    Stream called;
    called.WriteData(kData + 0x00, {1});
    called.Place(kCode2);
    // Chained: the rest of its caller is skipped.
    Stream chained;
    chained.WriteData(kData + 0x08, {3});
    chained.Place(kCode2 + 0x100);
    Stream main;
    main.Ib(kCode2 | 2, called.size(), false) // the base's two low bits are ignored
        .WriteData(kData + 0x04, {2})
        .Ib(kCode2 + 0x100, chained.size(), true)
        .WriteData(kData + 0x0C, {4});
    Stream second;
    second.Ib(0, 0, true).WriteData(kData + 0x14, {6}); // size 0 with the chain bit: stops at once
    const PacketWalk walk = Walk({{main.Place(kCode), main.size()}, {second.Place(kCode + 0x400), second.size()}});
    EXPECT_EQ(walk.fault, "");
    EXPECT_EQ(area.word(0x10000), 1u);
    EXPECT_EQ(area.word(0x10004), 2u);
    EXPECT_EQ(area.word(0x10008), 3u);
    EXPECT_EQ(area.word(0x1000C), 0u);
    EXPECT_EQ(area.word(0x10014), 0u);
}

// Malformed streams: the walk stops at the faulty packet with a reason; what came before landed,
// nothing after it did.
// The opcodes the observer saw, in order.
std::vector<u32> observed;
void Observe(u32 header, const u32*, u32) { observed.push_back(header >> 8 & 0xFF); }

TEST_F(CpuPackets, TheObserverSeesEveryType3PacketOfTheCallsAndChainsToo) {
    // A called buffer with a draw, and a chained one with a register write.
    Stream{}.Raw({Type3(0x2D, 2), 3, 2}).Place(kCode2);
    Stream{}.Raw({Type3(0x69, 2), 0x8E, 0xF}).Place(kCode2 + 0x100);
    Stream s;
    s.Raw({Type3(0x69, 2), 0x318, 0x1000}).Raw({0x80000000}).Ib(kCode2, 3, false).WriteData(kData, {1});
    s.Ib(kCode2 + 0x100, 3, true);
    observed.clear();
    PacketWalk walk;
    walk.observe = &Observe;
    const std::vector<CommandBuffer> buffers{{s.Place(kCode), s.size()}};
    WalkSubmission(buffers, walk);
    EXPECT_EQ(walk.fault, "");
    EXPECT_EQ(observed, (std::vector<u32>{0x69, 0x3F, 0x2D, 0x37, 0x3F, 0x69}));
}

TEST_F(CpuPackets, MalformedStreamsCostTheirSubmission) {
    u32 host_word = 0;
    const u64 host = reinterpret_cast<u64>(&host_word);
    GuestArea reserved{kBase + 0x100000, 0x4000, Core::VMAType::Reserved};
    const u64 unmapped = kBase + 0x200000;
    struct Case {
        const char* name;
        Stream bad;
        const char* reason;
    };
    std::vector<Case> cases;
    cases.push_back({"short EVENT_WRITE_EOP", Stream{}.Raw({Type3(0x47, 2), 0, u32(kData)}), "EVENT_WRITE_EOP with 2"});
    cases.push_back({"short DMA_DATA", Stream{}.Raw({Type3(0x50, 1), 0}), "DMA_DATA with 1"});
    cases.push_back({"WRITE_DATA into the runtime", Stream{}.WriteData(host, {1}), "outside writable guest memory"});
    cases.push_back({"WRITE_DATA into reserved space", Stream{}.WriteData(kBase + 0x100000, {1}), "outside writable"});
    cases.push_back({"WRITE_DATA past the area", Stream{}.WriteData(kBase + 0x3FFFC, {1, 2}), "outside writable"});
    cases.push_back({"label into the runtime", Stream{}.Eop(host, 2, 2, 1), "EVENT_WRITE_EOP label"});
    cases.push_back({"RELEASE_MEM to nowhere", Stream{}.ReleaseMem(unmapped, 1, 0, 1), "RELEASE_MEM label"});
    cases.push_back({"EOS to nowhere", Stream{}.Eos(unmapped, 1), "EVENT_WRITE_EOS"});
    cases.push_back({"DMA fill into the runtime", Stream{}.DmaFill(host, 1, 4), "DMA_DATA fill"});
    cases.push_back({"DMA copy from the runtime", Stream{}.DmaCopy(kData + 0x80, host, 4), "DMA_DATA source"});
    cases.push_back({"DMA copy to nowhere", Stream{}.DmaCopy(unmapped, kData, 4), "DMA_DATA destination"});
    cases.push_back({"wait on nowhere", Stream{}.Wait(unmapped, 3, 1), "WAIT_REG_MEM on"});
    cases.push_back({"indirect buffer in the runtime", Stream{}.Ib(host, 1, false), "INDIRECT_BUFFER"});
    cases.push_back({"indirect buffer past guest memory", Stream{}.Ib(kBase + 0x3FFF0, 8, false), "INDIRECT_BUFFER"});
    cases.push_back({"calls itself", Stream{}.Ib(kCode + 4 * 5, 4, false), "nests deeper than 2"});
    cases.push_back({"chains to itself", Stream{}.Ib(kCode + 4 * 5, 4, true), "chain returns to"});
    for (Case& c : cases) {
        std::memset(area.words(0x10000), 0, 0x100);
        // The faulty packet starts at dword 5, as the self-references expect.
        Stream s;
        s.WriteData(kData + 0x40, {0xB0});
        s.d.insert(s.d.end(), c.bad.d.begin(), c.bad.d.end());
        s.WriteData(kData + 0x44, {0xA0});
        const PacketWalk walk = Walk(s);
        EXPECT_NE(walk.fault.find(c.reason), std::string::npos) << c.name << ": " << walk.fault;
        EXPECT_EQ(area.word(0x10040), 0xB0u) << c.name << ": the packet before the fault";
        EXPECT_EQ(area.word(0x10044), 0u) << c.name << ": a packet after the fault ran";
    }
    EXPECT_EQ(host_word, 0u) << "nothing reached runtime memory";
}

// What the walk checked can be unmapped by a game thread before it is touched. An access that
// answers as the check did before the unmap stands in for that race: every touch of the memory that
// went away ends the walk with a reason, and the host goes on.
TEST_F(CpuPackets, MemoryUnmappedAfterItsCheckEndsTheWalkWithAReason) {
    static constexpr GuestAccess kAsBeforeTheUnmap{[](u64, u64) { return true; }, [](u64, u64) { return true; }};
    const u64 gone = kBase + 0x200000; // reserved guest space, nothing mapped
    Stream first = Stream{}.WriteData(kData + 0x40, {0xB0});
    Stream last = Stream{}.WriteData(kData + 0x44, {0xA0});
    struct Case {
        const char* name;
        Stream bad;
        const char* reason;
        bool submitted = false; // the bad stream is a buffer of its own at `gone`
    };
    Case cases[] = {
        {"WRITE_DATA into it", Stream{}.WriteData(gone, {1}), "WRITE_DATA to 0x340200000+0x4 faulted"},
        {"DMA_DATA from it", Stream{}.DmaCopy(kData, gone, 64), "DMA_DATA source 0x340200000+0x40 faulted"},
        {"DMA_DATA into it", Stream{}.DmaCopy(gone, kData, 64), "DMA_DATA destination 0x340200000+0x40 faulted"},
        {"DMA_DATA fill of it", Stream{}.DmaFill(gone, 7, 8192), "DMA_DATA fill of 0x340200000+0x2000 faulted"},
        {"EVENT_WRITE_EOS into it", Stream{}.Eos(gone, 1), "EVENT_WRITE_EOS to 0x340200000 faulted"},
        {"a label with interrupt into it", Stream{}.Eop(gone, 2, 2, 1), "label at 0x340200000 could not be written"},
        {"an indirect buffer in it", Stream{}.Ib(gone, 8, false), "command buffer 0x340200000 could not be read"},
        {"a submitted buffer in it", Stream{}.Nop(4), "command buffer 0x340200000 could not be read at dword 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(area.words(0x10000), 0, 0x100);
        std::vector<CommandBuffer> buffers;
        if (c.submitted) {
            buffers = {{first.Place(kCode), first.size()},
                       {reinterpret_cast<const u32*>(gone), c.bad.size()},
                       {last.Place(kCode2), last.size()}};
        } else {
            Stream s = first;
            s.d.insert(s.d.end(), c.bad.d.begin(), c.bad.d.end());
            s.d.insert(s.d.end(), last.d.begin(), last.d.end());
            buffers = {{s.Place(kCode), s.size()}};
        }
        PacketWalk walk;
        walk.access = &kAsBeforeTheUnmap;
        WalkSubmission(buffers, walk);
        EXPECT_NE(walk.fault.find(c.reason), std::string::npos) << walk.fault;
        EXPECT_NE(walk.fault.find("the game unmapped or protected it meanwhile"), std::string::npos) << walk.fault;
        EXPECT_EQ(area.word(0x10040), 0xB0u) << "the packet before the fault";
        EXPECT_EQ(area.word(0x10044), 0u) << "a packet after the fault ran";
    }
}

TEST_F(CpuPackets, FramingFaults) {
    std::memset(area.words(0x10000), 0, 0x100);
    u32 host_buffer[8] = {};
    struct Case {
        const char* name;
        std::vector<CommandBuffer> buffers;
        const char* reason;
        u32 landed; // value at kData: the first buffer's write when it ran
        bool cut;   // only the buffer ends, and the write of the buffer after it lands
    };
    Stream first = Stream{}.WriteData(kData, {1});
    const u32* placed = first.Place(kCode + 0x2000);
    Stream runs_past = Stream{}.Raw({Type3(0x10, 8), 0, 0});
    const u32* past = runs_past.Place(kCode + 0x3000);
    Stream type0 = Stream{}.Raw({0x00030000, 0}); // a type-0 header with 4 body dwords, 1 present
    const u32* t0 = type0.Place(kCode + 0x3100);
    Stream after = Stream{}.WriteData(kData + 4, {2});
    const u32* later = after.Place(kCode + 0x3200);
    // An indirect buffer that runs past its end: the buffer that called it goes on.
    Stream calls = Stream{}.Ib(kCode + 0x3000, static_cast<u32>(runs_past.size()), false).WriteData(kData + 4, {2});
    const u32* caller = calls.Place(kCode + 0x3300);
    Case cases[] = {
        {"length past the buffer", {{placed, first.size()}, {past, runs_past.size()}, {later, after.size()}},
         "runs past its buffer", 1, true},
        {"type-0 past the buffer", {{t0, type0.size()}, {later, after.size()}}, "runs past its buffer", 0, true},
        {"length past an indirect buffer", {{placed, first.size()}, {caller, calls.size()}}, "runs past its buffer", 1,
         true},
        {"buffer in the runtime", {{host_buffer, 8}}, "outside readable guest memory", 0, false},
        {"buffer past guest memory", {{reinterpret_cast<const u32*>(kBase + 0x3FF00), 0x100}}, "command buffer", 0,
         false},
        {"buffer not dword aligned", {{reinterpret_cast<const u32*>(kCode + 0x2002), 4}}, "not dword aligned", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        area.words(0x10000)[0] = 0;
        area.words(0x10000)[1] = 0;
        const PacketWalk walk = Walk(c.buffers);
        const std::string reasons = walk.fault + (walk.buffers_cut.empty() ? "" : walk.buffers_cut[0]);
        EXPECT_NE(reasons.find(c.reason), std::string::npos) << reasons;
        EXPECT_EQ(walk.Failed(), !c.cut) << reasons;
        EXPECT_EQ(area.word(0x10000), c.landed);
        EXPECT_EQ(area.word(0x10004), c.cut ? 2u : 0u);
    }
}

TEST_F(CpuPackets, AStreamThatLoopsThroughNestedCallsRunsOutOfWork) {
    // Each level calls the next twice, and the last level is a buffer full of fillers: the work
    // stays bounded by the packet budget, not by the nesting.
    constexpr u32 kFillers = 0x8000;
    std::vector<u32> fill(kFillers, 0x80000000);
    std::memcpy(area.words(0x20000), fill.data(), fill.size() * 4);
    Stream level2;
    for (int i = 0; i < 200; ++i) {
        level2.Ib(kBase + 0x20000, kFillers, false);
    }
    level2.Place(kCode2);
    Stream level1;
    for (int i = 0; i < 200; ++i) {
        level1.Ib(kCode2, level2.size(), false);
    }
    const PacketWalk walk = Walk(level1);
    EXPECT_NE(walk.fault.find("more than"), std::string::npos) << walk.fault;

    // A chain through many distinct buffers, each one link: stopped by the chain's length.
    constexpr u64 kLinks = 2000;
    for (u64 i = 0; i < kLinks; ++i) {
        Stream{}.Ib(kBase + 0x20000 + 16 * (i + 1), 4, true).Place(kBase + 0x20000 + 16 * i);
    }
    const PacketWalk chained = Walk({{reinterpret_cast<const u32*>(kBase + 0x20000), 4}});
    EXPECT_NE(chained.fault.find("longer than 1024 links"), std::string::npos) << chained.fault;
}

} // namespace
} // namespace GpuThreadTest
