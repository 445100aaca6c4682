// Sample and frame-mark rings of any content (addresses anywhere, near the real modules or not,
// any slot, ran and recording start) go through the report builders with the real symbolizer, in
// every mode: nothing may fault, and the raw entries keep their sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/profile_report.h"

using namespace Zeph::Profiler;

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    u64 Take(size_t bytes) {
        u64 v = 0;
        const size_t n = bytes < size ? bytes : size;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
};

const std::vector<HostModule>& Modules() {
    static const std::vector<HostModule> modules = HostModules();
    return modules;
}

// An address: raw, or an offset into one of the process's modules.
u64 Address(Reader& r) {
    const u64 kind = r.Take(1);
    const u64 value = r.Take(4);
    if (kind % 3 == 0 || Modules().empty()) {
        return value | r.Take(4) << 32;
    }
    const HostModule& m = Modules()[kind % Modules().size()];
    return m.base + value % (m.end - m.base + 64);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    Snapshot snap;
    snap.mode = static_cast<Mode>(r.Take(1) % 4);
    snap.names[0] = "game";
    snap.names[1] = "ZEPH GPU";
    const size_t samples = r.Take(1) % 48;
    for (size_t i = 0; i < samples && r.size > 0; ++i) {
        Sample s{};
        s.time = r.Take(3);
        s.recordingStart = r.Take(1) % 3;
        s.pc = Address(r);
        const size_t frames = r.Take(1) % (kFrames + 1);
        for (size_t f = 0; f < frames; ++f) {
            s.frames[f] = Address(r);
        }
        s.slot = static_cast<u32>(r.Take(1) % 40);
        s.ran = static_cast<u32>(r.Take(1) % 3);
        snap.samples.push_back(s);
    }
    const size_t marks = r.Take(1) % 16;
    for (size_t i = 0; i < marks; ++i) {
        snap.marks.push_back({r.Take(8), r.Take(8), r.Take(8), r.Take(8), r.Take(8)});
    }
    ReportInputs in;
    in.snapshot = &snap;
    if (r.Take(1) % 2 == 0) {
        in.ebootBase = Address(r);
    }
    in.modules = Modules();
    if (!in.modules.empty()) {
        in.ownBase = in.modules.front().base;
        in.ownEnd = in.modules.front().end;
    }
    Symbolizer symbols(in.modules);
    in.symbolize = [&](u64 address) { return symbols.Text(address); };
    const ReportEntries e = BuildReport(in);
    if (e.probe.size() != 8 + 144 * snap.samples.size() || e.frames.size() != 8 + 40 * snap.marks.size()) {
        std::abort();
    }
    if (e.blocks.has_value() != (snap.mode == Mode::Blocks) ||
        e.slow.has_value() != (snap.mode == Mode::SlowFrame && in.ebootBase.has_value())) {
        std::abort();
    }
    return 0;
}
