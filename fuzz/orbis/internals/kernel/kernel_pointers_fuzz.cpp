// The kernel's calls with arguments drawn from the input, their pointers null, good, unmapped,
// in the host half, non-canonical, misaligned, straddling the end of a mapping or read-only. Each
// input's calls run in a forked child; the child must come back from every call. A host fault in
// a call (the child ending on a fault signal that nothing reported) fails the target, naming the
// call.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>

#include "host/process.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/signals/signal_chain.h"
#include "orbis/internals/kernel/equeue/equeue_calls.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/kernel/memory/memory.h"
#include "orbis/internals/kernel/process/process.h"
#include "orbis/internals/kernel/signals/signals.h"
#include "orbis/internals/kernel/sync/condvar.h"
#include "orbis/internals/kernel/sync/kernel_sema.h"
#include "orbis/internals/kernel/sync/mutex.h"
#include "orbis/internals/kernel/sync/posix_sem.h"
#include "orbis/internals/kernel/sync/rwlock.h"
#include "orbis/internals/kernel/threads/attr.h"
#include "orbis/internals/kernel/threads/keys.h"
#include "orbis/internals/kernel/time/kernel_time.h"
#include "orbis/internals/kernel/time/tsc.h"

namespace {

using namespace Libraries::Kernel;

constexpr u64 kPage = Core::kGuestPage;
constexpr int kMaxCalls = 12;
constexpr int kFaultStatusBase = 100;

// Guest pages: [good][hole][read-only]. Each call starts on the same contents: zeros, a path,
// and a tail with no terminator running into the hole.
struct Fixture {
    u8* good = nullptr;
    u8* ro = nullptr;
    s32 file = -1;
    s32 folder = -1;
};
Fixture g_fixture;

void ResetContents() {
    std::memset(g_fixture.good, 0, kPage);
    std::memcpy(g_fixture.good + 0x3000, "/app0/f.txt", 12);
    std::memset(g_fixture.good + kPage - 64, 'a', 64);
}

// What the child was doing, for the parent's failure message.
struct Progress {
    int call;
    int pointers;
    u8 kinds[8];
};
Progress* g_progress = nullptr;

enum PointerKind : u8 { Null, Good, Unmapped, HostHalf, NonCanonical, Misaligned, Straddling, ReadOnly, kKinds };
constexpr const char* kKindNames[] = {"null", "good", "unmapped", "host-half", "non-canonical",
                                      "misaligned", "straddling", "read-only"};

class Args {
public:
    Args(const u8* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    u8 Byte() { return at_ < size_ ? data_[at_++] : 0; }
    u64 Word() {
        u64 v = 0;
        for (int i = 0; i < 8; ++i) {
            v = v << 8 | Byte();
        }
        return v;
    }
    void StartCall() { param_ = 0; }
    // The parent draws the same arguments without making the calls, so its coverage tells the
    // fuzzer which calls and kinds an input reaches.
    void Record(bool on) { record_ = on; }

    template <typename T>
    T Get() {
        if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
            // Functions the call would run or keep are never drawn.
            return nullptr;
        } else if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(Pointer(std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>));
        } else {
            return static_cast<T>(Integer());
        }
    }

private:
    void* Pointer(bool text) {
        const u8 kind = Byte() % kKinds;
        const int param = param_++;
        if (param < 8 && record_) {
            g_progress->kinds[param] = kind;
            g_progress->pointers = param + 1;
        }
        const u64 offset = (Byte() % 32) * 16;
        // Each parameter has its own part of the good page, so one call's outputs do not become
        // another parameter's input.
        u8* own = g_fixture.good + (param % 8) * 0x600 + offset;
        switch (kind) {
        case Null:
            return nullptr;
        case Good:
            return text ? (Byte() & 1 ? g_fixture.good + 0x3000 : own) : own;
        case Unmapped:
            return g_fixture.good + kPage + offset;
        case HostHalf:
            return reinterpret_cast<void*>(0xffff800000000000ull + offset);
        case NonCanonical:
            return reinterpret_cast<void*>(0x0000800000000000ull + (Word() & 0x7fffffffffffull));
        case Misaligned:
            return own + 1 + Byte() % 7;
        case Straddling:
            return g_fixture.good + kPage - 1 - Byte() % 63;
        default:
            return g_fixture.ro + offset;
        }
    }
    // Small values are likelier: descriptors, counts and flags live there.
    u64 Integer() {
        switch (Byte() % 6) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return Byte() % 16;
        case 3:
            return (u64{Byte()} << 8 | Byte()) & ~u64{0xF};
        case 4:
            return ~u64{0};
        default:
            return Word();
        }
    }

    const u8* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    int param_ = 0;
    bool record_ = true;
};

