#pragma once
// A backend that keeps what the library hands it: every buffer with its time, the volumes and the
// mute calls, so tests see exactly what would reach the host audio.
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "orbis/internals/audio_out/audio_backend.h"

namespace AudioOutTest {

// Host audio in these tests is SDL's dummy driver, never a device; set before SDL starts.
inline const bool kDummyAudioDriver = setenv("SDL_AUDIODRIVER", "dummy", 1) == 0;

struct Recording {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<unsigned char>> buffers;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<std::array<s32, 8>> volumes;
    std::vector<bool> mutes;
    u8 speakers = 2;
    // The library's port this recording plays; valid while the port is open.
    Libraries::AudioOut::PortOut* port = nullptr;

    // Waits (with a generous deadline) until `count` buffers have arrived.
    bool WaitForBuffers(std::size_t count) {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, std::chrono::seconds(120), [&] { return buffers.size() >= count; });
    }
    std::size_t BufferCount() {
        std::scoped_lock lock{mutex};
        return buffers.size();
    }
};

class RecordingPort final : public Libraries::AudioOut::PortBackend {
public:
    RecordingPort(std::shared_ptr<Recording> r, std::size_t bytes) : r_(std::move(r)), bytes_(bytes) {}
    void Output(const void* ptr) override {
        std::scoped_lock lock{r_->mutex};
        const auto* p = static_cast<const unsigned char*>(ptr);
        r_->buffers.emplace_back(p, p + bytes_);
        r_->times.push_back(std::chrono::steady_clock::now());
        r_->changed.notify_all();
    }
    void SetVolume(const std::array<s32, 8>& v) override {
        std::scoped_lock lock{r_->mutex};
        r_->volumes.push_back(v);
    }
    void SetMuted(bool muted) override {
        std::scoped_lock lock{r_->mutex};
        r_->mutes.push_back(muted);
    }
    u8 GetSpeakerCount() const override { return r_->speakers; }

private:
    std::shared_ptr<Recording> r_;
    std::size_t bytes_;
};

// Every port opened gets its own recording, in open order.
class RecordingFactory final : public Libraries::AudioOut::AudioOutBackend {
public:
    explicit RecordingFactory(std::shared_ptr<std::vector<std::shared_ptr<Recording>>> ports)
        : ports_(std::move(ports)) {}
    std::unique_ptr<Libraries::AudioOut::PortBackend> Open(Libraries::AudioOut::PortOut& port) override {
        auto r = std::make_shared<Recording>();
        r->port = &port;
        ports_->push_back(r);
        return std::make_unique<RecordingPort>(r, port.BufferSize());
    }

private:
    std::shared_ptr<std::vector<std::shared_ptr<Recording>>> ports_;
};

} // namespace AudioOutTest
