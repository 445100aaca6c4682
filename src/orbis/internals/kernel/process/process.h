#pragma once
// The kernel's answers about the machine, the game's build and its loaded modules, the loading of
// further modules and the end of the process; and the calls that report fixed facts of the system
// and the process.
#include <span>

#include "orbis/common/types.h"
#include "orbis/core/loader/hle.h"

namespace Core {
struct EntryParams;
}

namespace Libraries::Kernel {

// The one process the game sees.
constexpr s32 kProcessId = 47825;

// What the process calls read of start-up's settings.
struct ProcessConfig {
    bool neo_mode = false;
    bool devkit_mode = false;
};
void ConfigureProcess(const ProcessConfig& config);
// The parameters the game's main thread was entered with (getargc, getargv).
void SetEntryParams(const Core::EntryParams* params);
// Ends the process for a guest _exit: start-up flushes and closes its log, then ends with the
// status. Without a hook the log lines are dropped and the process ends with the status.
using ProcessExitHook = void (*)(s32 status);
void SetProcessExitHook(ProcessExitHook hook);

// Records of the module calls.
struct OrbisModuleInfoEx {
    u64 size;
    char name[256];
    s32 handle;
    u32 tls_index;
    u64 tls_init_addr;
    u32 tls_init_size;
    u32 tls_size;
    u32 tls_offset;
    u32 tls_align;
    u64 init_proc_addr;
    u64 fini_proc_addr;
    u64 reserved1;
    u64 reserved2;
    u64 eh_frame_hdr_addr;
    u64 eh_frame_addr;
    u32 eh_frame_hdr_size;
    u32 eh_frame_size;
    struct {
        u64 address;
        u32 size;
        u32 prot;
    } segments[4];
    u32 segment_count;
    u32 ref_count;
};
static_assert(sizeof(OrbisModuleInfoEx) == 424);

struct OrbisModuleInfoForUnwind {
    u64 st_size;
    char name[256];
    u64 eh_frame_hdr_addr;
    u64 eh_frame_addr;
    u64 eh_frame_size;
    u64 seg0_addr;
    u64 seg0_size;
};
static_assert(sizeof(OrbisModuleInfoForUnwind) == 304);

// Machine and build queries.
s32 sceKernelIsNeoMode();
s32 sceKernelHasNeoMode();
s32 sceKernelIsDevkit();
s32 sceKernelIsCEX();
s32 sceKernelIsProspero();
s32 sceKernelIsInSandbox();
s32 sceKernelGetCompiledSdkVersion(u32* ver);
s32 sceKernelGetMainSocId();
s32 sceKernelGetCpumode();
s32 sceKernelGetCurrentCpu();
u64 sceKernelGetProcParam();
s32 posix_getuid();
[[noreturn]] void exit(s32 status);

// Module calls. A handle is the module's index in the linker's load order.
s32 sceKernelLoadStartModule(const char* name, u64 args, const void* argp, u32 flags, const void* option,
                             s32* result);
s32 sceKernelDlsym(s32 handle, const char* symbol, void** address);
s32 sceKernelGetModuleInfo(s32 handle, void* info);
s32 sceKernelGetModuleInfo2(s32 handle, void* info);
s32 sceKernelGetModuleInfoInternal(s32 handle, OrbisModuleInfoEx* info);
s32 sceKernelGetModuleInfoFromAddr(u64 address, s32 flags, OrbisModuleInfoEx* info);
s32 sceKernelGetModuleInfoForUnwind(u64 address, s32 flags, OrbisModuleInfoForUnwind* info);
s32 sceKernelGetModuleList(s32* handles, u64 capacity, u64* count);
s32 sceKernelGetModuleList2(s32* handles, u64 capacity, u64* count);

// Kernel information and miscellaneous calls.
void sceKernelDebugOutText(s32 channel, const char* text);
s32 sceCoredumpRegisterCoredumpHandler(u64 handler, u64 stack_size, void* common);
s32 sceCoredumpUnregisterCoredumpHandler();
s32 sceKernelError(s32 e);
s32 sceKernelGetAllowedSdkVersionOnSystem(u32* ver);
s32 sceKernelGetSystemSwVersion(void* info);
s32 get_authinfo(s32 pid, void* info);
s32 sceKernelGetAppInfo(s32 pid, void* info);
s32 sceKernelTitleWorkaroundIsEnabled(const void* record, s32 bit, s32* result);
s32 sceKernelGetProcessType(s32 pid);
s32 kernel_ioctl(s32 fd, u64 cmd, ...);
const char* sceKernelGetFsSandboxRandomWord();
s32 sceKernelUuidCreate(u8* uuid);
[[noreturn]] void stack_chk_fail();
s32* __Error();
s32 posix_getpagesize();
s32 __sys_regmgr_call(u32 op, u32 key, void* a, void* b, u64 len);
s64 posix_sysconf(s32 selector);
s32 sceKernelGetGPI();
s32 sceKernelSetGPO(u32 value);
s32 getargc();
const char* const* getargv();

// The sysconf answer of a selector, and whether the table knows it.
struct SysconfAnswer {
    s64 value;
    bool known;
};
SysconfAnswer SysconfValue(s32 selector);

// The process-wide guard word the game's stack protector compares against: random per process.
u64 StackGuardWord();

// The bodies, and the registration of the calls and the kernel's data objects.
std::span<const Core::HleBody> ProcessHleBodies();
std::span<const Core::HleBody> KernelInfoHleBodies();
// The data objects entered after the signal calls.
void RegisterProcessDataObjects(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::Kernel
