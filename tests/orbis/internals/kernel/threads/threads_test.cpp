// Guest threads end to end: guest programs built by the host compiler create, join, detach and
// end threads through the kernel's entries, use keys, once-routines and TLS, and the registry
// gives back what short-lived threads took.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <filesystem>
#include <unistd.h>
#include <thread>
#include <gtest/gtest.h>

#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "support/guest_toolchain.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "guest_threads.h"
#include "support/guest_runtime/guest_runtime.h"

namespace {

using Libraries::Kernel::Pthread;
using Libraries::Kernel::PthreadEntry;

struct Guest {
    Core::Module* main = nullptr;
    Core::Module* other = nullptr;
    TestSupport::GuestProgram main_program;
    TestSupport::GuestProgram other_program;
    std::string error;
};

Guest* g_guest = nullptr;

TestSupport::ModuleImport KernelImport(const char* name) { return TestSupport::GuestImport(name); }

std::filesystem::path WriteModule(const TestSupport::TempDir& dir, const char* name, const TestSupport::ModuleSpec& spec) {
    const auto built = TestSupport::BuildSelf(spec);
    return dir.Write(name, std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
}

// One memory manager, linker and pair of guest modules for the whole binary: the thread registry
// lives in guest memory for the life of the process.
Guest* LoadGuest() {
    auto* g = new Guest();
    TestSupport::GuestSource main;
    main.code = std::string(TestSupport::kGuestCallWithStack) + ThreadsTest::kMainSource;
    for (const auto& [slot, name] : ThreadsTest::kImportNames) {
        main.imports[slot] = KernelImport(name);
    }
    main.init = "init";
    auto main_program = TestSupport::CompileGuest(main, &g->error);
    TestSupport::GuestSource other;
    other.code = ThreadsTest::kOtherSource;
    other.imports["p_tls_get_addr"] = KernelImport("__tls_get_addr");
    other.init = "init";
    auto other_program = TestSupport::CompileGuest(other, &g->error);
    if (!main_program || !other_program) {
        return g;
    }
    g->main_program = *main_program;
    g->other_program = *other_program;
    // The second module's TLS: one 8-byte value 9, found through its descriptor's module index.
    TestSupport::ModuleSpec& other_spec = g->other_program.spec;
    other_spec.e_type = 0xFE18;
    other_spec.module_name = other_spec.library_name = "zephother";
    other_spec.tls = TestSupport::ModuleTls{.image = {9, 0, 0, 0, 0, 0, 0, 0}, .memsz = 8, .align = 8};
    other_spec.relocations.push_back(
        TestSupport::ModuleRelocation{.offset = g->other_program.symbols.at("other_tls_index"), .type = 16});

    Core::Linker* linker = TestSupport::StartGuestRuntime();
    static TestSupport::TempDir dir;
    // Patched at load, so the executable's thread-local reads go to the guest thread pointer.
    Core::RedZonePatchMode = 1;
    const s32 main_index = linker->LoadModule(WriteModule(dir, "eboot.bin", g->main_program.spec));
    const s32 other_index = linker->LoadModule(WriteModule(dir, "zephother.prx", other_spec));
    Core::RedZonePatchMode = 0;
    if (main_index < 0 || other_index < 0) {
        g->error = "the guest modules do not load";
        return g;
    }
    g->main = linker->GetModule(main_index);
    g->other = linker->GetModule(other_index);
    // As the start-up does: the executable's block is the whole static TLS area.
    const u64 align = std::max<u64>(g->main->tls_align, 1);
    g->main->tls_offset = static_cast<u32>((g->main->tls_size + align - 1) / align * align);
    linker->SetStaticTlsSize(g->main->tls_offset);
    linker->RelocateAll();
    if (!linker->UnresolvedImports().empty()) {
        g->error = "unresolved imports: " + linker->UnresolvedImports().front().name;
    }
    return g;
}

std::size_t HostThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// Waits for the host threads of guest threads a test left running (detached ones) to end.
void WaitForHostThreads(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (HostThreadCount() > count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

} // namespace

const std::string& ThreadsTest::EnsureGuestEnvironment() {
    if (g_guest == nullptr) {
        g_guest = LoadGuest();
    }
    return g_guest->error;
}

namespace {

class GuestThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ThreadsTest::EnsureGuestEnvironment(); }
    void SetUp() override {
        host_threads_ = HostThreadCount();
        ASSERT_NE(g_guest->main, nullptr) << g_guest->error;
        ASSERT_TRUE(g_guest->error.empty()) << g_guest->error;
    }
    static u64 Main(const char* symbol) {
        return g_guest->main->base_virtual_addr + g_guest->main_program.symbols.at(symbol);
    }
    static u64 Other(const char* symbol) {
        return g_guest->other->base_virtual_addr + g_guest->other_program.symbols.at(symbol);
    }
    void TearDown() override { WaitForHostThreads(host_threads_); }
    std::size_t host_threads_ = 0;
    static long* Report() { return reinterpret_cast<long*>(Main("report")); }
    template <typename F>
    static F Fn(const char* symbol) {
        return reinterpret_cast<F>(Main(symbol));
    }
    // Creates a guest thread from this host thread and returns its handle.
    static Pthread* Start(const char* entry, void* arg, const char* name = nullptr) {
        Pthread* t = nullptr;
        EXPECT_EQ(Libraries::Kernel::posix_pthread_create_name_np(&t, nullptr, Fn<PthreadEntry>(entry), arg, name), 0);
        return t;
    }
    static void* Run(const char* entry, void* arg = nullptr) {
        Pthread* t = Start(entry, arg);
        void* value = nullptr;
        EXPECT_EQ(Libraries::Kernel::posix_pthread_join(t, &value), 0);
        return value;
    }
};

TEST_F(GuestThreads, IdsNamesStacksAndReturnValues) {
    // No stack mapped yet: no thread was ever created in this process.
    const bool first = Libraries::Kernel::GetThreadCountersForTest().mapped_stacks == 0;
    Pthread* t = Start("describe_self", reinterpret_cast<void*>(7));
    void* value = nullptr;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(t, &value), 0);
    EXPECT_EQ(reinterpret_cast<long>(value), 42);
    const long* r = Report();
    EXPECT_EQ(r[0], 0);
    if (first) {
        EXPECT_EQ(r[4], 2); // the first thread of the process
    }
    const std::string name = "Thread" + std::to_string(r[4]);
    EXPECT_STREQ(std::string(reinterpret_cast<const char*>(r + 64), 31).c_str(), name.c_str());
    EXPECT_EQ(static_cast<u8>(reinterpret_cast<const char*>(r + 64)[name.size() + 1]), 0x55);
    // The default stack, 1 MiB plus 128 KiB, without a guard, holding the thread's own frames.
    EXPECT_EQ(r[2], 0x120000);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(r[6], 1);
    EXPECT_EQ(r[5], reinterpret_cast<long>(t));
    // Joined and reclaimable: the handle no longer names a thread for other calls.
    EXPECT_EQ(Libraries::Kernel::posix_pthread_join(t, &value), 3);
}

TEST_F(GuestThreads, ANameOutsideGuestMemoryGivesTheDefault) {
    static const char host_name[] = "host-side name";
    Pthread* t = Start("describe_self", nullptr, host_name);
    void* value = nullptr;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(t, &value), 0);
    const std::string name = "Thread" + std::to_string(Report()[4]);
    EXPECT_STREQ(reinterpret_cast<const char*>(Report() + 64), name.c_str());
}

