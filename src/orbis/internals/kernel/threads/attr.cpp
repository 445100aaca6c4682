/*
 * Gives the guest opaque thread-attribute handles: the guest's cell holds a pointer to a heap
 * PthreadAttr, and g_live lists the records that exist. The calls test the guest's pointers first
 * (kEFAULT), then look the handle up through Record (kEINVAL), and only then touch a field. Init
 * adds a record and destroy removes it; in between, setters change plain fields that
 * posix_pthread_create_name_np later copies into the new thread. The affinity mask is a separate
 * array that its record owns.
 */
#include "orbis/internals/kernel/threads/attr.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "orbis/common/errno.h"
#include "orbis/core/memory/guest_access.h"

namespace Libraries::Kernel {

namespace {

// Both bounds are inclusive; `fallback` is the priority a record gets when its policy is set.
struct PriorityRange {
    s32 min;
    s32 max;
    s32 fallback;
};
// Indexed by policy - 1, so policies 1 and 3 share a range and policy 2 takes 768..959.
constexpr PriorityRange kSchedPriorityRanges[] = {{256, 767, 700}, {768, 959, 900}, {256, 767, 700}};

// The records the attribute calls made and have not destroyed: a handle holding anything else
// (never initialised, destroyed, overwritten) names no record.
std::mutex g_live_mutex;
// Guarded by g_live_mutex, which covers the set and not the fields of the records in it.
std::unordered_set<const PthreadAttr*> g_live;

// Reads *attr, so callers test the pointer with BadGuestIn or BadGuestOut beforehand.
PthreadAttr* Record(PthreadAttr** attr) { return attr != nullptr ? LiveAttrRecord(*attr) : nullptr; }

// Allocates the mask on first use, zero-filled and 16 bytes long. Null means out of memory, with
// the record unchanged.
u8* EnsureMask(PthreadAttr* a) {
    if (a->mask == nullptr) {
        a->mask = new (std::nothrow) u8[16]();
        if (a->mask == nullptr) {
            return nullptr;
        }
        a->mask_size = 16;
    }
    return a->mask;
}

// A null mask means no affinity was chosen, which the affinity getters report as all ones.
void ClearMask(PthreadAttr* a) {
    delete[] a->mask;
    a->mask = nullptr;
    a->mask_size = 0;
}

// Shared body of the single-field getters. They check that `out` is writable before calling; a
// null `out` ends here as kEINVAL.
template <typename T, typename F>
int Get(PthreadAttr** attr, T* out, F read) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || out == nullptr) {
        return kEINVAL;
    }
    *out = read(*a);
    return 0;
}

} // namespace

// Compares the pointer value only and never follows it, so a handle full of garbage simply isn't
// found.
PthreadAttr* LiveAttrRecord(PthreadAttr* record) {
    if (record == nullptr) {
        return nullptr;
    }
    std::scoped_lock lock{g_live_mutex};
    return g_live.contains(record) ? record : nullptr;
}

// What *attr held before is not read. The record is registered before the handle is stored, so the
// guest never sees a handle that the other calls would refuse.
int posix_pthread_attr_init(PthreadAttr** attr) {
    if (Core::BadGuestOut(attr)) {
        return kEFAULT;
    }
    if (attr == nullptr) {
        return kEINVAL;
    }
    PthreadAttr* a = new (std::nothrow) PthreadAttr();
    if (a == nullptr) {
        return kENOMEM;
    }
    {
        std::scoped_lock lock{g_live_mutex};
        g_live.insert(a);
    }
    *attr = a;
    return 0;
}

int posix_pthread_attr_destroy(PthreadAttr** attr) {
    if (Core::BadGuestOut(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr) {
        return kEINVAL;
    }
    {
        // Unlisted before it is freed: otherwise another thread's init could be given the same
        // address, and this erase would drop the new record.
        std::scoped_lock lock{g_live_mutex};
        g_live.erase(a);
    }
    // The mask goes first, while the record still holds the pointer to it.
    ClearMask(a);
    delete a;
    *attr = nullptr;
    return 0;
}

int posix_pthread_attr_getdetachstate(PthreadAttr** attr, s32* state) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(state)) {
        return kEFAULT;
    }
    return Get(attr, state, [](const PthreadAttr& a) { return a.flags & kAttrDetached; });
}

int posix_pthread_attr_setdetachstate(PthreadAttr** attr, s32 state) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || (state != 0 && state != 1)) {
        return kEINVAL;
    }
    // The state is ORed in unshifted, so the value 1 has to be the kAttrDetached bit itself.
    a->flags = (a->flags & ~kAttrDetached) | state;
    return 0;
}

int posix_pthread_attr_getguardsize(PthreadAttr** attr, u64* size) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(size)) {
        return kEFAULT;
    }
    return Get(attr, size, [](const PthreadAttr& a) { return a.guard_size; });
}

