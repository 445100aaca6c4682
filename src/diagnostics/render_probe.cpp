/*
 * Collects per-thread counters for a submission and folds them into a ring of records that is
 * later printed as CSV. The calls for one submission run in the order Begin, Claim on each working
 * thread, the timers and counters, then End. Threads write through the thread-local CurrentSlot
 * without a lock, so their work must have finished before End reads the slots or the next Begin
 * clears them. The mutex covers only appending to the ring and freezing it.
 */
#include "diagnostics/render_probe.h"

#include <ctime>
#include <sched.h>

#include <fmt/format.h>

#include "diagnostics/debug_report.h"
#include "host/clock.h"
#include "host/thread.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Zeph::RenderProbe {

thread_local ThreadSlot* CurrentSlot = nullptr;
thread_local bool DrawSampled = false;

namespace {

// Indexed by Phase, so the order must follow the enum; the recorders header takes its column names
// from here while PrintRecord takes the values by index.
constexpr const char* kPhaseNames[kPhases] = {"hash", "apply", "draw", "shader", "identify", "state", "issue"};
constexpr const char* kCommandNames[kCommands] = {"tables", "fixed",   "shaders", "clip",    "viewport",
                                                  "raster", "bias",    "depth",   "bounds",  "scissor",
                                                  "stencil", "blend",  "index",   "draw"};

// Treats the struct as a plain array of u64, 14 at present. A member of another type or size would
// break the sums.
void AddMemory(MemoryStats& sum, const MemoryStats& add) {
    constexpr size_t kFields = sizeof(MemoryStats) / sizeof(u64);
    auto* s = reinterpret_cast<u64*>(&sum);
    const auto* a = reinterpret_cast<const u64*>(&add);
    for (size_t i = 0; i < kFields; ++i) {
        s[i] += a[i];
    }
}

// Yields 8 fixed columns, 3 for each of 7 phases and 14 commands, 43 in all. PrintRecord must
// write its values in the same order.
std::string RecordersHeader() {
    std::string text = "frame,start_ns,end_ns,tid,cpu_mask_hex,blocks,block_ns,recent_hits";
    for (const char* name : kPhaseNames) {
        text += fmt::format(",{0}_calls,{0}_samples,{0}_ns", name);
    }
    for (const char* name : kCommandNames) {
        text += fmt::format(",cmd_{}", name);
    }
    return text + "\n";
}

void PrintRecord(const SubmitRecord& r, std::string& memory, std::string& recorders) {
    const PendingHeader& h = r.header;
    for (const ThreadStats& t : r.threads) {
        if (t.tid == 0) {
            continue;
        }
        recorders += fmt::format("{},{},{},{},{:x},{},{},{}", h.submission, h.startNs, h.endNs, t.tid, t.cpuMask,
                                 t.blocks, t.blockNs, t.recentHits);
        for (const PhaseStats& p : t.phases) {
            recorders += fmt::format(",{},{},{}", p.calls, p.samples, p.ns);
        }
        for (u64 c : t.commands) {
            recorders += fmt::format(",{}", c);
        }
        recorders += "\n";
    }
    for (u32 i = 0; i <= kNoArena; ++i) {
        const MemoryStats& m = r.memory[i];
        if (m.newPieces == 0 && m.changedPieces == 0 && m.samePieces == 0 && m.inflightPieces == 0 &&
            m.excludedArenaBytes == 0) {
            continue;
        }
        // The last entry, kNoArena, has no range of its own and prints as 0,0.
        const ArenaRange range = i < h.arenaCount && i < kArenas ? h.arenas[i] : ArenaRange{0, 0};
        memory += fmt::format("{},{},{},{:x},{:x},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", h.submission,
                              h.startNs, h.endNs, range.lo, range.hi, m.newPieces, m.newBytes, m.changedPieces,
                              m.changedBytes, m.samePieces, m.sameBytes, m.inflightPieces, m.inflightBytes,
                              m.changedDuringCopy, m.fusedBytes, m.rereadBytes, m.unusedStagingBytes,
                              m.excludedArenaBytes, m.subpageSavedBytes);
    }
}

// Every recorder thread claims its slot at each job, also when the job left it nothing to record;
// such a slot did no work in the submission and gets no row.
bool DidWork(const ThreadSlot& slot) {
    const ThreadStats& t = slot.stats;
    bool any = t.blocks != 0 || t.recentHits != 0;
    for (const PhaseStats& p : t.phases) {
        any = any || p.calls != 0;
    }
    for (u64 c : t.commands) {
        any = any || c != 0;
    }
    for (const MemoryStats& m : slot.memory) {
        any = any || m.newPieces != 0 || m.changedPieces != 0 || m.samePieces != 0 || m.inflightPieces != 0 ||
              m.excludedArenaBytes != 0;
    }
    return any;
}

std::string LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    return text;
}

} // namespace

