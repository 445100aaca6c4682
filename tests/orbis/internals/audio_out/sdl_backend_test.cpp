// The host backend over the dummy audio driver, and the sample conversions.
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

TEST(AudioConvert, FormatsBecomeFloatFrames) {
    const s16 s16_stereo[2] = {16384, -32768};
    const float f_stereo[2] = {0.25f, -1.0f};
    s16 s16_centre[8] = {0, 0, 32767, 0, 0, 0, 0, 0};
    float f_centre[8] = {0, 0, 1.0f, 0, 0, 0, 0, 0};
    float f_lfe[8] = {0, 0, 0, 1.0f, 0, 0, 0, 0};
    float f_std[8] = {0, 1, 2, 3, 4, 5, 6, 7};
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
    };
    EXPECT_EQ(std::bit_cast<u32>(w), 0x3F350481u);
    EXPECT_NEAR(w, 0.7071f, 0.0001f);
    for (const Case& c : cases) {
        const Converter convert = SelectConverter(c.is_float, c.channels, c.is_std, c.downmix);
        ASSERT_NE(convert, nullptr) << c.what;
        std::vector<float> out(c.expected.size(), 99.0f);
        convert(c.src, out.data(), 1);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.what << " sample " << i;
        }
    }
    EXPECT_EQ(SelectConverter(false, 6, false, false), nullptr);
}

void MakePort(PortOut& port, u32 channels, u32 frames) {
    port.type = Main;
    port.format_info = {false, 2, static_cast<u8>(channels), {0, 1, 2, 3, 4, 5, 6, 7}, 0};
    port.buffer_frames = frames;
}

TEST(SdlBackend, DeviceNoneOpensWithoutSound) {
    ResetForTest();
    SetBackendFactory(nullptr);
    Configure({"None", nullptr});
    ASSERT_EQ(sceAudioOutInit(), 0);
    TestSupport::LogCapture log(Common::Log::Level::Info);
    const s32 h = sceAudioOutOpen(1, Main, 0, 256, 48000, 1);
    EXPECT_EQ(h, 0x20000000);
    std::vector<s16> buffer(512, 100);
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
    EXPECT_FLOAT_EQ(backend.AppliedGain(), 0.5f);
    struct Case {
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
    backend.Stream()->Clear();
    backend.Output(samples.data());
    EXPECT_GT(backend.Stream()->Queued(), 0);
    backend.SetMuted(true);
    backend.SetMuted(false);
    Configure({});
}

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
