// The PM4 walk into the register files and the packet handler's routing, over streams written as
// the packet format defines them.
#include <gtest/gtest.h>

#include "gpu/gpu_thread/fixture.h"
#include "gpu/vulkan/frame/packets.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/renderer/setup.h"
#include "orbis/common/debug.h"

namespace {

using GpuThreadTest::Stream;
using GpuThreadTest::Type3;

// Register packets and the few state packets the walk decodes, on top of the shared fixture.
struct Pm4 : Stream {
    Pm4& Reg(u32 opcode, u32 offset, std::initializer_list<u32> values) {
        // The body count includes the offset dword: one value gives a count of 2.
        d.push_back(Type3(opcode, 1 + static_cast<u32>(values.size())));
        d.push_back(offset);
        d.insert(d.end(), values);
        return *this;
    }
    // Writes consecutive context registers with rising values, so a check can tell which value
    // landed where: with the default fill, register offset + 3 gets 0x14.
    Pm4& Context(u32 offset, u32 count, u32 fill = 0x11) {
        d.push_back(Type3(0x69, 1 + count));
        d.push_back(offset);
        for (u32 k = 0; k < count; ++k) {
            d.push_back(fill + k);
        }
        return *this;
    }
    // A NOP header with a one-dword body that carries the tag. Raw returns the base type, so the
    // cast back lets a chain continue with the methods of this struct.
    Pm4& Tag(u32 tag) { return static_cast<Pm4&>(Raw({0xC0001000u, tag})); }
    // For packets whose body has no register offset: the count is just the number of body dwords.
    Pm4& Packet(u32 opcode, std::initializer_list<u32> body) {
        d.push_back(Type3(opcode, static_cast<u32>(body.size())));
        d.insert(d.end(), body);
        return *this;
    }
};

struct Calls : Gpu::DrawPath {
    const char* Draw(u32 opcode, const u32*, u64, const Gpu::CpuRead&) override {
        // Recorded before the throw, so a draw that fails is still seen as routed.
        draws.push_back(opcode);
        if (throws) {
            throw std::runtime_error("bad vertex stage");
        }
        // Null counts as a draw that was carried out: in the routing test it leaves the skipped
        // counter alone.
        return nullptr;
    }
    std::vector<u32> draws;
    bool throws = false;
};

struct Walk {
    // The switch goes to both the router and the walk, so the two agree on predication.
    explicit Walk(bool on = true) : predication(on), router(regs, calls, reports, read, on, skipped) {}
    // The segment points into the caller's words without copying them. The router's setAside
    // entries point there too, so the words must outlive any look at that list.
    void Run(const std::vector<u32>& words) {
        const Gpu::Segment s{words.data(), words.size()};
        // Positions are {segment, dword}. The end {1, 0} lies just past the single segment, so the
        // whole of it is walked.
        Gpu::WalkStream(regs, {&s, 1}, {}, {1, 0}, predication, router);
    }
    // A braced argument becomes a temporary that dies with the call, so afterwards only copied
    // state such as registers may be checked.
    void Run(const std::vector<std::vector<u32>>& segments) {
        std::vector<Gpu::Segment> s;
        for (const auto& w : segments) {
            s.push_back({w.data(), w.size()});
        }
        Gpu::WalkStream(regs, s, {}, {s.size(), 0}, predication, router);
    }
    // Declared ahead of reports, which is constructed from it.
    Gpu::RendererSwitches switches;
    Gpu::Reports reports{switches};
    Gpu::Registers regs;
    Calls calls;
    Gpu::CpuRead read{nullptr, nullptr};
    std::atomic<u64> skipped{0};
    bool predication = true;
    // Must stay last: it is constructed from the members above, and members are initialised in
    // declaration order.
    Gpu::PacketRouter router;
};

TEST(Pm4Walk, RegisterFilesTagsAndState) {
    // Consecutive colour targets lie 15 registers apart, so target 2 starts at 0x318 + 30 = 0x336.
    constexpr u32 kCb2 = 0x318 + 2 * 15;
    struct Case {
        const char* name;
        Pm4 stream;
        bool predication;
        std::function<void(const Gpu::Registers&)> check;
    };
    // A colour tag is decided by a write that starts at a target's base register. With 12 or 13
    // values and the tag NOP right behind, the tag is taken; with 11 values, or with something
    // else behind, it becomes 0. A write that starts one register later leaves the tag as it was.
    // The filler 0x80000000 is a packet of one dword without a body.
    const Case cases[] = {
        {"filler dwords do nothing", Pm4{}.Raw({0x80000000u, 0x80000000u, 0x80000000u}), true,
         [](const Gpu::Registers& r) { EXPECT_EQ(r.context[0x10], 0u); }},
        {"a write at 1020 with 8 values stops at the file's end", Pm4{}.Context(1020, 8), true,
         [](const Gpu::Registers& r) {
             // The file has 1024 registers, so of the values 0x11 to 0x18 the first four fill 1020
             // to 1023 and the other four are dropped.
             EXPECT_EQ(r.context[1019], 0u);
             EXPECT_EQ(r.context[1020], 0x11u);
             EXPECT_EQ(r.context[1023], 0x14u);
         }},
        {"a write at 1024 writes nothing", Pm4{}.Context(1024, 8).Context(1, 1, 7), true,
         [](const Gpu::Registers& r) {
             EXPECT_EQ(r.context[1], 7u); // the walk went on after the ignored packet
             EXPECT_EQ(r.context[0], 0u);
         }},
        {"CB_COLOR2_BASE with 13 values and a tag", Pm4{}.Context(kCb2, 13).Tag(0x1234), true,
         [](const Gpu::Registers& r) { EXPECT_EQ(r.colourTags[2], 0x1234u); }},
        {"CB_COLOR2_BASE with 11 values clears the tag", Pm4{}.Context(kCb2, 13).Tag(0x1234).Context(kCb2, 11).Tag(5),
         true, [](const Gpu::Registers& r) { EXPECT_EQ(r.colourTags[2], 0u); }},
        {"CB_COLOR2_BASE without the NOP clears the tag",
         Pm4{}.Context(kCb2, 10).Tag(0x1234).Context(kCb2, 10).Raw({0x80000000u, 7}), true,
         [](const Gpu::Registers& r) { EXPECT_EQ(r.colourTags[2], 0u); }},
        {"a write at CB_COLOR0_PITCH keeps tag 0", Pm4{}.Context(0x318, 12).Tag(0x99).Context(0x319, 12).Tag(1), true,
         [](const Gpu::Registers& r) { EXPECT_EQ(r.colourTags[0], 0x99u); }},
        {"a tag at the very end of the segment is not read", Pm4{}.Context(0x318, 12).Raw({0xC0001000u}), true,
         [](const Gpu::Registers& r) { EXPECT_EQ(r.colourTags[0], 0u); }},
        {"the depth tag twelve dwords after DB_Z_INFO",
         Pm4{}.Context(0x10, 7).Nop(2).Raw({0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u,
                                            0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u, 0xC0001000u,
                                            0x00400080u}),
         true, [](const Gpu::Registers& r) { EXPECT_EQ(r.depthTag, 0x00400080u); }},
        {"CLEAR_STATE sets the context defaults and keeps the rest",
         Pm4{}.Reg(0x76, 8, {0xAB}).Reg(0x79, 3, {0xCD}).Context(5, 1).Context(kCb2, 13).Tag(0x55)
             .Packet(0x26, {0x1000, 0x12}).Packet(0x2A, {1}).Packet(0x2F, {4}).Packet(0x12, {0}),
         true,
         [](const Gpu::Registers& r) {
             // The whole file is compared, so a single register left over from the earlier writes
             // at 5 or 0x336 would fail.
             std::array<u32, 1024> defaults{};
             Gpu::WriteDefaultContextRegisters(defaults);
             EXPECT_EQ(r.context, defaults);
             EXPECT_EQ(r.sh[8], 0xABu);
             EXPECT_EQ(r.uconfig[3], 0xCDu);
             // The tag lives outside the context file and survives, although the registers of its
             // target were reset.
             EXPECT_EQ(r.colourTags[2], 0x55u);
             // The packet gives the low dword first: 0x1000, then 0x12 for the bits from 32 up.
             EXPECT_EQ(r.indexBase, 0x12'0000'1000u);
             // INDEX_TYPE 1 was set before the clear and means 4-byte indices.
             EXPECT_EQ(r.indexSize, 4u);
             EXPECT_EQ(r.numInstances, 4u);
         }},
        {"INDEX_TYPE 3 gives 4-byte indices, 2 gives 2", Pm4{}.Packet(0x2A, {3}), true,
         [](const Gpu::Registers& r) { EXPECT_EQ(r.indexSize, 4u); }},
        {"INDEX_TYPE 2 gives 2-byte indices", Pm4{}.Packet(0x2A, {3}).Packet(0x2A, {2}), true,
         [](const Gpu::Registers& r) { EXPECT_EQ(r.indexSize, 2u); }},
        {"SET_PREDICATION with bit 8", Pm4{}.Packet(0x20, {0x12345678, 0x1AB}), true,
         [](const Gpu::Registers& r) { EXPECT_EQ(r.predicateAddress, 0xAB'12345670u); }},
        {"SET_PREDICATION without bit 8", Pm4{}.Packet(0x20, {0x12345678, 0x1AB}).Packet(0x20, {0x12345678, 0xAB}),
         true, [](const Gpu::Registers& r) { EXPECT_EQ(r.predicateAddress, 0u); }},
        {"predication off", Pm4{}.Packet(0x20, {0x12345678, 0x1AB}), false,
         [](const Gpu::Registers& r) { EXPECT_EQ(r.predicateAddress, 0u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Walk for each case, so that no register, tag or index state carries over from the
        // one before.
        Walk w(c.predication);
        w.Run(c.stream.d);
        c.check(w.regs);
    }
}

// Run once more by CTest with ZEPH_PREDICATION=0: the frame walks with the process's switch.
TEST(Pm4Walk, ThePredicationSwitchOfTheProcess) {
    const char* value = std::getenv("ZEPH_PREDICATION");
    // The null test has to come first, since a std::string must not be built from a null pointer.
    // Only the exact text 0 turns predication off; an unset variable leaves it on.
    const bool off = value != nullptr && std::string(value) == "0";
    EXPECT_EQ(Common::Switches().predication, !off);
    Walk w(Common::Switches().predication);
    w.Run(Pm4{}.Packet(0x20, {0x12345678, 0x1AB}).d);
    // In 0x1AB, bit 8 enables and the low byte 0xAB supplies address bits 32 to 39. The low four
    // bits of 0x12345678 are dropped, which gives 0xAB12345670.
    EXPECT_EQ(w.regs.predicateAddress, off ? 0u : 0xAB'12345670u);
}

TEST(Pm4Walk, APacketPastItsSegmentEndsTheSegmentOnly) {
    Walk w;
    // The SH write claims 8 values but only 2 lie inside its segment.
    std::vector<u32> first = {Type3(0x76, 9), 0x40, 0xA1, 0xA2};
    std::vector<u32> second = Pm4{}.Reg(0x76, 0x48, {0xB1}).d;
    w.Run({first, second});
    EXPECT_EQ(w.regs.sh[0x40], 0xA1u);
    EXPECT_EQ(w.regs.sh[0x41], 0xA2u);
    // Had the packet run on into the next segment, that segment's header would be here, 0xB1 would
    // be in 0x44, and 0x48 would stay unwritten.
    EXPECT_EQ(w.regs.sh[0x42], 0u);
    EXPECT_EQ(w.regs.sh[0x48], 0xB1u);
}

TEST(PacketRouter, CpuPacketsAreSetAsideInStreamOrder) {
    struct Case {
        const char* name;
        Pm4 stream;
        std::vector<u32> setAsideOpcodes;
        bool complete;
    };
    Pm4 mixed;
    mixed.WriteData(0x1000, {1});
    mixed.Eop(0x2000, 2, 0, 7);
    mixed.Wait(0x3000, 3, 1);
    Pm4 chained;
    chained.WriteData(0x1000, {1});
    // The indirect buffer is not itself set aside, and the walk goes on: the ReleaseMem after it
    // is still listed as 0x49. Only setAsideComplete turns false.
    chained.Ib(0x8000, 16, true);
    chained.ReleaseMem(0x2000, 2, 0, 1);
    Pm4 others;
    others.Eos(0x4000, 1);
    others.DmaFill(0x5000, 0, 64);
    others.Packet(0x46, {0x04, 0x1000, 0}); // EVENT_WRITE of another type
    others.Packet(0x16, {0, 0, 0});          // DISPATCH_INDIRECT: not executed
    const Case cases[] = {
        {"write, end of pipe, wait", mixed, {0x37, 0x47, 0x3C}, true},
        {"an indirect buffer makes the list incomplete", chained, {0x37, 0x49}, false},
        {"end of shader and DMA; other events and indirect dispatch are left out", others, {0x48, 0x50}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walk w;
        w.Run(c.stream.d);
        std::vector<u32> opcodes;
        for (const u32* header : w.router.setAside) {
            // The opcode sits in bits 8 to 15 of a packet header. The headers are read in place
            // from the case's stream, which is still alive here.
            opcodes.push_back((*header >> 8) & 0xFF);
        }
        EXPECT_EQ(opcodes, c.setAsideOpcodes);
        EXPECT_EQ(w.router.setAsideComplete, c.complete);
    }
}

TEST(PacketRouter, DrawsAreRoutedAndAThrowingDrawIsDroppedWithItsReason) {
    Walk w;
    Pm4 s;
    // Header and body take 3 dwords for the first draw and 6 for the second, so the dispatch
    // header is at dword 9.
    s.Packet(0x2D, {3, 2}).Packet(0x27, {0, 0, 0, 3, 0}).Packet(0x15, {1, 1, 1, 1});
    w.Run(s.d);
    EXPECT_EQ(w.calls.draws, (std::vector<u32>{0x2D, 0x27}));
    EXPECT_EQ(w.skipped.load(), 1u); // the dispatch: its path is not built
    EXPECT_EQ(w.regs.packetPosition, (Gpu::StreamPosition{0, 9})); // the dispatch's header

    Walk t;
    t.calls.throws = true;
    t.Run(s.d);
    // Both draws threw and the dispatch is skipped as before, which makes 3. A count of 1 would
    // mean that the first exception had ended the walk.
    EXPECT_EQ(t.skipped.load(), 3u);
    // The issue carries the exception's own text after a fixed prefix.
    EXPECT_NE(std::find(t.reports.issues.begin(), t.reports.issues.end(), "draw dropped: bad vertex stage"),
              t.reports.issues.end());
}

TEST(PacketRouter, OnlyDrawsAskTheSkipTest) {
    // A path whose skip test leaves out whatever it is asked about.
    struct Skipping : Calls {
        bool SkipDraw(const Gpu::CpuRead&) override {
            // Counts the questions, so the test sees how often the router asked and not just what
            // it did with the answer.
            ++asked;
            return true;
        }
        const char* Dispatch(const u32*, u64, const Gpu::CpuRead&) override {
            ++dispatches;
            return nullptr;
        }
        u32 asked = 0;
        u32 dispatches = 0;
    };
    // Built by hand because Walk holds its draw path as a plain Calls member and could not take
    // this override.
    Gpu::RendererSwitches switches;
    Gpu::Reports reports{switches};
    Gpu::Registers regs;
    Skipping path;
    const Gpu::CpuRead read{nullptr, nullptr};
    std::atomic<u64> skipped{0};
    Gpu::PacketRouter router(regs, path, reports, read, true, skipped);
    Pm4 s;
    // The dispatch stands between the two draws, so a skip answer that leaked from one packet to
    // the next would show in the dispatch count.
    s.Packet(0x2D, {3, 2}).Packet(0x15, {1, 1, 1, 1}).Packet(0x27, {0, 0, 0, 3, 0});
    const Gpu::Segment segment{s.d.data(), s.d.size()};
    Gpu::WalkStream(regs, {&segment, 1}, {}, {1, 0}, true, router);
    EXPECT_EQ(path.asked, 2u);
    // A skipped draw must not reach Draw at all.
    EXPECT_TRUE(path.draws.empty());
    EXPECT_EQ(path.dispatches, 1u);
    // The two draws; the dispatch ran, returned null and does not count as skipped.
    EXPECT_EQ(skipped.load(), 2u);
}

TEST(PacketRouter, AFrameDumpCountsWhatItLeavesToTheCpu) {
    Walk w;
    // Has to be set before the walk, which fills opStatistics as it meets the packets.
    w.router.countOpcodes = true;
    Pm4 s;
    // Enough packets of one opcode to push its text past the length limit checked below.
    for (int i = 0; i < 40; ++i) {
        s.WriteData(0x1'0000'0000ull + 0x100 * i, {1});
    }
    s.Packet(0x25, {0, 0}).Packet(0x25, {0, 0}).Packet(0x2D, {3, 2});
    // Noted before the summary: an opcode that already has an issue line must not get a second
    // one.
    w.reports.NoteIssue("PM4 op 0x25 already known");
    w.Run(s.d);
    ASSERT_EQ(w.router.opStatistics.size(), 2u); // the draw is not counted
    EXPECT_EQ(w.router.opStatistics[0x25].count, 2u);
    const std::string& text = w.router.opStatistics[0x37].text;
    // The text takes in further packets until it has reached 160 characters, so the last piece may
    // run over by up to 11.
    EXPECT_GE(text.size(), 160u);
    EXPECT_LT(text.size(), 160u + 12);
    Gpu::SummarizeOpcodes(w.router.opStatistics, w.reports);
    std::vector<std::string> lines;
    for (const std::string& issue : w.reports.issues) {
        if (issue.starts_with("PM4 op")) {
            // Thirty characters reach just past the count to the first character of the collected
            // text, which keeps the comparison free of the long remainder.
            lines.push_back(issue.substr(0, 30));
        }
    }
    // Opcode 0x25 was met twice, yet only its earlier line appears.
    EXPECT_EQ(lines, (std::vector<std::string>{"PM4 op 0x25 already known", "PM4 op 0x37 not executed x40 1"}));
}

} // namespace
