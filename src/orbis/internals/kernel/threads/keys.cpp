/*
 * Keeps the process-wide key table and each thread's array of values, which the first set
 * allocates. A value carries the generation its key had when it was stored, and every creation
 * raises that number, so values left from a deleted key no longer match. Only create, delete and
 * the exit pass take the table lock; get and set rely on the atomics. At thread exit
 * RunKeyDestructors hands the remaining values to their destructors and frees the array.
 */
#include "orbis/internals/kernel/threads/keys.h"

#include <cstring>
#include <mutex>
#include <new>

#include "orbis/common/log.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/internals/kernel/threads/pthread.h"

namespace Libraries::Kernel {

namespace {
PthreadKey g_keys[kMaxKeys];
std::mutex g_key_table_lock;
} // namespace

int posix_pthread_key_create(u32* key, void (*destructor)(void*)) {
    if (Core::BadGuestOut(key)) {
        return kEFAULT;
    }
    if (key == nullptr) {
        return kEINVAL;
    }
    std::lock_guard lock(g_key_table_lock);
    for (u32 i = 0; i < kMaxKeys; ++i) {
        PthreadKey& k = g_keys[i];
        // The lowest free slot wins, so a deleted key's number is soon reused.
        if (k.allocated.load() == 0) {
            k.allocated.exchange(1);
            k.destructor = destructor;
            // If slot 5 had generation 1, it now has 2, and a value a thread stored under 1 reads
            // as null.
            k.generation.fetch_add(1);
            *key = i;
            return 0;
        }
    }
    return kEAGAIN;
}

// Runs no destructors and leaves the threads' values in place; they merely stop being readable.
int posix_pthread_key_delete(u32 key) {
    if (key >= kMaxKeys) {
        return kEINVAL;
    }
    std::lock_guard lock(g_key_table_lock);
    if (g_keys[key].allocated.load() == 0) {
        return kEINVAL;
    }
    g_keys[key].allocated.exchange(0);
    return 0;
}

void* posix_pthread_getspecific(u32 key) {
    const Pthread* self = CurrentThread();
    if (key >= kMaxKeys || self == nullptr || self->specific == nullptr) {
        return nullptr;
    }
    const PthreadKey& k = g_keys[key];
    const PthreadKeyValue& v = self->specific[key];
    if (k.allocated.load(std::memory_order_acquire) == 0 || v.generation != k.generation.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return reinterpret_cast<void*>(v.value);
}

int posix_pthread_setspecific(u32 key, const void* value) {
    Pthread* self = CurrentThread();
    if (self == nullptr) {
        return kEINVAL;
    }
    if (self->specific == nullptr) {
        void* array = ::operator new(sizeof(PthreadKeyValue) * kMaxKeys, std::nothrow);
        if (array == nullptr) {
            return kENOMEM;
        }
        // Zero bytes mean no value in any slot, which matches a specific_count of 0.
        self->specific = static_cast<PthreadKeyValue*>(std::memset(array, 0, sizeof(PthreadKeyValue) * kMaxKeys));
    }
    if (key >= kMaxKeys || g_keys[key].allocated.load() == 0) {
        return kEINVAL;
    }
    PthreadKeyValue& v = self->specific[key];
    const u64 next = reinterpret_cast<u64>(value);
    // specific_count is the number of non-null values, stale ones included; only a change between
    // null and non-null moves it.
    if (v.value == 0 && next != 0) {
        ++self->specific_count;
    } else if (v.value != 0 && next == 0) {
        --self->specific_count;
    }
    v.value = next;
    v.generation = g_keys[key].generation.load();
    return 0;
}

void RunKeyDestructors() {
    Pthread* self = CurrentThread();
    if (self == nullptr || self->specific == nullptr) {
        return;
    }
    std::unique_lock lock(g_key_table_lock);
    // Destructors may store new values, so the table is swept again, up to kKeyDestructorRounds
    // times or until none is left.
    for (int round = 0; round < kKeyDestructorRounds && self->specific_count > 0; ++round) {
        for (u32 key = 0; key < kMaxKeys && self->specific_count > 0; ++key) {
            PthreadKeyValue& v = self->specific[key];
            if (v.value == 0) {
                continue;
            }
            const PthreadKey& k = g_keys[key];
            const bool current = k.allocated.load() != 0 && v.generation == k.generation.load();
            void* value = reinterpret_cast<void*>(v.value);
            // A value of a deleted or recreated key is dropped without a destructor call.
            void (*destructor)(void*) = current ? k.destructor : nullptr;
            // Cleared before the call, so the destructor reads null for its own key, and a value
            // it stores there counts as a new one for a later pass.
            v.value = 0;
            --self->specific_count;
            if (destructor != nullptr) {
                // Destructors may use the keys themselves.
                lock.unlock();
                destructor(value);
                lock.lock();
            }
        }
    }
    ::operator delete(static_cast<void*>(self->specific));
    self->specific = nullptr;
    if (self->specific_count > 0) {
        LOG_WARNING(Lib_Kernel, "Thread has exited with leftover thread-specific data");
    }
}

} // namespace Libraries::Kernel
