/*
 * Finds which code touches memory the GPU writes, by taking all access away from those pages and
 * counting the faults. CaptureTargets follows the packets, keeps a shadow of the context registers
 * and records the ranges that draws and events write. Arm turns the captures collected so far into
 * protected page ranges, replacing the previous ones. OnFault looks a fault up there, counts it by
 * instruction address, kind, access and info, and opens the page again. A background thread writes
 * the counts out periodically, and once more when Finish stops it.
 */
#include "gpu/gpu_thread/gpu_written.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/debug_report.h"
#include "host/file_replace.h"
#include "host/page_owners.h"
#include "orbis/common/debug.h"
#include "orbis/core/signals/signal_chain.h"

namespace Zeph::S4 {
namespace {

constexpr u64 kPage = 4096;
constexpr u64 kMaxTarget = 256ull << 20;
constexpr u32 kContextBase = 0xA000;

// Context registers, as numbers.
constexpr u32 kCbTargetMask = 0xA08E;
constexpr u32 kCbColor0Base = 0xA318;
constexpr u32 kDbZInfo = 0xA010;
constexpr u32 kDbStencilInfo = 0xA011;
constexpr u32 kDbZWriteBase = 0xA014;
constexpr u32 kDbStencilWriteBase = 0xA015;
constexpr u32 kDbDepthSlice = 0xA017;
constexpr u32 kDbDepthControl = 0xA200;

constexpr u8 kColourBytes[32] = {4, 1, 2, 2, 4, 4, 4, 4, 4, 4, 4, 8, 8, 4, 16, 4,
                                 2, 2, 2, 2, 4, 4, 8, 4, 4, 4, 4, 4, 4, 4, 4, 4};

// Indexed by register number less 0xA000, so 0xA318 sits at 792. Arm does not clear it, so a
// register set in one submission still holds for draws in the next.
u32 shadow[1024];
std::set<Capture> captured;
std::vector<Capture> kinds; // the latest armed submission's captures, in set order
std::vector<ArmedRange> armed, previous;

// Readers are fault handlers (any thread, inside a signal handler), the writer is Arm.
std::atomic<s32> armLock{0};
// Above zero, armLock counts readers; zero is free and -1 is the writer. It spins on an atomic
// because a signal handler may not lock a mutex.
void LockShared() {
    for (;;) {
        s32 v = armLock.load(std::memory_order_relaxed);
        if (v >= 0 && armLock.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) {
            return;
        }
    }
}
void UnlockShared() { armLock.fetch_sub(1, std::memory_order_release); }
void LockExclusive() {
    s32 expected = 0;
    while (!armLock.compare_exchange_weak(expected, -1, std::memory_order_acquire)) {
        // A failed exchange leaves the value it found in `expected`. Without the reset the next
        // try could match a reader count and replace it with -1 while readers are still inside.
        expected = 0;
    }
}
void UnlockExclusive() { armLock.store(0, std::memory_order_release); }

// The fault table: fixed, open addressing, so the handler never allocates.
struct FaultEntry {
    u64 rip;
    u32 kind;
    u32 access;
    u32 info;
    u32 used;
    u64 count;
    u64 first;
};
constexpr u32 kFaultSlots = 4096;
FaultEntry faultTable[kFaultSlots];
std::atomic<u32> statsLock{0};

std::atomic<u64> submitsArmed{0}, faultCount{0}, protectFailures{0};

std::filesystem::path reportPath;
std::chrono::milliseconds reportPeriod{2000};
std::jthread reportThread;

void StatsLock() {
    while (statsLock.exchange(1, std::memory_order_acquire) != 0) {
    }
}
void StatsUnlock() { statsLock.store(0, std::memory_order_release); }

u32 Reg(u32 number) { return shadow[number - kContextBase]; }

void Add(u32 info, u32 kind, u64 begin, u64 bytes) { captured.insert({info, kind, begin + bytes, begin}); }

void CaptureDraw() {
    const u32 mask = Reg(kCbTargetMask);
    for (u32 n = 0; n < 8; ++n) {
        const u32 reg = kCbColor0Base + 15 * n;
        // Held in 64 bits because the register counts units of 256 bytes: 0x01000000 stands for
        // address 0x100000000, which a 32-bit product would turn into 0.
        const u64 base = Reg(reg);
        const u32 slice = Reg(reg + 2), view = Reg(reg + 3), info = Reg(reg + 4), attrib = Reg(reg + 5);
        const u32 format = (info >> 2) & 0x1F;
        if (format == 0 || ((mask >> (4 * n)) & 0xF) == 0 || base == 0) {
            continue;
        }
        const u32 slices = ((view >> 13) & 0x7FF) - (view & 0x7FF) + 1; // wraps when SLICE_MAX < SLICE_START
        // A slice field of 14399 means 14400 blocks of 64 pixels, so 4 bytes a pixel, a zero shift
        // from attrib and one slice give 3,686,400 bytes.
        const u64 size = u64{ColourBytes(format)} * ((slice & 0x3FFFFF) + 1) * 64 * (1ull << ((attrib >> 12) & 7)) * slices;
        // Also drops reversed slice ranges. Start 5 with max 4 gives 0 slices and size 0; start 5
        // with max 3 gives 4,294,967,295 slices, which at 3,686,400 bytes each is far above the
        // limit.
        if (size != 0 && size <= kMaxTarget) {
            Add(info, kColour, base * 256, size);
        }
    }
    const u32 zInfo = Reg(kDbZInfo), control = Reg(kDbDepthControl);
    const u64 px = (u64{Reg(kDbDepthSlice) & 0x3FFFFF} + 1) * 64;
    const u64 samples = 1ull << ((zInfo >> 2) & 3);
    // Depth counts only with a nonzero format and bit 2 of the control register set. For 921,600
    // pixels at one sample, format 1 takes 1,843,200 bytes and the other formats 3,686,400.
    if ((zInfo & 3) != 0 && (control & 4) != 0) {
        const u64 bytes = px * ((zInfo & 3) == 1 ? 2 : 4) * samples;
        const u64 base = Reg(kDbZWriteBase);
        if (bytes <= kMaxTarget && base != 0) {
            Add(zInfo, kDepth, base * 256, bytes);
        }
    }
    const u32 sInfo = Reg(kDbStencilInfo);
    if ((sInfo & 1) != 0 && (control & 1) != 0) {
        const u64 bytes = px * samples;
        const u64 base = Reg(kDbStencilWriteBase);
        if (bytes <= kMaxTarget && base != 0) {
            Add(sInfo, kStencil, base * 256, bytes);
        }
    }
}

void Count(u64 rip, u32 kind, u32 access, u32 info, u64 address) {
    StatsLock();
    // The shift keeps the top 12 bits of the hash, which is already a slot from 0 to 4095. Probing
    // walks on from there to the matching key or the first unused entry, and the entry keeps the
    // address of its first fault. When all slots hold other keys the fault gets no row, though the
    // caller still adds it to the total.
    u32 slot = static_cast<u32>((rip * 0x9E3779B97F4A7C15ull + kind * 31 + access * 7 + info) >> 52) % kFaultSlots;
    for (u32 probe = 0; probe < kFaultSlots; ++probe, slot = (slot + 1) % kFaultSlots) {
        FaultEntry& e = faultTable[slot];
        if (e.used == 0) {
            e = {rip, kind, access, info, 1, 1, address};
            break;
        }
        if (e.rip == rip && e.kind == kind && e.access == access && e.info == info) {
            ++e.count;
            break;
        }
    }
    StatsUnlock();
}

// Kind and info of the first capture of the armed submission holding `address`.
std::pair<u32, u32> KindAt(u64 address) {
    // Compares with the exact captured bytes, not the page-rounded ranges, so an address that
    // merely shares a page with a target comes out as a neighbour. Where captures overlap, the
    // first in set order wins. OnFault calls this under the shared lock because Arm replaces the
    // list.
    for (const Capture& c : kinds) {
        if (c.begin <= address && address < c.end) {
            return {c.kind, c.info};
        }
    }
    return {kNeighbour, 0};
}

bool Writable(unsigned access) { return (access & Host::kAccessWrite) != 0; }

u32 AccessCode(const ucontext_t* context) {
    const greg_t error = context->uc_mcontext.gregs[REG_ERR];
    // These are bits of the x86 page-fault error code: bit 4 marks an instruction fetch, bit 1 a
    // write. With neither set it was a read.
    return (error & 0x10) != 0 ? kExecute : (error & 0x2) != 0 ? kWrite : kRead;
}

const char* KindText(u32 kind) {
    static constexpr const char* kTexts[] = {"colour", "depth", "stencil", "event"};
    return kind < 4 ? kTexts[kind] : "neighbour";
}

const char* AccessText(u32 access) { return access == kWrite ? "write" : access == kExecute ? "exec" : "read"; }

std::string ModuleOf(u64 rip) {
    Dl_info dl{};
    // The dynamic linker knows only the modules it loaded itself, so an address it cannot place is
    // reported as guest code.
    if (dladdr(reinterpret_cast<void*>(rip), &dl) == 0 || dl.dli_fname == nullptr) {
        return "guest";
    }
    std::string path(dl.dli_fname, strnlen(dl.dli_fname, 260));
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void WriteReport() {
    const std::string text = ReportText();
    Host::ReplaceFileContents(reportPath, text.data(), text.size());
}

void ReportLoop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(m);
            // The predicate is never true, so a spurious wake does not end the wait early; only
            // the period or a stop request does. After a stop the loop still writes one last
            // report.
            wake.wait_for(lock, stop, reportPeriod, [] { return false; });
        }
        WriteReport();
    }
}

} // namespace

