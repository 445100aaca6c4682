// Stage resource gathering and the per-thread binding cache.
#include "gpu/vulkan/stages/gather.h"

#include <algorithm>
#include <cstring>

#include "gpu/vulkan/stages/descriptors.h"

namespace Gpu {

namespace {
// Builds the draw-table words, shader and export mask of one stage from its guest state.
// GatherStageResources sets the order: prepare the request, note the guest ranges the stage reads,
// copy its constants, flush the thread's stores, then look for a cached binding by key. A hit only
// syncs texture slots; a miss binds each slot, resolves the shader and may replace the least
// recently used entry. Caches and scratch buffers live in GatherThread, while StageGathering is
// shared between recording threads, so most helpers take both. Later steps read what earlier ones
// left in the thread, such as the key and seenGeneration.
bool Meets(u64 b, u64 e, u64 lo, u64 hi) { return b < hi && lo < e; }

const u32* ReadWords(const CpuRead& read, u64 address, u64 bytes) {
    // The sum is smaller than the address only when the range wraps past the top of the 64-bit
    // space; such a range and an empty one both give null, so callers need one failure test.
    if (read.read == nullptr || bytes == 0 || address + bytes < address) {
        return nullptr;
    }
    return static_cast<const u32*>(read(reinterpret_cast<const void*>(address), bytes));
}

// The thread's deferred stores into [b, e) are written back first: a store left lazy in its
// image is then among the writes the read must see.
void FlushStoresInto(StageGathering& g, GatherThread& t, u64 b, u64 e) {
    StoreState& s = t.stores;
    // The single range of the store state is tested first, so the list of pending stores is walked
    // only when that range is met.
    if (!s.pending || t.recording == nullptr || !Meets(b, e, s.begin, s.end)) {
        return;
    }
    if (std::any_of(s.pendingStores.begin(), s.pendingStores.end(),
                    [&](const PendingStore& p) { return Meets(b, e, p.begin, p.end); })) {
        FlushStores(s, *t.recording, g.writeBack);
    }
}

void Materialize(StageGathering& g, GatherThread& t, u64 b, u64 e) {
    // The default window {0, 0} meets nothing, since no unsigned b is below 0, so this step stays
    // off until a window is set.
    if (g.materialize && Meets(b, e, g.materializeWindow.begin, g.materializeWindow.end)) {
        FlushStoresInto(g, t, b, e);
        g.materialize(b, e);
    }
}

// Notes (and makes visible) a range the GPU reads for this stage.
void NoteRead(StageGathering& g, GatherThread& t, u64 b, u64 e, bool boom) {
    Materialize(g, t, b, e);
    if (g.reads.read) {
        NoteGpuRead(g.reads, t.reads, b, e);
        if (boom) {
            NoteBoomRead(g.reads, t.reads, b, e);
        }
    }
}

void NoteStageReads(StageGathering& g, GatherThread& t, const GatherCall& call) {
    const bool window = g.materializeWindow.begin < g.materializeWindow.end;
    if (!g.reads.read && !window) {
        return;
    }
    const ProgramLoadScan& scan = *t.request.scan;
    // The visitor runs before each read of the walk, so a pointer table the GPU wrote is made
    // visible before the CPU follows the pointers in it.
    const PathReadVisitor visit = [&](u64 at, u64 length) { NoteRead(g, t, at, at + length, false); };
    for (const DescriptorPath& path : scan.buffers) {
        const u32* v = ResolvePath(g.services.read, call.userData, path, 16, visit);
        if (v == nullptr) {
            continue;
        }
        const u64 base = PointerOf(v);
        // Caps what is noted: a V# with stride 16 and 8,388,608 records spans 128 MiB, of which
        // the first 64 MiB are noted.
        const u64 size = std::min(VSharpBytes(v), kMaxNotedBuffer);
        if (base != 0 && size != 0) {
            NoteRead(g, t, base, base + size, true);
        }
    }
    for (const Gcn::PointerRead& p : scan.pointers) {
        const u32* pointer = ResolvePath(g.services.read, call.userData, p.path, 8, visit);
        const u64 at = pointer == nullptr ? 0 : PointerOf(pointer);
        if (at != 0 && p.end > p.begin) {
            NoteRead(g, t, at + p.begin, at + p.end, false);
        }
    }
}

// The recognised depth-of-field composite draws a blur the player turned off: its blend
// constants are zeroed so that the sharp image shows.
void ZeroDepthOfField(StageGathering& g, const u32* v, u32 begin, u32 count, u32* words) {
    // Reads the buffer from its start rather than from the copied words, because the copied range
    // may begin past the floats tested below.
    const u8* bytes = reinterpret_cast<const u8*>(ReadWords(g.services.read, PointerOf(v), 80));
    if (bytes == nullptr) {
        return;
    }
    float f[9];
    std::memcpy(f, bytes, sizeof(f));
    // f[4] to f[8] lie at bytes 16 to 35. A NaN fails its comparison, so such a buffer is left as
    // it is.
    if (!(f[4] < 0 && f[5] < 0 && f[6] < 0 && f[7] > 0 && f[8] > 0.99f && f[8] < 1.01f)) {
        return;
    }
    // The offsets count bytes from the buffer's start, and `words` starts at byte `begin`. With
    // begin 16 and count 4, offsets 0 and 4 are skipped and 16, 20, 24 and 28 zero words 0 to 3.
    for (u32 offset : {0u, 4u, 16u, 20u, 24u, 28u}) {
        if (offset >= begin && (offset - begin) % 4 == 0 && (offset - begin) / 4 < count) {
            words[(offset - begin) / 4] = 0;
        }
    }
}

void PatchConstants(StageGathering& g, GatherThread& t, const GatherCall& call, u64 address, u64 bytes,
                    size_t firstWord) {
    if (!call.addPatch || address >= g.mirrorEnd) {
        return;
    }
    const u64 end = std::min(g.mirrorEnd, address + bytes);
    // The copy holds only spans, so the thread's own block writes can be put in without touching
    // the lists other threads share.
    GpuWriteLists writes = g.writes;
    if (t.blockWrites != nullptr) {
        writes.thread = *t.blockWrites;
    }
    CoveredPieces(writes, address, end, t.overlap);
    if (t.overlap.empty()) {
        return;
    }
    FlushStoresInto(g, t, address, end);
    // Unlike Materialize, this call is not limited to materializeWindow: a covered piece is made
    // visible wherever it lies below mirrorEnd.
    if (g.materialize) {
        g.materialize(address, end);
    }
    for (const GuestRange& piece : t.overlap) {
        // The destination is a byte offset into the words: with firstWord 10, address 0x1000 and a
        // piece at 0x1010 it is 40 + 16 = 56.
        call.addPatch(static_cast<u32>(firstWord * 4 + (piece.begin - address)), piece.begin, piece.end - piece.begin);
    }
}

void CopyConstants(StageGathering& g, GatherThread& t, const GatherCall& call, std::vector<u32>& words) {
    words.clear();
    for (const Gcn::ConstantRange& range : t.request.scan->constants) {
        const u32 wordCount = range.end > range.begin ? (range.end - range.begin) / 4 : 0;
        const size_t first = words.size();
        // Space is reserved and zeroed before anything can fail, so a range that cannot be read
        // leaves zeros and the ranges after it keep their places.
        words.resize(first + wordCount, 0);
        const bool vsharp = range.viaBufferDescriptor != 0;
        const u32* d = ResolvePath(g.services.read, call.userData, range.path, vsharp ? 16 : 8);
        if (d == nullptr || wordCount == 0) {
            continue;
        }
        // A dword that starts inside the V#'s size is read whole, as the hardware reads it.
        u64 bytes = u64{wordCount} * 4;
        if (vsharp) {
            const u64 size = VSharpBytes(d);
            // A V# of 18 bytes read from offset 8 leaves 10 bytes, rounded up to 12, or three
            // dwords. The first test keeps the unsigned subtraction from wrapping when the range
            // starts at or past the end.
            bytes = size <= range.begin ? 0 : std::min((size - range.begin + 3) / 4 * 4, bytes);
        }
        const u64 address = PointerOf(d) + range.begin;
        // The base is tested by itself, since a null base plus a non-zero range.begin would look
        // like a valid address.
        if (bytes == 0 || PointerOf(d) == 0) {
            continue;
        }
        // A failed read leaves the zeros in place but does not end the step: the range is still
        // checked for patches below.
        if (const u32* source = ReadWords(g.services.read, address, bytes)) {
            std::memcpy(words.data() + first, source, bytes);
        }
        const u32 copied = static_cast<u32>(bytes / 4);
        if (vsharp && g.services.depthOfFieldOff && (t.request.recognised & kDofCompositeShader) != 0 && VSharpBytes(d) == 80) {
            ZeroDepthOfField(g, d, range.begin, copied, words.data() + first);
        }
        PatchConstants(g, t, call, address, bytes, first);
    }
}

u32 ScaleWord(float scale) {
    u32 w;
    std::memcpy(&w, &scale, 4);
    return w;
}

bool AnyHandle(const ShaderRef& s) { return s.shader != nullptr || s.module != nullptr || s.part != nullptr; }

bool IsSampler(const ProgramLoadScan& scan, size_t i) {
    return scan.slots[i].kind == static_cast<u8>(Gcn::ResourceKind::Sampler);
}
bool IsStorage(const ProgramLoadScan& scan, size_t i) {
    return scan.slots[i].kind == static_cast<u8>(Gcn::ResourceKind::StorageImage);
}

ProgramBindings& BindingsOf(GatherThread& t) {
    const u64 key = t.request.stageKey;
    // A full map is emptied as a whole, and only when the key is new, so a reference from an
    // earlier call must not be kept across this one.
    if (t.bindings.Count() >= kMaxProgramsPerThread && t.bindings.Find(key) == nullptr) {
        t.bindings.Clear();
    }
    ProgramBindings& b = t.bindings.FindOrInsert(key);
    b.scan = t.request.scan;
    return b;
}

// Moves one index to the front and shifts those before it: order {2, 0, 3, 1} with position 2
// becomes {3, 2, 0, 1}. The entries themselves stay put, so references to them remain valid.
void MakeMostRecent(ProgramBindings& b, size_t position) {
    const u8 entry = b.order[position];
    for (size_t i = position; i > 0; --i) {
        b.order[i] = b.order[i - 1];
    }
    b.order[0] = entry;
}
} // namespace

void CoveredPieces(const GpuWriteLists& writes, u64 begin, u64 end, std::vector<GuestRange>& out) {
    out.clear();
    // Clips to [begin, end) and drops what is empty or inverted, which lets the loops below pass
    // ranges unchecked.
    auto add = [&](u64 b, u64 e) {
        b = std::max(b, begin);
        e = std::min(e, end);
        if (b < e) {
            out.push_back({b, e});
        }
    };
    for (const GpuWrite& w : writes.outstanding) {
        if (w.writer == nullptr) {
            continue;
        }
        // A write that a transient range took over is the GPU's own business now.
        const GuestRange* last = nullptr;
        // Relies on the transient ranges being in begin order: this finds the last one that starts
        // below the write's end, and the write is dropped whole when that range reaches past its
        // begin.
        for (const GuestRange& r : writes.transient) {
            if (r.begin < w.end) {
                last = &r;
            }
        }
        if (last == nullptr || last->end <= w.begin) {
            add(w.begin, w.end);
        }
    }
    for (const GpuWrite& w : writes.previous) {
        if (w.lazy != 0 || w.linearCopy != 0) {
            continue;
        }
        u64 b = w.begin;
        // Keeps only the gaps between transient ranges: a write of [0, 100) with a transient [20,
        // 40) yields [0, 20) and [40, 100). Begin order is needed here too, since b only moves
        // forward.
        for (const GuestRange& r : writes.transient) {
            if (r.end <= b || r.begin >= w.end) {
                continue;
            }
            add(b, r.begin);
            b = std::max(b, r.end);
        }
        add(b, w.end);
    }
    const u64 visible = std::min<u64>(writes.visibleCurrent, writes.current.size());
    for (u64 i = 0; i < visible; ++i) {
        add(writes.current[i].begin, writes.current[i].end);
    }
    for (const GpuWrite& w : writes.thread) {
        add(w.begin, w.end);
    }
    std::sort(out.begin(), out.end(), [](const GuestRange& a, const GuestRange& b) { return a.begin < b.begin; });
    // Merges in place; `kept` never passes i, so no piece is overwritten before it is read.
    // Touching pieces join as well: [0, 16) and [16, 32) become [0, 32).
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (kept != 0 && out[i].begin <= out[kept - 1].end) {
            out[kept - 1].end = std::max(out[kept - 1].end, out[i].end);
        } else {
            out[kept++] = out[i];
        }
    }
    out.resize(kept);
}

