/*
 * Decides for each submission whether it is dumped and turns a dumped one into debug archive
 * entries. The decision is made before the walk and left in the shared debug record; after the
 * recording the draw lines and programs are added from that record, and the images are read back
 * and handed to a detached thread. Image threads take turns under one mutex, and an atomic job
 * count lets the last of them flush the archive. Clock, environment, toast and archives are
 * reached through replaceable functions.
 */
#include "gpu/gpu_thread/bridge/frame_dump.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "gpu/gpu_thread/bridge/frame_images.h"
#include "diagnostics/png_file.h"
#include "gpu/gpu_thread/run_frame.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Zeph::FrameDump {

using GpuThread::FrameDebug;
using GpuThread::FrameImage;
using Category = DebugReport::Category;

namespace {

// strtoll's reading: no number gives 0.
s64 ParseDecimal(const char* text) { return text != nullptr ? std::strtoll(text, nullptr, 10) : 0; }

// Guards both functions below, which are called from the GPU thread and from image threads.
std::mutex g_toast_mutex;
std::function<void()> g_toast_show;
std::function<void()> g_toast_finish;

void CallToast(bool show) {
    // The call is copied under the lock and run after its release, so a toast function may itself
    // set new calls without deadlocking.
    std::function<void()> call;
    {
        std::scoped_lock lock{g_toast_mutex};
        call = show ? g_toast_show : g_toast_finish;
    }
    if (call) {
        call();
    }
}

} // namespace

void SetToastCalls(std::function<void()> show, std::function<void()> finish) {
    std::scoped_lock lock{g_toast_mutex};
    g_toast_show = std::move(show);
    g_toast_finish = std::move(finish);
}

Seams ProcessSeams() {
    Seams s;
    s.debugLevel = [] { return Common::DebugLevel(); };
    s.getenv = [](const char* name) { return Common::DebugValue(name); };
    s.localTime = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        return local;
    };
    s.readGuest = [](u64 address) -> std::optional<u32> {
        const void* at = GpuThread::ReadGuestIfReadable(nullptr, reinterpret_cast<const void*>(address), 4);
        if (at == nullptr) {
            return std::nullopt;
        }
        u32 word;
        std::memcpy(&word, at, 4);
        return word;
    };
    s.toastShow = [] { CallToast(true); };
    s.toastFinish = [] { CallToast(false); };
    s.startThread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    s.logLine = [](const std::string& line) { Common::Log::WriteLine(line); };
    s.addEntry = [](const std::string& name, std::vector<u8> bytes, Category c) {
        DebugReports().AddEntry(name, std::move(bytes), c);
    };
    s.archivePath = [](Category c) { return DebugReports().ArchivePath(c).string(); };
    s.isNameUsed = [](const std::string& name) { return DebugReports().IsNameUsed(name); };
    s.flush = [](Category c) { DebugReports().Flush(c); };
    return s;
}

std::string RequestFolder(const std::tm& now, const std::function<bool(const std::string&)>& used) {
    const std::string base = fmt::format("trace/{:02}{:02}{:02}", now.tm_hour, now.tm_min, now.tm_sec);
    std::string folder = base;
    // A request at 14:05:09 gives trace/140509; if its next frame falls in the same second it gets
    // trace/140509-2. This works because each dumped frame adds its draws.txt entry before the
    // next one asks for a folder.
    for (u32 n = 2; used(folder + "/draws.txt"); ++n) {
        folder = fmt::format("{}-{}", base, n);
    }
    return folder;
}

Dumper::Dumper(Seams seams) : seams_(std::move(seams)) {}

const char* Dumper::Getenv(const char* name) const { return seams_.getenv ? seams_.getenv(name) : nullptr; }

void Dumper::OnFrame(FrameDebug& debug, bool request) {
    if (request) {
        // A request made while frames are still armed only sets the count back to 3. It shows no
        // second toast, since the matching finish comes once, when the count reaches 0.
        if (armed_ == 0) {
            seams_.toastShow(); // one count for the whole request
        }
        armed_ = 3;
    }
    // Read once; the empty optional means not read yet, while 0 means no tracing.
    if (!tracePeriod_) {
        tracePeriod_ = static_cast<u64>(ParseDecimal(Getenv("ZEPH_TEMP_TRACE_EVERY")));
    }
    traceFrame_ = false;
    if (*tracePeriod_ != 0) {
        ++traceCounter_;
        // With a period of 100, submissions 100, 200 and so on are traced. One that falls on a
        // requested frame is not traced, but the counter still moves on.
        traceFrame_ = traceCounter_ % *tracePeriod_ == 0 && armed_ == 0;
    }
    debug.dump = armed_ > 0 || traceFrame_;
    // Lowered only after the decisions above, so a request dumps three frames and Write sees 2, 1
    // and then 0, where 0 marks the last.
    if (armed_ > 0) {
        --armed_;
    }
    // A flag of its own is needed because null is a valid answer, for a variable that is not set.
    if (!stopRead_) {
        stopText_ = Getenv("ZEPH_DUMP_STOP");
        stopRead_ = true;
    }
    // Compared as unsigned by the draw path: -1 limits nothing, a text that is no number runs draw 0.
    debug.drawLimit = (stopText_ != nullptr && debug.dump) ? static_cast<u64>(ParseDecimal(stopText_)) : ~0ull;
}

