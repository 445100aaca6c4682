/*
 * Starts a guest thread that calls back into its Thread object, and joins it again. Run passes
 * this to the thread, so the object must stay in place until Wait, Join or the destructor has
 * joined.
 */
#include "orbis/internals/kernel/threads/thread.h"

#include "orbis/core/loader/hle.h"

namespace Libraries::Kernel {

namespace {
void* RunBody(void* self) {
    auto* thread = static_cast<Thread*>(self);
    return Thread::RunWrapper(thread);
}
} // namespace

void* Thread::RunWrapper(void* self) {
    auto* thread = static_cast<Thread*>(self);
    thread->function_(thread->stop_source_.get_token());
    return nullptr;
}

void Thread::Run(std::function<void(std::stop_token)> function) {
    function_ = std::move(function);
    PthreadAttr* attr = nullptr;
    posix_pthread_attr_init(&attr);
    // The start routine is a guest entry like any other, with its timed twin.
    const auto entry = reinterpret_cast<PthreadEntry>(Core::HleEntry<&RunBody>());
    posix_pthread_create_name_np(&thread_, &attr, entry, this, nullptr);
    posix_pthread_attr_destroy(&attr);
}

void Thread::Wait() {
    if (thread_ != nullptr) {
        posix_pthread_join(thread_, nullptr);
        thread_ = nullptr;
    }
}

void Thread::Join() {
    if (thread_ != nullptr) {
        if (stop_source_.stop_possible()) {
            stop_source_.request_stop();
        }
        posix_pthread_join(thread_, nullptr);
    }
    thread_ = nullptr;
    // Cleared only after the join, because the thread runs this very function object.
    function_ = nullptr;
    // A stop request cannot be withdrawn, so a later Run needs a fresh source or its function
    // would start already stopped.
    stop_source_ = std::stop_source();
}

Thread::~Thread() { Join(); }

} // namespace Libraries::Kernel
