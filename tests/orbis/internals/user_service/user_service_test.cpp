/*
 * Tests the user service by calling its functions at the addresses that the symbol resolver
 * returns for their names. One user, id 1000, is behind the answers: a login event announces it,
 * the login list shows it, and the name and colour calls describe it. The login events sit in a
 * queue shared by the process, so the fixture empties that state before and after each case. One
 * case reads the queue from eight threads while a ninth fills it, and the rest run on a single
 * thread.
 */
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/user_service/user_service.h"
#include "support/log_capture.h"
#include "support/registered_entry.h"

namespace {

using namespace Libraries::UserService;

class UserService : public ::testing::Test {
protected:
    // The reset comes first because login state and queued events are global, while the resolver
    // is new for each test and has to be filled again.
    void SetUp() override {
        Common::Log::ResetForTest(0);
        ResetForTest();
        RegisterUserServiceLibraries(&resolver);
    }
    void TearDown() override { ResetForTest(); }

    // A name counts as registered only for the library it was exported from; the last argument is
    // the module, which the four libraries share.
    u64 Address(const char* library, const char* name) const {
        return TestSupport::RegisteredAddress(resolver, name, library, "libSceUserService");
    }
    template <typename F>
    F* Entry(const char* name) const {
        const u64 address = Address("libSceUserService", name);
        // A missing entry fails here without ending the test, and the null pointer returned would
        // crash at its first call.
        EXPECT_NE(address, 0u) << name;
        return reinterpret_cast<F*>(address);
    }

    Core::Loader::SymbolsResolver resolver;
};

// Counts registrations per library and distinct addresses. 2 + 421 + 2 + 1 gives 426 entries, and
// three of them repeat a function of libSceUserService, which leaves 423 addresses.
TEST_F(UserService, RegistersTheFamily) {
    std::map<std::string, std::size_t> counts;
    std::set<u64> addresses;
    for (const auto& e : resolver.Entries()) {
        ++counts[e.library];
        addresses.insert(e.address);
        EXPECT_EQ(e.module, "libSceUserService");
    }
    const std::map<std::string, std::size_t> expected = {{"libSceUserServiceForShellCore", 2},
                                                         {"libSceUserService", 421},
                                                         {"libSceUserServiceForNpToolkit", 2},
                                                         {"libSceUserServiceRegisteredUserIdList", 1}};
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(resolver.Size(), 426u);
    EXPECT_EQ(addresses.size(), 423u);
    for (const auto& [library, name] : std::vector<std::pair<const char*, const char*>>{
             {"libSceUserServiceForNpToolkit", "sceUserServiceRegisterEventCallback"},
             {"libSceUserServiceForNpToolkit", "sceUserServiceUnregisterEventCallback"},
             {"libSceUserServiceRegisteredUserIdList", "sceUserServiceGetRegisteredUserIdList"}}) {
        // Must hold along with the equality below, since two failed lookups would compare equal as
        // well.
        EXPECT_NE(Address(library, name), 0u) << name;
        EXPECT_EQ(Address(library, name), Address("libSceUserService", name)) << name;
    }
    // The functions the platform lists by NID alone are registered under those NIDs.
    for (const char* nid : {"uAPBw-7641s", "mNnB2PWMSgw", "pZL154KvMjU"}) {
        EXPECT_NE(TestSupport::RegisteredAddressOfNid(resolver, nid, "libSceUserService", "libSceUserService"), 0u)
            << nid;
    }
}

using ListFn = s32(OrbisUserServiceLoginUserIdList*);
using EventFn = s32(OrbisUserServiceEvent*);

// Walks through one login: no user and no event, then the push, then a user in the list and
// exactly one event to fetch. The list keeps showing the user independently of whether the event
// has been read.
TEST_F(UserService, LoginEventIsDeliveredOnce) {
    auto* list = Entry<ListFn>("sceUserServiceGetLoginUserIdList");
    auto* get_event = Entry<EventFn>("sceUserServiceGetEvent");
    OrbisUserServiceLoginUserIdList ids;
    std::memset(&ids, 0, sizeof(ids));
    ASSERT_EQ(list(&ids), 0);
    // Free places in the list hold -1, not 0. The record was zeroed beforehand, so the call must
    // have written the last place as well as the first.
    EXPECT_EQ(ids.user_id[0], -1);
    EXPECT_EQ(ids.user_id[3], -1);
    // Starts with values that a login event does not have, so a refused read that writes to the
    // record is noticed.
    OrbisUserServiceEvent event{OrbisUserServiceEventType::Logout, 77};
    EXPECT_EQ(get_event(&event), ORBIS_USER_SERVICE_ERROR_NO_EVENT);
    EXPECT_EQ(event.user_id, 77);

    // exchange returns the previous value, so this sets the flag and at the same time requires
    // that the fixture's reset had left it false.
    ASSERT_FALSE(LoginPushed.exchange(true));
    PushLoginEvent();
    ASSERT_EQ(list(&ids), 0);
    EXPECT_EQ(ids.user_id[0], 1000);
    EXPECT_EQ(ids.user_id[1], -1);
    // A null record with the event waiting is refused and keeps the event.
    EXPECT_EQ(get_event(nullptr), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);
    // The assertion leaves only the lambda when it fails; the checks below would then see the
    // Logout record from above.
    const std::string text = TestSupport::CaptureLog([&] { ASSERT_EQ(get_event(&event), 0); });
    EXPECT_EQ(event.event_type, OrbisUserServiceEventType::Login);
    EXPECT_EQ(event.user_id, 1000);
    EXPECT_NE(text.find("Event processed by the game: 0 1000"), std::string::npos) << text;
    // The successful read removed the event, so asking again finds an empty queue.
    EXPECT_EQ(get_event(&event), ORBIS_USER_SERVICE_ERROR_NO_EVENT);
    EXPECT_EQ(list(nullptr), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);
}

// Eight readers compete for 2000 events. Each successful read adds to one counter, so an event
// handed to two readers pushes the total above 2000 and a lost one keeps it below.
TEST_F(UserService, ConcurrentPollersGetEachEventOnce) {
    auto* get_event = Entry<EventFn>("sceUserServiceGetEvent");
    constexpr int kEvents = 2000;
    std::atomic<int> delivered{0};
    std::atomic<bool> pushing{true};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 8; ++t) {
        pollers.emplace_back([&] {
            // Each thread owns its record, so the queue and the two atomics are what the readers
            // share.
            OrbisUserServiceEvent event;
            // Until the pusher is done and the queue is drained.
            for (;;) {
                // The flag has to be read before the queue. If it says that pushing has ended, an
                // empty queue afterwards is final. Read the other way round, the last events could
                // arrive between the empty answer and the flag, and a reader would leave them
                // behind.
                const bool done = !pushing.load();
                const s32 result = get_event(&event);
                if (result == 0) {
                    EXPECT_EQ(event.user_id, 1000);
                    delivered.fetch_add(1);
                } else if (done) {
                    break;
                } else {
                    // Empty for the moment but more may come, so the thread gives up its turn and
                    // tries again.
                    std::this_thread::yield();
                }
            }
        });
    }
    for (int i = 0; i < kEvents; ++i) {
        PushLoginEvent();
    }
    // Set after the last push, because readers take it as the promise that no event will follow.
    pushing = false;
    for (auto& t : pollers) {
        // Joining comes before the final count, and also before the locals that the threads hold
        // by reference go out of scope.
        t.join();
    }
    EXPECT_EQ(delivered.load(), kEvents);
    OrbisUserServiceEvent event;
    EXPECT_EQ(get_event(&event), ORBIS_USER_SERVICE_ERROR_NO_EVENT);
}

