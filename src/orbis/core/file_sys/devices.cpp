/*
 * Serves guest paths under "/dev/": FindDevice matches a path to a row of a fixed table, and the
 * row's factory yields the object that answers the guest's calls. Some factories build a new
 * object, while the standard-stream rows hand out the one already behind descriptor 0, 1 or 2.
 * BaseDevice answers with errors, StubDevice logs and returns 0, and the random, zero and rng
 * devices replace a few of those calls with real ones. Logger gathers output bytes under a lock
 * and logs them line by line.
 */
#include "orbis/core/file_sys/devices.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sys/random.h>

#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/memory/memory_manager.h"

namespace Core::Devices {

using namespace Libraries::Kernel;

namespace {

// The host fills the guest's buffer itself: the GPU side's page tracking is told first, so that
// the pages it write-protects take the bytes, and again when a page was guarded again meanwhile.
void FillRandom(void* buf, u64 nbytes) {
    // The kernel may deliver fewer bytes than asked for, so the loop advances `out` until nothing
    // is left. EINTR retries without limit, EFAULT at most twice over the whole call; after that
    // the bytes still missing become zeros.
    auto* out = static_cast<u8*>(buf);
    Core::NoteHostWrite(reinterpret_cast<VAddr>(out), nbytes);
    for (u32 refused = 0; nbytes > 0;) {
        const ssize_t got = getrandom(out, nbytes, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EFAULT && ++refused < 3) {
                Core::NoteHostWrite(reinterpret_cast<VAddr>(out), nbytes);
                continue;
            }
            // The host's source cannot fail once the kernel is seeded; keep the bytes defined.
            std::memset(out, 0, nbytes);
            return;
        }
        out += got;
        nbytes -= static_cast<u64>(got);
    }
}

void StubLog() { LOG_ERROR(Kernel_Fs, "(STUBBED) called"); }

template <typename T>
std::shared_ptr<BaseDevice> MakeNew(u32 fd, const char*, s32, u16) {
    return std::make_shared<T>(fd);
}

// Gives the device behind guest descriptor N at the time of the call, so a path such as
// "/dev/stdout" shares one object, and with a Logger one line buffer, with that descriptor.
template <s32 N>
std::shared_ptr<BaseDevice> StdStream(u32, const char*, s32, u16) {
    auto file = FileSys::GetHandleTable().GetFile(N);
    return file ? file->device : nullptr;
}

// Rows must stay in strict byte order, without duplicates, which the static_assert below checks. A
// row dropped without lowering 18 leaves an empty path at the end, which breaks the order too and
// stops the build.
constexpr std::array<DeviceEntry, 18> kDevices{{
    {"/dev/console", &MakeNew<ConsoleDevice>},
    {"/dev/deci_stderr", &StdStream<2>},
    {"/dev/deci_stdin", &StdStream<0>},
    {"/dev/deci_stdout", &StdStream<1>},
    {"/dev/deci_tty6", &MakeNew<DeciTtyDevice>},
    {"/dev/deci_tty7", &MakeNew<DeciTtyDevice>},
    {"/dev/fd/0", &StdStream<0>},
    {"/dev/fd/1", &StdStream<1>},
    {"/dev/fd/2", &StdStream<2>},
    // The null device is the standard input's stream: a write succeeds and shows as a "[stdin]"
    // line, a read fails as one from the standard input does.
    {"/dev/null", &StdStream<0>},
    {"/dev/random", &MakeNew<RandomDevice>},
    {"/dev/rng", &MakeNew<RngDevice>},
    {"/dev/srandom", &MakeNew<SRandomDevice>},
    {"/dev/stderr", &StdStream<2>},
    {"/dev/stdin", &StdStream<0>},
    {"/dev/stdout", &StdStream<1>},
    {"/dev/urandom", &MakeNew<URandomDevice>},
    {"/dev/zero", &MakeNew<ZeroDevice>},
}};

constexpr bool SortedByPath() {
    for (std::size_t i = 1; i < kDevices.size(); ++i) {
        if (!(kDevices[i - 1].path < kDevices[i].path)) {
            return false;
        }
    }
    return true;
}
static_assert(SortedByPath());

} // namespace

u64 NextVaArg(VaCtx& ctx) {
    u64 value;
    // The save area starts with six 8-byte integer registers at offsets 0 to 40. Reading at 40
    // takes the sixth and leaves `gp_offset` at 48, so the seventh argument comes from the stack.
    if (ctx.gp_offset <= 40) {
        std::memcpy(&value, reinterpret_cast<const void*>(ctx.reg_save_area + ctx.gp_offset), sizeof(value));
        ctx.gp_offset += 8;
    } else {
        std::memcpy(&value, reinterpret_cast<const void*>(ctx.overflow_arg_area), sizeof(value));
        ctx.overflow_arg_area += 8;
    }
    return value;
}

