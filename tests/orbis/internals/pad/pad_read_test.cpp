/*
 * Checks the two calls that hand controller input to a game: read, which shows the current state
 * for a count of one and drains a ring of stored states for larger counts, and read_state, which
 * shows the current state. Tests drive the first controller through its setters, with g_now as the
 * clock, and compare 120-byte records by offset. Setter calls push states to the ring, so tests
 * that count records empty it first. Buffers start as 0xEE, which tells a byte the library left
 * alone from one it wrote as zero.
 */
#include <algorithm>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/internals/pad/pad_fixture.h"

namespace {

using namespace PadTest;
using namespace Libraries::Pad;

class PadRead : public PadLibrary {
protected:
    void SetUp() override {
        PadLibrary::SetUp();
        FirstScan();
        handle = OpenStandardPort();
    }
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
    // failed read the caller still gets a record, so its own comparison runs as well.
    std::vector<u8> ReadOne() {
        std::vector<u8> record(120, 0xEE);
        EXPECT_EQ(read(handle, record.data(), 1), 1);
        return record;
    }
    static bool Untouched(const u8* p, std::size_t n) {
        return std::all_of(p, p + n, [](u8 b) { return b == 0xEE; });
    }
    // Takes the controller's mutex itself, so call it without holding that lock.
    static std::size_t RingCount() {
        std::scoped_lock lock{First().mutex};
        return First().RingCount();
    }