bool Enabled() {
    static const bool enabled = Common::DebugLevel2Switch("ZEPH_S4");
    return enabled;
}

u32 ColourBytes(u32 format) { return kColourBytes[format & 31]; }

void CaptureTargets(u32 header, const u32* body, u32 bodyDwords) {
    switch ((header >> 8) & 0xFF) {
    case 0x69: { // SET_CONTEXT_REG
        if (bodyDwords < 2 || body[0] >= 0x400) {
            return;
        }
        // The first body dword is the register offset and the rest are consecutive values: {0x8E,
        // v} stores v for 0xA08E. The second bound cuts off a run that would pass the end of the
        // shadow.
        for (u32 i = 0; i + 1 < bodyDwords && body[0] + i < 1024; ++i) {
            shadow[body[0] + i] = body[i + 1];
        }
        return;
    }
    case 0x27: // DRAW_INDEX_2
    case 0x2D: // DRAW_INDEX_AUTO
    case 0x35: // DRAW_INDEX_OFFSET_2
        CaptureDraw();
        return;
    case 0x46: { // EVENT_WRITE
        if (bodyDwords < 3) {
            return;
        }
        // Joins a 48-bit address from the low dword, with its lowest three bits cleared, and 16
        // bits of the next. Events with a shorter body were left out above, as they lack these
        // dwords.
        const u64 address = (body[1] & ~7u) | (u64{body[2] & 0xFFFF} << 32);
        if (address != 0) {
            Add(body[0] & 0x3F, kEvent, address, 16);
        }
        return;
    }
    default:
        return;
    }
}

