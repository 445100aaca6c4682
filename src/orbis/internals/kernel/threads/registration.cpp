#include "orbis/internals/kernel/threads/registration.h"

#include "orbis/internals/kernel/threads/keys.h"
#include "orbis/internals/kernel/threads/sched.h"
#include "orbis/internals/kernel/threads/tcb.h"

namespace Libraries::Kernel {

namespace {

// The POSIX name in both libraries, a libkernel-only name, and an sce name over a POSIX body.
#define ZEPH_POSIX(name, f) {"libkernel", #name, Core::HleEntry<&f>()}, {"libScePosix", #name, Core::HleEntry<&f>()}
#define ZEPH_KERNEL(name, f) {"libkernel", #name, Core::HleEntry<&f>()}
#define ZEPH_SCE(name, f) {"libkernel", #name, Core::HleEntry<&OrbisWrapperImpl<&f>::wrap>()}

const Core::HleBody kBodies[] = {
    ZEPH_POSIX(pthread_create, posix_pthread_create),
    ZEPH_POSIX(pthread_create_name_np, posix_pthread_create_name_np),
    ZEPH_POSIX(pthread_exit, posix_pthread_exit),
    ZEPH_POSIX(pthread_join, posix_pthread_join),
    ZEPH_POSIX(pthread_timedjoin_np, posix_pthread_timedjoin_np),
    ZEPH_POSIX(pthread_detach, posix_pthread_detach),
    ZEPH_POSIX(pthread_once, posix_pthread_once),
    ZEPH_POSIX(pthread_cancel, posix_pthread_cancel),
    ZEPH_POSIX(pthread_setcancelstate, posix_pthread_setcancelstate),
    ZEPH_POSIX(pthread_setcanceltype, posix_pthread_setcanceltype),
    ZEPH_POSIX(pthread_testcancel, posix_pthread_testcancel),
    ZEPH_POSIX(pthread_getschedparam, posix_pthread_getschedparam),
    ZEPH_POSIX(pthread_setschedparam, posix_pthread_setschedparam),
    ZEPH_POSIX(sched_get_priority_max, posix_sched_get_priority_max),
    ZEPH_POSIX(sched_get_priority_min, posix_sched_get_priority_min),
    ZEPH_POSIX(pthread_rename_np, posix_pthread_rename_np),
    ZEPH_POSIX(pthread_self, posix_pthread_self),
    ZEPH_POSIX(pthread_equal, posix_pthread_equal),
    ZEPH_POSIX(pthread_yield, posix_pthread_yield),
    ZEPH_POSIX(sched_yield, posix_pthread_yield),
    ZEPH_POSIX(getpid, posix_getpid),
    ZEPH_POSIX(pthread_attr_init, posix_pthread_attr_init),
    ZEPH_POSIX(pthread_attr_destroy, posix_pthread_attr_destroy),
    ZEPH_POSIX(pthread_attr_getdetachstate, posix_pthread_attr_getdetachstate),
    ZEPH_POSIX(pthread_attr_setdetachstate, posix_pthread_attr_setdetachstate),
    ZEPH_POSIX(pthread_attr_getguardsize, posix_pthread_attr_getguardsize),
    ZEPH_POSIX(pthread_attr_setguardsize, posix_pthread_attr_setguardsize),
    ZEPH_POSIX(pthread_attr_getinheritsched, posix_pthread_attr_getinheritsched),
    ZEPH_POSIX(pthread_attr_setinheritsched, posix_pthread_attr_setinheritsched),
    ZEPH_POSIX(pthread_attr_getschedparam, posix_pthread_attr_getschedparam),
    ZEPH_POSIX(pthread_attr_setschedparam, posix_pthread_attr_setschedparam),
    ZEPH_POSIX(pthread_attr_getschedpolicy, posix_pthread_attr_getschedpolicy),
    ZEPH_POSIX(pthread_attr_setschedpolicy, posix_pthread_attr_setschedpolicy),
    ZEPH_POSIX(pthread_attr_getscope, posix_pthread_attr_getscope),
    ZEPH_POSIX(pthread_attr_setscope, posix_pthread_attr_setscope),
    ZEPH_POSIX(pthread_attr_getstack, posix_pthread_attr_getstack),
    ZEPH_POSIX(pthread_attr_setstack, posix_pthread_attr_setstack),
    ZEPH_POSIX(pthread_attr_getstackaddr, posix_pthread_attr_getstackaddr),
    ZEPH_POSIX(pthread_attr_setstackaddr, posix_pthread_attr_setstackaddr),
    ZEPH_POSIX(pthread_attr_getstacksize, posix_pthread_attr_getstacksize),
    ZEPH_POSIX(pthread_attr_setstacksize, posix_pthread_attr_setstacksize),
    ZEPH_POSIX(pthread_attr_setcreatesuspend_np, posix_pthread_attr_setcreatesuspend_np),
    ZEPH_POSIX(pthread_attr_getaffinity_np, posix_pthread_attr_getaffinity_np),
    ZEPH_POSIX(pthread_attr_setaffinity_np, posix_pthread_attr_setaffinity_np),
    ZEPH_POSIX(pthread_attr_get_np, posix_pthread_attr_get_np),
    ZEPH_POSIX(pthread_key_create, posix_pthread_key_create),
    ZEPH_POSIX(pthread_key_delete, posix_pthread_key_delete),
    ZEPH_POSIX(pthread_getspecific, posix_pthread_getspecific),
    ZEPH_POSIX(pthread_setspecific, posix_pthread_setspecific),
    {"libScePosix", "pthread_setprio", Core::HleEntry<&posix_pthread_setprio>()},

    ZEPH_SCE(scePthreadCreate, posix_pthread_create_name_np),
    ZEPH_KERNEL(scePthreadExit, posix_pthread_exit),
    ZEPH_SCE(scePthreadJoin, posix_pthread_join),
    ZEPH_SCE(scePthreadDetach, posix_pthread_detach),
    ZEPH_SCE(scePthreadOnce, posix_pthread_once),
    ZEPH_SCE(scePthreadCancel, posix_pthread_cancel),
    ZEPH_SCE(scePthreadSetcancelstate, posix_pthread_setcancelstate),
    ZEPH_SCE(scePthreadSetcanceltype, posix_pthread_setcanceltype),
    ZEPH_KERNEL(scePthreadTestcancel, posix_pthread_testcancel),
    ZEPH_KERNEL(_sceKernelSetThreadDtors, SetThreadDtorsHook),
    ZEPH_SCE(scePthreadGetschedparam, posix_pthread_getschedparam),
    ZEPH_SCE(scePthreadSetschedparam, posix_pthread_setschedparam),
    ZEPH_SCE(scePthreadSetprio, posix_pthread_setprio),
    ZEPH_KERNEL(scePthreadGetprio, scePthreadGetprio),
    ZEPH_KERNEL(pthread_set_name_np, posix_pthread_rename_np),
    ZEPH_SCE(scePthreadRename, posix_pthread_rename_np),
    ZEPH_KERNEL(pthread_getname_np, posix_pthread_getname_np),
    ZEPH_SCE(scePthreadGetname, posix_pthread_getname_np),
    ZEPH_KERNEL(pthread_getaffinity_np, posix_pthread_getaffinity_np),
    ZEPH_KERNEL(pthread_setaffinity_np, posix_pthread_setaffinity_np),
    ZEPH_KERNEL(scePthreadGetaffinity, scePthreadGetaffinity),
    ZEPH_KERNEL(scePthreadSetaffinity, scePthreadSetaffinity),
    ZEPH_KERNEL(scePthreadSelf, posix_pthread_self),
    ZEPH_KERNEL(scePthreadEqual, posix_pthread_equal),
    ZEPH_KERNEL(pthread_getthreadid_np, posix_pthread_getthreadid_np),
    ZEPH_KERNEL(scePthreadGetthreadid, posix_pthread_getthreadid_np),
    ZEPH_KERNEL(scePthreadYield, posix_pthread_yield),
    ZEPH_SCE(scePthreadAttrInit, posix_pthread_attr_init),
    ZEPH_SCE(scePthreadAttrDestroy, posix_pthread_attr_destroy),
    ZEPH_SCE(scePthreadAttrGetdetachstate, posix_pthread_attr_getdetachstate),
    ZEPH_SCE(scePthreadAttrSetdetachstate, posix_pthread_attr_setdetachstate),
    ZEPH_SCE(scePthreadAttrGetguardsize, posix_pthread_attr_getguardsize),
    ZEPH_SCE(scePthreadAttrSetguardsize, posix_pthread_attr_setguardsize),
    ZEPH_SCE(scePthreadAttrGetinheritsched, posix_pthread_attr_getinheritsched),
    ZEPH_SCE(scePthreadAttrSetinheritsched, posix_pthread_attr_setinheritsched),
    ZEPH_SCE(scePthreadAttrGetschedparam, posix_pthread_attr_getschedparam),
    ZEPH_SCE(scePthreadAttrSetschedparam, posix_pthread_attr_setschedparam),
    ZEPH_SCE(scePthreadAttrGetschedpolicy, posix_pthread_attr_getschedpolicy),
    ZEPH_SCE(scePthreadAttrSetschedpolicy, posix_pthread_attr_setschedpolicy),
    ZEPH_SCE(scePthreadAttrGetscope, posix_pthread_attr_getscope),
    ZEPH_SCE(scePthreadAttrSetscope, posix_pthread_attr_setscope),
    ZEPH_SCE(scePthreadAttrGetstack, posix_pthread_attr_getstack),
    ZEPH_SCE(scePthreadAttrSetstack, posix_pthread_attr_setstack),
    ZEPH_SCE(scePthreadAttrGetstackaddr, posix_pthread_attr_getstackaddr),
    ZEPH_SCE(scePthreadAttrSetstackaddr, posix_pthread_attr_setstackaddr),
    ZEPH_SCE(scePthreadAttrGetstacksize, posix_pthread_attr_getstacksize),
    ZEPH_SCE(scePthreadAttrSetstacksize, posix_pthread_attr_setstacksize),
    ZEPH_SCE(scePthreadAttrSetcreatesuspend, posix_pthread_attr_setcreatesuspend_np),
    ZEPH_KERNEL(scePthreadAttrGetaffinity, scePthreadAttrGetaffinity),
    ZEPH_KERNEL(scePthreadAttrSetaffinity, scePthreadAttrSetaffinity),
    ZEPH_SCE(scePthreadAttrGet, posix_pthread_attr_get_np),
    ZEPH_SCE(scePthreadKeyCreate, posix_pthread_key_create),
    ZEPH_SCE(scePthreadKeyDelete, posix_pthread_key_delete),
    ZEPH_KERNEL(scePthreadGetspecific, posix_pthread_getspecific),
    ZEPH_SCE(scePthreadSetspecific, posix_pthread_setspecific),
    ZEPH_KERNEL(__tls_get_addr, TlsGetAddrBody),
};

#undef ZEPH_POSIX
#undef ZEPH_KERNEL
#undef ZEPH_SCE

} // namespace

std::span<const Core::HleBody> ThreadHleBodies() { return kBodies; }

void RegisterThreads(Core::Loader::SymbolsResolver* resolver) { Core::RegisterHleBodies(resolver, kBodies); }

} // namespace Libraries::Kernel
