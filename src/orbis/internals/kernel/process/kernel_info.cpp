/*
 * Answers a game's questions about the system and its own process, such as versions, identity,
 * limits and program arguments, and carries a few small services such as device ioctl and UUID
 * creation. Two error styles live side by side: the sce calls return a platform error code, while
 * get_authinfo and kernel_ioctl set GuestErrno and return -1. Records are checked with BadGuestOut
 * or BadGuestIn before they are touched. The shared state is the registered coredump handler and
 * the entry parameters, which SetEntryParams must store before getargc and getargv have anything
 * to give.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/cpu_flags.h"
#include "host/random.h"
#include "orbis/common/assert.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/log.h"
#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/linker/entry.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/kernel/process/process.h"

namespace Libraries::Kernel {

namespace {

// sceKernelGetSystemSwVersion splits this into 8, 12 and 12 bits: 0x14, 0x008 and 0x001.
constexpr u32 kSystemSwVersion = 0x14008001;
// Shares its upper 20 bits with kSystemSwVersion and has the low 12 bits all set, so the allowed
// version is not below the system's own.
constexpr u32 kAllowedSdkVersion = 0x14008FFF;
constexpr u64 kCoredumpStackLimit = 0x20000000;
// The value is above the largest s32, so the cast makes it negative, as with the two codes below.
constexpr s32 kCoredumpInvalid = static_cast<s32>(0x81180000);
constexpr s32 kCoredumpNotRegistered = static_cast<s32>(0x81180001);
constexpr s32 kCoredumpAlreadyRegistered = static_cast<s32>(0x81180002);

// A non-zero handler is the mark that something is registered; common is just the argument that
// belongs to it.
struct Coredump {
    std::atomic<u64> handler{0};
    std::atomic<void*> common{nullptr};
};
Coredump g_coredump;

// Holds the pointer and not a copy, so the parameters must stay alive as long as the game may ask
// for its arguments.
std::atomic<const Core::EntryParams*> g_entry_params{nullptr};

// The selectors have gaps (40 is followed by 47, then 83), so rows are searched by selector and
// not indexed.
struct SysconfRow {
    s32 selector;
    s64 value;
};
// Selectors the table does not name answer 0 with a log line.
constexpr SysconfRow kSysconf[] = {
    {0, 0x20000},      {1, 0x588BC000},   {2, 100},          {3, 32},           {4, 1604},
    {5, -1},           {6, 6},            {7, 1},            {8, 1},            {9, 200809},
    {10, -1},          {11, 200809},      {12, 200809},      {13, -1},          {14, -1},
    {15, 200809},      {16, 200809},      {17, 200809},      {18, 200809},      {19, 200809},
    {20, 200809},      {21, 200809},      {22, 200809},      {23, -1},          {24, -1},
    {25, 0},           {26, 0x7FFFFFFF},  {27, -1},          {28, 32768},       {29, 200809},
    {30, 16384},       {31, 30},          {32, 256},         {33, 0x7FFFFFFF},  {34, -1},
    {35, -1},          {36, 99},          {37, 2048},        {38, 99},          {39, 1000},
    {40, 2},           {47, 16384},       {83, 1},           {84, 1},           {85, 0x48000},
    {86, 0x1A078630B2DD7}, {87, -1},      {88, -1},          {89, 700},         {90, 700},
    {91, 1},           {92, -1},          {93, 1},           {94, 1},           {95, -1},
};

} // namespace

void SetEntryParams(const Core::EntryParams* params) { g_entry_params = params; }

void sceKernelDebugOutText(s32 /*channel*/, const char* text) {
    // No answer to give: a text that cannot be read is dropped, a very long one is cut.
    constexpr std::size_t kMaxText = 64 * 1024;
    const s64 length = text != nullptr ? Core::GuestStringLength(text, kMaxText) : -1;
    // Null gives -1 and an empty text gives 0, and both leave here. What goes on is at least 1, so
    // the cast to u64 below cannot turn a negative length into a huge count.
    if (length <= 0) {
        return;
    }
    if (posix_write(1, text, static_cast<u64>(length)) < 0) {
        LOG_ERROR(Kernel_Fs, "error = {}", GuestErrno);
    }
}

s32 sceCoredumpRegisterCoredumpHandler(u64 handler, u64 stack_size, void* common) {
    LOG_WARNING(Lib_Kernel, "(STUBBED) called, handler = {}, stack_size = {:#x}, common = {}",
                reinterpret_cast<void*>(handler), stack_size, common);
    // Tested before the parameters, so a second registration gets the already-registered code even
    // when its own arguments are bad.
    if (g_coredump.handler.load() != 0) {
        LOG_ERROR(Lib_Kernel, "Coredump handler is already registered");
        return kCoredumpAlreadyRegistered;
    }
    // The limit itself is refused: 0x1FFFFFFF passes and 0x20000000 does not. The size is checked
    // but not kept.
    if (handler != 0 && stack_size < kCoredumpStackLimit) {
        // Stored before the handler, so that whoever sees the new handler also finds its argument
        // in place. Unregistering goes the other way and clears the handler first.
        g_coredump.common = common;
        g_coredump.handler = handler;
        return ORBIS_OK;
    }
    LOG_ERROR(Lib_Kernel, "Invalid coredump handler parameters");
    return kCoredumpInvalid;
}

