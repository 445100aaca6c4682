/*
 * Gives a host thread a guarded alternate signal stack and lets it leave guest code by jumping
 * back to a saved frame. Initialize must run on the thread itself, since it records
 * pthread_self(). Run keeps its jump point in a thread-local, and ExitNativeThread jumps to the
 * innermost one or, with none set, ends the host thread.
 */
#include "orbis/core/thread/native_thread.h"

#include <cerrno>
#include <csetjmp>
#include <sys/mman.h>
#include <unistd.h>

#include "host/thread.h"
#include "orbis/common/assert.h"
#include "orbis/core/signals/signal_chain.h"

namespace Core {

namespace {
// The frame of the innermost NativeThread::Run on this thread.
constinit thread_local std::jmp_buf* t_exit_point = nullptr;

std::size_t SignalStackMappingSize() {
    return Signals::kAltStackSize + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

NativeThread::~NativeThread() {
    if (signal_stack_ != nullptr) {
        munmap(signal_stack_, SignalStackMappingSize());
    }
}

bool NativeThread::InstallSignalStack() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (signal_stack_ == nullptr) {
        void* mapping = mmap(nullptr, SignalStackMappingSize(), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) {
            return false;
        }
        // A guard page below, so an overflow of a handler faults instead of corrupting memory.
        mprotect(mapping, page, PROT_NONE);
        signal_stack_ = mapping;
    }
    // The usable stack starts one page up, which is why the mapping is a page larger than
    // kAltStackSize.
    return Signals::UseAltStack(static_cast<u8*>(signal_stack_) + page, Signals::kAltStackSize);
}

void* NativeThread::TakeSignalStack() {
    void* mapping = signal_stack_;
    signal_stack_ = nullptr;
    return mapping;
}

void NativeThread::AdoptSignalStack(void* mapping) {
    if (signal_stack_ != nullptr) {
        munmap(signal_stack_, SignalStackMappingSize());
    }
    signal_stack_ = mapping;
}

void NativeThread::Initialize() {
    handle_ = pthread_self();
    thread_id_ = Host::CurrentThreadId();
    has_handle_ = true;
    const bool stack_ok = InstallSignalStack() && Signals::InstallAltStack();
    ASSERT_MSG(stack_ok, "Failed to give the guest thread a signal stack: {}", errno);
}

void NativeThread::Run(void (*entry)(void*), void* arg) {
    std::jmp_buf exit_point;
    // Set before setjmp and never changed after it, so the value still holds after a longjmp and
    // nested runs restore the outer jump point on both ways out.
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
    // Cleared first, because nothing after the longjmp or pthread_exit runs here.
    thread.has_handle_ = false;
    thread.handle_ = {};
    thread.thread_id_ = 0;
    if (t_exit_point != nullptr) {
        std::longjmp(*t_exit_point, 1);
    }
    pthread_exit(nullptr);
}

} // namespace Core
