/*
 * Checks the per-draw diagnosis of shader constants and bone palettes, and the arena copies it
 * compares with, on 4096 host bytes that act as guest memory. A test fills the bytes, may copy a
 * range of them, then edits them and runs one draw whose user data points at them; the issue lines
 * of that draw are the result. The copy has to come before the edit, or both sides hold the same
 * bytes. What was already reported outlives a single draw, so it is reset before each fixture
 * test.
 */
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gpu/vulkan/frame/boom_draw.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

using Gpu::ArenaCopy;

// Guest memory stood in for by host bytes; the read refuses what lies outside them.
struct FakeGuest {
    std::vector<u8> bytes = std::vector<u8>(4096);
    u64 Address(u64 offset) const { return reinterpret_cast<u64>(bytes.data()) + offset; }
    Gpu::CpuRead Read() {
        // The context is this object, so the guest must outlive the reader made from it.
        return {this, [](void* context, const void* guest, u64 length) -> const void* {
                    const auto* g = static_cast<FakeGuest*>(context);
                    const u64 a = reinterpret_cast<u64>(guest);
                    // The end is inclusive for a + length, so a read up to the last byte passes;
                    // 128 bytes at offset 4032 would end at 4160, past 4096, and give null.
                    return a >= g->Address(0) && a + length <= g->Address(g->bytes.size()) ? guest : nullptr;
                }};
    }
};

struct UserData {
    u32 v[16] = {};
    UserData& Pointer(u32 i, u64 p) {
        v[i] = static_cast<u32>(p);
        v[i + 1] = static_cast<u32>(p >> 32);
        return *this;
    }
    // Packs base, stride and record count into three words from slot on. The stride shares the
    // second word with the upper address bits, so base must fit in 48 bits; stride 64 adds
    // 0x400000 there.
    UserData& Palette(u32 slot, u64 base, u32 records, u32 stride = 64) {
        v[slot] = static_cast<u32>(base);
        v[slot + 1] = static_cast<u32>(base >> 32) | stride << 16;
        v[slot + 2] = records;
        return *this;
    }
};

class BoomDraw : public ::testing::Test {
protected:
    void SetUp() override { Gpu::Testing::ResetBoomReportsForTest(); }

    // One draw's check in a renderer of its own; its issue lines.
    std::vector<std::string> Draw(const UserData& user, u32 frame = 1, u64 vs = 0xABC00) {
        // The reports are new for each call, so the returned lines belong to this draw alone.
        Gpu::RendererSwitches switches;
        Gpu::Reports reports{switches};
        const Gpu::CpuRead read = guest.Read();
        Gpu::BoomCheckDraw(reports, {copies, frame, vs}, user.v, read);
        return reports.issues;
    }
    // The arena [offset, offset + length) of the guest copied as it is now.
    void Copy(u64 offset, u64 length) {
        // copies points into staged, so a second Copy replaces the first and staged must not
        // change before the draws that use it.
        staged.assign(guest.bytes.begin() + static_cast<long>(offset), guest.bytes.begin() + static_cast<long>(offset + length));
        copies = {{guest.Address(offset), guest.Address(offset + length), staged.data()}};
    }
    // Takes 64 bytes, so the list must hold exactly 16 floats.
    void Bone(u64 offset, std::initializer_list<f32> m) { std::memcpy(guest.bytes.data() + offset, m.begin(), 64); }

    FakeGuest guest;
    std::vector<u8> staged;
    // Left empty by the palette tests, which gives the constants check nothing to compare with.
    std::vector<ArenaCopy> copies;
};

constexpr std::initializer_list<f32> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

TEST_F(BoomDraw, ConstantsWrittenAfterTheArenaCopy) {
    // Each byte is the low part of its own offset, so the little-endian word at 0x110 reads
    // 13121110.
    for (u32 i = 0; i < guest.bytes.size(); ++i) {
        guest.bytes[i] = static_cast<u8>(i);
    }
    Copy(0x100, 0x80);
    guest.bytes[0x114] = 0xEE; // in the block at 0x110
    guest.bytes[0x17C] = 0xEE; // in the block at 0x178, which passes the copy's end
    struct Case {
        const char* name;
        UserData user;
        bool reported;
    } cases[] = {
        {"changed after the copy", UserData{}.Pointer(2, guest.Address(0x110)), true},
        {"unchanged", UserData{}.Pointer(2, guest.Address(0x120)), false},
        {"straddling the copy's end", UserData{}.Pointer(2, guest.Address(0x178)), false},
        {"outside every copy", UserData{}.Pointer(2, guest.Address(0x200)), false},
        {"unreadable", UserData{}.Pointer(2, guest.Address(guest.bytes.size() - 8)), false},
        {"not a multiple of 4", UserData{}.Pointer(2, guest.Address(0x111)), false},
    };
    // The straddling case reads 0x178 to 0x188 while the copy ends at 0x180: the changed byte at
    // 0x17C is inside the copy, yet the block is not reported because it is not wholly covered.
    for (const Case& c : cases) {
        EXPECT_EQ(Draw(c.user).size(), c.reported ? 1u : 0u) << c.name;
    }
    // The block of the first case is told again here, now with another register pair, frame and
    // program.
    const std::vector<std::string> lines = Draw(UserData{}.Pointer(6, guest.Address(0x110)), 9, 0x7F00);
    ASSERT_EQ(lines.size(), 1u);
    // The byte 0xEE at 0x114 is the lowest of the second word, which turns 17161514 into 171615ee;
    // the staged row keeps the old value.
    EXPECT_EQ(lines[0], fmt::format("BOOM user: frame 9 vs 7f00 s6:s7 -> {:x} WRITTEN AFTER THE SNAPSHOT: now 13121110 "
                                    "171615ee 1b1a1918 1f1e1d1c staged 13121110 17161514 1b1a1918 1f1e1d1c",
                                    guest.Address(0x110)));
}

