/*
 * Keeps the handlers of each interrupt line and calls them on the thread that raises it. Register
 * and Raise both take that line's own mutex, so a slow handler holds up its own line but no other.
 * A raise is not remembered: a handler registered afterwards does not see it.
 */
#include "orbis/core/platform/interrupts.h"

#include <string>

#include "orbis/common/log.h"

namespace Platform {

namespace {
std::string InterruptName(InterruptId id) { return id == kInterruptGfxEop ? "GfxEop" : std::to_string(id); }
} // namespace

InterruptController& InterruptController::Instance() {
    // Never destroyed: the GPU thread may raise while the process ends.
    static InterruptController* controller = new InterruptController;
    return *controller;
}

bool InterruptController::Register(InterruptId id, u64 owner, InterruptHandler handler) {
    if (id > kMaxInterruptId) {
        LOG_ERROR(Core, "Invalid IRQ number {}", id);
        return false;
    }
    Line& line = lines_[id];
    std::scoped_lock lock{line.mutex};
    if (line.handlers.contains(owner)) {
        LOG_ERROR(Core, "The handler is already registered! (IRQ {})", InterruptName(id));
        return false;
    }
    line.handlers.emplace(owner, std::move(handler));
    return true;
}

void InterruptController::Raise(InterruptId id) {
    if (id > kMaxInterruptId) {
        return;
    }
    Line& line = lines_[id];
    std::scoped_lock lock{line.mutex};
    LOG_TRACE(Core, "IRQ signaled: {}", InterruptName(id));
    // The map is unordered, so handlers of different owners run in no fixed order and must not
    // depend on one another.
    for (auto& [owner, handler] : line.handlers) {
        handler(id);
    }
    if (!line.one_shot.empty()) {
        InterruptHandler first = std::move(line.one_shot.front());
        line.one_shot.pop_front();
        first(id);
    }
}

std::size_t InterruptController::HandlerCountForTest(InterruptId id) {
    if (id > kMaxInterruptId) {
        return 0;
    }
    std::scoped_lock lock{lines_[id].mutex};
    return lines_[id].handlers.size();
}

} // namespace Platform
