// Call stacks of the sampling profiler in the build as shipped: samples of a known call chain carry
// it, a leaf's caller included, and the profile report names its frames, also functions the
// executable does not export.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "diagnostics/profile_report.h"
#include "diagnostics/profiler.h"
#include "host/thread.h"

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

bool Names(Symbolizer& symbols, u64 address, const char* function) {
    return symbols.Text(address).find(std::string("::") + function + "(") != std::string::npos;
}

// Needs the plain sampling mode (every 0.5 ms, no gates): one process of its own, see this
// binary's test list.
TEST(ProfilerStacks, SamplesOfAKnownChainCarryItAndTheReportNamesItsFrames) {
    if (!Enabled() || ModeFor(1, std::getenv("ZEPH_TEMP_PROBE")) != Mode::Plain) {
        GTEST_SKIP() << "runs in the plain sampling mode only";
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the shipped build's code: the sanitizers' instrumentation changes the chain's frames";
#endif
    static bool ran = false;
    if (std::exchange(ran, true)) {
        GTEST_SKIP() << "a thread slot is filled once per process: one run per process";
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
            // A leaf: its caller comes from the stack pointer, then the frame records.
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
    // Inside ChainInner itself, its own frame record leads to its callers (its first instruction
    // aside, before the record is made).
    EXPECT_GT(in_inner, 0u);
    EXPECT_GT(inner_whole, 0u);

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

} // namespace
