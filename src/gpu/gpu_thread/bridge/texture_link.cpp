#include "gpu/gpu_thread/bridge/texture_link.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "diagnostics/video_pictures.h"
#include "gpu/guest_memory/gpu_access.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/parallel_walk.h"
#include "gpu/vulkan/frame/registers.h"
#include "gpu/vulkan/stages/gather.h"
#include "gpu/vulkan/stages/samplers.h"
#include "gpu/vulkan/textures/binding.h"
#include "gpu/vulkan/textures/bindless.h"
#include "gpu/vulkan/textures/eviction.h"
#include "gpu/vulkan/textures/gpu_writes.h"
#include "gpu/vulkan/textures/guest_texture.h"
#include "gpu/vulkan/textures/images.h"
#include "gpu/vulkan/textures/readback.h"
#include "gpu/vulkan/textures/resync.h"
#include "gpu/vulkan/textures/target_views.h"
#include "gpu/vulkan/textures/tiled_store.h"
#include "gpu/vulkan/textures/tiling.h"
#include "gpu/vulkan/textures/upload.h"

namespace Zeph::GpuThread {

namespace {

constexpr u64 kTilingInfoBytes = 1ull << 20; // 4,096 tiled uploads a frame at 256-byte steps
constexpr u64 kUploadScratchSize = 32ull << 20;
constexpr u32 kLinearTile = 8;

// Tells links apart for the threads' state, even one made where an old one was.
std::atomic<u64> linkInstances{0};

u32 TSharpPitch(const u32* t) { return ((t[4] >> 13) & 0x3FFF) + 1; }
bool TSharpLinear(const u32* t) { return ((t[3] >> 20) & 0x1F) == kLinearTile; }

// A render target the current dispatch writes as a storage image.
struct TargetWrite {
    Gpu::Target* target = nullptr;
    bool twin = false;
    bool linear = false;
    u32 pitch = 0;
};

// One recording thread's state for one link.
struct LinkThread {
    u64 owner = 0;
    Gpu::TextureBindThread bind;
    Gpu::ThreadCacheMap<u32> samplers;
    std::optional<Gpu::MirrorCopyContext> copy;
    std::vector<Gpu::StorageWrite> deferred; // written back by the next store flush
    std::vector<TargetWrite> targets;
    bool compute = false;
    // The parallel block the thread records, whose own lists take its writes; null elsewhere.
    Gpu::ThreadWrites* blockWrites = nullptr;
    // Program pairs of the block's draws whose storage writes wait for the next store flush.
    std::vector<u64> storageDraws;
};

// Tiling records for the uploads of the frame being recorded, in a host-visible buffer per frame
// slot, so that the frame in flight keeps the records it reads.
class SlotTilingInfos final : public Gpu::TilingInfoSpace {
public:
    SlotTilingInfos(Gpu::Renderer::Impl& r, Gpu::FrameRecord& f) : r_(r), f_(f) {
        for (Gpu::Buffer& b : buffers_) {
            r.buffers.CreateBuffer(b, kTilingInfoBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true, "tiling info",
                                   false);
        }
    }
    ~SlotTilingInfos() override {
        for (Gpu::Buffer& b : buffers_) {
            r_.buffers.DestroyBuffer(b);
        }
    }
    bool Place(const Gpu::TilingInfo& info, VkBuffer& buffer, u64& offset) override {
        const u32 slot = f_.sets[0].slotIndex & 1;
        if (frame_[slot] != r_.frame.frameNumber) {
            frame_[slot] = r_.frame.frameNumber;
            spaces_[slot].Reset();
        }
        if (buffers_[slot].mapped == nullptr) {
            return false;
        }
        return spaces_[slot].Place(info, buffer, offset);
    }

private:
    Gpu::Renderer::Impl& r_;
    Gpu::FrameRecord& f_;
    std::array<Gpu::Buffer, 2> buffers_{};
    std::array<Gpu::BufferTilingInfoSpace, 2> spaces_{Gpu::BufferTilingInfoSpace(buffers_[0]),
                                                      Gpu::BufferTilingInfoSpace(buffers_[1])};
    std::array<u32, 2> frame_{~0u, ~0u};
};

} // namespace

struct TextureLink::State {
    State(TextureLink& link, Gpu::Renderer::Impl& r, Gpu::GpuWriteState& writes);
    ~State();

