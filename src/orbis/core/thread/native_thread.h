#pragma once
// The host side of a guest thread: making a host thread fit to run guest code, and leaving it
// from any depth of guest frames without unwinding through them.
#include <pthread.h>

#include "orbis/common/types.h"

namespace Core {

class NativeThread {
public:
    NativeThread() = default;
    // Unmaps the record's signal stack.
    ~NativeThread();
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // On the new host thread, first: gives it the record's alternate signal stack, so a fault on
    // an exhausted guest stack still reaches the fault handlers. The stack is mapped on the
    // record's first thread and kept for every later thread that reuses the record.
    bool InstallSignalStack();
    // Hands the kept signal stack over (the record then has none) and takes one back, so that a
    // record reset to a new one keeps it.
    void* TakeSignalStack();
    void AdoptSignalStack(void* mapping);

    // Guest thread start, on the new host thread, before any guest code: records the thread and
    // makes sure it has its alternate signal stack. (The host has no priority boost to turn off.)
    void Initialize();

    // Runs `entry(arg)` on the calling thread; returns when it returns or when the thread calls
    // ExitNativeThread from any depth below it.
    void Run(void (*entry)(void*), void* arg);

    bool HasHandle() const { return has_handle_; }
    pthread_t Handle() const { return handle_; }
    s32 ThreadId() const { return thread_id_; }

private:
    friend void ExitNativeThread(NativeThread& thread);
    pthread_t handle_{};
    s32 thread_id_ = 0;
    bool has_handle_ = false;
    void* signal_stack_ = nullptr; // guard page, then the alternate stack
};

// Guest thread exit, on the thread itself: when the record holds a thread, clears it and ends the
// thread (back to the frame of NativeThread::Run; guest frames are never unwound). Otherwise
// returns.
void ExitNativeThread(NativeThread& thread);

} // namespace Core
