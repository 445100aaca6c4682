#pragma once
// The host side of a guest thread: making a host thread fit to run guest code, and leaving it
// from any depth of guest frames without unwinding through them.
#include <pthread.h>

#include "orbis/common/types.h"

namespace Core {

class NativeThread {
public:
    // Guest thread start, on the new host thread, before any guest code: records the thread and
    // gives it an alternate signal stack, so a fault on an exhausted guest stack still reaches
    // the fault handlers. (The host has no priority boost to turn off.)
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
};

// Guest thread exit, on the thread itself: when the record holds a thread, clears it and ends the
// thread (back to the frame of NativeThread::Run; guest frames are never unwound). Otherwise
// returns.
void ExitNativeThread(NativeThread& thread);

} // namespace Core
