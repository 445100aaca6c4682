/*
 * Builds a small game directory on disk for tests: the given eboot.bin, generated library modules
 * and a param.sfo, with write failures turned into std::runtime_error.
 */
#include "support/game_folder.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "orbis/core/file_format/psf.h"
#include "support/module_writer.h"

namespace TestSupport {

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check after the write covers both a file that could not be opened and a write that
    // failed, because the stream keeps its error state.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void WriteSyntheticGame(const std::filesystem::path& game, const std::vector<std::uint8_t>& eboot, bool with_fios) {
    WriteBytes(game / "eboot.bin", eboot);
    for (const char* module : {"libc", "libSceFios2"}) {
        if (!with_fios && std::string(module) == "libSceFios2") {
            continue;
        }
        ModuleSpec prx;
        prx.e_type = 0xFE18; // a dynamic library
        prx.module_name = prx.library_name = module;
        prx.segments = {ModuleSegment{.vaddr = 0, .bytes = std::vector<std::uint8_t>(0x4000, 0xC3)}};
        WriteBytes(game / "sce_module" / (std::string(module) + ".prx"), BuildElf(prx).bytes);
    }
    PSF psf;
    psf.AddString("TITLE_ID", "CUSA09002");
    // WriteBytes makes parent folders for the other files, but this one is written by PSF::Encode,
    // so its folder is made here first.
    std::filesystem::create_directories(game / "sce_sys");
    if (!psf.Encode(game / "sce_sys" / "param.sfo")) {
        throw std::runtime_error("cannot write " + (game / "sce_sys" / "param.sfo").string());
    }
}

} // namespace TestSupport