TEST_F(GuestThreads, ExitFromANestedCallSkipsTheGuestFrames) {
    EXPECT_EQ(reinterpret_cast<long>(Run("exit_nested")), 0x5150);
    EXPECT_EQ(*reinterpret_cast<volatile int*>(Main("unwound")), 0);
}

// Host library calls made for the guest do not depend on its stack: a creation made with the
// stack pointer in the program's own data, aligned or not as the convention wants, makes its
// thread.
TEST_F(GuestThreads, CreationWithTheStackInGuestDataOrMisaligned) {
    for (long shift : {0, 8, 4, 12}) {
        SCOPED_TRACE(shift);
        EXPECT_EQ(reinterpret_cast<long>(Run("create_from_data", reinterpret_cast<void*>(shift))), 0x600d);
    }
}

// The host stack of those calls: on a guest thread what its host thread's stack has below the
// thread's start, elsewhere a stack of the thread's own; never the stack the call came from.
TEST_F(GuestThreads, HostCallsRunOffTheCallersStack) {
    struct Probe {
        u64 caller_sp = 0;
        u64 call_sp = 0;
        u64 guest_stack = 0;
        u64 guest_stack_size = 0;
    };
    auto probe = [](void* arg) -> void* {
        auto* p = static_cast<Probe*>(arg);
        p->caller_sp = reinterpret_cast<u64>(__builtin_frame_address(0));
        if (const Pthread* self = Libraries::Kernel::CurrentThread()) {
            p->guest_stack = self->attr.stack_addr;
            p->guest_stack_size = self->attr.stack_size;
        }
        Libraries::Kernel::CallOnHostStack(
            [](void* a) -> void* {
                static_cast<Probe*>(a)->call_sp = reinterpret_cast<u64>(__builtin_frame_address(0));
                return nullptr;
            },
            p);
        return nullptr;
    };
    Probe on_guest;
    Pthread* t = nullptr;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_create_name_np(&t, nullptr, probe, &on_guest, nullptr), 0);
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(t, nullptr), 0);
    ASSERT_NE(on_guest.guest_stack, 0u);
    EXPECT_TRUE(on_guest.caller_sp >= on_guest.guest_stack &&
                on_guest.caller_sp < on_guest.guest_stack + on_guest.guest_stack_size);
    EXPECT_FALSE(on_guest.call_sp >= on_guest.guest_stack &&
                 on_guest.call_sp < on_guest.guest_stack + on_guest.guest_stack_size);
    Probe on_host;
    std::thread([&] { probe(&on_host); }).join();
    EXPECT_GT(on_host.call_sp > on_host.caller_sp ? on_host.call_sp - on_host.caller_sp
                                                   : on_host.caller_sp - on_host.call_sp,
              u64{0x10000});
}

