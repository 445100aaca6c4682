/*
 * Calls the video output functions with good and bad arguments and compares each result code. The
 * main test is a long table run from top to bottom against a single port: it opens the port,
 * registers buffers, tries flips, statuses, events and colour settings, then closes and opens
 * again, so a row relies on what earlier rows did. The output records are shared between rows, and
 * some rows are followed by a look at their contents. The smaller tests cover event decoding, the
 * filling of a mode record and the text of the log, and they call the functions directly.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "videoout_fixture.h"

namespace VideoOutTest {
namespace {

// The calls' results and errors, in one sequence on one port, each through its entry found by
// NID: state left by one row is what the next row sees.
TEST_F(VideoOut, CallResultsThroughTheirEntries) {
    // The template argument names the function expected behind the entry and the string gives the
    // exported name. The two can differ: the Sys names for resolution, vblank status and vblank
    // events use the same functions as the plain names, and some exports end in an underscore that
    // the function lacks.
    const auto open = Entry<&sceVideoOutOpen>("sceVideoOutOpen");
    const auto close = Entry<&sceVideoOutClose>("sceVideoOutClose");
    const auto resolution = Entry<&sceVideoOutGetResolutionStatus>("sceVideoOutGetResolutionStatus");
    const auto sys_resolution = Entry<&sceVideoOutGetResolutionStatus>("sceVideoOutSysGetResolutionStatus");
    const auto reg = Entry<&sceVideoOutRegisterBuffers>("sceVideoOutRegisterBuffers");
    const auto unreg = Entry<&sceVideoOutUnregisterBuffers>("sceVideoOutUnregisterBuffers");
    const auto change = Entry<&sceVideoOutSubmitChangeBufferAttribute>("sceVideoOutSubmitChangeBufferAttribute");
    const auto flip = Entry<&sceVideoOutSubmitFlip>("sceVideoOutSubmitFlip");
    const auto flip_status = Entry<&sceVideoOutGetFlipStatus>("sceVideoOutGetFlipStatus");
    const auto vblank_status = Entry<&sceVideoOutGetVblankStatus>("sceVideoOutGetVblankStatus");
    const auto sys_vblank_status = Entry<&sceVideoOutGetVblankStatus>("sceVideoOutSysGetVblankStatus");
    const auto pending = Entry<&sceVideoOutIsFlipPending>("sceVideoOutIsFlipPending");
    const auto rate = Entry<&sceVideoOutSetFlipRate>("sceVideoOutSetFlipRate");
    const auto labels = Entry<&sceVideoOutGetBufferLabelAddress>("sceVideoOutGetBufferLabelAddress");
    const auto add_flip = Entry<&sceVideoOutAddFlipEvent>("sceVideoOutAddFlipEvent");
    const auto add_vblank = Entry<&sceVideoOutAddVblankEvent>("sceVideoOutAddVblankEvent");
    const auto sys_add_vblank = Entry<&sceVideoOutAddVblankEvent>("sceVideoOutSysAddVblankEvent");
    const auto del_flip = Entry<&sceVideoOutDeleteFlipEvent>("sceVideoOutDeleteFlipEvent");
    const auto del_vblank = Entry<&sceVideoOutDeleteVblankEvent>("sceVideoOutDeleteVblankEvent");
    const auto event_id = Entry<&sceVideoOutGetEventId>("sceVideoOutGetEventId");
    const auto event_data = Entry<&sceVideoOutGetEventData>("sceVideoOutGetEventData");
    const auto event_count = Entry<&sceVideoOutGetEventCount>("sceVideoOutGetEventCount");
    const auto configure = Entry<&sceVideoOutConfigureOutputMode_>("sceVideoOutConfigureOutputMode_");
    const auto adjust = Entry<&sceVideoOutAdjustColor>("sceVideoOutAdjustColor_");
    const auto set_gamma = Entry<&sceVideoOutColorSettingsSetGamma>("sceVideoOutColorSettingsSetGamma_");
    const auto capability = Entry<&sceVideoOutGetDeviceCapabilityInfo>("sceVideoOutGetDeviceCapabilityInfo_");
    const auto margins = Entry<&sceVideoOutSetWindowModeMargins>("sceVideoOutSetWindowModeMargins");
    // Fatal, because the rows below call these pointers without another check and a missing one
    // would crash in the middle of the sequence.
    ASSERT_TRUE(open && close && resolution && sys_resolution && reg && unreg && change && flip && flip_status &&
                vblank_status && sys_vblank_status && pending && rate && labels && add_flip && add_vblank &&
                sys_add_vblank && del_flip && del_vblank && event_id && event_data && event_count && configure &&
                adjust && set_gamma && capability && margins);

    // A real queue for the event rows. Two other values are tried against it: 1234, which is no
    // queue, and 1, which is a handle of another kind; both must give the queue error.
    const auto eq = NewQueue();
    // One address for each of the 16 slots. The row with 17 buffers asks for more than the array
    // holds, so the count must be refused before the addresses are read.
    const u64 addrs[16] = {0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000, 0x70000, 0x80000,
                           0x90000, 0xA0000, 0xB0000, 0xC0000, 0xD0000, 0xE0000, 0xF0000, 0x100000};
    const OrbisVideoOutBufferAttribute good = Attribute();
    // Copies the valid attribute and changes one member, so a row that fails can fail only for
    // that member.
    auto with = [&](auto edit) {
        OrbisVideoOutBufferAttribute a = good;
        edit(a);
        return a;
    };
    const auto reserved0 = with([](auto& a) { a.reserved0 = 1; });
    const auto reserved1 = with([](auto& a) { a.reserved1 = 1; });
    const auto aspect = with([](auto& a) { a.aspectRatio = 1; });
    // The pitch is one pixel less than the width, the smallest step that makes a row not fit.
    const auto narrow = with([](auto& a) { a.pitchInPixel = a.width - 1; });
    // Used for registering and for changing an attribute, which must reject it with the same
    // error.
    const auto tiling = with([](auto& a) { a.tilingMode = 2; });
    OrbisVideoOutResolutionStatus res{};
    // Read first while the port is still closed: the flip status answers there, whereas the
    // resolution call returns an invalid handle.
    OrbisVideoOutFlipStatus fs{};
    OrbisVideoOutVblankStatus vs{};
    // Filled by the labels row, which returns the number of labels, 16. The address is used again
    // after the table, when the port has been closed and reopened.
    u64 label_address = 0;
    // Carried from row to row: the gamma rows change this record and the adjust row hands it to
    // the port.
    OrbisVideoOutColorSettings color{1.0f};
    // Starts with all bits set, so a result of 0 proves that the call wrote it.
    u64 cap = ~u64{0};
    u8 mode[32]{};
    // Byte 6 of the mode record is the colorimetry. 0xFF stands for any and is accepted, as is 12,
    // while 3 is refused.
    mode[6] = 0xFF;
    u8 bad_mode[32]{};
    bad_mode[6] = 3;
    u8 any_mode[32]{};
    any_mode[6] = 12;

    // The call is stored and runs later, in the loop. Its captures are references, so it sees the
    // records as earlier rows left them.
    struct Row {
        const char* what;
        std::function<s32()> call;
        s32 expected;
    };
    // Registering returns a group number: slots 0 and 1 become group 0, slots 2 and 3 group 1,
    // slots 4 to 6 group 2, and a registration of no buffers still takes group 3. That uses up the
    // four groups, so a fifth request fails whatever its range. Unregistering group 2 frees slots
    // 4 to 6, which is why the later flip to slot 5 is refused. A range is bad when start plus
    // count passes 16, as in 10 + 7 = 17. Moving a row changes what the following ones should
    // return.
    const std::vector<Row> rows = {
        // Before the port is open.
        {"resolution on a closed port", [&] { return resolution(1, &res); }, kErrorInvalidHandle},
        {"register on a closed port", [&] { return reg(1, 0, addrs, 2, &good); }, kErrorInvalidHandle},
        {"flip status before any flip", [&] { return flip_status(1, &fs); }, 0},
        {"open on bus 1", [&] { return open(255, 1, 0, nullptr); }, kErrorInvalidValue},
        {"open index 1", [&] { return open(255, 0, 1, nullptr); }, kErrorInvalidValue},
        {"open", [&] { return open(255, 0, 0, nullptr); }, 1},
        {"second open", [&] { return open(255, 0, 0, nullptr); }, kErrorResourceBusy},
        {"resolution, handle 2", [&] { return resolution(2, &res); }, kErrorInvalidHandle},
        {"resolution", [&] { return resolution(1, &res); }, 0},
        {"sys resolution", [&] { return sys_resolution(1, &res); }, 0},
        // Registration checks, in their order.
        {"register, null addresses", [&] { return reg(1, 0, nullptr, 2, &good); }, kErrorInvalidAddress},
        {"register, null attribute", [&] { return reg(1, 0, addrs, 2, nullptr); }, kErrorInvalidAddress},
        {"register, handle 2", [&] { return reg(2, 0, addrs, 2, &good); }, kErrorInvalidHandle},
        {"register 10 + 7", [&] { return reg(1, 10, addrs, 7, &good); }, kErrorInvalidValue},
        {"register 17 buffers", [&] { return reg(1, 0, addrs, 17, &good); }, kErrorInvalidValue},
        {"register from -1", [&] { return reg(1, -1, addrs, 2, &good); }, kErrorInvalidValue},
        {"register, reserved member 0", [&] { return reg(1, 0, addrs, 2, &reserved0); }, kErrorInvalidValue},
        {"register, reserved member 1", [&] { return reg(1, 0, addrs, 2, &reserved1); }, kErrorInvalidValue},
        {"register, aspect ratio", [&] { return reg(1, 0, addrs, 2, &aspect); }, kErrorInvalidAspectRatio},
        {"register, width above pitch", [&] { return reg(1, 0, addrs, 2, &narrow); }, kErrorInvalidPitch},
        {"register, tiling mode 2", [&] { return reg(1, 0, addrs, 2, &tiling); }, kErrorInvalidTilingMode},
        {"register slots 0, 1", [&] { return reg(1, 0, addrs, 2, &good); }, 0},
        {"register over slot 1", [&] { return reg(1, 1, addrs, 2, &good); }, kErrorSlotOccupied},
        {"register slots 2, 3", [&] { return reg(1, 2, addrs + 2, 2, &good); }, 1},
        {"register slots 4..6", [&] { return reg(1, 4, addrs + 4, 3, &good); }, 2},
        {"register no slots", [&] { return reg(1, 7, addrs, 0, &good); }, 3},
        // The group check comes before the range check.
        {"fifth group, bad range", [&] { return reg(1, 10, addrs, 7, &good); }, kErrorNoEmptySlot},
        {"unregister group 4", [&] { return unreg(1, 4); }, kErrorInvalidValue},
        {"unregister group 2", [&] { return unreg(1, 2); }, 0},
        {"unregister group 2 again", [&] { return unreg(1, 2); }, kErrorInvalidValue},
        {"change group 2 (free)", [&] { return change(1, 2, &good); }, kErrorInvalidValue},
        {"change group 1, tiling", [&] { return change(1, 1, &tiling); }, kErrorInvalidTilingMode},
        {"change group 1", [&] { return change(1, 1, &good); }, 0},
        // Flips (none completes before its events are looked at below).
        {"flip, handle 2", [&] { return flip(2, 0, 1, 0); }, kErrorInvalidHandle},
        {"flip slot 16", [&] { return flip(1, 16, 1, 0); }, kErrorInvalidIndex},
        {"flip slot -2", [&] { return flip(1, -2, 1, 0); }, kErrorInvalidIndex},
        {"flip unregistered slot 5", [&] { return flip(1, 5, 1, 0); }, kErrorInvalidIndex},
        {"flip never registered slot 9", [&] { return flip(1, 9, 1, 0); }, kErrorInvalidIndex},
        {"flip rate -1", [&] { return rate(1, -1); }, kErrorInvalidValue},
        {"flip rate, handle 2", [&] { return rate(2, 0); }, kErrorInvalidHandle},
        {"flip rate 0", [&] { return rate(1, 0); }, 0},
        {"pending, handle 2", [&] { return pending(2); }, kErrorInvalidHandle},
        // Statuses and labels.
        {"flip status, null", [&] { return flip_status(1, nullptr); }, kErrorInvalidAddress},
        {"flip status, handle 2", [&] { return flip_status(2, &fs); }, kErrorInvalidHandle},
        {"vblank status, null", [&] { return vblank_status(1, nullptr); }, kErrorInvalidAddress},
        {"vblank status, handle 2", [&] { return vblank_status(2, &vs); }, kErrorInvalidHandle},
        {"vblank status", [&] { return vblank_status(1, &vs); }, 0},
        {"sys vblank status", [&] { return sys_vblank_status(1, &vs); }, 0},
        {"labels, null", [&] { return labels(1, nullptr); }, kErrorInvalidAddress},
        {"labels, handle 2", [&] { return labels(2, &label_address); }, kErrorInvalidHandle},
        {"labels", [&] { return labels(1, &label_address); }, 16},
        // Events.
        {"add flip event, handle 2", [&] { return add_flip(eq, 2, nullptr); }, kErrorInvalidHandle},
        {"add flip event, no queue", [&] { return add_flip(1234, 1, nullptr); }, kErrorInvalidEventQueue},
        {"add flip event on a file descriptor", [&] { return add_flip(1, 1, nullptr); }, kErrorInvalidEventQueue},
        {"add flip event", [&] { return add_flip(eq, 1, reinterpret_cast<void*>(0x77)); }, 0},
        {"add vblank event", [&] { return add_vblank(eq, 1, nullptr); }, 0},
        {"sys add vblank event", [&] { return sys_add_vblank(eq, 1, nullptr); }, 0},
        {"delete vblank event, handle 2", [&] { return del_vblank(eq, 2); }, kErrorInvalidHandle},
        {"delete vblank event, no queue", [&] { return del_vblank(1234, 1); }, kErrorInvalidEventQueue},
        {"delete vblank event", [&] { return del_vblank(eq, 1); }, 0},
        {"delete flip event", [&] { return del_flip(eq, 1); }, 0},
        {"delete flip event twice", [&] { return del_flip(eq, 1); }, 0},
        // Output mode, colour and the rest.
        {"configure, handle 2", [&] { return configure(2, 0, mode, nullptr); }, kErrorInvalidHandle},
        {"configure, reserved 1", [&] { return configure(1, 1, mode, nullptr); }, kErrorInvalidValue},
        {"configure, colorimetry any", [&] { return configure(1, 0, mode, nullptr); }, 0},
        {"configure, colorimetry 12", [&] { return configure(1, 0, any_mode, nullptr); }, 0},
        {"configure, colorimetry 3", [&] { return configure(1, 0, bad_mode, nullptr); }, kErrorInvalidValue},
        {"configure, null mode", [&] { return configure(1, 0, nullptr, nullptr); }, kErrorInvalidAddress},
        {"gamma 0.1", [&] { return set_gamma(&color, 0.1f); }, 0},
        {"gamma 2.0", [&] { return set_gamma(&color, 2.0f); }, 0},
        {"gamma 2.01", [&] { return set_gamma(&color, 2.01f); }, kErrorInvalidValue},
        {"gamma 0.09", [&] { return set_gamma(&color, 0.09f); }, kErrorInvalidValue},
        {"gamma on null", [&] { return set_gamma(nullptr, 1.0f); }, kErrorInvalidAddress},
        {"adjust, null", [&] { return adjust(1, nullptr); }, kErrorInvalidAddress},
        {"adjust, handle 2", [&] { return adjust(2, &color); }, kErrorInvalidHandle},
        {"adjust", [&] { return adjust(1, &color); }, 0},
        {"capability", [&] { return capability(1, &cap); }, 0},
        {"capability, null", [&] { return capability(1, nullptr); }, kErrorInvalidAddress},
        {"margins", [&] { return margins(1, 10, 20); }, 0},
        // Close resets; the port opens again.
        {"close", [&] { return close(1); }, 0},
        {"register after close", [&] { return reg(1, 0, addrs, 2, &good); }, kErrorInvalidHandle},
        {"open after close", [&] { return open(255, 0, 0, nullptr); }, 1},
        {"register slot 0 again", [&] { return reg(1, 0, addrs, 1, &good); }, 0},
    };
    // Runs in table order and goes on after a mismatch, so one early failure can bring others
    // after it; the first one reported is the one to look at.
    for (const Row& row : rows) {
        EXPECT_EQ(row.call(), row.expected) << row.what;
        // The extra checks are selected by the row's text. Changing that text in the table without
        // changing it here would drop the checks silently.
        if (std::string(row.what) == "flip status before any flip") {
            EXPECT_EQ(fs.count, 0u);
            // Before the first flip, -1 means none for the argument and for the buffer, since 0
            // would be a valid slot.
            EXPECT_EQ(fs.flipArg, -1);
            EXPECT_EQ(fs.currentBuffer, -1);
            EXPECT_EQ(fs.flipPendingNum, 0);
        } else if (std::string(row.what) == "resolution") {
            EXPECT_EQ(res.fullWidth, 1280u);
            EXPECT_EQ(res.fullHeight, 720u);
            // The pane has the size of the full output.
            EXPECT_EQ(res.paneWidth, 1280u);
            EXPECT_EQ(res.paneHeight, 720u);
            EXPECT_EQ(res.refreshRate, 3u);
            EXPECT_EQ(res.screenSizeInInch, 50.0f);
        } else if (std::string(row.what) == "gamma 2.01") {
            // The row before set 2.0, which is the upper limit and still allowed. The refused 2.01
            // must not replace it.
            EXPECT_EQ(color.gamma, 2.0f) << "a refused gamma leaves the record alone";
        } else if (std::string(row.what) == "adjust") {
            // Setting gamma only changes the caller's record; adjust is the step that brings it to
            // the presentation. By then 2.01, 0.09 and the null record have been refused, so 2.0
            // is what arrives.
            EXPECT_EQ(PresentationGamma(), 2.0f);
        } else if (std::string(row.what) == "capability") {
            EXPECT_EQ(cap, 0u);
        }
    }
    // The label address points at the port's 16 labels, which the guest may write.
    ASSERT_NE(label_address, 0u);
    // The address was obtained before the port was closed and opened again, and writing through it
    // must still work. Label 3 lies 3 * 8 = 24 bytes from the start.
    reinterpret_cast<u64*>(label_address)[3] = 5;
    // The deleted events are gone from the queue.
    auto queue = Libraries::Kernel::EventQueueRegistry::Find(static_cast<s32>(eq));
    ASSERT_TRUE(queue);
    // The second delete in the table also returned 0, so the result codes alone do not show that
    // the event went away. The queue itself is asked.
    EXPECT_FALSE(queue->HasEvent(kFlipEventId, Libraries::Kernel::kFilterVideoOut));
    EXPECT_EQ(close(1), 0);
}

// Translates queue events back to video output ids. The filter must be -13 and the ident a known
// one: 7 with filter -14 is an invalid event, and so is ident 5 with the right filter. Different
// idents may share an id, as 7 and 99 both give 1.
TEST_F(VideoOut, EventIdsDataAndCount) {
    struct Case {
        u64 ident;
        s16 filter;
        s32 id;
    } cases[] = {
        {6, -13, 0},  {7, -13, 1},  {81, -13, 8}, {88, -13, 12},          {89, -13, 2},
        {99, -13, 1}, {5, -13, kErrorInvalidEvent}, {7, -14, kErrorInvalidEvent},
        // Only the low 16 bits of the ident count.
        {0x10007, -13, 1},
    };
    for (const Case& c : cases) {
        // For the last row the ident is 0x10007, whose low 16 bits are 7, so the answer is 1 as
        // for a plain 7.
        const OrbisKernelEvent ev{c.ident, c.filter, 0, 0, 0, 0};
        EXPECT_EQ(sceVideoOutGetEventId(&ev), c.id) << c.ident << " " << c.filter;
    }
    EXPECT_EQ(sceVideoOutGetEventId(nullptr), kErrorInvalidAddress);

    // The event's data carries the value above bit 16. (5 << 16) | 0x1ABC shifted right by 16
    // gives 5, and the low part 0x1ABC is dropped.
    const OrbisKernelEvent vblank{7, -13, 0, 0, static_cast<s64>((u64{5} << 16) | 0x1ABC), 0};
    u64 data = 0;
    EXPECT_EQ(sceVideoOutGetEventData(&vblank, &data), 0);
    EXPECT_EQ(data, 5u);
    // All 64 bits are set. Shifted as unsigned, the top 16 bits become 0 and the result is
    // 0x0000FFFFFFFFFFFF; a signed shift would leave all bits set.
    const OrbisKernelEvent negative{6, -13, 0, 0, static_cast<s64>(~u64{0}), 0};
    EXPECT_EQ(sceVideoOutGetEventData(&negative, &data), 0);
    EXPECT_EQ(data, ~u64{0} >> 16) << "a logical shift";
    // The ident is valid and the filter is not, so the data and count calls must check the filter
    // too.
    const OrbisKernelEvent gpu{7, -14, 0, 0, 0, 0};
    EXPECT_EQ(sceVideoOutGetEventData(&gpu, &data), kErrorInvalidEvent);
    EXPECT_EQ(sceVideoOutGetEventData(nullptr, &data), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetEventData(&vblank, nullptr), kErrorInvalidAddress);
    // The count is 0 even though the low bits of this event's data are not.
    EXPECT_EQ(sceVideoOutGetEventCount(&vblank), 0);
    EXPECT_EQ(sceVideoOutGetEventCount(&gpu), kErrorInvalidEvent);
    EXPECT_EQ(sceVideoOutGetEventCount(nullptr), kErrorInvalidAddress);
}

// The caller states the record's size, and the call fills from byte 4 up to that size, but not
// beyond byte 32. Size 8 fills 8 - 4 = 4 bytes; size 1000 is stored as given yet fills 28. Below 4
// the size field itself does not fit, so nothing is written.
TEST_F(VideoOut, ModeSetAnyStaysInsideTheRecord) {
    struct Case {
        u32 size;
        std::size_t filled; // bytes set to 0xFF after the size field
        bool size_written;
    } cases[] = {{32, 28, true}, {8, 4, true}, {4, 0, true}, {3, 0, false}, {0, 0, false}, {1000, 28, true}};
    for (const Case& c : cases) {
        // Larger than the 32 bytes of a full record, so the 16 bytes after it show an overrun
        // without leaving the array.
        u8 record[48];
        std::memset(record, 0xAA, sizeof(record));
        sceVideoOutModeSetAny_(record, c.size);
        u32 size_field;
        std::memcpy(&size_field, record, 4);
        if (c.size_written) {
            EXPECT_EQ(size_field, c.size);
        } else {
            EXPECT_EQ(size_field, 0xAAAAAAAAu) << c.size;
        }
        // Checks both sides of the limit in one pass: 0xFF up to 4 + filled, the old 0xAA from
        // there to the end.
        for (std::size_t i = 4; i < sizeof(record); ++i) {
            EXPECT_EQ(record[i], i < 4 + c.filled ? 0xFF : 0xAA) << "size " << c.size << " byte " << i;
        }
    }
    // There is no result to compare; the call passes by returning.
    sceVideoOutModeSetAny_(nullptr, 32);
}

TEST_F(VideoOut, RegistrationLogsNameTheFormat) {
    // The port must be open, since registering on a closed one fails before anything about the
    // buffers is logged.
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const u64 addr = 0x1000;
    OrbisVideoOutBufferAttribute a = Attribute(0x88740000);
    const std::string log = TestSupport::CaptureLog([&] { EXPECT_EQ(sceVideoOutRegisterBuffers(1, 3, &addr, 1, &a), 0); });
    EXPECT_NE(log.find("pixelFormat = A2R10G10B10Bt2020Pq"), std::string::npos) << log;
    // The number in brackets is the slot, 3, and not the position in the caller's array, which is
    // 0.
    EXPECT_NE(log.find("buffers[3] = 0x1000"), std::string::npos) << log;
    // The port is still open from the start of this test, so this attempt must fail, and the log
    // must say why.
    const std::string second = TestSupport::CaptureLog([] { EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), kErrorResourceBusy); });
    EXPECT_NE(second.find("All available handles are open"), std::string::npos) << second;
}

} // namespace
} // namespace VideoOutTest
