// The kernel registration against the platform's list of kernel names: every (library, name)
// pair once, under the NID computed from the name, nothing else; second libraries share the
// libkernel entry's address.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orbis/common/log.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "support/registered_entry.h"

namespace {

// Keeps a list of kernel names by library and holds the outcome of RegisterKernelLibrary against
// it. The first test goes both ways, from the resolver's entries to the list and from the list
// back to the entries, so an extra entry and an absent one both fail. The other tests look up
// single addresses by name, to compare them between libraries or to read the data behind them. A
// name added to or dropped from the registration needs the same change in kFamilies, in the
// per-library counts and in the total.
struct Family {
    // Part of an entry's identity: open under libkernel and open under libScePosix are two
    // entries, even though they lead to one address.
    const char* library;
    const char* family;
    // Plain names, from which the NIDs are computed. A name may stand only once per library,
    // whatever the family, because all the families of a library go into one map.
    std::vector<const char*> names;
};

// The platform's kernel names per library and family.
const std::vector<Family> kFamilies = {
    // libkernel: 429 names
    {"libkernel", "file calls", {
        "_open", "open", "sceKernelOpen", "_close", "close", "sceKernelClose", "_write", "write", "sceKernelWrite",
        "_readv", "_writev", "sceKernelWritev", "lseek", "sceKernelLseek", "_read", "read", "sceKernelRead", "mkdir",
        "sceKernelMkdir", "rmdir", "sceKernelRmdir", "stat", "sceKernelStat", "sceKernelCheckReachability", "fstat",
        "sceKernelFstat", "ftruncate", "sceKernelFtruncate", "rename", "sceKernelRename", "sceKernelPreadv", "pread",
        "sceKernelPread", "fsync", "sceKernelFsync", "sceKernelGetdents", "_getdirentries", "getdents",
        "sceKernelGetdirentries", "pwrite", "pwritev", "sceKernelPwrite", "sceKernelPwritev", "unlink",
        "sceKernelUnlink", "select",
    }},
    {"libkernel", "time calls", {
        "_nanosleep", "nanosleep", "usleep", "sleep", "clock_gettime", "clock_getres", "gettimeofday",
        "sceKernelSettimeofday", "sceKernelGetProcessTime", "sceKernelGetProcessTimeCounter",
        "sceKernelGetProcessTimeCounterFrequency", "sceKernelReadTsc", "sceKernelGetTscFrequency",
        "sceKernelNanosleep", "sceKernelUsleep", "sceKernelSleep", "sceKernelClockGettime", "sceKernelClockGetres",
        "sceKernelGettimeofday", "sceKernelGettimezone", "sceKernelConvertLocaltimeToUtc",
        "sceKernelConvertUtcToLocaltime",
    }},
    {"libkernel", "memory calls", {
        "sceKernelEnableDmemAliasing", "sceKernelAllocateDirectMemory", "sceKernelAllocateMainDirectMemory",
        "sceKernelAvailableDirectMemorySize", "sceKernelCheckedReleaseDirectMemory", "sceKernelVirtualQuery",
        "sceKernelReserveVirtualRange", "sceKernelGetDirectMemoryType", "sceKernelGetDirectMemorySize",
        "sceKernelIsStack", "sceKernelIsAddressSanitizerEnabled", "sceKernelMapNamedDirectMemory",
        "sceKernelMapDirectMemory", "sceKernelMapDirectMemory2", "sceKernelQueryMemoryProtection",
        "sceKernelDirectMemoryQuery", "sceKernelReleaseDirectMemory", "sceKernelMmap", "sceKernelMunmap",
        "sceKernelMapNamedFlexibleMemory", "sceKernelMapNamedSystemFlexibleMemory",
        "sceKernelAvailableFlexibleMemorySize", "sceKernelMapFlexibleMemory", "_sceKernelRtldSetApplicationHeapAPI",
        "sceKernelBatchMap", "sceKernelBatchMap2", "sceKernelSetVirtualRangeName", "sceKernelClearVirtualRangeName",
        "sceKernelConfiguredFlexibleMemorySize", "sceKernelMprotect", "mprotect", "sceKernelMtypeprotect",
        "sceKernelMemoryPoolExpand", "sceKernelMemoryPoolReserve", "sceKernelMemoryPoolCommit",
        "sceKernelMemoryPoolDecommit", "sceKernelMemoryPoolBatch", "sceKernelMemoryPoolGetBlockStats", "mmap",
        "munmap", "sceKernelMlock", "mlock", "sceKernelMunlock", "munlock", "sceKernelReleaseFlexibleMemory",
        "msync", "sceKernelSetPrtAperture", "sceKernelGetPrtAperture",
    }},
    {"libkernel", "event-queue calls", {
        "sceKernelCreateEqueue", "sceKernelDeleteEqueue", "sceKernelWaitEqueue", "sceKernelGetEventUserData",
        "sceKernelAddUserEvent", "sceKernelAddUserEventEdge", "sceKernelAddHRTimerEvent",
        "sceKernelDeleteHRTimerEvent", "sceKernelAddTimerEvent", "sceKernelDeleteTimerEvent",
        "sceKernelTriggerUserEvent", "sceKernelDeleteUserEvent", "sceKernelGetEventId", "sceKernelGetEventFilter",
        "sceKernelGetEventData",
    }},
    {"libkernel", "process and module calls", {
        "sceKernelIsInSandbox", "sceKernelGetCompiledSdkVersion", "sceKernelIsNeoMode", "sceKernelHasNeoMode",
        "sceKernelIsDevKit", "sceKernelIsProspero", "sceKernelIsCEX", "sceKernelGetMainSocId", "sceKernelGetCpumode",
        "sceKernelGetCurrentCpu", "sceKernelGetProcParam", "sceKernelLoadStartModule", "sceKernelDlsym",
        "sceKernelGetModuleInfoForUnwind", "sceKernelGetModuleInfoFromAddr", "sceKernelGetModuleInfo",
        "sceKernelGetModuleInfo2", "sceKernelGetModuleInfoInternal", "sceKernelGetModuleList",
        "sceKernelGetModuleList2", "getuid", "_exit",
    }},
    {"libkernel", "data objects", {
        "_sigintr", "__stack_chk_guard", "environ", "__progname",
    }},
    {"libkernel", "exception and signal calls", {
        "sceKernelDebugRaiseException", "sceKernelDebugRaiseExceptionOnReleaseMode",
        "sceKernelInstallExceptionHandler", "sceKernelRemoveExceptionHandler", "sigaction", "signal", "sigemptyset",
        "sigfillset", "sigaddset", "sigdelset", "sigismember", "sigprocmask", "pthread_kill", "sigaltstack",
        "pthread_sigmask", "sigsuspend", "sigwait", "sigpending", "raise",
    }},
    {"libkernel", "kernel information and miscellaneous calls", {
        "sceKernelDebugOutText", "sceKernelError", "sceKernelGetAllowedSdkVersionOnSystem",
        "sceKernelGetSystemSwVersion", "get_authinfo", "sceKernelGetAppInfo", "sceKernelTitleWorkaroundIsEnabled",
        "sceKernelGetProcessType", "ioctl", "_ioctl", "sceKernelGetFsSandboxRandomWord", "_sigprocmask",
        "sceKernelUuidCreate", "__stack_chk_fail", "__error", "getpagesize", "__sys_regmgr_call", "sysconf",
        "sceKernelGetGPI", "sceKernelSetGPO", "getargc", "getargv",
    }},
    {"libkernel", "mutex calls", {
        "pthread_mutex_init", "pthread_mutex_isowned_np", "pthread_mutex_lock", "pthread_mutex_timedlock",
        "pthread_mutex_trylock", "pthread_mutex_unlock", "pthread_mutex_getspinloops_np",
        "pthread_mutex_getyieldloops_np", "pthread_mutex_setspinloops_np", "pthread_mutex_setyieldloops_np",
        "pthread_mutex_destroy", "pthread_mutexattr_init", "pthread_mutexattr_getkind_np",
        "pthread_mutexattr_getprioceiling", "pthread_mutexattr_getprotocol", "pthread_mutexattr_getpshared",
        "pthread_mutexattr_gettype", "pthread_mutexattr_setkind_np", "pthread_mutexattr_setprioceiling",
        "pthread_mutexattr_setprotocol", "pthread_mutexattr_setpshared", "pthread_mutexattr_settype",
        "pthread_mutexattr_destroy", "scePthreadMutexInit", "scePthreadMutexInitForInternalLibc",
        "scePthreadMutexIsowned", "scePthreadMutexLock", "scePthreadMutexTimedlock", "scePthreadMutexTrylock",
        "scePthreadMutexUnlock", "scePthreadMutexGetspinloops", "scePthreadMutexGetyieldloops",
        "scePthreadMutexSetspinloops", "scePthreadMutexSetyieldloops", "scePthreadMutexDestroy",
        "scePthreadMutexattrInitForInternalLibc", "scePthreadMutexattrInit", "scePthreadMutexattrGetkind",
        "scePthreadMutexattrGetprioceiling", "scePthreadMutexattrGetprotocol", "scePthreadMutexattrGetpshared",
        "scePthreadMutexattrGettype", "scePthreadMutexattrSetkind", "scePthreadMutexattrSetprioceiling",
        "scePthreadMutexattrSetprotocol", "scePthreadMutexattrSetpshared", "scePthreadMutexattrSettype",
        "scePthreadMutexattrDestroy",
    }},
    {"libkernel", "condition-variable calls", {
        "pthread_condattr_init", "pthread_condattr_setpshared", "pthread_condattr_setclock",
        "pthread_condattr_getpshared", "pthread_condattr_getclock", "pthread_condattr_destroy", "pthread_cond_init",
        "pthread_cond_reltimedwait_np", "pthread_cond_timedwait", "pthread_cond_wait", "pthread_cond_signal",
        "pthread_cond_signalto_np", "pthread_cond_broadcast", "pthread_cond_destroy", "scePthreadCondattrInit",
        "scePthreadCondattrSetpshared", "scePthreadCondattrSetclock", "scePthreadCondattrGetpshared",
        "scePthreadCondattrGetclock", "scePthreadCondattrDestroy", "scePthreadCondInit", "scePthreadCondTimedwait",
        "scePthreadCondWait", "scePthreadCondSignal", "scePthreadCondSignalto", "scePthreadCondBroadcast",
        "scePthreadCondDestroy",
    }},
    {"libkernel", "read-write lock calls", {
        "pthread_rwlock_destroy", "pthread_rwlock_init", "pthread_rwlock_rdlock", "pthread_rwlock_timedrdlock",
        "pthread_rwlock_timedwrlock", "pthread_rwlock_tryrdlock", "pthread_rwlock_trywrlock",
        "pthread_rwlock_unlock", "pthread_rwlock_wrlock", "pthread_rwlockattr_destroy",
        "pthread_rwlockattr_getpshared", "pthread_rwlockattr_gettype_np", "pthread_rwlockattr_init",
        "pthread_rwlockattr_setpshared", "pthread_rwlockattr_settype_np", "pthread_rwlock_reltimedrdlock_np",
        "pthread_rwlock_reltimedwrlock_np", "scePthreadRwlockattrDestroy", "scePthreadRwlockattrGetpshared",
        "scePthreadRwlockattrGettype", "scePthreadRwlockattrInit", "scePthreadRwlockattrSetpshared",
        "scePthreadRwlockattrSettype", "scePthreadRwlockDestroy", "scePthreadRwlockInit", "scePthreadRwlockRdlock",
        "scePthreadRwlockTimedrdlock", "scePthreadRwlockTimedwrlock", "scePthreadRwlockTryrdlock",
        "scePthreadRwlockTrywrlock", "scePthreadRwlockUnlock", "scePthreadRwlockWrlock",
    }},
    {"libkernel", "semaphore calls", {
        "sceKernelCreateSema", "sceKernelWaitSema", "sceKernelSignalSema", "sceKernelPollSema",
        "sceKernelCancelSema", "sceKernelDeleteSema", "sem_init", "sem_destroy", "sem_wait", "sem_trywait",
        "sem_timedwait", "sem_reltimedwait_np", "sem_post", "sem_getvalue", "scePthreadSemInit",
        "scePthreadSemDestroy", "scePthreadSemWait", "scePthreadSemTrywait", "scePthreadSemTimedwait",
        "scePthreadSemPost", "scePthreadSemGetvalue",
    }},
    {"libkernel", "thread-specific key calls", {
        "pthread_key_create", "pthread_getspecific", "pthread_setspecific", "scePthreadKeyCreate",
        "scePthreadKeyDelete", "scePthreadGetspecific", "scePthreadSetspecific",
    }},
    {"libkernel", "thread attribute calls", {
        "pthread_attr_init", "pthread_attr_get_np", "pthread_attr_getaffinity_np", "pthread_attr_getdetachstate",
        "pthread_attr_getguardsize", "pthread_attr_getinheritsched", "pthread_attr_getschedparam",
        "pthread_attr_getschedpolicy", "pthread_attr_getscope", "pthread_attr_getstack", "pthread_attr_getstackaddr",
        "pthread_attr_getstacksize", "pthread_attr_setaffinity_np", "pthread_attr_setcreatesuspend_np",
        "pthread_attr_setdetachstate", "pthread_attr_setguardsize", "pthread_attr_setinheritsched",
        "pthread_attr_setschedparam", "pthread_attr_setschedpolicy", "pthread_attr_setscope",
        "pthread_attr_setstack", "pthread_attr_setstackaddr", "pthread_attr_setstacksize", "pthread_attr_destroy",
        "scePthreadAttrInit", "scePthreadAttrGet", "scePthreadAttrGetaffinity", "scePthreadAttrGetdetachstate",
        "scePthreadAttrGetguardsize", "scePthreadAttrGetinheritsched", "scePthreadAttrGetschedparam",
        "scePthreadAttrGetschedpolicy", "scePthreadAttrGetscope", "scePthreadAttrGetstack",
        "scePthreadAttrGetstackaddr", "scePthreadAttrGetstacksize", "scePthreadAttrSetaffinity",
        "scePthreadAttrSetcreatesuspend", "scePthreadAttrSetdetachstate", "scePthreadAttrSetguardsize",
        "scePthreadAttrSetinheritsched", "scePthreadAttrSetschedparam", "scePthreadAttrSetschedpolicy",
        "scePthreadAttrSetscope", "scePthreadAttrSetstack", "scePthreadAttrSetstackaddr",
        "scePthreadAttrSetstacksize", "scePthreadAttrDestroy",
    }},
    {"libkernel", "thread calls", {
        "pthread_once", "pthread_self", "pthread_create", "pthread_create_name_np", "pthread_cancel",
        "pthread_setcancelstate", "pthread_setcanceltype", "pthread_testcancel", "sched_get_priority_max",
        "sched_get_priority_min", "pthread_setschedparam", "pthread_rename_np", "pthread_detach", "pthread_equal",
        "pthread_join", "pthread_exit", "pthread_timedjoin_np", "pthread_getaffinity_np", "pthread_setaffinity_np",
        "pthread_getthreadid_np", "pthread_getschedparam", "scePthreadOnce", "scePthreadRename", "scePthreadCreate",
        "scePthreadDetach", "scePthreadJoin", "scePthreadGetschedparam", "scePthreadSetschedparam",
        "scePthreadGetname", "pthread_getname_np", "scePthreadExit", "scePthreadSelf", "scePthreadCancel",
        "scePthreadSetcancelstate", "scePthreadSetcanceltype", "scePthreadTestcancel", "pthread_set_name_np",
        "scePthreadEqual", "scePthreadYield", "scePthreadGetthreadid", "scePthreadGetprio", "scePthreadSetprio",
        "_sceKernelSetThreadDtors", "sched_yield", "getpid", "scePthreadGetaffinity", "scePthreadSetaffinity",
    }},
    {"libkernel", "thread-local storage", {
        "__tls_get_addr",
    }},
    // libScePosix: 160 names
    {"libScePosix", "file calls", {
        "open", "close", "write", "lseek", "read", "mkdir", "rmdir", "stat", "fstat", "ftruncate", "rename", "pread",
        "fsync", "pwrite", "pwritev", "select",
    }},
    {"libScePosix", "time calls", {
        "_nanosleep", "nanosleep", "usleep", "sleep", "clock_gettime", "clock_getres", "gettimeofday",
        "settimeofday", "clock_settime",
    }},
    {"libScePosix", "memory calls", {
        "mprotect", "mmap", "munmap", "mlock", "munlock", "msync",
    }},
    {"libScePosix", "event-queue calls", {
        "kqueue", "kevent",
    }},
    {"libScePosix", "exception and signal calls", {
        "sigaction", "signal", "sigemptyset", "sigfillset", "sigaddset", "sigdelset", "sigismember", "sigprocmask",
        "pthread_kill", "sigaltstack", "pthread_sigmask", "sigpending", "raise",
    }},
    {"libScePosix", "kernel information and miscellaneous calls", {
        "getpagesize", "sysconf",
    }},
    {"libScePosix", "mutex calls", {
        "pthread_mutex_init", "pthread_mutex_isowned_np", "pthread_mutex_lock", "pthread_mutex_timedlock",
        "pthread_mutex_trylock", "pthread_mutex_unlock", "pthread_mutex_getspinloops_np",
        "pthread_mutex_getyieldloops_np", "pthread_mutex_setspinloops_np", "pthread_mutex_setyieldloops_np",
        "pthread_mutex_destroy", "pthread_mutexattr_init", "pthread_mutexattr_getkind_np",
        "pthread_mutexattr_getprioceiling", "pthread_mutexattr_getprotocol", "pthread_mutexattr_getpshared",
        "pthread_mutexattr_gettype", "pthread_mutexattr_setkind_np", "pthread_mutexattr_setprioceiling",
        "pthread_mutexattr_setprotocol", "pthread_mutexattr_setpshared", "pthread_mutexattr_settype",
        "pthread_mutexattr_destroy",
    }},
    {"libScePosix", "condition-variable calls", {
        "pthread_condattr_init", "pthread_condattr_setpshared", "pthread_condattr_setclock",
        "pthread_condattr_getpshared", "pthread_condattr_getclock", "pthread_condattr_destroy", "pthread_cond_init",
        "pthread_cond_reltimedwait_np", "pthread_cond_timedwait", "pthread_cond_wait", "pthread_cond_signal",
        "pthread_cond_signalto_np", "pthread_cond_broadcast", "pthread_cond_destroy",
    }},
    {"libScePosix", "read-write lock calls", {
        "pthread_rwlock_destroy", "pthread_rwlock_init", "pthread_rwlock_rdlock", "pthread_rwlock_timedrdlock",
        "pthread_rwlock_timedwrlock", "pthread_rwlock_tryrdlock", "pthread_rwlock_trywrlock",
        "pthread_rwlock_unlock", "pthread_rwlock_wrlock", "pthread_rwlockattr_destroy",
        "pthread_rwlockattr_getpshared", "pthread_rwlockattr_gettype_np", "pthread_rwlockattr_init",
        "pthread_rwlockattr_setpshared", "pthread_rwlockattr_settype_np", "pthread_rwlock_reltimedrdlock_np",
        "pthread_rwlock_reltimedwrlock_np",
    }},
    {"libScePosix", "semaphore calls", {
        "sem_init", "sem_destroy", "sem_wait", "sem_trywait", "sem_timedwait", "sem_reltimedwait_np", "sem_post",
        "sem_getvalue",
    }},
    {"libScePosix", "thread-specific key calls", {
        "pthread_key_create", "pthread_key_delete", "pthread_getspecific", "pthread_setspecific",
    }},
    {"libScePosix", "thread attribute calls", {
        "pthread_attr_init", "pthread_attr_get_np", "pthread_attr_getaffinity_np", "pthread_attr_getdetachstate",
        "pthread_attr_getguardsize", "pthread_attr_getinheritsched", "pthread_attr_getschedparam",
        "pthread_attr_getschedpolicy", "pthread_attr_getscope", "pthread_attr_getstack", "pthread_attr_getstackaddr",
        "pthread_attr_getstacksize", "pthread_attr_setaffinity_np", "pthread_attr_setcreatesuspend_np",
        "pthread_attr_setdetachstate", "pthread_attr_setguardsize", "pthread_attr_setinheritsched",
        "pthread_attr_setschedparam", "pthread_attr_setschedpolicy", "pthread_attr_setscope",
        "pthread_attr_setstack", "pthread_attr_setstackaddr", "pthread_attr_setstacksize", "pthread_attr_destroy",
    }},
    {"libScePosix", "thread calls", {
        "pthread_once", "pthread_equal", "sched_get_priority_max", "sched_get_priority_min", "pthread_self",
        "pthread_yield", "pthread_detach", "pthread_exit", "pthread_join", "pthread_timedjoin_np", "pthread_create",
        "pthread_create_name_np", "pthread_cancel", "pthread_setcancelstate", "pthread_setcanceltype",
        "pthread_testcancel", "pthread_setprio", "pthread_rename_np", "pthread_getschedparam",
        "pthread_setschedparam", "sched_yield", "getpid",
    }},
    // libkernel_psmkit: 13 names
    {"libkernel_psmkit", "file calls", {
        "access",
    }},
    {"libkernel_psmkit", "process and module calls", {
        "sceKernelGetModuleInfoFromAddr",
    }},
    {"libkernel_psmkit", "exception and signal calls", {
        "sigaction", "signal", "sigemptyset", "sigfillset", "sigaddset", "sigdelset", "sigismember", "sigprocmask",
        "pthread_kill", "sigaltstack",
    }},
    {"libkernel_psmkit", "kernel information and miscellaneous calls", {
        "sceKernelGetFsSandboxRandomWord",
    }},
    // libkernel_dmem_aliasing2: 1 names
    {"libkernel_dmem_aliasing2", "memory calls", {
        "sceKernelEnableDmemAliasing",
    }},
    // libkernel_avlfmem: 1 names
    {"libkernel_avlfmem", "memory calls", {
        "sceKernelAvailableFlexibleMemorySize",
    }},
    // libkernel_cpumode_platform: 1 names
    {"libkernel_cpumode_platform", "process and module calls", {
        "sceKernelIsProspero",
    }},
    // libkernel_module_info: 2 names
    {"libkernel_module_info", "process and module calls", {
        "sceKernelGetModuleInfo2", "sceKernelGetModuleList2",
    }},
    // libkernel_unity: 3 names
    {"libkernel_unity", "exception and signal calls", {
        "sceKernelRaiseException", "sceKernelInstallExceptionHandler", "sceKernelRemoveExceptionHandler",
    }},
    // libSceCoredump: 2 names
    {"libSceCoredump", "kernel information and miscellaneous calls", {
        "sceCoredumpRegisterCoredumpHandler", "sceCoredumpUnregisterCoredumpHandler",
    }},
};

// Names whose address is that of a variable, not of code. The exact-set test expects the Object
// type for these and Function for the rest, so a new data object belongs both here and in
// kFamilies. The lookup goes by name alone, which works because these four names appear under no
// library but libkernel.
const std::set<std::string> kDataObjects = {"_sigintr", "__stack_chk_guard", "environ", "__progname"};

// Gives each test a complete registration. GoogleTest builds a new fixture object for each test,
// so the resolver starts empty and entries from an earlier test cannot be counted twice; the
// tables and the memory manager outlive the object and have to be reset by hand.
class KernelRegistration : public ::testing::Test {
protected:
    // Everything is in place before the registration call at the end, which takes values from this
    // state.
    void SetUp() override {
        Common::Log::ResetForTest(0);
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        // Replaces the process-wide memory manager with one for this test; the pointer is kept
        // only to set up its regions.
        mm = Core::MemoryManager::CreateInstanceForTest(Core::MemoryConfig{});
        mm->SetupMemoryRegions(0x20000000, true, true);
        // Must be filled before RegisterKernelLibrary, because registration keeps the compiled SDK
        // version for the memory calls. A value set afterwards would not be the one they were
        // given.
        ElfInfo& info = ElfInfo::Create();
        info.filled = true;
        info.compiled_sdk_ver = 0x5000000;
        Libraries::Kernel::RegisterKernelLibrary(&resolver);
    }
    // Undoes SetUp in reverse order: first the memory manager, then the handle table, then the
    // mount table. The last two are created anew, not removed, so the next test in this process
    // finds empty tables.
    void TearDown() override {
        Core::MemoryManager::DestroyInstanceForTest();
        Core::FileSys::CreateHandleTableForTest();
        Core::FileSys::CreateMountTableForTest();
    }