TEST_F(GuestThreads, JoinErrorsAndTimedJoins) {
    Run("join_errors");
    const long* r = Report();
    struct Case {
        const char* what;
        int index;
        long expected;
    } cases[] = {
        {"timed join past its deadline", 10, 60},
        {"nanoseconds out of range", 11, 22},
        {"joining oneself", 12, 11},
        {"null thread", 13, 22},
        {"second joiner", 14, 45},
        {"second joiner through the sce entry", 15, static_cast<long>(static_cast<s32>(0x8002002D))},
        {"first joiner succeeds", 16, 0},
        {"first joiner gets the value", 17, 0x77},
        {"timed out first", 18, 60},
        {"later join succeeds", 19, 0},
        {"later join gets the value", 20, 0x99},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r[c.index], c.expected) << c.what;
    }
}

TEST_F(GuestThreads, DetachedThreadsCannotBeJoined) {
    Run("detach_cases");
    const long* r = Report();
    EXPECT_EQ(r[21], 22); // detached at creation
    EXPECT_EQ(r[22], 0);
    EXPECT_EQ(r[23], 22); // second detach of a running thread
    EXPECT_EQ(r[24], 22);
}

TEST_F(GuestThreads, AOnceRoutineThatExitsLeavesTheWordAtZero) {
    const int* word = Fn<int* (*)()>("once_word_address")();
    EXPECT_EQ(reinterpret_cast<long>(Run("once_first")), 3);
    EXPECT_EQ(*word, 0);
    Run("once_second");
    EXPECT_EQ(Report()[30], 0);
    EXPECT_EQ(Report()[31], 0);
    EXPECT_EQ(*word, 1);
    EXPECT_EQ(Fn<int (*)()>("once_run_count")(), 2);
}

