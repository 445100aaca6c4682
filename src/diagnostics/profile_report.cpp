/*
 * Turns the profiler's snapshot into archive entries. WriteReport takes the snapshot, which also
 * stops the sampler, and puts it with the module extents and a symbolize callback into one input
 * record; BuildReport works from that record alone. Raw records go out as a count followed by
 * their bytes, blocks mode adds symbolized call chains, and slow-frame mode adds address
 * histograms. Symbol names come from libdwfl first and from the dynamic symbols second, and a text
 * once made is kept for the next lookup.
 */
#include "diagnostics/profile_report.h"

#include <algorithm>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <map>
#include <unistd.h>
#include <unordered_set>

#include <fmt/format.h>

#include "diagnostics/debug_report.h"
#include "orbis/common/false_positives.h"

namespace Zeph::Profiler {

namespace {

// Largest offset from the eboot's base that SlowText still counts as inside the eboot; the bound
// is inclusive.
constexpr u64 kEbootSpan = 0x0FFFFFFF;
// Only printed in the heading of the slow-frame text. The sampling itself is gated by
// kSlowFrameGateNs (5,000,000 ns), so the two have to change together.
constexpr u32 kSlowFrameMs = 5;

// The part after the last slash: "/usr/lib/libm.so.6" gives "libm.so.6", and a path without a
// slash comes back whole.
std::string FileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Appends the in-memory bytes of `value`, in host byte order and with no field by field encoding.
// T must therefore be trivially copyable, and a change to the layout of Sample or FrameMark
// changes the entries' format.
template <typename T>
void Append(std::vector<u8>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const u8*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// The `limit` keys with the highest counts, highest first.
template <typename Key>
std::vector<std::pair<Key, u64>> Top(const std::map<Key, u64>& counts, size_t limit) {
    // The map is copied into a vector because map entries cannot be reordered. Only the first n
    // places are sorted, and keys with equal counts come out in no fixed order.
    std::vector<std::pair<Key, u64>> all(counts.begin(), counts.end());
    const size_t n = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    all.resize(n);
    return all;
}

// Writes one line per sample, grouped by recording, then a ranking of the combinations of
// ran/idle, leaf and first own frame. It relies on the samples being oldest first, since a new
// group is found only by comparing neighbours.
std::string BlocksText(const ReportInputs& in) {
    const Snapshot& snap = *in.snapshot;
    const auto ours = [&](u64 address) { return in.ownBase <= address && address < in.ownEnd; };
    std::string text;
    std::map<std::string, u64> keys;
    u64 recordings = 0;
    for (size_t i = 0; i < snap.samples.size(); ++i) {
        const Sample& s = snap.samples[i];
        if (i == 0 || s.recordingStart != snap.samples[i - 1].recordingStart) {
            text += fmt::format("\n== parallel recording at {} ns\n", s.recordingStart);
            ++recordings;
        }
        const std::string leaf = in.symbolize(s.pc);
        // The leaf itself counts as the first own frame when it lies in the runtime's image;
        // otherwise the loop below takes the innermost caller that does. It stays empty when the
        // chain never enters that image.
        std::string own = ours(s.pc) ? leaf : std::string();
        std::string chain = leaf;
        for (u64 frame : s.frames) {
            // The sampler zeroes the unused tail of `frames`, so the first 0 ends the chain.
            if (frame == 0) {
                break;
            }
            const std::string frame_text = in.symbolize(frame);
            chain += " <- ";
            chain += frame_text;
            if (own.empty() && ours(frame)) {
                own = frame_text;
            }
        }
        const char* ran = s.ran == 1 ? "ran " : "idle";
        const std::string& name = s.slot < kSlots ? snap.names[s.slot] : std::string();
        text += fmt::format("  +{:6.2f} ms T{:<2} {:<18} {} {}\n", static_cast<double>(s.time - s.recordingStart) / 1e6,
                            s.slot, name, ran, chain);
        // Samples that agree in all three parts share a counter, so two different chains are
        // merged if they have the same leaf and the same first own frame.
        ++keys[fmt::format("{} {} | {}", ran, leaf, own)];
    }
    text += fmt::format("\n{} samples in {} long parallel recordings; by leaf | first frame of ours:\n",
                        snap.samples.size(), recordings);
    for (const auto& [key, count] : Top(keys, 60)) {
        text += fmt::format("  {:6}  {}\n", count, key);
    }
    return text;
}

// Counts the samples by code address, without symbols: inside the eboot by exact offset and by
// 256-byte block, elsewhere by module and offset.
std::string SlowText(const ReportInputs& in, u64 base) {
    const Snapshot& snap = *in.snapshot;
    std::map<u64, u64> exact, blocks;
    std::map<std::pair<std::string, u64>, u64> outside;
    u64 in_eboot = 0;
    for (const Sample& s : snap.samples) {
        // The subtraction is unsigned, so one comparison checks both ends. With base 0x400000, a
        // pc of 0x3FFFFF wraps to 0xFFFFFFFFFFFFFFFF and fails the test, while 0x401234 gives
        // offset 0x1234.
        const u64 offset = s.pc - base;
        if (offset <= kEbootSpan) {
            ++exact[offset];
            // Clearing the low eight bits gives the start of the block: offset 0x1234 is counted
            // under 0x1200.
            ++blocks[offset & ~u64{0xFF}];
            ++in_eboot;
            continue;
        }
        const HostModule* m = FindHostModule(in.modules, s.pc);
        if (m != nullptr && !m->path.empty()) {
            ++outside[{m->path, s.pc - m->base}];
        } else {
            // No named module holds the address, so the absolute address stands in for the offset.
            ++outside[{"?", s.pc}];
        }
    }
    std::string text = fmt::format("{} samples of the game thread in frames longer than {} ms, {} in the eboot "
                                   "(addresses are offsets from its base; Ghidra VA = offset + image base)\n",
                                   snap.samples.size(), kSlowFrameMs, in_eboot);
    text += fmt::format("\n{}:\n", "256-byte blocks");
    for (const auto& [offset, count] : Top(blocks, 40)) {
        text += fmt::format("  {:6}  {:x}\n", count, offset);
    }
    text += fmt::format("\n{}:\n", "exact addresses");
    for (const auto& [offset, count] : Top(exact, 40)) {
        text += fmt::format("  {:6}  {:x}\n", count, offset);
    }
    text += "\noutside the eboot (module, offset):\n";
    for (const auto& [key, count] : Top(outside, 40)) {
        text += fmt::format("  {:6}  {:x}  {}\n", count, key.second, key.first);
    }
    return text;
}

} // namespace

// `end` is exclusive. The result points into `modules` and is valid only as long as that vector is
// neither changed nor destroyed.
const HostModule* FindHostModule(const std::vector<HostModule>& modules, u64 address) {
    for (const HostModule& m : modules) {
        if (m.base <= address && address < m.end) {
            return &m;
        }
    }
    return nullptr;
}

// g++ 12 takes the inserts into a vector it cannot prove non-empty for writes past its end.
ZEPH_GCC_FALSE_POSITIVE("-Wstringop-overflow")
ReportEntries BuildReport(const ReportInputs& in) {
    const Snapshot& snap = *in.snapshot;
    ReportEntries out;
    // The record count goes first as a u64, so a reader knows how many 144-byte samples follow.
    // The frame entry below is laid out the same way with 40-byte marks.
    Append(out.probe, static_cast<u64>(snap.samples.size()));
    for (const Sample& s : snap.samples) {
        Append(out.probe, s);
    }

    out.header = fmt::format("threads {}|{}\neboot {:x}\n", snap.names[0], snap.names[1], in.ebootBase.value_or(0));
    // Keeps a module from being listed twice. Comparing pointers is enough because `in.modules`
    // does not change during this function, so the header names just the modules that samples
    // touched, in order of first appearance.
    std::unordered_set<const HostModule*> listed;
    const auto list = [&](u64 address) {
        if (address == 0) {
            return;
        }
        const HostModule* m = FindHostModule(in.modules, address);
        if (m != nullptr && listed.insert(m).second) {
            out.header += fmt::format("module {:x} {:x} {}\n", m->base, m->end, m->path);
        }
    };
    for (const Sample& s : snap.samples) {
        list(s.pc);
        for (u64 frame : s.frames) {
            list(frame);
        }
    }

    if (snap.mode == Mode::Blocks) {
        out.blocks = BlocksText(in);
    }
    // Offsets need a base, so without a game module there is no slow-frame text even in that mode.
    if (snap.mode == Mode::SlowFrame && in.ebootBase.has_value()) {
        out.slow = SlowText(in, *in.ebootBase);
    }

    Append(out.frames, static_cast<u64>(snap.marks.size()));
    for (const FrameMark& m : snap.marks) {
        Append(out.frames, m);
    }
    return out;
}
ZEPH_GCC_FALSE_POSITIVE_END

namespace {
// Symbols and source lines of the process's modules; opened on first use and kept, since the
// modules it reads stay loaded.
Dwfl* ProcessSymbols() {
    // The static initialiser runs once, even with several callers. A failure is kept as well:
    // later calls get null and do not try again.
    static Dwfl* const dwfl = [] {
        // Static because the Dwfl handle keeps a pointer to this table for as long as it lives.
        static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                                 nullptr};
        Dwfl* d = dwfl_begin(&callbacks);
        if (d != nullptr && (dwfl_linux_proc_report(d, getpid()) != 0 || dwfl_report_end(d, nullptr, nullptr) != 0)) {
            dwfl_end(d);
            d = nullptr;
        }
        return d;
    }();
    return dwfl;
}
} // namespace

Symbolizer::Symbolizer(std::vector<HostModule> modules) : modules_(std::move(modules)) {}

namespace {
// The name of the function holding `address`: from the module's full symbol table, which also
// names the functions an executable does not export, else from the dynamic one.
std::string SymbolName(Dwfl* dwfl, u64 address) {
    const char* name = nullptr;
    if (dwfl != nullptr) {
        if (Dwfl_Module* module = dwfl_addrmodule(dwfl, address); module != nullptr) {
            name = dwfl_module_addrname(module, address);
        }
    }
    Dl_info info{};
    // dladdr can succeed with a null dli_sname when it finds the module but no matching symbol, so
    // `name` is tested again below.
    if (name == nullptr && dladdr(reinterpret_cast<void*>(address), &info) != 0) {
        name = info.dli_sname;
    }
    if (name == nullptr) {
        return {};
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // Names that are not mangled C++ names, such as those of C functions, fail to demangle and are
    // used as they are. The demangled buffer comes from malloc, hence the free; freeing null does
    // nothing.
    std::string text = status == 0 && demangled != nullptr ? demangled : name;
    std::free(demangled);
    return text;
}
} // namespace

const std::string& Symbolizer::Text(u64 address) {
    // One lookup both finds a known text and reserves the place for a new one. References to
    // elements of an unordered_map survive rehashing, so the returned reference holds as long as
    // the Symbolizer does.
    auto [it, added] = texts_.try_emplace(address);
    if (!added) {
        return it->second;
    }
    const HostModule* m = FindHostModule(modules_, address);
    const std::string module = m != nullptr ? FileName(m->path) : "?";
    Dwfl* dwfl = m != nullptr ? ProcessSymbols() : nullptr;
    const std::string name = m != nullptr ? SymbolName(dwfl, address) : std::string();
    // The symbol is cut to 100 characters, which keeps long template names from swamping a line.
    // Without a symbol the text is the offset in the module, or the whole address after "?" when
    // there is no module.
    if (!name.empty()) {
        it->second = fmt::format("{}!{}", module, name.substr(0, 100));
    } else {
        it->second = fmt::format("{}+{:x}", module, address - (m != nullptr ? m->base : 0));
    }
    if (dwfl != nullptr) {
        Dwfl_Line* line = dwfl_getsrc(dwfl, address);
        int number = 0;
        const char* file = line != nullptr ? dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr) : nullptr;
        if (file != nullptr) {
            it->second += fmt::format(" ({}:{})", FileName(file), number);
        }
    }
    return it->second;
}

void WriteReport(const std::string& stem, std::optional<u64> eboot_base) {
    if (!Enabled()) {
        return;
    }
    // This stops the sampler before anything is read, so the rings no longer receive samples while
    // the report is built.
    const Snapshot snap = TakeSnapshot();
    ReportInputs in;
    in.snapshot = &snap;
    in.ebootBase = eboot_base;
    in.modules = HostModules();
    // With no modules the range stays 0 to 0, which holds no address, and no frame is taken for
    // the runtime's own.
    if (!in.modules.empty()) {
        in.ownBase = in.modules.front().base; // the executable comes first
        in.ownEnd = in.modules.front().end;
    }
    // Built on the first call only. Of the report's texts just the blocks one asks for symbols, so
    // the other modes do not pay for loading them.
    std::unique_ptr<Symbolizer> symbolizer;
    // Captures locals by reference, which holds because BuildReport finishes with the callback
    // before this function returns.
    in.symbolize = [&](u64 address) {
        if (symbolizer == nullptr) {
            symbolizer = std::make_unique<Symbolizer>(in.modules);
        }
        return symbolizer->Text(address);
    };
    ReportEntries entries = BuildReport(in);
    DebugReport& report = DebugReports();
    constexpr auto kSession = DebugReport::Category::Session;
    report.AddEntry(stem + ".probe", std::move(entries.probe), kSession);
    report.AddEntry(stem + ".probe.txt", entries.header, kSession);
    if (entries.blocks) {
        report.AddEntry(stem + ".blocks.txt", *entries.blocks, kSession);
    }
    if (entries.slow) {
        report.AddEntry(stem + ".slow.txt", *entries.slow, kSession);
    }
    report.AddEntry(stem + ".probe.frames", std::move(entries.frames), kSession);
}

} // namespace Zeph::Profiler
