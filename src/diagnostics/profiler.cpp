#include "diagnostics/profiler.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <link.h>
#include <memory>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

#include "host/clock.h"
#include "host/cpu_flags.h"
#include "host/thread.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Zeph::Profiler {

std::atomic<u64> LastSubmitNs{0};
std::atomic<u64> RecordingStartNs{0};
std::atomic<u64> ImageCreateNs{0}, ImageCreateCount{0}, TextureCheckNs{0}, TextureCheckCount{0};

Mode ModeFor(u32 debug_level, const char* value) {
    if (!Common::DebugSwitchAt(debug_level, value)) {
        return Mode::Off;
    }
    if (value != nullptr && std::strcmp(value, "blocks") == 0) {
        return Mode::Blocks;
    }
    if (value != nullptr && std::strcmp(value, "1") == 0) {
        return Mode::Plain;
    }
    return Mode::SlowFrame;
}

namespace {

Mode Switch() {
    static const Mode mode = ModeFor(Common::DebugLevel(), std::getenv("ZEPH_TEMP_PROBE"));
    return mode;
}

constexpr u64 kModuleRefreshTicks = 2'000;
constexpr u32 kMaxRanges = 1'024;
// How long the sampler waits for a thread to answer before passing over it.
constexpr u64 kAnswerWaitNs = 2'000'000;
// A thread interrupted while it sleeps still spends a little CPU time returning from the handler
// and re-entering its wait; less than this between two samples counts as not having run.
constexpr u64 kRanThresholdNs = 100000;
// Stack reads outside the thread's own pthread stack (a guest stack) stop this far above the
// interrupted stack pointer.
constexpr u64 kForeignStackWindow = 1u << 20;

struct SlotEntry {
    std::string name;
    std::atomic<s32> tid{0}; // published last
    u64 stackLo = 0, stackHi = 0;
};

// The one request in flight: the sampler asks one thread at a time.
enum : u32 { kIdle, kRequested, kClaimed, kAnswered };
struct Mailbox {
    std::atomic<u32> state{kIdle};
    s32 tid = 0;
    u64 stackLo = 0, stackHi = 0;
    bool valid = false;
    u64 pc = 0;
    u64 frames[kFrames] = {};
    u64 cpuIn = 0, cpuOut = 0;
    u8 code[4096]; // the handler's copy of a leaf's code
    sem_t answered;
};

std::array<SlotEntry, kSlots> g_slots;
Mailbox g_box;
// Written by the sampler only while no request is in flight; the handler reads them.
std::array<u64, kMaxRanges * 2> g_ranges{};
u32 g_rangeCount = 0;

std::unique_ptr<Sample[]> g_samples;
std::atomic<u64> g_sampleCount{0};
std::array<std::atomic<u64>, kSlots> g_slotSamples{};
std::array<std::atomic<u64>, kSlots> g_slotGameSamples{};
std::atomic<Clock> g_clock{nullptr};
std::unique_ptr<FrameMark[]> g_marks;
u64 g_markCount = 0;
Mode g_mode = Mode::Off;
std::jthread g_sampler;
bool g_handlerInstalled = false;

int SampleSignal() { return SIGRTMIN + 6; }

u64 ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<u64>(t.tv_sec) * 1'000'000'000u + static_cast<u64>(t.tv_nsec);
}

bool InRanges(u64 address) {
    for (u32 i = 0; i < g_rangeCount; ++i) {
        if (g_ranges[2 * i] <= address && address < g_ranges[2 * i + 1]) {
            return true;
        }
    }
    return false;
}

