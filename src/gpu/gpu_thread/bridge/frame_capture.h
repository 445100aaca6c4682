#pragma once
// The frame capture a debugging tool requests: the next frame that looks collects its draw lines
// (and, as asked, its SPIR-V programs and a probe region) and writes them, with PNGs of its render
// targets and textures, into the folder the request names. One capture runs at a time.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "gpu/gpu_thread/bridge/frame_renderer.h"
#include "orbis/common/types.h"

namespace Zeph::FrameCapture {

enum : u32 {
    kDrawLines = 1u << 0,
    kTargets = 1u << 1,
    kTextures = 1u << 2,
    kSpirv = 1u << 3,
    kScreenImage = 1u << 4,
    kRegionProbe = 1u << 5,
};

// Bits of the frame-capture flag word.
enum : u32 {
    kFlagRequested = 1u << 0,
    kFlagScreenToDo = 1u << 2,
};

struct Request {
    u32 flags = 0;
    u64 drawLimit = ~0ull;
    u8 region[16] = {};
    u64 targetFilter = 0; // 0: every target
    char folder[512] = {};
};

enum : u32 { kStatusOk = 0, kStatusNoFolder = 3, kStatusNoDrawList = 4 };

struct Result {
    u32 status = 0;
    u32 drawLines = 0;
    u32 targetImages = 0;
    u32 textureImages = 0;
    std::string message;
};

class Capture {
public:
    // The tool's side: posts a request the next frame takes (false while one is pending), and
    // waits until `Completed()` passes `seen` (false after `timeoutMs`).
    bool Post(const Request& request);
    bool WaitCompleted(u64 seen, u32 timeoutMs);
    u64 Completed() const;
    Result LastResult() const;
    // Frames that took the capture and whose image was left to the screen capture.
    bool ScreenPending() const;
    u32 StatusWord() const;

    // The frame's side. Before Submit: takes a pending request, when none is in progress, and sets
    // the renderer's capture options for this frame. `always` (a replay or a debug run) looks even
    // without the requested flag.
    bool Take(Zeph::GpuThread::FrameDebug& debug, bool always);
    // After Submit of a frame that took it: writes the outputs and completes the request.
    void Finish(Zeph::GpuThread::FrameRenderer& renderer);

    std::atomic<u32> flagWord{0};

private:
    void RecomputeStatus();

    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool pending_ = false;
    bool inProgress_ = false;
    bool screenPending_ = false;
    bool screenInProgress_ = false;
    u32 statusWord_ = 0;
    Request request_; // the pending one
    Request taken_;   // the one in progress; a request posted meanwhile does not change it
    Result result_;
    u64 completed_ = 0;
};

// The process's capture state.
Capture& ProcessCapture();

} // namespace Zeph::FrameCapture
