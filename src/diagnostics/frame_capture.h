#pragma once
// The freeze and capture protocol an external debugging tool and the glitch collector drive: a
// fixed descriptor block and request block the tool reads and writes, the flag word the game's
// submission, the GPU thread and the presenter test without locks, and the capture state behind
// them under one mutex. The game thread is held inside its submission; a capture runs as a GPU
// part (on a replay of the held frame) and a screen part (in the presenter).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::LiveFrame {

enum : u32 {
    kGpuPending = 1u << 0,
    kFreeze = 1u << 1,
    kScreenPending = 1u << 2,
    kHold = 1u << 3,
    kDump = 1u << 4,
};

// The process's flag word (the process capture's).
std::atomic<u32>& Flags();

} // namespace Zeph::LiveFrame

namespace Zeph::FrameCapture {

enum : u32 {
    kDrawLines = 1u << 0,
    kTargets = 1u << 1,
    kTextures = 1u << 2,
    kSpirv = 1u << 3,
    kScreenImage = 1u << 4,
    kRegionProbe = 1u << 5,
    kGpuOutputs = kDrawLines | kTargets | kTextures | kSpirv | kRegionProbe,
    kOutputs = kGpuOutputs | kScreenImage,
    kStartCapture = 0x100,
    kFreezeGame = 0x200,
    kThawGame = 0x400,
    kRunFrames = 0x800,
};

enum : u32 {
    kStatusOk = 0,
    kStatusBusy = 1,
    kStatusNoSwapchain = 2,
    kStatusNoFolder = 3,
    kStatusWriteFailed = 4,
    kStatusTexelSize = 5,
    kStatusEmptyFolder = 6,
    kStatusNoOutputs = 7,
};

// Written by the requester; zero at start.
struct Request {
    u32 flags;
    u32 frames;    // frames to run before freezing again; 0 counts as 1
    u32 timeoutMs; // 0: none
    u32 stepUs;    // frame time of each frame run
    u64 drawLimit; // draws numbered above it are skipped; all ones: none
    f32 region[4]; // probe rectangle as fractions of the target
    u64 targetFilter; // 0: every target
    char folder[512];
};
static_assert(sizeof(Request) == 560);
static_assert(offsetof(Request, frames) == 4 && offsetof(Request, timeoutMs) == 8 && offsetof(Request, stepUs) == 12);
static_assert(offsetof(Request, drawLimit) == 16 && offsetof(Request, region) == 24);
static_assert(offsetof(Request, targetFilter) == 40 && offsetof(Request, folder) == 48);

// Read by the tool without locks.
struct Descriptor {
    u32 version = 1;
    u32 requestSize = sizeof(Request);
    u64 request = 0;
    u64 message = 0;
    std::atomic<u64> completed{0};
    std::atomic<u64> frameCounter{0};
    std::atomic<u32> state{0}; // 1 held + 2 GPU part + 4 screen part
    std::atomic<u32> status{0};
    std::atomic<u32> drawLines{0};
    std::atomic<u32> targetImages{0};
    std::atomic<u32> textureImages{0};
    std::atomic<u32> screenFormat{0};
    std::atomic<u32> width{0};
    std::atomic<u32> height{0};
    std::atomic<u32> imageX{0};
    std::atomic<u32> imageY{0};
    std::atomic<u32> imageWidth{0};
    std::atomic<u32> imageHeight{0};
    std::atomic<s32> step{-1}; // frame time in us of the frame now passing; -1: none
    u32 reserved = 0;
};
static_assert(sizeof(Descriptor) == 96);
static_assert(offsetof(Descriptor, request) == 8 && offsetof(Descriptor, message) == 16);
static_assert(offsetof(Descriptor, completed) == 24 && offsetof(Descriptor, frameCounter) == 32);
static_assert(offsetof(Descriptor, state) == 40 && offsetof(Descriptor, status) == 44);
static_assert(offsetof(Descriptor, drawLines) == 48 && offsetof(Descriptor, screenFormat) == 60);
static_assert(offsetof(Descriptor, width) == 64 && offsetof(Descriptor, imageHeight) == 84);
static_assert(offsetof(Descriptor, step) == 88);

// The HDR10 output the presenter shows, as the screen capture reads it.
struct HdrParams {
    u32 format;
    u32 unused;
    f32 paperWhite;
    f32 peak;
};

// What a GPU part wrote.
struct Result {
    u32 status = 0;
    u32 drawLines = 0;
    u32 targetImages = 0;
    u32 textureImages = 0;
    std::string message;
};

class Capture {
public:
    // Requests are refused at debug level 0.
    explicit Capture(u32 debugLevel);
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    Descriptor& Desc() { return descriptor_; }
    Request& RequestBlock() { return request_; }
    const char* Message() const { return message_; }