// Reads `size` bytes at `address` through the kernel, which answers EFAULT for an unmapped address
// instead of faulting.
bool ReadRemote(u64 address, void* out, size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Reads one stack word without ever faulting: directly inside the thread's own stack, through the
// kernel elsewhere.
bool ReadWord(u64 address, u64 lo, u64 hi, u64* out) {
    if (address % 8 != 0 || address < lo || address + 8 > hi) {
        return false;
    }
    if (g_box.stackLo <= address && address + 8 <= g_box.stackHi) {
        std::memcpy(out, reinterpret_cast<const void*>(address), 8);
        return true;
    }
    return ReadRemote(address, out, 8);
}

// How far below the interrupted instruction a leaf may begin.
constexpr u64 kLeafSpan = 4096;

// Whether `ret`, the word at the stack pointer, returns from a call into the code that holds `pc`
// with no frame record made on the way: then the code at `pc` is a leaf (or the entry of a
// function) and `ret` its caller. The call before `ret` must be a direct one whose target (through
// one linkage-table jump) lies at most kLeafSpan bytes below `pc`, with no `push %rbp; mov
// %rsp,%rbp` between the two. A stale return address left in a frame's unwritten slot fails this.
bool ReturnsFromLeaf(u64 ret, u64 pc) {
    if (!InRanges(ret) || ret < 8) {
        return false;
    }
    u8 before[8];
    if (!ReadRemote(ret - 8, before, sizeof(before)) || before[3] != 0xE8) {
        return false;
    }
    s32 rel = 0;
    std::memcpy(&rel, before + 4, 4);
    u64 target = ret + static_cast<u64>(static_cast<s64>(rel));
    u8 stub[11];
    if (target != pc && ReadRemote(target, stub, sizeof(stub))) {
        u32 at = 0;
        if (stub[0] == 0xF3 && stub[1] == 0x0F && stub[2] == 0x1E && stub[3] == 0xFA) {
            at = 4; // endbr64
        }
        if (stub[at] == 0xF2) {
            ++at; // bnd
        }
        if (stub[at] == 0xFF && stub[at + 1] == 0x25) {
            std::memcpy(&rel, stub + at + 2, 4);
            const u64 slot = target + at + 6 + static_cast<u64>(static_cast<s64>(rel));
            if (!ReadRemote(slot, &target, sizeof(target))) {
                return false;
            }
        }
    }
    if (target > pc || pc - target > kLeafSpan) {
        return false;
    }
    const u64 length = pc - target;
    if (length != 0 && !ReadRemote(target, g_box.code, length)) {
        return false;
    }
    for (u64 i = 0; i + 4 <= length; ++i) {
        if (g_box.code[i] == 0x55 && g_box.code[i + 1] == 0x48 && g_box.code[i + 2] == 0x89 && g_box.code[i + 3] == 0xE5) {
            return false;
        }
    }
    return true;
}

// A frame-pointer walk from the interrupted context, for as long as the code lies in a host
// module; the first address outside every module is still stored (typically a return into guest
// code). A leaf keeps no frame record (the compiler leaves it out of functions that call nothing,
// and a function has none before its first instructions): when the word at the stack pointer
// returns from a call into the interrupted code, that is the leaf's caller, and the frame records
// go on from the caller's.
void Walk(const mcontext_t& m) {
    u64 pc = static_cast<u64>(m.gregs[REG_RIP]);
    const u64 sp = static_cast<u64>(m.gregs[REG_RSP]);
    u64 bp = static_cast<u64>(m.gregs[REG_RBP]);
    u64 lo = sp;
    u64 hi = sp + kForeignStackWindow;
    if (g_box.stackLo <= sp && sp < g_box.stackHi) {
        hi = g_box.stackHi;
    }
    u32 n = 0;
    if (InRanges(pc)) {
        u64 top = 0;
        if (ReadWord(sp, lo, hi, &top) && ReturnsFromLeaf(top, pc)) {
            g_box.frames[n++] = top;
            pc = top;
            lo = sp + 8;
        }
    }
    while (n < kFrames && InRanges(pc)) {
        u64 next = 0, ret = 0;
        if (!ReadWord(bp, lo, hi, &next) || !ReadWord(bp + 8, lo, hi, &ret)) {
            break;
        }
        g_box.frames[n++] = ret;
        pc = ret;
        if (next <= bp) { // frames only grow towards the stack's top
            break;
        }
        lo = bp + 16;
        bp = next;
    }
}

void OnSampleSignal(int, siginfo_t*, void* raw) {
    Host::ClearGuestFlagsInHandler();
    const int saved_errno = errno;
    u32 expected = kRequested;
    if (g_box.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
        g_box.cpuIn = ThreadCpuNs();
        g_box.valid = static_cast<s32>(syscall(SYS_gettid)) == g_box.tid;
        if (g_box.valid) {
            const mcontext_t& m = static_cast<ucontext_t*>(raw)->uc_mcontext;
            g_box.pc = static_cast<u64>(m.gregs[REG_RIP]);
            std::memset(g_box.frames, 0, sizeof(g_box.frames));
            Walk(m);
        }
        g_box.cpuOut = ThreadCpuNs();
        g_box.state.store(kAnswered, std::memory_order_release);
        sem_post(&g_box.answered);
    }
    errno = saved_errno;
}

void RefreshRanges() {
    const std::vector<HostModule> modules = HostModules();
    if (modules.empty()) {
        return;
    }
    g_rangeCount = 0;
    for (const HostModule& m : modules) {
        if (g_rangeCount == kMaxRanges) {
            break;
        }
        g_ranges[2 * g_rangeCount] = m.base;
        g_ranges[2 * g_rangeCount + 1] = m.end;
        ++g_rangeCount;
    }
}

bool WaitAnswer(u64 ns) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const u64 total = static_cast<u64>(deadline.tv_nsec) + ns;
    deadline.tv_sec += static_cast<time_t>(total / 1'000'000'000u);
    deadline.tv_nsec = static_cast<long>(total % 1'000'000'000u);
    while (sem_clockwait(&g_box.answered, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void SampleSlot(u32 slot, u64 recording_start, std::array<u64, kSlots>& last_cpu) {
    SlotEntry& entry = g_slots[slot];
    const s32 tid = entry.tid.load(std::memory_order_acquire);
    if (tid == 0) {
        return;
    }
    g_box.tid = tid;
    g_box.stackLo = entry.stackLo;
    g_box.stackHi = entry.stackHi;
    g_box.state.store(kRequested, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, SampleSignal()) != 0) {
        g_box.state.store(kIdle);
        return;
    }
    if (!WaitAnswer(kAnswerWaitNs)) {
        u32 expected = kRequested;
        if (g_box.state.compare_exchange_strong(expected, kIdle)) {
            return; // no answer: a late handler finds nothing to claim
        }
        // The handler has started; it never blocks, so its answer is close.
        while (!WaitAnswer(kAnswerWaitNs)) {
        }
    }
    g_box.state.store(kIdle, std::memory_order_relaxed);
    if (!g_box.valid) {
        return;
    }
    const u64 index = g_sampleCount.load(std::memory_order_relaxed);
    Sample& s = g_samples[index % kRingRecords];
    s.time = NowNs();
    s.recordingStart = recording_start;
    s.pc = g_box.pc;
    std::memcpy(s.frames, g_box.frames, sizeof(s.frames));
    s.slot = slot;
    s.ran = (last_cpu[slot] == 0 || g_box.cpuIn - last_cpu[slot] >= kRanThresholdNs) ? 1 : 0;
    last_cpu[slot] = g_box.cpuOut;
    g_sampleCount.store(index + 1, std::memory_order_release);
    const u64 taken = g_slotSamples[slot].fetch_add(1, std::memory_order_release) + 1;
    if (slot == 0 && (taken & (taken - 1)) == 0) {
        LOG_INFO(Debug, "Profiler: {} samples taken of the game thread", taken);
    }
    if (!InRanges(s.pc)) {
        const u64 game = g_slotGameSamples[slot].fetch_add(1, std::memory_order_release) + 1;
        if (slot == 0 && (game & (game - 1)) == 0) {
            LOG_INFO(Debug, "Profiler: {} samples of the game thread in game code", game);
        }
    }
}

void SamplerMain(std::stop_token stop) {
    Host::SetCurrentThreadTimerSlack(1'000);
    const bool slow = g_mode == Mode::SlowFrame;
    const bool blocks = g_mode == Mode::Blocks;
    const timespec period{0, slow ? 1'000'000 : 500'000};
    std::array<u64, kSlots> last_cpu{};
    u64 tick = 0;
    while (!stop.stop_requested()) {
        clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
        if (tick % kModuleRefreshTicks == 0) {
            RefreshRanges();
        }
        ++tick;
        const u64 recording_start = RecordingStartNs.load(std::memory_order_relaxed);
        u32 first = 0, last = 1;
        if (blocks) {
            if (recording_start == 0 || NowNs() - recording_start < kBlocksGateNs) {
                continue;
            }
            first = 1;
            last = kSlots - 1;
        }
        for (u32 slot = first; slot <= last; ++slot) {
            if (slow && (slot == 1 || NowNs() - LastSubmitNs.load(std::memory_order_relaxed) < kSlowFrameGateNs)) {
                continue;
            }
            SampleSlot(slot, recording_start, last_cpu);
        }
    }
}

bool InstallHandler() {
    if (g_handlerInstalled) {
        return true;
    }
    sem_init(&g_box.answered, 0, 0);
    struct sigaction action{};
    action.sa_sigaction = OnSampleSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    g_handlerInstalled = sigaction(SampleSignal(), &action, nullptr) == 0;
    return g_handlerInstalled;
}

} // namespace

bool Enabled() { return Switch() != Mode::Off; }
Mode CurrentMode() { return g_mode; }

void SetClock(Clock clock) { g_clock.store(clock, std::memory_order_relaxed); }

u64 NowNs() {
    const Clock clock = g_clock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : static_cast<u64>(Host::SteadyNanos());
}

void Start() {
    if (!Enabled()) {
        return;
    }
    StopSampler();
    g_mode = Switch();
    g_samples.reset(new Sample[kRingRecords]);
    g_sampleCount.store(0);
    for (std::atomic<u64>& n : g_slotSamples) {
        n.store(0);
    }
    for (std::atomic<u64>& n : g_slotGameSamples) {
        n.store(0);
    }
    g_marks.reset(new FrameMark[kRingRecords]);
    g_markCount = 0;
    if (InstallHandler()) {
        g_sampler = std::jthread(SamplerMain);
    }
}

void StopSampler() {
    if (g_sampler.joinable()) {
        g_sampler.request_stop();
        g_sampler.join();
    }
}

u64 SampleCount() { return g_sampleCount.load(std::memory_order_acquire); }

void RegisterThread(u32 slot) {
    if (slot >= kSlots || !Enabled()) {
        return;
    }
    SlotEntry& entry = g_slots[slot];
    static std::atomic_flag claimed[kSlots] = {};
    if (entry.tid.load(std::memory_order_acquire) != 0 || claimed[slot].test_and_set()) {
        return;
    }
    entry.name = Host::GetCurrentThreadOsName();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* base = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &base, &size) == 0) {
            entry.stackLo = reinterpret_cast<u64>(base);
            entry.stackHi = entry.stackLo + size;
        }
        pthread_attr_destroy(&attr);
    }
    entry.tid.store(Host::CurrentThreadId(), std::memory_order_release);
}

void MarkFrame(u64 submission) {
    if (!Enabled() || g_marks == nullptr) {
        return;
    }
    FrameMark& m = g_marks[g_markCount % kRingRecords];
    m.submission = submission;
    m.imageCreateNs = ImageCreateNs.exchange(0);
    m.imageCreates = ImageCreateCount.exchange(0);
    m.textureCheckNs = TextureCheckNs.exchange(0);
    m.textureChecks = TextureCheckCount.exchange(0);
    ++g_markCount;
}

u64 SamplesOf(u32 slot) { return slot < kSlots ? g_slotSamples[slot].load(std::memory_order_acquire) : 0; }
u64 GameCodeSamplesOf(u32 slot) {
    return slot < kSlots ? g_slotGameSamples[slot].load(std::memory_order_acquire) : 0;
}

Snapshot TakeSnapshot() {
    StopSampler();
    Snapshot snap;
    snap.mode = g_mode;
    for (u32 i = 0; i < kSlots; ++i) {
        if (g_slots[i].tid.load(std::memory_order_acquire) != 0) {
            snap.names[i] = g_slots[i].name;
        }
    }
    if (g_samples != nullptr) {
        snap.samples = LatestRecords(g_samples.get(), g_sampleCount.load(std::memory_order_acquire), kRingRecords);
    }
    if (g_marks != nullptr) {
        snap.marks = LatestRecords(g_marks.get(), g_markCount, kRingRecords);
    }
    return snap;
}

std::vector<HostModule> HostModules() {
    std::vector<HostModule> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            u64 lo = ~0ull, hi = 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD) {
                    lo = std::min<u64>(lo, info->dlpi_addr + ph.p_vaddr);
                    hi = std::max<u64>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
                }
            }
            if (lo < hi) {
                std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
                if (path.empty()) {
                    char exe[4096];
                    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
                    path.assign(exe, n > 0 ? static_cast<size_t>(n) : 0);
                }
                static_cast<std::vector<HostModule>*>(data)->push_back({lo, hi, std::move(path)});
            }
            return 0;
        },
        &out);
    return out;
}

} // namespace Zeph::Profiler
