// Whatever config.cfg holds, the reader keeps only valid values, and writing every setting back
// into that file makes the reader see exactly those values again, whatever foreign lines stay.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "app/settings/settings.h"

namespace {

// Each input makes a round trip: it is written as config.cfg, loaded into Settings, checked, saved
// back over the same file through AllPairs and loaded once more. A value out of range or a
// difference between the two loads aborts, which the fuzzer reports as a crash. The folder's name
// holds the process id, so that fuzzers running side by side do not share a file.
const std::filesystem::path& Folder() {
    static const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / fmt::format("config_file_fuzz.{}", ::getpid());
    return folder;
}

std::string Flag(bool value) { return value ? "true" : "false"; }

// Turns a stored index into the name used in the file. The settings kept as an index into a name
// table get their range check here, not in the entry point.
template <typename Table>
std::string Name(const Table& table, s32 index) {
    if (index < 0 || static_cast<std::size_t>(index) >= table.size()) {
        std::abort(); // the reader stored a value outside its table
    }
    return std::string(table[static_cast<std::size_t>(index)]);
}

// The restart path's 35 pairs.
std::vector<Zeph::ConfigEntry> AllPairs(const Zeph::Settings& s) {
    // The resolution is checked before it indexes its table below. A frame rate has no index to
    // check, so an empty name marks one that is not known.
    if (s.resolution < 0 || s.resolution >= static_cast<s32>(Zeph::kResolutions.size()) ||
        Zeph::FrameRateName(s.fps).empty()) {
        std::abort();
    }
    std::vector<Zeph::ConfigEntry> pairs = {
        {"resolution", std::string(Zeph::kResolutions[static_cast<std::size_t>(s.resolution)].name)},
        {"fps", std::string(Zeph::FrameRateName(s.fps))},
        {"display_mode", Name(Zeph::kDisplayModeNames, s.display_mode)},
        {"vrr", Flag(s.vrr)},
        {"vsync", Name(Zeph::kVsyncNames, s.vsync)},
        {"nvidia_reflex", Flag(s.nvidia_reflex)},
        {"hdr", Flag(s.hdr)},
        {"hdr_auto", Flag(s.hdr_auto)},
        {"hdr_paper_white", fmt::format("{}", s.hdr_paper_white)},
        {"hdr_peak", fmt::format("{}", s.hdr_peak)},
        {"msaa", fmt::format("{}", s.msaa)},
        {"anisotropy", fmt::format("{}", s.anisotropy)},
        {"anti_aliasing", Name(Zeph::kAntiAliasingNames, s.anti_aliasing)},
        {"scaling_filter", Name(Zeph::kScalingFilterNames, s.scaling_filter)},
        {"skip_intro", Flag(s.skip_intro)},
        {"skip_videos", Flag(s.skip_videos)},
        {"cinematics_4k", Flag(s.cinematics_4k)},
        {"shader_recompilation", Name(Zeph::kShaderRecompilationNames, s.shader_recompilation)},
        {"shader_mechanism", Name(Zeph::kShaderMechanismNames, s.shader_mechanism)},
        {"lazy_aot", Flag(s.lazy_aot)},
    };
    // The remaining settings come from the application's own list. A setting in neither list would
    // not be written back, and its round trip would go untested.
    for (const Zeph::ConfigEntry& e : Zeph::ExtraConfigEntries(s)) {
        pairs.push_back(e);
    }
    return pairs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    // Made and removed by every run, so that nothing stays behind when the fuzzer ends.
    std::filesystem::create_directories(Folder());
    const std::filesystem::path path = Folder() / "config.cfg";
    {
        // The enclosing block closes the stream, and so flushes it, before LoadConfig opens the
        // file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) {
            std::abort();
        }
    }
    Zeph::Settings read;
    Zeph::LoadConfig(read, path);
    // These numbers have no name table, so their limits are checked here: a paper white of 80 or
    // 500 passes and 79 aborts, and an msaa of 3 aborts although it lies between two valid values.
    if (read.hdr_paper_white < 80 || read.hdr_paper_white > 500 || read.hdr_peak < 400 || read.hdr_peak > 10000 ||
        read.vibration < 0 || read.vibration > 100 ||
        (read.msaa != 1 && read.msaa != 2 && read.msaa != 4) ||
        (read.anisotropy != 0 && read.anisotropy != 4 && read.anisotropy != 8 && read.anisotropy != 16)) {
        std::abort();
    }
    Zeph::SaveConfig(path, AllPairs(read));
    // Starts from the defaults and not from the first result, so a value lost on the way shows up
    // as a difference unless it equals its default.
    Zeph::Settings again;
    Zeph::LoadConfig(again, path);
    if (!(again == read)) {
        std::abort();
    }
    // Reached only when all checks hold; an abort leaves the folder and its config.cfg behind.
    std::filesystem::remove_all(Folder());
    return 0;
}
