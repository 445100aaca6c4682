/*
 * Predicts stage variants by giving the draw path's routines the inputs and descriptors a draw
 * would have. Programs can be prepared ahead: Add, then Seal, then PrepareSome on the workers,
 * WaitForAll, and Find. AnalysisWorker takes batches of configurations and passes them to
 * Worker::Process, which finds or prepares the program, fills the input from header words,
 * fabricates descriptors through TraceSlot, has the slot specs built and calls Emit. Errors travel
 * as exceptions up to AnalysisWorker, which counts them by text, while a program's own error is
 * kept with it and thrown again for each configuration.
 */
#include "gpu/aot/analysis_workers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "gpu/aot/bounded_read.h"
#include "gpu/aot/fetch_shader.h"
#include "gpu/gcn/analysis.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace Gpu::Aot {

namespace {

constexpr const char* kTruncatedHeader = "Truncated source header";
constexpr const char* kNoHeaderWord = "Program without its header word";
constexpr std::uint32_t kHeaderWord = 0xBEEB03FF; // s_mov_b32 vcc_hi, literal
// The fetch shaders load the vertex table through the pointer in user-data registers 2 and 3.
constexpr std::uint8_t kVertexTableRegister = 2;
constexpr std::uint32_t kMaxImageSide = 16384;

// Usage slot types the tracing reads.
enum UsageType : std::uint8_t {
    kImmImage = 0,
    kImmSampler = 1,
    kImmStorageImage = 4,
    kPtrResourceTable = 10,
    kPtrImageTable = 19,
    kPtrSamplerTable = 21,
    kPtrImageTable2 = 25,
    kPtrExtendedUserData = 27,
};

// A usage slot packs four bytes, from the lowest up: type, API slot, start register, flags.
// 0x02030100 is type 0, API slot 1, start register 3, flags 2.
std::uint8_t TypeOf(std::uint32_t u) { return u & 0xFF; }
std::uint8_t ApiSlotOf(std::uint32_t u) { return u >> 8 & 0xFF; }
std::uint8_t StartOf(std::uint32_t u) { return u >> 16 & 0xFF; }
std::uint8_t FlagsOf(std::uint32_t u) { return u >> 24 & 0xFF; }

// The linked program and the analysis number the stages differently: 1 becomes 0, 0 becomes 1, and
// other values become 2.
std::uint8_t StageOf(const LinkedProgram& p) {
    return p.stage == 1 ? 0 : p.stage == 0 ? 1 : 2;
}

std::uint32_t HeaderWord(const std::uint8_t* header, std::uint64_t size, std::uint64_t offset);
std::uint32_t HeaderWord(const Configuration& c, std::uint64_t offset) { return HeaderWord(c.header, c.headerSize, offset); }

// Shared by Prepare and Process, so that the analysis and the emitted variant see the same code,
// registers and device flags. Fields of a single stage are added by Process.
Gcn::Input BaseInput(const PreparedProgram& p, std::uint8_t stage, std::uint32_t rsrc1, std::uint32_t rsrc2,
                     const AnalysisJob& job) {
    Gcn::Input in;
    in.stage = stage;
    in.code = p.code;
    in.fetchCode = p.fetch;
    in.pgmRsrc1 = rsrc1;
    in.pgmRsrc2 = rsrc2;
    in.separateStorage = job.noFormatlessReads ? 1 : 0;
    in.noFloatPreserve = job.noFloatPreserve ? 1 : 0;
    return in;
}

std::uint32_t HeaderWord(const std::uint8_t* header, std::uint64_t size, std::uint64_t offset) {
    // Callers pass small fixed offsets, so offset + 4 cannot wrap.
    Require(size >= offset + 4, kTruncatedHeader);
    std::uint32_t v;
    std::memcpy(&v, header + offset, 4);
    return v;
}

// Fills p in dependency order: code words, fetch shader, hashes, analysis, recognition. It throws
// on failure and leaves p half filled; PrepareOrNote deals with that.
void Prepare(PreparedProgram& p, const MappedFile& file, const LinkedProgram& program, const std::uint8_t* header,
             std::uint64_t headerSize, const AnalysisJob& job, std::uint32_t rsrc1, std::uint32_t rsrc2) {
    // The code runs from codeOffset up to footerOffset. Comparing differences, after codeOffset
    // itself is checked, avoids a sum that could wrap.
    Require(program.codeOffset <= file.size() && program.footerOffset >= program.codeOffset &&
            program.footerOffset - program.codeOffset <= file.size() - program.codeOffset);
    p.codeSpan = file.data() + program.codeOffset;
    p.codeBytes = program.footerOffset - program.codeOffset;
    // Whole words only: 10 bytes give 2 words, while codeBytes stays 10.
    p.code.resize(p.codeBytes / 4);
    if (!p.code.empty()) {
        std::memcpy(p.code.data(), p.codeSpan, p.code.size() * 4);
    }
    Require(!p.code.empty() && p.code[0] == kHeaderWord, kNoHeaderWord);
    const std::uint8_t stage = StageOf(program);
    // A fetch shader found in the file is referenced in place as well as copied. A built one has
    // no bytes in the file, so fetchSpan stays null and fetchBuilt tells Emit to carry the words.
    if (stage == 0 && CallsFetchShader(p.code)) {
        if (auto found = FindFetchShader(file.bytes(), program.footerOffset)) {
            p.fetch = std::move(found->words);
            p.fetchSpan = file.data() + found->offset;
            p.fetchBytes = found->bytes;
        } else {
            p.fetch = BuildFetchShader({header, static_cast<std::size_t>(headerSize)}, rsrc1, rsrc2);
            p.fetchBuilt = true;
        }
    }
    p.codeHash = Zeph::PieceHash::Hash64(p.code.data(), p.code.size() * 4);
    // Zero stands for a program without a fetch shader.
    p.fetchHash = p.fetch.empty() ? 0 : Zeph::PieceHash::Hash64(p.fetch.data(), p.fetch.size() * 4);
    Gcn::Analysis analysis = Gcn::Analyze(BaseInput(p, stage, rsrc1, rsrc2, job));
    if (!analysis.error.empty()) {
        throw std::runtime_error("Analysis: " + analysis.error);
    }
    p.scan = MakeLoadScan(std::move(analysis));
    p.recognised = Recognise(job.recognitions, stage, p.codeHash, program.hash, p.code.size());
}

// The first entry with the key wins. The result refers to the list or to the fallback, so both
// must outlive its use.
const WadTexture& TextureForKey(const std::vector<SlotTexture>& textures, std::uint32_t key,
                                const WadTexture& fallback) {
    for (const SlotTexture& t : textures) {
        if (t.key == key) {
            return t.texture;
        }
    }
    return fallback;
}

// Every bit of flagMask must be set in the slot; the default 0 accepts all flags. The result
// points into the caller's usage list.
const std::uint32_t* FirstUsage(std::span<const std::uint32_t> usage, std::uint8_t start,
                                std::initializer_list<std::uint8_t> types, std::uint8_t flagMask = 0) {
    for (const std::uint32_t& u : usage) {
        if (StartOf(u) == start && std::find(types.begin(), types.end(), TypeOf(u)) != types.end() &&
            (FlagsOf(u) & flagMask) == flagMask) {
            return &u;
        }
    }
    return nullptr;
}

// The text holds only the path and the usage slots, so slots failing in the same way share one
// entry in the failure counts.
[[noreturn]] void UnknownSource(const char* what, std::uint32_t depth, std::uint32_t reg,
                                std::span<const std::uint32_t> usage) {
    throw std::runtime_error(
        fmt::format("{} slot from an unknown source (path depth {} reg {}, usage{})", what, depth, reg,
                    DescribeUsageSlots(usage)));
}

// Writes words 1 to 3 only; the others keep the zeros that Process put there.
void ImageDescriptor(std::array<std::uint32_t, 8>& d, const WadTexture& t) {
    d[1] = std::uint32_t{t.dataFormat} << 20 | std::uint32_t{t.numFormat} << 26;
    d[2] = ImageSizeWord(t.width, t.height);
    d[3] = std::uint32_t{t.dstSelect[0]} | std::uint32_t{t.dstSelect[1]} << 3 | std::uint32_t{t.dstSelect[2]} << 6 |
           std::uint32_t{t.dstSelect[3]} << 9 | std::uint32_t{t.imageType} << 28;
    // The sample field starts at bit 16 and is filled for these two image types only. Process
    // later rewrites the same bits for its extra multisample variant.
    if (t.imageType == 14 || t.imageType == 15) {
        d[3] |= std::uint32_t{t.samples} << 16;
    }
}

// Fills the descriptor of one analysis image or sampler slot from the configuration.
void TraceSlot(std::array<std::uint32_t, 8>& d, const Gcn::ResourceRecord& slot, const Configuration& c,
               const WadTexture& fallback) {
    const std::span<const std::uint32_t> usage = c.program->usageSlots;
    const std::uint8_t r = slot.path.root;
    const std::uint32_t depth = slot.path.depth;
    const std::uint32_t o = depth >= 1 ? slot.path.offsets[0] : 0;
    bool direct = depth == 0;
    std::uint32_t h = r;
    // One load through the extended user data counts as direct: its words continue the registers
    // from 16, so byte offset 8 becomes register 18.
    if (depth == 1 && FirstUsage(usage, r, {kPtrExtendedUserData}) != nullptr) {
        direct = true;
        h = o / 4 + 16;
    }
    if (slot.kind == static_cast<std::uint8_t>(Gcn::ResourceKind::Sampler)) {
        std::uint32_t index = 0;
        // Start registers are single bytes. Without the range test, the cast would wrap a larger h
        // onto an unrelated register.
        if (const std::uint32_t* u = direct && h <= 0xFF ? FirstUsage(usage, static_cast<std::uint8_t>(h), {kImmSampler})
                                                         : nullptr) {
            index = ApiSlotOf(*u);
        } else if (const std::uint32_t* t = !direct && depth == 1 ? FirstUsage(usage, r, {kPtrSamplerTable}) : nullptr) {
            // Table entries are 16 bytes: offset 32 in a table whose API slot is 1 gives sampler
            // 3.
            index = o / 16 + ApiSlotOf(*t);
        } else {
            UnknownSource("Sampler", depth, r, usage);
        }
        // Sampler 3 takes bit 3 of each mask, placed at bits 20 and 15. An index above 31 leaves
        // the descriptor zero.
        if (index <= 31) {
            d[0] = ((c.samplerMaskA >> index) & 1) << 20 | ((c.samplerMaskB >> index) & 1) << 15;
        }
        return;
    }
    const WadTexture* texture = nullptr;
    if (direct) {
        // The last argument demands flag bit 2, so an image slot at the right register without it
        // is passed over.
        const std::uint32_t* u =
            h <= 0xFF ? FirstUsage(usage, static_cast<std::uint8_t>(h), {kImmImage, kImmStorageImage}, 2) : nullptr;
        if (u == nullptr) {
            UnknownSource("Image", depth, r, usage);
        }
        texture = &TextureForKey(c.slotTextures, ApiSlotOf(*u), fallback);
    } else if (depth == 1 && FirstUsage(usage, r, {kPtrImageTable, kPtrImageTable2}) != nullptr) {
        // Entries are 32 bytes, so offset 64 looks up key 2. Here the key comes from the offset,
        // not from the usage slot's API slot.
        texture = &TextureForKey(c.slotTextures, o / 32, fallback);
    } else if (depth == 1) {
        for (const std::uint32_t u : usage) {
            const std::uint32_t s = StartOf(u);
            // Each table pointer takes two registers: with start 4, root 8 selects table 2.
            // Testing s <= r first keeps the unsigned difference from wrapping.
            if (TypeOf(u) == kPtrResourceTable && s <= r && (r - s) % 2 == 0 && (r - s) / 2 < c.tableTextures.size()) {
                const std::vector<SlotTexture>& list = c.tableTextures[(r - s) / 2];
                // Once the table is known, an offset without an entry gets the fallback instead of
                // failing the configuration.
                texture = &fallback;
                for (const SlotTexture& t : list) {
                    // Keys count 32-bit words here, so key 8 matches byte offset 32; the 64-bit
                    // product cannot wrap. If keys repeat, the last entry wins, unlike in
                    // TextureForKey.
                    if (std::uint64_t{t.key} * 4 == o) {
                        texture = &t.texture;
                    }
                }
                break;
            }
        }
    }
    if (texture == nullptr) {
        UnknownSource("Image", depth, r, usage);
    }
    ImageDescriptor(d, *texture);
}

// Prepares `p` as the configurations of its program need it; a failure is kept as its text.
void PrepareOrNote(PreparedProgram& p, const MappedFile& file, const LinkedProgram& program, const std::uint8_t* header,
                   std::uint64_t headerSize, const AnalysisJob& job) {
    p = PreparedProgram{};
    // Set before preparing, so that a program that failed with a runtime_error is recognised next
    // time and not analysed again.
    p.key = &program;
    try {
        Prepare(p, file, program, header, headerSize, job, HeaderWord(header, headerSize, 16),
                HeaderWord(header, headerSize, 20));
    } catch (const std::runtime_error& e) {
        p.error = e.what();
    } catch (...) {
        // Half prepared: the next configuration of the program tries again.
        p.key = nullptr;
        throw;
    }
}

// State one worker thread carries from one configuration to the next. prog points either into the
// shared prepared table or at own.
struct Worker {
    const AnalysisJob& job;
    WorkerOutput& out;
    PreparedProgram own;                  // the last program met, without a prepared table
    const PreparedProgram* prog = nullptr; // the configuration's program
    std::vector<std::array<std::uint32_t, 8>> descriptors_; // kept for its capacity