    LinkThread& Thread();
    Gpu::RecordingThread& Recording() { return *Thread().bind.use.recording; }
    bool StoreLevel(VkCommandBuffer cmd, Gpu::GuestTex& t, u32 level);
    bool MaterializeWrite(VkCommandBuffer cmd, const Gpu::GpuWrite& w, bool differentShare);
    void NoteTargetWrite(const Gpu::TextureBinding& binding, const u32* tsharp);
    void WriteBackDeferred(std::vector<Gpu::PendingStore>& list);
    void MaterializeRange(u64 begin, u64 end);
    void StartFrame();
    void Pinned(std::vector<const void*>& into);
    void Dropping(std::vector<const void*>& dropped);
    void SwapReplaced();
    // A frame that collects draw lines keeps the T#s it binds, for its texture read-back.
    void NoteDumped(const u32* tsharp) {
        if (r.reports.collectDrawLines) {
            std::scoped_lock lock{dumpedMutex};
            dumped.insert(Gpu::TSharpHash(tsharp));
        }
    }

    // The stage gathering's binder: the texture side's, with what a dispatch's storage targets
    // need noted on the way.
    class Binder final : public Gpu::TextureBinder {
    public:
        explicit Binder(State& s)
            : s_(s), side_(s.bind, [&s]() -> Gpu::TextureBindThread& { return s.Thread().bind; }) {}
        u32 Bind(const u32* tsharp, const Gcn::SlotSpec& spec, bool storage, bool stencilReader,
                 Gpu::TextureBinding& binding, bool& cacheable) override {
            s_.Thread().bind.use.pixelStage = Gpu::ThisThread().gatheringPixelStage;
            s_.NoteDumped(tsharp);
            const u32 slot = side_.Bind(tsharp, spec, storage, stencilReader, binding, cacheable);
            if (storage && slot != 0) {
                s_.NoteTargetWrite(binding, tsharp);
            }
            return slot;
        }
        u32 Sync(const Gpu::TextureBinding& binding, const u32* tsharp, bool storage) override {
            s_.Thread().bind.use.pixelStage = Gpu::ThisThread().gatheringPixelStage;
            s_.NoteDumped(tsharp);
            const u32 slot = side_.Sync(binding, tsharp, storage);
            if (storage && slot != 0) {
                s_.NoteTargetWrite(binding, tsharp);
            }
            return slot;
        }
        // A stencil-reading program is compiled for the stencil's integers only when the T#
        // names a multisampled depth target drawn this frame.
        bool MultisampledStencil(const u32* tsharp) override { return side_.MultisampledStencil(tsharp); }

    private:
        State& s_;
        Gpu::TextureSideBinder side_;
    };