template <typename R, typename... A>
void Invoke(R (*f)(A...), Args& args) {
    // Braces draw the arguments left to right, so an input always means the same call.
    std::tuple<A...> values{args.template Get<A>()...};
    std::apply(f, values);
}
template <typename R, typename... A>
void Draw(R (*)(A...), Args& args) {
    std::tuple<A...> values{args.template Get<A>()...};
    (void)values;
}

// Calls that would block or sleep with some arguments get the forms that never do.
s32 SelectNoWait(s32 nfds, OrbisKernelFdSet* r, OrbisKernelFdSet* w, OrbisKernelFdSet* e, OrbisKernelTimeval* t) {
    static OrbisKernelTimeval zero{};
    return posix_select(nfds, r, w, e, t != nullptr ? t : &zero);
}
s32 KeventNoWait(s32 kq, const OrbisKernelEvent* changes, s32 nchanges, OrbisKernelEvent* events, s32,
                 const OrbisKernelTimespec* timeout) {
    return posix_kevent(kq, changes, nchanges, events, 0, timeout);
}
s32 WaitEqueueNoWait(SceKernelEqueue eq, OrbisKernelEvent* ev, s32 num, s32* out, const u32* timeout) {
    static const u32 zero = 0;
    return sceKernelWaitEqueue(eq, ev, num, out, timeout != nullptr ? timeout : &zero);
}
s32 WaitSemaNoWait(s32 handle, s32 need, u32* timeout) {
    static u32 zero = 0;
    return sceKernelWaitSema(handle, need, timeout != nullptr ? timeout : &zero);
}
s32 MmapAnonymous(void*, u64 len, s32 prot, s32, s32, s64, void** res) {
    return sceKernelMmap(nullptr, len & 0xFFFFFF, prot & 3, 0x1000, -1, 0, res);
}

struct Entry {
    const char* name;
    void (*run)(Args&);
    void (*draw)(Args&);
};
#define ZEPH_CALL(f) {#f, [](Args& a) { Invoke(&f, a); }, [](Args& a) { Draw(&f, a); }}

