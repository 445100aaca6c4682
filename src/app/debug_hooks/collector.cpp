/*
 * Gathers evidence for incidents, one at a time, on a background thread. The thread takes each
 * incident from the process model and passes it to Collect, which captures the frozen frame, sets
 * watches on addresses derived from the incident, lets the game run briefly and reads the hit ring
 * to see which code touched them. Waiting, capturing, stepping and thawing go through the
 * CollectorSteps callbacks, while the results go to the debug reports. StopCollector joins the
 * thread before it writes the session summary.
 */
#include "app/debug_hooks/collector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/debug_hooks/debug_hooks.h"
#include "diagnostics/debug_report.h"
#include "diagnostics/frame_capture.h"
#include "gpu/guest_memory/gpu_access.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"

namespace Zeph::LiveBoom {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The index is the bit number in the reason mask, so the order must match the constants below:
// 0x20 is bit 5, "post-write".
constexpr const char* kReasons[8] = {"bad-bone",   "velocity-split", "bone-jump",        "bad-vertex",
                                     "guard-fault", "post-write",    "flip-before-copy", "stale-read"};
constexpr u32 kPostWrite = 0x20, kStaleRead = 0x80, kGuardFault = 0x10, kBadVertex = 0x08, kBoneReasons = 0x07;

std::jthread collectorThread;

// The quotes are part of the result, because JSON has no hexadecimal numbers.
std::string Hex(u64 v) { return fmt::format("\"{:#x}\"", v); }

std::string NoteText(const char (&note)[96]) {
    // The length is bounded because a note may fill all 96 bytes without a terminator. Quotes and
    // backslashes become apostrophes, as the text is placed in a JSON string without escaping.
    std::string text(note, strnlen(note, sizeof note));
    std::replace(text.begin(), text.end(), '"', '\'');
    std::replace(text.begin(), text.end(), '\\', '\'');
    return text;
}

// JSON has no notation for NaN or infinity, so both are written as 0.
std::string Float(f32 v) { return std::isfinite(v) ? fmt::format("{}", v) : "0"; }

const std::vector<CodeRange>& ModuleRanges() {
    // Gathered at the first call and kept for the rest of the process, so later calls see the
    // module ranges of that moment.
    static const std::vector<CodeRange> ranges = ModuleCodeRanges();
    return ranges;
}

// The writers the watches saw between hit numbers h0 and h1.
std::vector<Writer> ScanWriters(u64 h0, u64 h1, std::size_t watched) {
    std::vector<Writer> writers;
    const WatchHit* ring = HitRing();
    if (ring == nullptr) {
        return writers;
    }
    // The ring holds only the last kHitRecords hits, so older numbers are skipped. Were its size
    // 8, h0 = 3 and h1 = 20 would start the scan at 12.
    for (u64 i = std::max(h0, h1 >= kHitRecords ? h1 - kHitRecords : 0); i < h1; ++i) {
        const WatchHit& hit = ring[i % kHitRecords];
        // A record belongs to hit i only when its seq is i + 1; another value means it is
        // unfinished or was reused for a different hit. The offset of 1 keeps a zeroed record from
        // passing as hit 0. Slots at or above the watched count are not part of this request.
        if (__atomic_load_n(&hit.seq, __ATOMIC_ACQUIRE) != i + 1 || hit.slot >= watched) {
            continue;
        }
        Writer w{hit.rip, {}, 1, hit.threadId};
        u32 found = 0;
        // Searches the saved stack bytes for up to four words that lie in module code and directly
        // follow a call instruction. No frames are unwound, so these are likely callers, not a
        // proven call chain.
        for (u64 o = 0; o + 8 <= std::min<u64>(hit.stackBytes, sizeof hit.stack) && found < 4; o += 8) {
            u64 word = 0;
            std::memcpy(&word, hit.stack + o, 8);
            for (const CodeRange& r : ModuleRanges()) {
                if (r.base + 8 <= word && word < r.end && EndsACall(word)) {
                    w.callers[found++] = word;
                    break;
                }
            }
        }
        // Hits merge only when both the instruction and all four callers agree, so one store
        // reached by two paths gives two writers. The thread kept is that of the first hit.
        auto same = std::find_if(writers.begin(), writers.end(), [&](const Writer& o) {
            return o.pc == w.pc && std::equal(std::begin(o.callers), std::end(o.callers), std::begin(w.callers));
        });
        if (same != writers.end()) {
            ++same->count;
        } else {
            writers.push_back(w);
        }
    }
    // The order matters to IncidentJson, which prints only the first 16 writers. Equal counts keep
    // the order of their first hits.
    std::stable_sort(writers.begin(), writers.end(), [](const Writer& a, const Writer& b) { return a.count > b.count; });
    return writers;
}

void SetSlots(const std::vector<u64>& addresses) {
    WatchSlot* slots = WatchSlots();
    // All slots are switched off before any is refilled, so no slot is live while its address
    // changes. An empty list therefore just disarms. Slot k belongs to address k, which lets
    // ScanWriters filter by slot number.
    for (u32 i = 0; i < 4; ++i) {
        __atomic_store_n(&slots[i].kind, 0u, __ATOMIC_RELEASE);
    }
    for (std::size_t k = 0; k < addresses.size() && k < 4; ++k) {
        slots[k].address = addresses[k];
        slots[k].length = 4;
        __atomic_exchange_n(&slots[k].hits, 0ull, __ATOMIC_ACQ_REL);
        // The kind is stored last with release order, so a reader that acquires a nonzero kind
        // also sees the address and length written before it.
        __atomic_store_n(&slots[k].kind, 2u, __ATOMIC_RELEASE);
    }
}

// A request of the collector's own, handed to the capture without passing through the tool's
// request block; it carries no draw limit, so that the replay renders the whole frame.
u64 Request(u32 flags, u32 frames, const fs::path* folder) {
    FrameCapture::Request r{};
    r.flags = flags;
    r.frames = frames;
    r.timeoutMs = 60000;
    r.drawLimit = ~0ull;
    if (folder != nullptr) {
        const std::string text = folder->string();
        // The request starts zeroed and the copy stops one byte short of the field, so the folder
        // stays terminated even when cut.
        std::memcpy(r.folder, text.data(), std::min(text.size(), sizeof r.folder - 1));
    }
    return FrameCapture::ProcessCapture().Submit(r);
}

template <typename Pred>
void PollFor(std::chrono::milliseconds limit, Pred done) {
    // Returns nothing on a timeout: a caller cannot tell it from success and simply goes on. The
    // steady clock keeps the limit independent of changes to the system time.
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

// A module's range may hold pages nothing is mapped at, so the bytes are read only when readable.
bool EndsACall(u64 w) {
    if (!GuestMemory::RangeReadable(w - 6, 6)) {
        return false;
    }
    const auto b = [w](u64 back) { return *reinterpret_cast<const u8*>(w - back); };
    // Recognises the x86 call forms that can end at w: E8 with a 32-bit displacement (5 bytes),
    // and FF with 2 in the middle field of its ModRM byte, in lengths of 2, 3 and 6 bytes. For
    // example, FF D0 is a call through rax, and 0xD0 & 0x38 is 0x10.
    return b(5) == 0xE8 || (b(2) == 0xFF && (b(1) & 0x38) == 0x10) || ((b(2) & 0x38) == 0x10 && b(3) == 0xFF) ||
           ((b(5) & 0x38) == 0x10 && b(6) == 0xFF);
}

const char* ReasonName(u32 reasonMask) {
    // The lowest set bit names the incident: 0x28 has bits 3 and 5 and gives "bad-vertex".
    for (u32 i = 0; i < 8; ++i) {
        if ((reasonMask & (1u << i)) != 0) {
            return kReasons[i];
        }
    }
    return "incident";
}

std::vector<u64> WatchAddresses(const Incident& i) {
    std::vector<u64> out;
    // The branches are tried in order and the first match decides. Here every second stackRaw
    // entry is a position relative to the first: with addr 0x1000 and entries 0x20 and 0x2A at
    // indexes 0 and 2, the watches go to 0x1000 and, rounded down to 4 bytes, 0x1008. A last entry
    // without a partner is ignored.
    if ((i.reasonMask & (kPostWrite | kStaleRead)) != 0 && (i.elemIdx & 0x80) != 0 && i.stackCount >= 2) {
        const u32 count = std::min<u32>(i.stackCount, 8);
        for (u32 k = 0; k + 1 < count && out.size() < 4; k += 2) {
            out.push_back((i.addr + (i.stackRaw[k] - i.stackRaw[0])) & ~3ull);
        }
    } else if ((i.reasonMask & kGuardFault) != 0) {
        out.push_back(i.addr & ~3ull);
    } else if ((i.reasonMask & kBoneReasons) != 0) {
        out = {i.addr + 48, i.addr};
    } else if ((i.reasonMask & kBadVertex) != 0) {
        out.push_back(i.addr & ~3ull);
    }
    // Empty when no branch matched, for instance for "flip-before-copy" alone; Collect then skips
    // the watch step.
    return out;
}

std::string IncidentJson(const Incident& i, const std::vector<Writer>& writers, bool frozen, bool screen, bool draws) {
    // Doubled braces are fmt's escape for a literal one. Values that mean "absent" (draw index
    // 0xFFFFFFFF, a zero vsAddr or rip) become null, so those keys are always present.
    std::string j = fmt::format("{{\"seq\": {}, \"frame\": {}, \"reason\": \"{}\", \"reasonMask\": {}, \"addr\": {}, "
                                "\"endAddr\": {}, \"drawIdx\": {}, \"vsAddr\": {}, \"threadId\": {}, \"elemIdx\": {}, "
                                "\"aux0\": {}, \"aux1\": {}, \"val0\": {}, \"val1\": {}, \"frozen\": {}, \"note\": \"{}\", "
                                "\"rip\": {}, \"stackRaw\": [",
                                i.seq, i.frame, ReasonName(i.reasonMask), i.reasonMask, Hex(i.addr), Hex(i.endAddr),
                                i.drawIdx == 0xFFFFFFFF ? "null" : std::to_string(i.drawIdx),
                                i.vsAddr == 0 ? "null" : Hex(i.vsAddr), i.threadId, i.elemIdx, i.aux0, i.aux1,
                                Float(i.val0), Float(i.val1), frozen ? "true" : "false", NoteText(i.note),
                                i.rip == 0 ? "null" : fmt::format("{{\"va\": \"{:#010x}\"}}", i.rip));
    for (u32 k = 0; k < std::min<u32>(i.stackCount, 8); ++k) {
        j += fmt::format("{}{}", k == 0 ? "" : ", ", i.stackRaw[k]);
    }
    j += "], \"dwords\": [";
    for (u32 k = 0; k < 16; ++k) {
        j += fmt::format("{}\"{:08x}\"", k == 0 ? "" : ", ", i.dwords[k]);
    }
    j += "]";
    if (i.allocVa != 0) {
        j += fmt::format(", \"allocCaller\": {{\"va\": {}, \"size\": {}, \"base\": {}}}", Hex(i.allocVa), i.allocSize,
                         Hex(i.allocBase));
    }
    // Unlike the null fields above, this object is left out when its size is 0. The owner is
    // nested inside it, so the closing brace has to follow the inner block.
    if (i.gpuSize != 0) {
        j += fmt::format(", \"gpuRange\": {{\"lo\": {}, \"size\": {}, \"end\": {}", Hex(i.gpuLo), i.gpuSize,
                         Hex(i.gpuLo + i.gpuSize));
        if (i.ownerCaller != 0) {
            j += fmt::format(", \"owner\": {{\"base\": {}, \"size\": {}, \"end\": {}, \"caller\": {}}}", Hex(i.ownerBase),
                             i.ownerSize, Hex(i.ownerBase + i.ownerSize), Hex(i.ownerCaller));
        }
        j += "}";
    }
    j += ", \"writers\": [";
    for (std::size_t w = 0; w < std::min<std::size_t>(writers.size(), 16); ++w) {
        j += fmt::format("{}{{\"pc\": \"{}\", \"count\": {}, \"thread\": {}, \"callers\": [", w == 0 ? "" : ", ",
                         DescribeAddress(writers[w].pc), writers[w].count, writers[w].thread);
        // ScanWriters fills callers from the front, so the first zero ends the list.
        for (u32 c = 0; c < 4 && writers[w].callers[c] != 0; ++c) {
            j += fmt::format("{}\"{}\"", c == 0 ? "" : ", ", DescribeAddress(writers[w].callers[c]));
        }
        j += "]}";
    }
    j += fmt::format("], \"captures\": {{\"screen\": {}, \"draws\": {}}}}}\n", screen ? "\"screen.png\"" : "null",
                     draws ? "\"draws.txt\"" : "null");
    return j;
}

std::string WriteSummary(const std::vector<KindEntry>& kinds) {
    // Sorts pointers, which leaves the caller's list in its order and avoids copying the entries;
    // they stay valid because kinds is not changed here.
    std::vector<const KindEntry*> sorted;
    for (const KindEntry& k : kinds) {
        sorted.push_back(&k);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const KindEntry* a, const KindEntry* b) { return a->count > b->count; });
    std::string text = "count  reason            frames             collected  first note\n";
    for (const KindEntry* k : sorted) {
        text += fmt::format("{:6} {:17} {:>8}-{:<8} {:9}  {}\n", k->count, ReasonName(k->reasonMask), k->firstFrame,
                            k->lastFrame, k->collected == 1 ? fmt::format("#{}", k->collectedSeq) : std::string("-"),
                            std::string(k->note, strnlen(k->note, sizeof k->note)));
    }
    return text;
}

std::string DescribeAddress(u64 a) {
    // Goes from the most specific name to the least: a game address, a linker module plus offset,
    // a host library plus offset, then the bare number. An address 0x1234 past a module's base
    // reads as the file's stem followed by "+0x1234".
    if (const std::optional<u64> game = GameAddress(a)) {
        return fmt::format("{:#010x}", *game);
    }
    Core::Linker* linker = Core::GetLinker();
    for (std::size_t m = 1; linker != nullptr && m < linker->ModuleCount(); ++m) {
        const Core::Module* module = linker->GetModule(static_cast<s32>(m));
        if (module == nullptr) {
            break;
        }
        if (module->base_virtual_addr <= a && a < module->base_virtual_addr + module->aligned_base_size) {
            return fmt::format("{}+{:#x}", module->file.stem().string(), a - module->base_virtual_addr);
        }
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(a), &info) != 0 && info.dli_fname != nullptr) {
        return fmt::format("{}+{:#x}", fs::path(info.dli_fname).filename().string(), a - reinterpret_cast<u64>(info.dli_fbase));
    }
    return fmt::format("{:#x}", a);
}