// Many callers of one once word at the same moment, round after round: the routine runs once in
// each round and every caller returns. A check of the word that wrote its bytes back unlocked
// could undo another caller's claim (the routine ran twice) or its "done" (the waiters slept on).
TEST_F(GuestThreads, AOnceRoutineRunsOnceWhenManyCallersComeTogether) {
    constexpr int kRounds = 200;
    auto var = [](const char* name) -> volatile int& { return *reinterpret_cast<volatile int*>(Main(name)); };
    Pthread* t = Start("contended_rounds", nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (var("contended_done") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(var("contended_done"), 1) << "callers still waiting in round " << var("contended_round");
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(t, nullptr), 0);
    EXPECT_EQ(var("contended_failed_calls"), 0);
    const volatile int* runs = &var("contended_runs");
    std::vector<std::pair<int, int>> wrong; // round, runs
    for (int round = 0; round < kRounds; ++round) {
        if (runs[round] != 1) {
            wrong.emplace_back(round, runs[round]);
        }
    }
    EXPECT_TRUE(wrong.empty()) << "rounds whose routine did not run once (round, runs): "
                               << ::testing::PrintToString(wrong);
}

TEST_F(GuestThreads, KeyDestructorsRunFourRoundsAtMost) {
    ASSERT_EQ(Fn<int (*)()>("keys_setup")(), 0);
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    Run("keys_user");
    EXPECT_EQ(Report()[40], 0x22);
    // The re-storing destructor runs in each of the four rounds, the plain one once, and a null
    // value is never passed to a destructor.
    EXPECT_EQ(Fn<long (*)()>("keys_counts")(), 4 * 10000 + 1 * 100 + 0);
    EXPECT_TRUE(log.Contains("Thread has exited with leftover thread-specific data"));
}

TEST_F(GuestThreads, EachThreadHasItsOwnTlsInBothModules) {
    *reinterpret_cast<u64*>(Main("other_module_tls")) = Other("other_module_tls");
    Pthread* threads[4];
    for (long i = 0; i < 4; ++i) {
        threads[i] = Start("tls_worker", reinterpret_cast<void*>(i + 1));
    }
    for (Pthread* t : threads) {
        void* failed = nullptr;
        ASSERT_EQ(Libraries::Kernel::posix_pthread_join(t, &failed), 0);
        EXPECT_EQ(reinterpret_cast<long>(failed), 0);
    }
}

TEST_F(GuestThreads, ShortLivedThreadsLeaveNothingBehind) {
    const std::size_t host_before = HostThreadCount();
    const u64 mapped_before = Libraries::Kernel::GetThreadCountersForTest().mapped_stacks;
    EXPECT_EQ(reinterpret_cast<long>(Run("churn", reinterpret_cast<void*>(1000))), 0);
    const auto c = Libraries::Kernel::GetThreadCountersForTest();
    // Objects come back to the cache or the heap, stacks to their cache: a handful stay in
    // flight, none pile up.
    EXPECT_LE(c.total_threads, 100 + 16) << c.total_threads;
    EXPECT_LE(c.live_threads, 8u);
    EXPECT_LE(c.mapped_stacks - mapped_before, 16u) << "stacks are reused";
    EXPECT_EQ(c.active_threads, 0);
    WaitForHostThreads(host_before);
    EXPECT_LE(HostThreadCount(), host_before);
}

// Thread-local blocks go back to the heap they came from once their threads are reclaimed: those
// made after the game gave its heap through the game's free function, one made before through
// the host's (never the game's, which did not make it).
TEST_F(GuestThreads, ThreadLocalBlocksGoBackToTheHeapTheyCameFrom) {
    *reinterpret_cast<u64*>(Main("other_module_tls")) = Other("other_module_tls");
    auto var = [](const char* name) -> volatile int& { return *reinterpret_cast<volatile int*>(Main(name)); };
    var("tls_hold") = 0;
    const int touched = var("tls_touched");
    Pthread* early = Start("tls_touch_then_wait", nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (var("tls_touched") == touched && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    const std::string early_task = "/proc/self/task/" + std::to_string(early->host_tid.load());
    Fn<void (*)()>("register_heap")();
    const int allocs_before = var("heap_allocs");
    var("tls_hold") = 1;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(early, nullptr), 0);
    // Gone from the host, so the collection that takes the later threads takes it too.
    while (std::filesystem::exists(early_task) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(reinterpret_cast<long>(Run("tls_threads", reinterpret_cast<void*>(11))), 0);
    EXPECT_EQ(var("heap_allocs") - allocs_before, 11);
    // Reclamation comes with later creations.
    while ((var("heap_frees") != var("heap_allocs")) && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(reinterpret_cast<long>(Run("churn", reinterpret_cast<void*>(10))), 0);
    }
    EXPECT_EQ(var("heap_frees"), var("heap_allocs"));
    EXPECT_EQ(var("heap_foreign"), 0);
}

// Game threads run at the host's default priority whatever their creator runs at (here Game:Main's
// raised one); only the few named threads run higher.
TEST_F(GuestThreads, GameThreadsRunAtTheDefaultPriorityAndOnlyTheNamedOnesHigher) {
    struct Case {
        const char* name;
        int steps_up;
    };
    static const Case cases[] = {
        {"GameWorker", 0},       {"brbDriver", 2}, {"brbClient", 2}, {"snd_stream_reader_thread", 2},
        {"snd_stream_parsing_thread", 2}, {"brbDriverX", 0},
    };
    struct Run {
        int normal = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())); // the main thread's
        char* name = reinterpret_cast<char*>(Main("thread_name"));
        bool raised = false;
        int seen[std::size(cases)] = {};
    } run;
    auto creator = [](void* arg) -> void* {
        auto* r = static_cast<Run*>(arg);
        r->raised = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), r->normal - 1) == 0;
        for (std::size_t i = 0; r->raised && i < std::size(cases); ++i) {
            auto report = [](void* out) -> void* {
                *static_cast<int*>(out) = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
                return nullptr;
            };
            Pthread* t = nullptr;
            std::strcpy(r->name, cases[i].name);
            EXPECT_EQ(Libraries::Kernel::posix_pthread_create_name_np(&t, nullptr, report, &r->seen[i], r->name), 0);
            EXPECT_EQ(Libraries::Kernel::posix_pthread_join(t, nullptr), 0);
        }
        return nullptr;
    };
    Pthread* t = nullptr;
    ASSERT_EQ(Libraries::Kernel::posix_pthread_create_name_np(&t, nullptr, creator, &run, "Game:Main"), 0);
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(t, nullptr), 0);
    if (!run.raised) {
        GTEST_SKIP() << "the host refuses a raised priority to this user";
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(run.seen[i], run.normal - cases[i].steps_up) << cases[i].name;
    }
}

