// Stage preparation: programs read once per frame per thread, recognition, keys, the shared
// analyses and the descriptors of the program's slots.
#include "gpu/vulkan/stages/prepare.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "gpu/vulkan/stages/descriptors.h"

namespace Gpu {

namespace {
// Turns a stage's registers and user data into a StageRequest holding code, keys, the load scan
// and descriptor pointers. PrepareStage drives the work: FindProgram and FindFetch serve code from
// the thread's ProgramCache and read it again when neither the frame number nor the stored page
// values vouch for it. ScanMap then gives all threads one analysis per stage key, and its slot
// paths are resolved against this call's user data. RendererStageServices fills in callbacks and
// switches that these steps consult.
constexpr u64 kPageValueLimit = 32ull << 30; // stored page values cover the first 32 GiB
constexpr u64 kPage = 4096;
constexpr u64 kFibonacci = 0x9E3779B97F4A7C15ull;

// The combined stored values of the pages of [begin, end); 0 when any page has none.
u64 PageStateHash(const StageServices& s, u64 begin, u64 end) {
    if (!s.pageValue || begin >= kPageValueLimit || end > kPageValueLimit || begin >= end) {
        return 0;
    }
    u64 h = 0;
    // The end is rounded up so that a partly covered last page counts: [0x1FF0, 0x2010) takes in
    // pages 1 and 2.
    for (u64 page = begin / kPage; page < (end + kPage - 1) / kPage; ++page) {
        const u64 v = s.pageValue(page);
        if (v == 0) {
            return 0;
        }
        // Multiplying after each xor makes the order of pages matter, so two pages that swap
        // values give a different result.
        h = (h ^ v) * kFibonacci;
    }
    return h;
}

// The record's code is still what the thread read: its pages kept their stored values.
bool StillCurrent(const StageServices& s, const ProgramInfo& info, u64 address) {
    // A zero pageHash means there is no proof of the code's state, so the caller has to read it
    // again.
    if (info.pageHash == 0 || info.code.dwords == 0 || !s.noteRead) {
        return false;
    }
    const u64 end = address + info.code.dwords * 4;
    s.noteRead(address, end);
    return PageStateHash(s, address, end) == info.pageHash;
}

void Track(const StageServices& s, ProgramInfo& info, u64 address) {
    // Cleared first, so that an early return leaves the record untracked and not paired with the
    // hash of older code.
    info.pageHash = 0;
    if (info.code.dwords == 0 || !s.noteRead) {
        return;
    }
    const u64 end = address + info.code.dwords * 4;
    s.noteRead(address, end);
    info.pageHash = PageStateHash(s, address, end);
}

void ForgetOnRemap(const StageServices& s, ProgramCache& cache) {
    // Both maps are keyed by guest address, which may name other memory after a remap. Clearing
    // them ends the life of references handed out earlier.
    if (cache.seenMapping != s.mappingCounter) {
        cache.programs.Clear();
        cache.fetches.Clear();
        cache.seenMapping = s.mappingCounter;
    }
}

const ProgramInfo& FindFetch(const StageServices& s, ProgramCache& cache, u64 address) {
    ProgramInfo& info = cache.fetches.FindOrInsert(address);
    // Within a frame the record is used unchecked, so code that changes during the frame is
    // noticed in a later one.
    if (info.frame == s.frameNumber) {
        return info;
    }
    const bool current = StillCurrent(s, info, address);
    info.frame = s.frameNumber;
    if (current) {
        return info;
    }
    const std::span<const u32> words = ReadFetchShader(s.read, address);
    info.code = {};
    info.code.code = words.empty() ? nullptr : words.data();
    // An unreadable fetch shader is stored with zero dwords, and the frame mark set above stops
    // further attempts in the same frame.
    info.code.dwords = words.size();
    info.code.codeHash = words.empty() ? 0 : Zeph::PieceHash::Hash64(words.data(), words.size_bytes());
    Track(s, info, address);
    return info;
}
} // namespace

const ProgramLoadScan* ScanMap::FindOrAnalyse(u64 stageKey, const Gcn::Input& input, u64 address,
                                              const std::function<void(const std::string&)>& noteIssue) {
    {
        // The shared lock covers only the lookup. Analysis runs with no lock held, so a slow
        // program does not hold up threads looking for others.
        std::shared_lock lock(lock_);
        if (auto it = scans_.find(stageKey); it != scans_.end()) {
            return it->second.get();
        }
    }
    Gcn::Analysis analysis = Gcn::Analyze(input);
    if (!analysis.untrackedLoads.empty() && noteIssue) {
        noteIssue(fmt::format("shader {:x} stage {}: {} untracked mirror load(s) (first at {:#x})", address,
                              input.stage, analysis.untrackedLoads.size(), analysis.untrackedLoads.front()));
    }
    auto scan = std::make_unique<ProgramLoadScan>(MakeLoadScan(std::move(analysis)));
    std::unique_lock lock(lock_);
    // Two threads may have analysed the same program; the first insertion stays.
    return scans_.try_emplace(stageKey, std::move(scan)).first->second.get();
}

size_t ScanMap::Size() {
    std::shared_lock lock(lock_);
    return scans_.size();
}

const ProgramInfo& FindProgram(const StageServices& s, ProgramCache& cache, u8 stage, u64 address) {
    // Must come before the lookup below. FindFetch makes no such check itself and relies on
    // FindProgram having run first in PrepareStage.
    ForgetOnRemap(s, cache);
    // The stage sits in the low address bits, which relies on those bits being clear in program
    // addresses: 0x1000 for stage 1 becomes key 0x1001.
    ProgramInfo& info = cache.programs.FindOrInsert(address | stage);
    if (info.frame == s.frameNumber) {
        return info;
    }
    const bool current = StillCurrent(s, info, address);
    info.frame = s.frameNumber;
    if (current) {
        return info;
    }
    info.code = ReadProgram(s.read, address, stage == 0);
    Track(s, info, address);
    return info;
}

bool PrepareStage(const StageServices& s, ProgramCache& cache, ScanMap& scans, u8 stage, u64 address,
                  const u32* userData, u32 pgmRsrc1, u32 pgmRsrc2, bool rectList, StageRequest& out) {
    const ProgramInfo& program = FindProgram(s, cache, stage, address);
    // Returns before `out` is touched, so after a failure the request still describes the previous
    // stage.
    if (program.code.dwords == 0) {
        if (s.noteIssue) {
            s.noteIssue(fmt::format("program {:x} unreadable", address));
        }
        return false;
    }
    std::span<const u32> fetch;
    u64 fetchHash = 0;
    const s32 r = program.code.fetchRegister;
    // Register 15 has no partner for the pointer's high word.
    if (r >= 0 && r <= 14) {
        // A zero pointer or unreadable fetch shader does not fail the stage; it goes on with empty
        // fetch code and a fetch hash of 0.
        if (const u64 pointer = PointerOf(userData + r); pointer != 0) {
            // This lookup inserts into the fetch map, not the program map, so the `program`
            // reference taken above is not disturbed.
            const ProgramInfo& f = FindFetch(s, cache, pointer);
            if (f.code.dwords != 0) {
                fetch = {f.code.code, f.code.dwords};
                fetchHash = f.code.codeHash;
            }
        }
    }

    // The request is reused from call to call, so the lists are emptied and the input rebuilt to
    // keep the last stage's values out.
    out.slotSpecs.clear();
    out.slotDescriptors.clear();
    out.typedBuffers.clear();
    out.input = Gcn::Input{};
    Gcn::Input& in = out.input;
    in.stage = stage;
    in.code = {program.code.code, program.code.dwords};
    in.fetchCode = fetch;
    in.pgmRsrc1 = pgmRsrc1;
    in.pgmRsrc2 = pgmRsrc2;
    out.rectList = rectList;

    const Recognised recognised =
        Recognise(s.recognitions, stage, program.code.codeHash, program.code.footerHash, program.code.dwords);
    out.recognised = recognised.effects;
    out.normaliseSamplers = false;
    const bool vertex = stage == 0;
    // A recognised motion program keeps its own uniform where the sample record's address would go.
    in.probe = vertex && s.probe && (recognised.effects & kMotionShader) == 0;
    // 0xFFFFFFFF stands for no probed pc and is tested again when the salt is made.
    in.probePc = in.probe ? s.probePc : 0xFFFFFFFF;
    in.boomCheck = vertex && s.boom;
    in.rectList = vertex && rectList;
    in.separateStorage = s.noStorageReadWithoutFormat;
    in.noFloatPreserve = s.noFloatPreserve;

    out.codeHash = program.code.codeHash;
    out.fetchHash = fetchHash;
    // The probed pc changes the translation, so a probe at another pc is another stage; without
    // one the key is the plain probe key.
    const u64 probeSalt = in.probePc != 0xFFFFFFFF ? (u64{in.probePc} << 32 | 0x9E37) : 0;
    // The tag, like the salt, is folded into the code hash, so the effects a program was
    // recognised for can separate its key and its scan from the plain program's.
    out.stageKey = StageKey(stage, program.code.codeHash ^ recognised.tag ^ probeSalt, fetchHash, pgmRsrc2,
                            in.probe != 0, in.boomCheck != 0);
    out.scan = scans.FindOrAnalyse(out.stageKey, in, address, s.noteIssue);

    // A path that fails still adds its null, so index i means the same slot in slotDescriptors and
    // in scan->slots.
    for (const Gcn::ResourceRecord& slot : out.scan->slots) {
        const u32 bytes = slot.kind == static_cast<u8>(Gcn::ResourceKind::Sampler) ? 16 : 32;
        out.slotDescriptors.push_back(ResolvePath(s.read, userData, slot.path, bytes));
    }
    for (const DescriptorPath& path : out.scan->typedBuffers) {
        out.typedBuffers.push_back(ResolvePath(s.read, userData, path, 16));
    }
    return true;
}


} // namespace Gpu

#include "gpu/vulkan/frame/probes.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

StageServices RendererStageServices(Renderer::Impl& r, const CpuRead& read) {
    StageServices s;
    s.read = read;
    s.frameNumber = r.frame.frameNumber;
    if (const u64* hashes = r.hashes.pageHashes) {
        // Pages past the table report 0, which PageStateHash takes as no stored value, so code
        // there is read again each frame.
        s.pageValue = [hashes](u64 page) { return page < kHashedGuestPages ? hashes[page] : 0; };
    }
    // Captures the renderer by reference, so the returned services must not outlive it.
    s.noteIssue = [&r](const std::string& issue) { r.reports.NoteIssue(issue); };
    s.noStorageReadWithoutFormat = !r.pipelineCaps.storageImageReadWithoutFormat;
    s.noFloatPreserve = !r.pipelineCaps.signedZeroInfNanPreserveFloat32;
    s.boom = r.switches.boom && !r.reports.collectDrawLines;
    s.probePc = ReadProbePc().value_or(0xFFFFFFFF);
    s.frameRateScale = r.frontEnd.frameRateScale;
    s.depthOfFieldOff = r.depthOfFieldOff;
    return s;
}

} // namespace Gpu