const Entry kCalls[] = {
    ZEPH_CALL(sceKernelClockGettime), ZEPH_CALL(posix_clock_gettime), ZEPH_CALL(posix_clock_getres),
    ZEPH_CALL(posix_gettimeofday), ZEPH_CALL(sceKernelGettimeofday), ZEPH_CALL(sceKernelGettimezone),
    ZEPH_CALL(sceKernelConvertLocaltimeToUtc), ZEPH_CALL(sceKernelConvertUtcToLocaltime), ZEPH_CALL(posix_nanosleep),
    ZEPH_CALL(sceKernelNanosleep),
    ZEPH_CALL(posix_open), ZEPH_CALL(sceKernelOpen), ZEPH_CALL(posix_stat), ZEPH_CALL(posix_fstat),
    ZEPH_CALL(posix_mkdir), ZEPH_CALL(posix_rmdir), ZEPH_CALL(posix_unlink), ZEPH_CALL(posix_rename),
    ZEPH_CALL(posix_access), ZEPH_CALL(sceKernelCheckReachability), ZEPH_CALL(posix_read), ZEPH_CALL(posix_write),
    ZEPH_CALL(posix_pread), ZEPH_CALL(posix_pwrite), ZEPH_CALL(readv), ZEPH_CALL(writev), ZEPH_CALL(posix_preadv),
    ZEPH_CALL(posix_pwritev), ZEPH_CALL(getdirentries), ZEPH_CALL(posix_getdents), ZEPH_CALL(SelectNoWait),
    ZEPH_CALL(sceKernelCreateEqueue), ZEPH_CALL(KeventNoWait), ZEPH_CALL(WaitEqueueNoWait),
    ZEPH_CALL(sceKernelAddHRTimerEvent), ZEPH_CALL(sceKernelGetEventId), ZEPH_CALL(sceKernelGetEventData),
    ZEPH_CALL(sceKernelAllocateDirectMemory), ZEPH_CALL(sceKernelAvailableDirectMemorySize),
    ZEPH_CALL(sceKernelDirectMemoryQuery), ZEPH_CALL(sceKernelGetDirectMemoryType),
    ZEPH_CALL(sceKernelReserveVirtualRange), ZEPH_CALL(sceKernelMapNamedFlexibleMemory),
    ZEPH_CALL(sceKernelMapDirectMemory), ZEPH_CALL(MmapAnonymous), ZEPH_CALL(sceKernelAvailableFlexibleMemorySize),
    ZEPH_CALL(sceKernelQueryMemoryProtection), ZEPH_CALL(sceKernelVirtualQuery), ZEPH_CALL(sceKernelIsStack),
    ZEPH_CALL(sceKernelSetVirtualRangeName), ZEPH_CALL(sceKernelGetPrtAperture),
    ZEPH_CALL(sceKernelMemoryPoolGetBlockStats), ZEPH_CALL(sceKernelBatchMap), ZEPH_CALL(sceKernelMemoryPoolBatch),
    ZEPH_CALL(posix_pthread_attr_init), ZEPH_CALL(posix_pthread_attr_getstack),
    ZEPH_CALL(posix_pthread_attr_getschedparam), ZEPH_CALL(posix_pthread_attr_setschedparam),
    ZEPH_CALL(posix_pthread_attr_getaffinity_np), ZEPH_CALL(posix_pthread_key_create),
    ZEPH_CALL(posix_pthread_mutex_init), ZEPH_CALL(scePthreadMutexInit), ZEPH_CALL(posix_pthread_mutex_trylock),
    ZEPH_CALL(posix_pthread_mutex_unlock), ZEPH_CALL(posix_pthread_mutex_destroy),
    ZEPH_CALL(posix_pthread_mutexattr_init), ZEPH_CALL(posix_pthread_mutexattr_gettype),
    ZEPH_CALL(posix_pthread_cond_init), ZEPH_CALL(posix_pthread_cond_signal),
    ZEPH_CALL(posix_pthread_cond_broadcast), ZEPH_CALL(posix_pthread_condattr_getclock),
    ZEPH_CALL(posix_pthread_rwlock_init), ZEPH_CALL(posix_pthread_rwlock_tryrdlock),
    ZEPH_CALL(posix_pthread_rwlock_trywrlock), ZEPH_CALL(posix_pthread_rwlock_unlock),
    ZEPH_CALL(posix_sem_init), ZEPH_CALL(posix_sem_trywait), ZEPH_CALL(posix_sem_post),
    ZEPH_CALL(posix_sem_getvalue), ZEPH_CALL(sceKernelCreateSema), ZEPH_CALL(WaitSemaNoWait),
    ZEPH_CALL(sceKernelCancelSema),
    ZEPH_CALL(posix_sigaction), ZEPH_CALL(posix_sigemptyset), ZEPH_CALL(posix_sigaddset),
    ZEPH_CALL(posix_sigismember), ZEPH_CALL(posix_sigprocmask), ZEPH_CALL(posix_sigpending),
    ZEPH_CALL(posix_sigaltstack), ZEPH_CALL(posix_sigwait),
    ZEPH_CALL(sceKernelGetCompiledSdkVersion), ZEPH_CALL(sceKernelGetModuleInfoFromAddr),
    ZEPH_CALL(sceKernelGetModuleList), ZEPH_CALL(sceKernelDlsym), ZEPH_CALL(sceKernelLoadStartModule),
    ZEPH_CALL(sceKernelGetSystemSwVersion), ZEPH_CALL(get_authinfo), ZEPH_CALL(sceKernelGetAppInfo),
    ZEPH_CALL(sceKernelTitleWorkaroundIsEnabled), ZEPH_CALL(sceKernelUuidCreate),
    ZEPH_CALL(sceKernelDebugOutText),
};
#undef ZEPH_CALL

// In the child: a fault nothing took ends it with a status that names the signal.
int FaultStatus(int sig, siginfo_t*, ucontext_t*) { return kFaultStatusBase + sig; }

