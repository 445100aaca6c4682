/*
 * Builds small PM4 streams, runs them through the draw checker and compares the incidents raised
 * with what each stream should trigger. Pm4 appends packets; the fixture's Submit copies them to
 * guest memory at kCommands, runs BeginChecks, CheckCommandBuffer and EndChecks in that order, and
 * returns the incidents raised since `seen`. Palettes and vertices lie in guest memory, where a
 * draw finds them through the descriptors in its user registers. The checker keeps state between
 * submissions, so Fresh resets it between cases, while the pose history tests submit twice or more
 * without a reset.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

#include "diagnostics/live_boom.h"
#include "gpu/gpu_thread/draw_checks.h"
#include "support/guest_memory/guest_area.h"
#include "raised_incidents.h"

namespace {

using namespace Zeph::LiveBoom;

constexpr u64 kArea = 0x3C0000000;
constexpr u64 kAreaSize = 0x40000;
constexpr u64 kCommands = kArea;          // the submitted buffer
constexpr u64 kIndirect = kArea + 0x4000; // a buffer it calls
constexpr u64 kData = kArea + 0x8000;     // palettes and vertices
constexpr u64 kVs = 0x12345600;
constexpr u32 kAll = kOn | kBoneChecks | kVertexChecks | kGuards;

struct VSharp {
    u64 base;
    u32 stride;
    u32 records;
    u32 dataFormat = 0;
    u32 numberFormat = 0;
};

// PM4 as the game's command buffers carry it.
struct Pm4 {
    std::vector<u32> d;
    // The count field holds the body length less one, so `body` must not be empty. Draw's two
    // dwords give the header 0xC0012D00.
    Pm4& Packet(u32 op, std::initializer_list<u32> body) {
        d.push_back(0xC0000000 | static_cast<u32>(body.size() - 1) << 16 | op << 8);
        d.insert(d.end(), body);
        return *this;
    }
    Pm4& Sh(u32 reg, std::initializer_list<u32> values) {
        d.push_back(0xC0000000 | static_cast<u32>(values.size()) << 16 | 0x76 << 8);
        d.push_back(reg);
        d.insert(d.end(), values);
        return *this;
    }
    // The registers hold the address in units of 256 bytes: kVs is written as 0x123456, and an
    // address with any of its low eight bits set would lose them.
    Pm4& Vs(u64 address) { return Sh(0x48, {static_cast<u32>(address >> 8), static_cast<u32>(address >> 40)}); }
    // A descriptor fills four registers from `slot`, so slots 4 and 8 do not overlap. The stride
    // shares a dword with the upper address bits: a palette at kData packs to 0xC0008000 and
    // 0x00400003.
    Pm4& User(u32 slot, const VSharp& v) {
        return Sh(0x4C + slot, {static_cast<u32>(v.base), static_cast<u32>(v.base >> 32) | v.stride << 16, v.records,
                                v.dataFormat << 15 | v.numberFormat << 12});
    }
    Pm4& Pointer(u32 slot, u64 p) { return Sh(0x4C + slot, {static_cast<u32>(p), static_cast<u32>(p >> 32)}); }
    Pm4& Draw(u32 indices = 3) { return Packet(0x2D, {indices, 0}); }
    // Bit 20 marks a chain, after which the caller is not resumed, so the length must stay below
    // 2^20 dwords.
    Pm4& Ib(u64 address, u32 dwords, bool chain) {
        return Packet(0x3F, {static_cast<u32>(address), static_cast<u32>(address >> 32), dwords | (chain ? 1u << 20 : 0)});
    }
};

// A 4x4 identity unless a test changes it; elements 12 to 14 are the translation. Its 64 bytes
// equal the palette stride.
struct Bone {
    f32 m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

VSharp PaletteAt(u64 base, u32 bones) { return {base, 64, bones}; }
VSharp FloatsAt(u64 base, u32 stride, u32 records, u32 dataFormat = 13) { return {base, stride, records, dataFormat, 7}; }

class DrawChecks : public ::testing::Test {
protected:
    void SetUp() override {
        Fresh();
        std::memset(area.ptr(), 0, area.size());
    }
    // The checker as at start, the memory left as it is.
    void Fresh() {
        Testing::ResetDrawChecksForTest();
        ModeWord.store(kAll);
        ProcessModel().Configuration() = Config{};
        // Taken after the reset, so incidents of earlier cases are not reported again by Submit.
        seen = ProcessModel().Desc().incidents.load();
    }
    void TearDown() override {
        // The mode word and the configuration outlive the fixture; tests that run later in the
        // process must not find the checks switched on.
        ModeWord.store(0);
        ProcessModel().Configuration() = Config{};
    }

    void Bones(u64 at, std::initializer_list<Bone> bones) {
        for (const Bone& b : bones) {
            std::memcpy(reinterpret_cast<void*>(at), b.m, 64);
            at += 64;
        }
    }
    void Floats(u64 at, std::initializer_list<f32> values) { std::memcpy(reinterpret_cast<void*>(at), values.begin(), values.size() * 4); }
    void Put(u64 at, const Pm4& p) { std::memcpy(reinterpret_cast<void*>(at), p.d.data(), p.d.size() * 4); }

    // One submission of `p`, as the submission path runs it; the incidents it raised.
    std::vector<Incident> Submit(const Pm4& p, u64 submission = 1, u32 flags = kAll) {
        Put(kCommands, p);
        BeginChecks(submission, flags, resting, frame);
        // The walk counts into these members by reference, so they start at zero for each
        // submission and a test can read them after Submit returns.
        draws = checked = incidents = 0;
        CheckCommandBuffer(reinterpret_cast<const u32*>(kCommands), static_cast<u32>(p.d.size()), 0, submission, flags,
                           draws, checked, incidents);
        EndChecks(submission, flags);
        return TestSupport::RaisedSince(seen);
    }

    TestSupport::GuestArea area{kArea, kAreaSize};
    std::vector<CheckRange> resting;
    std::vector<CheckRange> frame{{kArea, kArea + kAreaSize}};
    u64 seen = 0;
    u32 draws = 0, checked = 0, incidents = 0;
};

TEST_F(DrawChecks, FindImpossibleBonesVerticesAndPalettePairs) {
    Bone far;
    far.m[12] = 1e5f;
    Bone zeroRow;
    zeroRow.m[0] = 0;
    // 50 on one axis is exactly the split distance, and it is reported only when the other palette
    // lacks it: the comparison is inclusive and between palettes.
    Bone moved;
    moved.m[13] = 50.0f;
    Bone hugeVertex;
    hugeVertex.m[1] = 1e7f;
    struct Case {
        const char* name;
        // These lists only refer to arrays that live as long as `cases`, so a Case must not
        // outlive it.
        std::initializer_list<Bone> first, second; // at kData and kData + 0x1000
        Pm4 draw;
        std::string note; // "" when nothing is raised
        u32 reason, aux1;
    } cases[] = {
        {"m12 = 1e5 is a bad bone", {far, Bone{}}, {}, Pm4{}.Vs(kVs).User(4, PaletteAt(kData, 2)).Draw(),
         "bad bone #0/2 col=12 val=100000", 0x01, 4},
        {"a zero row is good with bone_row_min -1", {zeroRow, Bone{}}, {}, Pm4{}.Vs(kVs).User(4, PaletteAt(kData, 2)).Draw(), "", 0, 0},
        {"stride 64 in slot 0 is vertex data", {hugeVertex, Bone{}}, {},
         Pm4{}.Vs(kVs).User(0, FloatsAt(kData, 64, 4, 14)).Draw(), "bad float vertex #0/4 (stride 0x40 val=1e+07)", 0x08, 64},
        {"4 floats at stride 16 are not checked", {hugeVertex}, {}, Pm4{}.Vs(kVs).User(8, FloatsAt(kData, 16, 4, 14)).Draw(), "", 0, 0},
        {"4 floats at stride 32 are", {hugeVertex, Bone{}}, {}, Pm4{}.Vs(kVs).User(8, FloatsAt(kData, 32, 3, 14)).Draw(),
         "bad float vertex #0/3 (stride 0x20 val=1e+07)", 0x08, 32},
        {"equal palettes do not split", {Bone{}, moved}, {Bone{}, moved},
         Pm4{}.Vs(kVs).User(4, PaletteAt(kData, 2)).User(8, PaletteAt(kData + 0x1000, 2)).Draw(), "", 0, 0},
        {"a difference of velocity_split is a split", {Bone{}, Bone{}}, {Bone{}, moved},
         Pm4{}.Vs(kVs).User(4, PaletteAt(kData, 2)).User(8, PaletteAt(kData + 0x1000, 2)).Draw(), "velocity palette split bone #1 d=50", 0x02, 2},
        {"no vertex program, no check", {far, Bone{}}, {}, Pm4{}.User(4, PaletteAt(kData, 2)).Draw(), "", 0, 0},
    };
    for (Case& c : cases) {
        // The cases share kData, and an empty `second` writes nothing, so the memory must be
        // cleared or the palette of an earlier case would remain.
        SetUp();
        Bones(kData, c.first);
        Bones(kData + 0x1000, c.second);
        const std::vector<Incident> raised = Submit(c.draw);
        if (c.note.empty()) {
            EXPECT_TRUE(raised.empty()) << c.name << ": " << (raised.empty() ? "" : raised[0].note);
            continue;
        }
        ASSERT_EQ(raised.size(), 1u) << c.name;
        EXPECT_EQ(raised[0].note, c.note) << c.name;
        EXPECT_EQ(raised[0].reasonMask, c.reason) << c.name;
        EXPECT_EQ(raised[0].aux1, c.aux1) << c.name;
        EXPECT_EQ(raised[0].vsAddr, kVs) << c.name;
        EXPECT_EQ(raised[0].frame, 1u) << c.name;
    }
}

TEST_F(DrawChecks, TheBadBoneIncidentCarriesTheBone) {
    Bone far;
    far.m[12] = 1e5f;
    Bones(kData, {Bone{}, far});
    // The first draw has no palette bound and raises nothing but still counts, so the bad one has
    // index 1.
    const std::vector<Incident> raised = Submit(Pm4{}.Vs(kVs).Draw().User(8, PaletteAt(kData, 2)).Draw());
    ASSERT_EQ(raised.size(), 1u);
    const Incident& i = raised[0];
    EXPECT_EQ(i.drawIdx, 1u);
    EXPECT_EQ(i.addr, kData + 64);
    EXPECT_EQ(i.endAddr, kData + 128);
    EXPECT_EQ(i.elemIdx, 1u);
    EXPECT_EQ(i.aux0, 2u);
    EXPECT_EQ(i.val0, 1e5f);
    EXPECT_EQ(i.val1, 12.0f);
    EXPECT_EQ(std::memcmp(i.dwords, far.m, 64), 0);
    EXPECT_EQ(draws, 2u);
    EXPECT_EQ(incidents, 1u);
}

TEST_F(DrawChecks, AWalkStopsAtAChainedBufferAndAPacketPastItsEnd) {
    Bone far;
    // A negative value is bad as well: the limit applies to the magnitude.
    far.m[14] = -2e5f;
    for (u32 k = 0; k < 3; ++k) {
        Bones(kData + 0x1000 * k, {far, Bone{}});
    }
    // The callee sets no vertex program. It is checked just because the caller's registers stay in
    // force across the call; without a program a draw is skipped.
    const Pm4 callee = Pm4{}.User(4, PaletteAt(kData, 2)).Draw();
    Put(kIndirect, callee);
    const u32 calleeDwords = static_cast<u32>(callee.d.size());
    struct Case {
        const char* name;
        Pm4 stream;
        u32 raised;
        u32 draws;
    } cases[] = {
        {"a chained buffer ends its caller", Pm4{}.Vs(kVs).Ib(kIndirect, calleeDwords, true).User(4, PaletteAt(kData + 0x1000, 2)).Draw(), 1, 1},
        {"a call continues after it", Pm4{}.Vs(kVs).Ib(kIndirect, calleeDwords, false).User(4, PaletteAt(kData + 0x1000, 2)).Draw(), 2, 2},
        {"below 0x10000 is not followed", Pm4{}.Vs(kVs).Ib(0x8000, calleeDwords, false), 0, 0},
        {"unaligned is not followed", Pm4{}.Vs(kVs).Ib(kIndirect + 2, calleeDwords, false), 0, 0},
        {"empty is not followed", Pm4{}.Vs(kVs).Ib(kIndirect, 0, false), 0, 0},
        {"past the area is not followed", Pm4{}.Vs(kVs).Ib(kArea + kAreaSize - 8, 16, false), 0, 0},
    };
    for (Case& c : cases) {
        // Fresh rather than SetUp, which would clear the palettes and the callee placed above.
        Fresh();
        EXPECT_EQ(Submit(c.stream).size(), c.raised) << c.name;
        EXPECT_EQ(draws, c.draws) << c.name;
    }

    // A draw whose packet would end past the buffer is not a draw.
    Fresh();
    Pm4 cut = Pm4{}.Vs(kVs).User(4, PaletteAt(kData, 2)).Draw();
    Put(kCommands, cut);
    BeginChecks(1, kAll, resting, frame);
    draws = 0;
    // The stream has 13 dwords and 12 are passed, so the draw's header announces a body dword that
    // lies past the end.
    CheckCommandBuffer(reinterpret_cast<const u32*>(kCommands), static_cast<u32>(cut.d.size() - 1), 0, 1, kAll, draws,
                       checked, incidents);
    EXPECT_EQ(draws, 0u);
}

TEST_F(DrawChecks, ASubmissionRaisesSixteenIncidentsAndChecksMaxDraws) {
    Bone far;
    far.m[12] = 1e6f;
    Pm4 p;
    p.Vs(kVs);
    for (u32 k = 0; k < 20; ++k) {
        Bones(kData + 128 * k, {far, Bone{}});
        p.User(4, PaletteAt(kData + 128 * k, 2)).Draw();
    }
    // Twenty draws are bad, but a submission reports no more than 16; the walk still goes on to
    // count the rest.
    EXPECT_EQ(Submit(p).size(), 16u);
    EXPECT_EQ(incidents, 16u);
    EXPECT_EQ(draws, 20u);

    Fresh();
    // Set after Fresh, which puts the default configuration back. Draws past the fifth are then
    // counted but not checked.
    ProcessModel().Configuration().maxDraws = 5;
    EXPECT_EQ(Submit(p, 2).size(), 5u);
    EXPECT_EQ(draws, 20u);
    EXPECT_EQ(checked, 5u);
}

TEST_F(DrawChecks, DrawBuffersOutsideUnreadableOrResting) {
    // Mapped memory at 32 GiB, so the draw is rejected for its address and not for being
    // unreadable.
    TestSupport::GuestArea outside{0x800000000, 0x10000};
    // SetUp leaves `resting` alone, so it holds for every case. The arena case reads the last 256
    // bytes of the range, 0x2F00 to 0x3000 from kData, and is reported although `frame` covers
    // them too.
    resting = {{kData + 0x2000, kData + 0x3000}};
    struct Case {
        const char* name;
        u64 base;
        std::string note;
        char letter;
    } cases[] = {
        {"at 32 GiB", 0x800000000, "address outside 32GB GPU mirror", '?'},
        {"running past the mapped memory", kArea + kAreaSize - 128, "unreadable draw buffer", 'U'},
        {"a resting arena", kData + 0x2000 + 0xF00, "draw reads resting spare arena", 'U'},
        {"the frame's own memory", kData, "", 0},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::vector<Incident> raised = Submit(Pm4{}.Vs(kVs).User(4, PaletteAt(c.base, 4)).Draw());
        if (c.note.empty()) {
            EXPECT_TRUE(raised.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(raised.size(), 1u) << c.name;
        EXPECT_EQ(raised[0].note, c.note) << c.name;
        EXPECT_EQ(raised[0].reasonMask, 0x80u) << c.name;
        EXPECT_EQ(raised[0].addr, c.base) << c.name;
        EXPECT_EQ(raised[0].endAddr, c.base + 256) << c.name;
        EXPECT_EQ(raised[0].elemIdx, 4u) << c.name;
        EXPECT_EQ(raised[0].aux0, 256u) << c.name;
        EXPECT_EQ(raised[0].aux1, static_cast<u32>(c.letter)) << c.name;
    }
    // The draw's reads are listed for the guard check, whatever was raised.
    DrawReadLists& lists = TheDrawReads();
    lists.Lock();
    // The slot is copied so that the lock is released before the assertions; a failing ASSERT
    // returns from the test at once and would leave it held.
    const DrawReadSlot slot = lists.slots[1];
    lists.Unlock();
    EXPECT_EQ(slot.owner, 1u);
    ASSERT_EQ(slot.list.size(), 1u);
    EXPECT_EQ(slot.list[0].begin, kData);
    EXPECT_EQ(slot.list[0].end, kData + 256);
    EXPECT_EQ(slot.list[0].vsAddr, kVs);
}

TEST_F(DrawChecks, ASkeletonIsComparedWithItsPosesOfThreeSubmissions) {
    std::vector<Bone> pose(8);
    for (u32 b = 0; b < 8; ++b) {
        pose[b].m[12] = static_cast<f32>(b);
        pose[b].m[13] = 10.0f;
    }
    const auto put = [&](const std::vector<Bone>& bones) {
        std::memcpy(reinterpret_cast<void*>(kData), bones.data(), bones.size() * 64);
    };
    const Pm4 draw = Pm4{}.Vs(kVs).User(4, PaletteAt(kData, 8)).Draw(36);
    put(pose);
    EXPECT_TRUE(Submit(draw, 10).empty()) << "a first skeleton has nothing to compare with";
    ASSERT_EQ(Testing::PosesForTest(8).size(), 1u);
    EXPECT_EQ(Testing::PosesForTest(8)[0].submission, 10u);

    std::vector<Bone> jumped = pose;
    // One of eight bones moves by 100 on z. The median of that axis stays 0, hence the anchor
    // distance of 0 in the note.
    jumped[5].m[14] = 100.0f;
    put(jumped);
    const std::vector<Incident> raised = Submit(draw, 11);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].reasonMask, 0x04u);
    EXPECT_EQ(std::string(raised[0].note), "bone #5/8 jumped 100 (anchor d=0, 1 bones over)");
    EXPECT_EQ(raised[0].aux1, 36u);
    EXPECT_EQ(raised[0].addr, kData + 5 * 64);

    // Four submissions after the last pose there is nothing left to compare with.
    put(pose);
    EXPECT_TRUE(Submit(draw, 15).empty());
    EXPECT_EQ(Testing::PosesForTest(8).size(), 1u);

    // The reset of the configuration empties the history at the next submission.
    ProcessModel().resetRequest.store(1);
    // One submission after the pose at 15, this would be a jump of 100 had the history not been
    // emptied.
    put(jumped);
    EXPECT_TRUE(Submit(draw, 16).empty());
}

TEST_F(DrawChecks, AJumpIsMeasuredFromTheSkeletonsAnchor) {
    struct Case {
        const char* name;
        f32 shift; // of the whole skeleton along x
        f32 lift;  // of bone 5 along z
        std::string note;
    } cases[] = {
        {"moved within anchor_move_max", -10.0f, 100.0f, "bone #5/8 jumped 100 (anchor d=10, 1 bones over)"},
        {"moved further: another skeleton", 20.0f, 100.0f, ""},
        {"a bone short of jump", 0.0f, 99.0f, ""},
    };
    const Pm4 draw = Pm4{}.Vs(kVs).User(4, PaletteAt(kData, 8)).Draw();
    for (const Case& c : cases) {
        // Every case reuses submissions 20 and 21; without the reset its first pose could be
        // compared with those of the case before.
        Fresh();
        std::vector<Bone> pose(8);
        for (u32 b = 0; b < 8; ++b) {
            pose[b].m[12] = static_cast<f32>(b);
        }
        std::memcpy(reinterpret_cast<void*>(kData), pose.data(), 8 * 64);
        EXPECT_TRUE(Submit(draw, 20).empty()) << c.name;
        for (Bone& b : pose) {
            // The whole skeleton moves by the shift and its anchor with it, and the jump is what
            // remains of a bone's own move. With a shift of -10 that is 100 for bone 5, where the
            // plain distance would be about 100.5.
            b.m[12] += c.shift;
        }
        pose[5].m[14] = c.lift;
        std::memcpy(reinterpret_cast<void*>(kData), pose.data(), 8 * 64);
        const std::vector<Incident> raised = Submit(draw, 21);
        if (c.note.empty()) {
            EXPECT_TRUE(raised.empty()) << c.name;
        } else {
            ASSERT_EQ(raised.size(), 1u) << c.name;
            EXPECT_EQ(std::string(raised[0].note), c.note) << c.name;
        }
    }
}

// The axes are sorted separately, so the result need not be one of the inputs: the three-point
// case gives x 3 of 1, 3, 5, y 1 of 0, 1, 2 and z 3 of -4, 3, 9. Four points give the third
// smallest, two the first.
TEST(MedianAnchor, PicksTheMiddleOfEachAxis) {
    struct Case {
        const char* name;
        std::vector<Translation> t;
        Translation want;
    } cases[] = {
        {"none", {}, {0, 0, 0}},
        {"two: the first", {{1, 2, 3}, {7, 8, 9}}, {1, 2, 3}},
        {"three, each axis alone", {{5, 0, 9}, {1, 2, 3}, {3, 1, -4}}, {3, 1, 3}},
        {"four: the upper middle", {{4, 0, 0}, {1, 0, 0}, {3, 0, 0}, {2, 0, 0}}, {3, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MedianAnchor(c.t), c.want) << c.name;
    }
    // Only the first 512 count.
    std::vector<Translation> many(600, Translation{1, 1, 1});
    for (u32 b = 512; b < 600; ++b) {
        many[b] = {9, 9, 9};
    }
    EXPECT_EQ(MedianAnchor(many), (Translation{1, 1, 1}));
}

} // namespace