s32 sceCoredumpUnregisterCoredumpHandler() {
    LOG_INFO(Lib_Kernel, "called");
    if (g_coredump.handler.load() == 0) {
        LOG_ERROR(Lib_Kernel, "No coredump handler to unregister");
        return kCoredumpNotRegistered;
    }
    g_coredump.handler = 0;
    g_coredump.common = nullptr;
    return ORBIS_OK;
}

// Zero means success in both numberings and must not go through the errno conversion.
s32 sceKernelError(s32 e) { return e == 0 ? 0 : ErrnoToSceKernelError(e); }

s32 sceKernelGetAllowedSdkVersionOnSystem(u32* ver) {
    if (Core::BadGuestOut(ver)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (ver == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    *ver = kAllowedSdkVersion;
    LOG_INFO(Lib_Kernel, "called, returned sw version: {}", kAllowedSdkVersion);
    return ORBIS_OK;
}

s32 sceKernelGetSystemSwVersion(void* info) {
    if (Core::BadGuestOut(static_cast<u8*>(info), 40)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // A null record is a fault the caller must hear of, not a success.
    if (info == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // For 0x14008001 the text is "14.008.001", 10 characters; the zero fill clears the rest of the
    // 28 bytes, so no stray stack bytes reach the game.
    char text[28] = {};
    std::snprintf(text, sizeof(text), "%2x.%03x.%03x", kSystemSwVersion >> 24, (kSystemSwVersion >> 12) & 0xFFF,
                  kSystemSwVersion & 0xFFF);
    auto* bytes = static_cast<u8*>(info);
    // The text fills bytes 8 to 35 and the number 36 to 39, which ends exactly at the 40 bytes
    // checked above. The first 8 bytes keep what the caller put there.
    std::memcpy(bytes + 8, text, sizeof(text));
    std::memcpy(bytes + 36, &kSystemSwVersion, sizeof(kSystemSwVersion));
    LOG_INFO(Lib_Kernel, "called, returned sw version: {}", text);
    return ORBIS_OK;
}

s32 get_authinfo(s32 pid, void* info) {
    if (Core::BadGuestOut(static_cast<u8*>(info), 136)) {
        GuestErrno = POSIX_EFAULT;
        return -1;
    }
    LOG_WARNING(Lib_Kernel, "(STUBBED) called, pid: {}", pid);
    if (info == nullptr) {
        GuestErrno = POSIX_EPERM;
        return -1;
    }
    // Process 0 is accepted as the caller itself.
    if (pid != 0 && pid != kProcessId) {
        GuestErrno = POSIX_ESRCH;
        return -1;
    }
    auto* bytes = static_cast<u8*>(info);
    // Cleared after every refusal, so a failed call leaves the record as it was.
    std::memset(bytes, 0, 136);
    constexpr u64 kCaps = 0x2000000000000000ull;
    std::memcpy(bytes + 8, &kCaps, sizeof(kCaps));
    return 0;
}

s32 sceKernelGetAppInfo(s32 pid, void* info) {
    if (Core::BadGuestOut(static_cast<u8*>(info), 72)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_WARNING(Lib_Kernel, "(STUBBED) called, pid: {}", pid);
    // Process 0 gets no exemption here, unlike in get_authinfo.
    if (pid != kProcessId) {
        return ORBIS_KERNEL_ERROR_EPERM;
    }
    // A null record has nothing written into it: the answer is the process check's alone.
    if (info == nullptr) {
        return ORBIS_OK;
    }
    auto* bytes = static_cast<u8*>(info);
    std::memset(bytes, 0, 72);
    const std::string& serial = ElfInfo::Instance().GameSerial();
    // At most 10 bytes are copied, to offsets 16 to 25. The memset before it leaves zeros behind a
    // shorter serial, and byte 26 stays zero even after a full one.
    std::memcpy(bytes + 16, serial.data(), std::min<std::size_t>(serial.size(), 10));
    constexpr u32 kOne = 1;
    std::memcpy(bytes + 44, &kOne, sizeof(kOne));
    return ORBIS_OK;
}

s32 sceKernelTitleWorkaroundIsEnabled(const void* record, s32 bit, s32* result) {
    if (Core::BadGuestIn(static_cast<const u8*>(record), 16) || Core::BadGuestOut(result)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_ERROR(Lib_Kernel, "(STUBBED) called, bit {:#x}", bit);
    if (record == nullptr || result == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // A negative bit would read before the record.
    if (bit < 0 || bit > 57) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    u64 word = 0;
    // With bit held to 0 to 57, bit / 64 is 0 and the word is bytes 8 to 15, inside the 16 checked
    // above. Bit 5, for example, is read by shifting that word right by 5.
    std::memcpy(&word, static_cast<const u8*>(record) + 8 + (bit / 64) * 8, sizeof(word));
    *result = static_cast<s32>((word >> (bit % 64)) & 1);
    return ORBIS_OK;
}

s32 sceKernelGetProcessType(s32 pid) {
    LOG_DEBUG(Lib_Kernel, "called, pid: {}", pid);
    return pid == -1 || pid == 0 || pid == kProcessId ? 0 : ORBIS_KERNEL_ERROR_ESRCH;
}

// The direction flag is cleared before anything else, because compiled code expects string
// instructions to run forwards. A bad descriptor gives EBADF, and an open file that is no device,
// or has none attached, gives ENOTTY.
s32 kernel_ioctl(s32 fd, u64 cmd, ...) {
    // Variadic, so its own dispatch entry.
    Host::ClearDirectionFlag();
    auto file = Core::FileSys::GetHandleTable().GetFile(fd);
    if (!file) {
        LOG_INFO(Lib_Kernel, "ioctl: fd = {:X} cmd = {:X} file == nullptr", fd, cmd);
        GuestErrno = POSIX_EBADF;
        return -1;
    }
    if (file->type.load() != Core::FileSys::FileType::Device || !file->device) {
        LOG_WARNING(Lib_Kernel, "ioctl: fd = {:X} cmd = {:X} file->type != Device", fd, cmd);
        GuestErrno = POSIX_ENOTTY;
        return -1;
    }
    // The host's variable-argument list has the platform's layout, so the device reads the
    // guest's further arguments straight from it.
    va_list args;
    va_start(args, cmd);
    static_assert(sizeof(va_list) == sizeof(Core::Devices::VaCtx));
    const s32 result = file->device->ioctl(cmd, reinterpret_cast<Core::Devices::VaCtx*>(&args[0]));
    va_end(args);
    LOG_TRACE(Lib_Kernel, "ioctl: fd = {:X} cmd = {:X} result = {}", fd, cmd, result);
    // Devices answer with platform error codes, while this call's users expect -1 and an errno, so
    // negatives are converted; zero and positive results pass unchanged.
    if (result < 0) {
        GuestErrno = SceKernelErrorToErrno(result);
        return -1;
    }
    return result;
}

const char* sceKernelGetFsSandboxRandomWord() { return "sys"; }

s32 sceKernelUuidCreate(u8* uuid) {
    if (Core::BadGuestOut(uuid, 16)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (uuid == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Built in a local buffer first, so a failed creation leaves the game's 16 bytes untouched.
    u8 bytes[16];
    if (!Host::CreateUuid(bytes)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    std::memcpy(uuid, bytes, sizeof(bytes));
    return ORBIS_OK;
}

// Compiled code calls this when a frame's guard word has changed; going back would let it run on
// with a damaged stack.
void stack_chk_fail() { UNREACHABLE(); }

// Hands out the address, so the game can both read and set its errno through it.
s32* __Error() { return &GuestErrno; }

s32 posix_getpagesize() { return 16384; }

s32 __sys_regmgr_call(u32 op, u32 key, void* /*a*/, void* /*b*/, u64 len) {
    LOG_ERROR(Lib_Kernel, "(STUBBED) called, op: {:#x}, key: {}, len: {}", op, key, len);
    return 0;
}

// The known flag tells a listed 0 from a missing row: selector 25 gives 0 and true, selector 41
// gives 0 and false. A listed -1, as for selector 5, is a normal answer and is not logged.
SysconfAnswer SysconfValue(s32 selector) {
    const auto* row = std::find_if(std::begin(kSysconf), std::end(kSysconf),
                                   [selector](const SysconfRow& r) { return r.selector == selector; });
    return row != std::end(kSysconf) ? SysconfAnswer{row->value, true} : SysconfAnswer{0, false};
}

s64 posix_sysconf(s32 selector) {
    const SysconfAnswer answer = SysconfValue(selector);
    if (!answer.known) {
        LOG_ERROR(Lib_Kernel, "unhandled {}", selector);
    }
    return answer.value;
}

s32 sceKernelGetGPI() {
    LOG_DEBUG(Kernel, "called");
    return 0;
}

s32 sceKernelSetGPO(u32 /*value*/) {
    LOG_DEBUG(Kernel, "called");
    return 0;
}

s32 getargc() {
    const Core::EntryParams* params = g_entry_params.load();
    return params != nullptr ? params->argc : 0;
}

const char* const* getargv() {
    const Core::EntryParams* params = g_entry_params.load();
    return params != nullptr ? params->argv : nullptr;
}

// The static is set up once, even with several threads calling, and must not change afterwards:
// functions compare the word saved on entry with it on exit.
u64 StackGuardWord() {
    // Random per process: a guard the game could predict would protect nothing.
    static const u64 word = [] {
        u64 value = 0;
        // Zero is turned down like a failed read. The fallback mixes a constant with a stack
        // address, and that constant is no valid x86-64 address, so the result cannot be zero.
        if (!Host::RandomBytes(&value, sizeof(value)) || value == 0) {
            value = 0x2D5A1F3B9C7E4861ull ^ reinterpret_cast<u64>(&value);
        }
        return value;
    }();
    return word;
}

} // namespace Libraries::Kernel
