#pragma once
// The profile report: the profiler's rings turned into entries of the "session" archive at exit
// (raw samples and frame marks, a header naming threads and host modules, and a text analysis in
// the blocks and slow-frame modes).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "diagnostics/profiler.h"

namespace Zeph::Profiler {

// Names code addresses as "module!symbol (file:line)", "module+offset" or "?+address"; each
// address is looked up once.
class Symbolizer {
public:
    explicit Symbolizer(std::vector<HostModule> modules);
    const std::string& Text(u64 address);

private:
    std::vector<HostModule> modules_;
    std::unordered_map<u64, std::string> texts_;
};

// The module of `modules` holding `address`, or null.
const HostModule* FindHostModule(const std::vector<HostModule>& modules, u64 address);

struct ReportInputs {
    const Snapshot* snapshot = nullptr;
    std::optional<u64> ebootBase; // absent when no game module is loaded
    std::vector<HostModule> modules;
    u64 ownBase = 0, ownEnd = 0; // the runtime's own image
    std::function<std::string(u64)> symbolize;
};

struct ReportEntries {
    std::vector<u8> probe;
    std::string header;
    std::optional<std::string> blocks;
    std::optional<std::string> slow;
    std::vector<u8> frames;
};
ReportEntries BuildReport(const ReportInputs& inputs);

// Stops the sampler and adds stem + ".probe", ".probe.txt", ".blocks.txt" or ".slow.txt" (by
// mode) and ".probe.frames" to the "session" archive. Does nothing while the profiler is off.
void WriteReport(const std::string& stem, std::optional<u64> eboot_base);

} // namespace Zeph::Profiler