// The name call checks its arguments in a fixed order, which the table pins down: user id, then
// buffer, then size. The colour call is looser and does not look at the user id.
TEST_F(UserService, UserIdNameAndColour) {
    using InitialFn = s32(s32*);
    using NameFn = s32(s32, char*, u64);
    using ColorFn = s32(s32, s32*);
    s32 id = 0;
    ASSERT_EQ(Entry<InitialFn>("sceUserServiceGetInitialUser")(&id), 0);
    EXPECT_EQ(id, 1000);
    EXPECT_EQ(Entry<InitialFn>("sceUserServiceGetInitialUser")(nullptr), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);
    // The parameter block is optional here: null is accepted, unlike the null output pointers in
    // this test.
    EXPECT_EQ(Entry<s32(const void*)>("sceUserServiceInitialize")(nullptr), 0);

    auto* name = Entry<NameFn>("sceUserServiceGetUserName");
    // "brinePS4" has 8 characters, so 9 bytes with the terminator are just enough and 8 are
    // refused.
    const u64 exact = std::strlen("brinePS4") + 1;
    // buffer says whether a real buffer or null is passed, and line is the text that the log must
    // contain when the call is refused. Row -1 has a bad id and a null buffer and must report the
    // id; the last row has a null buffer and size 0 and must report the buffer.
    struct Case {
        s32 user;
        bool buffer;
        u64 size;
        s32 result;
        const char* line;
    } cases[] = {
        {1000, true, exact, 0, nullptr},
        {5, true, 64, 0, nullptr},
        {1000, true, exact - 1, ORBIS_USER_SERVICE_ERROR_BUFFER_TOO_SHORT, "buffer is too short"},
        {-1, false, 64, ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT, "invalid user_id"},
        {1000, false, 0, ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT, "user_name is null"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // Filled with 'x' so that a refused call which still writes a part of the name, or just a
        // terminator, is caught.
        std::memset(buffer, 'x', sizeof(buffer));
        s32 result = 0;
        const std::string text =
            TestSupport::CaptureLog([&] { result = name(c.user, c.buffer ? buffer : nullptr, c.size); });
        EXPECT_EQ(result, c.result) << c.user << " " << c.size;
        if (c.result == 0) {
            // User 5 is not the logged-in user and still gets the same name; of the ids tried, -1
            // is the one refused.
            EXPECT_STREQ(buffer, "brinePS4");
        } else {
            EXPECT_EQ(buffer[0], 'x');
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        }
    }

    auto* color = Entry<ColorFn>("sceUserServiceGetUserColor");
    // Even -1, which the name call rejects, succeeds here and gets colour 1.
    for (s32 user : {1000, -1, 3}) {
        s32 value = 0;
        ASSERT_EQ(color(user, &value), 0);
        EXPECT_EQ(value, 1);
    }
    EXPECT_EQ(color(1000, nullptr), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);
}

// A stub succeeds although it fills nothing in, so a guest that trusts the 0 reads back whatever
// its buffer held before. The log line is the sign that this happened.
TEST_F(UserService, StubsAnswerZeroAndLeaveMemoryAlone) {
    using StubFn = s32(void*);
    u8 buffer[32];
    std::memset(buffer, 0x5A, sizeof(buffer));
    auto* stub = Entry<StubFn>("sceUserServiceGetNpOnlineId");
    const std::string text = TestSupport::CaptureLog([&] { EXPECT_EQ(stub(buffer), 0); });
    for (u8 b : buffer) {
        ASSERT_EQ(b, 0x5A);
    }
    EXPECT_NE(text.find("Orbis Lib.UserService [4]: (STUBBED) called"), std::string::npos) << text;
    EXPECT_NE(text.find("sceUserServiceGetNpOnlineId"), std::string::npos) << text;
}

} // namespace