void Dumper::Write(GpuThread::FrameRenderer& renderer, FrameDebug& debug) {
    if (!debug.dump) {
        return;
    }
    const std::string folder = traceFrame_ ? std::string("trace") : RequestFolder(seams_.localTime(), seams_.isNameUsed);
    std::string text;
    for (size_t i = 0; i < debug.drawLines.size(); ++i) {
        text += fmt::format("draw {} {}\n", i, debug.drawLines[i]);
    }
    const std::string entry = traceFrame_ ? fmt::format("trace/draws-{}.txt", traceCounter_) : folder + "/draws.txt";
    const Category category = traceFrame_ ? Category::Trace : Category::F9;
    seams_.addEntry(entry, {text.begin(), text.end()}, category);
    const std::string archive = seams_.archivePath(category);
    if (traceFrame_) {
        // Trace entries are flushed in batches of 64, so up to 63 of them can be waiting at a
        // time.
        if (++pendingTrace_ == kFlushTraceEvery) {
            seams_.flush(Category::Trace);
            pendingTrace_ = 0;
        }
    } else {
        for (const FrameDebug::Program& p : debug.spirv) {
            seams_.addEntry(fmt::format("{}/spirv/{}.spv", folder, p.name), p.bytes, Category::F9);
        }
        seams_.toastShow(); // this frame's image job
        // The job is counted before the flush is requested and before its thread starts. An
        // earlier job that ends in between therefore still sees this one outstanding and leaves
        // the flush to the last job.
        jobs_.fetch_add(1);
        if (armed_ == 0) {
            seams_.toastFinish(); // the request's own count
            flushWhenDone_.store(true);
        }
        ImageJob job;
        job.folder = folder;
        job.targets = renderer.ReadTargets();
        const u32 level = seams_.debugLevel();
        const char* tex = Getenv("ZEPH_DUMP_TEX");
        // Level 2 reads textures unless the variable is "0"; level 1 reads them only when it is
        // set to something else than "0"; other levels never do.
        const bool textures = (level == 2 && (tex == nullptr || std::strcmp(tex, "0") != 0)) ||
                              (level == 1 && tex != nullptr && std::strcmp(tex, "0") != 0);
        if (textures) {
            job.textures = renderer.ReadTextures();
        }
        // The thread uses this object after Write returns, so the dumper must outlive its image
        // threads.
        seams_.startThread([this, job = std::move(job)]() mutable { WriteImages(std::move(job)); });
    }
    // An unreadable address is logged as deadbeef.
    const u32 luminance = seams_.readGuest(kLuminanceAddress).value_or(0xDEADBEEFu);
    seams_.logLine(fmt::format("Frame dump: {} draws to {} ({}); guest luminance {:08x}", debug.drawLines.size(),
                               archive, traceFrame_ ? entry : folder, luminance));
    debug.dump = false;
    debug.drawLimit = ~0ull;
    debug.drawLines.clear();
    debug.spirv.clear();
}

void Dumper::WriteImages(ImageJob job) {
    // Held for the whole job, so jobs of neighbouring frames run one after another and fastPng_
    // can be a plain member.
    std::scoped_lock lock{imageMutex_};
    for (const FrameImage& t : job.targets) {
        if (t.pixels.empty()) {
            continue;
        }
        AddPng(job.folder + "/" + GpuThread::TargetFileName(t), t);
    }
    fastPng_ = true;
    std::string text;
    for (const FrameImage& t : job.textures) {
        text += GpuThread::TextureLine(t);
        if (!t.pixels.empty()) {
            AddPng(job.folder + "/" + GpuThread::TextureFileName(t), t);
        }
    }
    fastPng_ = false;
    if (!text.empty()) {
        seams_.addEntry(job.folder + "/textures.txt", {text.begin(), text.end()}, Category::F9);
    }
    // fetch_sub returns the count before the subtraction, so 1 means the last running job. The
    // exchange clears the request, which makes one request flush once, after its entries were
    // added.
    if (jobs_.fetch_sub(1) == 1 && flushWhenDone_.exchange(false)) {
        seams_.flush(Category::F9);
    }
    // Comes after the flush, so the toast's count is held until the archive has been flushed.
    seams_.toastFinish();
}

void Dumper::AddPng(const std::string& name, const FrameImage& image) {
    seams_.addEntry(name, Diagnostics::EncodePng(image.width, image.height, image.pixels, fastPng_ ? 5 : 8),
                    Category::F9);
}

Dumper& ProcessDumper() {
    static Dumper* dumper = new Dumper(ProcessSeams());
    return *dumper;
}

} // namespace Zeph::FrameDump
