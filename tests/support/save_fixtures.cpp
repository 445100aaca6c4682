/*
 * Writes small save folders to disk in two layouts. The layout functions create the title folder
 * and return its path, which the slot functions take to put a savedata file and its metadata below
 * it. Metadata images are built in memory first, then written through WriteBytes, which creates
 * the parent folders.
 */
#include "support/save_fixtures.h"

#include <cstring>
#include <fstream>

#include "orbis/core/file_format/psf.h"

namespace TestSupport {

namespace fs = std::filesystem;

std::vector<std::uint8_t> SaveParamSfo(std::string_view directory, std::string_view title) {
    PSF psf;
    psf.AddBinary("ACCOUNT_ID", std::vector<u8>(8, 0));
    psf.AddString("MAINTITLE", std::string(title));
    psf.AddString("SUBTITLE", "");
    psf.AddString("DETAIL", "");
    // The directory's room is 32 bytes; longer names (refused slots) go without it.
    if (directory.size() < 32) {
        // The longest name that gets the entry has 31 characters.
        psf.AddString("SAVEDATA_DIRECTORY", std::string(directory));
    }
    psf.AddInteger("SAVEDATA_LIST_PARAM", 0);
    psf.AddString("TITLE_ID", kSaveTitleId);
    psf.AddBinaryU64("SAVEDATA_BLOCKS", 32768);
    return *psf.EncodeToBuffer();
}

std::vector<std::uint8_t> ParamBin(std::string_view title, std::string_view subtitle, std::string_view detail,
                                   std::uint32_t user_param) {
    // Each text is cut one byte short of its field, so the zero fill leaves a terminator: a
    // 200-byte title keeps 127 bytes and byte 127 stays 0.
    std::vector<std::uint8_t> out(1328, 0);
    std::memcpy(out.data(), title.data(), std::min<std::size_t>(title.size(), 127));
    std::memcpy(out.data() + 128, subtitle.data(), std::min<std::size_t>(subtitle.size(), 127));
    std::memcpy(out.data() + 256, detail.data(), std::min<std::size_t>(detail.size(), 1023));
    std::memcpy(out.data() + 1280, &user_param, 4);
    return out;
}

void WriteBytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {
std::string_view AsText(const std::vector<std::uint8_t>& bytes) {
    // The view borrows the vector's storage. A temporary passed in lives until the full expression
    // ends, which covers the WriteBytes call, but the view must not be kept.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
} // namespace

fs::path WriteSceSysSlot(const fs::path& title, const std::string& name, std::string_view savedata) {
    const fs::path slot = title / name;
    WriteBytes(slot / "SAVEDATA", savedata);
    WriteBytes(slot / "sce_sys" / "param.sfo", AsText(SaveParamSfo(name)));
    return slot;
}

fs::path WriteKelvarSlot(const fs::path& title, const std::string& name, std::string_view savedata,
                         const std::vector<std::uint8_t>& param_bin) {
    const fs::path slot = title / name;
    WriteBytes(slot / "SAVEDATA", savedata);
    // An empty record leaves out the sibling folder too, since only this write would create it.
    if (!param_bin.empty()) {
        WriteBytes(title / (name + ".sce_sys") / "param.bin", AsText(param_bin));
    }
    return slot;
}

fs::path WriteBrineLayout(const fs::path& root, const std::string& user) {
    // The home_dir value has to match the "home" component of the title path below.
    WriteBytes(root / "config.json", R"({"General": {"home_dir": "home"}})");
    const fs::path title = root / "home" / user / "savedata" / kSaveTitleId;
    fs::create_directories(title);
    return title;
}

fs::path WriteKelvarLayout(const fs::path& root) {
    const fs::path title = root / "savedata" / "1" / kSaveTitleId;
    fs::create_directories(title);
    return title;
}

} // namespace TestSupport