    TextureLink& link;
    Gpu::Renderer::Impl& r;
    Gpu::FrameRecord& f;
    Gpu::GpuWriteState& writes;
    const u64 instance = linkInstances.fetch_add(1) + 1;
    Gpu::RendererTextureImages images{r};
    Gpu::GuestTextures textures;
    std::vector<Gpu::GuestTex*> pending;
    Gpu::TilingPipelines tiling;
    SlotTilingInfos infos{r, f};
    Gpu::UploadServices upload;
    Gpu::Buffer uploadScratch;
    Gpu::WriteBackServices writeBack;
    Gpu::TextureBindServices bind;
    Gpu::SamplerSlots samplers;
    Binder binder{*this};
    Gpu::Upkeep* upkeep = nullptr;
    Gpu::PageWriteFrames pageFrames;
    // Image-only writes queued for storing because their texture goes; once stored, the next
    // frame records them as its own writes so that its read-back brings them to the CPU.
    struct EvictionStore {
        Gpu::GpuWrite write;
        bool tried = false;
        bool stored = false;
    };
    std::vector<EvictionStore> evictionStores;
    std::mutex dumpedMutex;
    std::unordered_set<u64> dumped;
};

TextureLink::State::State(TextureLink& link, Gpu::Renderer::Impl& r, Gpu::GpuWriteState& writes)
    : link(link), r(r), f(Gpu::FrameOf(r)), writes(writes),
      tiling(r.queues.device, *r.glslCompiler, r.tilingPipelineLayout, r.reports),
      // The player's filtering level, already clamped to the device's limit, where it is set.
      samplers(Gpu::RendererSamplerCalls(r), Gpu::DeviceSamplerLimits(r.queues.physicalDevice),
               r.frontEnd.maxAnisotropy, &r.textureState.textureLock) {
    Gpu::AttachTextures(r);
    Gpu::LinkGuestTextures(r.textureState);
    r.textureState.guestTextures = &textures;
    samplers.noteIssue = [&r](const std::string& issue) { r.reports.NoteIssue(issue); };

    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(r.queues.physicalDevice, &props);
    VkPhysicalDeviceMaintenance3Properties m3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
    VkPhysicalDeviceMaintenance4Properties m4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
    m3.pNext = &m4;
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props2.pNext = &m3;
    vkGetPhysicalDeviceProperties2(r.queues.physicalDevice, &props2);

    upload.device = r.queues.device;
    upload.physicalDevice = r.queues.physicalDevice;
    upload.reports = &r.reports;
    upload.mirror = &r.mirror;
    upload.buffers = &r.buffers;
    upload.temp = &r.temp;
    upload.memory = &r.memory;
    upload.frame = &r.frame;
    upload.images = &images;
    upload.pipelines = &tiling;
    upload.pushDescriptors = r.vk.vkCmdPushDescriptorSetKHR;
    upload.tilingInfos = &infos;
    // Recorded on the thread's own command buffer, its hazards move; on the frame's transfer work
    // the GPU thread's context only lends the barrier.
    upload.barrier = [this](VkCommandBuffer cmd, bool pixelAndComputeOnly) {
        Gpu::RecordingThread* t = Thread().bind.use.recording;
        Gpu::Barrier(t != nullptr ? *t : f.gpuThread, cmd, pixelAndComputeOnly);
    };
    upload.constantsUnknown = [this] {
        if (this->link.constantsUnknown) this->link.constantsUnknown();
    };
    upload.pendingUploads = &pending;
    upload.stageLinearTextures = Gpu::StageLinearTextures(std::max<u64>(m4.maxBufferSize, m3.maxMemoryAllocationSize));
    upload.uploadAlignment = std::max<u64>(256, props.limits.minStorageBufferOffsetAlignment);
    upload.maxStorageRange = props.limits.maxStorageBufferRange;

    writeBack.reports = &r.reports;
    writeBack.textureLock = &r.textureState.textureLock;
    writeBack.endRendering = [this](bool barrier) { Gpu::EndRendering(Recording(), barrier); };
    writeBack.barrier = [this](VkCommandBuffer cmd, bool pixelAndComputeOnly) {
        Gpu::Barrier(Recording(), cmd, pixelAndComputeOnly);
    };
    writeBack.store = [this](VkCommandBuffer cmd, Gpu::GuestTex& t, u32 level) { return StoreLevel(cmd, t, level); };
    writeBack.materialize = [this](VkCommandBuffer cmd, const Gpu::GpuWrite& w, bool differentShare) {
        return MaterializeWrite(cmd, w, differentShare);
    };
    // The draws whose stores were just written back keep to the GPU thread from the next frame on.
    writeBack.noteStorageWritingDraw = [this] {
        std::vector<u64>& keys = Thread().storageDraws;
        for (u64 key : keys) {
            if (this->link.storageWritingDraw) this->link.storageWritingDraw(key);
        }
        keys.clear();
    };

    bind.r = &r;
    bind.textures = &textures;
    bind.describe.physicalDevice = r.queues.physicalDevice;
    bind.describe.reports = &r.reports;
    bind.describe.mirror = {r.mirror.mirrorBase, r.mirror.mirrorBase + r.mirror.mirrorSize};
    bind.describe.guestBacked = [&r](u64 begin, u64 end) {
        return r.frontEnd.guestBacked == nullptr || r.frontEnd.guestBacked(begin, end);
    };
    bind.describe.images = &images;
    // Whether a reused share image still holds its bytes, and whether a texture not looked at for
    // a frame or more changed meanwhile.
    bind.describe.pagesWrittenAfter = [this](u64 begin, u64 end, u32 frame) {
        return pageFrames.WrittenAfter(begin, end, frame);
    };
    Gpu::ChangeServices& c = bind.change;
    c.lists = &writes;
    c.pagesWrittenAfter = bind.describe.pagesWrittenAfter;
    // The page cycle answers whether the CPU may have written the range since the GPU last read it.
    c.noteGpuRead = [&r](u64 begin, u64 end) {
        return r.frontEnd.trackPages ? r.frontEnd.trackPages(begin, end) : false;
    };
    // A decoded picture is told by its serial: its bytes are staged whole when a new one came.
    c.video = &VideoPictures();
    c.stageVideo = [&r](u64 begin, u64 end) {
        if (begin < r.mirror.mirrorBase || end > r.mirror.mirrorBase + r.mirror.mirrorSize ||
            !GuestMemory::RangeReadable(begin, end - begin)) {
            return false;
        }
        return r.upload.StageUpload(begin, reinterpret_cast<const void*>(static_cast<uintptr_t>(begin)), end - begin,
                                    nullptr) != nullptr;
    };
    c.pendingUploads = &pending;
    c.textureLock = &r.textureState.textureLock;
    c.endRendering = writeBack.endRendering;
    c.barrier = writeBack.barrier;
    c.materialize = writeBack.materialize;
    c.upload = [this](VkCommandBuffer cmd, Gpu::GuestTex& t, bool pixelStage) {
        std::vector<Gpu::GuestTex*> one{&t};
        Gpu::Upload(upload, cmd, one, nullptr, 0, pixelStage);
    };
}

TextureLink::State::~State() {
    if (r.textureState.guestTextures == &textures) {
        r.textureState.guestTextures = nullptr;
    }
    if (upkeep != nullptr) {
        upkeep->guest = nullptr;
        upkeep->dropping = nullptr;
        upkeep->pinned = nullptr;
        upkeep->swapReplaced = nullptr;
    }
    // The frame in flight may still sample the images.
    Gpu::WaitFrame(r);
    std::lock_guard lock(r.textureState.textureLock);
    for (auto& [hash, t] : textures.guestTextures) {
        Gpu::ReleaseGuestTex(textures, images, t);
    }
    textures.guestTextures.clear();
    textures.imageShares.clear();
    r.buffers.DestroyBuffer(uploadScratch);
}

LinkThread& TextureLink::State::Thread() {
    static thread_local std::unique_ptr<LinkThread> thread;
    if (thread == nullptr || thread->owner != instance) {
        thread = std::make_unique<LinkThread>();
        thread->owner = instance;
    }
    return *thread;
}

bool TextureLink::State::StoreLevel(VkCommandBuffer cmd, Gpu::GuestTex& t, u32 level) {
    Gpu::MirrorCopyContext copy{Recording(), writes};
    copy.stageLinearTextures = upload.stageLinearTextures;
    return Gpu::StoreThroughTiler(r, copy, upload, cmd, t, level);
}

bool TextureLink::State::MaterializeWrite(VkCommandBuffer cmd, const Gpu::GpuWrite& w, bool differentShare) {
    return Gpu::Materialize(upload, cmd, {static_cast<Gpu::GuestTex*>(w.writer), w.begin}, differentShare,
                            [this](VkCommandBuffer c, Gpu::GuestTex& t, u32 level) { return StoreLevel(c, t, level); });
}

void TextureLink::State::NoteTargetWrite(const Gpu::TextureBinding& binding, const u32* tsharp) {
    Gpu::Target* target = Gpu::BindingTarget(binding);
    LinkThread& thread = Thread();
    if (target == nullptr) {
        return;
    }
    // A draw writes only targets that are storage images themselves; a dispatch may use a twin.
    const bool ownStorage = (target->image.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0;
    const bool twin = thread.compute && !ownStorage && target->storageTwin.image != VK_NULL_HANDLE;
    const TargetWrite w{target, twin, TSharpLinear(tsharp), TSharpPitch(tsharp)};
    // Only a linear target's bytes need the target itself; a twin needs its copies either way.
    if ((w.twin || w.linear) && std::none_of(thread.targets.begin(), thread.targets.end(),
                                             [&](const TargetWrite& t) { return t.target == target; })) {
        thread.targets.push_back(w);
    }
}

void TextureLink::State::WriteBackDeferred(std::vector<Gpu::PendingStore>& list) {
    list.clear();
    LinkThread& thread = Thread();
    if (thread.deferred.empty() || thread.bind.use.recording == nullptr) {
        return;
    }
    Gpu::WriteBack(writes, thread.bind.use.writes, writeBack, Recording().cmd, thread.deferred);
}

// A stage about to read [begin, end) as a buffer or constants: GPU writes still only in images
// go into the mirror first.
void TextureLink::State::MaterializeRange(u64 begin, u64 end) {
    Gpu::TextureUseThread& use = Thread().bind.use;
    if (use.recording == nullptr) {
        return;
    }
    // While seats record, the frame's write lists grow under the texture lock on other threads.
    std::unique_lock lock(r.textureState.textureLock, std::defer_lock);
    if (f.recordingBlocks.load(std::memory_order_acquire)) {
        lock.lock();
    }
    Gpu::MaterializeBufferRange(writes, use.writes, writeBack, use.recording->cmd, begin, end);
}

// The write lists at a frame's start: the finished frame's records are the previous list, its lazy
// ones stay outstanding until something stores them, and the guest bytes staged into the mirror
// since then are the frame's CPU-written ranges, which the change check reads.
void TextureLink::State::StartFrame() {
    {
        std::scoped_lock lock{dumpedMutex};
        dumped.clear();
    }
    bind.change.frameNumber = static_cast<u32>(r.frame.frameNumber);
    // A frame capture reads the targets back as the frame left them, aliases included.
    bind.captureActive = f.frameDump;
    std::lock_guard lock(r.textureState.textureLock);
    writes.previousBounds = {};
    for (const Gpu::GpuWrite& w : writes.previous) {
        writes.previousBounds.Widen(w);
        if (w.lazy != 0 && w.writer != nullptr) {
            writes.outstanding.push_back(w);
        }
    }
    writes.outstandingBounds = {};
    for (const Gpu::GpuWrite& w : writes.outstanding) {
        if (w.writer != nullptr) writes.outstandingBounds.Widen(w);
    }
    writes.currentBounds = {};
    writes.currentLazy = {};
    writes.currentHasLazy = false;
    writes.firstLazyWrite = Gpu::kNoLazyWrite;
    // One that could not be stored stays outstanding, so the next eviction queues it again.
    for (const EvictionStore& e : evictionStores) {
        if (!e.stored) continue;
        const u64 sequence = ++writes.writeSequence;
        writes.current.push_back({e.write.begin, e.write.end, sequence, e.write.writer, 0, 0});
        writes.currentBounds.Widen(writes.current.back());
        if (e.write.writer != nullptr) static_cast<Gpu::GuestTex*>(e.write.writer)->syncedSequence = sequence;
    }
    std::erase_if(evictionStores, [](const EvictionStore& e) { return e.tried; });
    writes.frameStartSequence = writes.writeSequence.load();
    std::vector<Gpu::GuestRange>& ranges = writes.transientRanges;
    ranges.clear();
    {
        std::lock_guard staging(r.staging.stagingMutex);
        for (const Gpu::Staging::StagedCopy& c : r.staging.stagedCopies) {
            ranges.push_back({c.guest, c.guest + c.size});
        }
    }
    for (u32 i = 0; i < f.arenas.count && i < f.arenas.slots.size(); ++i) {
        ranges.push_back({f.arenas.slots[i].begin, f.arenas.slots[i].end});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Gpu::GuestRange& a, const Gpu::GuestRange& b) {
        return a.begin < b.begin;
    });
    size_t kept = 0;
    for (const Gpu::GuestRange& g : ranges) {
        if (kept != 0 && g.begin <= ranges[kept - 1].end) {
            ranges[kept - 1].end = std::max(ranges[kept - 1].end, g.end);
        } else {
            ranges[kept++] = g;
        }
    }
    ranges.resize(kept);
    // The pages written since: the frame's CPU-written ranges, and the last frame's GPU writes
    // that no image holds alone (buffer stores, copies, targets written back).
    const u32 frame = bind.change.frameNumber;
    for (const Gpu::GuestRange& g : ranges) {
        pageFrames.Stamp(g.begin, g.end, frame);
    }
    for (const Gpu::GpuWrite& w : writes.previous) {
        if (w.writer == nullptr && w.lazy == 0) pageFrames.Stamp(w.begin, w.end, frame);
    }
}

// The textures whose images the link's own lists still need: outstanding image-only writes, the
// write-backs queued for the frame's transfer work, and the storage writes the GPU thread's next
// store flush writes back.
void TextureLink::State::Pinned(std::vector<const void*>& into) {
    std::lock_guard lock(r.textureState.textureLock);
    for (const Gpu::GpuWrite& w : writes.outstanding) {
        if (w.writer != nullptr) into.push_back(w.writer);
    }
    for (const Gpu::MaterializeRequest& m : writes.materializeRequests) {
        if (m.write.writer != nullptr) into.push_back(m.write.writer);
    }
    for (const Gpu::StorageWrite& w : Thread().deferred) {
        into.push_back(w.texture);
    }
    for (const Gpu::PendingStore& p : Gpu::ThisThread().stores.pendingStores) {
        if (p.texture != nullptr) into.push_back(p.texture);
    }
}

// A texture whose bytes are still only in its image stays until they are in guest memory: its
// image-only writes are queued for the frame's transfer work, and a later eviction takes it.
// The rest leave the pending uploads; the generation bump of the eviction empties the binding
// caches.
void TextureLink::State::Dropping(std::vector<const void*>& dropped) {
    std::lock_guard lock(r.textureState.textureLock);
    auto chosen = [&](const void* t) { return t != nullptr && std::binary_search(dropped.begin(), dropped.end(), t); };
    std::vector<const void*> keep;
    auto writeBackFirst = [&](const Gpu::GpuWrite& w) {
        if (w.lazy == 0 || !chosen(w.writer)) {
            return;
        }
        // The CPU rewrote these bytes since: the image's copy is the outdated one.
        if (Gpu::FindRange(writes.transientRanges, w.begin, w.end)) {
            return;
        }
        keep.push_back(w.writer);
        std::vector<Gpu::MaterializeRequest>& requests = writes.materializeRequests;
        if (std::none_of(requests.begin(), requests.end(),
                         [&](const Gpu::MaterializeRequest& m) { return m.write.sequence == w.sequence; })) {
            requests.push_back({w, true});
            evictionStores.push_back({w});
        }
    };
    for (const std::vector<Gpu::GpuWrite>* list : {&writes.previous, &writes.current, &writes.outstanding}) {
        for (const Gpu::GpuWrite& w : *list) {
            writeBackFirst(w);
        }
    }
    for (const Gpu::MaterializeRequest& m : writes.materializeRequests) {
        if (chosen(m.write.writer)) keep.push_back(m.write.writer);
    }
    for (const Gpu::StorageWrite& w : Thread().deferred) {
        if (chosen(w.texture)) keep.push_back(w.texture);
    }
    for (const Gpu::PendingStore& p : Gpu::ThisThread().stores.pendingStores) {
        if (chosen(p.texture)) keep.push_back(p.texture);
    }
    std::sort(keep.begin(), keep.end());
    std::erase_if(dropped, [&](const void* t) { return std::binary_search(keep.begin(), keep.end(), t); });
    std::erase_if(pending, [&](const Gpu::GuestTex* t) { return chosen(t); });
    for (EvictionStore& e : evictionStores) {
        if (chosen(e.write.writer)) e.write.writer = nullptr;
    }
    // Dropped writers leave the outstanding list (a record in the frame lists keeps its place
    // with no writer, which the eviction sees to).
    std::erase_if(writes.outstanding, [&](const Gpu::GpuWrite& w) { return chosen(w.writer); });
    writes.outstandingBounds = {};
    for (const Gpu::GpuWrite& w : writes.outstanding) {
        if (w.writer != nullptr) writes.outstandingBounds.Widen(w);
    }
}

// Old views and images go with the frame's retirements; their slots come free once the frame in
// flight, which may still sample through them, has retired.
void TextureLink::State::SwapReplaced() {
    std::lock_guard lock(r.textureState.textureLock);
    Gpu::SwapServices s;
    s.lists = &writes;
    s.textureGeneration = &r.textureState.textureGeneration;
    s.retireView = [this](VkImageView v) { upkeep->retired.views.push_back(v); };
    s.retireTex = [this](std::shared_ptr<Gpu::Tex> t) { upkeep->retired.textures.push_back(std::move(t)); };
    s.releaseSlot = [this](u32 binding, u32 element) { Gpu::ReleaseSlot(r, binding, element, true); };
    Gpu::SwapReplacedTextures(textures, s);
}

TextureLink::TextureLink(Gpu::Renderer::Impl& renderer, Gpu::GpuWriteState& writes)
    : state_(std::make_unique<State>(*this, renderer, writes)) {}

TextureLink::~TextureLink() = default;

void TextureLink::Attach(Gpu::StageGathering& g) {
    State* s = state_.get();
    g.textures = &s->binder;
    g.samplerSlot = [s](const u32* ssharp) { return s->samplers.Slot(s->Thread().samplers, ssharp); };
    // New targets, eviction and dropped aliases empty the threads' binding caches.
    g.textureGeneration = &s->r.textureState.textureGeneration;
    g.writeBack = [s](std::vector<Gpu::PendingStore>& list) { s->WriteBackDeferred(list); };
    // Every range a stage reads is offered; the write lists' own bounds keep the test cheap.
    g.materialize = [s](u64 begin, u64 end) { s->MaterializeRange(begin, end); };
    g.materializeWindow = {0, ~0ull};
}

void TextureLink::StartFrame() { state_->StartFrame(); }

void TextureLink::BeginPacket(Gpu::RecordingThread& recording, bool compute) {
    State& s = *state_;
    LinkThread& thread = s.Thread();
    Gpu::TextureUseThread& use = thread.bind.use;
    use.recording = &recording;
    use.writes = thread.blockWrites; // the serial walk records into the frame's lists
    use.stores = &Gpu::ThisThread().stores;
    State* self = &s;
    use.writeBack = [self](std::vector<Gpu::PendingStore>& list) { self->WriteBackDeferred(list); };
    use.computeGathering = compute;
    use.currentDispatchReads.clear();
    use.storageTargets.clear();
    use.resourceUses.clear();
    use.boundExtent = 0;
    thread.copy.reset();
    thread.copy.emplace(Gpu::MirrorCopyContext{recording, s.writes, thread.blockWrites});
    thread.copy->stageLinearTextures = s.upload.stageLinearTextures;
    thread.bind.copy = &*thread.copy;
    thread.compute = compute;
    thread.targets.clear();
    Gpu::StorageGathering& storage = Gpu::ThreadStorageGathering();
    storage.computeGathering = compute;
    storage.storageTargets.clear();
    // What an earlier packet left was deferred by its dispatch or draw, or dropped with it.
    use.storageWrites.clear();
}

void TextureLink::TakeUses(std::vector<Gpu::ResourceUse>& into) {
    std::vector<Gpu::ResourceUse>& uses = state_->Thread().bind.use.resourceUses;
    into.insert(into.end(), uses.begin(), uses.end());
    uses.clear();
}

std::vector<Gpu::StorageTarget> TextureLink::TakeStorageTargets() {
    LinkThread& thread = state_->Thread();
    std::vector<Gpu::StorageTarget> out;
    for (const TargetWrite& w : thread.targets) {
        const Gpu::Target& t = *w.target;
        out.push_back({t.image.image, w.twin ? t.storageTwin.image : VK_NULL_HANDLE, t.imageWidth, t.imageHeight,
                       w.linear, t.address, w.pitch, &t});
    }
    Gpu::ThreadStorageGathering().computeGathering = false;
    Gpu::ThreadStorageGathering().storageTargets.clear();
    thread.bind.use.storageTargets.clear();
    thread.bind.use.computeGathering = false;
    return out;
}

void TextureLink::DeferStorageWrites() {
    LinkThread& thread = state_->Thread();
    Gpu::TextureUseThread& use = thread.bind.use;
    Gpu::StoreState& stores = Gpu::ThisThread().stores;
    for (const Gpu::StorageWrite& w : use.storageWrites) {
        const Gpu::GuestTex& t = *w.texture;
        stores.pendingStores.push_back({w.texture, t.address, t.address + t.size});
        stores.begin = std::min(stores.begin, t.address);
        stores.end = std::max(stores.end, t.address + t.size);
        thread.deferred.push_back(w);
    }
    for (Gpu::GuestTex* t : use.currentDispatchReads) {
        stores.dispatchReads.push_back(t);
    }
    if (use.writes != nullptr && use.writes->recordingBlock && !use.storageWrites.empty()) {
        thread.storageDraws.push_back(Gpu::ProgramPairKey(Gpu::ThreadRegisters()));
    }
    stores.pending = stores.pending || !use.storageWrites.empty();
    use.storageWrites.clear();
    use.currentDispatchReads.clear();
}

void TextureLink::WriteBackStorageTarget(const Gpu::StorageTarget& target) {
    State& s = *state_;
    LinkThread& thread = s.Thread();
    for (const TargetWrite& w : thread.targets) {
        if (w.target->image.image == target.image && thread.copy) {
            const Gpu::Target& t = *w.target;
            Gpu::WriteBackTarget(s.r, *thread.copy, t, w.pitch, {{0, 0}, {t.imageWidth, t.imageHeight}});
            return;
        }
    }
}

void TextureLink::RecordUploads(VkCommandBuffer cmd) {
    State& s = *state_;
    std::lock_guard lock(s.r.textureState.textureLock);
    s.r.textureState.guestTexturesHeld.store(s.textures.guestTextures.size(), std::memory_order_relaxed);
    if (s.r.switches.debugLevel > 0 && !s.pending.empty()) {
        s.r.stats.Add([n = s.pending.size()](Gpu::FrameFigures& f) { f.textureUploads += n; });
    }
    std::vector<Gpu::MaterializeRequest>& requests = s.writes.materializeRequests;
    if (s.pending.empty() && requests.empty()) {
        return;
    }
    // Recorded outside any thread's walk: the barriers borrow the GPU thread's context. The first
    // makes earlier frames' writes into the mirror visible to the copies.
    Gpu::TextureUseThread& use = s.Thread().bind.use;
    Gpu::RecordingThread* recording = use.recording;
    use.recording = nullptr;
    Gpu::Barrier(s.f.gpuThread, cmd, false);
    // Earlier frames' writes still only in their images go to the mirror before the uploads read
    // it; one whose store could not be recorded stays outstanding for the next reader.
    use.recording = &s.f.gpuThread;
    for (const Gpu::MaterializeRequest& m : requests) {
        const bool stored = s.MaterializeWrite(cmd, m.write, m.differentShare);
        for (State::EvictionStore& e : s.evictionStores) {
            if (e.write.sequence == m.write.sequence) {
                e.tried = true;
                e.stored = stored;
            }
        }
        if (stored) {
            std::erase_if(s.writes.outstanding, [&](const Gpu::GpuWrite& w) {
                return w.begin == m.write.begin && w.end == m.write.end && w.sequence == m.write.sequence;
            });
        }
    }
    requests.clear();
    use.recording = nullptr;
    Gpu::Upload(s.upload, cmd, s.pending, &s.uploadScratch, kUploadScratchSize, false);
    use.recording = recording;
}

void TextureLink::RecordIntoBlock(Gpu::ThreadWrites* writes) {
    LinkThread& thread = state_->Thread();
    // The GPU thread records its blocks after the planning walk went past them: what it cached
    // there of the targets drawn ahead of its stream-order work does not hold for them.
    if (writes != nullptr && thread.bind.aliasedThisFrame) {
        thread.bind.aliasedThisFrame = false;
        Gpu::ThisThread().bindings.Clear();
    }
    thread.blockWrites = writes;
    thread.bind.use.writes = writes;
    if (thread.copy) {
        thread.copy->threadWrites = writes;
    }
}

Gpu::ThreadWrites* TextureLink::BlockWrites() { return state_->Thread().blockWrites; }

void TextureLink::JoinTextureWork(VkCommandBuffer cmd, const JoinTextures& work) {
    State& s = *state_;
    std::lock_guard lock(s.r.textureState.textureLock);
    // Recorded between the blocks on the main command buffer: the GPU thread's context holds it.
    Gpu::TextureUseThread& use = s.Thread().bind.use;
    Gpu::RecordingThread* recording = use.recording;
    Gpu::ThreadWrites* writes = use.writes;
    use.recording = &s.f.gpuThread;
    use.writes = nullptr;
    for (const Gpu::MaterializeRequest& m : work.writes) {
        if (!s.MaterializeWrite(cmd, m.write, m.differentShare)) {
            continue; // still lazy: a later reader tries again
        }
        for (Gpu::GpuWrite& w : s.writes.current) {
            if (w.sequence == m.write.sequence) {
                w.lazy = 0;
            }
        }
    }
    std::vector<Gpu::GuestTex*> textures;
    for (const auto& [texture, stamp] : work.textures) {
        textures.push_back(texture);
        texture->syncedSequence = std::max(texture->syncedSequence, stamp);
    }
    if (!textures.empty()) {
        Gpu::Upload(s.upload, cmd, textures, nullptr, 0, work.pixelAndComputeOnly);
    }
    use.recording = recording;
    use.writes = writes;
}

void TextureLink::AppendBlockWrites(const Gpu::ThreadWrites& block) {
    State& s = *state_;
    std::lock_guard lock(s.r.textureState.textureLock);
    for (const Gpu::GpuWrite& w : block.writes) {
        Gpu::NoteGpuWrite(s.writes, nullptr, w);
    }
}

void TextureLink::PagesWritten(u64 begin, u64 end) {
    State& s = *state_;
    s.pageFrames.Stamp(begin, end, s.bind.change.frameNumber);
}

const Gpu::SamplerSlots& TextureLink::SamplersForTest() const { return state_->samplers; }

std::vector<Gpu::DumpImage> TextureLink::ReadTextures() {
    State& s = *state_;
    std::unordered_set<u64> dumped;
    {
        std::scoped_lock lock{s.dumpedMutex};
        dumped.swap(s.dumped);
    }
    return Gpu::ReadTextures(s.r, s.textures, dumped);
}

void TextureLink::JoinUpkeep(Gpu::Upkeep& upkeep) {
    State* s = state_.get();
    s->upkeep = &upkeep;
    upkeep.guest = &s->textures;
    upkeep.dropping = [s](std::vector<const void*>& dropped) { s->Dropping(dropped); };
    upkeep.pinned = [s](std::vector<const void*>& into) { s->Pinned(into); };
    upkeep.swapReplaced = [s] { s->SwapReplaced(); };
}

} // namespace Zeph::GpuThread