int posix_pthread_attr_setguardsize(PthreadAttr** attr, u64 size) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr) {
        return kEINVAL;
    }
    // Stored as given, zero included.
    a->guard_size = size;
    return 0;
}

int posix_pthread_attr_getinheritsched(PthreadAttr** attr, s32* mode) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(mode)) {
        return kEFAULT;
    }
    return Get(attr, mode, [](const PthreadAttr& a) { return a.inherit; });
}

int posix_pthread_attr_setinheritsched(PthreadAttr** attr, s32 mode) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr) {
        return kEINVAL;
    }
    // With 4, a thread created by a guest thread takes its creator's priority, policy and scope
    // instead of those in the record.
    if (mode != 0 && mode != 4) {
        return kENOTSUP;
    }
    a->inherit = mode;
    return 0;
}

int posix_pthread_attr_getschedparam(PthreadAttr** attr, SchedParam* param) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(param)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || param == nullptr) {
        return kEINVAL;
    }
    param->priority = a->priority;
    return 0;
}

// The range depends on the policy already in the record, so the policy must be set first: under
// policy 1 a priority of 767 is accepted and 768 gives kENOTSUP. Under policy 2 the value is
// stored without a range check.
int posix_pthread_attr_setschedparam(PthreadAttr** attr, const SchedParam* param) {
    if (Core::BadGuestIn(attr) || Core::BadGuestIn(param)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr) {
        return kEINVAL;
    }
    if (param == nullptr) {
        return kENOTSUP;
    }
    if (a->policy == 1 || a->policy == 3) {
        const PriorityRange& r = kSchedPriorityRanges[a->policy - 1];
        if (param->priority < r.min || param->priority > r.max) {
            return kENOTSUP;
        }
    }
    a->priority = param->priority;
    return 0;
}

int posix_pthread_attr_getschedpolicy(PthreadAttr** attr, s32* policy) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(policy)) {
        return kEFAULT;
    }
    return Get(attr, policy, [](const PthreadAttr& a) { return a.policy; });
}

// Also resets the priority, discarding one set earlier: policy 2 reads entry 1 and leaves 900.
int posix_pthread_attr_setschedpolicy(PthreadAttr** attr, s32 policy) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr) {
        return kEINVAL;
    }
    if (policy < 1 || policy > 3) {
        return kENOTSUP;
    }
    a->policy = policy;
    a->priority = kSchedPriorityRanges[policy - 1].fallback;
    return 0;
}

int posix_pthread_attr_getscope(PthreadAttr** attr, s32* scope) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(scope)) {
        return kEFAULT;
    }
    return Get(attr, scope, [](const PthreadAttr& a) { return a.flags & kAttrSystemScope; });
}

// Takes 0 or 2, the latter being the kAttrSystemScope bit as stored, so the getter returns the
// same numbers.
int posix_pthread_attr_setscope(PthreadAttr** attr, s32 scope) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || (scope != 0 && scope != 2)) {
        return kEINVAL;
    }
    a->flags = (a->flags & ~kAttrSystemScope) | scope;
    return 0;
}

int posix_pthread_attr_getstack(PthreadAttr** attr, u64* addr, u64* size) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(addr) || Core::BadGuestOut(size)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || addr == nullptr || size == nullptr) {
        return kEINVAL;
    }
    *addr = a->stack_addr;
    *size = a->stack_size;
    return 0;
}

// `addr` is the lowest address of the stack, and 0x4000 (16 KiB) is the smallest size taken. The
// memory itself is not examined until thread creation, which refuses an unusable stack with
// kEFAULT.
int posix_pthread_attr_setstack(PthreadAttr** attr, u64 addr, u64 size) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || addr == 0 || size < 0x4000) {
        return kEINVAL;
    }
    a->stack_addr = addr;
    a->stack_size = size;
    return 0;
}

int posix_pthread_attr_getstackaddr(PthreadAttr** attr, u64* addr) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(addr)) {
        return kEFAULT;
    }
    return Get(attr, addr, [](const PthreadAttr& a) { return a.stack_addr; });
}

// Changes the base alone; the size stays whatever the record holds.
int posix_pthread_attr_setstackaddr(PthreadAttr** attr, u64 addr) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || addr == 0) {
        return kEINVAL;
    }
    a->stack_addr = addr;
    return 0;
}

int posix_pthread_attr_getstacksize(PthreadAttr** attr, u64* size) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(size)) {
        return kEFAULT;
    }
    return Get(attr, size, [](const PthreadAttr& a) { return a.stack_size; });
}

int posix_pthread_attr_setstacksize(PthreadAttr** attr, u64 size) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || size < 0x4000) {
        return kEINVAL;
    }
    a->stack_size = size;
    return 0;
}

