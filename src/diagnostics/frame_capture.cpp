/*
 * Freezes, steps and thaws the game thread on request and takes a capture through a GPU part and a
 * screen part. Requests change the state under mutex_ and wake the thread blocked in Hold, which
 * replays GPU work while it waits. TakeGpuPart and FinishGpuPart bracket the GPU part, and
 * CaptureScreen writes screen.png. The atomic flags let other code check for work without the
 * lock, and the descriptor publishes state, status and a completed count. When both parts are
 * wanted, the screen flag goes up only after the GPU part has succeeded.
 */
#include "diagnostics/frame_capture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "diagnostics/png_file.h"
#include "host/clock.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Zeph::LiveFrame {

std::atomic<u32>& Flags() { return FrameCapture::ProcessCapture().flags; }

} // namespace Zeph::LiveFrame

namespace Zeph::FrameCapture {

namespace fs = std::filesystem;

namespace {

constexpr s64 kNever = std::numeric_limits<s64>::max();
constexpr s64 kMs = 1'000'000;
// The longest single wait of a frozen thread before it looks at its deadline again.
constexpr s64 kHeldWakeNs = 50 * kMs;

std::string FolderOf(const Request& r) {
    // The name may fill the whole field without a terminator, so the search is bounded by the
    // field's size.
    const char* end = static_cast<const char*>(std::memchr(r.folder, 0, sizeof(r.folder)));
    return std::string(r.folder, end != nullptr ? end : r.folder + sizeof(r.folder));
}

// 0..1, a NaN as 0.
double Unit(double v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }

// Constants of the SMPTE ST 2084 (PQ) curve, which relates codes of 0..1 to 0..10000 nits.
constexpr double kM1 = 2610.0 / 16384.0;
constexpr double kM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kC1 = 3424.0 / 4096.0;
constexpr double kC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kC3 = 2392.0 / 4096.0 * 32.0;

// Splits the half float into 1 sign, 5 exponent and 10 mantissa bits. 0x3C00 has exponent 15 and
// no mantissa, so 1024 * 2^-10 = 1.0. Exponent 0 has no implied leading bit and scales by 2^-24.
f32 HalfToFloat(u16 h) {
    const u32 sign = (h >> 15) & 1;
    const u32 exponent = (h >> 10) & 0x1F;
    const u32 mantissa = h & 0x3FF;
    f32 v;
    if (exponent == 0) {
        v = std::ldexp(static_cast<f32>(mantissa), -24);
    } else if (exponent == 31) {
        v = mantissa != 0 ? std::numeric_limits<f32>::quiet_NaN() : std::numeric_limits<f32>::infinity();
    } else {
        v = std::ldexp(static_cast<f32>(mantissa | 0x400), static_cast<int>(exponent) - 25);
    }
    return sign != 0 ? -v : v;
}

u8 ToByte(f32 v) {
    // Clamping lets a NaN through, and converting one to an integer is undefined, so it is handled
    // first.
    if (std::isnan(v)) {
        return 0;
    }
    return static_cast<u8>(std::clamp(255.0f * v + 0.5f, 0.0f, 255.0f));
}

// Scales 0..1023 to 0..255 with rounding: 512 gives 131071 / 1023 = 128, and 1023 gives 255.
u8 Ten(u32 v) { return static_cast<u8>((v * 255 + 511) / 1023); }

// Decodes ten-bit PQ codes to nits, converts Rec. 2020 primaries to Rec. 709, adjusts highlights
// and encodes with a 1/2.2 power so that paper white becomes 255.
void ConvertHdr(u64 texels, const u8* pixels, const HdrParams& hdr, u8* out) {
    const std::array<f32, 1024>& pq = PqToNitsTable();
    const bool redLow = hdr.format == 64;
    const double paper = hdr.paperWhite;
    // The highlight curve works in PQ codes relative to 1.5 times paper white. `m` is the peak on
    // that scale and `ks` the knee below it: m = 0.8 gives ks = 0.7. A peak at or above 1.5 times
    // paper white needs no curve.
    const double ls = NitsToPq(1.5 * paper);
    const double m = NitsToPq(hdr.peak) / ls;
    const double ks = 1.5 * m - 0.5;
    const bool toneMap = m < 1.0;
    const double knee = toneMap ? PqToNits(Unit(ls * ks)) : 0.0;
    for (u64 i = 0; i < texels; ++i) {
        u32 w;
        std::memcpy(&w, pixels + i * 4, 4);
        const u32 lo = w & 0x3FF;
        const u32 mid = (w >> 10) & 0x3FF;
        const u32 hi = (w >> 20) & 0x3FF;
        const f32 r2020 = pq[redLow ? lo : hi];
        const f32 g2020 = pq[mid];
        const f32 b2020 = pq[redLow ? hi : lo];
        double rgb[3] = {
            1.6605 * r2020 - 0.5876 * g2020 - 0.0728 * b2020,
            -0.1246 * r2020 + 1.1329 * g2020 - 0.0083 * b2020,
            -0.0182 * r2020 - 0.1006 * g2020 + 1.1187 * b2020,
        };
        if (toneMap) {
            const double y = std::max({rgb[0], rgb[1], rgb[2]});
            if (y > knee) {
                const double e = NitsToPq(y) / ls;
                // Stretches the range from the knee to the peak: at the knee t is 1 and the value
                // is unchanged, at the peak t is 0 and the result is 1.5 times paper white. The
                // divisor equals 0.5 * (1 - m), which is positive whenever toneMap is set.
                const double t = Unit((m - e) / (m - ks));
                const double e2 = Unit(ls * (1.0 - std::cbrt(t) * (1.0 - ks)));
                const double scale = PqToNits(e2) / y;
                // One factor for all three channels keeps their ratios, and so the hue.
                for (double& c : rgb) {
                    c *= scale;
                }
            }
        }
        for (int c = 0; c < 3; ++c) {
            // The matrix can give negative channels and highlights can exceed paper white; Unit
            // brings both into 0..1 before the power.
            const f32 v = std::pow(static_cast<f32>(Unit(rgb[c] / paper)), 0.45454543828964233f);
            out[i * 4 + c] = static_cast<u8>(static_cast<int>(255.0f * v + 0.5f));
        }
        out[i * 4 + 3] = 255;
    }
}

} // namespace

double PqToNits(double code) {
    const double e = std::pow(Unit(code), 1.0 / kM2);
    // For code 0 the difference is negative, and the max turns it into 0 nits instead of a NaN
    // from the power. Code 1 gives 10000.
    return 10000.0 * std::pow(std::max(e - kC1, 0.0) / (kC2 - kC3 * e), 1.0 / kM1);
}

const std::array<f32, 1024>& PqToNitsTable() {
    // Ten-bit input has only 1024 codes, so the costly powers run once per code rather than for
    // each pixel.
    static const std::array<f32, 1024> table = [] {
        std::array<f32, 1024> t{};
        for (u32 i = 0; i < t.size(); ++i) {
            t[i] = static_cast<f32>(PqToNits(i / 1023.0));
        }
        return t;
    }();
    return table;
}

// The inverse of PqToNits; values above 10000 nits give code 1.
double NitsToPq(double nits) {
    const double y = std::pow(Unit(nits / 10000.0), kM1);
    return std::pow((kC1 + kC2 * y) / (1.0 + kC3 * y), kM2);
}

u32 ConvertScreen(u32 width, u32 height, u32 format, u32 texelSize, const u8* pixels, const HdrParams* hdr,
                  std::vector<u8>& rgba) {
    const u64 texels = u64{width} * height;
    // HDR input must have four-byte texels, other input at least four. The check comes before the
    // assignment, so a refusal leaves `rgba` as it was.
    if ((hdr != nullptr || texelSize < 4) && texelSize != 4) {
        return kStatusTexelSize;
    }
    rgba.assign(texels * 4, 0);
    u8* out = rgba.data();
    if (hdr != nullptr) {
        ConvertHdr(texels, pixels, *hdr, out);
        return kStatusOk;
    }
    for (u64 i = 0; i < texels; ++i) {
        const u8* in = pixels + i * texelSize;
        u8* px = out + i * 4;
        // These formats store blue first, so red and blue change places.
        if (texelSize == 4 && (format == 44 || format == 50)) {
            px[0] = in[2];
            px[1] = in[1];
            px[2] = in[0];
        } else if (texelSize == 4 && (format == 58 || format == 64)) {
            u32 w;
            std::memcpy(&w, in, 4);
            const u32 lo = w & 0x3FF;
            const u32 hi = (w >> 20) & 0x3FF;
            px[0] = Ten(format == 64 ? lo : hi);
            px[1] = Ten((w >> 10) & 0x3FF);
            px[2] = Ten(format == 64 ? hi : lo);
        } else if (texelSize == 8 && format == 97) {
            for (int c = 0; c < 3; ++c) {
                u16 h;
                std::memcpy(&h, in + c * 2, 2);
                px[c] = ToByte(HalfToFloat(h));
            }
        } else {
            // Other combinations of format and size have their first three bytes taken as red,
            // green and blue unchanged.
            std::memcpy(px, in, 3);
        }
        px[3] = 255;
    }
    return kStatusOk;
}

// Averages each 2x2 block with rounding: 10, 11, 11, 11 give (43 + 2) / 4 = 11. An odd last column
// or row is dropped, so 5x3 becomes 2x1. An image one pixel wide or high stays as it is.
void HalveImage(u32& width, u32& height, std::vector<u8>& rgba) {
    if (width < 2 || height < 2) {
        return;
    }
    const u32 w = width / 2;
    const u32 h = height / 2;
    std::vector<u8> half(u64{w} * h * 4);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            for (u32 c = 0; c < 4; ++c) {
                auto at = [&](u32 px, u32 py) { return u32{rgba[(u64{py} * width + px) * 4 + c]}; };
                const u32 sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
                half[(u64{y} * w + x) * 4 + c] = static_cast<u8>((sum + 2) / 4);
            }
        }
    }
    width = w;
    height = h;
    rgba = std::move(half);
}

