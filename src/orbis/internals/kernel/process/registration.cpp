#include "orbis/core/loader/hle_table.h"
#include "orbis/internals/kernel/process/process.h"

namespace Libraries::Kernel {

namespace {

// What the game finds behind the kernel's data objects.
u64 g_stack_chk_guard = 0;
const char* g_environment[1] = {nullptr};
const char** g_environ = g_environment;
const char* g_progname = "eboot.bin";

void RegisterObject(Core::Loader::SymbolsResolver* resolver, const char* name, const void* address) {
    const Core::HleTableRow* row = Core::FindHleRow("libkernel", name);
    if (row != nullptr) {
        RegisterHleFunction(resolver, row->nid, row->library, row->module, reinterpret_cast<u64>(address),
                            Core::Loader::SymbolType::Object);
    }
}

} // namespace

std::span<const Core::HleBody> ProcessHleBodies() {
    using Core::HleEntry;
    static const Core::HleBody bodies[] = {
        {"libkernel", "sceKernelIsInSandbox", HleEntry<&sceKernelIsInSandbox>()},
        {"libkernel", "sceKernelGetCompiledSdkVersion", HleEntry<&sceKernelGetCompiledSdkVersion>()},
        {"libkernel", "sceKernelIsNeoMode", HleEntry<&sceKernelIsNeoMode>()},
        {"libkernel", "sceKernelHasNeoMode", HleEntry<&sceKernelHasNeoMode>()},
        {"libkernel", "sceKernelIsDevKit", HleEntry<&sceKernelIsDevkit>()},
        {"libkernel", "sceKernelIsProspero", HleEntry<&sceKernelIsProspero>()},
        {"libkernel", "sceKernelIsCEX", HleEntry<&sceKernelIsCEX>()},
        {"libkernel", "sceKernelGetMainSocId", HleEntry<&sceKernelGetMainSocId>()},
        {"libkernel", "sceKernelGetCpumode", HleEntry<&sceKernelGetCpumode>()},
        {"libkernel", "sceKernelGetCurrentCpu", HleEntry<&sceKernelGetCurrentCpu>()},
        {"libkernel", "sceKernelGetProcParam", HleEntry<&sceKernelGetProcParam>()},
        {"libkernel", "sceKernelLoadStartModule", HleEntry<&sceKernelLoadStartModule>()},
        {"libkernel", "sceKernelDlsym", HleEntry<&sceKernelDlsym>()},
        {"libkernel", "sceKernelGetModuleInfoForUnwind", HleEntry<&sceKernelGetModuleInfoForUnwind>()},
        {"libkernel", "sceKernelGetModuleInfoFromAddr", HleEntry<&sceKernelGetModuleInfoFromAddr>()},
        {"libkernel", "sceKernelGetModuleInfo", HleEntry<&sceKernelGetModuleInfo>()},
        {"libkernel", "sceKernelGetModuleInfo2", HleEntry<&sceKernelGetModuleInfo2>()},
        {"libkernel", "sceKernelGetModuleInfoInternal", HleEntry<&sceKernelGetModuleInfoInternal>()},
        {"libkernel", "sceKernelGetModuleList", HleEntry<&sceKernelGetModuleList>()},
        {"libkernel", "sceKernelGetModuleList2", HleEntry<&sceKernelGetModuleList2>()},
        {"libkernel", "getuid", HleEntry<&posix_getuid>()},
        {"libkernel", "_exit", HleEntry<&exit>()},
        {"libkernel_psmkit", "sceKernelGetModuleInfoFromAddr", HleEntry<&sceKernelGetModuleInfoFromAddr>()},
        {"libkernel_cpumode_platform", "sceKernelIsProspero", HleEntry<&sceKernelIsProspero>()},
        {"libkernel_module_info", "sceKernelGetModuleInfo2", HleEntry<&sceKernelGetModuleInfo2>()},
        {"libkernel_module_info", "sceKernelGetModuleList2", HleEntry<&sceKernelGetModuleList2>()},
    };
    return bodies;
}

std::span<const Core::HleBody> KernelInfoHleBodies() {
    using Core::HleEntry;
    // ioctl's further arguments are variadic: its entry is the body itself, whose own list
    // reads them.
    const u64 ioctl_entry = reinterpret_cast<u64>(&kernel_ioctl);
    static const Core::HleBody bodies[] = {
        {"libkernel", "sceKernelDebugOutText", HleEntry<&sceKernelDebugOutText>()},
        {"libSceCoredump", "sceCoredumpRegisterCoredumpHandler", HleEntry<&sceCoredumpRegisterCoredumpHandler>()},
        {"libSceCoredump", "sceCoredumpUnregisterCoredumpHandler", HleEntry<&sceCoredumpUnregisterCoredumpHandler>()},
        {"libkernel", "sceKernelError", HleEntry<&sceKernelError>()},
        {"libkernel", "sceKernelGetAllowedSdkVersionOnSystem", HleEntry<&sceKernelGetAllowedSdkVersionOnSystem>()},
        {"libkernel", "sceKernelGetSystemSwVersion", HleEntry<&sceKernelGetSystemSwVersion>()},
        {"libkernel", "get_authinfo", HleEntry<&get_authinfo>()},
        {"libkernel", "sceKernelGetAppInfo", HleEntry<&sceKernelGetAppInfo>()},
        {"libkernel", "sceKernelTitleWorkaroundIsEnabled", HleEntry<&sceKernelTitleWorkaroundIsEnabled>()},
        {"libkernel", "sceKernelGetProcessType", HleEntry<&sceKernelGetProcessType>()},
        {"libkernel", "ioctl", ioctl_entry},
        {"libkernel", "_ioctl", ioctl_entry},
        {"libkernel", "sceKernelGetFsSandboxRandomWord", HleEntry<&sceKernelGetFsSandboxRandomWord>()},
        {"libkernel", "_sigprocmask", HleEntry<&sigprocmask_stub>()},
        {"libkernel", "sceKernelUuidCreate", HleEntry<&sceKernelUuidCreate>()},
        {"libkernel", "__stack_chk_fail", HleEntry<&stack_chk_fail>()},
        {"libkernel", "__error", HleEntry<&__Error>()},
        {"libkernel", "getpagesize", HleEntry<&posix_getpagesize>()},
        {"libkernel", "__sys_regmgr_call", HleEntry<&__sys_regmgr_call>()},
        {"libkernel", "sysconf", HleEntry<&posix_sysconf>()},
        {"libkernel", "sceKernelGetGPI", HleEntry<&sceKernelGetGPI>()},
        {"libkernel", "sceKernelSetGPO", HleEntry<&sceKernelSetGPO>()},
        {"libkernel", "getargc", HleEntry<&getargc>()},
        {"libkernel", "getargv", HleEntry<&getargv>()},
        {"libScePosix", "getpagesize", HleEntry<&posix_getpagesize>()},
        {"libScePosix", "sysconf", HleEntry<&posix_sysconf>()},
        {"libkernel_psmkit", "sceKernelGetFsSandboxRandomWord", HleEntry<&sceKernelGetFsSandboxRandomWord>()},
    };
    return bodies;
}

void RegisterProcessDataObjects(Core::Loader::SymbolsResolver* resolver) {
    g_stack_chk_guard = StackGuardWord();
    RegisterObject(resolver, "__stack_chk_guard", &g_stack_chk_guard);
    RegisterObject(resolver, "environ", &g_environ);
    RegisterObject(resolver, "__progname", &g_progname);
}

} // namespace Libraries::Kernel
