/*
 * Builds the renderer the first time a frame finds a usable device, then carries each submission
 * into it and brings its reports back out. RendererLink::Get makes the renderer, Connect hangs the
 * guest-memory and wake hooks on it, and only then is the adapter made that the frame backend
 * talks to. Around each walk the adapter turns the debug record's requests into renderer switches
 * and afterwards moves issues, messages, draw lines and load lists into that record. The link
 * takes no lock of its own and is used on the GPU thread alone.
 */
#include "gpu/gpu_thread/bridge/renderer_link.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "diagnostics/frame_recorder.h"
#include "gpu/gpu_thread/bridge/draw_link.h"
#include "gpu/gpu_thread/bridge/gpu_reads.h"
#include "gpu/gpu_thread/bridge/page_cycle.h"
#include "gpu/gpu_thread/bridge/scene_resolve_link.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/guest_memory/gpu_access.h"
#include "gpu/guest_memory/guarded_write.h"
#include "gpu/guest_memory/page_state.h"
#include "gpu/vulkan/frame/draw_probes.h"
#include "gpu/vulkan/frame/draw_state_path.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/pipelines/draw_pipelines.h"
#include "gpu/vulkan/renderer/setup.h"
#include "gpu/vulkan/textures/eviction.h"
#include "gpu/vulkan/textures/formats.h"
#include "gpu/vulkan/textures/readback.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/common/startup_timeline.h"

namespace Zeph::GpuThread {

namespace {

// Adapter between the frame backend and one renderer. It holds references to the renderer and its
// state, so both must outlive it, and it leaves hooks in that state that point back here until the
// destructor removes them.
class VulkanFrameRenderer final : public FrameRenderer {
public:
    VulkanFrameRenderer(Gpu::Renderer& renderer, const SceneResolveOptions& smaa)
        : renderer_(renderer), state_(renderer.State()), smaa_(state_, SmaaWanted(smaa.antiAliasing), smaa.data),
          draws_(state_) {
        // Without a configured finder, the one the scene resolve link already has stays in place.
        if (smaa.sceneDepth) {
            smaa_.findDepth = smaa.sceneDepth;
        }
        // Upkeep goes in before the maintenance hook is wrapped below, because the wrapper takes
        // over whatever hook stands at that moment; a hook assigned afterwards would replace the
        // wrapper and the scene resolve's turn with it.
        Gpu::InstallUpkeep(state_, upkeep_);
        // The images of the size the last scene resolve asked for are made with the frame's upkeep.
        Gpu::FrameHooks& hooks = Gpu::FrameOf(state_).hooks;
        // The earlier hook is moved into the wrapper and runs first, then the scene resolve gets
        // the frame start along with the upkeep's retired list. The lambda holds `this`, so it
        // must not outlive the adapter.
        hooks.maintenance = [this, upkeep = std::move(hooks.maintenance)](u32 frameNumber) {
            if (upkeep) upkeep(frameNumber);
            smaa_.FrameStarts(upkeep_.retired);
        };
        draws_.SetSceneResolve(&smaa_);
        // The flag follows what the link really managed to prepare, not what the option asked for;
        // the line below is logged only when the two differ.
        state_.frontEnd.smaaAvailable = smaa_.Ready();
        if (SmaaWanted(smaa.antiAliasing) && !smaa_.Ready()) {
            Common::Log::WriteLine(kSmaaUnavailableLine);
        }
        draws_.JoinUpkeep(upkeep_);
    }
    // The renderer's state lives on after this object, so the hooks that capture `this` go first.
    // The reap runs in the body because upkeep_, smaa_ and draws_ still exist there; members are
    // destroyed only after it.
    ~VulkanFrameRenderer() override {
        Gpu::FrameOf(state_).hooks = {};
        state_.textureState.frameLink.evict = nullptr;
        Gpu::ReapAll(state_, upkeep_);
    }

