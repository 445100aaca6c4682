#pragma once
// The glitch collector: one thread that takes each incident chosen for collection, captures the
// frozen frame, finds the code writing the incident's memory with hardware write watches over four
// frames, thaws the game and files the incident, its screenshot and draw list and the summary of
// every kind seen as one "glitch" archive.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/live_boom.h"
#include "orbis/common/types.h"

namespace Zeph::LiveBoom {

struct Writer {
    u64 pc;
    u64 callers[4];
    u32 count;
    u32 thread;
};

// The name of the lowest reason bit of 0..7, "incident" without one.
const char* ReasonName(u32 reasonMask);
// The addresses the write watches watch for an incident (at most 4).
std::vector<u64> WatchAddresses(const Incident& incident);
// The incident as one JSON line; `frozen` is whether the freeze was reached.
std::string IncidentJson(const Incident& incident, const std::vector<Writer>& writers, bool frozen, bool screen,
                         bool draws);
std::string WriteSummary(const std::vector<KindEntry>& kinds);
// Whether the code bytes before return address `w` end a call instruction (false where they
// cannot be read): how a stack word is told to be a caller.
bool EndsACall(u64 w);
// An address as the game's own, a guest module's, a host module's, or bare.
std::string DescribeAddress(u64 address);

// What a collection does to the game; tests put fakes in.
struct CollectorSteps {
    std::function<bool()> waitForFreeze;                      // true when held
    std::function<void(const std::filesystem::path&)> capture; // into the working folder
    std::function<void(bool frozen)> watchStep;               // the frames run with watches armed
    std::function<void()> thaw;
};
CollectorSteps ProcessCollectorSteps();

void Collect(const Incident& incident, const CollectorSteps& steps);

// With ZEPH_LIVE_BOOM on at a debug level above 0: the collector thread and automatic collection.
void StartCollector();
// The GPU thread's orderly end: the thread joined, the summary into the session archive.
void StopCollector();

} // namespace Zeph::LiveBoom
