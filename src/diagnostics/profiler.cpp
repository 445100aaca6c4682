/*
 * Samples registered threads by signal, one request at a time, through a single mailbox.
 * SamplerMain picks the slots its mode allows, SampleSlot fills in the request and sends the
 * signal, the handler copies registers and stack on the interrupted thread, and the sampler then
 * unwinds those copies into the ring. Start must run before samples or marks are kept, while
 * threads may register before or after it, since slots outlive a restart. TakeSnapshot joins the
 * sampler before it copies the rings.
 */
#include "diagnostics/profiler.h"

#include <algorithm>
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

#include "diagnostics/stack_unwinder.h"
#include "host/clock.h"
#include "host/cpu_flags.h"
#include "host/thread.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"

namespace Zeph::Profiler {

std::atomic<u64> LastSubmitNs{0};
std::atomic<u64> RecordingStartNs{0};
std::atomic<u64> ImageCreateNs{0}, ImageCreateCount{0}, TextureCheckNs{0}, TextureCheckCount{0};

// DebugSwitchAt decides first whether the profiler is on at all; the value then only picks the
// mode. "blocks" and "1" have modes of their own, and an unset variable or any other text gives
// the slow-frame mode.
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

// The environment is read on the first call and the answer kept, so changing the variable later
// has no effect.
Mode Switch() {
    static const Mode mode = ModeFor(Common::DebugLevel(), std::getenv("ZEPH_TEMP_PROBE"));
    return mode;
}

// Counted in sampler ticks: at least one second at the 0.5 ms period and two seconds at the 1 ms
// period of slow-frame mode.
constexpr u64 kModuleRefreshTicks = 2'000;
// How long the sampler waits for a thread to answer before passing over it.
constexpr u64 kAnswerWaitNs = 2'000'000;
// A thread interrupted while it sleeps still spends a little CPU time returning from the handler
// and re-entering its wait; less than this between two samples counts as not having run.
constexpr u64 kRanThresholdNs = 100000;
// How much of the interrupted stack the handler copies for the unwinder, at the cost of one copy a
// sample: a frame that reaches past the copy ends the chain there.
constexpr u64 kStackCopy = kMaxStackCopy;

// A registered thread. Readers load `tid` with acquire and use the other fields only when it is
// not 0, which pairs with the release store at the end of RegisterThread.
struct SlotEntry {
    std::string name;
    std::atomic<s32> tid{0}; // published last
    u64 stackLo = 0, stackHi = 0;
};

// The one request in flight: the sampler asks one thread at a time.
enum : u32 { kIdle, kRequested, kClaimed, kAnswered };
// The plain fields are guarded by `state`. The sampler writes the request before it stores
// kRequested, the handler writes the answer between kClaimed and kAnswered, and the sampler reads
// it only after the semaphore was posted.
struct Mailbox {
    std::atomic<u32> state{kIdle};
    s32 tid = 0;
    u64 stackLo = 0, stackHi = 0;
    bool valid = false;
    u64 regs[kUnwindRegs] = {};
    u64 cpuIn = 0, cpuOut = 0;
    u64 stackAt = 0, stackBytes = 0;
    alignas(16) u8 stack[kStackCopy]; // the top of the interrupted stack
    sem_t answered;
};

std::array<SlotEntry, kSlots> g_slots;
Mailbox g_box;
// The sampler's own: the handler never unwinds.
StackUnwinder g_unwinder;

std::unique_ptr<Sample[]> g_samples;
// Counts all samples since Start and is never wrapped; the place in the ring is this count modulo
// kRingRecords.
std::atomic<u64> g_sampleCount{0};
std::array<std::atomic<u64>, kSlots> g_slotSamples{};
std::array<std::atomic<u64>, kSlots> g_slotGameSamples{};
std::atomic<Clock> g_clock{nullptr};
std::unique_ptr<FrameMark[]> g_marks;
// Not atomic, so calls to MarkFrame must not overlap each other or a snapshot.
u64 g_markCount = 0;
Mode g_mode = Mode::Off;
std::jthread g_sampler;
bool g_handlerInstalled = false;

// A function rather than a constant because SIGRTMIN is a value the C library gives at run time.
int SampleSignal() { return SIGRTMIN + 6; }

u64 ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<u64>(t.tv_sec) * 1'000'000'000u + static_cast<u64>(t.tv_nsec);
}