BaseDevice::~BaseDevice() = default;
s32 BaseDevice::ioctl(u64, VaCtx*) { return ORBIS_KERNEL_ERROR_ENOTTY; }
s64 BaseDevice::readv(const OrbisKernelIovec*, s32) { return ORBIS_KERNEL_ERROR_EBADF; }
s64 BaseDevice::preadv(const OrbisKernelIovec*, s32, s64) { return ORBIS_KERNEL_ERROR_EBADF; }
s64 BaseDevice::pwritev(const OrbisKernelIovec*, s32, s64) { return ORBIS_KERNEL_ERROR_EBADF; }
s64 BaseDevice::lseek(s64, s32) { return ORBIS_KERNEL_ERROR_EBADF; }
s64 BaseDevice::read(void*, u64) { return ORBIS_KERNEL_ERROR_EBADF; }
s32 BaseDevice::fstat(OrbisFileStat*) { return ORBIS_KERNEL_ERROR_EBADF; }
s32 BaseDevice::ftruncate(s64) { return ORBIS_KERNEL_ERROR_EBADF; }
s64 BaseDevice::getdents(void*, u64, s64*) { return ORBIS_KERNEL_ERROR_EBADF; }

s32 StubDevice::ioctl(u64 cmd, VaCtx*) {
    LOG_ERROR(Kernel_Fs, "(STUBBED) called, cmd = {:#x}", cmd);
    return 0;
}
// The comma operator logs first and then yields 0 as the result. `pwritev` is not overridden and
// keeps BaseDevice's EBADF.
s64 StubDevice::write(const void*, u64) { return StubLog(), 0; }
s64 StubDevice::readv(const OrbisKernelIovec*, s32) { return StubLog(), 0; }
s64 StubDevice::writev(const OrbisKernelIovec*, s32) { return StubLog(), 0; }
s64 StubDevice::preadv(const OrbisKernelIovec*, s32, s64) { return StubLog(), 0; }
s64 StubDevice::lseek(s64, s32) { return StubLog(), 0; }
s64 StubDevice::read(void*, u64) { return StubLog(), 0; }
s32 StubDevice::fstat(OrbisFileStat*) { return StubLog(), 0; }
s32 StubDevice::fsync() { return StubLog(), 0; }
s32 StubDevice::ftruncate(s64) { return StubLog(), 0; }
s64 StubDevice::getdents(void*, u64, s64*) { return StubLog(), 0; }

s64 RandomDevice::read(void* buf, u64 nbytes) {
    FillRandom(buf, nbytes);
    return static_cast<s64>(nbytes);
}

s32 RandomDevice::fstat(OrbisFileStat* sb) {
    StubLog();
    // Clears the whole struct, so fields other than `st_mode` reach the guest as 0.
    std::memset(sb, 0, sizeof(*sb));
    sb->st_mode = 0x21FF; // character device, 0777
    return 0;
}

s64 ZeroDevice::read(void* buf, u64 nbytes) {
    if (nbytes > 0) {
        std::memset(buf, 0, nbytes);
    }
    return static_cast<s64>(nbytes);
}

s32 ZeroDevice::fstat(OrbisFileStat* sb) {
    StubLog();
    std::memset(sb, 0, sizeof(*sb));
    sb->st_mode = 0x21FF;
    return 0;
}

s32 RngDevice::ioctl(u64 cmd, VaCtx* args) {
    LOG_INFO(Kernel_Pthread, "called, cmd = {:#x}", cmd);
    // Both commands give the same answer: 68 bytes at the pointer passed as the next argument, a
    // 32-bit 0 and then 64 random bytes. An unknown command gets -3 even when `args` is null.
    if (cmd != 0x40445301 && cmd != 0x40445302) {
        return -3;
    }
    if (!args) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    auto* out = reinterpret_cast<u8*>(NextVaArg(*args));
    if (!out) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const u32 zero = 0;
    std::memcpy(out, &zero, sizeof(zero));
    FillRandom(out + 4, 64);
    return 0;
}

Logger::Logger(std::string name, bool is_err) : name_(std::move(name)), is_err_(is_err) {}
Logger::~Logger() = default;

s64 Logger::write(const void* buf, u64 nbytes) {
    // Flush locks this mutex again while it is held here, so it has to be recursive.
    std::scoped_lock lock{mutex_};
    const auto* bytes = static_cast<const char*>(buf);
    // Bytes stay in `buffer_` across calls until a newline or an fsync. Writing "ab\r\ncd" logs
    // "ab", keeps "cd" and returns 6, since dropped and held bytes count as written.
    for (u64 i = 0; i < nbytes; ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            Flush();
            continue;
        }
        buffer_.push_back(c);
    }
    return static_cast<s64>(nbytes);
}

s64 Logger::writev(const OrbisKernelIovec* iov, s32 iovcnt) {
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        write(iov[i].iov_base, iov[i].iov_len);
        total += static_cast<s64>(iov[i].iov_len);
    }
    return total;
}

s32 Logger::fsync() {
    Flush();
    return 0;
}

void Logger::Flush() {
    std::scoped_lock lock{mutex_};
    if (buffer_.empty()) {
        return;
    }
    // `line` points into `buffer_`, so it must be logged before the buffer is cleared.
    const std::string_view line{buffer_.data(), buffer_.size()};
    if (is_err_) {
        LOG_ERROR(Tty, "[{}] {}", name_, line);
    } else {
        LOG_INFO(Tty, "[{}] {}", name_, line);
    }
    buffer_.clear();
}

std::span<const DeviceEntry> DeviceTable() { return kDevices; }

// The result points into the static table and stays valid for the whole run; null means that no
// entry matches.
const DeviceEntry* FindDevice(std::string_view path) {
    for (const auto& entry : kDevices) {
        if (path.starts_with(entry.path)) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace Core::Devices
