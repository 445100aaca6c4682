#pragma once
// The frame dump: F9 dumps three consecutive frames (per-draw lines, SPIR-V, render targets and,
// on demand, textures as PNGs) into the "F9" debug archive; ZEPH_TEMP_TRACE_EVERY=N puts the
// per-draw lines alone of every N-th submission into the "trace" archive; ZEPH_DUMP_STOP=S runs
// only draws 0 to S of a dumped frame. Everything but the PNG encoding runs on the GPU thread;
// the images of one frame are encoded on a detached thread of their own.
#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/debug_report.h"
#include "gpu/gpu_thread/bridge/frame_renderer.h"
#include "orbis/common/types.h"

namespace Zeph::FrameDump {

inline constexpr u32 kFlushTraceEvery = 64;
inline constexpr u64 kLuminanceAddress = 0x2B9A02C00ull;

struct ImageJob {
    std::string folder;
    std::vector<GpuThread::FrameImage> targets;
    std::vector<GpuThread::FrameImage> textures;
};

// What the dump needs from its surroundings; tests replace them.
struct Seams {
    std::function<u32()> debugLevel;                  // the process's debug level
    std::function<const char*(const char*)> getenv;   // the debug-only lookup
    std::function<std::tm()> localTime;               // now, local
    std::function<std::optional<u32>(u64)> readGuest; // a readable guest word
    std::function<void()> toastShow;                  // the "Saving debug dump" toast
    std::function<void()> toastFinish;
    std::function<void(std::function<void()>)> startThread; // a detached thread
    std::function<void(const std::string&)> logLine;
    // The debug report archives.
    std::function<void(const std::string& name, std::vector<u8> bytes, DebugReport::Category)> addEntry;
    std::function<std::string(DebugReport::Category)> archivePath;
    std::function<bool(const std::string&)> isNameUsed;
    std::function<void(DebugReport::Category)> flush;
};

// The seams of the running process: the real environment, clock, guest memory and threads, and
// the toast calls set by `SetToastCalls`.
Seams ProcessSeams();
// The app layer's dump toast; until set, dumps run without one.
void SetToastCalls(std::function<void()> show, std::function<void()> finish);

class Dumper {
public:
    explicit Dumper(Seams seams);

    // Before the walk of one (not replayed) submission: decides whether it is dumped.
    void OnFrame(GpuThread::FrameDebug& debug, bool request);
    // After it was recorded: writes the dump of a dumped frame and resets its dump fields.
    void Write(GpuThread::FrameRenderer& renderer, GpuThread::FrameDebug& debug);
    // Body of an image thread.
    void WriteImages(ImageJob job);
    // Encodes `image` and adds it to "F9" under `name`.
    void AddPng(const std::string& name, const GpuThread::FrameImage& image);

    s32 ArmedFrames() const { return armed_; }
    s32 JobsInProgress() const { return jobs_.load(); }

private:
    const char* Getenv(const char* name) const;

    Seams seams_;
    s32 armed_ = 0;
    std::optional<u64> tracePeriod_;
    u64 traceCounter_ = 0;
    bool traceFrame_ = false;
    u32 pendingTrace_ = 0;
    bool stopRead_ = false;
    const char* stopText_ = nullptr;

    std::atomic<s32> jobs_{0};
    std::atomic<bool> flushWhenDone_{false};
    std::mutex imageMutex_;
    bool fastPng_ = false;
};

// The folder of a requested frame: "trace/HHMMSS", then "-2", "-3", ... while its draws entry was
// already used in this process.
std::string RequestFolder(const std::tm& now, const std::function<bool(const std::string&)>& used);

// The process's dumper; never destroyed, since image threads may outlive the GPU thread.
Dumper& ProcessDumper();

} // namespace Zeph::FrameDump