// A raw system call of guest code never reaches the host: the platform's read (3) would run as
// the host's close, its close (6) as the host's lstat. The guest gets ENOSYS (78) with carry set,
// the descriptor stays open, and each number is logged once however often it is called.
TEST_F(GuestThreads, RawSystemCallsAnswerEnosysAndNeverReachTheHost) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        long number;
        const char* line;
    };
    const Case cases[] = {
        {3, "Orbis Kernel [4]: Unsupported raw system call 3 at 0x"},
        {6, "Orbis Kernel [4]: Unsupported raw system call 6 at 0x"},
        {121, "Orbis Kernel [4]: Unsupported raw system call 121 at 0x"},
    };
    TestSupport::LogCapture log(Common::Log::Level::Error);
    for (const Case& c : cases) {
        long call[5] = {c.number, fd, 3, -1, -1};
        Run("raw_call", call);
        EXPECT_EQ(call[3], 78) << c.number;
        EXPECT_EQ(call[4], 1) << c.number;
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << c.number;
    }
    const std::vector<std::string> lines = log.TakeLines();
    for (const Case& c : cases) {
        int seen = 0;
        for (const std::string& line : lines) {
            if (!line.starts_with(c.line)) {
                continue;
            }
            ++seen;
            // The instruction's own address, inside raw_call.
            const u64 at = std::stoull(line.substr(std::string_view(c.line).size()), nullptr, 16);
            EXPECT_GE(at, Main("raw_call")) << line;
            EXPECT_LT(at, Main("raw_call") + 0x100) << line;
        }
        EXPECT_EQ(seen, 1) << c.number;
    }
    ::close(fd);
}

} // namespace