// Copies the top of the interrupted stack: directly within the thread's own stack, through the
// kernel elsewhere (the game's stack).
void CopyStack(u64 sp) {
    g_box.stackAt = sp;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer takes a copy of the poisoned gaps between a stack's variables for an
    // overflow; the kernel's copy is not checked.
    constexpr bool kDirect = false;
#else
    constexpr bool kDirect = true;
#endif
    if (kDirect && g_box.stackLo <= sp && sp < g_box.stackHi) {
        // Stops at the end of the stack: with 0x200 bytes left above sp, at most 0x200 are copied.
        g_box.stackBytes = std::min<u64>(kStackCopy, g_box.stackHi - sp);
        std::memcpy(g_box.stack, reinterpret_cast<const void*>(sp), g_box.stackBytes);
    } else {
        // Outside the registered stack the upper bound is unknown, so a full kStackCopy is
        // requested. The returned length tells the unwinder how much of the buffer is filled.
        const u64 end = g_box.stackLo <= sp && sp < g_box.stackHi ? g_box.stackHi : sp + kStackCopy;
        g_box.stackBytes = CopyRemote(sp, g_box.stack, std::min<u64>(kStackCopy, end - sp));
    }
}

// Runs on the interrupted thread, between any two of its instructions, so it takes no lock and
// allocates nothing. Copying the state and posting the semaphore is all it does.
void OnSampleSignal(int, siginfo_t*, void* raw) {
    Host::ClearGuestFlagsInHandler();
    // The interrupted code may be about to read errno after a call of its own, so the calls made
    // here must not leave their value in it.
    const int saved_errno = errno;
    u32 expected = kRequested;
    // Only a pending request can be claimed. A signal that arrives after the sampler gave up finds
    // kIdle and leaves the mailbox alone.
    if (g_box.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
        g_box.cpuIn = ThreadCpuNs();
        // A late signal from an earlier request can claim one meant for another thread. The id
        // then differs, and the answer is marked invalid so that the wrong thread's registers are
        // not recorded.
        g_box.valid = static_cast<s32>(syscall(SYS_gettid)) == g_box.tid;
        if (g_box.valid) {
            // The unwinding is left to the sampler, on these copies: the thread goes on at once.
            const greg_t* g = static_cast<ucontext_t*>(raw)->uc_mcontext.gregs;
            // The unwinder numbers registers in the x86-64 DWARF order, which differs from the
            // order of gregs: RDX is 1 and RCX is 2, for example, and RIP takes the return address
            // column, 16.
            constexpr int kDwarfOrder[kUnwindRegs] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                                      REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                                      REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
            for (u32 r = 0; r < kUnwindRegs; ++r) {
                g_box.regs[r] = static_cast<u64>(g[kDwarfOrder[r]]);
            }
            CopyStack(g_box.regs[kRegSp]);
        }
        // Read after the copying, so the time the handler spent on it is not taken for work of the
        // thread at the next sample.
        g_box.cpuOut = ThreadCpuNs();
        g_box.state.store(kAnswered, std::memory_order_release);
        sem_post(&g_box.answered);
    }
    errno = saved_errno;
}

