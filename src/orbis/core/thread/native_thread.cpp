#include "orbis/core/thread/native_thread.h"

#include <cerrno>
#include <csetjmp>

#include "host/thread.h"
#include "orbis/common/assert.h"
#include "orbis/core/signals/signal_chain.h"

namespace Core {

namespace {
// The frame of the innermost NativeThread::Run on this thread.
constinit thread_local std::jmp_buf* t_exit_point = nullptr;
} // namespace

void NativeThread::Initialize() {
    handle_ = pthread_self();
    thread_id_ = Host::CurrentThreadId();
    has_handle_ = true;
    const bool stack_ok = Signals::InstallAltStack();
    ASSERT_MSG(stack_ok, "Failed to give the guest thread a signal stack: {}", errno);
}

void NativeThread::Run(void (*entry)(void*), void* arg) {
    std::jmp_buf exit_point;
    std::jmp_buf* const outer = t_exit_point;
    if (setjmp(exit_point) == 0) {
        t_exit_point = &exit_point;
        entry(arg);
    }
    t_exit_point = outer;
}

void ExitNativeThread(NativeThread& thread) {
    if (!thread.has_handle_) {
        return;
    }
    thread.has_handle_ = false;
    thread.handle_ = {};
    thread.thread_id_ = 0;
    if (t_exit_point != nullptr) {
        std::longjmp(*t_exit_point, 1);
    }
    pthread_exit(nullptr);
}

} // namespace Core