u64 NowNs() { return static_cast<u64>(Host::SteadyNanos()); }

// A nonzero tid marks the slot as claimed. Begin resets it to 0 and End skips such slots, so a
// thread has to claim again for each submission. The index must be below kSlots; it is not checked
// here.
void Probe::Claim(u32 slot) {
    CurrentSlot = &slots_[slot];
    CurrentSlot->stats.tid = static_cast<u64>(Host::CurrentThreadId());
}

void Probe::Begin(u64 submission, std::span<const ArenaRange> arenas) {
    if (ring_ == nullptr) {
        // Allocated at the first submission, since the ring takes about 49 MB (4,096 records of
        // 11,984 bytes). The parentheses zero it.
        ring_.reset(new SubmitRecord[kRingRecords]());
    }
    pending_.submission = submission;
    pending_.startNs = NowNs();
    pending_.endNs = 0;
    // Arenas beyond the first kArenas are dropped; ArenaIndex then finds no match for their ranges
    // and returns kNoArena.
    pending_.arenaCount = static_cast<u32>(std::min<size_t>(arenas.size(), kArenas));
    for (u32 i = 0; i < pending_.arenaCount; ++i) {
        pending_.arenas[i] = arenas[i];
    }
    for (ThreadSlot& slot : slots_) {
        if (slot.stats.tid != 0) {
            slot = ThreadSlot{};
        }
    }
}

void Probe::End() {
    pending_.endNs = NowNs();
    std::lock_guard lock(mutex_);
    if (frozen_ || ring_ == nullptr) {
        return;
    }
    // The oldest record is overwritten once the ring is full: with count_ at 5,000 the record goes
    // to index 904.
    SubmitRecord& r = ring_[count_ % kRingRecords];
    ++count_;
    r.header = pending_;
    // A reused record still holds the sums of an older submission, and AddMemory only adds. Old
    // thread entries need no clearing, as tid 0 makes PrintRecord pass over them.
    r.memory = {};
    for (u32 i = 0; i < kSlots; ++i) {
        const ThreadSlot& slot = slots_[i];
        if (slot.stats.tid == 0) {
            r.threads[i].tid = 0;
            continue;
        }
        r.threads[i] = slot.stats;
        if (!DidWork(slot)) {
            r.threads[i].tid = 0;
        }
        for (u32 m = 0; m <= kNoArena; ++m) {
            AddMemory(r.memory[m], slot.memory[m]);
        }
    }
}

// The range must lie wholly inside one arena. With an arena of 0x1000 to 0x3000, the range 0x2000
// to 0x3000 matches, while 0x2800 to 0x3800 gives kNoArena.
u32 Probe::ArenaIndex(u64 start, u64 end) const {
    for (u32 i = 0; i < pending_.arenaCount; ++i) {
        if (pending_.arenas[i].lo <= start && end <= pending_.arenas[i].hi) {
            return i;
        }
    }
    return kNoArena;
}

Probe::Tables Probe::Freeze() {
    u64 n = 0;
    {
        std::lock_guard lock(mutex_);
        // End appends under the same mutex and checks this flag, so once it is set the ring no
        // longer changes and can be printed below without the lock.
        frozen_ = true;
        n = count_;
    }
    Tables t;
    t.total = n;
    if (n == 0) {
        return t;
    }
    t.kept = std::min(n, kRingRecords);
    t.memory = "frame,start_ns,end_ns,lo_hex,hi_hex,new_pieces,new_bytes,changed_pieces,changed_bytes,same_pieces,"
               "same_bytes,inflight_pieces,inflight_bytes,changed_during_copy,fused_bytes,reread_bytes,"
               "unused_staging_bytes,excluded_arena_bytes,subpage_saved_bytes\n";
    t.recorders = RecordersHeader();
    // Oldest first: for n = 5,000 this visits indices 904 to 4,095, then 0 to 903.
    for (u64 i = n - t.kept; i < n; ++i) {
        PrintRecord(ring_[i % kRingRecords], t.memory, t.recorders);
    }
    return t;
}