    void Write(std::span<Gpu::Renderer::WriteRange> ranges) override { renderer_.Write(ranges); }
    std::vector<Gpu::GuestRange> RetryUnbacked() override {
        return Gpu::RetryUnbackedRanges(state_.mirror, state_.hashes);
    }
    bool PollFrame() override { return renderer_.PollFrame(); }
    bool RetiresOnItsOwn() const override { return state_.retire.timelineSemaphore != VK_NULL_HANDLE; }
    void DeferRetirement(std::function<void()> done) override { renderer_.DeferRetirement(std::move(done)); }
    void SetFrameInputs(u64 queryBegin, u64 queryEnd, f32 frameRateScale) override {
        state_.frontEnd.queryBegin = queryBegin;
        state_.frontEnd.queryEnd = queryEnd;
        state_.frontEnd.frameRateScale = frameRateScale;
    }
    // Walks one submission. The debug switches are set from debug_ before the walk and put back
    // after it, and the reports are then collected for the caller, who reads them through Debug().
    SubmitResult Submit(std::span<const Gpu::Segment> segments, const Gpu::CpuRead& read,
                        std::span<const GuestRange> captureRanges, const std::function<void()>& captured) override {
        // Despite its name this list holds the submission's capture ranges, converted to the
        // renderer's range type; being a member, it keeps its storage between frames.
        arenas_.clear();
        for (const GuestRange& r : captureRanges) {
            arenas_.push_back({r.begin, r.end});
        }
        {
            std::lock_guard lock(state_.reports.issueMutex);
            state_.reports.collectDrawLines = debug_.captureDrawLines || debug_.dump;
        }
        // A dumped or captured frame is recorded serially, waited for, and probed draw by draw.
        Gpu::FrameRecord& frame = Gpu::FrameOf(state_);
        frame.frameDump = debug_.dump || debug_.captureDrawLines;
        if (frame.frameDump) {
            Gpu::DrawProbes& probes = Gpu::ProbesOf(state_);
            probes.nextRectangles = debug_.regionProbe;
            // The size comes from the source array, so nextFractions must hold at least as many
            // bytes as debug_.region.
            std::memcpy(probes.nextFractions.data(), debug_.region, sizeof(debug_.region));
        }
        // The cast gives null when the frame has no path of its own or one of another type; the
        // draw limit then has no effect.
        auto* path = dynamic_cast<Gpu::DrawStatePath*>(frame.ownedPath.get());
        if (path != nullptr) {
            // Only a dump is cut short at the limit. A capture without a dump draws everything, as
            // ~0 is a limit no draw count reaches.
            path->drawLimit = debug_.dump ? debug_.drawLimit : ~0ull;
        }
        renderer_.Submit(segments, read, arenas_, captured);
        if (path != nullptr) {
            path->drawLimit = ~0ull;
        }
        // Shader records are handed over only if the programs were asked for, but are cleared
        // either way, so one frame's records do not turn up in the next.
        if (frame.frameDump && frame.probes) {
            if (debug_.collectSpirv) {
                for (Gpu::DrawProbes::ShaderRecord& record : frame.probes->shaderRecords) {
                    debug_.spirv.push_back({std::move(record.name), std::move(record.words)});
                }
            }
            frame.probes->shaderRecords.clear();
        }
        frame.frameDump = false;
        // The renderer's report lists are the debug record's source.
        std::lock_guard lock(state_.reports.issueMutex);
        // debug_.issues mirrors the front of the renderer's list, so its own size says where to go
        // on: with 3 copied and 5 reported, entries 3 and 4 are added. Copying ends at 64 entries.
        // The backend keeps an index into this list for its log, so entries must not be removed
        // from it.
        for (size_t i = debug_.issues.size(); i < state_.reports.issues.size() && i < 64; ++i) {
            debug_.issues.push_back(state_.reports.issues[i]);
        }
        // Unlike the issues, messages are moved out once and the source list is emptied; the
        // backend clears its side after logging them.
        for (std::string& line : state_.reports.pendingInfo) {
            debug_.messages.push_back(std::move(line));
        }
        state_.reports.pendingInfo.clear();
        // Every draw is listed, also those past the draw limit that were skipped.
        if (debug_.dump || debug_.captureDrawLines) {
            debug_.drawLines.assign(state_.reports.drawLines.begin(), state_.reports.drawLines.end());
        }
        state_.reports.drawLines.clear();
        state_.reports.collectDrawLines = false;
        // This runs with issueMutex still held and takes diagMutex inside, which fixes the order
        // of the two locks; code taking them the other way round could deadlock.
        TakeLoadLists();
        const Gpu::SetAsidePackets setAside = Gpu::SetAside(state_);
        SubmitResult result;
        result.packetListValid = setAside.complete;
        result.cpuPackets = setAside.packets;
        return result;
    }
    // Gives the figures gathered since the last call. What RecordFrame already drained waits in
    // window_, so the remainder is added to it and the sum is swapped for an empty one: frames
    // recorded at 2 and 3 ms plus 1 ms not yet taken give 6. The memory sizes are present values,
    // not sums.
    bool TakeFigures(Gpu::BackendFigures& out) override {
        Gpu::RendererStats& stats = renderer_.MemoryStats();
        Add(window_, stats.TakeFigures());
        const Gpu::FrameFigures f = std::exchange(window_, {});
        out.phaseMs = f.phaseMs;
        out.gpuMs = f.gpuMs;
        out.stagedMb = static_cast<double>(f.stagedBytes) / (1 << 20);
        out.textureUploads = f.textureUploads;
        out.mirrorMb = stats.mirrorMb;
        out.imageBlocksMb = stats.imageBlocksMb;
        out.imageFreeMb = stats.imageFreeMb;
        out.targetBlocksMb = stats.targetBlocksMb;
        out.drainingBlocksMb = stats.drainingBlocksMb;
        out.dedicatedImagesMb = stats.dedicatedImagesMb;
        out.deviceBuffersMb = stats.deviceBuffersMb;
        out.hostBuffersMb = stats.hostBuffersMb;
        out.guestTextures = stats.guestTextures;
        return true;
    }
    // Fills the flight record of one frame. Taking the figures drains them from the renderer's
    // statistics, which is why they are also added to window_ for TakeFigures.
    void RecordFrame(u64 submit, Recorder::Frame& record, Recorder::FrameRings& rings) override {
        Gpu::RendererStats& stats = renderer_.MemoryStats();
        const Gpu::FrameFigures f = stats.TakeFigures();
        // The once-a-second statistics still see every figure.
        Add(window_, f);
        for (u32 p = 0; p < Gpu::FrameFigures::kPhases; ++p) {
            record.phaseMs[p] = static_cast<f32>(f.phaseMs[p]);
        }
        for (u32 p = 0; p < 4; ++p) {
            record.gpuMs[p] = static_cast<f32>(f.gpuMs[p]);
        }
        record.stagedMb = static_cast<f32>(static_cast<double>(f.stagedBytes) / (1 << 20));
        record.mirrorMb = stats.mirrorMb;
        record.imageBlocksMb = stats.imageBlocksMb;
        record.deviceBuffersMb = stats.deviceBuffersMb;
        record.hostBuffersMb = stats.hostBuffersMb;
        // Clamped before narrowing, so a count too large for 32 bits shows as the maximum instead
        // of wrapping to a small number.
        record.textureUploads = static_cast<u32>(std::min<u64>(f.textureUploads, ~0u));
        record.guestTextures = stats.guestTextures;
        const std::vector<Gpu::CompileRecord> compiles = state_.compileLog.Take();
        for (const Gpu::CompileRecord& c : compiles) {
            rings.AddRecorderEntry(submit, CompileEntry(c));
        }
        record.compiles = static_cast<u32>(compiles.size());
        record.compilesDropped = static_cast<u32>(std::min<u64>(state_.compileLog.Dropped(), ~0u));
    }
    // Handed out by reference and used both ways: the backend sets the requests in it before
    // Submit and reads the collected lists after.
    FrameDebug& Debug() override { return debug_; }
    // Converts the renderer's images to the bridge's type; the pixels are moved, not copied.
    std::vector<FrameImage> ReadTargets() override {
        std::vector<FrameImage> out;
        for (Gpu::DumpImage& i : Gpu::ReadTargets(state_)) {
            out.push_back({i.address, i.width, i.height, i.format, i.depth, std::move(i.rgba)});
        }
        return out;
    }
    std::vector<FrameImage> ReadTextures() override {
        std::vector<FrameImage> out;
        for (Gpu::DumpImage& i : draws_.ReadTextures()) {
            out.push_back({i.address, i.width, i.height, i.format, i.depth, std::move(i.rgba)});
        }
        return out;
    }

private:
    static void Add(Gpu::FrameFigures& sum, const Gpu::FrameFigures& f) {
        for (u32 p = 0; p < Gpu::FrameFigures::kPhases; ++p) {
            sum.phaseMs[p] += f.phaseMs[p];
        }
        for (u32 p = 0; p < 4; ++p) {
            sum.gpuMs[p] += f.gpuMs[p];
        }
        sum.stagedBytes += f.stagedBytes;
        sum.textureUploads += f.textureUploads;
    }
    // A compile's 48 bytes in the compile ring: address, key, stage, its change flags, slot and
    // duration in microseconds (bytes 28..31), then the slot's compact words before and after.
    static std::array<u8, 48> CompileEntry(const Gpu::CompileRecord& c) {
        // Zeroed first, so bytes 17 to 19, between the one-byte stage and the change flags at 20,
        // are always zero.
        std::array<u8, 48> e{};
        std::memcpy(e.data() + 0, &c.address, 8);
        std::memcpy(e.data() + 8, &c.key, 8);
        e[16] = c.stage;
        std::memcpy(e.data() + 20, &c.changes, 4);
        std::memcpy(e.data() + 24, &c.slot, 4);
        std::memcpy(e.data() + 28, &c.micros, 4);
        std::memcpy(e.data() + 32, &c.slotBefore, 8);
        std::memcpy(e.data() + 40, &c.slotAfter, 8);
        return e;
    }

