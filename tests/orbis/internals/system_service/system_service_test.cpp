/*
 * Checks the system service library through the symbol table, the way a guest would reach it: an
 * exported name is turned into its NID, the resolver gives an address, and the test calls that
 * address. The fixture fills a resolver for each case and resets the state that cases share,
 * namely the log, the event queue, the executable's SDK version and the configured settings. The
 * cases then cover the registered set, the logging stubs, the event queue, the integer parameters
 * with the language and time zone rules, and the small display calls. Expected values are written
 * out in tables, so a change in the library shows up as one failing row.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/core/thread/host_call_timer.h"
#include "orbis/internals/system_service/system_service.h"
#include "support/log_capture.h"
#include "support/registered_entry.h"

namespace {

using namespace Libraries::SystemService;
using Core::Loader::SymbolRecord;

// Serves as the default module of a lookup. One of the libraries inside the module has this same
// text as its name, so module and library arguments are easy to swap without a compile error.
constexpr const char* kModule = "libSceSystemService";

class SystemService : public ::testing::Test {
protected:
    // The event queue and the ELF record outlive a fixture, so both are put into a known state
    // before registration. The SDK version set here is the one CompiledSdkVersion() must give back
    // in the registration test.
    void SetUp() override {
        Common::Log::ResetForTest(0);
        ClearEventsForTest();
        ElfInfo& info = ElfInfo::Create();
        info.compiled_sdk_ver = 0x04508101;
        info.filled = true;
        RegisterSystemServiceLibraries(&resolver);
    }
    // Drops events that a failed case left queued and returns the settings to their
    // value-initialised state, so that a case that called Configure does not influence the next
    // one.
    void TearDown() override {
        ClearEventsForTest();
        Configure({});
    }

    // Gives 0 when the module, library and NID do not match a registration together; the negative
    // checks below depend on that.
    u64 Address(const char* library, const std::string& nid, const char* module = kModule) const {
        return TestSupport::RegisteredAddressOfNid(resolver, nid, library, module);
    }
    // F is a plain function type, and the caller must choose one that fits the entry, because the
    // cast cannot check it.
    template <typename F>
    F* Entry(const char* name, const char* library = "libSceSystemService") const {
        const u64 address = Address(library, Core::Loader::NidOfSymbolName(name));
        // This expectation records a missing name but does not stop the test, so the caller then
        // holds a null function pointer and the next call through it crashes.
        EXPECT_NE(address, 0u) << name;
        return reinterpret_cast<F*>(address);
    }

    Core::Loader::SymbolsResolver resolver;
};

TEST_F(SystemService, RegistersTheWholeFamilyByName) {
    // Registrations per library as the platform's family has them.
    const std::map<std::string, std::size_t> expected = {
        {"libSceAppMessaging", 10}, {"libSceLncUtil", 79}, {"libSceShellCoreUtil", 209},
        {"libSceSystemService_jvm", 3}, {"libSceSystemService", 79}, {"libSceSystemServiceWebApp", 2},
        {"libSceSystemServiceDbg", 1}, {"libSceSystemStateMgr", 27}, {"libSceSystemServiceAppLaunchLink", 1},
        {"libSceSystemServiceClosedCaption", 2}, {"libSceSystemServiceEyeToEyeDistance", 2},
        {"libSceSystemServicePowerSaveLevel", 1}, {"libSceSystemServiceForShellCoreOnly", 1},
        {"libSceSystemServicePadspkRouting", 1}, {"libSceSystemServicePartyVoice", 2},
        {"libSceSystemServicePlatformPrivacy", 3}, {"libSceSystemServiceSuspend", 3},
        {"libSceSystemServicePowerControl", 2}, {"libSceSystemServicePs2Emu", 4},
        {"libSceSystemServiceVideoToken", 1}, {"libSceSystemServicePsmKit", 3}, {"libSceSystemServiceStore", 1},
        {"libSceSystemServiceTelemetry", 1}, {"libSceSystemServiceTournamentMlg", 2},
        {"libSceSystemServiceUdsApp", 1}, {"libSceSystemServiceVideoServiceWebApp", 1},
        {"libSceSystemServiceVoiceRecognition", 2}, {"libSceSystemServiceWebBrowser", 1},
        {"libSceSystemServiceYouTubeAccountLinkStatus", 2},
    };
    // Entries are counted per library and their addresses gathered in a set, which makes two
    // different sums possible: registrations, and distinct functions behind them.
    std::map<std::string, std::size_t> counts;
    std::set<u64> addresses;
    for (const auto& e : resolver.Entries()) {
        ++counts[e.library];
        addresses.insert(e.address);
        EXPECT_EQ(e.module, kModule);
        EXPECT_EQ(e.library_version, 1);
        EXPECT_EQ(e.type, Core::Loader::SymbolType::Function);
    }
    // Comparing whole maps also catches a library that is missing from the table or registered
    // without being listed there.
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(resolver.Size(), 447u);
    // The seven entries in the twins table below are second registrations of a function that
    // libSceSystemService has too, so 447 registrations lead to 447 - 7 = 440 addresses.
    EXPECT_EQ(addresses.size(), 440u);

    // NIDs from names, and from the value a "Func_" name spells.
    EXPECT_NE(Address("libSceSystemService", "rPo6tV8D9bM"), 0u);
    EXPECT_NE(Address("libSceSystemService", "kDGjRMtUDxo"), 0u);
    EXPECT_NE(Address("libSceAppMessaging", "yOiZq+9-ZMQ"), 0u);
    // The platform's odd spelling is the one registered.
    const char* shell = "libSceShellCoreUtil";
    EXPECT_NE(Address(shell, Core::Loader::NidOfSymbolName("sceShellCoreutilGetCrashReportProcessInformation")), 0u);
    // The regular spelling hashes to a different NID, so it must stay unknown. Correcting the
    // registered name would break a guest that imports the odd one.
    EXPECT_EQ(Address(shell, Core::Loader::NidOfSymbolName("sceShellCoreUtilGetCrashReportProcessInformation")), 0u);
    EXPECT_NE(Address("libSceSystemStateMgr", Core::Loader::NidOfSymbolName("sceSystemStateMgrStartStadbyTimer")), 0u);
    // Another module does not reach these entries.
    EXPECT_EQ(Address("libSceSystemService", "rPo6tV8D9bM", "libSceOther"), 0u);

    // A function exported from a small library and from libSceSystemService under one name, hence
    // one NID. Both registrations have to lead to the same code.
    struct Twin {
        const char* sub_library;
        const char* name;
    } twins[] = {
        {"libSceSystemServicePsmKit", "sceSystemServiceAddLocalProcessForPsmKit"},
        {"libSceSystemServicePsmKit", "sceSystemServiceGetParentSocketForPsmKit"},
        {"libSceSystemServicePsmKit", "sceSystemServiceKillLocalProcessForPsmKit"},
        {"libSceSystemServiceEyeToEyeDistance", "sceSystemServiceDisablePersonalEyeToEyeDistanceSetting"},
        {"libSceSystemServiceEyeToEyeDistance", "sceSystemServiceEnablePersonalEyeToEyeDistanceSetting"},
        {"libSceSystemServiceTournamentMlg", "sceSystemServiceLaunchTournamentList"},
        {"libSceSystemServiceWebBrowser", "sceSystemServiceLaunchWebBrowser"},
    };
    for (const Twin& t : twins) {
        const std::string nid = Core::Loader::NidOfSymbolName(t.name);
        EXPECT_NE(Address(t.sub_library, nid), 0u) << t.name;
        // Equality alone would also hold if both lookups failed with 0, which is why the line
        // before rules that out for the smaller library.
        EXPECT_EQ(Address(t.sub_library, nid), Address("libSceSystemService", nid)) << t.name;
    }
    EXPECT_EQ(CompiledSdkVersion(), 0x04508101u);
}

using StubFn = s32(void*, void*);

// Two stubs are called three times in total. The general line must appear for each call, while the
// function's name appears once per stub even though the first stub is called twice.
TEST_F(SystemService, StubsLogTheirNameOnceAndWriteNothing) {
    auto* stub = Entry<StubFn>("sceSystemServiceParamGetString");
    auto* other = Entry<StubFn>("sceLncUtilGetAppId", "libSceLncUtil");
    std::string text = TestSupport::CaptureLog([&] {
        u8 buffer[64];
        // A fill value other than 0 makes a stub that clears its output argument visible in the
        // loop below.
        std::memset(buffer, 0xAB, sizeof(buffer));
        EXPECT_EQ(stub(buffer, buffer), 0);
        EXPECT_EQ(stub(nullptr, buffer), 0);
        EXPECT_EQ(other(buffer, nullptr), 0);
        for (u8 b : buffer) {
            // A fatal assertion inside a lambda leaves just the lambda, so the log checks after
            // the capture still run.
            ASSERT_EQ(b, 0xAB);
        }
    });
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        // Searching again from at + 1 moves past the match just found; without the step the loop
        // would find the same position forever.
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Orbis Lib.SystemService [4]: (STUBBED) called"), 3u) << text;
    EXPECT_EQ(count("sceSystemServiceParamGetString"), 1u) << text;
    EXPECT_EQ(count("sceLncUtilGetAppId"), 1u) << text;

    // Above error level the stub is silent and still answers 0.
    text = TestSupport::CaptureLog([&] { EXPECT_EQ(stub(nullptr, nullptr), 0); }, Common::Log::Level::Critical);
    EXPECT_EQ(text, "");
}

// The total is read on the thread that makes the call, before timing is switched on. Even a stub
// with no work must add some nanoseconds, so the comparison is strict.
TEST_F(SystemService, TimedStubCountsTowardsTheThreadTotals) {
    auto* stub = Entry<StubFn>("sceSystemServiceLaunchApp");
    const s64 before = Core::GetHostCallTotals().total_ns;
    Core::SetHostCallTiming(true);
    EXPECT_EQ(stub(nullptr, nullptr), 0);
    // Timing is a switch outside the fixture and SetUp does not reset it. The call above uses a
    // non-fatal check so that this line is reached even when it fails.
    Core::SetHostCallTiming(false);
    EXPECT_GT(Core::GetHostCallTotals().total_ns, before);
}

using StatusFn = s32(OrbisSystemServiceStatus*);
using ReceiveFn = s32(OrbisSystemServiceEvent*);

// Follows the queue from empty to two events and back. Status reports the length without removing
// anything; receive removes the oldest event, but only when it has a record to write to.
TEST_F(SystemService, EventsArriveInOrderAndWholeOnce) {
    auto* status = Entry<StatusFn>("sceSystemServiceGetStatus");
    auto* receive = Entry<ReceiveFn>("sceSystemServiceReceiveEvent");

    OrbisSystemServiceStatus st;
    // Filling the record first separates the fields that the call writes from the bytes it must
    // leave alone.
    std::memset(&st, 0xCC, sizeof(st));
    ASSERT_EQ(status(&st), 0);
    const u8 flags[5] = {0, 0, 1, 0, 0};
    EXPECT_EQ(st.event_num, 0);
    // The five one-byte flags are compared as one run starting at is_system_ui_overlaid, so their
    // order in the struct matters. Just the third one is set.
    EXPECT_EQ(std::memcmp(&st.is_system_ui_overlaid, flags, 5), 0);
    EXPECT_EQ(reinterpret_cast<u8*>(&st)[9], 0xCC); // the reserved bytes keep what the caller had

    PushEvent(0x10000003);
    PushEvent(5);
    // A null record is refused and loses nothing.
    EXPECT_EQ(receive(nullptr), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
    for (u32 type : {0x10000003u, 5u}) {
        ASSERT_EQ(status(&st), 0);
        // The first pass sees both events queued and takes 0x10000003; the second sees one and
        // takes 5.
        EXPECT_EQ(st.event_num, type == 5u ? 1 : 2);
        auto event = std::make_unique<OrbisSystemServiceEvent>();
        // The fill makes the zero check on data meaningful: receive has to write the whole array,
        // not just the event type.
        std::memset(event.get(), 0x77, sizeof(*event));
        ASSERT_EQ(receive(event.get()), 0);
        EXPECT_EQ(event->event_type, type);
        for (u8 b : event->data) {
            ASSERT_EQ(b, 0);
        }
    }
    ASSERT_EQ(status(&st), 0);
    EXPECT_EQ(st.event_num, 0);
    OrbisSystemServiceEvent untouched{};
    // With the queue empty the call must return the error without touching the record, so the
    // marker 0x1234 survives.
    untouched.event_type = 0x1234;
    EXPECT_EQ(receive(&untouched), ORBIS_SYSTEM_SERVICE_ERROR_NO_EVENT);
    EXPECT_EQ(untouched.event_type, 0x1234u);
    EXPECT_EQ(status(nullptr), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
}

using ParamFn = s32(s32, s32*);

// An id without support still succeeds with the value 0 and differs from a real answer only by its
// log line. The marker 0x5555 shows that the value was written in that case too.
TEST_F(SystemService, ParametersAndTheirErrors) {
    auto* param = Entry<ParamFn>("sceSystemServiceParamGetInt");
    // The first setting is what parameter 1 answers. The second is inverted on its way to
    // parameter 1000: false gives 1 here, and true gives 0 at the end of the test.
    Configure({7, false});
    struct Case {
        s32 id;
        s32 answer;
        bool unsupported_line;
    } cases[] = {
        {1, 7, false}, {2, 1, false}, {3, 1, false}, {7, 0, false}, {1000, 1, false}, {6, 0, true}, {-1, 0, true},
    };
    for (const Case& c : cases) {
        s32 value = 0x5555;
        std::string text = TestSupport::CaptureLog([&] { EXPECT_EQ(param(c.id, &value), 0) << c.id; });
        EXPECT_EQ(value, c.answer) << c.id;
        // The log prints the id as unsigned, so -1 is expected as "param_id 4294967295
        // unsupported!".
        const std::string line = "param_id " + std::to_string(static_cast<u32>(c.id)) + " unsupported!";
        EXPECT_EQ(text.find(line) != std::string::npos, c.unsupported_line) << text;
        // The null check applies to supported and unsupported ids alike.
        EXPECT_EQ(param(c.id, nullptr), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER) << c.id;
    }
    Configure({1, true});
    s32 value = -1;
    ASSERT_EQ(param(1000, &value), 0);
    EXPECT_EQ(value, 0);
}

// Rows mostly come in pairs around the SDK version that introduced a language: 21 becomes 18 at
// 0x01FFFFFF but stays 21 at 0x02000000. The replacement differs by language, for instance 22
// falls back to 2, and 27 and 29 to 1. Languages 1 and 18 pass unchanged even with version 0.
TEST(SystemServiceLanguage, OlderGamesGetTheirLanguagesRemapped) {
    struct Case {
        s32 language;
        u32 sdk;
        s32 answer;
    } cases[] = {
        {21, 0x01FFFFFF, 18}, {21, 0x02000000, 21}, {22, 0x024FFFFF, 2},  {22, 0x02500000, 22},
        {23, 0x04FFFFFF, 18}, {26, 0x04FFFFFF, 18}, {26, 0x05000000, 26}, {27, 0x04FFFFFF, 1},
        {29, 0x04FFFFFF, 1},  {29, 0x05000000, 29}, {30, 0x0FFFFFFF, 18}, {30, 0x10000000, 30},
        {1, 0, 1},            {18, 0, 18},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RemapLanguage(c.language, c.sdk), c.answer) << c.language << " " << std::hex << c.sdk;
    }
}

// Changes TZ for the process; the test binary runs its cases one process each under CTest.
TEST_F(SystemService, TimeZoneAndDaylightSavingFollowTheHost) {
    auto* param = Entry<ParamFn>("sceSystemServiceParamGetInt");
    struct Case {
        const char* tz;
        // POSIX TZ strings count hours west of UTC, so the sign is the reverse of the answer:
        // "EST5" gives -300 and "IST-5:30" gives 330. The last zone must give -480 in summer too,
        // because the parameter leaves daylight saving out.
        s32 minutes;
    } cases[] = {{"UTC0", 0}, {"CET-1", 60}, {"EST5", -300}, {"IST-5:30", 330}, {"PST8PDT,M3.2.0,M11.1.0", -480}};
    for (const Case& c : cases) {
        // The zone changes while the process runs, so the parameter has to follow the environment
        // at the time of the call and not a value remembered from the first one.
        setenv("TZ", c.tz, 1);
        s32 value = 0;
        ASSERT_EQ(param(ORBIS_SYSTEM_SERVICE_PARAM_ID_TIME_ZONE, &value), 0);
        EXPECT_EQ(value, c.minutes) << c.tz;
        ASSERT_EQ(param(ORBIS_SYSTEM_SERVICE_PARAM_ID_SUMMERTIME, &value), 0);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // Whether the zone with a rule is in summer time depends on the day the test runs, so the
        // expectation comes from the host's own calendar. A negative tm_isdst means unknown and
        // counts as 0.
        EXPECT_EQ(value, local.tm_isdst > 0 ? 1 : 0) << c.tz;
        if (std::string(c.tz).find(',') == std::string::npos) {
            EXPECT_EQ(value, 0) << c.tz; // zones without a rule never observe it
        }
    }
    unsetenv("TZ");
}

TEST_F(SystemService, SafeAreaAndSplash) {
    using SafeFn = s32(OrbisSystemServiceDisplaySafeAreaInfo*);
    OrbisSystemServiceDisplaySafeAreaInfo info;
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(Entry<SafeFn>("sceSystemServiceGetDisplaySafeAreaInfo")(&info), 0);
    u32 bits;
    std::memcpy(&bits, &info.ratio, 4);
    // 0x3F800000 is the bit pattern of 1.0f, a safe area that covers the full display. Comparing
    // bits demands exactly that value.
    EXPECT_EQ(bits, 0x3F800000u);
    // The reserved bytes stay as the caller filled them, as in the status record.
    EXPECT_EQ(info.reserved[0], 0xEE);
    EXPECT_EQ(Entry<SafeFn>("sceSystemServiceGetDisplaySafeAreaInfo")(nullptr), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
    EXPECT_EQ(Entry<s32()>("sceSystemServiceHideSplashScreen")(), 0);
}

} // namespace