    // Records the request as it stands. Process calls it again after altering specs or
    // descriptors, so one configuration can yield several variants, each with its own pair halves.
    void Emit(const StageRequest& request, const Configuration& c) {
        const PreparedProgram& cache = *prog;
        Variant v;
        RecipeStageExtras extras;
        extras.clear_candidate = request.input.stage == 0 && c.vertexOption != 0;
        v.recipe = Recipe::Make(request.input, cache.codeHash, cache.fetchHash, request.slotSpecs, extras);
        // Built fetch words exist only in memory and travel inside the recipe; a found shader is
        // passed as a pointer into the mapped file.
        if (cache.fetchBuilt) {
            v.recipe.fetch_words = cache.fetch;
        } else if (!cache.fetch.empty()) {
            v.fetch = cache.fetchSpan;
            v.fetchBytes = cache.fetchBytes;
        }
        v.code = cache.codeSpan;
        v.codeBytes = cache.codeBytes;
        v.inputKey = request.inputKey;
        v.tag = c.tag;
        v.pathMask = c.pathMask;
        out.variants.push_back(std::move(v));
        const std::uint8_t stage = request.input.stage;
        // Only stages 0 and 1 form pairs, and the colour format is known on the stage 1 side
        // alone.
        if (job.pairHalves && stage <= 1) {
            for (const std::int32_t source : c.pairSources) {
                out.halves.push_back({source, request.inputKey, stage == 1 ? request.input.colFormat : 0, c.pathMask,
                                      stage, c.vertexOption});
            }
        }
    }

