// The host backend over the dummy audio driver, and the sample conversions.
#include <atomic>
#include <bit>
#include <gtest/gtest.h>
#include <vector>

#include "host/audio_stream.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/audio_out/convert.h"
#include "orbis/internals/audio_out/sdl_backend.h"
#include "support/log_capture.h"
#include "recording_backend.h"

namespace {

using namespace Libraries::AudioOut;

// Each row picks a converter by four properties, converts one frame and compares the floats.
// Signed 16-bit samples are divided by 32768, so 16384 becomes 0.5 and -32768 becomes -1.0, while
// 32767 stays just below 1. The length of the expected list also sets the output size: two floats
// for a stereo result, eight otherwise.
TEST(AudioConvert, FormatsBecomeFloatFrames) {
    const s16 s16_stereo[2] = {16384, -32768};
    const float f_stereo[2] = {0.25f, -1.0f};
    s16 s16_centre[8] = {0, 0, 32767, 0, 0, 0, 0, 0};
    float f_centre[8] = {0, 0, 1.0f, 0, 0, 0, 0, 0};
    float f_lfe[8] = {0, 0, 0, 1.0f, 0, 0, 0, 0};
    // Each sample holds its own index, so the expected list reads as the order of the sources:
    // output slots 4 and 5 take samples 6 and 7, and slots 6 and 7 take samples 4 and 5.
    float f_std[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Converted twice, in standard and in plain order. Sample 4 (4096, or 0.125) moves to slot 6
    // and sample 7 (-16384, or -0.5) to slot 5 in the first case; both stay in place in the
    // second.
    s16 s16_std[8] = {0, 8192, 16384, 0, 4096, 0, 0, -16384};
    const float w = DownmixWeight();
    struct Case {
        const char* what;
        bool is_float;
        u32 channels;
        bool is_std;
        bool downmix;
        const void* src;
        std::vector<float> expected;
    } cases[] = {
        {"s16 stereo", false, 2, false, false, s16_stereo, {0.5f, -1.0f}},
        {"float stereo", true, 2, false, false, f_stereo, {0.25f, -1.0f}},
        {"s16 centre to stereo", false, 8, false, true, s16_centre, {w * 32767 / 32768.0f, w * 32767 / 32768.0f}},
        {"float centre to stereo", true, 8, false, true, f_centre, {w, w}},
        {"float lfe is dropped", true, 8, false, true, f_lfe, {0.0f, 0.0f}},
        {"float standard order", true, 8, true, false, f_std, {0, 1, 2, 3, 6, 7, 4, 5}},
        {"s16 standard order", false, 8, true, false, s16_std, {0, 0.25f, 0.5f, 0, 0, -0.5f, 0.125f, 0}},
        {"s16 eight channels", false, 8, false, false, s16_std, {0, 0.25f, 0.5f, 0, 0.125f, 0, 0, -0.5f}},
    };
    // The bits are compared because the tolerance on the next line would also accept the float
    // closest to the square root of one half, 0x3F3504F3, which differs in its low bits.
    EXPECT_EQ(std::bit_cast<u32>(w), 0x3F350481u);
    EXPECT_NEAR(w, 0.7071f, 0.0001f);
    for (const Case& c : cases) {
        const Converter convert = SelectConverter(c.is_float, c.channels, c.is_std, c.downmix);
        ASSERT_NE(convert, nullptr) << c.what;
        // No expected value is 99, so a sample that the converter fails to write shows up as a
        // mismatch.
        std::vector<float> out(c.expected.size(), 99.0f);
        convert(c.src, out.data(), 1);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.what << " sample " << i;
        }
    }
    // Six channels have no converter: the selection answers null instead of falling back to
    // another layout, so the result has to be checked before it is called.
    EXPECT_EQ(SelectConverter(false, 6, false, false), nullptr);
}

// Fills in a port of 16-bit integer samples with the identity channel order. Buffers passed to
// Output later must match these numbers: two channels and 1024 frames need 2048 samples.
void MakePort(PortOut& port, u32 channels, u32 frames) {
    port.type = Main;
    port.format_info = {false, 2, static_cast<u8>(channels), {0, 1, 2, 3, 4, 5, 6, 7}, 0};
    port.buffer_frames = frames;
}

// With the device "None" the backend fails to initialise, yet the open still returns a valid
// handle and output still succeeds, so a game keeps running without sound.
TEST(SdlBackend, DeviceNoneOpensWithoutSound) {
    ResetForTest();
    SetBackendFactoryForTest(nullptr);
    Configure({"None", nullptr});
    ASSERT_EQ(sceAudioOutInit(), 0);
    // The capture starts before the open, since the two messages looked for below come out while
    // the port is opened and used.
    TestSupport::LogCapture log(Common::Log::Level::Info);
    const s32 h = sceAudioOutOpen(1, Main, 0, 256, 48000, 1);
    EXPECT_EQ(h, 0x20000000);
    std::vector<s16> buffer(512, 100);
    // The buffer holds 512 samples, two for each of the 256 frames asked for at the open, and the
    // call reports that number although no device is behind the port.
    EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 512);
    const std::string text = log.Take();
    EXPECT_NE(text.find("Audio device disabled for port type 0"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to initialize SDL audio backend"), std::string::npos) << text;
    ResetForTest();
    Configure({});
}

TEST(SdlBackend, StereoPortPlaysOnTheDummyDevice) {
    std::atomic<s32> volume{50};
    Configure({"Default Device", &volume});
    PortOut port;
    MakePort(port, 2, 1024);
    SDLPortBackend backend(port);
    ASSERT_TRUE(backend.Start(Main));
    ASSERT_NE(backend.Stream(), nullptr);
    // The player volume is a percentage: 50 becomes a gain of 50 / 100 = 0.5.
    EXPECT_FLOAT_EQ(backend.AppliedGain(), 0.5f);
    struct Case {
        // Here 32768 is full volume, and the port's gain is multiplied by the player's 0.5. In the
        // second row 16384 / 32768 = 0.5 gives 0.25; had the full entries after the second channel
        // counted, the result would stay at 0.5.
        std::array<s32, 8> volumes;
        float gain;
    } cases[] = {
        {{32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768}, 0.5f},
        {{16384, 8192, 32768, 32768, 32768, 32768, 32768, 32768}, 0.25f}, // only the port's channels count
    };
    for (const Case& c : cases) {
        backend.SetVolume(c.volumes);
        EXPECT_FLOAT_EQ(backend.AppliedGain(), c.gain);
    }
    std::vector<s16> samples(2048, 16384);
    // The queue is emptied first, so that the count checked below comes from this one Output.
    backend.Stream()->Clear();
    backend.Output(samples.data());
    EXPECT_GT(backend.Stream()->Queued(), 0);
    backend.SetMuted(true);
    backend.SetMuted(false);
    // The configuration was handed the address of the local volume, so it is replaced before that
    // variable goes out of scope.
    Configure({});
}

// A name that matches no device still lets Start succeed, with a logged message about the default,
// unlike "None", which makes the initialisation fail.
TEST(SdlBackend, UnknownDeviceFallsBackToTheDefault) {
    Configure({"No Such Card", nullptr});
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    PortOut port;
    MakePort(port, 2, 256);
    SDLPortBackend backend(port);
    EXPECT_TRUE(backend.Start(Main));
    EXPECT_TRUE(log.Contains("using default"));
    Configure({});
}

} // namespace

namespace {

// A host stream that keeps what is put into it and lets the test play the device's underruns.
class FakeStream final : public Host::AudioStream {
public:
    // What the test inspects lives outside the stream, because StartOn takes ownership of the
    // stream and the test keeps no pointer to it.
    struct State {
        int device_channels = 2;
        int input_channels = 0;
        std::vector<std::vector<float>> puts;
        int queued = 0;
        int clears = 0;
        float gain = 1.0f, device_gain = 1.0f;
        UnderrunCallback underrun = nullptr;
        void* user = nullptr;
        // Plays the device running dry. The callback is null until the backend has registered one,
        // so this may be called only after StartOn.
        void Underrun() const { underrun(user); }
    };
    explicit FakeStream(State& s) : s_(s) {}
    bool DeviceFormat(Host::AudioDeviceFormat* f) override {
        f->channels = s_.device_channels;
        // Twice the 256 frames of the usual test port, which makes the device's buffer the larger
        // one in the queue threshold.
        f->buffer_frames = 512;
        return true;
    }
    int BufferFrames() override { return 512; }
    bool SetInputFormat(int channels, int) override {
        s_.input_channels = channels;
        return true;
    }
    bool SetGain(float g) override {
        s_.gain = g;
        return true;
    }
    bool SetDeviceGain(float g) override {
        s_.device_gain = g;
        return true;
    }
    void SetUnderrunCallback(UnderrunCallback c, void* u) override {
        s_.underrun = c;
        s_.user = u;
    }
    bool Resume() override { return true; }
    // Bytes are turned into a float count by dividing by 4. The queue only grows here: nothing
    // plays it, so a test sets queued to 0 where the device is meant to have consumed the data.
    bool Put(const void* data, std::size_t bytes) override {
        const auto* f = static_cast<const float*>(data);
        s_.puts.emplace_back(f, f + bytes / 4);
        s_.queued += static_cast<int>(bytes);
        return true;
    }
    int Queued() override { return s_.queued; }
    // The recorded puts are kept, so a test can still see what was sent before the queue was
    // emptied.
    bool Clear() override {
        s_.queued = 0;
        ++s_.clears;
        return true;
    }
    std::string Error() const override { return "fake"; }

private:
    State& s_;
};

struct FakePort {
    // The port is filled in before the backend is built from it. The backend is not started here;
    // the test does that with a FakeStream over state, after which the device's channel count
    // takes effect.
    explicit FakePort(u32 channels, bool is_float, int device_channels, u32 frames = 256) {
        port.type = Main;
        port.format_info = {is_float, static_cast<u8>(is_float ? 4 : 2), static_cast<u8>(channels),
                            {0, 1, 2, 3, 4, 5, 6, 7}, 0};
        port.buffer_frames = frames;
        state.device_channels = device_channels;
        backend = std::make_unique<SDLPortBackend>(port);
    }
    PortOut port;
    FakeStream::State state;
    // Declared last and therefore destroyed first: the stream it owns holds a reference to state.
    std::unique_ptr<SDLPortBackend> backend;
};

// An 8-channel port is mixed down for devices of one or two channels, and the stream then takes 2
// channels even on a mono device. With 6 device channels the stream still takes all 8, while the
// speaker count follows the device.
TEST(SdlBackendQueue, DeviceChannelsDecideTheDownmix) {
    struct Case {
        int device_channels;
        bool downmix;
        int input_channels;
        u8 speakers;
    } cases[] = {{2, true, 2, 2}, {1, true, 2, 2}, {6, false, 8, 6}, {8, false, 8, 8}};
    for (const Case& c : cases) {
        FakePort p(8, true, c.device_channels);
        TestSupport::LogCapture log(Common::Log::Level::Info);
        ASSERT_TRUE(p.backend->StartOn(std::make_unique<FakeStream>(p.state), "Default Device"));
        EXPECT_EQ(p.backend->Downmixing(), c.downmix) << c.device_channels;
        EXPECT_EQ(p.state.input_channels, c.input_channels) << c.device_channels;
        EXPECT_EQ(p.backend->GetSpeakerCount(), c.speakers) << c.device_channels;
        EXPECT_EQ(log.Contains("Stereo device: using PS4-accurate 8ch->stereo downmix"), c.downmix);
        if (c.downmix) {
            std::vector<float> frames(256 * 8, 0.0f);
            // Samples are interleaved, so a channel sits at frame * 8 + channel: index 2 is the
            // centre of frame 0 and index 11 the LFE of frame 1. After the downmix these frames
            // are out[0..1] and out[2..3].
            frames[2] = 1.0f; // the first frame's centre only
            frames[8 + 3] = 1.0f; // the second frame's LFE only
            p.backend->Output(frames.data());
            ASSERT_EQ(p.state.puts.size(), 1u);
            const auto& out = p.state.puts[0];
            ASSERT_EQ(out.size(), 512u);
            EXPECT_NEAR(out[0], 0.7071f, 0.0001f);
            EXPECT_NEAR(out[1], 0.7071f, 0.0001f);
            EXPECT_EQ(out[2], 0.0f);
            EXPECT_EQ(out[3], 0.0f);
        }
    }
}

// Three phases run on one backend: 16 start-up outputs that add no silence, four underruns of
// which the first three add one silent buffer each, and then the slow return of a pad.
TEST(SdlBackendQueue, UnderrunsArePaddedWithAtMostThreeSilences) {
    FakePort p(2, false, 2);
    ASSERT_TRUE(p.backend->StartOn(std::make_unique<FakeStream>(p.state), "Default Device"));
    std::vector<s16> loud(512, 1000), quiet(512, 0);
    for (int i = 0; i < 16; ++i) { // start-up: underruns are only followed
        p.state.Underrun();
        p.state.queued = 0;
        p.backend->Output(loud.data());
    }
    EXPECT_EQ(p.backend->PadsOutstanding(), 0u);
    EXPECT_EQ(p.state.puts.size(), 16u);
    for (int i = 0; i < 4; ++i) {
        p.state.Underrun();
        // Emptied in each round so that the count belongs to this output alone: two puts when
        // silence was added, one when not.
        p.state.puts.clear();
        p.state.queued = 0;
        p.backend->Output(loud.data());
        EXPECT_EQ(p.state.puts.size(), i < 3 ? 2u : 1u) << "underrun " << i;
        if (i < 3) {
            EXPECT_EQ(p.state.puts[0], std::vector<float>(512, 0.0f)) << "silence goes before the data";
        }
    }
    EXPECT_EQ(p.backend->PadsOutstanding(), 3u);
    // A pad is paid back only by a silent buffer after 1,875 quiet outputs.
    p.state.puts.clear();
    for (int i = 0; i < 1875; ++i) {
        // Each output puts 512 floats, or 2048 bytes, so without this the queue would reach the
        // clearing threshold of 16384 bytes after eight outputs.
        p.state.queued = 0;
        p.backend->Output(loud.data());
    }
    EXPECT_EQ(p.backend->PadsOutstanding(), 3u);
    // One put per output: a loud buffer is neither dropped to pay back a pad nor joined by new
    // silence.
    EXPECT_EQ(p.state.puts.size(), 1875u);
    p.state.queued = 0;
    p.backend->Output(quiet.data());
    EXPECT_EQ(p.backend->PadsOutstanding(), 2u);
    EXPECT_EQ(p.state.puts.size(), 1875u) << "the silent buffer was dropped";
}

TEST(SdlBackendQueue, BackedUpQueueIsClearedOnTheSixteenthOutput) {
    FakePort p(2, false, 2);
    ASSERT_TRUE(p.backend->StartOn(std::make_unique<FakeStream>(p.state), "Default Device"));
    // 4 x max(256 frames, 512 device frames) x 8 bytes.
    EXPECT_EQ(p.backend->QueueThreshold(), 4u * 512 * 8);
    std::vector<s16> samples(512, 5);
    p.backend->Output(samples.data()); // output 0 checks an empty queue
    // The fake queue starts at 16384 bytes and grows by 2048 with each put, so it stays at or
    // above the threshold throughout. That outputs 1 to 15 leave it alone shows that the size is
    // looked at only on some outputs.
    p.state.queued = static_cast<int>(p.backend->QueueThreshold());
    for (int i = 1; i < 16; ++i) {
        p.backend->Output(samples.data());
    }
    EXPECT_EQ(p.state.clears, 0);
    p.backend->Output(samples.data()); // output 16
    EXPECT_EQ(p.state.clears, 1);
}

// The check runs on outputs 50 ms apart, on a clock the test moves.
u64 g_fake_us = 0;

TEST(SdlBackendQueue, PlayerVolumeIsPickedUpAtMostEveryFiftyMilliseconds) {
    std::atomic<s32> volume{50};
    Configure({"Default Device", &volume});
    FakePort p(2, false, 2);
    ASSERT_TRUE(p.backend->StartOn(std::make_unique<FakeStream>(p.state), "Default Device"));
    g_fake_us = 1'000'000;
    // The lambda captures nothing, which is why the time it returns is a global variable.
    p.backend->UseClockForTest([] { return g_fake_us; });
    std::vector<s16> samples(512, 5);
    p.backend->Output(samples.data());
    EXPECT_FLOAT_EQ(p.state.gain, 0.5f);
    volume = 100;
    g_fake_us += 49'999;
    p.backend->Output(samples.data());
    EXPECT_FLOAT_EQ(p.state.gain, 0.5f) << "checked less than 50 ms ago";
    // The clock now stands at 1,050,000, exactly 50 ms after the first output. The output at
    // 1,049,999 made no check and must not restart the interval, or this one would come only 1
    // microsecond into it.
    g_fake_us += 1;
    p.backend->Output(samples.data());
    EXPECT_FLOAT_EQ(p.state.gain, 1.0f) << "checked 50 ms after the last check";
    Configure({});
}

// Volume and mute use separate gains, so unmuting needs no saved volume: the stream gain stays at
// 0.5 while the device gain goes to 0 and back to 1.
TEST(SdlBackendQueue, MuteUsesTheDeviceGainOnly) {
    std::atomic<s32> volume{50};
    Configure({"Default Device", &volume});
    FakePort p(2, false, 2);
    ASSERT_TRUE(p.backend->StartOn(std::make_unique<FakeStream>(p.state), "Default Device"));
    EXPECT_FLOAT_EQ(p.state.gain, 0.5f);
    p.backend->SetMuted(true);
    EXPECT_FLOAT_EQ(p.state.device_gain, 0.0f);
    EXPECT_FLOAT_EQ(p.state.gain, 0.5f);
    p.backend->SetMuted(false);
    EXPECT_FLOAT_EQ(p.state.device_gain, 1.0f);
    Configure({});
}

} // namespace
