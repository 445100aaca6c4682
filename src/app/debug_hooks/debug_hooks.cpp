/*
 * Puts hardware breakpoints described by four shared slots into the process's threads and records
 * the hits in a ring. An outside caller gets the block of addresses from zeph_debug, fills the
 * slots and calls zeph_debug_arm; a pass then turns the slots into a Dr7 image and opens one perf
 * event per thread and enabled slot. A hit raises SIGTRAP in the thread that caused it, and the
 * handler writes the record there. SetupDebugHooks must run first: until the ring exists,
 * zeph_debug returns null and arming does nothing.
 */
#include "app/debug_hooks/debug_hooks.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <memory>
#include <mutex>
#include <stop_token>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include <unordered_set>

#include "gpu/guest_memory/gpu_access.h"
#include "gpu/guest_memory/page_state.h"
#include "host/thread.h"
#include "host/virtual_memory.h"
#include "orbis/common/debug.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/signals/signal_chain.h"

namespace Zeph {
namespace {

constexpr int kTrapPerf = 6; // si_code of a synchronous perf event SIGTRAP
constexpr std::size_t kMaxThreads = 1024;

DebugHooks block;
WatchSlot slots[4];
std::atomic<u64> hitCounter{0};
// Null until SetupDebugHooks has run, so it also serves as the mark that the hooks are set up.
std::unique_ptr<WatchHit[]> ring;
u64 gameBase = 0;
std::atomic<s32> levelOverride{-1};

// One breakpoint event per (thread, slot); the handler finds the thread's entry without a lock.
// Each pass frees the entries of threads that have ended, so the table holds live threads only.
struct ThreadEvents {
    std::atomic<s32> tid{0};
    int fds[4] = {-1, -1, -1, -1};
    u64 loaded[4] = {}; // the address each event watches (what the thread's Dr i would hold)
};
ThreadEvents threads[kMaxThreads];

// Held for most of a pass, so two passes can't close and open the same thread's events at once.
// The signal handler doesn't take it, since it may interrupt a thread at any point.
std::mutex armLock;
std::unordered_set<u32> armed;

struct Rearm {
    std::jthread thread;
    std::mutex m;
    std::condition_variable_any wake;
} rearm;

std::vector<ModuleRecord> moduleArray;

u32 Level() {
    const s32 forced = levelOverride.load(std::memory_order_relaxed);
    return forced >= 0 ? static_cast<u32>(forced) : Common::DebugLevel();
}

bool AnyArmed() {
    for (const WatchSlot& s : slots) {
        if (s.kind != 0) {
            return true;
        }
    }
    return false;
}

ThreadEvents* EntryOf(s32 tid) {
    for (ThreadEvents& t : threads) {
        if (t.tid.load(std::memory_order_acquire) == tid) {
            return &t;
        }
    }
    return nullptr;
}

// Claims a free entry by swapping id 0 for the thread's own; null when the whole table is taken.
ThreadEvents* NewEntry(s32 tid) {
    for (ThreadEvents& t : threads) {
        s32 expected = 0;
        if (t.tid.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) {
            return &t;
        }
    }
    return nullptr;
}

void CloseEvents(ThreadEvents& t) {
    for (int& fd : t.fds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

// The perf breakpoint of one Dr7 slot field: access 00 execute, 01 write, 11 read-write; length
// 00 one byte, 01 two, 10 eight, 11 four.
void Describe(u64 dr7, u32 i, u64 address, perf_event_attr& attr) {
    static constexpr u32 kLengths[4] = {HW_BREAKPOINT_LEN_1, HW_BREAKPOINT_LEN_2, HW_BREAKPOINT_LEN_8, HW_BREAKPOINT_LEN_4};
    const u32 access = (dr7 >> (16 + 4 * i)) & 3;
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_addr = address;
    attr.bp_type = access == 0 ? HW_BREAKPOINT_X : access == 1 ? HW_BREAKPOINT_W : HW_BREAKPOINT_RW;
    // Linux wants an execute breakpoint to have the length of a long; the length field counts for
    // data watches only.
    attr.bp_len = access == 0 ? sizeof(long) : kLengths[(dr7 >> (18 + 4 * i)) & 3];
    // A period of 1 signals each hit. sigtrap makes the signal synchronous, which the kernel
    // accepts only together with remove_on_exec, and sig_data carries the slot number to the
    // handler.
    attr.sample_period = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.remove_on_exec = 1;
    attr.sigtrap = 1;
    attr.sig_data = i;
}

// Loads the image into one thread; true when every enabled slot got its event.
bool LoadThread(s32 tid, u64 dr7) {
    ThreadEvents* t = EntryOf(tid);
    if (t == nullptr && (t = NewEntry(tid)) == nullptr) {
        return false;
    }
    CloseEvents(*t);
    bool ok = true;
    for (u32 i = 0; i < 4; ++i) {
        // Noted for switched-off slots too, and before the event opens, so a hit on the new event
        // finds a matching address.
        t->loaded[i] = slots[i].address;
        if (((dr7 >> (2 * i)) & 1) == 0) {
            continue;
        }
        perf_event_attr attr;
        Describe(dr7, i, slots[i].address, attr);
        const long fd = syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) {
            // A failed slot doesn't stop the others, but the false result keeps the thread out of
            // `armed`, so the next re-arm pass tries it again.
            ok = false;
            continue;
        }
        t->fds[i] = static_cast<int>(fd);
    }
    return ok;
}

// Closes the events of the threads not in `live` (sorted) and frees their entries. A thread that
// has ended runs no handler, and an id the system hands out again starts with no events.
void FreeEnded(const std::vector<s32>& live) {
    for (ThreadEvents& t : threads) {
        const s32 tid = t.tid.load(std::memory_order_acquire);
        if (tid == 0 || std::binary_search(live.begin(), live.end(), tid)) {
            continue;
        }
        CloseEvents(t);
        std::fill(std::begin(t.loaded), std::end(t.loaded), 0);
        // A later thread given the same id must not count as already loaded.
        armed.erase(static_cast<u32>(tid));
        // Id 0 marks the entry as free, so it is stored last, after the events are closed.
        t.tid.store(0, std::memory_order_release);
    }
}

// The game's counter is read in the handler from the page bitmaps alone; a protection change
// forgets its page's bits, so every pass learns them again.
void PrimeCounterPage() {
    if (gameBase != 0) {
        GuestMemory::RangeReadable(gameBase + kGameCounterOffset, sizeof(u32));
    }
}

std::vector<s32> ProcessThreads() {
    std::vector<s32> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return ids;
    }
    while (const dirent* e = readdir(dir)) {
        const s32 id = std::atoi(e->d_name);
        if (id > 0) {
            ids.push_back(id);
        }
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Whether the 4 bytes are readable by the page bitmaps alone (no query: this runs in a handler).
bool KnownReadable(u64 address) {
    const u64 page = address >> GuestMemory::kPageShift;
    if (address == 0 || page + 1 >= GuestMemory::kTrackedPages) {
        return false;
    }
    // Four bytes can cross into the next page, so a word starting two bytes before a page's end
    // needs the bits of both; the bound above leaves room for that second page.
    for (u64 p = page; p <= ((address + 3) >> GuestMemory::kPageShift); ++p) {
        const u64 bit = 1ull << (p & 63);
        if ((GuestMemory::KnownBits[p / 64].load(std::memory_order_relaxed) & bit) == 0 ||
            (GuestMemory::ReadableBits[p / 64].load(std::memory_order_relaxed) & bit) == 0) {
            return false;
        }
    }
    return true;
}

void Record(u32 slot, const ucontext_t* context) {
    // The tool's slot is plain memory; its counter still moves by atomic adds alone.
    __atomic_add_fetch(&slots[slot].hits, 1, __ATOMIC_RELAXED);
    // Hit numbers start at 1: hit 1 goes to record 0, hit 4096 to record 4095, and hit 4097
    // overwrites record 0. The count moves before the record is filled, so a reader must check
    // that `seq` holds the number it expects.
    const u64 s = hitCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
    WatchHit& hit = ring[(s - 1) % kHitRecords];
    __atomic_store_n(&hit.seq, 0, __ATOMIC_RELEASE);
    hit.slot = slot;
    hit.threadId = static_cast<u32>(Host::CurrentThreadId());
    u32 counter = 0;
    if (gameBase != 0 && KnownReadable(gameBase + kGameCounterOffset)) {
        std::memcpy(&counter, reinterpret_cast<const void*>(gameBase + kGameCounterOffset), sizeof counter);
    }
    hit.gameCounter = counter;
    const greg_t* g = context->uc_mcontext.gregs;
    hit.rip = static_cast<u64>(g[REG_RIP]);
    static constexpr int kOrder[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 16; ++i) {
        hit.gpr[i] = static_cast<u64>(g[kOrder[i]]);
    }
    hit.eflags = static_cast<u64>(g[REG_EFL]);
    if (context->uc_mcontext.fpregs != nullptr) {
        std::memcpy(hit.xmm, context->uc_mcontext.fpregs->_xmm, sizeof hit.xmm);
    }
    // The stack from rsp up to its region's end: this page, and the next when it is readable.
    const u64 rsp = static_cast<u64>(g[REG_RSP]);
    // With rsp ending in 0xF80, inPage is 128: the second 128 bytes come from the next page, and
    // if they can't be read, stackBytes is 128 and what lies beyond it in `stack` means nothing.
    // With 256 or more bytes left in the page, the last copy below does it all.
    const u64 inPage = 4096 - (rsp & 4095);
    u64 n = std::min<u64>(inPage, 256);
    if (n < 256 && !Host::CopyReadable(reinterpret_cast<const void*>(rsp + n), hit.stack + n, 256 - n)) {
        hit.stackBytes = n;
    } else {
        n = 256;
        hit.stackBytes = 256;
    }
    Host::CopyReadable(reinterpret_cast<const void*>(rsp), hit.stack, std::min<u64>(n, inPage));
    __atomic_store_n(&hit.seq, s, __ATOMIC_RELEASE);
}

bool OnWatchpointHit(int sig, siginfo_t* info, ucontext_t* context) {
    if (sig != SIGTRAP || info == nullptr || context == nullptr || info->si_code != kTrapPerf || !ring) {
        return false;
    }
    // The event's sig_data follows the fault address in the kernel's layout of the perf fields.
    u64 data = 0;
    std::memcpy(&data, reinterpret_cast<const u8*>(info) + 24, sizeof data);
    if (data > 3) {
        return false;
    }
    const u32 slot = static_cast<u32>(data);
    ThreadEvents* t = EntryOf(static_cast<s32>(Host::CurrentThreadId()));
    // A slot can change before the next pass, while this thread's event still watches the old
    // address. Such a hit is dropped, not counted for the new address.
    if (slots[slot].kind == 0 || t == nullptr || slots[slot].address != t->loaded[slot]) {
        // Switched off or moved since this thread was loaded: off in this thread.
        if (t != nullptr && t->fds[slot] >= 0) {
            // For a thread in `armed`, only a full pass opens a new event, since re-arm passes
            // skip it.
            ioctl(t->fds[slot], PERF_EVENT_IOC_DISABLE, 0);
        }
        return true;
    }
    Record(slot, context);
    return true;
}

void RearmLoop(std::stop_token stop) {
    while (!stop.stop_requested() && AnyArmed()) {
        {
            std::unique_lock lock(rearm.m);
            // The predicate is never true, so this is a 250 ms sleep that a stop request cuts
            // short.
            if (rearm.wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; }) ||
                stop.stop_requested()) {
                return;
            }
        }
        ApplyWatchpoints(true);
    }
}

} // namespace

std::string ModuleRecordName(const std::filesystem::path& file) {
    std::string name = file.stem().string();
    if (name.size() > 63) {
        name.resize(63);
    }
    return name;
}

// Slot 0 with kind 2 and length 4 gets access 1 and length field 3: 1 | 1 << 16 | 3 << 18 =
// 0xD0001. The same watch in slot 1 gives 0xD00004.
u64 Dr7Image(const WatchSlot (&watch)[4]) {
    u64 dr7 = 0;
    for (u32 i = 0; i < 4; ++i) {
        const WatchSlot& s = watch[i];
        if (s.kind == 0) {
            continue;
        }
        const u64 access = s.kind == 1 ? 0 : s.kind == 2 ? 1 : 3;
        const u64 length = s.kind == 1 ? 0 : s.length == 1 ? 0 : s.length == 2 ? 1 : s.length == 8 ? 2 : 3;
        dr7 |= (1ull << (2 * i)) | access << (16 + 4 * i) | length << (18 + 4 * i);
    }
    return dr7;
}

void SetupDebugHooks(u64 imageBase, Core::MemoryManager* memory) {
    if (ring) {
        return;
    }
    gameBase = imageBase;
    // Zeroed, so an unused record has seq 0 and can't pass for a finished hit.
    ring.reset(new WatchHit[kHitRecords]());
    if (memory != nullptr) {
        VAddr probe = 0;
        if (memory->MapMemory(&probe, imageBase, kProbeAreaSize,
                              Core::MemoryProt::CpuReadWrite | Core::MemoryProt::CpuExec, Core::MemoryMapFlags::NoFlags,
                              Core::VMAType::SystemFlexible, "zeph live probes") == 0) {
            block.probeBase = probe;
            block.probeSize = kProbeAreaSize;
        }
    }
    static u64 toolCell = 0;
    block.hits = reinterpret_cast<u64>(ring.get());
    block.hitCount = reinterpret_cast<u64>(&hitCounter);
    block.watch = reinterpret_cast<u64>(slots);
    block.toolCell = reinterpret_cast<u64>(&toolCell);
    PrimeCounterPage();
    // Added last, once the ring the handler writes to exists.
    Core::Signals::AddHandler(OnWatchpointHit, Core::Signals::Position::First);
}

u32 ApplyWatchpoints(bool rearmPass) {
    // Outside the arm lock: it asks the memory manager.
    PrimeCounterPage();
    std::scoped_lock lock{armLock};
    // The caller is neither loaded nor put in `armed`, so a later re-arm pass on another thread
    // picks it up.
    const s32 self = Host::CurrentThreadId();
    // A full pass forgets who was loaded, so changed slots reach the threads again. It also serves
    // to switch off: LoadThread closes the old events even when no slot is on.
    if (!rearmPass) {
        armed.clear();
    }
    const u64 dr7 = Dr7Image(slots);
    const std::vector<s32> live = ProcessThreads();
    FreeEnded(live);
    u32 count = 0;
    for (const s32 tid : live) {
        if (tid == self || (rearmPass && armed.contains(static_cast<u32>(tid)))) {
            continue;
        }
        if (LoadThread(tid, dr7)) {
            armed.insert(static_cast<u32>(tid));
            ++count;
        }
    }
    return count;
}

std::vector<CodeRange> ModuleCodeRanges() {
    std::vector<CodeRange> out;
    Core::Linker* linker = Core::GetLinker();
    for (std::size_t i = 0; linker != nullptr && i < linker->ModuleCount(); ++i) {
        const Core::Module* m = linker->GetModule(static_cast<s32>(i));
        if (m == nullptr) {
            break;
        }
        out.push_back({m->base_virtual_addr, m->base_virtual_addr + m->aligned_base_size});
    }
    return out;
}

WatchSlot* WatchSlots() { return slots; }
WatchHit* HitRing() { return ring.get(); }
u64 HitCount() { return hitCounter.load(std::memory_order_acquire); }

namespace Testing {
void SetDebugLevel(u32 level) { levelOverride.store(static_cast<s32>(level)); }
bool RearmThreadHeld() { return rearm.thread.joinable(); }
} // namespace Testing

} // namespace Zeph