    s32 handle = 0;
};

TEST_F(PadRead, RefusesBadArguments) {
    // Room for 65 records, so a count of 65 would stay inside the buffer even if it were accepted,
    // and would show up as changed bytes.
    std::vector<u8> buffer(120 * 65, 0xEE);
    for (const s32 count : {0, 65, -1}) {
        EXPECT_EQ(read(handle, buffer.data(), count), ORBIS_PAD_ERROR_INVALID_ARG) << count;
    }
    EXPECT_EQ(read(handle, nullptr, 1), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(read_state(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(read(handle + 1, buffer.data(), 1), ORBIS_PAD_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(Untouched(buffer.data(), buffer.size()));
}

TEST_F(PadRead, ConvertsTheCurrentState) {
    g_now = 3'000'000;
    First().SetButton(0x4000 | 0x8, true);
    First().SetAxis(0, 255, false);
    First().SetAxis(1, 0, false);
    First().SetAxis(4, 255, false);
    First().SetAxis(5, 7, false);
    {
        std::scoped_lock lock{First().mutex};
        // The gyro value is written straight into the controller, hence the lock. PushState then
        // makes it part of the current state, stamped with g_now.
        First().raw_gyro[0] = 0.25f;
        First().PushState(0);
    }
    Bytes expected = RestingRecord(kRestingAccelY, 3'000'000, 1);
    // Bits 0x100 and 0x200 were not set through SetButton: they come with axes 4 and 5 being off
    // zero, and a value of 7 is enough. The stick was put at 255, 0 but reads 233, 22 because
    // corners are reshaped.
    expected.U32(0, 0x4000 | 0x8 | 0x100 | 0x200).U8(4, 233).U8(5, 22).U8(8, 255).U8(9, 7).F32(40, 0.25f);
    EXPECT_EQ(ReadOne(), expected.b);
    std::vector<u8> state(120, 0xEE);
    EXPECT_EQ(read_state(handle, state.data()), 0); // the count of records is not returned
    EXPECT_EQ(state, expected.b);
}

// The stick's travel is stretched along the diagonals: axis positions stay, the corner of the
// square and the 45-degree point of the circle both read 233.
TEST_F(PadRead, SticksAreReshaped) {
    struct Case {
        s32 x, y;
        u8 out_x, out_y;
    } cases[] = {{128, 128, 128, 128}, {255, 128, 255, 128}, {0, 128, 0, 128},   {128, 0, 128, 0},
                 {255, 255, 233, 233}, {218, 218, 233, 233}, {0, 0, 22, 22},     {37, 37, 22, 22},
                 {192, 192, 203, 203}, {160, 160, 166, 166}, {255, 0, 233, 22}};
    for (const Case& c : cases) {
        First().SetAxis(0, c.x, false);
        First().SetAxis(1, c.y, false);
        // The right stick gets the same point with x and y swapped, so a mix-up of the two sticks
        // or of their axes shows in bytes 6 and 7.
        First().SetAxis(2, c.y, false);
        First().SetAxis(3, c.x, false);
        const std::vector<u8> r = ReadOne();
        EXPECT_EQ(r[4], c.out_x) << c.x << "," << c.y;
        EXPECT_EQ(r[5], c.out_y) << c.x << "," << c.y;
        EXPECT_EQ(r[6], c.out_y) << c.x << "," << c.y;
        EXPECT_EQ(r[7], c.out_x) << c.x << "," << c.y;
    }
}

TEST_F(PadRead, SeveralRecordsComeFromTheRing) {
    EmptyRing(First());
    std::vector<u8> buffer(120 * 3, 0xEE);
    EXPECT_EQ(read(handle, buffer.data(), 8), 0); // an empty ring is not an error
    EXPECT_TRUE(Untouched(buffer.data(), buffer.size()));

    for (u64 k = 1; k <= 5; ++k) {
        // 4'000'000 is 0x3D0900, whose low byte is 0. Byte 80, the lowest of the time stamp,
        // therefore equals k and names the record: 1 for the oldest, 5 for the newest.
        g_now = 4'000'000 + k;
        First().SetAxis(0, static_cast<s32>(128 + k), false);
    }
    // A single read shows the current state and leaves the ring alone.
    EXPECT_EQ(ReadOne()[80], 5);
    EXPECT_EQ(RingCount(), 5u);
    // A read of several never writes past the count asked for, oldest first.
    EXPECT_EQ(read(handle, buffer.data(), 2), 2);
    EXPECT_EQ(buffer[80], 1);
    EXPECT_EQ(buffer[120 + 80], 2);
    EXPECT_TRUE(Untouched(buffer.data() + 240, 120));
    EXPECT_EQ(RingCount(), 3u);
    std::vector<u8> rest(120 * 8, 0xEE);
    EXPECT_EQ(read(handle, rest.data(), 8), 3);
    EXPECT_EQ(rest[80], 3);
    EXPECT_EQ(rest[240 + 80], 5);
    EXPECT_TRUE(Untouched(rest.data() + 360, 120 * 5));
    EXPECT_EQ(RingCount(), 0u);
}

// A port nobody drives reads as one disconnected record, whatever the count.
TEST_F(PadRead, PlaceholderReadsDisconnected) {
    const s32 remote = open(255, 16, 0, nullptr);
    ASSERT_GT(remote, 0);
    std::vector<u8> buffer(120 * 8, 0xEE);
    EXPECT_EQ(read(remote, buffer.data(), 8), 1);
    // All zero but for the 1.0 at offset 24, the last part of a neutral orientation. Byte 76,
    // which is 1 for a connected pad, stays 0.
    EXPECT_EQ(std::vector<u8>(buffer.begin(), buffer.begin() + 120), Bytes(120).F32(24, 1.0f).b);
    EXPECT_TRUE(Untouched(buffer.data() + 120, 120 * 7));
    std::vector<u8> state(120, 0xEE);
    EXPECT_EQ(read_state(remote, state.data()), 0);
    EXPECT_EQ(state, Bytes(120).F32(24, 1.0f).b);
}

// While an overlay screen holds the input the game sees a neutral pad, with the real time stamps.
TEST_F(PadRead, OverlayInputGivesNeutralRecords) {
    // Either source alone must neutralise the input, so each pass sets one and clears both before
    // the next.
    for (const int source : {0, 1}) {
        EmptyRing(First());
        First().SetButton(0x4000, true);
        First().SetAxis(2, 0, false);
        First().SetTouchpadState(0, true, 0.5f, 0.5f, false);
        g_now = 6'000'000;
        First().SetAxis(5, 255, false);
        if (source == 0) {
            OverlayInputCaptureCount = 1;
        } else {
            OverlayWantsInput = 3;
        }
        std::vector<u8> buffer(120 * 8, 0xEE);
        // Four setter calls give four records. In the second pass axes 2 and 5 already hold these
        // values, so setting an axis to its present value must push a state too. The newest record
        // starts at 3 * 120 = 360.
        ASSERT_EQ(read(handle, buffer.data(), 8), 4);
        Bytes neutral(120);
        neutral.U32(0, 0x80000000u).U8(4, 128).U8(5, 128).U8(6, 128).U8(7, 128).F32(24, 1.0f).U8(76, 1).U64(
            80, 6'000'000).U8(104, 1);
        EXPECT_EQ(std::vector<u8>(buffer.begin() + 360, buffer.begin() + 480), neutral.b) << source;
        EXPECT_EQ(ReadOne(), neutral.b) << source;
        OverlayInputCaptureCount = 0;
        OverlayWantsInput = 2; // only bit 0 counts
        // The same held button and touch show again once both sources are off. Neutral values are
        // thus put in when a record is read; the stored state keeps the real input.
        EXPECT_NE(ReadOne(), neutral.b) << source;
        OverlayWantsInput = 0;
        First().SetTouchpadState(0, false, 0.5f, 0.5f, false);
        First().SetButton(0x4000, false);
    }
}

TEST_F(PadRead, AccelerationIsScaled) {
    {
        std::scoped_lock lock{First().mutex};
        First().raw_acceleration[0] = 0.0f;
        First().raw_acceleration[1] = -9.81f;
        First().raw_acceleration[2] = 10.0f;
        First().PushState(0);
    }
    const std::vector<u8> r = ReadOne();
    f32 a[3];
    std::memcpy(a, r.data() + 28, 12);
    EXPECT_EQ(a[0], 0.0f);
    // The factor is 0.098: -9.81 becomes -0.96138 and 10 becomes 0.98.
    EXPECT_NEAR(a[1], -0.96138f, 1e-6f);
    EXPECT_NEAR(a[2], 0.98f, 1e-6f);
}

TEST_F(PadRead, TouchesArePacked) {
    First().SetTouchpadState(1, true, 0.5f, 0.5f, false);
    std::vector<u8> r = ReadOne();
    EXPECT_EQ(r[52], 1);
    // Finger 1 is the only one down, so it takes the first slot, at offset 60, and the second
    // stays zero. The position is scaled and cut to whole numbers: 0.5 gives 960 of 1920 across
    // and 470 of 941 down.
    EXPECT_EQ(std::vector<u8>(r.begin() + 60, r.begin() + 76), Bytes(16).U16(0, 960).U16(2, 470).U8(4, 1).b);

    First().SetTouchpadState(0, true, 0.25f, 1.0f, false);
    r = ReadOne();
    EXPECT_EQ(r[52], 2);
    // Slots follow the finger index and ids follow the order of touching: finger 0 now leads with
    // id 2, and finger 1 moves to the second slot, keeping id 1.
    const std::vector<u8> both = Bytes(16).U16(0, 480).U16(2, 941).U8(4, 2).U16(8, 960).U16(10, 470).U8(12, 1).b;
    EXPECT_EQ(std::vector<u8>(r.begin() + 60, r.begin() + 76), both);
    // Lifted fingers leave their last positions and ids in the slots.
    First().SetTouchpadState(0, false, 0.25f, 1.0f, false);
    First().SetTouchpadState(1, false, 0.5f, 0.5f, false);
    r = ReadOne();
    EXPECT_EQ(r[52], 0);
    EXPECT_EQ(std::vector<u8>(r.begin() + 60, r.begin() + 76), both);
}

// Games for firmware 3.50 and later get the touch duration at offset 56.
TEST_F(PadRead, TouchDurationFollowsTheFirmware) {
    g_now = 8'000'000;
    First().SetTouchpadState(0, true, 0.5f, 0.5f, false);
    // The clock moves on and a push without new input gives the state a later time: 8'001'234 -
    // 8'000'000 = 1234. As the table shows, 0x3500000 itself still reads 0.
    g_now = 8'001'234;
    {
        std::scoped_lock lock{First().mutex};
        First().PushState(0);
    }
    struct Case {
        u32 firmware;
        u32 duration;
    } cases[] = {{0x3500000, 0}, {0x3600000, 1234}, {0x4500000, 1234}, {0x1000000, 0}};
    for (const Case& c : cases) {
        ElfInfo::Instance().firmware_ver = c.firmware;
        const std::vector<u8> r = ReadOne();
        u32 duration;
        std::memcpy(&duration, r.data() + 56, 4);
        EXPECT_EQ(duration, c.duration) << std::hex << c.firmware;
    }
}

// A key-driven touch just lifted still shows as down in a single read, with its last position;
// a read of the ring shows what was stored.
TEST_F(PadRead, HeldTouchInSingleReadsOnly) {
    EmptyRing(First());
    g_now = 9'000'000;
    First().SetTouchpadState(0, true, 0.75f, 0.5f, true);
    g_now = 9'010'000;
    First().SetTouchpadState(0, false, 0.75f, 0.5f, true);
    // The finger was lifted at 9'010'000 and is held for 50'000 clock units. At 9'059'999 one unit
    // is left, and at 9'060'000 the hold is over.
    g_now = 9'059'999;
    std::vector<u8> r = ReadOne();
    EXPECT_EQ(r[52], 1);
    EXPECT_EQ(std::vector<u8>(r.begin() + 60, r.begin() + 68), Bytes(8).U16(0, 1440).U16(2, 470).U8(4, 1).b);
    std::vector<u8> ring(120 * 8, 0xEE);
    ASSERT_EQ(read(handle, ring.data(), 8), 2);
    EXPECT_EQ(ring[52], 1);
    EXPECT_EQ(ring[120 + 52], 0);
    g_now = 9'060'000;
    EXPECT_EQ(ReadOne()[52], 0);
}

} // namespace
