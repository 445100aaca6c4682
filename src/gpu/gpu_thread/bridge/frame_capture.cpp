#include "gpu/gpu_thread/bridge/frame_capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "gpu/gpu_thread/bridge/frame_images.h"
#include "gpu/gpu_thread/bridge/png_file.h"
#include "host/file_replace.h"

namespace Zeph::FrameCapture {

namespace fs = std::filesystem;
using Zeph::GpuThread::FrameDebug;
using Zeph::GpuThread::FrameImage;
using Zeph::GpuThread::TargetFileName;
using Zeph::GpuThread::TextureFileName;
using Zeph::GpuThread::TextureLine;

namespace {

bool WriteText(const fs::path& path, std::string_view text) {
    return Host::ReplaceFileContents(path, text.data(), text.size()).stage == Host::ReplaceStage::None;
}

void ResetOptions(FrameDebug& d) {
    d.captureDrawLines = false;
    d.drawLimit = ~0ull;
    d.collectSpirv = true;
    d.regionProbe = false;
    d.spirv.clear();
    d.drawLines.clear();
}

fs::path FolderOf(const Request& r) {
    const char* end = static_cast<const char*>(std::memchr(r.folder, 0, sizeof(r.folder)));
    return fs::path(std::string(r.folder, end != nullptr ? end : r.folder + sizeof(r.folder)));
}

u32 WriteTargets(const fs::path& folder, const Request& r, std::vector<FrameImage> targets) {
    u32 written = 0;
    for (const FrameImage& t : targets) {
        if ((r.targetFilter != 0 && t.guest != r.targetFilter) || t.pixels.empty()) {
            continue;
        }
        written += Zeph::GpuThread::WritePng(folder / TargetFileName(t), t.width, t.height, t.pixels) ? 1 : 0;
    }
    return written;
}

u32 WriteTextures(const fs::path& folder, std::vector<FrameImage> textures) {
    u32 written = 0;
    std::string lines;
    for (const FrameImage& t : textures) {
        lines += TextureLine(t);
        if (!t.pixels.empty()) {
            written += Zeph::GpuThread::WritePng(folder / TextureFileName(t), t.width, t.height, t.pixels) ? 1 : 0;
        }
    }
    if (!lines.empty()) {
        WriteText(folder / "textures.txt", lines);
    }
    return written;
}

} // namespace

bool Capture::Post(const Request& request) {
    {
        std::scoped_lock lock{mutex_};
        if (pending_) {
            return false;
        }
        request_ = request;
        pending_ = true;
        RecomputeStatus();
    }
    flagWord.fetch_or(kFlagRequested);
    return true;
}

bool Capture::WaitCompleted(u64 seen, u32 timeoutMs) {
    std::unique_lock lock{mutex_};
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return completed_ > seen; });
}

u64 Capture::Completed() const {
    std::scoped_lock lock{mutex_};
    return completed_;
}

Result Capture::LastResult() const {
    std::scoped_lock lock{mutex_};
    return result_;
}

bool Capture::ScreenPending() const {
    std::scoped_lock lock{mutex_};
    return screenPending_;
}

u32 Capture::StatusWord() const {
    std::scoped_lock lock{mutex_};
    return statusWord_;
}

void Capture::RecomputeStatus() {
    // The screen image of a request belongs to it: it counts from the post, and the capture that
    // takes the request hands it on.
    const bool screen = screenPending_ || screenInProgress_ || (pending_ && (request_.flags & kScreenImage) != 0);
    statusWord_ = ((pending_ || inProgress_) ? 2u : 0u) + (screen ? 4u : 0u);
}

bool Capture::Take(FrameDebug& debug, bool always) {
    if (!always && (flagWord.load() & kFlagRequested) == 0) {
        return false;
    }
    std::scoped_lock lock{mutex_};
    if (!pending_ || inProgress_) {
        return false;
    }
    pending_ = false;
    inProgress_ = true;
    taken_ = request_;
    screenPending_ = (taken_.flags & kScreenImage) != 0;
    flagWord.fetch_and(~kFlagRequested);
    RecomputeStatus();
    debug.captureDrawLines = true;
    debug.drawLimit = taken_.drawLimit;
    debug.collectSpirv = (taken_.flags & kSpirv) != 0;
    debug.regionProbe = (taken_.flags & kRegionProbe) != 0;
    if (debug.regionProbe) {
        std::memcpy(debug.region, taken_.region, sizeof(debug.region));
    }
    return true;
}

void Capture::Finish(Zeph::GpuThread::FrameRenderer& renderer) {
    FrameDebug& debug = renderer.Debug();
    Request request;
    {
        std::scoped_lock lock{mutex_};
        request = taken_;
    }
    Result result;
    const fs::path folder = FolderOf(request);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || folder.empty()) {
        result.status = kStatusNoFolder;
        result.message = fmt::format("failed to create output dir: {}",
                                     ec ? ec.message() : std::string("no folder named"));
    }
    if (result.status == kStatusOk && (request.flags & (kDrawLines | kRegionProbe)) != 0) {
        std::string text;
        for (size_t i = 0; i < debug.drawLines.size(); ++i) {
            text += fmt::format("draw {} {}\n", i, debug.drawLines[i]);
        }
        if (WriteText(folder / "draws.txt", text)) {
            result.drawLines = static_cast<u32>(debug.drawLines.size());
        } else {
            result.status = kStatusNoDrawList;
            result.message = "failed to write draws.txt";
        }
    }
    if (result.status == kStatusOk) {
        if ((request.flags & kSpirv) != 0 && !debug.spirv.empty()) {
            const fs::path spirv = folder / "spirv";
            fs::create_directories(spirv, ec);
            for (const FrameDebug::Program& p : debug.spirv) {
                Host::ReplaceFileContents(spirv / (p.name + ".spv"), p.bytes.data(), p.bytes.size());
            }
        }
        if ((request.flags & kTargets) != 0) {
            result.targetImages = WriteTargets(folder, request, renderer.ReadTargets());
        }
        if ((request.flags & kTextures) != 0) {
            result.textureImages = WriteTextures(folder, renderer.ReadTextures());
        }
    }
    if (result.status != kStatusOk) {
        result.drawLines = result.targetImages = result.textureImages = 0;
        if (result.message.size() > 255) {
            result.message.resize(255);
        }
    }
    ResetOptions(debug);
    {
        std::scoped_lock lock{mutex_};
        result_ = result;
        inProgress_ = false;
        if (result.status != kStatusOk) {
            if (screenPending_) {
                screenPending_ = false;
                flagWord.fetch_and(~kFlagScreenToDo);
            }
        } else if (screenPending_) {
            // The screen capture completes the request with its image.
            flagWord.fetch_or(kFlagScreenToDo);
        }
        RecomputeStatus();
        if (!screenPending_ && !screenInProgress_) {
            ++completed_;
        }
    }
    done_.notify_all();
}

Capture& ProcessCapture() {
    // Never destroyed: the tool's threads may wait on it while the process ends.
    static Capture* capture = new Capture();
    return *capture;
}

} // namespace Zeph::FrameCapture