    // The figures the frame records took since the statistics last did.
    Gpu::FrameFigures window_;
    // The submission's load-trace lists into the debug record, replacing the last ones.
    void TakeLoadLists() {
        // With the switch off the debug record's lists and frame number stay as they were.
        if (!state_.switches.boom) {
            return;
        }
        debug_.frameNumber = state_.frame.frameNumber;
        Gpu::FrameRecord& f = Gpu::FrameOf(state_);
        debug_.exploded.clear();
        for (Gpu::GlitchFinding& g : f.glitchFindings) {
            LoadTrace::ExplodedDraw& e = debug_.exploded.emplace_back();
            e.key = g.key;
            e.text = std::move(g.message);
            // The loads are stored as plain 32-bit words, so 3 entries need 3 * kLoadWords of
            // them. The assertion below keeps this size equal to the byte count of the copy; a
            // change to LoadEntry's layout size must be matched in kLoadWords.
            e.loads.resize(g.loads.size() * LoadTrace::kLoadWords);
            static_assert(sizeof(Gpu::LoadEntry) == LoadTrace::kLoadWords * sizeof(u32));
            std::memcpy(e.loads.data(), g.loads.data(), g.loads.size() * sizeof(Gpu::LoadEntry));
        }
        f.glitchFindings.clear();
        {
            // Held over both the copying and the clearing, so an entry added by another holder of
            // the mutex cannot fall between them and be lost.
            std::lock_guard lock(state_.hashes.diagMutex);
            debug_.skippedRanges.clear();
            for (const Gpu::GuestRange& r : state_.hashes.skippedRanges) {
                debug_.skippedRanges.push_back({r.begin, r.end});
            }
            debug_.torn.clear();
            for (const Gpu::PageHashes::TornCopy& t : state_.hashes.tornCopies) {
                debug_.torn.push_back({.block = t.guest,
                                       .size = t.length,
                                       .firstChanged = t.firstDiff,
                                       .lastChanged = t.lastDiff,
                                       .changedBytes = t.diffCount});
            }
            state_.hashes.skippedRanges.clear();
            state_.hashes.tornCopies.clear();
        }
        draws_.TakeBoomReads(debug_.readRanges, debug_.drawReads);
    }

