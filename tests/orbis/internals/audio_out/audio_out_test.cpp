/*
 * Drives the sceAudioOut calls with recording backends in place of host audio and checks handles,
 * errors, pacing, priority, volumes and muting. SetUp installs the recording factory and then
 * initialises the library, so entry n of recordings belongs to the n-th port opened in that test.
 * An output call leaves its buffer with the port, and the port's thread passes it to the backend
 * at the pace of a PortClock. Tests that depend on timing replace that clock around the open call,
 * or watch the port's mutex-guarded state to learn when a caller is blocked.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/audio_out/port_thread.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "support/log_capture.h"
#include "recording_backend.h"

namespace {

using namespace Libraries::AudioOut;
using AudioOutTest::Recording;

// The format sits in the low bits of the open parameter; the tests add flags to it at bit 16 and
// above.
constexpr u32 kS16Stereo = 1;
// A handle is 0x20 in the top byte, the port type in the next and the slot in the lowest:
// 0x20030000 | 13 is a port of type 3 in slot 13.
constexpr s32 kMainSlot0 = 0x20000000;

class AudioOut : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Libraries::Kernel::CalibrateTscClockForTest(); }
    void SetUp() override {
        // An initialised library refuses another init, so the old state has to go before the one
        // below.
        ResetForTest();
        recordings = std::make_shared<std::vector<std::shared_ptr<Recording>>>();
        // The lambda shares ownership of the vector, so the factory appends to the same one the
        // tests read.
        SetBackendFactoryForTest([r = recordings] { return std::make_unique<AudioOutTest::RecordingFactory>(r); });
        Configure({});
        ASSERT_EQ(sceAudioOutInit(), 0);
    }
    void TearDown() override {
        ResetForTest();
        SetBackendFactoryForTest(nullptr);
    }
    std::shared_ptr<std::vector<std::shared_ptr<Recording>>> recordings;
};

TEST_F(AudioOut, SecondInitIsRefused) { EXPECT_EQ(sceAudioOutInit(), ORBIS_AUDIO_OUT_ERROR_ALREADY_INIT); }

TEST_F(AudioOut, OpenChecksItsArgumentsInOrder) {
    // Rows with two faults fix the order of the checks: type 5 with length 300 reports the length,
    // and with 256 the type. Length 2304 is a multiple of 256 but above 2048, which is accepted.
    // Flags depend on the type: 2 at bit 16 is refused for Main and accepted for Personal, and bit
    // 28 is refused for Voice and accepted for Main.
    struct Case {
        u32 type;
        s32 index;
        u32 length;
        u32 rate;
        u32 param;
        s32 expected; // a handle, or the error
    } cases[] = {
        {Main, 0, 1024, 48000, kS16Stereo, kMainSlot0},
        {Main, 0, 2048, 48000, kS16Stereo, kMainSlot0},
        {Main, 0, 2304, 48000, kS16Stereo, ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE},
        {5, 0, 300, 48000, kS16Stereo, ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE}, // length before type
        {5, 0, 256, 48000, kS16Stereo, ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE},
        {Main, 0, 256, 44100, kS16Stereo, ORBIS_AUDIO_OUT_ERROR_INVALID_SAMPLE_FREQ},
        {Main, 0, 256, 48000, 8, ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT},
        {Main, 0, 256, 48000, kS16Stereo | (2u << 16), ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT},
        {Voice, 0, 256, 48000, kS16Stereo | (1u << 28), ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT},
        {Main, 0, 256, 48000, kS16Stereo | (3u << 16), ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT},
        {Personal, 0, 256, 48000, kS16Stereo | (2u << 16), 0x20030000 | 13},
        {Main, 0, 256, 48000, kS16Stereo | (1u << 28), kMainSlot0},
        {Main, 3, 256, 48000, kS16Stereo, kMainSlot0}, // a nonzero index is only logged
        {Aux, 0, 256, 48000, kS16Stereo, 0x207F0000 | 23},
    };
    for (const Case& c : cases) {
        const s32 got = sceAudioOutOpen(1, c.type, c.index, c.length, c.rate, c.param);
        EXPECT_EQ(got, c.expected) << "type " << c.type << " length " << c.length << " param " << std::hex << c.param;
        // Closing frees the slot; otherwise the next Main row would get slot 1 instead of the
        // expected slot 0.
        if (got >= 0) {
            EXPECT_EQ(sceAudioOutClose(got), 0);
        }
    }
}

TEST_F(AudioOut, MainPortsAreLimitedAndAFreedSlotIsReused) {
    std::vector<s32> handles;
    for (int i = 0; i < 8; ++i) {
        handles.push_back(sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo));
        // Slots are given out from the lowest: 0x20000000 up to 0x20000007.
        EXPECT_EQ(handles.back(), kMainSlot0 | i);
    }
    TestSupport::LogCapture log(Common::Log::Level::Error);
    EXPECT_EQ(sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo), ORBIS_AUDIO_OUT_ERROR_PORT_FULL);
    EXPECT_TRUE(log.Contains("Error allocated port"));
    // With the other seven slots still taken, the next open can only receive slot 3.
    ASSERT_EQ(sceAudioOutClose(handles[3]), 0);
    EXPECT_EQ(sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo), kMainSlot0 | 3);
}

TEST_F(AudioOut, HandleChecks) {
    const s32 h = sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo);
    ASSERT_EQ(h, kMainSlot0);
    const s32 vol = 100;
    // The rows separate the parts of the handle: a bad type byte, a slot out of range, a wrong top
    // byte, and a valid slot that nobody has opened. The first row succeeds because slot 0 is
    // open, though its type byte is not the one the port was opened with.
    struct Case {
        s32 handle;
        s32 expected;
    } cases[] = {
        {0x200E0000, 0},                                      // type byte 14 passes; slot 0 is open
        {0x20050000, ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE},
        {0x20000019, ORBIS_AUDIO_OUT_ERROR_INVALID_PORT},     // slot 25
        {0x10000000, ORBIS_AUDIO_OUT_ERROR_INVALID_PORT},
        {kMainSlot0 | 1, ORBIS_AUDIO_OUT_ERROR_NOT_OPENED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceAudioOutSetVolume(c.handle, 1, &vol), c.expected) << std::hex << c.handle;
    }
    TestSupport::LogCapture log(Common::Log::Level::Error);
    EXPECT_EQ(sceAudioOutClose(0x20000019), ORBIS_AUDIO_OUT_ERROR_INVALID_PORT);
    const auto lines = log.TakeLines();
    // Compares line endings, because "Invalid port" is also the start of "Invalid port id" and a
    // plain search would count both lines. The close is expected to log one of each.
    const auto ends_with = [&](const std::string& tail) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        });
    };
    EXPECT_EQ(ends_with("Invalid port"), 1);
    EXPECT_EQ(ends_with("Invalid port id"), 1);
}

TEST_F(AudioOut, OutputCountsAndGroupedOutput) {
    const s32 h = sceAudioOutOpen(1, Main, 0, 1024, 48000, kS16Stereo);
    ASSERT_EQ(h, kMainSlot0);
    std::vector<s16> buffer(2048, 7);
    // The result counts samples over both channels: 1024 frames * 2 = 2048. The grouped call
    // further down returns frames, 1024.
    EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 2048);
    EXPECT_EQ(sceAudioOutOutput(h, nullptr), 0); // only waits for the hand-over
    // The null output has waited for the port's thread, so this count is settled and needs no
    // further wait.
    EXPECT_EQ((*recordings)[0]->BufferCount(), 1u);
    u64 time = 0;
    EXPECT_EQ(sceAudioOutGetLastOutputTime(h, &time), 0);
    EXPECT_NE(time, 0u);

    const s32 second = sceAudioOutOpen(1, Main, 0, 1024, 48000, kS16Stereo);
    OrbisAudioOutOutputParam group[2] = {{h, 0, buffer.data()}, {second, 0, buffer.data()}};
    EXPECT_EQ(sceAudioOutOutputs(group, 2), 1024);
    // A port may appear only once in a group. The calls after this one cover the count, where 0
    // and 26 are both refused, and a null array.
    OrbisAudioOutOutputParam twice[2] = {{h, 0, buffer.data()}, {h, 0, buffer.data()}};
    EXPECT_EQ(sceAudioOutOutputs(twice, 2), ORBIS_AUDIO_OUT_ERROR_INVALID_PORT);
    EXPECT_EQ(sceAudioOutOutputs(group, 0), ORBIS_AUDIO_OUT_ERROR_PORT_FULL);
    EXPECT_EQ(sceAudioOutOutputs(group, 26), ORBIS_AUDIO_OUT_ERROR_PORT_FULL);
    EXPECT_EQ(sceAudioOutOutputs(nullptr, 1), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
    // The second port's buffer was left deferred: the next output to it hands it over itself.
    EXPECT_EQ((*recordings)[1]->BufferCount(), 0u);
    EXPECT_EQ(sceAudioOutOutput(second, nullptr), 0);
    EXPECT_EQ((*recordings)[1]->BufferCount(), 1u);
}

TEST_F(AudioOut, IdleAndFollowerPortsLeaveTheirBackendsAlone) {
    const s32 lead = sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo);
    const s32 follower = sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo);
    const s32 idle = sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo);
    std::vector<s16> buffer(512, 9);
    // The group is paced by its first port. The follower's buffer stays deferred with its port
    // until something is written to that port directly.
    OrbisAudioOutOutputParam group[2] = {{lead, 0, buffer.data()}, {follower, 0, buffer.data()}};
    ASSERT_EQ(sceAudioOutOutputs(group, 2), 256);
    for (int i = 0; i < 4; ++i) { // four periods of the lead port
        ASSERT_EQ(sceAudioOutOutput(lead, buffer.data()), 512);
    }
    ASSERT_EQ(sceAudioOutOutput(lead, nullptr), 0);
    // One buffer from the group and four from the loop.
    EXPECT_EQ((*recordings)[0]->BufferCount(), 5u);
    for (const s32 h : {follower, idle}) {
        // The slot number doubles as the index into recordings because the three ports were opened
        // in slot order and none was closed.
        EXPECT_EQ((*recordings)[h & 0xFF]->BufferCount(), 0u) << std::hex << h;
        // Starts at 1 so that the 0 expected below must have been stored by the call.
        u64 time = 1;
        ASSERT_EQ(sceAudioOutGetLastOutputTime(h, &time), 0);
        EXPECT_EQ(time, 0u) << std::hex << h;
    }
    // Writing the follower directly hands its deferred buffer over at once and pacing resumes.
    ASSERT_EQ(sceAudioOutOutput(follower, buffer.data()), 512);
    // On a loaded machine a period may already have passed, so the new buffer can follow at once.
    EXPECT_GE((*recordings)[1]->BufferCount(), 1u);
    EXPECT_LE((*recordings)[1]->BufferCount(), 2u);
    ASSERT_EQ(sceAudioOutOutput(follower, nullptr), 0);
    // After the wait both the deferred buffer and the direct one have arrived, whatever the timing
    // was.
    EXPECT_EQ((*recordings)[1]->BufferCount(), 2u);
}

TEST_F(AudioOut, FreshPortHasNoOutputTime) {
    const s32 h = sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo);
    // A nonzero start shows that the call stores 0 for a port that has played nothing, and does
    // not merely leave the variable alone.
    u64 time = 1;
    EXPECT_EQ(sceAudioOutGetLastOutputTime(h, &time), 0);
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(sceAudioOutGetLastOutputTime(h, nullptr), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
}

// The port threads' clock in the pacing test: a sleep moves it on once the game has its next
// buffer ready (a game always in time), and every fourth sleep lasts two fifths of a period longer
// (a loaded machine waking the thread late).
std::atomic<s64> g_port_ns{0};
// Counts sleeps from 1, so the 4th, 8th, 12th and so on are the late ones.
std::atomic<u32> g_port_sleeps{0};
constexpr u32 kFrames = 256;
// 256 frames at 48 kHz are 5,333,333 ns, rounded down. The s64 matters, as the product of 256 and
// 1,000,000,000 does not fit in 32 bits.
constexpr s64 kPeriodNs = s64{kFrames} * 1'000'000'000 / 48000;
// 2,133,333 ns, less than one period, so the following sleeps can absorb it.
constexpr s64 kLateNs = kPeriodNs * 2 / 5;

void SleepOnceReady(PortOut& port, s64 ns) {
    {
        std::unique_lock lock{port.mutex};
        // Also ends on closing: a port being closed gets no further buffer, and its thread would
        // otherwise sit here until the timeout.
        port.output_cv.wait_for(lock, std::chrono::seconds(120), [&] { return port.output_ready || port.closing; });
    }
    // Time moves only here, after the wait, so a slow machine cannot make the game look late.
    g_port_ns += ns + (++g_port_sleeps % 4 == 0 ? kLateNs : 0);
}
constexpr PortClock kGameInTime{[] { return g_port_ns.load(); }, &SleepOnceReady};

// Every output takes one period of the port's clock: never less, and a late wake is made up by the
// next sleeps instead of adding its lateness to every later output.
TEST_F(AudioOut, OutputsArePacedAtThePortsRate) {
    constexpr int kOutputs = 120;
    // The port goes on using the clock that was set when it was opened, so the default is put back
    // straight after the open.
    SetPortClockForTest(&kGameInTime);
    const s32 h = sceAudioOutOpen(1, Main, 0, kFrames, 48000, kS16Stereo);
    SetPortClockForTest(nullptr);
    std::vector<s16> buffer(kFrames * 2, 1);
    // Plays one buffer and waits for its hand-over before the start is read, so that the
    // measurement leaves out the port's start.
    ASSERT_EQ(sceAudioOutOutput(h, buffer.data()), 512);
    ASSERT_EQ(sceAudioOutOutput(h, nullptr), 0);
    const s64 start = g_port_ns.load();
    for (int i = 0; i < kOutputs; ++i) {
        ASSERT_EQ(sceAudioOutOutput(h, buffer.data()), 512);
    }
    ASSERT_EQ(sceAudioOutOutput(h, nullptr), 0);
    const s64 elapsed = g_port_ns.load() - start;
    // 120 periods are 639,999,960 ns. The 30 or so late sleeps would add about 64 ms if their
    // lateness piled up; the upper bound allows only a single 2,133,333 ns.
    EXPECT_GE(elapsed, kOutputs * kPeriodNs);
    EXPECT_LE(elapsed, kOutputs * kPeriodNs + kLateNs) << "at most the last late wake is not made up yet";
    // The 120 measured buffers and the one played before the start.
    EXPECT_EQ((*recordings)[0]->BufferCount(), std::size_t(kOutputs + 1));
}

// The port threads' clock in the priority test: each sleep notes the nice value it runs at.
struct SeenPriority {
    std::mutex mutex;
    std::condition_variable seen;
    // Empty until a port thread sleeps for the first time; read and written under the mutex.
    std::optional<int> nice;
} g_seen_priority;

void SleepNotingPriority(PortOut&, s64 ns) {
    // Linux keeps a nice value for each thread, so passing the thread id reads that of the calling
    // port thread.
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    {
        std::scoped_lock lock{g_seen_priority.mutex};
        g_seen_priority.nice = nice;
    }
    g_seen_priority.seen.notify_all();
    // Sleeps for real, unlike the pacing clock, because only the priority matters here.
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}
constexpr PortClock kNotingClock{[] { return std::chrono::steady_clock::now().time_since_epoch().count(); },
                                 &SleepNotingPriority};

// A port opened by a game thread at the default level plays at the highest level, not at the
// opener's.
TEST_F(AudioOut, PortThreadsRunAtTheHighestLevel) {
    const int normal = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())); // the main thread's
    bool privileged = false;
    // Tries the raise on a short-lived thread, so the test's own thread keeps its level. A lower
    // nice value is a higher priority, and raising it needs a right the host may not grant.
    std::thread([&] { privileged = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), normal - 2) == 0; }).join();
    if (!privileged) {
        GTEST_SKIP() << "the host refuses a raised priority to this user";
    }
    SetPortClockForTest(&kNotingClock);
    const s32 h = sceAudioOutOpen(1, Main, 0, kFrames, 48000, kS16Stereo);
    SetPortClockForTest(nullptr);
    ASSERT_GE(h, 0);
    std::unique_lock lock{g_seen_priority.mutex};
    // The predicate also covers a port thread that noted its value before this wait began.
    ASSERT_TRUE(g_seen_priority.seen.wait_for(lock, std::chrono::seconds(120),
                                              [] { return g_seen_priority.nice.has_value(); }));
    // For a main thread at nice 0 this expects -2.
    EXPECT_EQ(*g_seen_priority.nice, normal - 2);
    // The port thread takes this mutex at each sleep, so it must be free for that thread to run on
    // while the port is closed.
    lock.unlock();
    EXPECT_EQ(sceAudioOutClose(h), 0);
}

TEST_F(AudioOut, ClosingWakesABlockedOutput) {
    const s32 h = sceAudioOutOpen(1, Main, 0, 2048, 48000, kS16Stereo); // 42.7 ms periods
    std::vector<s16> buffer(4096, 3);
    std::atomic<int> calls{0};
    TestSupport::LogCapture log(Common::Log::Level::Debug);
    // Writes until a result is not positive, which here is the error the closed port gives, and
    // hands that result back through the future.
    auto writer = std::async(std::launch::async, [&] {
        s32 rc = 0;
        do {
            calls.fetch_add(1);
            calls.notify_all();
        } while ((rc = sceAudioOutOutput(h, buffer.data())) > 0);
        return rc;
    });
    // The first call's buffer is taken at once and the second is left pending, so the third call
    // blocks for most of a period; the close comes once a call is seen inside that wait.
    for (int seen = calls.load(); seen < 3; seen = calls.load()) {
        // Returns once the count differs from seen; the loop reads it again until the third call
        // has begun.
        calls.wait(seen);
    }
    // The pointer holds only while the port is open, so it is not used after the close.
    PortOut* port = (*recordings)[0]->port;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        {
            std::scoped_lock lock{port->mutex};
            // The call count is raised before the output call is entered, so it cannot prove that
            // the call is waiting. One blocked caller together with a buffer still pending does.
            if (port->blocked_outputs == 1 && port->output_ready) {
                break;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no output call blocked";
        std::this_thread::yield();
    }
    ASSERT_EQ(sceAudioOutClose(h), 0);
    // The waiting call ends with an error instead of staying blocked on a port that is gone.
    EXPECT_EQ(writer.get(), ORBIS_AUDIO_OUT_ERROR_NOT_OPENED);
    const std::string text = log.Take();
    EXPECT_NE(text.find("Port 0 closed while waiting for drain"), std::string::npos) << text;
}

TEST_F(AudioOut, VolumesAndPadSpeakerMix) {
    const s32 main = sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo);
    const s32 value = 16384;
    // The mask 0x3 picks channels 0 and 1, so the recorded array shows 16384 in those two and the
    // opening 32768 in the other six.
    ASSERT_EQ(sceAudioOutSetVolume(main, 0x3, &value), 0);
    const s32 loud = 32769, negative = -1;
    // 32768 is the level a port opens with, and one above it is refused without reaching the
    // backend, as the count of three below shows. A negative value is accepted.
    EXPECT_EQ(sceAudioOutSetVolume(main, 0x3, &loud), ORBIS_AUDIO_OUT_ERROR_INVALID_VOLUME);
    EXPECT_EQ(sceAudioOutSetVolume(main, 0x1, &negative), 0);
    EXPECT_EQ(sceAudioOutSetVolume(main, 0x1, nullptr), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
    const auto& main_volumes = (*recordings)[0]->volumes;
    ASSERT_EQ(main_volumes.size(), 3u); // open, then the two accepted calls
    EXPECT_EQ(main_volumes[1], (std::array<s32, 8>{16384, 16384, 32768, 32768, 32768, 32768, 32768, 32768}));
    EXPECT_EQ(sceAudioOutSetMixLevelPadSpk(main, 16384), ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE);

    TestSupport::LogCapture log(Common::Log::Level::Info);
    const s32 pad = sceAudioOutOpen(1, PadSpk, 0, 256, 48000, 0);
    ASSERT_EQ(pad, 0x20040000 | 17);
    EXPECT_TRUE(log.Contains("PADSPK routed to MAIN (mix level: 8231)"));
    const auto& pad_volumes = (*recordings)[1]->volumes;
    // The pad speaker starts at its mix level and not at 32768. The explicit call afterwards
    // changes the level again, as far as channel 7.
    EXPECT_EQ(pad_volumes.back()[0], 8231);
    ASSERT_EQ(sceAudioOutSetMixLevelPadSpk(pad, 16384), 0);
    EXPECT_EQ(pad_volumes.back()[7], 16384);
    EXPECT_EQ(sceAudioOutSetMixLevelPadSpk(pad, -1), ORBIS_AUDIO_OUT_ERROR_INVALID_MIXLEVEL);

    // The stereo main port reports 2 channels, and the pad port, opened with format 0, reports 1.
    struct Case {
        s32 handle;
        u16 output;
        u8 channel;
        s16 volume;
    } cases[] = {{main, 1, 2, -1}, {pad, 1, 1, -1}};
    for (const Case& c : cases) {
        OrbisAudioOutPortState state{};
        state.reserved = 0x5A;
        ASSERT_EQ(sceAudioOutGetPortState(c.handle, &state), 0);
        EXPECT_EQ(state.output, c.output);
        EXPECT_EQ(state.channel, c.channel);
        EXPECT_EQ(state.volume, c.volume);
        EXPECT_EQ(state.reserved, 0x5A); // the guest's byte is left alone
    }
}

TEST_F(AudioOut, MuteFollowsFocusWhenAsked) {
    const s32 first = sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo);
    ASSERT_GE(first, 0);
    SetWindowFocus(false); // the switch is off: nothing changes
    EXPECT_TRUE((*recordings)[0]->mutes.empty());
    // Focus was already lost, so turning the switch on mutes the open port at once, without a new
    // focus change.
    SetMuteInBackground(true);
    EXPECT_TRUE(IsMuted());
    EXPECT_EQ((*recordings)[0]->mutes, std::vector<bool>{true});
    ASSERT_GE(sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo), 0);
    EXPECT_EQ((*recordings)[1]->mutes, std::vector<bool>{true}); // opened while muted
    SetWindowFocus(true);
    EXPECT_EQ((*recordings)[0]->mutes, (std::vector<bool>{true, false}));
    EXPECT_EQ((*recordings)[1]->mutes, (std::vector<bool>{true, false}));
}

TEST_F(AudioOut, CallsBeforeInitAndSmallCalls) {
    // Undoes the init from SetUp. The calls run while the array is being built, before the init
    // further down.
    ResetForTest();
    struct Case {
        const char* what;
        s32 got;
    } cases[] = {
        {"open", sceAudioOutOpen(1, Main, 0, 256, 48000, kS16Stereo)},
        {"output", sceAudioOutOutput(kMainSlot0, nullptr)},
        {"close", sceAudioOutClose(kMainSlot0)},
        {"system state", sceAudioOutGetSystemState(nullptr)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, ORBIS_AUDIO_OUT_ERROR_NOT_INIT) << c.what;
    }
    ASSERT_EQ(sceAudioOutInit(), 0);
    unsigned char state[40];
    // The filler shows how far the call writes: byte 31 is cleared and byte 32 is untouched, so 32
    // bytes belong to the state.
    std::memset(state, 0xFF, sizeof(state));
    EXPECT_EQ(sceAudioOutGetSystemState(state), 0);
    EXPECT_EQ(state[31], 0);
    EXPECT_EQ(state[32], 0xFF);
    EXPECT_EQ(sceAudioOutMasteringInit(0), 0);
    EXPECT_EQ(sceAudioOutMasteringInit(1), ORBIS_AUDIO_OUT_ERROR_INVALID_FLAG);
}

} // namespace