CollectorSteps ProcessCollectorSteps() {
    CollectorSteps steps;
    FrameCapture::Descriptor& desc = FrameCapture::ProcessCapture().Desc();
    steps.waitForFreeze = [&desc] {
        // Waits up to 300 times 10 ms, about 3 seconds. The state is read once more afterwards, so
        // a freeze during the last sleep still counts.
        for (int i = 0; i < 300 && (desc.state.load() & 1) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return (desc.state.load() & 1) != 0;
    };
    steps.capture = [&desc](const fs::path& folder) {
        FrameCapture::ProcessCapture().SetHalfSize();
        const u64 n = Request(FrameCapture::kStartCapture | FrameCapture::kScreenImage | FrameCapture::kDrawLines, 0, &folder);
        if (n != 0) {
            // Done once the completed count reaches this request's number and both state bits in
            // mask 6 are clear; after 30 seconds the collection goes on without that.
            PollFor(std::chrono::seconds(30), [&] { return desc.completed.load() >= n && (desc.state.load() & 6) == 0; });
        }
    };
    steps.watchStep = [&desc](bool frozen) {
        if (!frozen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        // The counter is read before the request, so frames that run at once are counted. The step
        // ends when four frames have passed and the game is frozen again, or after 5 seconds.
        const u64 f0 = desc.frameCounter.load();
        Request(FrameCapture::kRunFrames, 4, nullptr);
        PollFor(std::chrono::seconds(5), [&] { return (desc.state.load() & 1) != 0 && desc.frameCounter.load() >= f0 + 4; });
    };
    steps.thaw = [] { Request(FrameCapture::kThawGame, 0, nullptr); };
    return steps;
}

void Collect(const Incident& incident, const CollectorSteps& steps) {
    DebugReport& reports = DebugReports();
    const fs::path archive = reports.ArchivePath(DebugReport::Category::Glitch);
    const fs::path work = archive.parent_path() / fmt::format("boom-collect-{}", incident.seq);
    std::error_code ec;
    // The error_code overloads keep file system failures from throwing out of the collector
    // thread; a missing image or draw list then shows as null in the JSON.
    fs::create_directories(work, ec);
    const bool frozen = steps.waitForFreeze();
    if (frozen) {
        steps.capture(work);
    }
    std::vector<Writer> writers;
    const std::vector<u64> addresses = WatchAddresses(incident);
    if (!addresses.empty() && HitRing() != nullptr) {
        SetSlots(addresses);
        // The count before arming marks where this incident's hits begin in the ring. The slots
        // are cleared and armed again before the scan, so that it reads a ring these watches no
        // longer feed.
        const u64 h0 = HitCount();
        zeph_debug_arm();
        steps.watchStep(frozen);
        SetSlots({});
        zeph_debug_arm();
        writers = ScanWriters(h0, HitCount(), addresses.size());
    }
    // Requested even when no freeze was seen in time, since one may have come later. It must
    // follow the capture and the watch step, which need the game held.
    steps.thaw();
    // Incident 7 with a guard fault gives "boom/00007-guard-fault".
    const std::string folder = fmt::format("boom/{:05}-{}", incident.seq, ReasonName(incident.reasonMask));
    const bool screen = fs::exists(work / "screen.png", ec);
    const bool draws = fs::exists(work / "draws.txt", ec);
    reports.AddEntry(folder + "/incident.json", IncidentJson(incident, writers, frozen, screen, draws),
                     DebugReport::Category::Glitch);
    if (screen) {
        reports.AddFile(folder + "/screen.png", work / "screen.png", DebugReport::Category::Glitch);
    }
    if (draws) {
        reports.AddFile(folder + "/draws.txt", work / "draws.txt", DebugReport::Category::Glitch);
    }
    fs::remove_all(work, ec);
    reports.AddEntry("boom/summary.txt", WriteSummary(ProcessModel().Kinds()), DebugReport::Category::Glitch);
    reports.Flush(DebugReport::Category::Glitch);
    Common::Log::TryWriteLine(fmt::format("LiveBoom: collected {} ({}) into {}", folder,
                                          std::string(incident.note, strnlen(incident.note, sizeof incident.note)),
                                          archive.filename().string()));
}

void StartCollector() {
    // A second call while the thread is joinable does nothing, so there is one collector at a
    // time.
    if (Common::DebugLevel() == 0 || !Common::DebugSwitch("ZEPH_LIVE_BOOM") || collectorThread.joinable()) {
        return;
    }
    collectorThread = std::jthread([](std::stop_token stop) {
        const CollectorSteps steps = ProcessCollectorSteps();
        // The stop token goes into the wait, so a stop request can end an idle collector; an
        // incident already taken is collected to its end first.
        while (const std::optional<Incident> next = ProcessModel().WaitCollected(stop)) {
            Collect(*next, steps);
        }
    });
    Common::Log::WriteLine("LiveBoom: automatic collection on (ZEPH_LIVE_BOOM=0 turns it off); each finding goes to "
                           "its own ZEPH-glitch-<date>_<time>.zip");
}

void StopCollector() {
    // A thread cannot join itself, so a call made on the collector thread skips the join and only
    // adds the summary.
    if (collectorThread.joinable() && collectorThread.get_id() != std::this_thread::get_id()) {
        collectorThread.request_stop();
        collectorThread.join();
        collectorThread = {};
    }
    // Read after the join, so that the summary includes what the collector finished last. No entry
    // is added when nothing was found.
    const std::vector<KindEntry> kinds = ProcessModel().Kinds();
    if (!kinds.empty()) {
        DebugReports().AddEntry("boom/summary.txt", WriteSummary(kinds), DebugReport::Category::Session);
    }
}

} // namespace Zeph::LiveBoom