    // Acts on the request block: 0 at level 0 and for a refused capture, the completed count the
    // descriptor reaches once an accepted capture has finished, else the completed count.
    u64 OnRequest();
    // The same for a request of the runtime's own (the glitch collector), which leaves the
    // request block alone, so that a tool writing it meanwhile is not overwritten.
    u64 Submit(const Request& request);

    // The game thread at each submission; `replay` renders the held submission again on the GPU
    // thread and returns when it is done. Passes at once while none of flags 2, 8, 16 is set.
    bool MayHold() const { return (flags.load(std::memory_order_relaxed) & (LiveFrame::kFreeze | LiveFrame::kHold | LiveFrame::kDump)) != 0; }
    void Hold(u64 submit, const std::function<void()>& replay);

    // The GPU thread: takes a pending GPU part (only while flag 1 is set unless `always`),
    // copying the accepted request; then reports what it wrote.
    bool TakeGpuPart(Request& accepted, bool always);
    void FinishGpuPart(const Result& result);

    // The presenter, while flag 4 is set: the presented image, rows of width x texel bytes; null
    // pixels or a zero size when none could be read. `hdr` for an HDR10 output.
    void CaptureScreen(u32 width, u32 height, u32 format, u32 texelSize, const void* pixels, const HdrParams* hdr);
    // The presenter: {swapchain width, height, image x, y, width, height}.
    void SetPresentRect(const u32 (&rect)[6]);
    // The next screen capture is written at half size.
    void SetHalfSize() { halfSize_.store(true); }

    // The frame-time patch: the step of the frame now passing (exchanged with -1).
    s32 TakeStep() { return descriptor_.step.exchange(-1); }

    // A collected incident: the next submission freezes for `ms`.
    void RequestFreeze(u32 ms);
    u32 PendingFreezeMsForTest() const;
    // The debug keys.
    void ToggleHold();
    // Sets flag 16 unless the GPU thread stopped; clears flag 8, true when it was set.
    bool RequestDump();
    // One more frame to run while held; false when nothing is held by flag 8.
    bool AddFrame();
    u32 FramesToRun() const;
    // The active freeze's deadline on the steady clock (the largest value: never); none without one.
    std::optional<s64> FreezeDeadlineForTest() const;

    // The GPU thread's stop: ends every hold and clears what is pending, for good.
    void Release();
    // The descriptor's state bits and the flags of the parts agree with the capture state.
    bool ConsistentForTest() const;

    std::atomic<u32> flags{0};

private:
    // A request's effect, with the mutex held.
    u64 ActLocked(const Request& request);
    u32 StateValue() const;
    void WriteState();
    void SetStatus(u32 status, std::string_view message);

    const u32 debugLevel_;
    Descriptor descriptor_;
    Request request_{};
    char message_[256] = {};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    u32 pendingFreezeMs_ = 0;
    bool shutdown_ = false;
    bool freezeActive_ = false;
    u32 framesToRun_ = 0;
    s64 deadline_ = 0;
    u32 stepUs_ = 0;
    bool held_ = false;
    bool gpuPending_ = false;
    bool gpuRunning_ = false;
    u64 gpuSerial_ = 0;      // accepted GPU parts
    u64 replayedSerial_ = 0; // the GPU part a held frame was last replayed for
    Request accepted_{};
    bool screenPending_ = false;
    bool screenRunning_ = false;
    std::string screenFolder_;
    std::atomic<bool> halfSize_{false};
};

// The process's capture state, never destroyed: the tool's threads may read it while the
// process ends.
Capture& ProcessCapture();

// The screen image as 8-bit RGBA: a status (0, kStatusTexelSize) and the pixels.
u32 ConvertScreen(u32 width, u32 height, u32 format, u32 texelSize, const u8* pixels, const HdrParams* hdr,
                  std::vector<u8>& rgba);
// Halves an RGBA image (each side rounded down) by the rounded mean of each 2 x 2 block; images
// with a side below 2 stay.
void HalveImage(u32& width, u32& height, std::vector<u8>& rgba);
// The ST 2084 curve: a code value 0..1 to nits, and nits to a code value.
double PqToNits(double code);
double NitsToPq(double nits);
// The luminance of each 10-bit code, built once; the HDR10 conversion tones with it.
const std::array<f32, 1024>& PqToNitsTable();

} // namespace Zeph::FrameCapture

extern "C" Zeph::FrameCapture::Descriptor* zeph_frame();
extern "C" u64 zeph_frame_request();
