// The C library's lock word: 0 and 1 are static initialisers made into a lock object on first
// use, 2 marks a destroyed lock, anything else points at a recursive lock object.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "orbis/internals/libc_internal/lock.h"
#include "orbis/internals/libc_internal/libc_internal.h"

namespace Libraries::LibcInternal {

namespace {

constexpr u64 kDestroyed = 2;

// The identity of the calling thread as an owner: the address of a thread-local byte, unique
// among the threads alive at once.
u64 Self() {
    static thread_local u8 identity;
    return reinterpret_cast<u64>(&identity);
}

// Static initialisers of every lock word become objects under this one lock.
std::mutex g_static_init;

bool IsObject(u64 word) { return word > kDestroyed; }

} // namespace

struct LockObject {
    std::mutex mutex;
    std::condition_variable released;
    std::atomic<u64> owner{0};
    u32 depth = 0;
    bool recursive = true;
    char name[32]{};
};

LockObject* CreateLock(const char* name) {
    auto* lock = new (std::nothrow) LockObject();
    if (lock != nullptr && name != nullptr) {
        std::snprintf(lock->name, sizeof(lock->name), "%s", name);
    }
    return lock;
}

bool LockOwned(u64 word) {
    return IsObject(word) && reinterpret_cast<LockObject*>(word)->owner.load(std::memory_order_acquire) != 0;
}

s32 LockAcquire(LockObject* lock) {
    const u64 self = Self();
    if (lock->owner.load(std::memory_order_acquire) == self) {
        ++lock->depth;
        return 0;
    }
    std::unique_lock guard(lock->mutex);
    lock->released.wait(guard, [&] { return lock->owner.load(std::memory_order_relaxed) == 0; });
    lock->owner.store(self, std::memory_order_release);
    lock->depth = 1;
    return 0;
}

s32 LockRelease(LockObject* lock) {
    if (lock->owner.load(std::memory_order_acquire) != Self()) {
        return 1;
    }
    if (--lock->depth != 0) {
        return 0;
    }
    {
        std::lock_guard guard(lock->mutex);
        lock->owner.store(0, std::memory_order_release);
    }
    lock->released.notify_one();
    return 0;
}

LockObject* ResolveLock(u64* word) {
    u64 value = std::atomic_ref(*word).load(std::memory_order_acquire);
    if (value == kDestroyed) {
        return nullptr;
    }
    if (value < kDestroyed) {
        std::lock_guard guard(g_static_init);
        value = std::atomic_ref(*word).load(std::memory_order_acquire);
        if (value < kDestroyed) {
            LockObject* lock = CreateLock(nullptr);
            if (lock == nullptr) {
                return nullptr;
            }
            value = reinterpret_cast<u64>(lock);
            std::atomic_ref(*word).store(value, std::memory_order_release);
        } else if (value == kDestroyed) {
            return nullptr;
        }
    }
    return reinterpret_cast<LockObject*>(value);
}

bool DestroyLock(u64* word) {
    const u64 value = *word;
    if (!IsObject(value) || LockOwned(value)) {
        return false;
    }
    *word = kDestroyed;
    delete reinterpret_cast<LockObject*>(value);
    return true;
}

s32 internal__Mtxinit(u64* lock, const char* name) {
    char text[32];
    if (name != nullptr) {
        std::snprintf(text, sizeof(text), "SceLibcI_%s", name);
    } else {
        std::snprintf(text, sizeof(text), "SceLibcI");
    }
    LockObject* object = CreateLock(text);
    if (object == nullptr) {
        return 1;
    }
    *lock = reinterpret_cast<u64>(object);
    return 0;
}

s32 internal__Mtxlock(u64* lock) {
    LockObject* object = ResolveLock(lock);
    return object != nullptr ? LockAcquire(object) : 1;
}

s32 internal__Mtxunlock(u64* lock) {
    const u64 value = *lock;
    return IsObject(value) ? LockRelease(reinterpret_cast<LockObject*>(value)) : 1;
}

s32 internal__Mtxdst(u64* lock) {
    const u64 value = *lock;
    if (value < kDestroyed) {
        return 0;
    }
    return DestroyLock(lock) ? 0 : 1;
}

const char* LockName(u64 lock) { return IsObject(lock) ? reinterpret_cast<LockObject*>(lock)->name : ""; }

} // namespace Libraries::LibcInternal