void Arm() {
    LockExclusive();
    // Old ranges are opened before the new ones are claimed, since a page may be in both. They
    // then move to `previous`, where OnFault finds faults that were already on their way.
    for (const ArmedRange& r : armed) {
        Host::ReleaseAccess(Host::PageOwner::Gpu, r.begin, r.end);
    }
    std::swap(armed, previous);
    armed.clear();
    kinds.assign(captured.begin(), captured.end());
    captured.clear();

    std::vector<ArmedRange> pages;
    pages.reserve(kinds.size());
    for (const Capture& c : kinds) {
        // Rounds outwards to whole pages: a capture from 0x11F80 to 0x12010 arms 0x11000 to
        // 0x13000.
        pages.push_back({c.begin & ~(kPage - 1), (c.end + kPage - 1) & ~(kPage - 1)});
    }
    std::sort(pages.begin(), pages.end(),
              [](const ArmedRange& a, const ArmedRange& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
    std::vector<ArmedRange> merged;
    for (const ArmedRange& r : pages) {
        // Joins ranges that overlap or just touch, so no page is claimed twice and `armed` stays
        // sorted and disjoint, which the binary search in OnFault relies on.
        if (!merged.empty() && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    for (const ArmedRange& r : merged) {
        // A range with unmapped parts is refused whole by the host: counted, left as it was.
        if (Host::ClaimAccess(Host::PageOwner::Gpu, r.begin, r.end, Host::kAccessNone, nullptr) == 0) {
            armed.push_back(r);
        } else {
            protectFailures.fetch_add(1, std::memory_order_relaxed);
        }
    }
    submitsArmed.fetch_add(1, std::memory_order_relaxed);
    UnlockExclusive();
}

bool OnFault(int sig, siginfo_t* info, ucontext_t* context) {
    if (sig != SIGSEGV || info == nullptr || context == nullptr) {
        return false;
    }
    const u64 address = reinterpret_cast<u64>(info->si_addr);
    const u32 access = AccessCode(context);
    const u64 rip = static_cast<u64>(context->uc_mcontext.gregs[REG_RIP]);
    LockShared();
    auto it = std::upper_bound(armed.begin(), armed.end(), address,
                               [](u64 a, const ArmedRange& r) { return a < r.begin; });
    // upper_bound gives the first range beginning after the address, so only the one before it can
    // hold the address.
    if (it != armed.begin() && address < std::prev(it)->end) {
        const auto [kind, what] = KindAt(address);
        Count(rip, kind, access, what, address);
        faultCount.fetch_add(1, std::memory_order_relaxed);
        const u64 page = address & ~(kPage - 1);
        // Opens just the page that was hit; the rest of the range stays closed and goes on
        // counting. Later accesses to this page go unseen until Arm closes it again. Two threads
        // faulting on it together may both be counted.
        Host::ReleaseAccess(Host::PageOwner::Gpu, page, page + kPage);
        UnlockShared();
        return true;
    }
    // A fault that raced with the restore at the start of Arm: the page is open again.
    bool retry = false;
    for (const ArmedRange& r : previous) {
        if (r.begin <= address && address < r.end) {
            unsigned now = 0;
            Host::QueryAccess(address, &now, nullptr);
            // Retrying makes sense only if the access can now succeed. A write to a page that is
            // merely readable would fault again, so it is not claimed here.
            retry = now != Host::kAccessNone && (access != kWrite || Writable(now));
            break;
        }
    }
    UnlockShared();
    return retry;
}

std::string ReportText() {
    struct Row {
        u32 info, access, kind;
        u64 rip, count, first;
    };
    std::vector<Row> rows;
    rows.reserve(256);
    // The 4096 slots divide evenly into 64 batches of 64. The lock is free between batches, so a
    // fault waits for one short copy at most, and rows may date from slightly different moments.
    std::array<FaultEntry, 64> batch{};
    // Copy under the lock without allocating in it: in batches.
    for (u32 start = 0; start < kFaultSlots; start += batch.size()) {
        StatsLock();
        std::copy_n(faultTable + start, batch.size(), batch.begin());
        StatsUnlock();
        for (const FaultEntry& e : batch) {
            if (e.used != 0) {
                rows.push_back({e.info, e.access, e.kind, e.rip, e.count, e.first});
            }
        }
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count > b.count; });
    std::string text = fmt::format("submits armed {}, faults {}, protect failures {}\n"
                                   "rip module kind access info count first_address\n",
                                   submitsArmed.load(), faultCount.load(), protectFailures.load());
    for (const Row& r : rows) {
        text += fmt::format("0x{:x} {} {} {} 0x{:x} {} 0x{:x}\n", r.rip, ModuleOf(r.rip), KindText(r.kind),
                            AccessText(r.access), r.info, r.count, r.first);
    }
    return text;
}

void Start(const std::filesystem::path& userFolder) {
    // Set before the thread starts, because the report loop reads the path without a lock.
    reportPath = userFolder / "s4-gpu-written.txt";
    Core::Signals::AddHandler(OnFault, Core::Signals::Position::First);
    reportThread = std::jthread(ReportLoop);
}

void Finish() {
    if (reportThread.joinable()) {
        reportThread.request_stop();
        // The join waits for the loop's last report, so the file handed on below holds the final
        // counts. Clearing the path afterwards makes a second call do nothing.
        reportThread.join();
    }
    if (!reportPath.empty()) {
        DebugReports().AddFile("s4-gpu-written.txt", reportPath, DebugReport::Category::Session);
        reportPath.clear();
    }
}

namespace Testing {

std::vector<Capture> Captured() { return {captured.begin(), captured.end()}; }
std::vector<ArmedRange> Armed() { return armed; }

void CountFaultForTest(u64 rip, u64 address, u32 access) {
    // Looks the address up in the captures of the last Arm, as a real fault would, but leaves page
    // access alone.
    const auto [kind, what] = KindAt(address);
    Count(rip, kind, access, what, address);
    faultCount.fetch_add(1, std::memory_order_relaxed);
}

void Reset() {
    // Pages are opened while `armed` still lists them; once it is cleared, nothing here would know
    // which to release.
    for (const ArmedRange& r : armed) {
        Host::ReleaseAccess(Host::PageOwner::Gpu, r.begin, r.end);
    }
    armed.clear();
    previous.clear();
    kinds.clear();
    captured.clear();
    std::fill(std::begin(shadow), std::end(shadow), 0u);
    std::fill(std::begin(faultTable), std::end(faultTable), FaultEntry{});
    submitsArmed = 0;
    faultCount = 0;
    protectFailures = 0;
}

void SetReportPeriod(std::chrono::milliseconds period) { reportPeriod = period; }

} // namespace Testing

} // namespace Zeph::S4
