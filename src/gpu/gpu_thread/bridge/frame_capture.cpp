/*
 * Carries one capture request through the renderer's debug record and on to disk. Before a
 * submission the pending request is taken and turned into options on that record. After it, the
 * collected draw lines and programs and the images read back from the renderer are written into
 * the request's folder. The two halves are joined by the record and the taken request, which the
 * caller keeps between them; the second half puts the options back and reports one result.
 */
#include "gpu/gpu_thread/bridge/frame_capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "diagnostics/png_file.h"
#include "gpu/gpu_thread/bridge/frame_images.h"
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

// Puts the options back to the record's defaults: SPIR-V collection is on by default, and all ones
// in the limit means no limit. Emptying both lists keeps this frame's lines and programs out of a
// later capture.
void ResetOptions(FrameDebug& d) {
    d.captureDrawLines = false;
    d.drawLimit = ~0ull;
    d.collectSpirv = true;
    d.regionProbe = false;
    d.spirv.clear();
    d.drawLines.clear();
}

fs::path FolderOf(const Request& r) {
    // The name may fill the whole array without a terminating zero, so the search is bounded by
    // the array and its end is used when no zero is found.
    const char* end = static_cast<const char*>(std::memchr(r.folder, 0, sizeof(r.folder)));
    return fs::path(std::string(r.folder, end != nullptr ? end : r.folder + sizeof(r.folder)));
}

u32 WriteTargets(const fs::path& folder, const Request& r, std::vector<FrameImage> targets) {
    u32 written = 0;
    for (const FrameImage& t : targets) {
        // A filter of 0 lets every target through; otherwise only those at exactly that guest
        // address are written.
        if ((r.targetFilter != 0 && t.guest != r.targetFilter) || t.pixels.empty()) {
            continue;
        }
        written += Zeph::Diagnostics::WritePng(folder / TargetFileName(t), t.width, t.height, t.pixels) ? 1 : 0;
    }
    return written;
}

u32 WriteTextures(const fs::path& folder, std::vector<FrameImage> textures) {
    u32 written = 0;
    std::string lines;
    for (const FrameImage& t : textures) {
        // The line is added even when the texture has no pixels, so textures.txt can list more
        // textures than the returned count of PNGs.
        lines += TextureLine(t);
        if (!t.pixels.empty()) {
            written += Zeph::Diagnostics::WritePng(folder / TextureFileName(t), t.width, t.height, t.pixels) ? 1 : 0;
        }
    }
    if (!lines.empty()) {
        WriteText(folder / "textures.txt", lines);
    }
    return written;
}

} // namespace

bool TakeGpuPart(Capture& capture, FrameDebug& debug, bool always, Request& taken) {
    if (!capture.TakeGpuPart(taken, always)) {
        return false;
    }
    debug.captureDrawLines = true;
    debug.drawLimit = taken.drawLimit;
    debug.collectSpirv = (taken.flags & kSpirv) != 0;
    debug.regionProbe = (taken.flags & kRegionProbe) != 0;
    if (debug.regionProbe) {
        std::memcpy(debug.region, taken.region, sizeof(debug.region));
    }
    return true;
}

void FinishGpuPart(Capture& capture, Zeph::GpuThread::FrameRenderer& renderer, const Request& request) {
    FrameDebug& debug = renderer.Debug();
    Result result;
    const fs::path folder = FolderOf(request);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // An empty name is refused too, because the paths built below would then be relative to the
    // working directory.
    if (ec || folder.empty()) {
        result.status = kStatusNoFolder;
        result.message = fmt::format("failed to create output dir: {}",
                                     ec ? ec.message() : std::string("no folder named"));
    }
    // A region probe reports through the draw lines, so either flag asks for draws.txt. A failed
    // write here also skips the programs and images below.
    if (result.status == kStatusOk && (request.flags & (kDrawLines | kRegionProbe)) != 0) {
        std::string text;
        for (size_t i = 0; i < debug.drawLines.size(); ++i) {
            text += fmt::format("draw {} {}\n", i, debug.drawLines[i]);
        }
        if (WriteText(folder / "draws.txt", text)) {
            result.drawLines = static_cast<u32>(debug.drawLines.size());
        } else {
            result.status = kStatusWriteFailed;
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
    // A failed result carries no counts, and its message is cut to 255 bytes.
    if (result.status != kStatusOk) {
        result.drawLines = result.targetImages = result.textureImages = 0;
        if (result.message.size() > 255) {
            result.message.resize(255);
        }
    }
    // Reached on the failure paths above as well, so the options do not stay on for the next frame
    // and the request still gets its answer.
    ResetOptions(debug);
    capture.FinishGpuPart(result);
}

} // namespace Zeph::FrameCapture