size_t BuildBindingKey(GatherThread& t, const GatherCall& call) {
    size_t n = 0;
    // Counts words even when the array is full, so a returned length above the array's size tells
    // the caller that the stored key is cut short and must not be used.
    auto put = [&](u32 w) {
        if (n < t.key.size()) {
            t.key[n] = w;
        }
        ++n;
    };
    const StageRequest& r = t.request;
    const StageRegisters defaults;
    const StageRegisters& regs = call.registers != nullptr ? *call.registers : defaults;
    put(static_cast<u32>(r.stageKey));
    put(static_cast<u32>(r.stageKey >> 32));
    put(call.pgmRsrc1);
    put(call.rectList ? 1 : 0);
    // With the texture generation in the key, entries made under an earlier generation stop
    // matching without being searched out.
    put(static_cast<u32>(t.seenGeneration));
    put(static_cast<u32>(t.seenGeneration >> 32));
    put(call.storageOut);
    if (call.stage == 1) {
        put(regs.pixel.psInputEna);
        put(regs.pixel.psInputAddr);
        put(regs.pixel.colFormat);
        put(regs.pixel.sampleRate ? 1 : 0);
        for (u32 info : regs.pixel.colorInfo) {
            put(info);
        }
        for (u32 cntl : regs.pixel.psInputCntl) {
            put(cntl);
        }
    } else if (call.stage == 2) {
        for (u32 threads : regs.threads) {
            put(threads);
        }
    }
    for (size_t i = 0; i < r.slotDescriptors.size(); ++i) {
        const u32* d = r.slotDescriptors[i];
        // The presence word keeps an absent descriptor apart from one full of zeros: absent takes
        // one word, a sampler five, an image nine. The descriptor's contents are stored, not its
        // address.
        put(d != nullptr ? 1 : 0);
        if (d != nullptr) {
            const size_t words = IsSampler(*r.scan, i) ? 4 : 8;
            for (size_t k = 0; k < words; ++k) {
                put(d[k]);
            }
        }
    }
    for (const u32* v : r.typedBuffers) {
        put(v != nullptr ? 1 : 0);
        if (v != nullptr) {
            // Only the last word of a typed buffer's V# counts, so a draw that changes just the
            // base or record count still hits.
            put(v[3]);
        }
    }
    return n;
}

