#pragma once
// A playback stream over one host audio device: the game's ports push float frames into a queue
// that the device's pull callback drains. The stream keeps its own gain and the device's gain, and
// counts the callbacks that found the queue shorter than the device asked for.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Host {

struct AudioDeviceFormat {
    int channels = 0;
    int buffer_frames = 0;
};

class AudioStream {
public:
    // Called on the device's thread when it asked for more than the queue held.
    using UnderrunCallback = void (*)(void* user);

    virtual ~AudioStream() = default;

    // The device's own format, before the stream's input format is known; false when the host
    // cannot tell.
    virtual bool DeviceFormat(AudioDeviceFormat* format) = 0;
    // The device's buffer size in sample frames once the stream is open, else -1.
    virtual int BufferFrames() = 0;
    // Float 32 input of `channels` channels at `rate` Hz; opens the device paused.
    virtual bool SetInputFormat(int channels, int rate) = 0;
    virtual bool SetGain(float gain) = 0;
    virtual bool SetDeviceGain(float gain) = 0;
    virtual void SetUnderrunCallback(UnderrunCallback callback, void* user) = 0;
    virtual bool Resume() = 0;
    virtual bool Put(const void* data, std::size_t bytes) = 0;
    virtual int Queued() = 0;
    virtual bool Clear() = 0;
    // The host's text of the last failure.
    virtual std::string Error() const = 0;
};

// The names of the playback devices; false when the host has no list.
bool AudioPlaybackDevices(std::vector<std::string>* names);

// A stream on the named playback device, or on the default device for an empty name. Null with
// the reason in `error` when the host audio cannot start.
std::unique_ptr<AudioStream> OpenAudioStream(const std::string& device, std::string* error);

} // namespace Host