// The descriptor holds the raw addresses of this object's own buffers, so the object must stay
// where it was constructed.
Capture::Capture(u32 debugLevel) : debugLevel_(debugLevel) {
    descriptor_.request = reinterpret_cast<u64>(&request_);
    descriptor_.message = reinterpret_cast<u64>(message_);
}

// Bit 0 is held, bit 1 the GPU part and bit 2 the screen part, each part counting from acceptance
// to its end. A held game with both parts open gives 7.
u32 Capture::StateValue() const {
    return (held_ ? 1u : 0u) + ((gpuPending_ || gpuRunning_) ? 2u : 0u) + ((screenPending_ || screenRunning_) ? 4u : 0u);
}

void Capture::WriteState() { descriptor_.state.store(StateValue()); }

// Cuts the message to leave room for its terminator, and writes the text before the status so that
// a reader who sees the new status finds its text.
void Capture::SetStatus(u32 status, std::string_view message) {
    const std::size_t n = std::min<std::size_t>(message.size(), sizeof(message_) - 1);
    if (n != 0) {
        std::memcpy(message_, message.data(), n);
    }
    message_[n] = 0;
    descriptor_.status.store(status);
}

u64 Capture::OnRequest() {
    if (debugLevel_ == 0) {
        return 0;
    }
    std::scoped_lock lock{mutex_};
    Request r;
    // Works on one copy, so a change to the shared buffer during the call cannot mix two requests.
    std::memcpy(&r, &request_, sizeof(r));
    return ActLocked(r);
}