    void Process(const Configuration& c) {
        const std::uint8_t stage = StageOf(*c.program);
        const std::uint32_t rsrc1 = HeaderWord(c, 16);
        const std::uint32_t rsrc2 = HeaderWord(c, 20);
        // Configurations are ordered by program, so within a run of the same program this
        // comparison spares the lookup.
        if (prog == nullptr || prog->key != c.program) {
            prog = job.prepared != nullptr ? job.prepared->Find(c.program) : nullptr;
            if (prog == nullptr) {
                // Tested separately from prog, because own may still hold this program after prog
                // has pointed into the prepared table.
                if (own.key != c.program) {
                    PrepareOrNote(own, *c.file, *c.program, c.header, c.headerSize, job);
                }
                prog = &own;
            }
        }
        const PreparedProgram& cache = *prog;
        // Thrown for each configuration, so the failure count reflects configurations, not
        // programs.
        if (!cache.error.empty()) {
            throw std::runtime_error(cache.error);
        }
        StageRequest request;
        Gcn::Input& in = request.input;
        in = BaseInput(cache, stage, rsrc1, rsrc2, job);
        if (stage == 1) {
            in.psInputEna = HeaderWord(c, 32);
            in.psInputAddr = HeaderWord(c, 36);
            in.colFormat = HeaderWord(c, 28);
            // Bounded by 32, the number of interpolants tested in the scan's mask. Controls the
            // program does not read keep their default and make no difference to the input.
            const std::size_t controls = std::min<std::size_t>(32, c.pixelInputControls.size());
            for (std::size_t l = 0; l < controls; ++l) {
                if ((cache.scan.interpolants >> l & 1) != 0) {
                    in.psInputCntl[l] = c.pixelInputControls[l];
                }
            }
            // Each target has four bits of colFormat: 0x40 sets the swizzle of target 1 only.
            for (std::uint32_t n = 0; n < 8; ++n) {
                if ((in.colFormat >> (4 * n) & 0xF) != 0) {
                    in.targetSwizzle[n] = c.colourSwizzle;
                }
            }
            // As the draw path does for the program whose samplers it normalises.
            if ((cache.recognised.effects & kNormalisedSamplers) != 0) {
                request.normaliseSamplers = (in.psInputCntl[0] & 0x3F) == 1;
            }
        } else if (stage == 2) {
            for (std::uint32_t i = 0; i < 3; ++i) {
                // Words at 24, 28 and 32. Stage 1 reads offsets 28 and 32 with another meaning, so
                // the stage must be settled first.
                in.numThreads[i] = HeaderWord(c, 24 + 4 * i);
            }
        }
        request.recognised = cache.recognised.effects;
        request.scan = &cache.scan;
        request.codeHash = cache.codeHash;
        request.fetchHash = cache.fetchHash;
        // The recognition tag is mixed into the stage key only; the request and the recipe keep
        // the plain code hash.
        request.stageKey =
            StageKey(stage, cache.codeHash ^ cache.recognised.tag, cache.fetchHash, rsrc2, false, false);

        const std::size_t slots = cache.scan.slots.size();
        std::vector<std::array<std::uint32_t, 8>>& descriptors = descriptors_;
        // Zeroes what the last configuration left and sets the final size before any data()
        // pointer is taken, since growing later would leave those pointers dangling. Image and
        // sampler slots come first, typed buffers after them.
        descriptors.assign(slots + cache.scan.typedBuffers.size(), {});
        for (std::size_t i = 0; i < slots; ++i) {
            TraceSlot(descriptors[i], cache.scan.slots[i], c, *job.defaultTexture);
            request.slotDescriptors.push_back(descriptors[i].data());
        }
        for (std::size_t m = 0; m < cache.scan.typedBuffers.size(); ++m) {
            const DescriptorPath& path = cache.scan.typedBuffers[m];
            std::uint32_t& word3 = descriptors[slots + m][3];
            // Vertex table entries are 16 bytes, so offset 32 reads format 2. The limit of 255
            // keeps the index at 15 or below.
            word3 = path.depth == 1 && path.root == kVertexTableRegister && path.offsets[0] <= 255
                        ? c.vertexFormats[path.offsets[0] / 16]
                        : kUnknownBufferWord3;
            request.typedBuffers.push_back(descriptors[slots + m].data());
        }
        // Has to follow both loops, as it works from the descriptors they filled, and precede
        // Emit, which reads the resulting specs.
        BuildSlotSpecs(request);
        Emit(request, c);

        if ((cache.recognised.effects & kStencilReadShader) != 0) {
            // The stencil of a one-fragment-format MSAA depth image is read as unsigned words.
            for (std::size_t i = 0; i < slots && i < request.slotSpecs.size(); ++i) {
                Gcn::SlotSpec& spec = request.slotSpecs[i];
                const std::uint32_t* d = descriptors[i].data();
                if (!ReadsMultisampledStencil(cache.scan.slots[i].kind, spec, d)) {
                    continue;
                }
                // Each matching slot gives one extra variant. The changed spec needs a new input
                // key, and both are put back afterwards so that the next variant differs from the
                // base in a single slot.
                const Gcn::SlotSpec kept = spec;
                MarkMultisampledStencil(spec, d);
                const std::uint64_t key = request.inputKey;
                request.inputKey = StageInputKey(request.stageKey, request, request.slotSpecs);
                Emit(request, c);
                spec = kept;
                request.inputKey = key;
            }
        }
        const std::int32_t s = cache.scan.msaaSlot;
        // A negative slot means none; it is tested before the casts, which would turn it into a
        // huge index.
        if (s >= 0 && static_cast<std::size_t>(s) < request.slotSpecs.size() && static_cast<std::size_t>(s) < slots) {
            const Gcn::SlotSpec& spec = request.slotSpecs[s];
            if (spec.dim == 6 && spec.numClass == 0 && spec.depthResolve == 0) {
                // Bits 16 to 19 become 2, so 0xE0030000 turns into 0xE0020000, and the specs are
                // built anew. Nothing is restored, since this is the last use of the request.
                descriptors[s][3] = (descriptors[s][3] & ~0xF0000u) | 2u << 16;
                BuildSlotSpecs(request);
                Emit(request, c);
            }
        }
    }
};

} // namespace

