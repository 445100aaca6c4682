/*
 * Converts one port's guest sample blocks and queues them on a host audio stream. Start picks the
 * device and opens the stream, StartOn configures it and selects the converter, and from then on
 * Output converts a block into converted_ and hands it over. The underrun callback only bumps an
 * atomic counter; Output compares that counter and the queued byte count with what it saw before,
 * and adds silence, drops a silent block or clears the queue. Gain is the volume slider times the
 * loudest channel, and applied_gain_ remembers the last value so that small changes are skipped.
 */
#include "orbis/internals/audio_out/sdl_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "diagnostics/video_trace.h"
#include "host/audio_stream.h"
#include "orbis/common/log.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/kernel/time/kernel_time.h"

namespace Libraries::AudioOut {

namespace {

constexpr u64 kGainCheckUs = 50'000;
// Also the number of opening blocks during which underruns are ignored.
constexpr u32 kQueueCheckEvery = 16;
constexpr u32 kMaxPads = 3;
// At 256 frames per block and 48 kHz, 1874 blocks last about ten seconds.
constexpr u32 kQuietOutputsBeforeDrop = 1874;

u64 Now() { return Kernel::sceKernelGetProcessTime(); }

} // namespace

// A backend whose Start failed is still returned. It has no stream, so Output, SetVolume and
// SetMuted return at once and the port runs without sound.
std::unique_ptr<PortBackend> SDLAudioOut::Open(PortOut& port) {
    auto backend = std::make_unique<SDLPortBackend>(port);
    if (!backend->Start(port.type == PadSpk ? 0 : port.type)) {
        LOG_ERROR(Lib_AudioOut, "Failed to initialize SDL audio backend");
    }
    return backend;
}

// The converted format has 4 bytes per sample, so 256 frames of 8 channels need 8192 bytes. The
// size is computed from frames_ and channels_, which must stay declared before converted_bytes_.
SDLPortBackend::SDLPortBackend(const PortOut& port)
    : guest_frame_bytes_(port.format_info.FrameSize()), frames_(port.buffer_frames), sample_rate_(port.sample_rate),
      channels_(port.format_info.num_channels), is_float_(port.format_info.is_float),
      is_std_(port.format_info.is_std != 0), layout_(port.format_info.channel_layout),
      converted_bytes_(frames_ * channels_ * 4), now_(&Now) {}

SDLPortBackend::~SDLPortBackend() {
    if (stream_) {
        // Detached first, because the callback holds a raw pointer to this object.
        stream_->SetUnderrunCallback(nullptr, nullptr);
        stream_.reset();
    }
    std::free(converted_);
}

// Touches nothing but the counter. Relaxed order is enough, as the count guards no other data.
void SDLPortBackend::OnUnderrun(void* self) {
    static_cast<SDLPortBackend*>(self)->underruns_.fetch_add(1, std::memory_order_relaxed);
}

// Start and StartOn both call this; the second call finds the buffer and changes nothing. The
// buffer comes from aligned_alloc, so it is released with std::free.
bool SDLPortBackend::Allocate() {
    if (converted_) {
        return true;
    }
    // 32-byte aligned so the converters vectorise; the size is rounded up to the alignment.
    const std::size_t alloc = (std::size_t{converted_bytes_} + 31) & ~std::size_t{31};
    converted_ = static_cast<float*>(std::aligned_alloc(32, alloc));
    if (!converted_) {
        LOG_ERROR(Lib_AudioOut, "Failed to allocate aligned audio buffer of size {}", converted_bytes_);
        return false;
    }
    applied_gain_ = VolumeScale();
    return true;
}

bool SDLPortBackend::Start(u32 port_type) {
    // Puts the members back to null, which is what makes Output ignore later calls.
    const auto fail = [this] {
        std::free(converted_);
        converted_ = nullptr;
        stream_.reset();
        return false;
    };
    if (!Allocate()) {
        return fail();
    }

    const AudioOutSettings settings = CurrentSettings();
    const std::string& name = settings.device;
    std::string device;
    if (name == "None") {
        LOG_INFO(Lib_AudioOut, "Audio device disabled for port type {}", port_type);
        return fail();
    }
    // A device name that cannot be matched is a warning, not a failure: the stream is then opened
    // without that name.
    if (!name.empty() && name != "Default Device") {
        std::vector<std::string> names;
        if (!Host::AudioPlaybackDevices(&names)) {
            LOG_WARNING(Lib_AudioOut, "No audio devices found, using default");
        } else if (std::find(names.begin(), names.end(), name) == names.end()) {
            LOG_WARNING(Lib_AudioOut, "Audio device '{}' not found, using default", name);
        } else {
            device = name;
        }
    }
    std::string error;
    auto stream = Host::OpenAudioStream(device, &error);
    if (!stream) {
        LOG_ERROR(Lib_AudioOut, "Failed to create SDL audio stream: {}", error);
        return fail();
    }
    return StartOn(std::move(stream), name);
}

bool SDLPortBackend::StartOn(std::unique_ptr<Host::AudioStream> stream, const std::string& name) {
    const auto fail = [this] {
        std::free(converted_);
        converted_ = nullptr;
        stream_.reset();
        return false;
    };
    if (!Allocate()) {
        return fail();
    }
    stream_ = std::move(stream);
    Host::AudioDeviceFormat format;
    const bool known = stream_->DeviceFormat(&format);
    if (known) {
        // Only 6 and 8 device channels are passed on as they are; a 4-channel device counts as 2
        // speakers.
        speaker_count_ = format.channels == 8 ? 8 : format.channels == 6 ? 6 : 2;
    }
    // With a downmix the converter writes two floats per frame, so 256 frames shrink from 8192
    // bytes (8 channels) to 2048. The buffer keeps its larger size. This has to be settled before
    // the input format, the converter and the threshold, which all depend on it.
    if (known && format.channels >= 1 && format.channels <= 2 && channels_ > 5) {
        downmix_ = true;
        converted_bytes_ = frames_ * 8;
        LOG_INFO(Lib_AudioOut, "Stereo device: using PS4-accurate {}ch->stereo downmix", channels_);
    }
    const u32 input_channels = downmix_ ? 2 : channels_;
    if (!stream_->SetInputFormat(static_cast<int>(input_channels), static_cast<int>(sample_rate_))) {
        LOG_ERROR(Lib_AudioOut, "Failed to set SDL audio stream input format: {}", stream_->Error());
        return fail();
    }
    if (!stream_->SetGain(applied_gain_)) {
        LOG_WARNING(Lib_AudioOut, "Failed to set initial audio gain: {}", stream_->Error());
    }
    // Set before Resume, so underruns are counted from the first moment the stream runs. Each
    // failure after this point has to detach it again.
    stream_->SetUnderrunCallback(&SDLPortBackend::OnUnderrun, this);
    if (!stream_->Resume()) {
        LOG_ERROR(Lib_AudioOut, "Failed to resume audio stream: {}", stream_->Error());
        stream_->SetUnderrunCallback(nullptr, nullptr);
        return fail();
    }
    LOG_INFO(Lib_AudioOut, "Opened audio device: {} ({} Hz, {} input ch, {} output ch, {} speakers, gain: {:.3f})", name,
             sample_rate_, input_channels, known ? format.channels : 0, speaker_count_, applied_gain_);
    convert_ = SelectConverter(is_float_, channels_, is_std_, downmix_);
    if (!convert_) {
        if (is_float_) {
            LOG_ERROR(Lib_AudioOut, "Unsupported float channel count: {}", channels_);
        } else {
            LOG_ERROR(Lib_AudioOut, "Unsupported S16 channel count: {}", channels_);
        }
        stream_->SetUnderrunCallback(nullptr, nullptr);
        return fail();
    }
    ComputeThreshold();
    return true;
}

// The threshold is four times the larger of one converted block and one device buffer, in
// converted bytes. A stereo block of 256 frames (2048 bytes) and a device buffer of 1024 frames
// (8192 bytes) give 32768. An unreadable device size counts as 0, so the block decides.
void SDLPortBackend::ComputeThreshold() {
    u32 device_frames = 0;
    const int frames = stream_->BufferFrames();
    if (frames < 0) {
        LOG_WARNING(Lib_AudioOut, "Failed to get SDL buffer size: {}", stream_->Error());
    } else {
        device_frames = static_cast<u32>(frames);
    }
    const u32 frame_bytes = downmix_ ? 8 : channels_ * 4;
    threshold_ = 4 * std::max(converted_bytes_, device_frames * frame_bytes);
    LOG_DEBUG(Lib_AudioOut, "Audio queue threshold: {} bytes (SDL buffer: {} frames)", threshold_, device_frames);
}

// Reads the converted samples, so it is only meaningful after convert_ has run for the current
// block.
bool SDLPortBackend::Silent() const {
    const u32 count = converted_bytes_ / 4;
    for (u32 i = 0; i < count; ++i) {
        if (std::fabs(converted_[i]) > 0.000001f) {
            return false;
        }
    }
    return true;
}

void SDLPortBackend::Output(const void* ptr) {
    if (!stream_ || !converted_ || !convert_ || !ptr) {
        return;
    }
    const u64 now = now_();
    if (now - last_gain_check_ >= kGainCheckUs) {
        last_gain_check_ = now;
        // Picks up slider moves between SetVolume calls. applied_gain_ changes only on success, so
        // a refused gain is tried again at the next check.
        const float gain = VolumeScale() * channel_gain_;
        if (std::fabs(gain - applied_gain_) > 0.001f) {
            if (stream_->SetGain(gain)) {
                applied_gain_ = gain;
                LOG_DEBUG(Lib_AudioOut, "Updated audio gain to {:.3f}", gain);
            } else {
                LOG_ERROR(Lib_AudioOut, "Failed to set audio stream gain: {}", stream_->Error());
            }
        }
    }
    last_conversion_time_ = now_();
    convert_(ptr, converted_, frames_);

    const u32 n = output_count_++;
    if (n % kQueueCheckEvery == 0) {
        const int queued = stream_->Queued();
        // A backlog this long is delay the player hears. Everything queued goes, pads included, so
        // the pad counts restart from zero; the current block is still queued below. A negative
        // count is skipped.
        if (queued >= 0 && static_cast<u32>(queued) >= threshold_) {
            LOG_DEBUG(Lib_AudioOut, "Clearing backed up audio queue ({} >= {})", queued, threshold_);
            stream_->Clear();
            pads_outstanding_ = 0;
            quiet_outputs_ = 0;
            underruns_seen_ = underruns_.load(std::memory_order_relaxed);
            ComputeThreshold();
        }
    }
    const u32 underruns = underruns_.load(std::memory_order_relaxed);
    if (n < kQueueCheckEvery) {
        underruns_seen_ = underruns;
    } else if (underruns != underruns_seen_) {
        underruns_seen_ = underruns;
        quiet_outputs_ = 0;
        // However many underruns came since the last block, one block of silence goes in ahead of
        // this one. It lengthens the queue, and kMaxPads limits the added delay.
        if (pads_outstanding_ < kMaxPads) {
            if (!silence_) {
                silence_ = std::make_unique<u8[]>(converted_bytes_);
            }
            stream_->Put(silence_.get(), converted_bytes_);
            ++pads_outstanding_;
        }
    } else if (pads_outstanding_ > 0) {
        // After enough blocks without an underrun, one pad is taken back by not queuing a silent
        // block, which shortens the queue unheard. If the current block has sound, the count
        // stands and the next silent block is dropped instead.
        if (++quiet_outputs_ > kQuietOutputsBeforeDrop && Silent()) {
            --pads_outstanding_;
            quiet_outputs_ = 0;
            return;
        }
    }
    if (Zeph::VideoTrace::Enabled()) {
        const int queued = stream_->Queued();
        Zeph::VideoTrace::AddAudio({0, 0, reinterpret_cast<u64>(stream_.get()), last_conversion_time_, now_(),
                                    queued > 0 ? static_cast<u32>(queued) : 0, threshold_, converted_bytes_,
                                    sample_rate_, channels_, 0});
    }
    if (!stream_->Put(converted_, converted_bytes_)) {
        LOG_ERROR(Lib_AudioOut, "Failed to output to SDL audio stream: {}", stream_->Error());
    }
}

void SDLPortBackend::SetVolume(const std::array<s32, 8>& ch_volumes) {
    if (!stream_) {
        return;
    }
    float channel_gain = 0.0f;
    // The stream has a single gain, so the loudest channel sets it: 32768 and 16384 give 1.0.
    // Negative volumes count as 0.
    for (u32 i = 0; i < channels_ && i < 8; ++i) {
        channel_gain = std::max(channel_gain, static_cast<float>(ch_volumes[i]) / 32768.0f);
    }
    // Kept even when the stream gain stays as it is, because the periodic check in Output
    // multiplies by it.
    channel_gain_ = channel_gain;
    const float slider = VolumeScale();
    const float combined = slider * channel_gain;
    if (std::fabs(combined - applied_gain_) < 0.001f) {
        return;
    }
    if (stream_->SetGain(combined)) {
        applied_gain_ = combined;
        LOG_DEBUG(Lib_AudioOut, "Set combined audio gain to {:.3f} (channel: {:.3f}, slider: {:.3f})", combined,
                  channel_gain, slider);
    } else {
        LOG_ERROR(Lib_AudioOut, "Failed to set audio stream gain: {}", stream_->Error());
    }
}

// Uses the device gain, which is separate from the stream gain, so volume updates cannot undo a
// mute and unmuting needs no recalculation.
void SDLPortBackend::SetMuted(bool muted) {
    if (!stream_) {
        return;
    }
    if (!stream_->SetDeviceGain(muted ? 0.0f : 1.0f)) {
        LOG_ERROR(Lib_AudioOut, "Failed to set audio device gain: {}", stream_->Error());
    }
}

} // namespace Libraries::AudioOut