u64 Capture::Submit(const Request& r) {
    if (debugLevel_ == 0) {
        return 0;
    }
    std::scoped_lock lock{mutex_};
    return ActLocked(r);
}

// For an accepted capture, returns the value that `completed` will reach when it ends: with 4 done
// so far it returns 5. A refused capture returns 0, and a request without a capture the present
// count. The caller holds mutex_.
u64 Capture::ActLocked(const Request& r) {
    const s64 now = Host::SteadyNanos();
    // Timeout 0 means no expiry. Others are held between one second and one hour, so 200 ms
    // becomes 1000.
    const s64 deadline =
        r.timeoutMs == 0 ? kNever : now + static_cast<s64>(std::clamp<u32>(r.timeoutMs, 1000, 3'600'000)) * kMs;
    // Of several control bits in one request only the first in this order acts: freeze, thaw, run
    // frames. Each also cancels a freeze still waiting from RequestFreeze.
    if ((r.flags & kFreezeGame) != 0) {
        pendingFreezeMs_ = 0;
        freezeActive_ = true;
        framesToRun_ = 0;
        deadline_ = deadline;
        flags.fetch_or(LiveFrame::kFreeze);
    } else if ((r.flags & kThawGame) != 0) {
        pendingFreezeMs_ = 0;
        freezeActive_ = false;
        framesToRun_ = 0;
        stepUs_ = 0;
        flags.fetch_and(~LiveFrame::kFreeze);
    } else if ((r.flags & kRunFrames) != 0) {
        pendingFreezeMs_ = 0;
        // The freeze stays on while the frames run, so the game stops again after the last one. A
        // count of 0 runs one frame.
        freezeActive_ = true;
        framesToRun_ = std::max<u32>(r.frames, 1);
        stepUs_ = std::min<u32>(r.stepUs, 1'000'000);
        deadline_ = deadline;
        flags.fetch_or(LiveFrame::kFreeze);
    }
    // A held game thread sees freeze, thaw and run-frames at once, also when the capture is refused.
    wake_.notify_all();
    if ((r.flags & kStartCapture) == 0) {
        SetStatus(kStatusOk, {});
        WriteState();
        return descriptor_.completed.load();
    }
    const std::string folder = FolderOf(r);
    if (gpuPending_ || gpuRunning_ || screenPending_ || screenRunning_) {
        SetStatus(kStatusBusy, "capture already in progress");
    } else if (folder.empty()) {
        SetStatus(kStatusEmptyFolder, "empty output directory");
    } else if ((r.flags & kOutputs) == 0) {
        SetStatus(kStatusNoOutputs, "capture requested with no outputs");
    } else {
        SetStatus(kStatusOk, {});
        accepted_ = r;
        if ((r.flags & kGpuOutputs) != 0) {
            gpuPending_ = true;
            // A new serial tells Hold that this GPU part has not been replayed yet.
            ++gpuSerial_;
            flags.fetch_or(LiveFrame::kGpuPending);
        }
        if ((r.flags & kScreenImage) != 0) {
            screenFolder_ = folder;
            screenPending_ = true;
            // Without GPU outputs the screen part can start at once; otherwise FinishGpuPart
            // raises this flag.
            if ((r.flags & kGpuOutputs) == 0) {
                flags.fetch_or(LiveFrame::kScreenPending);
            }
        }
        if (freezeActive_) {
            // Accepting a capture can extend a running freeze but never shorten it.
            deadline_ = std::max(deadline_, deadline);
        }
        WriteState();
        wake_.notify_all();
        return descriptor_.completed.load() + 1;
    }
    WriteState();
    return 0;
}