using namespace Zeph;

extern "C" __attribute__((visibility("default"), used)) DebugHooks* zeph_debug() {
    return Level() > 0 && ring ? &block : nullptr;
}

extern "C" __attribute__((visibility("default"), used)) u32 zeph_debug_arm() {
    if (Level() == 0 || !ring) {
        return 0;
    }
    const u32 count = ApplyWatchpoints(false);
    if (AnyArmed() && !rearm.thread.joinable()) {
        rearm.thread = std::jthread(RearmLoop);
    } else if (!AnyArmed() && rearm.thread.joinable()) {
        // The stop request ends the loop's wait at once, so the join doesn't sit out the 250 ms.
        rearm.thread.request_stop();
        rearm.thread.join();
        rearm.thread = {};
    }
    return count;
}

// The array is shared by all calls: the returned pointer holds until the next call, which clears
// and refills it.
extern "C" __attribute__((visibility("default"), used)) ModuleRecord* zeph_modules(u64* count) {
    moduleArray.clear();
    Core::Linker* linker = Core::GetLinker();
    for (std::size_t i = 0; linker != nullptr && i < linker->ModuleCount(); ++i) {
        const Core::Module* m = linker->GetModule(static_cast<s32>(i));
        if (m == nullptr) {
            break;
        }
        ModuleRecord r{};
        const std::string name = ModuleRecordName(m->file);
        // The record is zeroed and the name has at most 63 characters, so the last byte stays a
        // terminator.
        std::memcpy(r.name, name.data(), name.size());
        r.base = m->base_virtual_addr;
        r.size = m->aligned_base_size;
        moduleArray.push_back(r);
    }
    if (count != nullptr) {
        *count = moduleArray.size();
    }
    return moduleArray.data();
}

// Provokes a crash on request: 1 aborts, 2 writes to address 0 (volatile, so the compiler keeps
// the write), 3 calls terminate. Other kinds return.
extern "C" __attribute__((visibility("default"), used)) void zeph_debug_crash(s32 kind) {
    if (Level() == 0) {
        return;
    }
    switch (kind) {
    case 1:
        std::abort();
    case 2:
        *static_cast<volatile u32*>(nullptr) = 0;
        return;
    case 3:
        std::terminate();
    default:
        return;
    }
}
