#include "app/crash/crash.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <mutex>
#include <fmt/format.h>

#include "app/crash/process_maps.h"
#include "host/clock.h"
#include "host/dialog.h"
#include "host/process.h"
#include "host/futex.h"
#include "host/thread.h"
#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/core/signals/exception.h"
#include "orbis/core/signals/fault_frames.h"
#include "orbis/core/signals/library_call.h"
#include "orbis/core/signals/signal_chain.h"
#include "orbis/core/signals/signals.h"

namespace Zeph {

using Core::Signals::ExceptionPointers;

namespace {

constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kNameMax = 64;
constexpr std::size_t kStackBefore = 256;
constexpr std::size_t kStackAfter = 2048;
constexpr char kDumpNameFormat[] = "ZEPH-crash-{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.dmp";

// Process-wide crash state; fixed buffers so the dying paths never allocate for it.
char g_dump_folder[kPathMax];
char g_log_path[kPathMax];
std::atomic<u32> g_dump_taken{0};
char g_dump_name[kNameMax];

// The request handed to the report writer. The requester copies its state in and then only waits.
struct Request {
    const char* reason;
    Core::Signals::ExceptionRecord record;
    int signal;
    int si_code;
    ucontext_t context;
    s32 thread_id;
    char thread_name[17];
    Core::Signals::FaultFrames frames;
};
Request g_request;
std::atomic<u32> g_request_ready{0};
std::atomic<u32> g_request_done{0};
std::atomic<u32> g_writer_running{0};
std::atomic<s32> g_writer_thread{0};
// Bumped (and woken) on every request, arm, progress mark and release; the writer's one wait word.
std::atomic<u32> g_events{0};

// The armed dying path: the first arm's snapshot, from which the writer can write the report when
// the dying thread stalls before it asks for one.
Request g_armed;
std::atomic<u32> g_armed_once{0};
std::atomic<u32> g_armed_ready{0};
bool g_armed_has_context = false;
DyingEnd g_armed_end = DyingEnd::Abort;
std::atomic<u32> g_released{0};
std::atomic<s64> g_stall_limit{kDyingStallLimitNs};

void Bump() {
    g_events.fetch_add(1, std::memory_order_acq_rel);
    Host::WakeByAddressAll(&g_events);
}

template <typename... Args>
std::size_t FormatInto(char* out, std::size_t size, fmt::format_string<Args...> format, Args&&... args) {
    if (size == 0) {
        return 0;
    }
    const auto result = fmt::format_to_n(out, size - 1, format, std::forward<Args>(args)...);
    const std::size_t n = result.out - out;
    out[n] = '\0';
    return n;
}

// Buffered writes to the report file; any failure is remembered and checked once at the end.
class ReportWriter {
public:
    explicit ReportWriter(int fd) : fd_(fd) {}
    void Put(std::string_view text) {
        while (!text.empty()) {
            if (used_ == sizeof(buffer_)) {
                Drain();
            }
            const std::size_t n = std::min(text.size(), sizeof(buffer_) - used_);
            std::memcpy(buffer_ + used_, text.data(), n);
            used_ += n;
            text.remove_prefix(n);
        }
    }
    template <typename... Args>
    void Line(fmt::format_string<Args...> format, Args&&... args) {
        char line[512];
        const std::size_t n = FormatInto(line, sizeof(line), format, std::forward<Args>(args)...);
        Put(std::string_view(line, n));
        Put("\n");
    }
    bool Finish() {
        Drain();
        return !failed_;
    }

private:
    void Drain() {
        std::size_t done = 0;
        while (done < used_ && !failed_) {
            const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                failed_ = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }
    int fd_;
    char buffer_[4096];
    std::size_t used_ = 0;
    bool failed_ = false;
};

// Reads memory that may not be mapped without faulting.
bool SafeRead(u64 address, void* out, std::size_t size) { return Core::Signals::ReadUnfaulted(address, out, size); }

// Copies the fault (or, without one, only the code of a request without a fault) and the
// calling thread's identity. The frames are left to the caller.
void FillRequest(Request& r, const ExceptionPointers* pointers, const char* reason) {
    r.reason = reason;
    if (pointers != nullptr && pointers->context != nullptr) {
        r.record = pointers->record;
        r.signal = pointers->signal;
        r.si_code = pointers->info != nullptr ? pointers->info->si_code : 0;
        std::memcpy(&r.context, pointers->context, sizeof(r.context));
    } else {
        r.record = {};
        r.record.code = Core::Signals::kExceptionNoFault;
        r.signal = 0;
        r.si_code = 0;
    }
    r.thread_id = Host::CurrentThreadId();
    prctl(PR_GET_NAME, r.thread_name, 0, 0, 0);
    r.frames = {};
}

// Where a fault lies; a fault inside a library call made by guest code is named by the call and
// its guest caller, since the guest handed the call what it faulted on.
std::size_t DescribeFaultLocation(const Core::Signals::ExceptionRecord& record, char* out, std::size_t size) {
    const Core::Signals::FaultedLibraryCall call = Core::Signals::RecordedLibraryCall();
    if (call.fault_address == 0 || call.fault_address != record.address) {
        return DescribeLocation(record.address, out, size);
    }
    char name[128];
    if (call.name != nullptr) {
        FormatInto(name, sizeof(name), "{}", call.name);
    } else if (call.signature == nullptr) {
        FormatInto(name, sizeof(name), "an unknown library call");
    } else {
        Core::Signals::LibraryCallName(call.signature, name, sizeof(name));
    }
    Core::Signals::GuestModule guest{};
    if (Core::Signals::FindGuestModule(call.caller, &guest)) {
        return FormatInto(out, size, "{} called from {}+{:#x}", name, guest.name, call.caller - guest.base);
    }
    return FormatInto(out, size, "{} called from {:#x}", name, call.caller);
}

const char* AccessKind(u64 kind) {
    return kind == Core::Signals::kAccessRead    ? "reading"
           : kind == Core::Signals::kAccessWrite ? "writing"
                                                 : "executing";
}

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGABRT:
        return "SIGABRT";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "signal";
    }
}

void WriteRegisters(ReportWriter& w, const ucontext_t& context) {
    struct Reg {
        const char* name;
        int index;
    } constexpr kRegs[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
        {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
        {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
        {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
        {"cr2", REG_CR2},
    };
    w.Put("Registers:\n");
    for (const Reg& r : kRegs) {
        w.Line("  {:<6} {:#018x}", r.name, static_cast<u64>(context.uc_mcontext.gregs[r.index]));
    }
}

void WriteFrame(ReportWriter& w, int index, u64 address) {
    char location[320];
    Core::Signals::GuestModule guest{};
    if (Core::Signals::FindGuestModule(address, &guest)) {
        FormatInto(location, sizeof(location), "{}+{:#x}", guest.name, address - guest.base);
    } else {
        DescribeLocation(address, location, sizeof(location));
    }
    w.Line("  #{:<2} {:#018x} {}", index, address, location);
}

void WriteBacktrace(ReportWriter& w, const Request& r) {
    w.Put("Backtrace:\n");
    int index = 0;
    if (r.signal == 0) {
        // Requested without a fault: the captured point, then its callers.
        WriteFrame(w, index++, static_cast<u64>(r.context.uc_mcontext.gregs[REG_RIP]));
    }
    for (int i = 0; i < r.frames.count; ++i) {
        if (i == r.frames.first_outside_host && i != 0) {
            w.Put("  -- outside host code --\n");
        }
        WriteFrame(w, index++, r.frames.pcs[i]);
    }
}

void WriteStack(ReportWriter& w, const ucontext_t& context) {
    const u64 rsp = static_cast<u64>(context.uc_mcontext.gregs[REG_RSP]);
    w.Line("Stack near rsp {:#x}:", rsp);
    const u64 begin = (rsp - kStackBefore) & ~u64{15};
    for (u64 at = begin; at < rsp + kStackAfter; at += 16) {
        u8 bytes[16];
        char line[96];
        std::size_t n = FormatInto(line, sizeof(line), "  {:016x}:", at);
        if (SafeRead(at, bytes, sizeof(bytes))) {
            for (const u8 b : bytes) {
                n += FormatInto(line + n, sizeof(line) - n, " {:02x}", b);
            }
        } else {
            n += FormatInto(line + n, sizeof(line) - n, " ??");
        }
        w.Put(std::string_view(line, n));
        w.Put("\n");
    }
}

void WriteModules(ReportWriter& w) {
    w.Put("Modules:\n");
    struct State {
        ReportWriter* w;
        char last[kPathMax];
    } state{&w, {}};
    Crash::ForEachMapping(
        [](const Crash::MapLine& line, void* user) {
            auto* s = static_cast<State*>(user);
            if (line.offset == 0 && line.path[0] == '/' && std::strcmp(line.path, s->last) != 0 &&
                std::strlen(line.path) < sizeof(s->last)) {
                std::strcpy(s->last, line.path);
                s->w->Line("  {:#018x} {}", line.start, line.path);
            }
            return false;
        },
        &state);
    Core::Signals::WalkGuestModules(
        [](const Core::Signals::GuestModule& module, void* user) {
            static_cast<ReportWriter*>(user)->Line("  {:#018x}-{:#018x} {} (guest)", module.base,
                                                   module.base + module.size, module.name);
            return false;
        },
        &w);
    w.Put("Memory map:\n");
    Crash::ForEachMapping(
        [](const Crash::MapLine& line, void* user) {
            auto* writer = static_cast<ReportWriter*>(user);
            writer->Put("  ");
            writer->Put(line.text);
            writer->Put("\n");
            return false;
        },
        &w);
}

bool WriteReport(int fd, const Request& r, const std::tm& time) {
    ReportWriter w(fd);
    w.Put("ZEPH crash report\n");
    w.Line("Reason: {}", r.reason);
    w.Line("Time: {:04}-{:02}-{:02} {:02}:{:02}:{:02}", time.tm_year + 1900, time.tm_mon + 1, time.tm_mday,
           time.tm_hour, time.tm_min, time.tm_sec);
    w.Line("Exception: code {:#010x} at {:#x}", r.record.code, r.record.address);
    if (r.signal != 0) {
        w.Line("Signal: {} ({}), code {}", r.signal, SignalName(r.signal), r.si_code);
    } else {
        w.Put("Signal: none (requested without a fault)\n");
    }
    if (r.record.code == Core::Signals::kExceptionAccessViolation && r.record.parameter_count >= 2) {
        w.Line("Fault address: {:#x} ({})", r.record.parameters[1], AccessKind(r.record.parameters[0]));
    }
    if (r.record.code == Core::Signals::kExceptionSentSignal && r.record.parameter_count >= 3) {
        w.Line("Sent by: process {}, user {}", r.record.parameters[1], r.record.parameters[2]);
    }
    char location[320];
    DescribeFaultLocation(r.record, location, sizeof(location));
    w.Line("Location: {}", location);
    w.Line("Thread: {} \"{}\"", r.thread_id, r.thread_name);
    WriteRegisters(w, r.context);
    WriteBacktrace(w, r);
    WriteStack(w, r.context);
    WriteModules(w);
    return w.Finish();
}

void FsyncFolder(const char* folder) {
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes the report of g_request. 0 when the report file was written, 1 when none could be.
int CrashDumpThread() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    FormatInto(g_dump_name, sizeof(g_dump_name), kDumpNameFormat,
               static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
               static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
               static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
    char path[kPathMax];
    char temporary[kPathMax];
    const std::size_t n = FormatInto(path, sizeof(path), "{}/{}", g_dump_folder, g_dump_name);
    FormatInto(temporary, sizeof(temporary), "{}.tmp", path);
    if (n + 4 >= sizeof(path)) {
        g_dump_name[0] = '\0';
        return 1;
    }
    // A link planted at the temporary name is refused, never truncated through.
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        g_dump_name[0] = '\0';
        return 1;
    }
    const bool written = WriteReport(fd, g_request, local) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // Never leave a partial report behind: it goes in whole or not at all.
    if (!written || !closed || ::rename(temporary, path) != 0) {
        ::unlink(temporary);
        g_dump_name[0] = '\0';
        return 1;
    }
    FsyncFolder(g_dump_folder);
    return 0;
}

void FinishReport() {
    g_request_done.store(1, std::memory_order_release);
    Host::WakeByAddressAll(&g_request_done);
}

// Ends the process the way the armed dying path ends it.
[[noreturn]] void EndAsArmed() {
    if (g_armed_end == DyingEnd::Abort) {
        EndWithDefaultAction(SIGABRT);
    }
    if (g_armed_end == DyingEnd::DefaultAction) {
        EndWithDefaultAction(g_armed.signal);
    }
    // The host keeps the low byte of an exit status.
    Host::TerminateProcess(static_cast<int>(g_armed.record.code & 0xFF));
}

// The dying thread stalled: leave what it could not, then end the process the way it would have.
[[noreturn]] void EndStalledProcess(bool reported) {
    if (!reported && g_armed_has_context && g_dump_folder[0] != '\0' && g_dump_taken.exchange(1) == 0) {
        g_request = g_armed;
        g_dump_name[0] = '\0';
        CrashDumpThread();
        FinishReport();
        reported = true;
    }
    const bool written = reported && g_dump_name[0] != '\0';
    if (g_log_path[0] != '\0') {
        char text[800];
        std::size_t n = FormatInto(text, sizeof(text), "Crash ({}): {}\n", reported ? g_request.reason : g_armed.reason,
                                   written ? g_dump_name : "no dump written");
        if (g_armed_has_context) {
            n += FormatCrashMessage(g_armed.record, text + n, sizeof(text) - n - 1);
            text[n++] = '\n';
        }
        // The log's own lock may be the one held, so the lines go to the file directly.
        const int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t w = ::write(fd, text, n);
            ::close(fd);
        }
    }
    EndAsArmed();
}

// Writes the one report when asked and watches an armed dying path until it is released.
void* WriterLoop(void*) {
    Host::SetCurrentThreadName("CrashWriter");
    g_writer_thread.store(Host::CurrentThreadId(), std::memory_order_release);
    bool reported = false;
    u32 seen = g_events.load(std::memory_order_acquire);
    s64 last_change = Host::SteadyNanos();
    for (;;) {
        const u32 events = g_events.load(std::memory_order_acquire);
        if (!reported && g_request_ready.load(std::memory_order_acquire) != 0) {
            CrashDumpThread();
            FinishReport();
            reported = true;
            // Writing took the writer's time, not the dying thread's.
            last_change = Host::SteadyNanos();
            continue;
        }
        const s64 now = Host::SteadyNanos();
        if (events != seen) {
            seen = events;
            last_change = now;
        }
        s64 timeout = -1;
        if (g_armed_ready.load(std::memory_order_acquire) != 0 && g_released.load(std::memory_order_acquire) == 0) {
            timeout = last_change + g_stall_limit.load(std::memory_order_relaxed) - now;
            if (timeout <= 0) {
                EndStalledProcess(reported);
            }
        }
        Host::WaitOnAddress(&g_events, events, timeout);
    }
}

bool StartWriter() {
    static std::once_flag fork_handler;
    // A forked child has no writer thread; it starts its own when it needs one.
    std::call_once(fork_handler, [] {
        pthread_atfork(nullptr, nullptr, [] {
            g_writer_running.store(0);
            g_writer_thread.store(0);
        });
    });
    if (g_writer_running.exchange(1) == 1) {
        return true;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 0x100000);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool ok = pthread_create(&thread, &attr, &WriterLoop, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
        g_writer_running.store(0);
    }
    return ok;
}

bool CopyPath(char* out, const std::string& text) {
    if (text.size() >= kPathMax) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// The reason a fault's report gives.
const char* ReasonOf(const Core::Signals::ExceptionRecord& record) {
    return record.code == Core::Signals::kExceptionSentSignal ? "sent signal" : "unhandled exception";
}

int ChainUnhandled(int sig, siginfo_t* info, ucontext_t* context) {
    ExceptionPointers pointers;
    Core::Signals::DescribeFault(sig, info, context, &pointers);
    const bool sent = pointers.record.code == Core::Signals::kExceptionSentSignal;
    ArmDyingWatch(&pointers, ReasonOf(pointers.record), sent ? DyingEnd::DefaultAction : DyingEnd::ExitWithCode);
    CrashFilter(&pointers);
    if (sent) {
        // What the sender asked for: the end the signal brings without the runtime, whatever
        // disposition was there before the chain.
        EndWithDefaultAction(sig);
    }
    // The host keeps the low byte of an exit status.
    return static_cast<int>(pointers.record.code & 0xFF);
}

// The guest-fault filter ends the process with the exception code after this.
int GuestCrashFilter(ExceptionPointers* pointers) {
    ArmDyingWatch(pointers, "unhandled exception", DyingEnd::ExitWithCode);
    return CrashFilter(pointers);
}

// The dispatcher gave the fault up; the chain's crash filter ends the process after it, but the
// dispatcher's own log line and module walk come first and can already block.
void DispatcherGaveUp(ExceptionPointers* pointers) {
    ArmDyingWatch(pointers, "unhandled exception", DyingEnd::ExitWithCode);
}

// Kept out of line: a function that returns twice must not share a frame with the dump logic.
[[gnu::noinline]] void CaptureContext(ucontext_t* context) { getcontext(context); }

} // namespace

std::string CrashDumpFileName(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second) {
    return fmt::format(kDumpNameFormat, year, month, day, hour, minute,
                       second);
}

bool SetCrashPaths(const std::filesystem::path& log_path) {
    const bool ok = CopyPath(g_log_path, log_path.string()) &&
                    CopyPath(g_dump_folder, log_path.parent_path().string());
    if (!ok) {
        g_dump_folder[0] = '\0';
    }
    // Find the unwind tables and load the time-zone data now, not first on the failing thread.
    Core::Signals::FaultFrames frames;
    Core::Signals::CollectFrames(&frames);
    tzset();
    StartWriter();
    return ok;
}

std::filesystem::path CrashLogPath() { return std::filesystem::path(g_log_path); }

void InstallCrashFilter() {
    Core::Signals::SetUnhandledFilter(&ChainUnhandled);
    Core::Signals::SetCrashFilter(&GuestCrashFilter);
    Core::Signals::SetUnhandledNotice(&DispatcherGaveUp);
    Core::Signals::InstallChain();
}

void ArmDyingWatch(const ExceptionPointers* pointers, const char* reason, DyingEnd end) {
    if (g_armed_once.exchange(1) == 0) {
        FillRequest(g_armed, pointers, reason);
        g_armed_has_context = pointers != nullptr && pointers->context != nullptr;
        g_armed_end = end;
        g_armed_ready.store(1, std::memory_order_release);
        Bump();
        return;
    }
    Bump();
    while (g_armed_ready.load(std::memory_order_acquire) == 0) {
        Host::SleepUntil(Host::SteadyNanos() + 1'000'000);
    }
    // Another thread is dying first: ending the process from here would cut its report short.
    // That thread, or the writer watching it, ends the process with its status. The writer
    // itself failing has no one to wait for.
    const s32 self = Host::CurrentThreadId();
    if (g_armed.thread_id != self && g_writer_thread.load(std::memory_order_acquire) != self) {
        AwaitDyingPath();
    }
}

void MarkDyingProgress() { Bump(); }

bool Dying() { return g_armed_once.load(std::memory_order_acquire) != 0; }

void AwaitDyingPath() {
    if (!Dying()) {
        return;
    }
    // The dying path (or the report writer watching it) ends the process.
    for (;;) {
        Host::SleepUntil(Host::SteadyNanos() + 1'000'000'000);
    }
}

void EndDyingPathOnDisplayLoss() {
    if (!Dying()) {
        return;
    }
    // The path releases its watch once its report and log lines are written, before its box; a
    // path that stalls before that is ended by the watch.
    while (g_armed_ready.load(std::memory_order_acquire) == 0 || g_released.load(std::memory_order_acquire) == 0) {
        Host::SleepUntil(Host::SteadyNanos() + 1'000'000);
    }
    EndAsArmed();
}

void ReleaseDyingWatch() {
    // Another dying thread (it found the report taken) does not speak for the one being watched.
    if (g_armed_ready.load(std::memory_order_acquire) == 0 || g_armed.thread_id != Host::CurrentThreadId()) {
        Bump();
        return;
    }
    g_released.store(1, std::memory_order_release);
    Bump();
}

void SetDyingStallLimit(s64 ns) { g_stall_limit.store(ns, std::memory_order_relaxed); }

void EndWithDefaultAction(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Inside the signal's own handler it is blocked; unblocked, the raise ends the process at once.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    Host::TerminateProcess(128 + signal);
}

std::size_t FormatCrashMessage(const Core::Signals::ExceptionRecord& record, char* out, std::size_t size) {
    char location[320];
    DescribeFaultLocation(record, location, sizeof(location));
    std::size_t n = FormatInto(out, size, "Crash: exception {:#010x} at {}", record.code, location);
    if (record.code == Core::Signals::kExceptionAccessViolation && record.parameter_count >= 2 && n < size) {
        n += FormatInto(out + n, size - n, " ({} {:#x})", AccessKind(record.parameters[0]), record.parameters[1]);
    }
    if (record.code == Core::Signals::kExceptionSentSignal && record.parameter_count >= 3 && n < size) {
        n += FormatInto(out + n, size - n, " ({} sent by process {}, user {})",
                        SignalName(static_cast<int>(record.parameters[0])), record.parameters[1], record.parameters[2]);
    }
    return n;
}

std::string CrashDumpName() { return std::string(g_dump_name); }

std::size_t DescribeLocation(u64 address, char* out, std::size_t size) {
    char module[256];
    u64 base = 0;
    if (Crash::FindHostModule(address, module, sizeof(module), &base)) {
        return FormatInto(out, size, "{}+{:#x}", module, address - base);
    }
    const Core::Signals::GuestModule guest = Core::Signals::RecordedGuestModule();
    if (guest.name != nullptr && address >= guest.base) {
        return FormatInto(out, size, "{}+{:#x}", guest.name, address - guest.base);
    }
    return FormatInto(out, size, "{:#x}", address);
}

void WriteCrashDump(const ExceptionPointers* pointers, const char* reason, u32 wait_ms) {
    if (g_dump_folder[0] == '\0') {
        return;
    }
    if (g_dump_taken.exchange(1) == 1) {
        return;
    }
    Request& r = g_request;
    FillRequest(r, pointers, reason);
    if (pointers == nullptr || pointers->context == nullptr) {
        CaptureContext(&r.context);
        r.record.address = static_cast<u64>(r.context.uc_mcontext.gregs[REG_RIP]);
    }
    // A fault inside the fault handler would end the process before any report: the walk reads
    // nothing it has not checked, and leaves the host's unwinder at the first frame outside host code.
    if (pointers != nullptr && pointers->context != nullptr) {
        Core::Signals::CollectFaultFrames(*pointers->context, &r.frames);
    } else {
        Core::Signals::CollectFrames(&r.frames);
    }

    g_dump_name[0] = '\0';
    if (g_writer_running.load() == 0) {
        StartWriter();
    }
    if (g_writer_thread.load(std::memory_order_acquire) == Host::CurrentThreadId()) {
        // The writer itself took the signal (a process-directed one lands on any thread): it
        // would wait for itself, so it writes the report here.
        CrashDumpThread();
        FinishReport();
    } else if (g_writer_running.load() != 0) {
        g_request_ready.store(1, std::memory_order_release);
        Bump();
        const s64 deadline = wait_ms == kWaitForever ? -1 : Host::SteadyNanos() + s64{wait_ms} * 1'000'000;
        while (g_request_done.load(std::memory_order_acquire) == 0) {
            s64 remaining = -1;
            if (deadline >= 0) {
                remaining = deadline - Host::SteadyNanos();
                if (remaining <= 0) {
                    break;
                }
            }
            Host::WaitOnAddress(&g_request_done, 0, remaining);
        }
    }
    MarkDyingProgress();
    char line[160];
    const bool written = g_request_done.load(std::memory_order_acquire) != 0 && g_dump_name[0] != '\0';
    const std::size_t n =
        FormatInto(line, sizeof(line), "Crash ({}): {}", reason, written ? g_dump_name : "no dump written");
    Common::Log::TryWriteLine(std::string_view(line, n));
    MarkDyingProgress();
    try {
        Common::Log::Flush(g_log_path);
    } catch (...) {
        // Nothing more can be done for the log on a dying path.
    }
    MarkDyingProgress();
}

int CrashFilter(ExceptionPointers* pointers) {
    WriteCrashDump(pointers, ReasonOf(pointers->record), 60'000);
    char message[512];
    const std::size_t n = FormatCrashMessage(pointers->record, message, sizeof(message));
    Common::Log::TryWriteLine(std::string_view(message, n));
    MarkDyingProgress();
    if (g_log_path[0] != '\0') {
        // The line above comes after the report's flush; without this it would never reach the file.
        try {
            Common::Log::Flush(g_log_path);
        } catch (...) {
        }
    }
    MarkDyingProgress();
    std::string text(message, n);
    const bool dumped = g_request_done.load(std::memory_order_acquire) != 0 && g_dump_name[0] != '\0';
    if (dumped) {
        // Reports sit in the user folder; the path is shown with the host's separator.
        text += fmt::format("\n\nCrash dump: {} (attach it to an issue).",
                            (std::filesystem::path("_ostrevel_") / g_dump_name).string());
    }
    // Loading reserves and maps large ranges; a host without enough memory plus swap fails there.
    text += "\n\nIf it happens while the game starts, make sure the system has enough free memory and swap space.";
    // A player may read a dialog for as long as they like; one that only goes to stderr and the
    // log stays under the watch.
    const bool visible = Host::HasDisplay();
    if (visible) {
        ReleaseDyingWatch();
    }
    Common::ShowFatalError(text);
    ReleaseDyingWatch();
    return 1;
}

} // namespace Zeph