    // Declaration order matters from here on: state_ is taken from the renderer and then passed to
    // smaa_ and draws_, and upkeep_ stands before those two so that it is destroyed after them.
    Gpu::Renderer& renderer_;
    Gpu::Renderer::Impl& state_;
    std::vector<Gpu::GuestRange> arenas_;
    FrameDebug debug_;
    Gpu::Upkeep upkeep_;
    SceneResolveLink smaa_;
    DrawLink draws_;
};

} // namespace

std::unique_ptr<FrameRenderer> MakeFrameRenderer(Gpu::Renderer& renderer, const SceneResolveOptions& smaa) {
    return std::make_unique<VulkanFrameRenderer>(renderer, smaa);
}

// Lets TrackPages send the ranges it picks straight into this renderer's copy of guest memory; the
// result is TrackPages' own.
bool TrackRendererPages(Gpu::Renderer& renderer, u64 begin, u64 end) {
    return TrackPages(begin, end, [&](std::span<Gpu::Renderer::WriteRange> ranges) { renderer.Write(ranges); });
}

// A pipeline side is made here only when the configuration brings none. The inputs then point at
// the link's own object, and pipelines_ being set later tells Connect to attach it.
RendererLink::RendererLink(RendererLinkConfig config) : config_(std::move(config)) {
    accessor_.failAt = config_.failAt;
    if (config_.inputs.pipelines == nullptr) {
        pipelines_ = std::make_unique<Gpu::PipelineSide>();
        pipelines_->aot = config_.aot;
        config_.inputs.pipelines = pipelines_.get();
    }
}

// Whoever was shown the renderer's targets is told to let go, but only if a renderer was made;
// before that nothing had been announced.
RendererLink::~RendererLink() {
    if (renderer_ != nullptr && config_.showTargets) {
        config_.showTargets(nullptr);
    }
}

Gpu::Renderer* RendererLink::Renderer() {
    Get();
    return renderer_;
}

// Null can mean two things: no device yet, which the next call tries again, or a failed set-up,
// which failed_ makes final. Once adapter_ is set, every call returns it at once.
FrameRenderer* RendererLink::Get() {
    if (adapter_ != nullptr) {
        return adapter_.get();
    }
    if (failed_ || NullGpu()) {
        return nullptr;
    }
    Gpu::VulkanContext* context = config_.context ? config_.context() : &Gpu::Context();
    if (context == nullptr || context->device == VK_NULL_HANDLE) {
        return nullptr; // the main window has not made the device yet; the next frame tries again
    }
    Common::StartupTimeline::Mark("renderer set-up started");
    Gpu::Renderer* renderer = accessor_.Get(*context, config_.inputs);
    if (renderer == nullptr) {
        // The accessor logged why; frames take the renderer-less path from now on.
        failed_ = true;
        return nullptr;
    }
    // The hooks are connected before the adapter exists, and adapter_ is set after that, so no
    // frame can reach a renderer without its guest-memory hooks.
    Connect(*renderer);
    renderer_ = renderer;
    adapter_ = MakeFrameRenderer(*renderer, {config_.antiAliasing,
                                             config_.smaaDataForTest ? config_.smaaDataForTest() : Gpu::SmaaOutsideData(),
                                             config_.sceneDepth});
    if (config_.showTargets) {
        config_.showTargets(renderer);
    }
    Common::StartupTimeline::Mark("renderer made");
    return adapter_.get();
}

void RendererLink::Connect(Gpu::Renderer& renderer) {
    Gpu::Renderer::Impl& s = renderer.State();
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(s.queues.physicalDevice, &props);
    // The lower of the device's limit and the configured value wins: 16 configured on a device
    // that allows 8 gives 8.
    s.frontEnd.maxAnisotropy = std::min(props.limits.maxSamplerAnisotropy, config_.anisotropy);
    s.frontEnd.liveSwitches = config_.liveSwitches;
    PublishedRenderer.lowVram.store(s.memory.lowVram, std::memory_order_relaxed);
    PublishedRenderer.mirrorEnd.store(s.mirror.mirrorBase + s.mirror.mirrorSize, std::memory_order_relaxed);
    // Stored last and with release order, so a thread that reads it as true with acquire order
    // also sees the two relaxed values above.
    PublishedRenderer.made.store(true, std::memory_order_release);
    // Before the first frame, so that its reads already see guarded pages.
    GuestMemory::WatchGuestMemory();
    // The lambda refers to the renderer itself, which therefore has to live as long as this hook
    // can be called.
    s.frontEnd.trackPages = [&renderer](u64 begin, u64 end) { return TrackRendererPages(renderer, begin, end); };
    s.frontEnd.recordRead = Common::DebugLevel() > 0 ? &RecordGpuRead : nullptr;
    LiveBoom::SetGpuReadFinder(&LiveBoom::FindGpuReads);
    s.frontEnd.guestBacked = [](u64 begin, u64 end) { return GuestMemory::RangeBacked(begin, end); };
    s.frontEnd.guestWrite = [](u64 guest, const void* data, u64 length) {
        return GuestMemory::WriteAndHash(guest, data, length);
    };
    // A retired frame's GPU writes and query results reach the game's memory the same way.
    s.occlusion.queryCallback = [](u64 guest, const void* data, u64 length) {
        return GuestMemory::WriteAndHash(guest, data, length);
    };
    // Null when the configuration supplied its own pipeline side; that one is not attached here.
    if (pipelines_ != nullptr) {
        // Draws find their pipeline formats through the texture side's colour-buffer table.
        pipelines_->lookahead.colorFormat = [](u32 cbColorInfo) {
            return static_cast<u32>(Gpu::ColorFormatToVk(cbColorInfo));
        };
        // Set before Attach and the recipe build, so that pipelines built from here on find the
        // colour format lookup and the predication switch in place.
        pipelines_->lookahead.predication = Common::Switches().predication;
        pipelines_->Attach(&s);
        // A read-ahead that finished during set-up found no renderer; its recipes are built now.
        pipelines_->BuildRecipePipelines();
    }
    // The wake hook alone is set under hookMutex; code that reads or replaces it elsewhere has to
    // hold the same mutex for this to protect it.
    std::lock_guard lock(s.frontEnd.hookMutex);
    s.frontEnd.wake = &WakeGpuThread;
}

} // namespace Zeph::GpuThread
