/*
 * Gives pad tests typed function pointers to call and the means to build the exact bytes they
 * expect back. SetUp puts the process-wide clock, controllers, user service and pad library into a
 * known state, registers the pad functions with the fixture's own resolver, then looks each one up
 * by name. A test moves time by storing to g_now, acts on the controllers, reads a record through
 * a pointer and compares it whole with a Bytes value. TearDown resets the shared state again for
 * whatever runs next.
 */
#pragma once
// The pad library reached the way the game reaches it: through the dispatch entries registered
// under the functions' NIDs, with an injected pad clock.
#include <array>
#include <atomic>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "input/controller.h"
#include "orbis/common/log.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/pad/pad.h"
#include "orbis/internals/user_service/user_service.h"

namespace PadTest {

// Time in microseconds, so the 1'000'000 set by SetUp is one second. Being inline, it is one
// variable for all the sources that include this header.
inline std::atomic<u64> g_now{0};
inline u64 TestClock() { return g_now.load(); }

// A guest record as little-endian bytes, built field by field at the platform's offsets.
struct Bytes {
    // Starts all zero, so a field that a test does not set is expected to read as zero.
    explicit Bytes(std::size_t size) : b(size, 0) {}
    Bytes& U8(std::size_t at, u8 v) { return Put(at, &v, 1); }
    Bytes& U16(std::size_t at, u16 v) { return Put(at, &v, 2); }
    Bytes& U32(std::size_t at, u32 v) { return Put(at, &v, 4); }
    Bytes& U64(std::size_t at, u64 v) { return Put(at, &v, 8); }
    Bytes& F32(std::size_t at, f32 v) { return Put(at, &v, 4); }
    // Copies the value in host byte order, so the bytes are little-endian only on a little-endian
    // host. There is no bounds check: at + n must not exceed the size given to the constructor.
    Bytes& Put(std::size_t at, const void* v, std::size_t n) {
        std::memcpy(b.data() + at, v, n);
        return *this;
    }
    std::vector<u8> b;
};

// What a record of a connected pad holds before anything moves: sticks centred, the identity
// orientation, the given acceleration y, connection and time.
inline Bytes RestingRecord(f32 accel_y, u64 time, u8 connected_count) {
    Bytes r(120);
    // Bytes 4 to 7 are the stick axes, with 128 as the centre. The float at 24 is the one non-zero
    // part of the identity orientation, and acceleration starts at 28, which puts its y at 32.
    r.U8(4, 128).U8(5, 128).U8(6, 128).U8(7, 128).F32(24, 1.0f).F32(32, accel_y);
    r.U8(76, 1).U64(80, time).U8(104, connected_count);
    return r;
}

// 9.81 m/s^2 as the pad reports it: in units of 10 g, rounded through double.
inline const f32 kRestingAccelY = static_cast<f32>(static_cast<f64>(9.81f) * 0.098);

class PadLibrary : public ::testing::Test {
protected:
    using InitFn = s32();
    using OpenFn = s32(s32, s32, s32, const void*);
    using HandleFn = s32(s32);
    using GetHandleFn = s32(s32, s32, s32);
    using RecordFn = s32(s32, void*);
    using InfoFn = s32(void*);
    using ParamFn = s32(s32, const u8*);
    using ReadFn = s32(s32, void*, s32);