// Passes, steps or blocks the calling thread. For a run of three frames requested while held,
// leaving the loop uses up one, the next two calls pass without blocking, and the call after them
// blocks again.
void Capture::Hold(u64 submit, const std::function<void()>& replay) {
    std::unique_lock lock{mutex_};
    const u32 pending = std::exchange(pendingFreezeMs_, 0);
    if (shutdown_) {
        return;
    }
    if (pending != 0) {
        freezeActive_ = true;
        framesToRun_ = 0;
        // The time counts from here, not from RequestFreeze, so the freeze gets its full length
        // however late this call comes.
        deadline_ = Host::SteadyNanos() + static_cast<s64>(pending) * kMs;
        flags.fetch_or(LiveFrame::kFreeze);
    }
    auto holdKey = [&] { return (flags.load() & LiveFrame::kHold) != 0; };
    if (!freezeActive_ && !holdKey()) {
        return;
    }
    if (framesToRun_ != 0) {
        --framesToRun_;
        descriptor_.step.store(static_cast<s32>(stepUs_));
        return;
    }
    held_ = true;
    descriptor_.frameCounter.store(submit);
    WriteState();
    for (;;) {
        if (framesToRun_ != 0 || shutdown_) {
            break;
        }
        const s64 now = Host::SteadyNanos();
        // An expired freeze ends even if the hold key still keeps the thread here; the message is
        // logged only when the game really resumes.
        if (freezeActive_ && now >= deadline_) {
            freezeActive_ = false;
            flags.fetch_and(~LiveFrame::kFreeze);
            if (!holdKey()) {
                Common::Log::WriteLine("LiveFrame: freeze expired, thawing game");
            }
        }
        if (!freezeActive_ && !holdKey()) {
            break;
        }
        // Each accepted GPU part is replayed once: a replay that could not take it (no renderer)
        // must not spin.
        if (gpuPending_ && !gpuRunning_ && replayedSerial_ != gpuSerial_) {
            replayedSerial_ = gpuSerial_;
            // TakeGpuPart and FinishGpuPart lock this mutex, so a replay that calls them would
            // deadlock if it were still held. State may change meanwhile, hence the fresh pass
            // through the loop.
            lock.unlock();
            replay();
            lock.lock();
            continue;
        }
        if (freezeActive_) {
            // The expiry check above guarantees that the remaining time is positive.
            wake_.wait_for(lock, std::chrono::nanoseconds(std::min(kHeldWakeNs, deadline_ - now)));
        } else {
            // A key hold has no deadline, so whatever ends it must notify wake_, as ToggleHold,
            // RequestDump and Release do.
            wake_.wait(lock);
        }
    }
    if (framesToRun_ != 0) {
        --framesToRun_;
    }
    descriptor_.step.store(static_cast<s32>(stepUs_));
    held_ = false;
    WriteState();
}