TEST_F(BoomDraw, OnlySixtyFourWrittenBlocksAreReported) {
    // 0x800 bytes are 0x80 blocks of 16, and each gets one changed byte below, twice as many as
    // may be reported.
    Copy(0, 0x800);
    for (u32 k = 0; k < 0x80; ++k) {
        guest.bytes[16 * k] = 1;
    }
    u32 reported = 0;
    for (u32 k = 0; k < 0x80; ++k) {
        // Every Draw has its own Reports, so the limit can only hold if it is counted outside
        // them.
        reported += static_cast<u32>(Draw(UserData{}.Pointer(0, guest.Address(16 * k))).size());
    }
    EXPECT_EQ(reported, 64u);
}

TEST_F(BoomDraw, BadAndFarApartPalettes) {
    Bone(0, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}); // a zero row is bad here
    Bone(64, kIdentity);
    Bone(128, kIdentity);
    Bone(192, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 60, 0, 0, 1}); // 60 from its twin
    // A palette of two from a covers the bones at 0 and 64, one from b those at 128 and 192.
    const u64 a = guest.Address(0), b = guest.Address(128);
    struct Case {
        const char* name;
        UserData user;
        std::string line;
    } cases[] = {
        {"a zero row", UserData{}.Palette(4, a, 2), fmt::format("BOOM bones: frame 1 vs 1000: 1 palettes; s4 V# {:x} x2: 1 bad "
                                                                "(first #0: 0 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1)", a)},
        {"good bones", UserData{}.Palette(8, b, 1).Palette(12, guest.Address(64), 2), ""},
        {"far apart", UserData{}.Palette(4, guest.Address(64), 2).Palette(8, b, 2),
         fmt::format("BOOM bones: frame 1 vs 1002: 2 palettes; s4 V# {:x} x2: 0 bad; s8 V# {:x} x2: 0 bad; 1 records far "
                     "apart between the palettes, first #1 by 60", guest.Address(64), b)},
        {"not stride 64", UserData{}.Palette(4, a, 2, 48), ""},
        {"unreadable", UserData{}.Palette(4, guest.Address(4032), 2), ""},
    };
    // Each case gets its own program address, so the third one's line names 1002.
    u64 vs = 0x1000;
    for (const Case& c : cases) {
        const std::vector<std::string> lines = Draw(c.user, 1, vs++);
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], c.line) << c.name;
        }
    }
}

TEST_F(BoomDraw, APaletteIsToldOncePerFrameAndNotOnceGood) {
    // The translation of 200000 makes this bone bad although its rotation part is the identity.
    Bone(0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2e5f, 0, 0, 1});
    Bone(64, kIdentity);
    const UserData user = UserData{}.Palette(4, guest.Address(0), 2);
    EXPECT_EQ(Draw(user, 5).size(), 1u);
    EXPECT_EQ(Draw(user, 5).size(), 0u) << "drawn again in the same frame";
    EXPECT_EQ(Draw(user, 6).size(), 1u) << "drawn in the next frame";
    Bone(0, kIdentity);
    EXPECT_EQ(Draw(user, 7).size(), 0u) << "good again";
    EXPECT_EQ(Draw(user, 8).size(), 0u);
    Bone(64, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1e6f, 1});
    // The good draw in frame 8 does not use up that frame's report.
    EXPECT_EQ(Draw(user, 8).size(), 1u) << "bad once more, in the frame it was good in";
}

} // namespace

namespace {

TEST(ArenaCopies, AreSortedAndLeaveOutWhatCannotBeRead) {
    FakeGuest guest;
    guest.bytes[0x300] = 7;
    guest.bytes[0x10] = 9;
    // Given out of order, with a middle range that ends 0x100 bytes past the 0x1000 of the guest,
    // so both the sorting and the leaving out show in the result.
    const std::vector<Gpu::GuestRange> arenas = {{guest.Address(0x300), guest.Address(0x400)},
                                                 {guest.Address(0xF00), guest.Address(0x1100)}, // past the guest
                                                 {guest.Address(0x10), guest.Address(0x20)}};
    std::vector<u8> bytes;
    const std::vector<ArenaCopy> copies = Gpu::CopyArenas(arenas, guest.Read(), bytes);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].begin, guest.Address(0x10));
    EXPECT_EQ(copies[0].host[0], 9);
    EXPECT_EQ(copies[1].end, guest.Address(0x400));
    EXPECT_EQ(copies[1].host[0], 7);
    guest.bytes[0x300] = 8;
    EXPECT_EQ(copies[1].host[0], 7) << "a copy, not a view";
}

} // namespace
