#pragma once
// The host side of audio out: one host audio stream per port.
#include <atomic>
#include <memory>
#include <string>

#include "orbis/internals/audio_out/audio_backend.h"
#include "orbis/internals/audio_out/convert.h"

namespace Host {
class AudioStream;
}

namespace Libraries::AudioOut {

class SDLAudioOut final : public AudioOutBackend {
public:
    std::unique_ptr<PortBackend> Open(PortOut& port) override;
};

class SDLPortBackend final : public PortBackend {
public:
    explicit SDLPortBackend(const PortOut& port);
    ~SDLPortBackend() override;

    void Output(const void* ptr) override;
    void SetVolume(const std::array<s32, 8>& ch_volumes) override;
    void SetMuted(bool muted) override;
    u8 GetSpeakerCount() const override { return speaker_count_; }

    // Sets the backend up on the configured device; false leaves it inert.
    bool Start(u32 port_type);
    // The same on a stream already opened on the device named `name` (the tests' own streams).
    bool StartOn(std::unique_ptr<Host::AudioStream> stream, const std::string& name);

    // What the queue control has done (tests, benchmarks).
    u32 PadsOutstanding() const { return pads_outstanding_; }
    u32 QueueThreshold() const { return threshold_; }
    float AppliedGain() const { return applied_gain_; }
    bool Downmixing() const { return downmix_; }
    Host::AudioStream* Stream() const { return stream_.get(); }
    // The microsecond clock the gain check reads instead of the process time (tests).
    void UseClockForTest(u64 (*now_us)()) { now_ = now_us; }

private:
    bool Allocate();
    static void OnUnderrun(void* self);
    void ComputeThreshold();
    bool Silent() const;

    u32 guest_frame_bytes_;
    u32 frames_;
    u32 sample_rate_;
    u32 channels_;
    bool is_float_;
    bool is_std_;
    bool downmix_ = false;
    u8 speaker_count_ = 2;
    std::array<u32, 8> layout_;
    u64 last_conversion_time_ = 0;
    u64 last_gain_check_ = 0;
    u32 output_count_ = 0;
    u32 converted_bytes_;
    float* converted_ = nullptr;
    Converter convert_ = nullptr;
    float applied_gain_ = 1.0f;
    float channel_gain_ = 1.0f;
    std::unique_ptr<Host::AudioStream> stream_;
    u32 threshold_ = 0;
    std::atomic<u32> underruns_{0};
    u32 underruns_seen_ = 0;
    u32 pads_outstanding_ = 0;
    u32 quiet_outputs_ = 0;
    std::unique_ptr<u8[]> silence_;
    u64 (*now_)();
};

} // namespace Libraries::AudioOut
