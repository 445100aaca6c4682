#pragma once
// What the bridge's frame benchmarks share: the end-of-pipe label a frame's stream ends with,
// waited for as the game does, and the frame dump's surroundings kept quiet.
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/debug_report.h"
#include "gpu/gpu_thread/bridge/frame_dump.h"
#include "orbis/common/types.h"

namespace BenchFrames {

// Polls the label at `label` until it holds `value` (no sleep of its own); false after `limit`.
inline bool LabelReached(u64 label, u64 value, std::chrono::seconds limit) {
    const auto& word = *reinterpret_cast<const std::atomic<u64>*>(label);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (word.load(std::memory_order_acquire) != value) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The dump's surroundings kept quiet, but for a real image thread per dumped frame, which lands
// in `threads`.
inline Zeph::FrameDump::Seams QuietSeams(std::vector<std::thread>* threads) {
    Zeph::FrameDump::Seams s;
    s.debugLevel = [] { return 1u; };
    s.getenv = [](const char*) -> const char* { return nullptr; };
    s.localTime = [] { return std::tm{}; };
    s.readGuest = [](u64) { return std::optional<u32>(); };
    s.toastShow = [] {};
    s.toastFinish = [] {};
    s.startThread = [threads](std::function<void()> body) { threads->emplace_back(std::move(body)); };
    s.logLine = [](const std::string&) {};
    s.addEntry = [](const std::string&, std::vector<u8>, Zeph::DebugReport::Category) {};
    s.archivePath = [](Zeph::DebugReport::Category) { return std::string("F9.zip"); };
    s.isNameUsed = [](const std::string&) { return false; };
    s.flush = [](Zeph::DebugReport::Category) {};
    return s;
}

} // namespace BenchFrames