bool WaitAnswer(u64 ns) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Carries full seconds: 999,000,000 ns plus 2,000,000 ns is 1,001,000,000, which adds one
    // second and leaves 1,000,000 ns.
    const u64 total = static_cast<u64>(deadline.tv_nsec) + ns;
    deadline.tv_sec += static_cast<time_t>(total / 1'000'000'000u);
    deadline.tv_nsec = static_cast<long>(total % 1'000'000'000u);
    // The deadline is absolute, so retrying after an interruption does not lengthen the wait.
    while (sem_clockwait(&g_box.answered, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Takes one sample of the thread in `slot`, or none if the slot is empty or the thread does not
// answer. `last_cpu` holds the CPU time of each slot's thread at the end of its previous sample.
void SampleSlot(u32 slot, u64 recording_start, std::array<u64, kSlots>& last_cpu) {
    SlotEntry& entry = g_slots[slot];
    const s32 tid = entry.tid.load(std::memory_order_acquire);
    if (tid == 0) {
        return;
    }
    g_box.tid = tid;
    g_box.stackLo = entry.stackLo;
    g_box.stackHi = entry.stackHi;
    // The release store comes after the request fields and before the signal, so a handler that
    // claims the request sees all of them.
    g_box.state.store(kRequested, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, SampleSignal()) != 0) {
        // The signal was not sent, for example because the thread has ended, so the request is
        // withdrawn.
        g_box.state.store(kIdle);
        return;
    }
    if (!WaitAnswer(kAnswerWaitNs)) {
        u32 expected = kRequested;
        // Decides the race between giving up and a handler that is just starting. If the handler
        // has claimed the request, its answer must be awaited: it is still writing to the mailbox,
        // and a post left in the semaphore would make the next request look answered at once.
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
    s.pc = g_box.regs[kRegPc];
    // Ring places are reused, so old frames are cleared; the zeros also mark the end of the chain
    // for the report.
    std::memset(s.frames, 0, sizeof(s.frames));
    StackCopy copy{g_box.regs, g_box.stackAt, g_box.stackBytes, g_box.stack};
    // The thread was interrupted on a stack other than its registered one, so the unwinder is also
    // given the bounds of the registered stack.
    if (g_box.stackAt < entry.stackLo || g_box.stackAt >= entry.stackHi) {
        copy.ownLo = entry.stackLo;
        copy.ownHi = entry.stackHi;
    }
    g_unwinder.Unwind(copy, s.frames, kFrames);
    s.slot = slot;
    // The first sample of a slot counts as having run. After that, a previous value of 5,000,000
    // ns and a cpuIn of 5,040,000 ns differ by 40,000, below the threshold, and give 0.
    s.ran = (last_cpu[slot] == 0 || g_box.cpuIn - last_cpu[slot] >= kRanThresholdNs) ? 1 : 0;
    last_cpu[slot] = g_box.cpuOut;
    // Published only once the record is complete, so a reader of the count never includes a
    // half-written sample.
    g_sampleCount.store(index + 1, std::memory_order_release);
    const u64 taken = g_slotSamples[slot].fetch_add(1, std::memory_order_release) + 1;
    // True for powers of two only: 4 & 3 is 0, while 6 & 5 is 4. The log thus grows with the
    // logarithm of the count.
    if (slot == 0 && (taken & (taken - 1)) == 0) {
        LOG_INFO(Debug, "Profiler: {} samples taken of the game thread", taken);
    }
    if (!g_unwinder.InHost(s.pc)) {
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
        // Tick 0 qualifies, so the unwinder is refreshed before the first sample. Ticks that a
        // gate skips are counted too.
        if (tick % kModuleRefreshTicks == 0) {
            g_unwinder.Refresh();
        }
        ++tick;
        // Read once a tick, so the samples of one round carry the same start and fall into one
        // group of the report.
        const u64 recording_start = RecordingStartNs.load(std::memory_order_relaxed);
        u32 first = 0, last = 1;
        if (blocks) {
            if (recording_start == 0 || NowNs() - recording_start < kBlocksGateNs) {
                continue;
            }
            // Blocks mode covers the GPU thread and the recorders, slots 1 to 32; the other modes
            // start from slots 0 and 1.
            first = 1;
            last = kSlots - 1;
        }
        for (u32 slot = first; slot <= last; ++slot) {
            // Slow-frame mode leaves out the GPU thread and passes over the submitting thread
            // until its last submission is more than the gate ago.
            if (slow && (slot == 1 || NowNs() - LastSubmitNs.load(std::memory_order_relaxed) < kSlowFrameGateNs)) {
                continue;
            }
            SampleSlot(slot, recording_start, last_cpu);
        }
    }
}

// The handler is installed once and stays after the sampler stops. A real-time signal without a
// handler ends the process by default, so one still pending must find it in place.
bool InstallHandler() {
    if (g_handlerInstalled) {
        return true;
    }
    sem_init(&g_box.answered, 0, 0);
    struct sigaction action{};
    action.sa_sigaction = OnSampleSignal;
    // SA_ONSTACK runs the handler on the thread's alternate stack if it has one, and SA_RESTART
    // resumes those interrupted system calls that can be restarted.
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
    // The old sampler writes into the rings replaced below, so it has to be joined first.
    StopSampler();
    g_mode = Switch();
    // Left uninitialised on purpose of size: 262,144 records of 144 bytes are about 37.7 MB. Only
    // places below the sample count are ever read.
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
    // The thread starts last, when mode, rings and counters are set. If the handler cannot be
    // installed there are no samples, but MarkFrame still fills its ring.
    if (InstallHandler()) {
        g_sampler = std::jthread(SamplerMain);
    }
}

// Can be called repeatedly, as a joined or never started thread is not joinable. The stop is
// noticed at the top of the sampler's loop, so a round already begun is finished first.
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
    // The flag settles a race between two threads for the same slot. It is never cleared, so the
    // first thread keeps the slot for the life of the process.
    if (entry.tid.load(std::memory_order_acquire) != 0 || claimed[slot].test_and_set()) {
        return;
    }
    entry.name = Host::GetCurrentThreadOsName();
    pthread_attr_t attr;
    // If the bounds cannot be read both stay 0, no stack pointer lies within them, and CopyStack
    // takes the path through the kernel.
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
    // Exchange reads and clears in one step, so time added meanwhile by another thread is counted
    // in this mark or the next, never lost.
    m.imageCreateNs = ImageCreateNs.exchange(0);
    m.imageCreates = ImageCreateCount.exchange(0);
    m.textureCheckNs = TextureCheckNs.exchange(0);
    m.textureChecks = TextureCheckCount.exchange(0);
    ++g_markCount;
}

u64 SamplesOf(u32 slot) { return slot < kSlots ? g_slotSamples[slot].load(std::memory_order_acquire) : 0; }
u64 GameCodeSamplesOfForTest(u32 slot) {
    return slot < kSlots ? g_slotGameSamples[slot].load(std::memory_order_acquire) : 0;
}

Snapshot TakeSnapshot() {
    StopSampler();
    Snapshot snap;
    // The mode of the last Start; if there was none it is Off and both record lists stay empty.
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

// Objects are reported in the loader's order, with the main program first; WriteReport relies on
// that to find the runtime's own image.
std::vector<HostModule> HostModules() {
    std::vector<HostModule> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            // Starting with lo above hi means an object without PT_LOAD segments fails the test
            // below and is left out.
            u64 lo = ~0ull, hi = 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD) {
                    lo = std::min<u64>(lo, info->dlpi_addr + ph.p_vaddr);
                    // Uses the size in memory, not in the file, so zero-initialised data is
                    // covered. At address 0x1000000, segments at 0 (size 0x2000) and 0x3000 (size
                    // 0x500) give 0x1000000 to 0x1003500, gap included.
                    hi = std::max<u64>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
                }
            }
            if (lo < hi) {
                std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
                if (path.empty()) {
                    char exe[4096];
                    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
                    // The loader gives the main program an empty name, so its path is read from
                    // /proc. readlink adds no terminator, hence the explicit length; on failure
                    // the path stays empty.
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
