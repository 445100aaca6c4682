#include "app/crash/crash.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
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
#include "host/futex.h"
#include "host/thread.h"
#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/core/signals/exception.h"
#include "orbis/core/signals/signal_chain.h"
#include "orbis/core/signals/signals.h"

namespace Zeph {

using Core::Signals::ExceptionPointers;

namespace {

constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kNameMax = 64;
constexpr std::size_t kStackBefore = 256;
constexpr std::size_t kStackAfter = 2048;
constexpr int kMaxFrames = 64;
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
    void* frames[kMaxFrames];
    int frame_count;
};
Request g_request;
std::atomic<u32> g_request_ready{0};
std::atomic<u32> g_request_done{0};
std::atomic<u32> g_writer_running{0};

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
bool SafeRead(u64 address, void* out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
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
    const u64 rip = static_cast<u64>(r.context.uc_mcontext.gregs[REG_RIP]);
    WriteFrame(w, 0, rip);
    int index = 1;
    // The unwinder's frames from the failing thread, from the interrupted frame on.
    int first = 0;
    for (int i = 0; i < r.frame_count; ++i) {
        if (reinterpret_cast<u64>(r.frames[i]) == rip) {
            first = i + 1;
            break;
        }
    }
    for (int i = first; i < r.frame_count; ++i) {
        WriteFrame(w, index++, reinterpret_cast<u64>(r.frames[i]));
    }
    if (r.frame_count - first > 1) {
        return;
    }
    // Code without unwind data (guest code): follow the frame-pointer chain instead.
    u64 frame = static_cast<u64>(r.context.uc_mcontext.gregs[REG_RBP]);
    for (int depth = 0; depth < kMaxFrames && frame != 0; ++depth) {
        u64 pair[2];
        if (!SafeRead(frame, pair, sizeof(pair)) || pair[1] == 0) {
            break;
        }
        WriteFrame(w, index++, pair[1]);
        if (pair[0] <= frame) {
            break;
        }
        frame = pair[0];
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
        const char* kind = r.record.parameters[0] == Core::Signals::kAccessRead    ? "reading"
                           : r.record.parameters[0] == Core::Signals::kAccessWrite ? "writing"
                                                                                  : "executing";
        w.Line("Fault address: {:#x} ({})", r.record.parameters[1], kind);
    }
    char location[320];
    DescribeLocation(r.record.address, location, sizeof(location));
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
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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

void* WriterLoop(void*) {
    Host::SetCurrentThreadName("CrashWriter");
    while (g_request_ready.load(std::memory_order_acquire) == 0) {
        Host::WaitOnAddress(&g_request_ready, 0);
    }
    CrashDumpThread();
    g_request_done.store(1, std::memory_order_release);
    Host::WakeByAddressAll(&g_request_done);
    return nullptr;
}

bool StartWriter() {
    static std::once_flag fork_handler;
    // A forked child has no writer thread; it starts its own when it needs one.
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, [] { g_writer_running.store(0); }); });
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

int ChainUnhandled(int sig, siginfo_t* info, ucontext_t* context) {
    ExceptionPointers pointers;
    Core::Signals::DescribeFault(sig, info, context, &pointers);
    CrashFilter(&pointers);
    // The host keeps the low byte of an exit status.
    return static_cast<int>(pointers.record.code & 0xFF);
}

int GuestCrashFilter(ExceptionPointers* pointers) { return CrashFilter(pointers); }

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
    // Load the unwinder and the time-zone data now; neither may be loaded on the failing thread.
    void* frames[2];
    backtrace(frames, 2);
    tzset();
    StartWriter();
    return ok;
}

std::filesystem::path CrashLogPath() { return std::filesystem::path(g_log_path); }

void InstallCrashFilter() {
    Core::Signals::SetUnhandledFilter(&ChainUnhandled);
    Core::Signals::SetCrashFilter(&GuestCrashFilter);
    Core::Signals::InstallChain();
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
    r.reason = reason;
    if (pointers != nullptr && pointers->context != nullptr) {
        r.record = pointers->record;
        r.signal = pointers->signal;
        r.si_code = pointers->info != nullptr ? pointers->info->si_code : 0;
        std::memcpy(&r.context, pointers->context, sizeof(r.context));
    } else {
        CaptureContext(&r.context);
        r.record = {};
        r.record.code = Core::Signals::kExceptionNoFault;
        r.record.address = static_cast<u64>(r.context.uc_mcontext.gregs[REG_RIP]);
        r.signal = 0;
        r.si_code = 0;
    }
    r.thread_id = Host::CurrentThreadId();
    prctl(PR_GET_NAME, r.thread_name, 0, 0, 0);
    r.frame_count = backtrace(r.frames, kMaxFrames);

    g_dump_name[0] = '\0';
    if (g_writer_running.load() == 0) {
        StartWriter();
    }
    if (g_writer_running.load() != 0) {
        g_request_ready.store(1, std::memory_order_release);
        Host::WakeByAddressAll(&g_request_ready);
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
    char line[160];
    const bool written = g_request_done.load(std::memory_order_acquire) != 0 && g_dump_name[0] != '\0';
    const std::size_t n =
        FormatInto(line, sizeof(line), "Crash ({}): {}", reason, written ? g_dump_name : "no dump written");
    Common::Log::TryWriteLine(std::string_view(line, n));
    try {
        Common::Log::Flush(g_log_path);
    } catch (...) {
        // Nothing more can be done for the log on a dying path.
    }
}

int CrashFilter(ExceptionPointers* pointers) {
    WriteCrashDump(pointers, "unhandled exception", 60'000);
    const Core::Signals::ExceptionRecord& record = pointers->record;
    char location[320];
    DescribeLocation(record.address, location, sizeof(location));
    char message[512];
    std::size_t n = FormatInto(message, sizeof(message), "Crash: exception {:#010x} at {}", record.code, location);
    if (record.code == Core::Signals::kExceptionAccessViolation && record.parameter_count >= 2) {
        n += FormatInto(message + n, sizeof(message) - n, " ({} {:#x})",
                        record.parameters[0] == 0 ? "reading" : "writing", record.parameters[1]);
    }
    Common::Log::TryWriteLine(std::string_view(message, n));
    if (g_log_path[0] != '\0') {
        // The line above comes after the report's flush; without this it would never reach the file.
        try {
            Common::Log::Flush(g_log_path);
        } catch (...) {
        }
    }
    std::string text(message, n);
    const bool dumped = g_request_done.load(std::memory_order_acquire) != 0 && g_dump_name[0] != '\0';
    if (dumped) {
        text += fmt::format("\n\nCrash dump: _ostrevel_\\{} (attach it to an issue).", g_dump_name);
    }
    text += "\n\nIf it happens while the game starts, make sure the Windows pagefile is enabled (system managed).";
    Common::ShowFatalError(text);
    return 1;
}

} // namespace Zeph