void RunCalls(const u8* data, std::size_t size) {
    Core::Signals::SetUnhandledFilter(&FaultStatus);
    Args args(data, size);
    for (int n = 0; n < kMaxCalls && !args.Empty(); ++n) {
        const int call = args.Byte() % static_cast<int>(std::size(kCalls));
        *g_progress = Progress{call, 0, {}};
        ResetContents();
        args.StartCall();
        kCalls[call].run(args);
    }
}

void DrawCalls(const u8* data, std::size_t size) {
    Args args(data, size);
    args.Record(false);
    for (int n = 0; n < kMaxCalls && !args.Empty(); ++n) {
        const int call = args.Byte() % static_cast<int>(std::size(kCalls));
        args.StartCall();
        kCalls[call].draw(args);
    }
}

void Setup() {
    Common::Log::ResetForTest(0);
    Core::InstallGuestAccess();
    Core::MemoryConfig config;
    config.compiled_sdk_version = 0x5000000;
    Core::MemoryManager* memory = Core::MemoryManager::CreateInstanceForTest(config);
    memory->SetupMemoryRegions(0x20000000, true, true);
    Core::CreateLinkerForTest();
    ElfInfo& info = ElfInfo::Create();
    info.filled = true;
    info.compiled_sdk_ver = config.compiled_sdk_version;
    CalibrateTscClockForTest();
    // Under the sanitizers the guest's reservation is a small low range: the pages go where the
    // area map starts.
    VAddr base = 0;
    const VAddr hint = memory->AreasForTest().front().base;
    const s32 mapped = memory->MapMemory(&base, hint, 3 * kPage, Core::MemoryProt::CpuReadWrite,
                                         Core::MemoryMapFlags::NoFlags, Core::VMAType::Flexible);
    const s32 unmapped = mapped == 0 ? memory->UnmapMemory(base + kPage, kPage) : -1;
    const s32 protect = unmapped == 0 ? memory->Protect(base + 2 * kPage, kPage, Core::MemoryProt::CpuRead) : -1;
    if (protect != 0) {
        std::fprintf(stderr, "guest pages: map %d, unmap %d, protect %d\n", mapped, unmapped, protect);
        std::abort();
    }
    g_fixture.good = reinterpret_cast<u8*>(base);
    g_fixture.ro = reinterpret_cast<u8*>(base + 2 * kPage);

    // A read-only game folder with a file and a folder, open on two descriptors.
    char pattern[] = "/tmp/zeph-kernel-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "d");
    std::ofstream(root / "f.txt") << "kernel";
    Core::FileSys::CreateMountTableForTest();
    Core::FileSys::CreateHandleTableForTest();
    Core::FileSys::GetMountTable().Mount(root, "/app0", true);
    g_fixture.file = posix_open("/app0/f.txt", 0, 0);
    g_fixture.folder = posix_open("/app0/d", ORBIS_KERNEL_O_DIRECTORY, 0);

    void* shared = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::abort();
    }
    g_progress = static_cast<Progress*>(shared);
}

} // namespace

// The signal chain keeps every table it replaces (a fault may still be reading one).
extern "C" const char* __lsan_default_suppressions() { return "leak:Core::Signals::\n"; }
extern "C" const char* __ubsan_default_options() { return "suppressions=" ZEPH_UBSAN_SUPPRESSIONS; }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static const bool ready = (Setup(), true);
    (void)ready;
    DrawCalls(data, size);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        return 0;
    }
    if (child == 0) {
        RunCalls(data, size);
        _exit(0);
    }
    // A call that still waits after five seconds is a hang, not a fault: it is ended and let be.
    int status = 0;
    for (int waited = 0;; ++waited) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        if (waited == 5000) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return 0;
        }
        usleep(1000);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    const Progress p = *g_progress;
    std::fprintf(stderr, "%s with pointers", kCalls[p.call].name);
    for (int i = 0; i < p.pointers && i < 8; ++i) {
        std::fprintf(stderr, " %s", kKindNames[p.kinds[i] % kKinds]);
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, ": the child died of signal %d\n", WTERMSIG(status));
    } else if (WEXITSTATUS(status) > kFaultStatusBase) {
        std::fprintf(stderr, ": host fault, signal %d\n", WEXITSTATUS(status) - kFaultStatusBase);
    } else {
        std::fprintf(stderr, ": the child ended with status %d\n", WEXITSTATUS(status));
    }
    std::abort();
}
