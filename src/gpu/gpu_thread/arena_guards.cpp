/*
 * Keeps a table of memory ranges handed over with a submission, makes their whole pages read-only,
 * and finds out who wrote into them too early. RegisterGuards hashes or copies a range and arms
 * it; the fault handler lifts the protection at the first write and parks an incident;
 * CheckSubmitGuards later takes the entries out, compares them with the live bytes, and raises
 * both the changes it finds and the parked faults. Unchanged copies travel between registration
 * and check by swapping buffers, so a range that did not change need not be copied again.
 * guardLock covers the table, its copies, the slots and the history, pendingLock the parked
 * faults, and the two are not held together. Hashing, diffing and raising at the check run outside
 * both locks.
 */
#include "gpu/gpu_thread/arena_guards.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "gpu/guest_memory/gpu_access.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "host/page_owners.h"
#include "host/thread.h"
#include "host/virtual_memory.h"
#include "orbis/common/log.h"
#include "orbis/core/signals/signal_chain.h"

namespace Zeph::LiveBoom {
namespace {

constexpr u64 kPage = 4096;

// The range [begin, end) is what gets compared; [protBegin, protEnd) is the whole pages inside it,
// with begin rounded up and end rounded down. For 0x1800 to 0x4800 the pages are 0x2000 to 0x4000,
// and the 0x800 bytes at either edge are covered by the comparison alone, since protecting their
// pages would also stop writes to neighbouring data.
struct Guard {
    u64 frame = 0;
    u64 begin = 0;
    u64 end = 0;
    u64 protBegin = 0;
    u64 protEnd = 0;
    // The bytes at registration; with 0 the check does not compare the range.
    u64 hash = 0;
    u32 oldProtection = 0;
    // Still waiting for its check. A fault clears armed but leaves this set, so the range is taken
    // out by its check as usual.
    u8 registered = 0;
    u8 armed = 0;
    // Set by the first fault, so that the check does not raise a second incident for the same
    // guard.
    u8 reported = 0;
};

// A range as its last check saw it. The bytes may be empty while the hash is set, for instance
// when the range is longer than kStagingLimit; such a slot cannot serve as a copy.
struct StagingSlot {
    u64 begin = 0;
    u64 end = 0;
    u64 hash = 0; // 0: free
    u64 frame = 0;
    std::vector<u8> bytes;
};

// The fault handler takes this lock too, so code that holds it must not write into an armed page.
std::atomic<u32> guardLock{0};
Guard guards[kGuardEntries];
// Runs parallel to guards: staging[i] holds the registration copy of guards[i], empty for ranges
// over kStagingLimit.
std::vector<u8> staging[kGuardEntries];
StagingSlot slots[8];
// The number of registered guards, changed under guardLock together with the registered field. The
// check reads it without the lock to skip the table when nothing waits.
std::atomic<u32> pendingChecks{0};
// Ring of the last 64 armed page ranges, for a thread that faulted on a page whose guard was
// lifted before its handler got the lock.
Run history[64];
std::atomic<u32> historyCount{0};
// Becomes 1 with the first armed guard and stays so; until then the handler passes faults on
// without touching the lock.
std::atomic<u8> handlerGate{0};
std::atomic<u8> frontRequest{0};

std::atomic<u32> pendingLock{0};
Incident parked[kParkedFaults];
u32 parkedCount = 0;

std::atomic<GpuReadFinder> readFinder{nullptr};

// Per thread, so that the staging copies leave the table under the lock and are compared outside.
thread_local std::array<std::vector<u8>, kGuardEntries> scratch;

// True when all of the bits are set, not just one of them.
bool Applied(u32 bits) { return (ModeWord.load(std::memory_order_relaxed) & bits) == bits; }

// Gives a guard's pages back; guard lock held.
void Disarm(Guard& g) {
    if (g.armed != 0) {
        Host::ReleaseAccess(Host::PageOwner::Guards, g.protBegin, g.protEnd);
        g.armed = 0;
        ProcessModel().Desc().guardsArmed.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Calling it twice is harmless: each counter moves only when its field was still set.
void Release(Guard& g) {
    Disarm(g);
    if (g.registered != 0) {
        g.registered = 0;
        pendingChecks.fetch_sub(1, std::memory_order_relaxed);
    }
}

// The result is reset first, so without a finder it reads as "not known" rather than as "not
// read".
void FindReads(GpuReadInfo& out, u64 submission, u64 base, std::span<const Run> runs) {
    out = {};
    if (const GpuReadFinder finder = readFinder.load(std::memory_order_acquire); finder != nullptr) {
        finder(out, submission, base, runs);
    }
}

const char* GpuText(const GpuReadInfo& info) {
    return info.readByGpu != 0 ? "; read by GPU" : info.gpuReadsKnown != 0 ? "" : "; GPU reads unknown";
}

// Notes are cut to the field; a cut note is still worth filing.
[[gnu::format(printf, 2, 3)]] void SetNote(Incident& incident, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(incident.note, sizeof incident.note, format, args);
    va_end(args);
}

// A full note leaves room for the terminator alone, so the text is then dropped instead of
// overrunning the field.
void Append(Incident& incident, const char* text) {
    const std::size_t used = strnlen(incident.note, sizeof(incident.note));
    std::snprintf(incident.note + used, sizeof(incident.note) - used, "%s", text);
}

// The GPU range and, with allocation tracing, its owner; appends " lo+size" with `prefix`.
void NoteGpuRange(Incident& incident, const GpuReadInfo& info, const char* prefix) {
    if (info.readByGpu == 0) {
        return;
    }
    incident.gpuLo = info.gpuLo;
    // A length over 32 bits is held at the maximum; the text in the note still gives the full
    // length.
    incident.gpuSize = static_cast<u32>(std::min<u64>(info.gpuHi - info.gpuLo, 0xFFFFFFFF));
    if (Applied(kOn | kAllocTrace) && info.gpuLo != 0) {
        if (const auto owner = ProcessModel().FindAllocation(info.gpuLo)) {
            incident.ownerCaller = owner->caller;
            incident.ownerBase = owner->base;
            incident.ownerSize = owner->size;
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s%llx+%llx", prefix, static_cast<unsigned long long>(info.gpuLo),
                  static_cast<unsigned long long>(info.gpuHi - info.gpuLo));
    Append(incident, text);
}

// Bit 3 means read by a draw or by the GPU, bits 16 to 29 hold the draw count capped at 0x3FFF so
// that it cannot spill into the two flags above, bit 30 says the GPU reads are known, and bit 31
// that there was one. Two draw reads, known, with readByGpu 0, give 0x40020008.
u32 ReadBits(const GpuReadInfo& info) {
    return (info.drawReads != 0 ? 8u : static_cast<u32>(info.readByGpu) << 3) | std::min(info.drawReads, 0x3FFFu) << 16 |
           static_cast<u32>(info.gpuReadsKnown) << 30 | static_cast<u32>(info.readByGpu) << 31;
}

// A guard taken out of the table, with the page protection seen just before it was lifted. It lets
// the comparison run without the lock while the table entry is reused.
struct WorkItem {
    Guard guard;
    unsigned found;
    bool lost;
    bool wasArmed;
};

struct Kept {
    u64 begin, end, hash, frame;
    u32 scratch; // the work item whose scratch copy equals the live bytes, or kNoCopy
};
constexpr u32 kNoCopy = ~0u;

} // namespace

// Equal 8-byte steps are skipped; in a differing step the run spans the first to the last
// differing byte. If bytes 3 and 5 differ, changed grows by 2 while the run is [3, 6), so runs can
// hold equal bytes that changed does not count.
void DiffRuns(DiffResult& out, const u8* a, const u8* b, u64 length) {
    out = {};
    bool open = false;
    Run run{};
    for (u64 o = 0; o < length; o += 8) {
        const u64 step = std::min<u64>(8, length - o);
        if (std::memcmp(a + o, b + o, step) == 0) {
            continue;
        }
        u64 f = ~0ull, l = 0, n = 0;
        for (u64 i = 0; i < step; ++i) {
            if (a[o + i] != b[o + i]) {
                f = std::min(f, o + i);
                l = o + i;
                ++n;
            }
        }
        out.changed += n;
        out.first = std::min(out.first, f);
        out.end = std::max(out.end, l + 1);
        // A gap of up to 16 equal bytes is bridged: after a run ending at 10, a difference at 26
        // extends it and one at 27 starts a new run.
        if (open && f <= run.end + 16) {
            run.end = l + 1;
        } else {
            if (open) {
                out.runs.push_back(run);
            }
            run = {f, l + 1};
            open = true;
        }
    }
    if (open) {
        out.runs.push_back(run);
    }
}

void FillChangeIncident(Incident& incident, u64 base, const u8* staged, const u8* live, u64 length,
                        const DiffResult& diff, const GpuReadInfo& info, u64 lo, u64 hi, u32 flags) {
    u64 inside = 0;
    for (const Run& r : diff.runs) {
        const u64 b = std::max(base + r.begin, lo), e = std::min(base + r.end, hi);
        inside += e > b ? e - b : 0;
    }
    // The runs may include bridged equal bytes, so inside can exceed the changed count; the cap
    // keeps the unsigned subtraction for val1 from wrapping. For 32 changed bytes at 0x1FF0 with
    // lo at 0x2000, 16 count as guarded and 16 as edge, and both flags 1 and 2 are set.
    const u64 g = std::min(diff.changed, inside);
    flags |= (g != 0 ? 1u : 0u) | (inside < diff.changed ? 2u : 0u);
    // With no change, first is still all ones and would wrap the address, so the base stands in.
    incident.addr = diff.changed != 0 ? base + diff.first : base;
    incident.endAddr = base + diff.end;
    incident.aux0 = static_cast<u32>(std::min<u64>(diff.changed, 0xFFFFFFFF));
    incident.aux1 = static_cast<u32>(std::min<u64>(diff.runs.size(), 0xFFFFFFFF));
    incident.val0 = static_cast<f32>(g);
    incident.val1 = static_cast<f32>(diff.changed - g);
    incident.drawIdx = info.firstDrawIdx;
    incident.vsAddr = info.firstVsAddr;
    // Bits 8 to 15 are kept because CheckSubmitGuards has already put the found page access there.
    incident.elemIdx = (incident.elemIdx & 0xFF00) | flags | 0x80 | ReadBits(info);
    const std::size_t pairs = std::min<std::size_t>(diff.runs.size(), 4);
    for (std::size_t i = 0; i < pairs; ++i) {
        // The stack fields carry up to four pairs of run offset and run length here, not
        // addresses; stackCount counts the words, two per run.
        incident.stackRaw[2 * i] = static_cast<u32>(diff.runs[i].begin);
        incident.stackRaw[2 * i + 1] = static_cast<u32>(diff.runs[i].end - diff.runs[i].begin);
    }
    incident.stackCount = static_cast<u32>(2 * pairs);
    if (staged != nullptr && diff.changed != 0) {
        // A 32-byte window starting at the first difference, aligned down to 4 and pulled back to
        // end inside the range: for length 100 and a first difference at 90 it starts at 68. A
        // range under 32 bytes is taken whole from offset 0. The staged bytes go in the first half
        // of dwords, the live ones in the second.
        const u64 e = std::min<u64>(length < 32 ? 0 : length - 32, diff.first & ~3ull);
        const u64 k = std::min<u64>(length - e, 32);
        std::memcpy(&incident.dwords[0], staged + e, k);
        std::memcpy(&incident.dwords[8], live + e, k);
    }
}

void SetGpuReadFinder(GpuReadFinder finder) { readFinder.store(finder, std::memory_order_release); }

void RequestHandlerFront() { frontRequest.store(1, std::memory_order_relaxed); }

namespace {

constexpr u64 kProbeBytes = 4096;

// An arena left as its last check staged it needs no new copy: its staging slot's bytes are the
// registration's copy (the slot gets them back at the check). A refilled arena differs in its
// first or last bytes, so it is copied without a second pass over it. Under the guard lock.
bool TakeStagedCopy(Guard& g, std::vector<u8>& copy) {
    const u64 length = g.end - g.begin;
    const u8* live = reinterpret_cast<const u8*>(g.begin);
    for (StagingSlot& s : slots) {
        // The size test also rejects slots that hold a hash without bytes.
        if (s.hash == 0 || s.begin != g.begin || s.end != g.end || s.bytes.size() != length) {
            continue;
        }
        // For a range shorter than the probe, both comparisons cover all of it, and the
        // subtraction below stays at zero or above.
        const u64 probe = std::min(length, kProbeBytes);
        if (std::memcmp(s.bytes.data(), live, probe) != 0 ||
            std::memcmp(s.bytes.data() + length - probe, live + length - probe, probe) != 0 ||
            PieceHash::HashPiece(live, length) != s.hash) {
            return false;
        }
        g.hash = s.hash;
        std::swap(copy, s.bytes);
        // The slot received the guard's old buffer in the swap. Emptying it makes the slot useless
        // as a copy until a check refills it, while its hash and begin let that check find it
        // again.
        s.bytes.clear();
        return true;
    }
    return false;
}

} // namespace

void RegisterGuards(u64 submission, std::span<const GuardRange> ranges) {
    // The handler has to be in the chain before a page becomes read-only, or a write could fault
    // with nobody to lift the guard.
    if (!Core::Signals::HasHandler(ArenaGuardHandler)) {
        Core::Signals::AddHandler(ArenaGuardHandler, Core::Signals::Position::First);
    }
    Descriptor& desc = ProcessModel().Desc();
    u32 taken = 0;
    for (const GuardRange& r : ranges) {
        if (taken == kGuardEntries) {
            break;
        }
        // Skipped ranges do not count towards the limit of kGuardEntries.
        if (r.begin >= r.end || !GuestMemory::RangeReadable(r.begin, r.end - r.begin)) {
            continue;
        }
        ++taken;
        const u64 length = r.end - r.begin;
        // A staged range gets its hash from the copy below.
        Guard g{submission, r.begin, r.end, (r.begin + kPage - 1) & ~(kPage - 1), r.end & ~(kPage - 1),
                length <= kStagingLimit ? 0 : PieceHash::HashPiece(reinterpret_cast<const void*>(r.begin), length), 0, 1,
                0, 0};
        SpinLock(guardLock);
        u32 free = kGuardEntries;
        for (u32 i = 0; i < kGuardEntries; ++i) {
            Guard& other = guards[i];
            // An older guard over the same bytes is dropped without a check. Ranges that do not
            // overlap share no whole page, so after this no page belongs to two guards. The
            // released entry can be picked as the free one in the same pass.
            if (other.registered == 1 && g.begin < other.end && other.begin < g.end) {
                Release(other);
            }
            if (free == kGuardEntries && guards[i].registered != 1) {
                free = i;
            }
        }
        // With the table full, the remaining ranges go unguarded.
        if (free == kGuardEntries) {
            SpinUnlock(guardLock);
            break;
        }
        std::vector<u8>& copy = staging[free];
        if (length <= kStagingLimit) {
            if (!TakeStagedCopy(g, copy)) {
                copy.resize(length);
                // The copy comes before the pages turn read-only, so a write that slips in between
                // does not fault but shows up as a difference at the check.
                g.hash = PieceHash::CopyAndHashPiece(copy.data(), reinterpret_cast<const void*>(g.begin), length);
            }
        } else {
            copy.clear();
        }
        pendingChecks.fetch_add(1, std::memory_order_relaxed);
        // A range without a whole page inside it, such as 0x1100 to 0x1F00, gives 0x2000 and
        // 0x1000 here. It stays unarmed, as does one whose claim fails, and is then checked by
        // comparison alone.
        if (g.protBegin < g.protEnd) {
            unsigned previous = 0;
            if (Host::ClaimAccess(Host::PageOwner::Guards, g.protBegin, g.protEnd, Host::kAccessRead, &previous) == 0) {
                g.oldProtection = previous;
                g.armed = 1;
                desc.guardsArmed.fetch_add(1, std::memory_order_relaxed);
                history[historyCount.fetch_add(1, std::memory_order_relaxed) % 64] = {g.protBegin, g.protEnd};
                handlerGate.store(1, std::memory_order_release);
            }
        }
        // The pages are already read-only at this point, but a fault on them waits for the lock
        // and so finds the entry in place.
        guards[free] = g;
        SpinUnlock(guardLock);
    }
}

bool ArenaGuardHandler(int sig, siginfo_t* info, ucontext_t* context) {
    // Bit 1 of the x86 page-fault error code marks a write; a read fault is not ours, as armed
    // pages stay readable.
    if (sig != SIGSEGV || info == nullptr || context == nullptr ||
        (context->uc_mcontext.gregs[REG_ERR] & 2) == 0 || (handlerGate.load(std::memory_order_acquire) & 1) == 0) {
        return false;
    }
    const u64 address = reinterpret_cast<u64>(info->si_addr);
    SpinLock(guardLock);
    Guard* hit = nullptr;
    for (Guard& g : guards) {
        if (g.armed != 0 && g.protBegin <= address && address < g.protEnd) {
            hit = &g;
            break;
        }
    }
    if (hit == nullptr) {
        bool recent = false;
        for (const Run& h : history) {
            recent |= h.begin < h.end && h.begin <= address && address < h.end;
        }
        SpinUnlock(guardLock);
        // Returning false hands the fault to the next handler in the chain; true makes the
        // faulting instruction run again.
        if (!recent) {
            return false;
        }
        // Its guard was lifted a moment ago: retry when the page is writable again.
        unsigned now = 0;
        Host::QueryAccess(address, &now, nullptr);
        return (now & Host::kAccessWrite) != 0;
    }
    // The whole guard is lifted, not just the page hit, so the retried write succeeds and later
    // writes to the range go unnoticed by the handler.
    Disarm(*hit);
    if (hit->reported != 0) {
        SpinUnlock(guardLock);
        return true;
    }
    hit->reported = 1;
    // Copied out under the lock, because the entry may be taken by another range as soon as it is
    // released.
    const u64 frame = hit->frame, begin = hit->begin, end = hit->end;
    SpinUnlock(guardLock);
    ProcessModel().Desc().guardFaults.fetch_add(1, std::memory_order_relaxed);

    Incident incident{};
    incident.reasonMask = 0x10;
    incident.drawIdx = 0xFFFFFFFF;
    incident.frame = frame;
    incident.addr = address;
    incident.endAddr = end;
    incident.aux0 = static_cast<u32>(address - begin);
    incident.threadId = static_cast<u32>(Host::CurrentThreadId());
    const u64 rip = static_cast<u64>(context->uc_mcontext.gregs[REG_RIP]);
    incident.rip = GameAddress(rip).value_or(rip);
    // Return-address candidates: values on the stack that point into the game image.
    const u64 rsp = static_cast<u64>(context->uc_mcontext.gregs[REG_RSP]) & ~7ull;
    // The scan stays within 1024 bytes and within the page rsp points into, so it does not run
    // into an unmapped page. With rsp ending in 0xFF0 just two words are looked at.
    const u64 limit = std::min((rsp | (kPage - 1)) + 1, rsp + 1024);
    for (u64 p = rsp; p < limit && incident.stackCount < 8; p += 8) {
        if (const std::optional<u64> game = GameAddress(*reinterpret_cast<const u64*>(p))) {
            incident.stackRaw[incident.stackCount++] = static_cast<u32>(*game);
        }
    }
    u64 s = address & ~3ull;
    // Sixty-four bytes from the written address, moved back to fit: a write at 0x1FF0 in a range
    // ending at 0x2000 shows 0x1FC0 onwards. A range under 64 bytes gets no dump.
    s = s >= begin && end >= 65 ? std::min(s, end - 64) : begin;
    if (s + 64 <= end) {
        Host::CopyReadable(reinterpret_cast<const void*>(s), incident.dwords, 64);
    }
    SetNote(incident, "cpu write into submitted arena +0x%x @ rip %llx", incident.aux0,
                  static_cast<unsigned long long>(incident.rip));
    SpinLock(pendingLock);
    // When the list is full the incident is dropped, though guardFaults has counted it.
    if (parkedCount < kParkedFaults) {
        parked[parkedCount++] = incident;
    }
    SpinUnlock(pendingLock);
    return true;
}

void CheckSubmitGuards(u64 submission) {
    // Handlers installed after the LiveBoom start (the renderer's guarded writes among them) stand
    // before the guard handler; each guard fault would reach it only after their retry.
    if (frontRequest.exchange(0, std::memory_order_relaxed) != 0 && Core::Signals::HasHandler(ArenaGuardHandler)) {
        const int place = Core::Signals::HandlerPlace(ArenaGuardHandler);
        Core::Signals::RemoveHandler(ArenaGuardHandler);
        Core::Signals::AddHandler(ArenaGuardHandler, Core::Signals::Position::First);
        Common::Log::WriteLine(fmt::format("LiveBoom: arena guard handler moved from place {} to place {} of the "
                                           "fault chain",
                                           place, Core::Signals::HandlerPlace(ArenaGuardHandler)));
    }
    std::array<WorkItem, kGuardEntries> work;
    u32 count = 0;
    if (pendingChecks.load(std::memory_order_relaxed) != 0) {
        SpinLock(guardLock);
        for (u32 i = 0; i < kGuardEntries; ++i) {
            Guard& g = guards[i];
            // Guards of later submissions stay armed; their memory has not been copied yet.
            if (g.registered != 1 || g.frame > submission) {
                continue;
            }
            WorkItem& item = work[count];
            item = {g, 0, false, g.armed != 0};
            if (g.armed != 0) {
                std::uintptr_t runEnd = 0;
                Host::QueryAccess(g.protBegin, &item.found, &runEnd);
                // Asked before Disarm, which changes the answer. The guard counts as lost when the
                // pages are no longer exactly read-only, or when the stretch of equal protection
                // ends before protEnd.
                item.lost = item.found != Host::kAccessRead || runEnd < g.protEnd;
                Disarm(g);
            }
            // Takes the copy out without copying bytes and leaves this thread's earlier buffer in
            // its place for reuse.
            std::swap(staging[i], scratch[count]);
            g.registered = 0;
            pendingChecks.fetch_sub(1, std::memory_order_relaxed);
            ++count;
        }
        SpinUnlock(guardLock);
    }
    // Tested after the entries are taken out, so pages are given back even when the checker has
    // been switched off; just the comparison is skipped.
    const bool active = Applied(kOn | kGuards);
    std::array<Kept, kGuardEntries> kept;
    u32 keptCount = 0;
    for (u32 w = 0; w < count && active; ++w) {
        const Guard& g = work[w].guard;
        const u64 length = g.end - g.begin;
        if (length == 0 || !GuestMemory::RangeReadable(g.begin, length)) {
            continue;
        }
        const u8* live = reinterpret_cast<const u8*>(g.begin);
        const u64 h = PieceHash::HashPiece(live, length);
        // A hash of 0 marks a free slot, so such a range is not staged.
        if (h != 0) {
            const bool same = h == g.hash && scratch[w].size() == length;
            kept[keptCount++] = {g.begin, g.end, h, g.frame, same ? w : kNoCopy};
        }
        // This comes after the range is kept, so ranges that were already reported or did not
        // change are still staged for the next registration.
        if (g.reported != 0 || g.hash == 0 || h == g.hash) {
            continue;
        }
        u32 flags = (work[w].wasArmed ? 0u : 0x20u) | (work[w].lost ? 0x04u : 0u);
        const std::vector<u8>& staged = scratch[w];
        DiffResult diff;
        if (staged.size() == length) {
            DiffRuns(diff, staged.data(), live, length);
        } else {
            // Without a copy the changed bytes cannot be located, so the whole range is reported
            // as one run and flag 0x10 says so.
            diff = {length, 0, length, {{0, length}}};
            flags |= 0x10;
        }
        GpuReadInfo info;
        FindReads(info, g.frame, g.begin, diff.runs);
        Incident incident{};
        incident.frame = g.frame;
        incident.reasonMask = 0x20;
        incident.drawIdx = 0xFFFFFFFF;
        // The host's access bits (read 1, write 2, execute 4) stand for the page protection found.
        incident.elemIdx = (work[w].found & 0xFF) << 8;
        FillChangeIncident(incident, g.begin, staged.size() == length ? staged.data() : nullptr, live, length, diff, info,
                           g.protBegin, g.protEnd, flags);
        SetNote(incident, "%u B/%u runs after Submit (%g guarded, %g edge)%s%s",
                      incident.aux0, incident.aux1, static_cast<double>(incident.val0), static_cast<double>(incident.val1),
                      work[w].lost ? "; guard lost" : "", GpuText(info));
        NoteGpuRange(incident, info, " ");
        ProcessModel().RaiseIncident(incident);
    }

    // Staging: the ranges as they are after the copy, for a later comparison.
    if (keptCount != 0) {
        SpinLock(guardLock);
        for (u32 k = 0; k < keptCount; ++k) {
            const Kept& r = kept[k];
            StagingSlot* slot = nullptr;
            for (StagingSlot& s : slots) {
                // Matched by begin alone, so an arena that changed its length replaces its own
                // slot instead of taking a second one. Failing that a free slot is used, then the
                // one with the lowest frame.
                slot = slot == nullptr && s.hash != 0 && s.begin == r.begin ? &s : slot;
            }
            for (StagingSlot& s : slots) {
                slot = slot == nullptr && s.hash == 0 ? &s : slot;
            }
            if (slot == nullptr) {
                slot = &slots[0];
                for (StagingSlot& s : slots) {
                    slot = s.frame < slot->frame ? &s : slot;
                }
            }
            slot->begin = r.begin;
            slot->end = r.end;
            slot->hash = r.hash;
            slot->frame = r.frame;
            const u64 length = r.end - r.begin;
            if (r.scratch != kNoCopy) {
                // Unchanged since registration: the registration's copy is already these bytes.
                std::swap(slot->bytes, scratch[r.scratch]);
            } else if (length <= kStagingLimit && GuestMemory::RangeReadable(r.begin, length)) {
                slot->bytes.assign(reinterpret_cast<const u8*>(r.begin), reinterpret_cast<const u8*>(r.end));
            } else {
                slot->bytes.clear();
            }
        }
        SpinUnlock(guardLock);
    }

    // Parked faults wait for a check that runs with Guards applied: a tool that switched them off
    // meets no incident (and no freeze) from them meanwhile.
    if (!active) {
        return;
    }
    std::array<Incident, kParkedFaults> faults;
    u32 faultCount = 0;
    SpinLock(pendingLock);
    for (u32 i = 0; i < parkedCount;) {
        if (parked[i].frame <= submission) {
            faults[faultCount++] = parked[i];
            // The last entry fills the gap, so i stays put to look at it next.
            parked[i] = parked[--parkedCount];
        } else {
            ++i;
        }
    }
    SpinUnlock(pendingLock);
    for (u32 i = 0; i < faultCount; ++i) {
        Incident& incident = faults[i];
        // Without a known owner the reads are looked up for the 16-byte block around the write,
        // 0x1230 to 0x1240 for a write at 0x1238; with one, for the whole allocation.
        u64 lo = incident.addr & ~15ull, length = 16;
        if (Applied(kOn | kAllocTrace) && incident.addr != 0) {
            if (const auto owner = ProcessModel().FindAllocation(incident.addr); owner && owner->size != 0) {
                lo = owner->base;
                length = owner->size;
            }
        }
        GpuReadInfo info;
        const Run whole[] = {{0, length}};
        FindReads(info, incident.frame, lo, whole);
        incident.aux1 = info.drawReads;
        if (info.drawReads != 0) {
            incident.drawIdx = info.firstDrawIdx;
            incident.vsAddr = info.firstVsAddr;
        }
        incident.elemIdx |= (info.drawReads != 0 ? 0x88u : 0x80u | static_cast<u32>(info.readByGpu) << 3) |
                            std::min(info.drawReads, 0x3FFFu) << 16 | static_cast<u32>(info.gpuReadsKnown) << 30 |
                            static_cast<u32>(info.readByGpu) << 31;
        NoteGpuRange(incident, info, "; gpu ");
        ProcessModel().RaiseIncident(incident);
    }
}

namespace {
// Takes guardLock itself, so callers must have let go of it.
void ClearStaging() {
    SpinLock(guardLock);
    for (StagingSlot& s : slots) {
        s = {};
    }
    SpinUnlock(guardLock);
}
} // namespace

// Parked faults are left alone and wait for the next check that runs with Guards applied.
void ReleaseGuards() {
    SpinLock(guardLock);
    for (Guard& g : guards) {
        Release(g);
    }
    pendingChecks.store(0, std::memory_order_relaxed);
    ProcessModel().Desc().guardsArmed.store(0, std::memory_order_relaxed);
    SpinUnlock(guardLock);
    ClearStaging();
}

namespace {
struct FlipRange {
    u64 begin;
    u64 end;
};

// An arena descriptor's range [start, end) at bytes 8 and 16; none when its first 24 bytes are
// unreadable or the range is empty.
bool ArenaRange(u64 descriptor, FlipRange& out) {
    if (descriptor == 0 || !GuestMemory::RangeReadable(descriptor, 24)) {
        return false;
    }
    std::memcpy(&out.begin, reinterpret_cast<const void*>(descriptor + 8), 8);
    std::memcpy(&out.end, reinterpret_cast<const void*>(descriptor + 16), 8);
    return out.begin != 0 && out.end > out.begin;
}

// Ends are exclusive: ranges that merely touch, such as one ending at 0x2000 and one beginning
// there, do not overlap.
bool Overlaps(u64 begin, u64 end, std::span<const FlipRange> ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const FlipRange& r) { return begin < r.end && r.begin < end; });
}
} // namespace

void ReleaseGuardsOnFlip(u64 mainDescriptor, u64 sideDescriptor) {
    if (!Applied(kOn | kGuards)) {
        return;
    }
    FlipRange ranges[2];
    u32 count = 0;
    for (const u64 descriptor : {mainDescriptor, sideDescriptor}) {
        // A descriptor without a range does not advance count, so the next one overwrites its
        // entry and the valid ranges stay packed at the front.
        count += ArenaRange(descriptor, ranges[count]) ? 1 : 0;
    }
    if (count == 0 || !Applied(kOn | kGuards)) {
        return;
    }
    const std::span<const FlipRange> reset(ranges, count);
    Guard released[kGuardEntries];
    u32 n = 0;
    SpinLock(guardLock);
    for (Guard& g : guards) {
        if (g.registered != 0 && Overlaps(g.begin, g.end, reset)) {
            // Copied before the release so that the incidents can be raised once the lock is free.
            released[n++] = g;
            Release(g);
        }
    }
    for (StagingSlot& slot : slots) {
        if (slot.hash != 0 && Overlaps(slot.begin, slot.end, reset)) {
            slot = {};
        }
    }
    SpinUnlock(guardLock);
    for (u32 i = 0; i < n; ++i) {
        const Guard& g = released[i];
        Incident incident{};
        incident.reasonMask = 0x40;
        incident.drawIdx = 0xFFFFFFFF;
        incident.frame = g.frame;
        incident.addr = g.begin;
        incident.endAddr = g.end;
        incident.aux0 = static_cast<u32>(std::min<u64>(g.end - g.begin, 0xFFFFFFFF));
        SetNote(incident, "FlipArenas resetting frame %llu arena before AfterStage",
                static_cast<unsigned long long>(g.frame));
        ProcessModel().RaiseIncident(incident);
    }
}

namespace {

// A reset forgets the staged ranges; an apply with On and Guards puts the handler at the front,
// any other gives every page back (no trigger runs without On, so no check would lift them).
void FollowApply(u32 op, u32 applied) {
    if ((op & kReset) != 0) {
        ClearStaging();
    }
    if ((op & kApply) == 0) {
        return;
    }
    if ((applied & (kOn | kGuards)) == (kOn | kGuards)) {
        // Removed first, so that adding it moves the handler to the front instead of entering it
        // twice.
        Core::Signals::RemoveHandler(ArenaGuardHandler);
        Core::Signals::AddHandler(ArenaGuardHandler, Core::Signals::Position::First);
    } else {
        ReleaseGuards();
    }
}
} // namespace

void StartGuards() {
    ProcessModel().applyHook.store(&FollowApply);
    // Both bits are forced on, so the handler goes in whatever the mode word holds at the start.
    FollowApply(kApply, ModeWord.load(std::memory_order_relaxed) | kOn | kGuards);
}

void StopGuards() {
    // The pages must be writable again before the handler leaves the chain, or a write into one
    // would fault with nobody to lift it.
    ReleaseGuards();
    Core::Signals::RemoveHandler(ArenaGuardHandler);
}

namespace Testing {

u32 RegisteredGuardsForTest() {
    u32 n = 0;
    for (const Guard& g : guards) {
        n += g.registered;
    }
    return n;
}

// A guard lifted by a fault drops out of this count at once, but stays in the registered count
// until it is checked or released.
u32 ArmedGuardsForTest() {
    u32 n = 0;
    for (const Guard& g : guards) {
        n += g.armed;
    }
    return n;
}

u32 ParkedFaultsForTest() {
    SpinLock(pendingLock);
    const u32 n = parkedCount;
    SpinUnlock(pendingLock);
    return n;
}

} // namespace Testing

} // namespace Zeph::LiveBoom
