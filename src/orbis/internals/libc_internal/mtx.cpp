// The C library's lock word holds the same value as a guest mutex handle: 0 and 1 are static
// initialisers made into a mutex on first use, 2 marks a destroyed lock, anything else is a
// recursive guest mutex.
#include <cstdio>

#include "orbis/internals/kernel/sync/mutex.h"
#include "orbis/internals/libc_internal/libc_internal.h"

namespace Libraries::LibcInternal {

namespace {

using Kernel::PthreadMutex;

// The mutex a lock word names, made from a static initialiser first; null when destroyed.
PthreadMutex* Resolve(u64* lock) {
    if (*lock == Kernel::kMutexDestroyed) {
        return nullptr;
    }
    if (*lock < Kernel::kMutexDestroyed && Kernel::InitStaticMutex(lock) != 0) {
        return nullptr;
    }
    return Kernel::LookupMutex(*lock);
}

} // namespace

s32 internal__Mtxinit(u64* lock, const char* name) {
    char text[32];
    if (name != nullptr) {
        std::snprintf(text, sizeof(text), "SceLibcI_%s", name);
    } else {
        std::snprintf(text, sizeof(text), "SceLibcI");
    }
    Kernel::PthreadMutexAttr attr;
    attr.type = Kernel::kMutexRecursive;
    attr.protocol = 0;
    return Kernel::InitMutex(lock, &attr, text) == 0 ? 0 : 1;
}

s32 internal__Mtxlock(u64* lock) {
    PthreadMutex* m = Resolve(lock);
    if (m == nullptr) {
        return 1;
    }
    const void* caller = Kernel::CallerId();
    if (m->owner.load(std::memory_order_relaxed) != caller && m->protocol == 0 && m->TryFast(caller)) {
        return 0;
    }
    return m->Lock(caller, Kernel::WaitKind::None, nullptr, 0) == 0 ? 0 : 1;
}

s32 internal__Mtxunlock(u64* lock) {
    PthreadMutex* m = Kernel::LookupMutex(*lock);
    return m != nullptr && m->Unlock(Kernel::CallerId()) == 0 ? 0 : 1;
}

s32 internal__Mtxdst(u64* lock) {
    if (*lock < Kernel::kMutexDestroyed) {
        return 0;
    }
    // Destroyed already, held, or waited on: left as it is.
    return Kernel::LookupMutex(*lock) != nullptr && Kernel::posix_pthread_mutex_destroy(lock) == 0 ? 0 : 1;
}

const char* LockNameForTest(u64 lock) {
    const PthreadMutex* m = Kernel::LookupMutex(lock);
    return m != nullptr ? m->name.c_str() : "";
}

} // namespace Libraries::LibcInternal