bool Capture::TakeGpuPart(Request& accepted, bool always) {
    // A check without the lock keeps the common case cheap. The state is tested again under the
    // lock, so just one caller takes the part.
    if (!always && (flags.load() & LiveFrame::kGpuPending) == 0) {
        return false;
    }
    std::scoped_lock lock{mutex_};
    if (!gpuPending_ || gpuRunning_) {
        return false;
    }
    // Moving from pending to running under one lock keeps the published state from looking idle in
    // between.
    gpuRunning_ = true;
    gpuPending_ = false;
    flags.fetch_and(~LiveFrame::kGpuPending);
    WriteState();
    accepted = accepted_;
    return true;
}

void Capture::FinishGpuPart(const Result& result) {
    std::scoped_lock lock{mutex_};
    descriptor_.drawLines.store(result.drawLines);
    descriptor_.targetImages.store(result.targetImages);
    descriptor_.textureImages.store(result.textureImages);
    gpuRunning_ = false;
    if (result.status == kStatusOk) {
        if (screenPending_) {
            flags.fetch_or(LiveFrame::kScreenPending);
        }
    } else {
        SetStatus(result.status, result.message);
        // A failed GPU part drops the waiting screen part, so the capture can complete here with
        // the GPU part's status.
        screenPending_ = false;
        flags.fetch_and(~LiveFrame::kScreenPending);
    }
    WriteState();
    // Whichever part ends last raises the count, so a capture with two parts counts once.
    if (!screenPending_ && !screenRunning_) {
        descriptor_.completed.fetch_add(1);
    }
    wake_.notify_all();
}

void Capture::CaptureScreen(u32 width, u32 height, u32 format, u32 texelSize, const void* pixels,
                            const HdrParams* hdr) {
    std::string folder;
    {
        std::scoped_lock lock{mutex_};
        if (!screenPending_ || screenRunning_) {
            return;
        }
        folder = screenFolder_;
        // Claims the part under the lock and does the conversion and file work without it, so that
        // requests and the game thread need not wait for the disk.
        screenRunning_ = true;
        screenPending_ = false;
        flags.fetch_and(~LiveFrame::kScreenPending);
        WriteState();
    }
    u32 status = kStatusOk;
    std::string message;
    std::vector<u8> rgba;
    std::error_code ec;
    if (pixels == nullptr || width == 0 || height == 0 || texelSize == 0) {
        status = kStatusNoSwapchain;
        message = "swapchain unavailable (minimized, fullscreen lost, or no transfer-src)";
    } else if (fs::create_directories(folder, ec); ec) {
        status = kStatusNoFolder;
        message = fmt::format("failed to create output dir: {}", ec.message());
    } else if (ConvertScreen(width, height, format, texelSize, static_cast<const u8*>(pixels), hdr, rgba) != kStatusOk) {
        status = kStatusTexelSize;
        message = fmt::format("unsupported swapchain texel size {}", texelSize);
    } else {
        // The half-size wish is used up by this capture; one that failed earlier leaves it for the
        // next.
        if (halfSize_.exchange(false)) {
            HalveImage(width, height, rgba);
        }
        if (!Diagnostics::WritePng(fs::path(folder) / "screen.png", width, height, rgba)) {
            status = kStatusWriteFailed;
            message = "failed to write screen.png";
        }
    }
    std::scoped_lock lock{mutex_};
    if (status != kStatusOk) {
        SetStatus(status, message);
    } else {
        descriptor_.screenFormat.store(format);
        // The size of the written image, after any halving.
        descriptor_.width.store(width);
        descriptor_.height.store(height);
    }
    screenRunning_ = false;
    WriteState();
    if (!gpuPending_ && !gpuRunning_) {
        descriptor_.completed.fetch_add(1);
    }
    wake_.notify_all();
}