// Each side is stored less one in 14 bits: 1920 x 1080 gives 1919 | 1079 << 14 = 0x10DC77F. A side
// of 0 is stored like 1, and 16384 just fits as 0x3FFF.
std::uint32_t ImageSizeWord(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = std::clamp<std::uint32_t>(width, 1, kMaxImageSide) - 1;
    const std::uint32_t h = std::clamp<std::uint32_t>(height, 1, kMaxImageSide) - 1;
    return (w & 0x3FFF) | (h & 0x3FFF) << 14;
}

// Type and flags are hexadecimal and the start register decimal; the API slot is left out.
// 0x02030100 gives " 0@3/2".
std::string DescribeUsageSlots(std::span<const std::uint32_t> usageSlots) {
    std::string text;
    for (const std::uint32_t u : usageSlots) {
        text += fmt::format(" {:x}@{}/{:x}", TypeOf(u), StartOf(u), FlagsOf(u));
    }
    return text;
}

// Only the addresses are kept, so the program and the file must outlive this object.
void PreparedPrograms::Add(const MappedFile& file, const LinkedProgram& program) {
    entries_.push_back({&program, &file});
}

// Sorting by address serves the binary search in Find, and std::less orders even unrelated
// pointers. prepared_ is sized here, index for index with entries_, so that workers can fill
// elements without a lock.
void PreparedPrograms::Seal() {
    const auto before = [](const Entry& a, const Entry& b) { return std::less<const LinkedProgram*>()(a.program, b.program); };
    std::sort(entries_.begin(), entries_.end(), before);
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const Entry& a, const Entry& b) { return a.program == b.program; }),
                   entries_.end());
    prepared_.resize(entries_.size());
}

