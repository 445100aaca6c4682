/*
 * Plays float samples through SDL by letting its audio thread pull from a byte queue. Put appends
 * on the caller's thread, Fill copies out on SDL's, and mutex_ guards the queue, its read offset
 * and the underrun pair, while the two gains are atomics read once per buffer. SetInputFormat must
 * succeed before Resume or BufferFrames can; Put works without an open device. OpenAudioStream
 * opens no device, so a wrong name first shows up in DeviceFormat or SetInputFormat.
 */
#include "host/audio_stream.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace Host {

namespace {

// Audio is started once per process and kept: ports open and close while the game runs.
bool StartAudio(std::string* error) {
    // The static initialiser runs once even with several threads calling, and a failure is
    // remembered too: later calls return false without trying again.
    static const bool started = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!started && error) {
        *error = SDL_GetError();
    }
    return started;
}

class SdlAudioStream final : public AudioStream {
public:
    explicit SdlAudioStream(std::string device) : device_(std::move(device)) {}

    // Closing waits for a running callback to end, so Fill cannot touch the queue after the
    // members are destroyed.
    ~SdlAudioStream() override {
        if (id_ != 0) {
            SDL_CloseAudioDevice(id_);
        }
    }

    bool DeviceFormat(AudioDeviceFormat* format) override {
        SDL_AudioSpec spec{};
        char* name = nullptr;
        // Stays -1 when no device carries the name, or when the device count is negative and the
        // loop never runs; both end in the failure branch.
        int result = -1;
        if (device_.empty()) {
            result = SDL_GetDefaultAudioInfo(&name, &spec, 0);
            SDL_free(name);
        } else {
            const int count = SDL_GetNumAudioDevices(0);
            for (int i = 0; i < count; ++i) {
                const char* n = SDL_GetAudioDeviceName(i, 0);
                if (n && device_ == n) {
                    result = SDL_GetAudioDeviceSpec(i, 0, &spec);
                    break;
                }
            }
        }
        if (result != 0) {
            error_ = SDL_GetError();
            return false;
        }
        format->channels = spec.channels;
        format->buffer_frames = spec.samples;
        return true;
    }

    bool SetInputFormat(int channels, int rate) override {
        if (id_ != 0) {
            SDL_CloseAudioDevice(id_);
            id_ = 0;
        }
        SDL_AudioSpec want{};
        want.freq = rate;
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(channels);
        want.samples = 1024;
        want.callback = &SdlAudioStream::Pull;
        want.userdata = this;
        SDL_AudioSpec have{};
        // The last argument allows no changes, so SDL converts if the hardware differs and Fill is
        // still asked for float samples at the requested rate and channels.
        id_ = SDL_OpenAudioDevice(device_.empty() ? nullptr : device_.c_str(), 0, &want, &have, 0);
        if (id_ == 0) {
            error_ = SDL_GetError();
            return false;
        }
        buffer_frames_ = have.samples;
        return true;
    }

    int BufferFrames() override {
        if (id_ == 0) {
            error_ = "no input format";
            return -1;
        }
        return buffer_frames_;
    }

    bool SetGain(float gain) override {
        gain_.store(gain, std::memory_order_relaxed);
        return true;
    }
    bool SetDeviceGain(float gain) override {
        device_gain_.store(gain, std::memory_order_relaxed);
        return true;
    }
    void SetUnderrunCallback(UnderrunCallback callback, void* user) override {
        // Both values change under one lock so Fill cannot pair a new function with the old user
        // pointer.
        std::scoped_lock lock{mutex_};
        underrun_ = callback;
        underrun_user_ = user;
    }
    bool Resume() override {
        if (id_ == 0) {
            error_ = "no input format";
            return false;
        }
        SDL_PauseAudioDevice(id_, 0);
        return true;
    }

    bool Put(const void* data, std::size_t bytes) override {
        std::scoped_lock lock{mutex_};
        const auto* p = static_cast<const unsigned char*>(data);
        // Drained bytes are dropped only once they make up half the queue, which keeps the moves
        // rare: with 10000 bytes and read_ at 6000, the remaining 4000 slide to the front and
        // read_ restarts at 0.
        if (read_ > 0 && read_ >= queue_.size() / 2) {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(read_));
            read_ = 0;
        }
        queue_.insert(queue_.end(), p, p + bytes);
        return true;
    }
    int Queued() override {
        std::scoped_lock lock{mutex_};
        // In bytes, not frames; read_ never exceeds the size, so the difference cannot wrap.
        return static_cast<int>(queue_.size() - read_);
    }
    bool Clear() override {
        std::scoped_lock lock{mutex_};
        queue_.clear();
        read_ = 0;
        return true;
    }
    std::string Error() const override { return error_; }

private:
    static void Pull(void* user, Uint8* out, int len) { static_cast<SdlAudioStream*>(user)->Fill(out, len); }

    void Fill(Uint8* out, int len) {
        const float gain = gain_.load(std::memory_order_relaxed) * device_gain_.load(std::memory_order_relaxed);
        UnderrunCallback underrun = nullptr;
        void* underrun_user = nullptr;
        std::size_t taken = 0;
        {
            std::scoped_lock lock{mutex_};
            const std::size_t want = static_cast<std::size_t>(len);
            taken = std::min(want, queue_.size() - read_);
            // Whole floats only: with 8192 bytes wanted and 4098 queued, 4096 are copied, 2 wait
            // for the rest of their sample, and the other 4096 become silence.
            taken -= taken % sizeof(float);
            if (taken > 0) { // an empty queue may have no storage at all
                std::memcpy(out, queue_.data() + read_, taken);
                read_ += taken;
            }
            if (taken < want) {
                underrun = underrun_;
                underrun_user = underrun_user_;
            }
        }
        // SDL does not clear the buffer for the callback, so the unfilled tail must be silenced
        // here.
        std::memset(out + taken, 0, static_cast<std::size_t>(len) - taken);
        if (gain != 1.0f) {
            auto* samples = reinterpret_cast<float*>(out);
            for (std::size_t i = 0; i < taken / sizeof(float); ++i) {
                samples[i] *= gain;
            }
        }
        // Called after the lock is released, so the callback may call Put or Clear without
        // deadlocking on mutex_.
        if (underrun) {
            underrun(underrun_user);
        }
    }

    std::string device_;
    std::string error_;
    SDL_AudioDeviceID id_ = 0;
    int buffer_frames_ = 0;
    std::atomic<float> gain_{1.0f};
    std::atomic<float> device_gain_{1.0f};
    std::mutex mutex_;
    std::vector<unsigned char> queue_;
    std::size_t read_ = 0;
    UnderrunCallback underrun_ = nullptr;
    void* underrun_user_ = nullptr;
};

} // namespace

bool AudioPlaybackDevices(std::vector<std::string>* names) {
    if (!StartAudio(nullptr)) {
        return false;
    }
    const int count = SDL_GetNumAudioDevices(0);
    if (count < 0) {
        return false;
    }
    names->clear();
    for (int i = 0; i < count; ++i) {
        const char* n = SDL_GetAudioDeviceName(i, 0);
        // A nameless device still takes a slot, keeping positions equal to SDL's indices.
        names->emplace_back(n ? n : "");
    }
    return true;
}

std::unique_ptr<AudioStream> OpenAudioStream(const std::string& device, std::string* error) {
    if (!StartAudio(error)) {
        return nullptr;
    }
    return std::make_unique<SdlAudioStream>(device);
}

} // namespace Host
