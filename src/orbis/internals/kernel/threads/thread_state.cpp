/*
 * Keeps the pool of thread objects and their stacks, from creation to reuse. AllocThread supplies
 * an object with its TCB and CreateStack a stack; TryCollect moves a finished, detached thread
 * from the live set to the dead list, and CollectDead later caches its stack and passes the object
 * to FreeThread. Where both are needed, thread_list_lock is taken before a thread's own lock.
 * Cached objects keep their old contents until AllocThread rebuilds them.
 */
#include <algorithm>
#include <cstring>
#include <sys/mman.h>

#include "orbis/common/assert.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/kernel/threads/sleepq.h"

namespace Libraries::Kernel {

namespace {

// Rounds up to 16 KiB: 0x4001 becomes 0x8000, while 0x4000 stays as it is.
constexpr u64 AlignUp16K(u64 v) { return (v + 0x3FFF) & ~u64{0x3FFF}; }

// The top of a stack that almost every thread touches (its first frames and the cache record).
constexpr u64 kHotStackBytes = 0x8000;

// A reused stack must read as zero again. The hot top is cleared in place, so the next thread
// takes no faults there; the rest goes back to the host, which hands out zero pages on the next
// touch and frees what a deep thread once used. Only pages the last thread touched cost anything.
void ClearReusedStack(u64 addr, u64 size) {
    // A stack of 0x100000 bytes splits into 0xF8000 cold bytes at the bottom and 0x8000 hot ones
    // at the top, where a downward-growing stack begins. One of 0x8000 or less is all hot.
    const u64 hot = std::min(size, kHotStackBytes);
    const u64 cold = size - hot;
    if (cold != 0 && madvise(reinterpret_cast<void*>(addr), cold, MADV_DONTNEED) != 0) {
        // If the host refuses the advice, the cold part is cleared by hand, so the stack reads as
        // zero either way.
        std::memset(reinterpret_cast<void*>(addr), 0, cold);
    }
    std::memset(reinterpret_cast<void*>(addr + cold), 0, hot);
}

void FreeKeyValues(Pthread* t);

// Releases what an object owns; the object itself stays in its slot.
void ReleaseOwned(Pthread* t) {
    // The next pointer is read before its node is deleted. Every owned pointer ends up null, so a
    // second call finds nothing to free.
    for (CleanupNode* node = t->cleanup_stack; node != nullptr;) {
        CleanupNode* next = node->next;
        delete node;
        node = next;
    }
    t->cleanup_stack = nullptr;
    delete t->lock;
    t->lock = nullptr;
    delete t->sleep_queue;
    t->sleep_queue = nullptr;
    delete[] t->attr.mask;
    t->attr.mask = nullptr;
    FreeKeyValues(t);
}

void FreeKeyValues(Pthread* t) {
    ::operator delete(static_cast<void*>(t->specific));
    t->specific = nullptr;
}

} // namespace

ThreadState::ThreadState() {
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    VAddr base = 0;
    const s32 r = memory->MapMemory(&base, 0, kThreadHeapSize, Core::MemoryProt::CpuReadWrite,
                                    Core::MemoryMapFlags::NoFlags, Core::VMAType::File, "ThrHeap");
    ASSERT_MSG(r == 0, "Unable to allocate thread heap memory {}", r);
    // The mapping is cut into slots of kThreadObjectSize, so Pthread objects are placed and
    // destroyed by hand instead of with plain new and delete.
    heap.Initialize(reinterpret_cast<void*>(base), kThreadObjectSize, kThreadHeapObjects);
}

ThreadState& GetThreadState() {
    // Never deleted, so threads still running while the process exits can go on using it.
    static ThreadState* state = new ThreadState();
    return *state;
}

// On 0 the thread's lock is held and the caller must release it; on an error it is not held.
// Taking it under the list lock keeps the thread from being moved to the dead list between the
// lookup and the lock.
int ThreadState::FindThread(Pthread*, Pthread* thread, bool include_dead) {
    if (thread == nullptr) {
        return kEINVAL;
    }
    std::lock_guard list(thread_list_lock);
    // The live set is searched by address, so any guest value is safe to look up.
    if (live_threads.find(thread) == live_threads.end()) {
        return kESRCH;
    }
    thread->lock->lock();
    if (!include_dead && thread->state == 1) {
        thread->lock->unlock();
        return kESRCH;
    }
    return 0;
}

// Entered with the thread's lock held and returns with it released on every path.
void ThreadState::TryCollect(Pthread*, Pthread* thread) {
    auto collectable = [thread] {
        return thread->ref_count == 0 && thread->state == 1 && (thread->flags & kThreadDetached) != 0;
    };
    if (!collectable()) {
        thread->lock->unlock();
        return;
    }
    // The list lock comes first in the lock order, so the thread's lock has to be dropped and
    // taken again. A count of 1 makes another TryCollect in that gap fail its test, so the object
    // is not queued twice; the conditions are then tested afresh.
    thread->ref_count = 1;
    thread->lock->unlock();
    std::lock_guard list(thread_list_lock);
    thread->lock->lock();
    thread->ref_count = 0;
    if (collectable()) {
        live_threads.erase(thread);
        dead_threads.push_back(thread);
    }
    thread->lock->unlock();
}

void ThreadState::CollectDead(Pthread* current) {
    std::vector<Pthread*> collected;
    {
        std::lock_guard list(thread_list_lock);
        for (auto it = dead_threads.begin(); it != dead_threads.end();) {
            Pthread* t = *it;
            // The exiting host thread still uses the object after its id reads 1; it is reclaimed
            // once the host thread has let go of it and has ended. One still on its way out is
            // left for a later collection: waiting for it would hold up the thread creating.
            if (t->id.load(std::memory_order_acquire) != kThreadTerminatedId ||
                t->host_finished.load(std::memory_order_acquire) == 0 ||
                pthread_tryjoin_np(t->host_handle, nullptr) != 0) {
                ++it;
                continue;
            }
            t->host_handle = {};
            if ((t->attr.flags & kAttrCallerStack) == 0 && t->attr.stack_addr != 0) {
                const u64 size = AlignUp16K(t->attr.stack_size);
                const u64 guard = AlignUp16K(t->attr.guard_size);
                // The record sits in the last 24 bytes of the idle stack itself. With stack_addr
                // 0x10000 and size 0x100000 it lies at 0x10FFE8.
                auto* record = reinterpret_cast<StackRecord*>(t->attr.stack_addr + t->attr.stack_size - 24);
                *record = {size, guard, t->attr.stack_addr};
                if (size == 0x100000 && guard == 0x4000) {
                    default_stacks.push_back(record);
                } else {
                    other_stacks.push_back(record);
                }
                // The cache owns the stack from here on. Stacks supplied by the caller skip this
                // block and are never cached.
                t->attr.stack_addr = 0;
            }
            collected.push_back(t);
            it = dead_threads.erase(it);
        }
    }
    // Done after the list lock is released, since destroying a TCB can call the game's own free
    // function.
    for (Pthread* t : collected) {
        FreeThread(current, t);
    }
}

void ThreadState::FreeThread(Pthread* current, Pthread* thread) {
    if (thread->tcb != nullptr) {
        if (current != nullptr) {
            std::lock_guard tcb(tcb_lock);
            TcbDtor(thread->tcb);
        } else {
            TcbDtor(thread->tcb);
        }
        thread->tcb = nullptr;
    }
    {
        std::lock_guard lock(free_threads_lock);
        // A cached object still counts in total_threads and keeps its lock, sleep queue and key
        // values; only one that finds the cache full is destroyed and its slot freed.
        if (free_threads.size() < kMaxFreeThreads) {
            free_threads.push_back(thread);
            return;
        }
    }
    ReleaseOwned(thread);
    thread->~Pthread();
    heap.Free(thread);
    total_threads.fetch_sub(1, std::memory_order_acq_rel);
}

// A null current selects the primary TCB and skips both collection and the cache. Null is returned
// when the thread limit or the heap is exhausted.
Pthread* ThreadState::AllocThread(Pthread* current) {
    if (current != nullptr) {
        bool collect;
        {
            std::lock_guard list(thread_list_lock);
            // Read in its own scope because CollectDead takes the same lock.
            collect = dead_threads.size() >= kCollectThreshold;
        }
        if (collect) {
            CollectDead(current);
        }
    }
    Pthread* thread = nullptr;
    bool reused = false;
    if (current != nullptr) {
        std::lock_guard lock(free_threads_lock);
        if (!free_threads.empty()) {
            thread = free_threads.back();
            free_threads.pop_back();
            reused = true;
        }
    }
    if (thread == nullptr) {
        if (total_threads.load(std::memory_order_acquire) > kMaxThreads) {
            return nullptr;
        }
        // The count is raised before the slot is requested and lowered again on each failure.
        total_threads.fetch_add(1, std::memory_order_acq_rel);
        void* slot = heap.Allocate();
        if (slot == nullptr) {
            total_threads.fetch_sub(1, std::memory_order_acq_rel);
            return nullptr;
        }
        std::memset(slot, 0, kThreadObjectSize);
        thread = new (slot) Pthread();
    }
    void* tcb;
    if (current == nullptr) {
        tcb = TcbCtor(thread, true);
    } else {
        std::lock_guard lock(tcb_lock);
        tcb = TcbCtor(thread, false);
    }
    if (tcb == nullptr) {
        ReleaseOwned(thread);
        thread->~Pthread();
        heap.Free(thread);
        total_threads.fetch_sub(1, std::memory_order_acq_rel);
        return nullptr;
    }
    if (reused) {
        // Owned memory is released before the memset wipes the pointers to it. The signal stack is
        // carried across by hand, and rebuilding at the same address keeps the thread pointer
        // already stored in the new TCB correct.
        ReleaseOwned(thread);
        void* signal_stack = thread->native.TakeSignalStack();
        thread->~Pthread();
        std::memset(static_cast<void*>(thread), 0, kThreadObjectSize);
        thread = new (thread) Pthread();
        thread->native.AdoptSignalStack(signal_stack);
    }
    thread->lock = new std::mutex();
    thread->tcb = tcb;
    thread->sleep_queue = new SleepQueue();
    thread->host_thread = &thread->native;
    return thread;
}

bool ThreadState::CreateStack(PthreadAttr& attr) {
    if (attr.stack_addr != 0) {
        attr.guard_size = 0;
        attr.flags |= kAttrCallerStack;
        return true;
    }
    attr.flags &= ~kAttrCallerStack;
    // A request for 0xE0000 bytes becomes 0x100000 and, with a 0x4000 guard, uses the default
    // cache. The enlarged size stays in attr, and CollectDead relies on it to locate the record.
    attr.stack_size += 0x20000;
    const u64 size = AlignUp16K(attr.stack_size);
    const u64 guard = AlignUp16K(attr.guard_size);
    std::unique_lock list(thread_list_lock);
    StackRecord* cached = nullptr;
    if (size == 0x100000 && guard == 0x4000) {
        if (!default_stacks.empty()) {
            cached = default_stacks.back();
            default_stacks.pop_back();
        }
    } else {
        for (auto it = other_stacks.begin(); it != other_stacks.end(); ++it) {
            // Only an exact match of both rounded sizes is reused; a larger cached stack is passed
            // over.
            if ((*it)->stack_size == size && (*it)->guard_size == guard) {
                cached = *it;
                other_stacks.erase(it);
                break;
            }
        }
    }
    if (cached != nullptr) {
        // The address is copied out first because the record lies inside the memory about to be
        // cleared. Once off the list the stack belongs to this caller, so clearing needs no lock.
        attr.stack_addr = cached->stack_addr;
        list.unlock();
        ClearReusedStack(attr.stack_addr, size);
        return true;
    }
    const u64 top = next_stack_top != 0 ? next_stack_top : kDefaultStackTop;
    // The range is claimed under the lock and mapped after it. A 0x100000 stack with a 0x4000
    // guard moves the next top down by 0x104000.
    next_stack_top = top - (size + guard);
    list.unlock();
    Core::MemoryManager* memory = Core::MemoryManager::Instance();
    VAddr mapped = 0;
    const s32 r = memory->MapMemory(&mapped, top - (size + guard), size + guard, Core::MemoryProt::CpuReadWrite,
                                    Core::MemoryMapFlags::NoFlags, Core::VMAType::Stack, "anon");
    ASSERT_MSG(r == 0 && mapped != 0, "Unable to map stack memory");
    if (guard != 0) {
        // The guard takes the lowest pages, so a stack that grows too deep faults there;
        // stack_addr starts just above it.
        const s32 p = memory->Protect(mapped, guard, Core::MemoryProt::NoAccess);
        ASSERT_MSG(p == 0, "Unable to protect guard page");
    }
    mapped_stacks.fetch_add(1, std::memory_order_relaxed);
    // Stacks are private anonymous memory: a fresh mapping already reads as zero.
    attr.stack_addr = mapped + guard;
    return attr.stack_addr != 0;
}

ThreadCounters GetThreadCountersForTest() {
    ThreadState& s = GetThreadState();
    ThreadCounters c{};
    c.total_threads = s.total_threads.load();
    c.active_threads = s.active_threads.load();
    {
        // The two locks are taken one after the other, so while threads start or end the counts
        // may not describe a single moment.
        std::lock_guard list(s.thread_list_lock);
        c.live_threads = s.live_threads.size();
        c.dead_threads = s.dead_threads.size();
        c.cached_stacks = s.default_stacks.size() + s.other_stacks.size();
    }
    {
        std::lock_guard lock(s.free_threads_lock);
        c.free_threads = s.free_threads.size();
    }
    c.mapped_stacks = s.mapped_stacks.load();
    return c;
}

} // namespace Libraries::Kernel