void PreparedPrograms::PrepareSome(const AnalysisJob& job, std::atomic<std::uint64_t>& next) {
    // fetch_add hands each index to one worker; `next` must start at 0, or the programs below it
    // are never counted.
    for (std::uint64_t i; (i = next.fetch_add(1)) < entries_.size();) {
        const Entry& e = entries_[i];
        PreparedProgram& p = prepared_[i];
        try {
            const std::uint64_t size = LinkedHeaderSize(*e.file, e.program->headerOffset, e.program->stage);
            PrepareOrNote(p, *e.file, *e.program, e.file->data() + e.program->headerOffset, size, job);
        } catch (const std::exception&) {
            // No configuration can name a program whose header leaves its file.
            p = PreparedProgram{};
        }
        // Failed programs count as well, or WaitForAll would not return. The release publishes the
        // prepared element, and only the last program wakes the waiters.
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == entries_.size()) {
            done_.notify_all();
        }
    }
}

// The acquire pairs with the counter's release, making prepared_ readable without a lock. With no
// entries it returns at once.
void PreparedPrograms::WaitForAll() const {
    for (std::uint64_t d = done_.load(std::memory_order_acquire); d < entries_.size();
         d = done_.load(std::memory_order_acquire)) {
        done_.wait(d, std::memory_order_acquire);
    }
}

