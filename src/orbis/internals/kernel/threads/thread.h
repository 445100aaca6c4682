#pragma once
// The host-side owner of a guest thread that runs a stoppable host function (the game's main
// thread, the audio output threads).
#include <functional>
#include <stop_token>

#include "orbis/internals/kernel/threads/pthread.h"

namespace Libraries::Kernel {

class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Stores the function and starts the guest thread that runs it.
    void Run(std::function<void(std::stop_token)> function);
    // Asks the function to stop and waits for the thread.
    void Join();
    // Waits for the thread without asking it to stop.
    void Wait();
    bool Joinable() const { return thread_ != nullptr; }

    static void* RunWrapper(void* self);

private:
    Pthread* thread_ = nullptr;
    std::function<void(std::stop_token)> function_;
    std::stop_source stop_source_;
};

} // namespace Libraries::Kernel
