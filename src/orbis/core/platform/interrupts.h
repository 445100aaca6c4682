#pragma once
// GPU interrupts: numbered lines whose handlers run when the GPU side raises them. Interrupt 64
// ("GfxEop") is raised when an end-of-pipe label asks for an interrupt.
#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "orbis/common/types.h"

namespace Platform {

using InterruptId = u32;
constexpr InterruptId kMaxInterruptId = 64;
constexpr InterruptId kInterruptGfxEop = 64;

using InterruptHandler = std::function<void(InterruptId)>;

class InterruptController {
public:
    // The process-wide controller, created on first use by either side.
    static InterruptController& Instance();

    // Adds `handler` for `id` under `owner`. Refused (false, logged) for an id above 64 or a
    // second handler of the same owner; the first one stays.
    bool Register(InterruptId id, u64 owner, InterruptHandler handler);
    // Runs every handler of `id`, then the oldest one-shot handler if any. Handlers run with the
    // line's lock held, so they must not register on the same line.
    void Raise(InterruptId id);
    // Handlers registered for `id` (for tests).
    std::size_t HandlerCountForTest(InterruptId id);

private:
    struct Line {
        std::mutex mutex;
        std::unordered_map<u64, InterruptHandler> handlers;
        std::deque<InterruptHandler> one_shot;
    };
    // Every line exists from the start, so raising never races a registration creating one.
    std::array<Line, kMaxInterruptId + 1> lines_;
};

} // namespace Platform
