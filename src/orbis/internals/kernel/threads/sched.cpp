/*
 * Reads and changes a guest thread's scheduling parameters, name and affinity mask. The calls that
 * touch another thread's state check the guest's pointers first, then pass a small function to
 * WithThread, which finds the thread and runs it under that thread's lock. Priority, policy and
 * mask are only recorded in the thread's attributes here, while a new name also goes to the host
 * thread and the stack's memory range. The sce variants wrap the posix ones and translate their
 * error numbers.
 */
#include "orbis/internals/kernel/threads/sched.h"

#include <algorithm>
#include <cstring>
#include <sched.h>

#include "orbis/common/errno.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/memory_manager.h"

namespace Libraries::Kernel {

namespace {

// Runs `work` under the thread's lock: the current thread directly, another one after a lookup
// that excludes dead threads. With `referenced` the lock is dropped between lookup and work and a
// reference keeps the object out of reclamation meanwhile.
template <typename F>
int WithThread(Pthread* thread, bool referenced, F work) {
    Pthread* self = CurrentThread();
    // The null test matters on host threads without a guest thread, where a null argument would
    // otherwise match. The lock is not recursive, so work must not take it again.
    if (thread == self && self != nullptr) {
        std::lock_guard lock(*self->lock);
        return work(self);
    }
    ThreadState& state = GetThreadState();
    // Success leaves the thread's lock held; every lookup failure, null included, is reported as
    // kESRCH.
    if (state.FindThread(self, thread, false) != 0) {
        return kESRCH;
    }
    if (!referenced) {
        const int r = work(thread);
        thread->lock->unlock();
        return r;
    }
    // The count is raised while the lookup's lock is still held, leaving no moment when the object
    // could be reclaimed. The thread may still die before the lock is retaken, so work that cares
    // has to test its state.
    ++thread->ref_count;
    thread->lock->unlock();
    thread->lock->lock();
    const int r = work(thread);
    --thread->ref_count;
    // Releases the lock, so no unlock follows, and reclaims a detached thread that died while this
    // reference held it back.
    state.TryCollect(self, thread);
    return r;
}

} // namespace

int posix_pthread_getschedparam(Pthread* thread, s32* policy, SchedParam* param) {
    if (Core::BadGuestOut(policy) || Core::BadGuestOut(param)) {
        return kEFAULT;
    }
    if (policy == nullptr || param == nullptr || thread == nullptr) {
        return kEINVAL;
    }
    // Both values are copied under one lock, so they belong to the same moment.
    return WithThread(thread, true, [&](Pthread* t) {
        *policy = t->attr.policy;
        param->priority = t->attr.priority;
        return 0;
    });
}

int posix_pthread_setschedparam(Pthread* thread, s32 policy, const SchedParam* param) {
    if (Core::BadGuestIn(param)) {
        return kEFAULT;
    }
    if (thread == nullptr || param == nullptr) {
        return kEINVAL;
    }
    const s32 priority = param->priority;
    return WithThread(thread, false, [&](Pthread* t) {
        t->attr.policy = policy;
        t->attr.priority = priority;
        return 0;
    });
}

int posix_pthread_setprio(Pthread* thread, s32 priority) {
    if (thread == nullptr) {
        return kEINVAL;
    }
    return WithThread(thread, true, [&](Pthread* t) {
        t->attr.priority = priority;
        return 0;
    });
}

int scePthreadGetprio(Pthread* thread, s32* priority) {
    if (Core::BadGuestOut(priority)) {
        return ErrnoToSceKernelError(kEFAULT);
    }
    s32 policy = 0;
    SchedParam param{};
    // Reading into locals leaves the guest's variable untouched on failure. Any failure of the
    // inner call comes out as kESRCH.
    if (priority == nullptr || posix_pthread_getschedparam(thread, &policy, &param) != 0) {
        return ErrnoToSceKernelError(kESRCH);
    }
    *priority = param.priority;
    return 0;
}

// Policies 1 and 3 share the range 256 to 767, which holds the default priority of 700; other
// policies get kEINVAL as the result.
int posix_sched_get_priority_max(s32 policy) { return policy == 1 || policy == 3 ? 767 : kEINVAL; }
int posix_sched_get_priority_min(s32 policy) { return policy == 1 || policy == 3 ? 256 : kEINVAL; }

int posix_pthread_rename_np(Pthread* thread, const char* name) {
    if (const s64 length = name != nullptr ? Core::GuestStringLength(name, kMaxNameScan) : 0; length < 0) {
        return kEFAULT;
    } else if (length == static_cast<s64>(kMaxNameScan)) {
        // A length equal to the limit means no terminator was found within 4096 bytes.
        return kEINVAL;
    }
    LOG_INFO(Kernel_Pthread, "name = {}", name != nullptr ? name : "(null)");
    if (thread == nullptr) {
        return kESRCH;
    }
    // Copied before any lock is taken; a null name becomes an empty one.
    const std::string text = name != nullptr ? name : "";
    const int r = WithThread(thread, true, [&](Pthread* t) {
        // The thread can die between lookup and work; renaming it then succeeds without effect.
        if (t->state == 1) {
            return 0;
        }
        t->name = text;
        // The handle stays zero until the host thread publishes it under this same lock; before
        // that only the stored name changes.
        if (t->host_handle != pthread_t{}) {
            Common::SetThreadName(t->host_handle, text);
        }
        // Only a stack the caller did not supply has its range named, and a null name leaves the
        // range's name alone.
        if (name != nullptr && (t->attr.flags & kAttrCallerStack) == 0 && t->attr.stack_addr != 0) {
            if (Core::MemoryManager* memory = Core::MemoryManager::Instance()) {
                memory->NameVirtualRange(t->attr.stack_addr, t->attr.stack_size, text);
            }
        }
        return 0;
    });
    return r == kESRCH ? kESRCH : r;
}

int posix_pthread_getname_np(Pthread* thread, char* buffer) {
    if (Core::BadGuestOut(buffer, 32)) {
        return kEFAULT;
    }
    if (thread == nullptr) {
        return kESRCH;
    }
    if (buffer == nullptr) {
        return kEINVAL;
    }
    return WithThread(thread, true, [&](Pthread* t) {
        if (t->state == 1) {
            return 0;
        }
        // At most 31 bytes and a terminator, so a short name reads as itself.
        const std::size_t n = std::min<std::size_t>(t->name.size(), 31);
        std::memcpy(buffer, t->name.data(), n);
        buffer[n] = '\0';
        return 0;
    });
}

int posix_pthread_getaffinity_np(Pthread* thread, u64 size, u8* mask) {
    if (Core::BadGuestOut(mask, size)) {
        return kEFAULT;
    }
    if (thread == nullptr || mask == nullptr) {
        return kEINVAL;
    }
    return WithThread(thread, false, [&](Pthread* t) {
        if (t->attr.mask != nullptr) {
            std::memcpy(mask, t->attr.mask, std::min(size, t->attr.mask_size));
        } else {
            // With no mask recorded, every CPU is reported as allowed.
            std::memset(mask, 0xFF, size);
        }
        return 0;
    });
}

int posix_pthread_setaffinity_np(Pthread* thread, u64 size, const u8* mask) {
    // Only the bytes that will be copied are checked: a size of 128 checks and reads 16.
    if (Core::BadGuestIn(mask, std::min<u64>(size, 16))) {
        return kEFAULT;
    }
    if (thread == nullptr || mask == nullptr) {
        return kEINVAL;
    }
    // The mask is recorded only (threads are never pinned), so storing or clearing it succeeds
    // whether or not the host thread runs yet.
    return WithThread(thread, false, [&](Pthread* t) {
        // Size 0 forgets the mask, so later reads report all bits set again; the mask pointer must
        // still be non-null.
        if (size == 0) {
            delete[] t->attr.mask;
            t->attr.mask = nullptr;
            t->attr.mask_size = 0;
            return 0;
        }
        if (t->attr.mask == nullptr) {
            // Zeroed on allocation, so a first call with size 4 leaves the other 12 bytes clear.
            t->attr.mask = new u8[16]();
            t->attr.mask_size = 16;
        }
        std::memcpy(t->attr.mask, mask, std::min<u64>(size, 16));
        return 0;
    });
}

int scePthreadGetaffinity(Pthread* thread, u64* mask) {
    if (Core::BadGuestOut(mask)) {
        return ErrnoToSceKernelError(kEFAULT);
    }
    // Needs no initial value, as a successful call fills all 16 bytes, from the recorded mask or
    // with 0xFF.
    u8 buffer[16];
    const int r = posix_pthread_getaffinity_np(thread, sizeof(buffer), buffer);
    if (r != 0) {
        return ErrnoToSceKernelError(r);
    }
    if (mask != nullptr) {
        std::memcpy(mask, buffer, 8);
    }
    return 0;
}

int scePthreadSetaffinity(Pthread* thread, u64 mask) {
    u8 buffer[16] = {};
    // The 64-bit mask fills the first 8 bytes and the rest stay zero, so the full 16 replace
    // whatever was recorded.
    std::memcpy(buffer, &mask, 8);
    const int r = posix_pthread_setaffinity_np(thread, sizeof(buffer), buffer);
    return r == 0 ? 0 : ErrnoToSceKernelError(r);
}

Pthread* posix_pthread_self() { return CurrentThread(); }
int posix_pthread_equal(Pthread* a, Pthread* b) { return a == b ? 1 : 0; }
s32 posix_pthread_getthreadid_np() {
    const Pthread* self = CurrentThread();
    // Host threads that never ran guest code get 0.
    return self != nullptr ? self->id.load() : 0;
}
int posix_pthread_yield() { return sched_yield(); }
int posix_getpid() { return 0xBAD1; }

} // namespace Libraries::Kernel
