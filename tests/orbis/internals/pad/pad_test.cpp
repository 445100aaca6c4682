/*
 * Covers the pad library outside the record format: registration, opening and closing ports,
 * information records, light bar, vibration, orientation, log lines, stubs and threads. A game
 * must call init, then open a port by user, type and index to get a handle, which the other
 * controller calls take. Handles come from one rising counter, and many expectations rely on the
 * first open giving 1. Effects are read back through get_info, through the first controller's
 * fields or from captured log text.
 */
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <gtest/gtest.h>

#include "orbis/core/loader/hle_table.h"
#include "support/log_capture.h"
#include "orbis/internals/pad/pad_fixture.h"

namespace {

using namespace PadTest;
using namespace Libraries::Pad;

TEST_F(PadLibrary, RegistersTheWholeFamily) {
    // 92 is the 16 functions with behaviour plus the 76 stubs counted in
    // StubsReturnZeroAndWriteNothing, so a function that gains a body changes the split but not
    // this sum.
    EXPECT_EQ(resolver.Size(), 92u);
    std::set<u64> addresses;
    for (const auto& e : resolver.Entries()) {
        EXPECT_EQ(e.library, "libScePad");
        EXPECT_EQ(e.module, "libScePad");
        addresses.insert(e.address);
    }
    // Stubs with the same body still need addresses of their own, so a linker that folds identical
    // functions would lower this number.
    EXPECT_EQ(addresses.size(), 92u); // every function has an entry of its own
    // The functions the platform knows only by NID.
    for (const char* nid : {"KY0hSB+Uyfo", "UeUUvNOgXKU", "ickjfjk9okM", "7xA+hFtvBCA"}) {
        EXPECT_NE(Address(nid), 0u) << nid;
    }
}

TEST_F(PadLibrary, HandlesAreOpenedAfterInitAndNeverReused) {
    EXPECT_EQ(open(1000, 0, 0, nullptr), ORBIS_PAD_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(get_handle(1000, 0, 0), ORBIS_PAD_ERROR_NOT_INITIALIZED);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(open(1000, 0, 0, nullptr), 1);
    EXPECT_EQ(open(1000, 0, 1, nullptr), 2);
    // A port is the whole triple of user, type and index: index 1 could be opened beside index 0,
    // while the same triple is refused until its handle is closed.
    EXPECT_EQ(open(1000, 0, 0, nullptr), ORBIS_PAD_ERROR_ALREADY_OPENED);
    EXPECT_EQ(get_handle(1000, 0, 0), 1);
    EXPECT_EQ(get_handle(1000, 0, 1), 2);
    EXPECT_EQ(close(1), 0);
    EXPECT_EQ(close(1), ORBIS_PAD_ERROR_INVALID_HANDLE);
    EXPECT_EQ(get_handle(1000, 0, 0), ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(open_ext(1000, 0, 0, nullptr), 3); // the counter, never the closed handle
    EXPECT_EQ(get_handle(1000, 0, 0), 3);
    EXPECT_EQ(get_handle(-1, 0, 0), ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(get_handle(1000, 2, 0), ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED);

    // Every call that takes a handle refuses the closed one, and writes nothing.
    std::array<u8, 160> buffer;
    buffer.fill(0xAB);
    const u8 colour[3] = {200, 100, 50};
    const u8 vibration[2] = {10, 20};
    // The calls run while this table is built, in the order written, and the loop below only
    // compares their results. Handle 1 is closed by then, while 2 and 3 are still open, so an
    // answer for the wrong port would show.
    struct Case {
        const char* name;
        s32 result;
    } cases[] = {
        {"scePadClose", close(1)},
        {"scePadGetControllerInformation", controller_info(1, buffer.data())},
        {"scePadDeviceClassGetExtendedInformation", class_info(1, buffer.data())},
        {"scePadSetLightBar", set_light_bar(1, colour)},
        {"scePadSetLightBarForTracker", set_tracker_light_bar(1, colour)},
        {"scePadResetLightBar", reset_light_bar(1)},
        {"scePadSetVibration", set_vibration(1, vibration)},
        {"scePadResetOrientation", reset_orientation(1)},
        {"scePadRead", read(1, buffer.data(), 1)},
        {"scePadReadState", read_state(1, buffer.data())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, ORBIS_PAD_ERROR_INVALID_HANDLE) << c.name;
    }
    // This has to come before ext_info, which does write to the buffer and is left out of the
    // table for that reason.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](u8 b) { return b == 0xAB; }));
    // The extended information is cleared before the handle is looked at.
    EXPECT_EQ(ext_info(1, buffer.data()), ORBIS_PAD_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 44, [](u8 b) { return b == 0; }));
    EXPECT_EQ(buffer[44], 0xAB);
}

TEST_F(PadLibrary, OpenRefusesOtherUsersAndPorts) {
    ASSERT_EQ(init(), 0);
    // User 255 goes only with type 16, and a normal user not with type 16. The last row is wrong
    // in both ways and reports the user, so the user is checked before the type.
    struct Case {
        s32 user, type;
        s32 result;
    } cases[] = {
        {1, 0, ORBIS_PAD_ERROR_USER_NOT_LOGGED_IN},
        {-5, 0, ORBIS_PAD_ERROR_INVALID_USER},
        {255, 0, ORBIS_PAD_ERROR_INVALID_USER},
        {1000, 16, ORBIS_PAD_ERROR_INVALID_ARG},
        {-1, 16, ORBIS_PAD_ERROR_INVALID_USER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(c.user, c.type, 0, nullptr), c.result) << c.user << " " << c.type;
    }
    // Refusals used no handle: the TV remote gets the first one.
    const std::string log = TestSupport::CaptureLog([&] { EXPECT_EQ(open(255, 16, 0, nullptr), 1); });
    EXPECT_NE(log.find("Orbis Lib.Pad [2]: Opened a TV remote device, out handle: 1"), std::string::npos) << log;
    EXPECT_EQ(open(255, 16, 0, nullptr), ORBIS_PAD_ERROR_ALREADY_OPENED);
    EXPECT_EQ(get_handle(255, 16, 0), 1);
}

// Which controller serves a port is decided at open: the one the host drives for the standard
// port (the special one when special pads are on), the placeholder for every other.
TEST_F(PadLibrary, SpecialPadFlagChoosesTheDrivenPort) {
    FirstScan();
    ASSERT_EQ(init(), 0);
    struct Case {
        bool special;
        s32 type;
        u8 connected;
        u32 device_class;
    } cases[] = {{false, 0, 1, 0}, {false, 2, 0, 0}, {true, 2, 1, 7}, {true, 0, 0, 0}, {true, 1, 0, 0}};
    // Every open takes a new index. Types 0 and 2 appear twice, and with a fixed index the second
    // open would be refused as already opened.
    s32 index = 0;
    for (const Case& c : cases) {
        // The settings change between opens, so each row sees the choice made for its own port.
        // With special pads on, the standard port gets the placeholder: connected is 0 and the
        // class is 0, not the configured 7.
        Configure({c.special, 7});
        const s32 handle = open(1000, c.type, index++, nullptr);
        ASSERT_GT(handle, 0);
        std::array<u8, 28> info{};
        ASSERT_EQ(controller_info(handle, info.data()), 0);
        EXPECT_EQ(info[12], c.connected) << c.special << " type " << c.type;
        u32 device_class;
        std::memcpy(&device_class, info.data() + 16, 4);
        EXPECT_EQ(device_class, c.device_class) << c.special << " type " << c.type;
    }
}

TEST_F(PadLibrary, InformationRecords) {
    FirstScan();
    const s32 handle = OpenStandardPort();
    const std::vector<u8> expected =
        Bytes(28).F32(0, 1.0f).U16(4, 1920).U16(6, 950).U8(8, 1).U8(9, 1).U8(10, 0).U8(11, 1).U8(12, 1).b;
    std::vector<u8> info(28, 0xCD);
    ASSERT_EQ(controller_info(handle, info.data()), 0);
    EXPECT_EQ(info, expected);

    std::vector<u8> ext(44, 0xCD);
    ASSERT_EQ(ext_info(handle, ext.data()), 0);
    std::vector<u8> ext_expected = expected;
    // The longer record is the 28-byte one followed by 16 zero bytes. The 0xCD fill proves that
    // those zeros are written.
    ext_expected.resize(44, 0);
    EXPECT_EQ(ext, ext_expected);

    std::vector<u8> device(20, 0xCD);
    ASSERT_EQ(class_info(handle, device.data()), 0);
    EXPECT_EQ(device, std::vector<u8>(20, 0));
    // The handle stays open across this change and class_info reports 5 at once, so the class
    // follows the present settings, unlike the controller, which is fixed at open.
    Configure({true, 5});
    ASSERT_EQ(class_info(handle, device.data()), 0);
    EXPECT_EQ(device, Bytes(20).U32(0, 5).b);

    // The platform's pad information, with the light bar of the first controller: the open reset
    // it to blue.
    std::vector<u8> pad_info(152, 0xCD);
    ASSERT_EQ(get_info(pad_info.data()), 0);
    EXPECT_EQ(pad_info, Bytes(152).U32(0, 1).U32(8, 1).U8(12, 1).U8(13, 1).U8(26, 255).b);

    EXPECT_EQ(get_info(nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(controller_info(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(ext_info(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(class_info(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
}

TEST_F(PadLibrary, LightBar) {
    const s32 handle = OpenStandardPort();
    // Reads the colour back from bytes 24 to 26 of the pad information, the only view of the light
    // bar that a game has here.
    auto light_bar = [&] {
        std::array<u8, 152> info{};
        EXPECT_EQ(get_info(info.data()), 0);
        return std::array<u8, 3>{info[24], info[25], info[26]};
    };
    EXPECT_EQ(light_bar(), (std::array<u8, 3>{0, 0, 255}));
    // Three channels of 12 are refused and a single 13 is accepted, so the channels count one by
    // one and not by their sum: 36 fails where 13 passes. A refused colour leaves the old one in
    // place.
    const u8 dark[3] = {12, 12, 12};
    const u8 red[3] = {13, 0, 0};
    const u8 black[3] = {0, 0, 0};
    EXPECT_EQ(set_light_bar(handle, dark), ORBIS_PAD_ERROR_INVALID_LIGHTBAR_SETTING);
    EXPECT_EQ(light_bar(), (std::array<u8, 3>{0, 0, 255}));
    EXPECT_EQ(set_light_bar(handle, red), 0);
    EXPECT_EQ(light_bar(), (std::array<u8, 3>{13, 0, 0}));
    EXPECT_EQ(set_tracker_light_bar(handle, black), 0); // the tracker's colour is not checked
    EXPECT_EQ(light_bar(), (std::array<u8, 3>{0, 0, 0}));
    EXPECT_EQ(set_light_bar(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(set_tracker_light_bar(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(reset_light_bar(handle), 0);
    EXPECT_EQ(light_bar(), (std::array<u8, 3>{0, 0, 255}));

    // A configured colour wins: the game's calls succeed but change nothing.
    First().SetColourOverride({1, 2, 3});
    EXPECT_EQ(set_light_bar(handle, red), 0);
    EXPECT_EQ(reset_light_bar(handle), 0);
    EXPECT_EQ(light_bar(), (std::array<u8, 3>{1, 2, 3}));
}

TEST_F(PadLibrary, VibrationAndOrientationReachTheController) {
    FirstScan();
    const s32 handle = OpenStandardPort();
    const u8 levels[2] = {0x40, 0xF0};
    EXPECT_EQ(set_vibration(handle, levels), 0);
    // The first byte lands in the low half and the second in the high half: 0x40, 0xF0 becomes
    // 0xF040.
    EXPECT_EQ(First().vibration_levels.load(), 0xF040);
    EXPECT_EQ(set_vibration(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);

    {
        std::scoped_lock lock{First().mutex};
        // A turned orientation and an odd old time make the reset visible, and the cleared ring
        // makes the state it pushes the oldest one. The lock ends with this block, before
        // reset_orientation works on the same controller.
        First().state.orientation[0] = 0.6f;
        First().state.orientation[3] = 0.8f;
        First().last_orientation_time = 5;
        First().ClearRing();
    }
    g_now = 2'000'000;
    EXPECT_EQ(reset_orientation(handle), 0);
    // TakeOldest and the fields below need the lock, and it is held to the end of the test.
    std::scoped_lock lock{First().mutex};
    Input::PadState pushed;
    ASSERT_TRUE(First().TakeOldest(pushed));
    EXPECT_EQ(pushed.time, 2'000'000u);
    EXPECT_EQ(pushed.orientation[0], 0.0f);
    EXPECT_EQ(pushed.orientation[3], 1.0f);
    EXPECT_EQ(First().last_orientation_time, 2'000'000u); // restarted by the push
}

// What the calls write to the log, at their levels.
TEST_F(PadLibrary, CallLines) {
    FirstScan();
    ASSERT_EQ(init(), 0);
    // Started after init, so the text holds only what the calls below write. Trace lets even the
    // level 0 lines through.
    TestSupport::LogCapture log(Common::Log::Level::Trace);
    const s32 handle = open_ext(1000, 0, 3, nullptr);
    const u8 colour[3] = {255, 160, 0};
    const u8 levels[2] = {10, 200};
    std::array<u8, 120> record{};
    set_light_bar(handle, colour);
    set_vibration(handle, levels);
    controller_info(handle, record.data());
    get_handle(1000, 0, 3);
    read_state(handle, record.data());
    close(handle);
    const std::string text = log.Take();
    // Each line is searched for in the whole text, so their order is not checked. The test never
    // calls reset_orientation itself: that line has to come from inside another call. The
    // vibration line prints the second byte first, 200 before 10.
    for (const char* line : {"Orbis Lib.Pad [3]: Redirect to scePadOpen\n",
                             "Orbis Lib.Pad [2]: called user_id = 1000, type = 0, index = 3, out handle = 1\n",
                             "Orbis Lib.Pad [1]: called, handle: 1\n",
                             "Orbis Lib.Pad [2]: scePadResetOrientation called handle = 1\n",
                             "Orbis Lib.Pad [1]: called handle = 1 rgb = 255 160 0\n",
                             "Orbis Lib.Pad [1]: scePadSetVibration called handle = 1 data = 200 , 10\n",
                             "Orbis Lib.Pad [1]: c: 1 cc: 1, ct: 0, dc: 0\n",
                             "Orbis Lib.Pad [1]: called, userid: 1000, out pad handle: 1\n",
                             "Orbis Lib.Pad [0]: handle: 1\n", "Orbis Lib.Pad [0]: called\n",
                             "Orbis Lib.Pad [3]: called, handle: 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// The functions without behaviour answer 0 whatever they are given and write nothing.
TEST_F(PadLibrary, StubsReturnZeroAndWriteNothing) {
    // These are skipped because they would act on the arguments. A function that gets real
    // behaviour must be added here, and the count of stubs below lowered by one.
    const std::set<std::string> bodies = {
        "scePadInit", "scePadOpen", "scePadOpenExt", "scePadClose", "scePadGetHandle",
        "scePadGetControllerInformation", "scePadGetExtControllerInformation",
        "scePadDeviceClassGetExtendedInformation", "scePadGetInfo", "scePadSetLightBar",
        "scePadSetLightBarForTracker", "scePadResetLightBar", "scePadSetVibration", "scePadResetOrientation",
        "scePadRead", "scePadReadState"};
    using AnyFn = s32(void*, void*, void*, void*);
    std::array<u8, 256> buffer;
    buffer.fill(0x5A);
    std::size_t stubs = 0;
    // The library was not initialised in this test, so the stubs must answer 0 without it.
    TestSupport::LogCapture log(Common::Log::Level::Error);
    for (const Core::HleTableRow* row : Core::HleRowsOf("libScePad")) {
        if (bodies.contains(row->name)) {
            continue;
        }
        ++stubs;
        auto* f = reinterpret_cast<AnyFn*>(Address(row->nid));
        ASSERT_NE(f, nullptr) << row->name;
        // Four pointers to a filled buffer stand for whatever arguments a stub declares, so a stub
        // that wrote through one of them would break the 0x5A pattern.
        EXPECT_EQ(f(buffer.data(), buffer.data(), buffer.data(), buffer.data()), 0) << row->name;
    }
    EXPECT_EQ(stubs, 76u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](u8 b) { return b == 0x5A; }));
    EXPECT_NE(log.Take().find("Orbis Lib.Pad [4]: (STUBBED) called"), std::string::npos);
}

// Opens, closes and lookups from many guest threads at once: every open port gets its own handle
// and every lookup sees either the open port or none.
TEST_F(PadLibrary, ConcurrentOpensAndClosesKeepTheMapsWhole) {
    FirstScan();
    ASSERT_EQ(init(), 0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // Sized before the threads start, so each thread appends only to its own inner vector and no
    // lock is needed.
    std::vector<std::vector<s32>> handles(kThreads);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::array<u8, 120> record;
            for (int k = 0; k < kRounds; ++k) {
                // The thread number is the port index, so no two threads want the same port and an
                // open can never be refused as already opened while all goes well.
                const s32 h = open(1000, 0, t, nullptr);
                // The checks stop at the first failure. If a lookup or read fails, the close is
                // skipped and the port stays open, so later rounds of that thread count as errors
                // too.
                if (h <= 0 || get_handle(1000, 0, t) != h || read_state(h, record.data()) != 0 || close(h) != 0) {
                    ++errors;
                }
                handles[static_cast<std::size_t>(t)].push_back(h);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(errors.load(), 0);
    std::set<s32> all;
    for (const auto& list : handles) {
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
    // With no errors all handles are above zero. 1600 different ones with a largest of 1600 can
    // only be 1 to 1600, so no number was skipped or given out twice.
    EXPECT_EQ(*all.rbegin(), kThreads * kRounds);
}

} // namespace