void Capture::SetPresentRect(const u32 (&rect)[6]) {
    descriptor_.width.store(rect[0]);
    descriptor_.height.store(rect[1]);
    descriptor_.imageX.store(rect[2]);
    descriptor_.imageY.store(rect[3]);
    descriptor_.imageWidth.store(rect[4]);
    descriptor_.imageHeight.store(rect[5]);
}

// Only records the wish and raises the flag; the next call of Hold starts the freeze and its
// clock.
void Capture::RequestFreeze(u32 ms) {
    std::scoped_lock lock{mutex_};
    pendingFreezeMs_ = ms;
    flags.fetch_or(LiveFrame::kFreeze);
}

u32 Capture::PendingFreezeMsForTest() const {
    std::scoped_lock lock{mutex_};
    return pendingFreezeMs_;
}

void Capture::ToggleHold() {
    std::scoped_lock lock{mutex_};
    if (shutdown_) {
        return;
    }
    flags.fetch_xor(LiveFrame::kHold);
    // Steps left over from one hold must not run frames of the next.
    if (!freezeActive_) {
        framesToRun_ = 0;
    }
    // A key hold waits without a timeout, so without this the thread would not notice that the key
    // was released.
    wake_.notify_all();
}

bool Capture::RequestDump() {
    std::scoped_lock lock{mutex_};
    if (shutdown_) {
        return false;
    }
    flags.fetch_or(LiveFrame::kDump);
    // Ends a key hold so that the game can move on and reports whether there was one. An active
    // freeze continues to hold it.
    const bool held = (flags.fetch_and(~LiveFrame::kHold) & LiveFrame::kHold) != 0;
    if (held && !freezeActive_) {
        framesToRun_ = 0;
    }
    wake_.notify_all();
    return held;
}

bool Capture::AddFrame() {
    std::scoped_lock lock{mutex_};
    if ((flags.load() & LiveFrame::kHold) == 0) {
        return false;
    }
    // Lets the held thread out for one frame more; repeated calls add up.
    ++framesToRun_;
    wake_.notify_all();
    return true;
}

u32 Capture::FramesToRun() const {
    std::scoped_lock lock{mutex_};
    return framesToRun_;
}

std::optional<s64> Capture::FreezeDeadlineForTest() const {
    std::scoped_lock lock{mutex_};
    return freezeActive_ ? std::optional<s64>(deadline_) : std::nullopt;
}

// Ends holding for good, as shutdown_ is not reset and Hold then returns at once. Parts already
// running keep their marks and finish through their own calls.
void Capture::Release() {
    std::scoped_lock lock{mutex_};
    shutdown_ = true;
    pendingFreezeMs_ = 0;
    freezeActive_ = false;
    framesToRun_ = 0;
    gpuPending_ = false;
    screenPending_ = false;
    flags.store(0);
    WriteState();
    wake_.notify_all();
}

bool Capture::ConsistentForTest() const {
    std::scoped_lock lock{mutex_};
    const u32 state = StateValue();
    const u32 f = flags.load();
    const bool gpuFlag = (f & LiveFrame::kGpuPending) != 0;
    const bool screenFlag = (f & LiveFrame::kScreenPending) != 0;
    // The GPU flag must match its state exactly. The screen flag may be down while that part is
    // pending, because it waits for the GPU part, so only the other direction is checked.
    return descriptor_.state.load() == state && gpuFlag == gpuPending_ && (!screenFlag || screenPending_);
}

Capture& ProcessCapture() {
    // Never destroyed, so the descriptor's address stays valid for threads still running at exit.
    static Capture* capture = new Capture(Common::DebugLevel());
    return *capture;
}

} // namespace Zeph::FrameCapture

// The attributes keep this symbol exported under its plain C name even though nothing in the
// program calls it.
extern "C" __attribute__((visibility("default"), used)) Zeph::FrameCapture::Descriptor* zeph_frame() {
    return &Zeph::FrameCapture::ProcessCapture().Desc();
}

// Acts on what was written into the buffer that the descriptor's `request` field points to.
extern "C" __attribute__((visibility("default"), used)) u64 zeph_frame_request() {
    return Zeph::FrameCapture::ProcessCapture().OnRequest();
}