// Only records the request: posix_pthread_create_name_np starts the thread normally all the same.
int posix_pthread_attr_setcreatesuspend_np(PthreadAttr** attr) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr) {
        return kEINVAL;
    }
    a->suspended = 1;
    return 0;
}

int posix_pthread_attr_getaffinity_np(PthreadAttr** attr, u64 size, u8* mask) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(mask, size)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || mask == nullptr) {
        return kEINVAL;
    }
    if (a->mask != nullptr) {
        // Copies the shorter of the two lengths: of a 16-byte mask, a caller with size 8 gets 8
        // bytes, and one with size 32 gets 16 while the rest of its buffer stays untouched.
        std::memcpy(mask, a->mask, std::min(a->mask_size, size));
    } else {
        std::memset(mask, 0xFF, size);
    }
    return 0;
}

// At most 16 bytes are checked and read, however large `size` is. A shorter mask replaces only its
// leading bytes; the others keep their former value, or zero in a new mask.
int posix_pthread_attr_setaffinity_np(PthreadAttr** attr, u64 size, const u8* mask) {
    if (Core::BadGuestIn(attr) || Core::BadGuestIn(mask, std::min<u64>(size, 16))) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr) {
        return kEINVAL;
    }
    // An empty mask drops the record's own one, back to no affinity chosen.
    if (size == 0 || mask == nullptr) {
        ClearMask(a);
        return 0;
    }
    u8* own = EnsureMask(a);
    if (own == nullptr) {
        return kENOMEM;
    }
    std::memcpy(own, mask, std::min<u64>(size, 16));
    return 0;
}

// The 64-bit form sees only the first 8 of the 16 mask bytes, and returns errors translated by
// ErrnoToSceKernelError instead of plain errno values.
int scePthreadAttrGetaffinity(PthreadAttr** attr, u64* mask) {
    if (Core::BadGuestIn(attr) || Core::BadGuestOut(mask)) {
        return ErrnoToSceKernelError(kEFAULT);
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr || mask == nullptr) {
        return ErrnoToSceKernelError(kEINVAL);
    }
    if (a->mask != nullptr) {
        std::memcpy(mask, a->mask, 8);
    } else {
        *mask = ~u64{0};
    }
    return 0;
}

// Zero is stored as a real mask here; it does not clear the affinity as a size of 0 does in
// posix_pthread_attr_setaffinity_np.
int scePthreadAttrSetaffinity(PthreadAttr** attr, u64 mask) {
    if (Core::BadGuestIn(attr)) {
        return ErrnoToSceKernelError(kEFAULT);
    }
    PthreadAttr* a = Record(attr);
    if (a == nullptr) {
        return ErrnoToSceKernelError(kEINVAL);
    }
    u8* own = EnsureMask(a);
    if (own == nullptr) {
        return ErrnoToSceKernelError(kENOMEM);
    }
    std::memcpy(own, &mask, 8);
    // Clears the upper half, so no bits of an earlier 16-byte mask survive.
    std::memset(own + 8, 0, 8);
    return 0;
}

// Fills an existing record from a running thread: a snapshot is taken under the thread's lock,
// then written to the record after the lock is released.
int posix_pthread_attr_get_np(Pthread* thread, PthreadAttr** attr) {
    if (Core::BadGuestIn(attr)) {
        return kEFAULT;
    }
    PthreadAttr* a = Record(attr);
    if (thread == nullptr || a == nullptr) {
        return kEINVAL;
    }
    // On success the thread's lock is held, and it must be released on every path from here.
    if (GetThreadState().FindThread(CurrentThread(), thread, false) != 0) {
        return kESRCH;
    }
    PthreadAttr copy = thread->attr;
    u8 mask[16] = {};
    const bool has_mask = copy.mask != nullptr;
    if (has_mask) {
        // The copied struct still points at the thread's own array, so the bytes are taken while
        // the lock is held.
        std::memcpy(mask, copy.mask, 16);
    }
    // posix_pthread_detach marks the thread's flags and not its attributes, so the current state
    // is merged in here.
    if ((thread->flags & kThreadDetached) != 0) {
        copy.flags |= kAttrDetached;
    }
    thread->lock->unlock();
    // The assignment below would replace the record's mask pointer with the thread's, losing one
    // array and leaving the other with two owners; the record's own pointer is put back
    // afterwards.
    u8* own_mask = a->mask;
    u64 own_size = a->mask_size;
    *a = copy;
    a->mask = own_mask;
    a->mask_size = own_size;
    if (has_mask) {
        u8* buffer = EnsureMask(a);
        if (buffer == nullptr) {
            // By now the other fields have already been overwritten with the thread's.
            return kENOMEM;
        }
        std::memcpy(buffer, mask, 16);
        a->mask_size = 16;
    } else {
        ClearMask(a);
    }
    return 0;
}

} // namespace Libraries::Kernel