void BindThreadState(const StageGathering& g, GatherThread& t) {
    if (t.owner != &g) {
        t = GatherThread{};
        t.owner = &g;
    }
}

GatherThread& ThisThread() {
    static thread_local GatherThread thread;
    return thread;
}

void FlushThreadStores(StageGathering& g) {
    GatherThread& t = ThisThread();
    // Stores gathered for another owner are left alone, since g.writeBack belongs to this one.
    if (t.owner == &g && t.recording != nullptr) {
        FlushStores(t.stores, *t.recording, g.writeBack);
    }
}

void GatherStageResources(StageGathering& g, GatherThread& t, const GatherCall& call, std::vector<u32>& words,
                          ShaderRef& shader, u64& exportMask) {
    if (t.owner != &g) {
        // The caller's request survives the reset: it may have prepared the stage itself.
        StageRequest request = std::move(t.request);
        RecordingThread* recording = t.recording;
        BindThreadState(g, t);
        t.request = std::move(request);
        t.recording = recording;
    }
    StageRequest& request = t.request;
    // On failure only `shader` is reset; `words` and `exportMask` keep what the caller passed, so
    // the handle has to be tested before they are used.
    if (!call.prepared && !PrepareStage(g.services, t.programs, g.scans, call.stage, call.address, call.userData,
                                        call.pgmRsrc1, call.pgmRsrc2, call.rectList, request)) {
        shader = {};
        return;
    }
    // Must follow preparation, because PrepareStage replaces request.input with a fresh one.
    request.input.interlock = call.storageOut;
    if (g.textureGeneration != nullptr) {
        t.seenGeneration = g.textureGeneration->load(std::memory_order_relaxed);
    }

    // Comes before the copy: noting a range also materializes it, so CopyConstants then reads
    // memory that holds those GPU writes.
    NoteStageReads(g, t, call);
    CopyConstants(g, t, call, words);

    t.gatheringPixelStage = call.stage == 1;
    if (t.recording != nullptr) {
        FlushStores(t.stores, *t.recording, g.writeBack);
    }

    const ProgramLoadScan& scan = *request.scan;
    const bool motion = (request.recognised & kMotionShader) != 0;
    const size_t keyWords = BuildBindingKey(t, call);
    // A stencil reader's specs depend on the depth targets prepared this frame, which the key does
    // not hold, so its bindings are built anew for each draw.
    bool cacheable = keyWords <= kMaxBindingKeyWords && (request.recognised & kStencilReadShader) == 0;
    ProgramBindings* bindings = cacheable ? &BindingsOf(t) : nullptr;
    if (bindings != nullptr) {
        for (size_t position = 0; position < kBindingsPerProgram; ++position) {
            CachedBinding& entry = bindings->entries[bindings->order[position]];
            // The sizes are compared first; an unused entry has an empty key and so cannot match a
            // real one.
            if (entry.key.size() != keyWords || !std::equal(entry.key.begin(), entry.key.end(), t.key.begin())) {
                continue;
            }
            ++t.cacheHits;
            MakeMostRecent(*bindings, position);
            for (size_t i = 0; i < request.slotDescriptors.size() && i < entry.textures.size(); ++i) {
                const u32* d = request.slotDescriptors[i];
                const TextureBinding& b = entry.textures[i];
                // An equal descriptor does not mean an unchanged texture, so image slots are
                // synced even on a hit; samplers and absent descriptors reuse the stored slot.
                words.push_back(d != nullptr && !IsSampler(scan, i) ? g.textures->Sync(b, d, IsStorage(scan, i))
                                                                    : b.slot);
            }
            if (motion) {
                // The scale follows the constants and slots here and on the miss path below; the
                // two must append in the same order, as the same shader reads both.
                words.push_back(ScaleWord(g.services.frameRateScale));
            }
            exportMask = entry.exportMask;
            shader = entry.shader;
            return;
        }
    }

    const StageRegisters defaults;
    const StageRegisters& regs = call.registers != nullptr ? *call.registers : defaults;
    FillPixelInterface(request, regs.pixel, regs.threads);
    if ((request.recognised & kStencilReadShader) != 0) {
        bool marked = false;
        for (size_t i = 0; i < request.slotDescriptors.size() && i < scan.slots.size(); ++i) {
            const u32* d = request.slotDescriptors[i];
            if (ReadsMultisampledStencil(scan.slots[i].kind, request.slotSpecs[i], d) &&
                g.textures->MultisampledStencil(d)) {
                MarkMultisampledStencil(request.slotSpecs[i], d);
                marked = true;
            }
        }
        if (marked) {
            // The input key covers the slot specs, so it is computed again once marking has
            // changed them.
            request.inputKey = StageInputKey(request.stageKey, request, request.slotSpecs);
        }
    }
    t.slotBindings.clear();
    bool specChanged = false;
    for (size_t i = 0; i < request.slotDescriptors.size(); ++i) {
        const u32* d = request.slotDescriptors[i];
        // An absent descriptor still adds its default binding, which keeps words and slotBindings
        // in step with the slot index.
        TextureBinding binding;
        if (d != nullptr && IsSampler(scan, i)) {
            binding.slot = g.samplerSlot ? g.samplerSlot(d) : 0;
        } else if (d != nullptr) {
            bool bindingCacheable = true;
            binding.slot = g.textures->Bind(d, request.slotSpecs[i], IsStorage(scan, i),
                                            (request.recognised & kStencilReadShader) != 0, binding, bindingCacheable);
            // One slot that may not be cached rules out the whole binding, and a later slot cannot
            // turn this back on.
            cacheable = cacheable && bindingCacheable;
            if (binding.extent != 0) {
                request.slotSpecs[i].special = 1;
                specChanged = true;
            }
        }
        words.push_back(binding.slot);
        t.slotBindings.push_back(binding);
    }
    if (motion) {
        words.push_back(ScaleWord(g.services.frameRateScale));
    }
    if (specChanged) {
        request.inputKey = StageInputKey(request.stageKey, request, request.slotSpecs);
    }
    // Runs after the last spec change, so that resolution sees the final input key.
    ResolveStageShader(g.resolution, t.resolve, request, call.address, shader, exportMask);

    // A result with no handle is not stored; otherwise equal draws would keep hitting it and never
    // try resolution again.
    if (bindings != nullptr && cacheable && AnyHandle(shader)) {
        // The last position is the least recently used entry; it is moved to the front and then
        // overwritten through order[0].
        MakeMostRecent(*bindings, kBindingsPerProgram - 1);
        CachedBinding& entry = bindings->entries[bindings->order[0]];
        entry.key.assign(t.key.begin(), t.key.begin() + keyWords);
        entry.exportMask = exportMask;
        entry.shader = shader;
        entry.textures = t.slotBindings;
    }
}

} // namespace Gpu
