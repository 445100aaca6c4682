#pragma once
// A debug mode that finds CPU accesses to guest memory the GPU was just told to write: the colour,
// depth and stencil targets of every draw and the 16 bytes of every event write of a submission
// are made inaccessible until the end of the next one, and each first access per page and period
// is counted by instruction, target kind, access and target description. A report thread rewrites
// the table into a text file every 2 seconds.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <ucontext.h>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::S4 {

// Off at debug level 0; ZEPH_S4 absent: on at level 2 only; "0" off, anything else on.
bool Enabled();

enum : u32 { kColour = 0, kDepth = 1, kStencil = 2, kEvent = 3, kNeighbour = 9 };
enum : u32 { kRead = 0, kWrite = 1, kExecute = 8 };

struct Capture {
    u32 info;
    u32 kind;
    u64 end;
    u64 begin;
    auto operator<=>(const Capture& o) const {
        if (auto c = begin <=> o.begin; c != 0) return c;
        if (auto c = end <=> o.end; c != 0) return c;
        if (auto c = kind <=> o.kind; c != 0) return c;
        return info <=> o.info;
    }
    bool operator==(const Capture&) const = default;
};

struct ArmedRange {
    u64 begin;
    u64 end;
};

// One type-3 packet of a submission, in stream order, before it runs: `body` holds the
// `bodyDwords` dwords after the header. GPU thread only.
void CaptureTargets(u32 header, const u32* body, u32 bodyDwords);
// The end of a submission's job: the previous period's pages get their access back, this one's
// captures become inaccessible. GPU thread only.
void Arm();

// Sets the report path in `userFolder`, puts the fault handler first in the chain and starts the
// report thread.
void Start(const std::filesystem::path& userFolder);
// Stops the report thread (which writes the file once more) and hands the file to the session
// archive.
void Finish();

bool OnFault(int sig, siginfo_t* info, ucontext_t* context);
// The report as the thread writes it.
std::string ReportText();

// Bytes per element of a colour target's FORMAT.
u32 ColourBytes(u32 format);

namespace Testing {
// The captures made since the last Arm, in set order.
std::vector<Capture> Captured();
std::vector<ArmedRange> Armed();
// Records a fault as the handler would (kind looked up in the armed captures).
void CountFaultForTest(u64 rip, u64 address, u32 access);
// Gives everything back and forgets the table, the shadow and the counters.
void Reset();
void SetReportPeriod(std::chrono::milliseconds period);
} // namespace Testing

} // namespace Zeph::S4
