// Call stacks of the sampling profiler in the build as shipped: samples of a known call chain carry
// it, a leaf's caller included, and the profile report names its frames, also functions the
// executable does not export.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/profile_report.h"
#include "diagnostics/profiler.h"
#include "host/thread.h"
#include "support/wait_until.h"

namespace {

using namespace Zeph::Profiler;

// A known chain of the test's own functions, of internal linkage so that only the executable's
// full symbol table names them. ChainMix calls nothing: the compiler keeps no frame record in it.
std::atomic<bool> g_chain_stop{false};
std::atomic<u64> g_chain_sink{0};

__attribute__((noipa)) u64 ChainMix(u64 x) { return x * 6364136223846793005ull + 1442695040888963407ull; }
__attribute__((noipa)) u64 ChainInner() {
    u64 x = 1;
    while (!g_chain_stop.load(std::memory_order_relaxed)) {
        x = ChainMix(x) ^ (x >> 7);
    }
    return x;
}
__attribute__((noipa)) u64 ChainMiddle() {
    const u64 x = ChainInner();
    g_chain_sink.fetch_add(x, std::memory_order_relaxed);
    return x + 1;
}
__attribute__((noipa)) u64 ChainOuter() {
    const u64 x = ChainMiddle();
    g_chain_sink.fetch_add(x, std::memory_order_relaxed);
    return x + 2;
}

// Code with a frame record whose unwritten slot at the stack pointer holds a stale return address,
// of a call into its own start: no leaf's caller, though a call comes before it.
asm(R"(
    .text
    .globl ProfilerStaleSlotSpin
    .type ProfilerStaleSlotSpin, @function
ProfilerStaleSlotSpin:
0:  push %rbp
    mov %rsp, %rbp
    sub $16, %rsp
    lea 2f(%rip), %rax
    mov %rax, (%rsp)
    .globl ProfilerStaleSlotLoop
ProfilerStaleSlotLoop:
1:  pause
    cmpb $0, (%rdi)
    je 1b
    .globl ProfilerStaleSlotLoopEnd
ProfilerStaleSlotLoopEnd:
    leave
    ret
    call 0b
2:  ret
    .size ProfilerStaleSlotSpin, . - ProfilerStaleSlotSpin
)");
extern "C" void ProfilerStaleSlotSpin(const volatile u8* leave);
extern "C" const char ProfilerStaleSlotLoop[], ProfilerStaleSlotLoopEnd[];

__attribute__((noipa)) void StaleCaller(const volatile u8* leave) {
    ProfilerStaleSlotSpin(leave);
    g_chain_sink.fetch_add(1, std::memory_order_relaxed);
}

// The sampled slot 0 is filled once per process, by the first test that runs.
bool g_slot_taken = false;

bool Names(Symbolizer& symbols, u64 address, const char* function) {
    return symbols.Text(address).find(std::string("::") + function + "(") != std::string::npos;
}

// Why a test of the plain sampling mode on the shipped build's code cannot run here, or null;
// the first that asks takes the process's one thread slot.
const char* WhyNotInThisProcess() {
    if (!Enabled() || ModeFor(1, std::getenv("ZEPH_TEMP_PROBE")) != Mode::Plain) {
        return "runs in the plain sampling mode only";
    }
#if defined(__SANITIZE_ADDRESS__)
    return "the shipped build's code: the sanitizers' instrumentation changes the chain's frames";
#endif
    if (std::exchange(g_slot_taken, true)) {
        return "a thread slot is filled once per process: one such test per process";
    }
    return nullptr;
}

// Needs the plain sampling mode (every 0.5 ms, no gates): one process of its own, see this
// binary's test list.
TEST(ProfilerStacks, SamplesOfAKnownChainCarryItAndTheReportNamesItsFrames) {
    if (const char* why = WhyNotInThisProcess()) {
        GTEST_SKIP() << why;
    }
    Start();
    std::atomic<bool> registered{false};
    volatile u8 leave_stale = 0;
    std::thread worker([&] {
        Host::SetCurrentThreadName("prof chain");
        RegisterThread(0);
        registered = true;
        ChainOuter();
        StaleCaller(&leave_stale);
    });
    // The hang guard is the only clock: samples are taken whether or not a busy host runs the worker.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto samples_reach = [&](u64 count) {
        while (!registered.load() || SampleCount() < count) {
            ASSERT_LT(std::chrono::steady_clock::now(), guard) << SampleCount() << " samples";
            std::this_thread::yield();
        }
    };
    samples_reach(2000);
    g_chain_stop = true;
    if (!HasFatalFailure()) {
        samples_reach(SampleCount() + 1000);
    }
    leave_stale = 1;
    worker.join();
    if (HasFatalFailure()) {
        return;
    }
    Snapshot snap = TakeSnapshot();

