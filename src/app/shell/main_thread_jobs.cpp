/*
 * Passes callables from other threads to the main thread through SDL's event queue. RunAndWait
 * queues a heap-held shared pointer to a job and sleeps on a condition variable; RunJob takes the
 * pointer back out of the event, runs the body and wakes the waiters. Adopt has to come first,
 * since jobs are refused until a main thread is known, and Close releases callers still waiting.
 */
#include "app/shell/main_thread_jobs.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace Zeph::MainThread {

namespace {

struct Job {
    std::function<void()> body;
    bool done = false;
};

std::mutex g_mutex;
std::condition_variable g_done;
std::thread::id g_main;
bool g_closed = false;
std::atomic<Uint32> g_event{0};

Uint32 EventType() {
    Uint32 type = g_event.load();
    if (type == 0) {
        const Uint32 block = SDL_RegisterEvents(1);
        if (block == static_cast<Uint32>(-1)) {
            return 0;
        }
        Uint32 expected = 0;
        // Two threads may register at once: if one stores 0x8000 first, the other, holding 0x8001,
        // gets 0x8000 back in `expected`, so both use one type.
        type = g_event.compare_exchange_strong(expected, block) ? block : expected;
    }
    return type;
}

} // namespace

void Adopt() {
    std::scoped_lock lock{g_mutex};
    g_main = std::this_thread::get_id();
    g_closed = false;
    EventType();
}

bool RunAndWait(const std::function<void()>& body) {
    {
        std::scoped_lock lock{g_mutex};
        if (g_main == std::this_thread::get_id()) {
            body();
            return true;
        }
        if (g_closed || g_main == std::thread::id{}) {
            SDL_SetError("the main thread takes no jobs");
            return false;
        }
    }
    const Uint32 type = EventType();
    if (type == 0) {
        return false;
    }
    // Shared with the event: a caller released by Close leaves the job to whoever drops it last.
    auto* job = new std::shared_ptr<Job>(std::make_shared<Job>());
    (*job)->body = body;
    std::shared_ptr<Job> mine = *job;
    SDL_Event event;
    SDL_zero(event);
    event.type = type;
    event.user.data1 = job;
    if (SDL_PushEvent(&event) != 1) {
        delete job;
        if (SDL_GetError()[0] == 0) {
            SDL_SetError("the main thread's job was filtered");
        }
        return false;
    }
    std::unique_lock lock{g_mutex};
    // Close may come after the check above, so the wait tests `g_closed` too; otherwise this
    // caller could sleep forever.
    g_done.wait(lock, [&] { return mine->done || g_closed; });
    if (!mine->done) {
        SDL_SetError("the main thread takes no jobs");
        return false;
    }
    return true;
}

bool RunJob(const SDL_Event& event) {
    const Uint32 type = g_event.load();
    if (type == 0 || event.type != type) {
        return false;
    }
    // Takes over the event's heap pointer, so each return below frees it.
    std::unique_ptr<std::shared_ptr<Job>> job(static_cast<std::shared_ptr<Job>*>(event.user.data1));
    if (job == nullptr) {
        return true;
    }
    {
        std::scoped_lock lock{g_mutex};
        if (g_closed) {
            return true;
        }
    }
    (*job)->body();
    // Set under the mutex, so a waiter can't miss the wake-up between its test and its sleep.
    std::scoped_lock lock{g_mutex};
    (*job)->done = true;
    g_done.notify_all();
    return true;
}

void Close() {
    std::scoped_lock lock{g_mutex};
    g_closed = true;
    // With no main thread recorded, its own later calls are refused too.
    g_main = std::thread::id{};
    g_done.notify_all();
}

} // namespace Zeph::MainThread