    // Looks a name up as a guest import would be, by name, library and module. The module is
    // libkernel for all the libraries here, including libSceCoredump, since that is the module
    // each entry is registered under. The tests rely on 0 coming back for a pair that has no
    // entry.
    u64 Address(const char* name, const char* library) const {
        return TestSupport::RegisteredAddress(resolver, name, library, "libkernel");
    }

    // Belongs to the fixture and is filled only by SetUp, so its size is exactly what one
    // registration entered.
    Core::Loader::SymbolsResolver resolver;
    // Not owned: TearDown destroys the instance through the class, and the pointer must not be
    // used after that.
    Core::MemoryManager* mm = nullptr;
};

// Proves the two sets equal in steps: build the expected keys, check the list against its own
// counts, match each registered entry with a key, then check that each key was met exactly once.
// The expectations do not stop the test, so one run reports all the differences.
TEST_F(KernelRegistration, EntersExactlyThePlatformsKernelNames) {
    // (library, NID) -> name, from the names alone.
    std::map<std::pair<std::string, std::string>, std::string> expected;
    // Counted apart from the map, because a repeated name would be lost in the map but still shows
    // up here.
    std::map<std::string, std::size_t> per_library;
    for (const Family& f : kFamilies) {
        for (const char* name : f.names) {
            // emplace leaves the map alone and reports false when the key is already there. That
            // catches a name listed twice in one library, even in two families, and also two
            // different names that came out with the same NID.
            const bool fresh = expected.emplace(std::pair{f.library, Core::Loader::ComputeNid(name)}, name).second;
            EXPECT_TRUE(fresh) << f.library << " " << name;
            ++per_library[f.library];
        }
    }
    // The totals are written out a second time so that a name lost from the list by accident is
    // noticed even if the registration lost it too. They add up to the size checked at the end:
    // 429 + 160 + 13 + 1 + 1 + 1 + 2 + 3 + 2 = 612.
    const std::map<std::string, std::size_t> counts = {
        {"libkernel", 429},       {"libScePosix", 160},           {"libkernel_psmkit", 13},
        {"libkernel_dmem_aliasing2", 1}, {"libkernel_avlfmem", 1}, {"libkernel_cpumode_platform", 1},
        {"libkernel_module_info", 2},    {"libkernel_unity", 3},    {"libSceCoredump", 2},
    };
    // Compares whole maps, so a library that is in the list but not in the counts fails as well,
    // as does one with a different number of names.
    EXPECT_EQ(per_library, counts);

    // How many entries carry each key. It is a count and not a set, because a pair registered
    // twice must fail too.
    std::map<std::pair<std::string, std::string>, int> seen;
    for (const Core::Loader::SymbolEntry& e : resolver.Entries()) {
        const auto key = std::pair{e.library, e.nid};
        // Counted before the lookup, so unknown entries are counted as well; they are reported
        // below and do not disturb the later check, which only asks for expected keys.
        ++seen[key];
        const auto it = expected.find(key);
        if (it == expected.end()) {
            // The entry can be named only by its NID here: the plain name cannot be worked back
            // from it, and the entry's own name field is expected to be empty.
            ADD_FAILURE() << "not a kernel name: " << e.nid << " in " << e.library;
            // Without an expected name there is nothing to compare the other fields with, and the
            // iterator must not be dereferenced.
            continue;
        }
        // From here on the messages use the name found in the list, which is the readable side of
        // the NID.
        EXPECT_EQ(e.module, "libkernel") << it->second;
        EXPECT_EQ(e.library_version, 1) << it->second;
        // Entries are identified by NID alone; the plain name is not stored with them.
        EXPECT_TRUE(e.name.empty()) << it->second;
        // Chosen by name: environ gives Object, while open gives Function.
        const auto type = kDataObjects.contains(it->second) ? Core::Loader::SymbolType::Object
                                                             : Core::Loader::SymbolType::Function;
        EXPECT_EQ(e.type, type) << it->second;
        // An entry at address 0 would look the same as an absent one to the address checks in the
        // other tests.
        EXPECT_NE(e.address, 0u) << it->second;
    }
    for (const auto& [key, name] : expected) {
        // For a key that was never registered, the map creates a count of 0 on this access, so an
        // absent name fails here with its own name in the message. A count of 2 or more means a
        // double registration.
        EXPECT_EQ(seen[key], 1) << name << " in " << key.first;
    }
    // The resolver's own size must agree with the sum of the per-library counts.
    EXPECT_EQ(resolver.Size(), 612u);
}

// Checks that the smaller libraries do not bring bodies of their own for names libkernel has. For
// example, sigaction under libkernel_psmkit must have the same address as sigaction under
// libkernel.
TEST_F(KernelRegistration, SecondLibrariesShareTheKernelEntry) {
    for (const Family& f : kFamilies) {
        // libkernel would only be compared with itself. libScePosix is left out because several of
        // its names, such as kqueue, settimeofday and pthread_yield, are not in libkernel, so the
        // rule of equal addresses does not hold for the whole library; a few shared names are
        // checked after the loop.
        if (std::strcmp(f.library, "libkernel") == 0 || std::strcmp(f.library, "libScePosix") == 0) {
            continue;
        }
        for (const char* name : f.names) {
            const u64 own = Address(name, f.library);
            // Looked up for all names, also those that should be absent, because absence is itself
            // one of the two outcomes checked below.
            const u64 kernel = Address(name, "libkernel");
            // Names found only in the second library have no libkernel twin.
            const bool only_here = std::string_view(name) == "access" || std::string_view(name) == "sceKernelRaiseException" ||
                                   std::strcmp(f.library, "libSceCoredump") == 0;
            // The exceptions are two single names and one whole library. A new name that exists
            // only in a second library has to be added to this condition, or the comparison below
            // fails with a libkernel address of 0.
            if (only_here) {
                EXPECT_EQ(kernel, 0u) << name;
            } else {
                // Equal addresses mean one shared entry. That the address is not 0 is covered by
                // the exact-set test.
                EXPECT_EQ(own, kernel) << name << " in " << f.library;
            }
        }
    }
    // POSIX names in both libraries share one body.
    for (const char* name : {"open", "pthread_mutex_lock", "clock_gettime", "mmap", "sigaction", "sysconf"}) {
        // A sample with one name each from the file, mutex, time, memory, signal and miscellaneous
        // families.
        EXPECT_EQ(Address(name, "libScePosix"), Address(name, "libkernel")) << name;
    }
    // Two names within one library can share a body as well: the variant for the internal libc is
    // the ordinary attribute initialiser.
    EXPECT_EQ(Address("scePthreadMutexattrInitForInternalLibc", "libkernel"), Address("scePthreadMutexattrInit", "libkernel"));
    // The next four checks pin down names that belong to one library only. This one exists in the
    // POSIX library, while libkernel offers the deletion under scePthreadKeyDelete instead.
    EXPECT_NE(Address("pthread_key_delete", "libScePosix"), 0u);
    EXPECT_EQ(Address("pthread_key_delete", "libkernel"), 0u);
    // access is registered under libkernel_psmkit alone, although it has a POSIX name and might be
    // looked for in libScePosix.
    EXPECT_NE(Address("access", "libkernel_psmkit"), 0u);
    EXPECT_EQ(Address("access", "libScePosix"), 0u);
}

// For a data object the registered address is that of the variable itself, so each cast below has
// one pointer level more than the variable's own type. The null checks are assertions that end the
// test, because the next line reads through the pointer.
TEST_F(KernelRegistration, DataObjects) {
    const auto* environ = reinterpret_cast<const char* const* const*>(Address("environ", "libkernel"));
    ASSERT_NE(environ, nullptr);
    // environ is a variable that points to an array of strings. One dereference gives the array,
    // and a null first element means the guest starts with an empty environment.
    EXPECT_EQ((*environ)[0], nullptr);
    // One level less than environ: the variable points straight to a string.
    const auto* progname = reinterpret_cast<const char* const*>(Address("__progname", "libkernel"));
    ASSERT_NE(progname, nullptr);
    EXPECT_STREQ(*progname, "eboot.bin");
    // Code built with stack protection copies this word into its frame on entry and compares it on
    // return, so the entry has to lead to a readable word. The test asks only that it is not zero
    // and fixes no value.
    const auto* guard = reinterpret_cast<const u64*>(Address("__stack_chk_guard", "libkernel"));
    ASSERT_NE(guard, nullptr);
    EXPECT_NE(*guard, 0u);
    // Only its presence is checked; what it holds is not read.
    EXPECT_NE(Address("_sigintr", "libkernel"), 0u);
}

} // namespace