    const std::vector<HostModule> modules = HostModules();
    ASSERT_FALSE(modules.empty());
    Symbolizer symbols(modules);
    u64 in_mix = 0, in_inner = 0, inner_whole = 0, in_stale = 0;
    const u64 stale_begin = reinterpret_cast<u64>(ProfilerStaleSlotLoop);
    const u64 stale_end = reinterpret_cast<u64>(ProfilerStaleSlotLoopEnd);
    for (const Sample& s : snap.samples) {
        if (s.slot != 0) {
            continue;
        }
        if (s.pc >= stale_begin && s.pc <= stale_end) {
            ++in_stale;
            EXPECT_TRUE(Names(symbols, s.frames[0], "StaleCaller")) << symbols.Text(s.frames[0]);
        } else if (Names(symbols, s.pc, "ChainMix")) {
            // A leaf keeps no frame record: its caller comes from the unwind tables.
            ++in_mix;
            EXPECT_TRUE(Names(symbols, s.frames[0], "ChainInner") && Names(symbols, s.frames[1], "ChainMiddle") &&
                        Names(symbols, s.frames[2], "ChainOuter"))
                << symbols.Text(s.frames[0]) << " <- " << symbols.Text(s.frames[1]) << " <- "
                << symbols.Text(s.frames[2]);
        } else if (Names(symbols, s.pc, "ChainInner")) {
            ++in_inner;
            inner_whole += Names(symbols, s.frames[0], "ChainMiddle") && Names(symbols, s.frames[1], "ChainOuter");
        }
    }
    EXPECT_GT(in_mix, 0u);
    EXPECT_GT(in_stale, 0u);
    // Inside ChainInner itself its callers are found at every instruction, its first ones too,
    // before its frame record is made.
    EXPECT_GT(in_inner, 0u);
    EXPECT_EQ(inner_whole, in_inner);

    // The report's chains name the frames through the symbol table.
    snap.mode = Mode::Blocks;
    for (Sample& s : snap.samples) {
        s.recordingStart = 1;
    }
    ReportInputs in;
    in.snapshot = &snap;
    in.modules = modules;
    in.ownBase = modules.front().base;
    in.ownEnd = modules.front().end;
    in.symbolize = [&](u64 address) { return symbols.Text(address); };
    const std::string text = BuildReport(in).blocks.value_or("");
    // Each name may be followed by its source line, when the build carries line information.
    const std::string line = R"(( \([^)]*\))?)";
    const std::string ns = R"(diagnostics_test!\(anonymous namespace\)::)";
    const std::regex chain(ns + R"(ChainMix\(unsigned long\))" + line + " <- " + ns + R"(ChainInner\(\))" + line +
                           " <- " + ns + R"(ChainMiddle\(\))" + line + " <- " + ns + R"(ChainOuter\(\))" + line +
                           " <- ");
    // The summary's first frame of ours: the leaf itself, which lies in the runtime's image.
    const std::regex key(ns + R"(ChainMix\(unsigned long\))" + line + " [|] " + ns + R"(ChainMix\(unsigned long\))");
    bool chain_seen = false, key_seen = false;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        chain_seen = chain_seen || std::regex_search(l, chain);
        key_seen = key_seen || std::regex_search(l, key);
    }
    EXPECT_TRUE(chain_seen) << text.substr(0, 4000);
    EXPECT_TRUE(key_seen) << text.substr(text.find("first frame of ours"));
}