// Needs the order made by Seal, and finished preparation. An entry whose key was reset also gives
// null, and the worker then prepares that program itself.
const PreparedProgram* PreparedPrograms::Find(const LinkedProgram* program) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), program, [](const Entry& e, const LinkedProgram* p) {
        return std::less<const LinkedProgram*>()(e.program, p);
    });
    if (it == entries_.end() || it->program != program) {
        return nullptr;
    }
    const PreparedProgram& p = prepared_[static_cast<std::size_t>(it - entries_.begin())];
    return p.key == program ? &p : nullptr;
}

void AnalysisWorker(const AnalysisJob& job) {
    const std::vector<Configuration>& list = *job.configurations;
    // Each worker writes only to its own output, so job.worker must differ between threads.
    Worker worker{job, (*job.outputs)[job.worker], {}, nullptr, {}};
    // About one variant per configuration, shared out among the workers.
    worker.out.variants.reserve(list.size() / std::max<std::size_t>(1, job.outputs->size()) + kConfigurationsPerTake);
    for (;;) {
        // The counter may run past the end. With 130 configurations the takes start at 0, 64 and
        // 128, and the last covers two.
        const std::uint64_t take = job.next->fetch_add(kConfigurationsPerTake);
        if (take >= list.size()) {
            return;
        }
        const std::uint64_t end = std::min<std::uint64_t>(take + kConfigurationsPerTake, list.size());
        for (std::uint64_t i = take; i < end; ++i) {
            // Caught per configuration, so the rest of the batch still runs; variants emitted
            // before the failure stay in the output.
            try {
                worker.Process(list[i]);
            } catch (const std::exception& e) {
                const std::string text = std::string(e.what()).substr(0, kFailureTextBytes);
                worker.out.failures[text] += 1;
            }
        }
    }
}

} // namespace Gpu::Aot
