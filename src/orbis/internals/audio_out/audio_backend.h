#pragma once
// One open audio-out port and the host backend interfaces it plays through.
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orbis/common/types.h"

namespace Libraries::AudioOut {

struct FormatInfo {
    bool is_float;
    u8 sample_size;
    u8 num_channels;
    std::array<u32, 8> channel_layout;
    u32 is_std;

    u32 FrameSize() const { return u32{sample_size} * num_channels; }
};

class PortBackend;

struct PortOut {
    std::mutex mutex;
    std::unique_ptr<PortBackend> impl;
    std::vector<u8> output_buffer;
    std::condition_variable_any output_cv;
    bool output_ready = false; // pending: the thread has not handed the buffer over yet
    bool follower = false;
    bool deferred = false;
    bool closing = false;
    u32 blocked_outputs = 0; // output calls waiting for the pending buffer to go (for tests)
    std::jthread output_thread;
    u32 type = 0;
    FormatInfo format_info{};
    u32 sample_rate = 48000;
    u32 buffer_frames = 1024;
    u64 last_output_time = 0;
    std::array<s32, 8> volume{};
    s32 userId = 0;
    s32 mixLevelPadSpk = 8231;
    bool is_restricted = false;
    bool is_mix_to_main = false;

    std::size_t BufferSize() const { return std::size_t{buffer_frames} * format_info.FrameSize(); }

    // Waiters hold the port mutex; notifying after it is released keeps the woken thread from
    // blocking on it at once.
    void Notify() { output_cv.notify_all(); }
};

class PortBackend {
public:
    virtual ~PortBackend() = default;
    // Queues one buffer of guest samples; called with the port mutex held, so it must not block.
    virtual void Output(const void* ptr) = 0;
    virtual void SetVolume(const std::array<s32, 8>& ch_volumes) = 0;
    virtual void SetMuted(bool muted) = 0;
    virtual u8 GetSpeakerCount() const = 0;
};

class AudioOutBackend {
public:
    virtual ~AudioOutBackend() = default;
    virtual std::unique_ptr<PortBackend> Open(PortOut& port) = 0;
};

} // namespace Libraries::AudioOut