// Where a thread may stand with no frame record of its own: blocked in a C library wait, in a
// leaf called through a pointer, in a host function called by game code (code in no host module
// that keeps frame records, or code that keeps none and holds data in its frame pointer), in a
// leaf beneath a frame larger than most (a parser's). Each case runs on the sampled thread until
// the main thread has seen enough samples of it taken.
enum class Stand { Wait, PointerLeaf, FromGameCode, FromGameCodeWithoutRecord, BeneathALargeFrame };
constexpr int kStands = 5;

std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;
bool g_wait_over = false;
std::atomic<u8> g_spin_over{0};
std::atomic<u64> g_case_from{0}, g_case_to{0};
std::atomic<int> g_case_in{-1};

// Each caller marks the time its case starts and ends within itself: a sample timed inside that
// window was taken while the caller stood on the stack.
__attribute__((noipa)) void WaitCaller() {
    g_case_from = NowNs();
    {
        std::unique_lock lock(g_wait_mutex);
        g_case_in = static_cast<int>(Stand::Wait);
        g_wait_cv.wait(lock, [] { return g_wait_over; });
    }
    g_case_to = NowNs();
}

__attribute__((noipa)) void SpinLeaf(const std::atomic<u8>* over) {
    while (over->load(std::memory_order_relaxed) == 0) {
    }
}
void (*volatile g_spin_leaf)(const std::atomic<u8>*) = SpinLeaf;
__attribute__((noipa)) void PointerCaller() {
    g_case_from = NowNs();
    g_case_in = static_cast<int>(Stand::PointerLeaf);
    g_spin_leaf(&g_spin_over);
    g_case_to = NowNs();
}

__attribute__((noipa)) void HostEntry(const std::atomic<u8>* over) {
    u64 spins = 0;
    while (over->load(std::memory_order_relaxed) == 0) {
        ++spins;
    }
    g_chain_sink.fetch_add(spins, std::memory_order_relaxed);
}
// Game code as a game's compiler makes it: a frame record, then a call to the host function in
// the second argument with the first one.
constexpr u8 kGameCode[] = {
    0x55,             // push %rbp
    0x48, 0x89, 0xE5, // mov %rsp, %rbp
    0xFF, 0xD6,       // call *%rsi
    0x5D,             // pop %rbp
    0xC3,             // ret
};
// The same call from code without a frame record whose frame pointer points at its own data, a
// buffer of 'A's.
constexpr u8 kGameCodeWithoutRecord[] = {
    0x55,                                                       // push %rbp
    0x48, 0x83, 0xEC, 0x20,                                     // sub $0x20, %rsp
    0x48, 0xB8, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, // movabs $0x41..41, %rax
    0x48, 0x89, 0x04, 0x24,                                     // mov %rax, (%rsp)
    0x48, 0x89, 0x44, 0x24, 0x08,                               // mov %rax, 8(%rsp)
    0x48, 0x89, 0x44, 0x24, 0x10,                               // mov %rax, 16(%rsp)
    0x48, 0x89, 0xE5,                                           // mov %rsp, %rbp
    0xFF, 0xD6,                                                 // call *%rsi
    0x48, 0x83, 0xC4, 0x20,                                     // add $0x20, %rsp
    0x5D,                                                       // pop %rbp
    0xC3,                                                       // ret
};
constexpr u64 kWithoutRecordAt = 64; // its place in the page of game code
using GameCode = void (*)(const std::atomic<u8>*, void (*)(const std::atomic<u8>*));
GameCode g_game_code = nullptr, g_game_code_without_record = nullptr;
__attribute__((noipa)) void GameCaller() {
    g_case_from = NowNs();
    g_case_in = static_cast<int>(Stand::FromGameCode);
    g_game_code(&g_spin_over, HostEntry);
    g_case_to = NowNs();
}
__attribute__((noipa)) void GameWithoutRecordCaller() {
    g_case_from = NowNs();
    g_case_in = static_cast<int>(Stand::FromGameCodeWithoutRecord);
    g_game_code_without_record(&g_spin_over, HostEntry);
    g_case_to = NowNs();
}