void Probe::Write(DebugReport& report, const std::string& stamp) {
    Tables t = Freeze();
    if (t.total == 0) {
        return;
    }
    const std::string memory_name = fmt::format("render-{}.memory.csv", stamp);
    const std::string recorders_name = fmt::format("render-{}.recorders.csv", stamp);
    report.AddEntry(memory_name, t.memory, DebugReport::Category::Session);
    report.AddEntry(recorders_name, t.recorders, DebugReport::Category::Session);
    const std::string path = report.ArchivePath(DebugReport::Category::Session).string();
    Common::Log::TryWriteLine(Summary(t.kept, t.total, memory_name, recorders_name, path));
}

Probe& ProcessProbe() {
    // Never deleted, so the slots that CurrentSlot points to outlive static destruction at exit.
    static Probe* probe = new Probe();
    return *probe;
}

// The 1/64 in the text is fixed and must be kept in step with the modulus in TimedDraw.
std::string Summary(u64 last, u64 total, const std::string& memory_name, const std::string& recorders_name,
                    const std::string& archive) {
    return fmt::format("Render probe: last {} of {} submits; Draw sampled 1/64, phase times inclusive; staged {} and {} "
                       "({})",
                       last, total, memory_name, recorders_name, archive);
}

void Write() {
    if (Common::DebugLevel() == 0) {
        return;
    }
    ProcessProbe().Write(DebugReports(), LocalStamp());
}

PhaseTimer::PhaseTimer(Phase phase) {
    if (CurrentSlot == nullptr) {
        return;
    }
    PhaseStats& p = CurrentSlot->stats.phases[static_cast<size_t>(phase)];
    // Counts untimed entries too, so the mean time of a phase is ns divided by samples, not by
    // calls.
    ++p.calls;
    if (phase == Phase::Hash || phase == Phase::Apply || DrawSampled) {
        record_ = &p;
        ++p.samples;
        start_ = NowNs();
    }
}

void PhaseTimer::Stop() {
    if (record_ != nullptr) {
        record_->ns += NowNs() - start_;
        // Makes a second call do nothing, as when the destructor follows an explicit Stop.
        record_ = nullptr;
    }
}

DrawTimer::DrawTimer(u64 submission) {
    if (CurrentSlot == nullptr) {
        return;
    }
    PhaseStats& p = CurrentSlot->stats.phases[static_cast<size_t>(Phase::Draw)];
    // Must be decided before the count goes up. In submission 1 the first timed draw is the one
    // with 47 calls before it (17 + 47 = 64); a thread with fewer draws there times none.
    const bool timed = TimedDraw(submission, p.calls);
    ++p.calls;
    if (timed) {
        ++p.samples;
        record_ = &p;
        // Saved so that a timed draw nested in another gives the flag back as it found it; an
        // untimed draw leaves the flag alone.
        previous_ = DrawSampled;
        DrawSampled = true;
        start_ = NowNs();
    }
}

DrawTimer::~DrawTimer() {
    if (record_ != nullptr) {
        record_->ns += NowNs() - start_;
        DrawSampled = previous_;
    }
}

BlockTimer::BlockTimer() {
    if (CurrentSlot != nullptr) {
        start_ = NowNs();
    }
}

BlockTimer::~BlockTimer() {
    // The thread must have claimed its slot before the timer was constructed; otherwise start_ is
    // still 0 and the whole clock value would be added.
    if (CurrentSlot == nullptr) {
        return;
    }
    ThreadStats& t = CurrentSlot->stats;
    ++t.blocks;
    t.blockNs += NowNs() - start_;
    const int cpu = sched_getcpu();
    // Rejects the -1 of a failed call and processors from 64 up, which have no bit in the mask.
    // Blocks ending on processors 3 and 5 give 0x28.
    if (cpu >= 0 && cpu < 64) {
        t.cpuMask |= u64{1} << cpu;
    }
}

} // namespace Zeph::RenderProbe