    void SetUp() override {
        Common::Log::ResetForTest(0);
        g_now = 1'000'000;
        Input::SetClockForTest(&TestClock);
        // Hooks the controllers' logins up to the user service, where a test can fetch them as
        // events.
        Input::SetControllerConfig({nullptr, &Libraries::UserService::PushLoginOnce});
        Input::GameControllers::Instance().ResetForTest();
        Libraries::UserService::ResetForTest();
        Libraries::Pad::ResetForTest();
        Libraries::Pad::Configure({});
        ElfInfo& info = ElfInfo::Create();
        info.firmware_ver = 0x4500000;
        info.filled = true;
        // Has to come before the lookups below, which would otherwise find no address and leave
        // null pointers.
        Core::RegisterHleBodies(&resolver, Libraries::Pad::HleBodies());
        init = Entry<InitFn>("scePadInit");
        open = Entry<OpenFn>("scePadOpen");
        open_ext = Entry<OpenFn>("scePadOpenExt");
        close = Entry<HandleFn>("scePadClose");
        get_handle = Entry<GetHandleFn>("scePadGetHandle");
        controller_info = Entry<RecordFn>("scePadGetControllerInformation");
        ext_info = Entry<RecordFn>("scePadGetExtControllerInformation");
        class_info = Entry<RecordFn>("scePadDeviceClassGetExtendedInformation");
        get_info = Entry<InfoFn>("scePadGetInfo");
        set_light_bar = Entry<ParamFn>("scePadSetLightBar");
        set_tracker_light_bar = Entry<ParamFn>("scePadSetLightBarForTracker");
        reset_light_bar = Entry<HandleFn>("scePadResetLightBar");
        set_vibration = Entry<ParamFn>("scePadSetVibration");
        reset_orientation = Entry<HandleFn>("scePadResetOrientation");
        read = Entry<ReadFn>("scePadRead");
        read_state = Entry<RecordFn>("scePadReadState");
    }
    // The controllers, user service and pad library outlive the fixture object, so they are reset
    // here too; a derived fixture has to call this from its own TearDown.
    void TearDown() override {
        Input::SetClockForTest(nullptr);
        Input::GameControllers::Instance().ResetForTest();
        Libraries::UserService::ResetForTest();
        Libraries::Pad::ResetForTest();
        Libraries::Pad::Configure({});
    }

    u64 Address(const std::string& nid) const {
        Core::Loader::SymbolRecord key;
        key.nid = nid;
        key.library = "libScePad";
        key.module = "libScePad";
        const auto found = resolver.FindSymbolForTest(key);
        return found ? found->address : 0;
    }
    // Turns the name into its NID and the address found into a function pointer. The cast checks
    // nothing, so F must match the registered function's signature. An unknown name is reported as
    // a failure but still returns null, and calling that would crash.
    template <typename F>
    F* Entry(const char* name) const {
        const u64 address = Address(Core::Loader::NidOfSymbolName(name));
        EXPECT_NE(address, 0u) << name;
        return reinterpret_cast<F*>(address);
    }

    static Input::GameController& First() { return *Input::GameControllers::Instance()[0]; }
    static Input::GameController& Placeholder() { return *Input::GameControllers::Instance()[4]; }
    // The start-up scan without any gamepad: controller 0 connected for keyboard and mouse.
    static void FirstScan() { Input::GameControllers::Instance().RescanGamepads(); }
    // Drops the records queued so far, so that a following read returns just what was pushed
    // afterwards. The ring is cleared under the controller's mutex.
    static void EmptyRing(Input::GameController& c) {
        std::scoped_lock lock{c.mutex};
        c.ClearRing();
    }
    // Initialises the library and opens the standard port of the local user.
    s32 OpenStandardPort() {
        EXPECT_EQ(init(), 0);
        const s32 handle = open(1000, 0, 0, nullptr);
        EXPECT_GT(handle, 0);
        return handle;
    }
    // Copies the array into a vector so that it can be compared directly with Bytes::b.
    static std::vector<u8> Record(const std::array<u8, 120>& r) { return {r.begin(), r.end()}; }

    Core::Loader::SymbolsResolver resolver;
    InitFn* init = nullptr;
    OpenFn* open = nullptr;
    OpenFn* open_ext = nullptr;
    HandleFn* close = nullptr;
    GetHandleFn* get_handle = nullptr;
    RecordFn* controller_info = nullptr;
    RecordFn* ext_info = nullptr;
    RecordFn* class_info = nullptr;
    InfoFn* get_info = nullptr;
    ParamFn* set_light_bar = nullptr;
    ParamFn* set_tracker_light_bar = nullptr;
    HandleFn* reset_light_bar = nullptr;
    ParamFn* set_vibration = nullptr;
    HandleFn* reset_orientation = nullptr;
    ReadFn* read = nullptr;
    RecordFn* read_state = nullptr;
};

} // namespace PadTest