// A frame of 64 KiB, about the largest the host's code makes.
__attribute__((noipa)) void LargeFrameCaller() {
    volatile u8 frame[64 << 10];
    frame[0] = 1;
    frame[sizeof(frame) - 1] = 2;
    g_case_from = NowNs();
    g_case_in = static_cast<int>(Stand::BeneathALargeFrame);
    g_spin_leaf(&g_spin_over);
    g_case_to = NowNs() + frame[0] - frame[sizeof(frame) - 1] + 1;
}

__attribute__((noipa)) void RunCase(Stand stand) {
    switch (stand) {
    case Stand::Wait: WaitCaller(); break;
    case Stand::PointerLeaf: PointerCaller(); break;
    case Stand::FromGameCode: GameCaller(); break;
    case Stand::FromGameCodeWithoutRecord: GameWithoutRecordCaller(); break;
    case Stand::BeneathALargeFrame: LargeFrameCaller(); break;
    }
    g_chain_sink.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<int> g_case_next{-1};
__attribute__((noipa)) void StandingWorker(std::atomic<bool>* registered) {
    Host::SetCurrentThreadName("prof stand");
    RegisterThread(0);
    *registered = true;
    for (int done = 0; done < kStands; ++done) {
        // No C library call between the cases: none of its code runs outside them.
        while (g_case_next.load() != done) {
            __builtin_ia32_pause();
        }
        RunCase(static_cast<Stand>(done));
    }
}

std::string ModuleOf(u64 address) {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

// Needs the plain sampling mode, like the test above, in a process of its own.
TEST(ProfilerStacks, SamplesWithoutAFrameRecordCarryTheirCallersToTheThreadStart) {
    if (const char* why = WhyNotInThisProcess()) {
        GTEST_SKIP() << why;
    }
    void* code = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(code, MAP_FAILED);
    std::memcpy(code, kGameCode, sizeof(kGameCode));
    std::memcpy(static_cast<u8*>(code) + kWithoutRecordAt, kGameCodeWithoutRecord, sizeof(kGameCodeWithoutRecord));
    ASSERT_EQ(mprotect(code, 4096, PROT_READ | PROT_EXEC), 0);
    g_game_code = reinterpret_cast<GameCode>(code);
    g_game_code_without_record = reinterpret_cast<GameCode>(static_cast<u8*>(code) + kWithoutRecordAt);
    const u64 game_begin = reinterpret_cast<u64>(code);

    Start();
    std::atomic<bool> registered{false};
    std::thread worker(StandingWorker, &registered);
    struct Window {
        u64 from, to;
    };
    std::vector<Window> windows;
    bool stuck = false;
    for (int stand = 0; stand < kStands && !stuck; ++stand) {
        g_case_next = stand;
        // The hang guard is the only clock: a case lasts until the sampler has taken enough
        // samples of the thread standing in it.
        stuck = !TestSupport::WaitUntil([&] { return g_case_in.load() == stand; }, std::chrono::seconds(120));
        const u64 seen = SamplesOf(0);
        stuck = stuck || !TestSupport::WaitUntil([&] { return SamplesOf(0) >= seen + 200; }, std::chrono::seconds(120));
        if (stand == static_cast<int>(Stand::Wait)) {
            std::lock_guard lock(g_wait_mutex);
            g_wait_over = true;
            g_wait_cv.notify_all();
        } else {
            g_spin_over = 1;
        }
        stuck = stuck || !TestSupport::WaitUntil([&] { return g_case_to.load() > g_case_from.load(); },
                                                 std::chrono::seconds(120));
        windows.push_back({g_case_from.load(), g_case_to.load()});
        g_case_to = 0;
        g_spin_over = 0;
    }
    if (stuck) {
        // Let the worker go whatever case it stands in.
        g_case_next = kStands;
        {
            std::lock_guard lock(g_wait_mutex);
            g_wait_over = true;
            g_wait_cv.notify_all();
        }
        g_spin_over = 1;
    }
    worker.join();
    ASSERT_FALSE(stuck) << SamplesOf(0) << " samples";
    const Snapshot snap = TakeSnapshot();

    const std::vector<HostModule> modules = HostModules();
    Symbolizer symbols(modules);
    const std::string libc = ModuleOf(reinterpret_cast<u64>(&::write));
    ASSERT_FALSE(libc.empty());
    struct Case {
        Stand stand;
        bool (*standing)(Symbolizer&, const Sample&, const std::string& libc);
        int callerAt; // the frame that must be the case's caller; -1: any, after the library's frames;
                      // -2: none, the stack ends after the game's return address
    };
    const Case cases[] = {
        {Stand::Wait, [](Symbolizer&, const Sample& s, const std::string& libc) { return ModuleOf(s.pc) == libc; },
         -1},
        {Stand::PointerLeaf,
         [](Symbolizer& sym, const Sample& s, const std::string&) { return Names(sym, s.pc, "SpinLeaf"); }, 0},
        // The game's return address first, then its caller through the game code's frame record.
        {Stand::FromGameCode,
         [](Symbolizer& sym, const Sample& s, const std::string&) { return Names(sym, s.pc, "HostEntry"); }, 1},
        {Stand::FromGameCodeWithoutRecord,
         [](Symbolizer& sym, const Sample& s, const std::string&) { return Names(sym, s.pc, "HostEntry"); }, -2},
        {Stand::BeneathALargeFrame,
         [](Symbolizer& sym, const Sample& s, const std::string&) { return Names(sym, s.pc, "SpinLeaf"); }, 0},
    };
    const char* callers[] = {"WaitCaller", "PointerCaller", "GameCaller", "GameWithoutRecordCaller",
                             "LargeFrameCaller"};
    for (const Case& c : cases) {
        const int at = static_cast<int>(c.stand);
        SCOPED_TRACE(callers[at]);
        u64 standing = 0, whole = 0;
        std::string first_bad;
        for (const Sample& s : snap.samples) {
            if (s.slot != 0 || s.time < windows[at].from || s.time > windows[at].to) {
                continue;
            }
            if (!c.standing(symbols, s, libc)) {
                continue;
            }
            // A sample whose stack runs through another case's caller was taken in that case and
            // stamped after this one began (the stamp is not the instant of the capture on a busy
            // machine).
            bool other = false;
            for (u32 k = 0; k < kFrames && s.frames[k] != 0 && !other; ++k) {
                for (int o = 0; o < kStands; ++o) {
                    other = other || (o != at && Names(symbols, s.frames[k], callers[o]));
                }
            }
            if (other) {
                continue;
            }
            ++standing;
            // Up through the case's caller, the thread's own functions, to the C library's start
            // of the thread, where the unwinding ends by itself, not at its frame limit.
            const u64* f = s.frames;
            u32 n = 0;
            while (n < kFrames && f[n] != 0) {
                ++n;
            }
            u32 i = 0;
            while (i < n && !Names(symbols, f[i], callers[at])) {
                ++i;
            }
            const bool without_record = c.stand == Stand::FromGameCodeWithoutRecord;
            const u64 code_from = game_begin + (without_record ? kWithoutRecordAt : 0);
            const u64 code_size = without_record ? sizeof(kGameCodeWithoutRecord) : sizeof(kGameCode);
            const bool in_game = s.frames[0] >= code_from && s.frames[0] < code_from + code_size;
            const bool ok = c.callerAt == -2
                                ? n == 1 && in_game
                                : (c.callerAt < 0 || static_cast<int>(i) == c.callerAt) &&
                                      (c.stand != Stand::FromGameCode || in_game) && i + 2 < n &&
                                      Names(symbols, f[i + 1], "RunCase") &&
                                      Names(symbols, f[i + 2], "StandingWorker") && n < kFrames &&
                                      ModuleOf(f[n - 1]) == libc;
            whole += ok;
            if (!ok && first_bad.empty()) {
                first_bad = symbols.Text(s.pc);
                for (u32 k = 0; k < n; ++k) {
                    first_bad += " <- " + symbols.Text(f[k]);
                }
            }
        }
        EXPECT_GT(standing, 0u);
        EXPECT_EQ(whole, standing) << first_bad;
    }
    munmap(code, 4096);
}

} // namespace
