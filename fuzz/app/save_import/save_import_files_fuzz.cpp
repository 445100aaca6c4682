// Whatever another runner left in a settings file, a param.sfo or a param.bin, the save import's
// readers answer without crashing: a named folder lies below the settings file's folder or is
// absolute, a param.sfo refusal is one of the known sentences, and a param.bin is taken only at
// its exact size with its three texts terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "app/save_import/save_import.h"
#include "orbis/internals/save_data/save_data.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
    static const fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / fmt::format("save_import_files_fuzz.{}", ::getpid());
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

const char* const kRefusals[] = {
    "sce_sys/param.sfo is missing, unreadable or not a regular file",
    "could not read the size of sce_sys/param.sfo",
    "sce_sys/param.sfo exceeds 1 MiB",
    "sce_sys/param.sfo could not be parsed",
    "invalid SAVEDATA_BLOCKS size in param.sfo",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Zeph::SaveImport;
    const fs::path file = Folder() / "input";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (const Source source : {Source::brinePS4, Source::KelvarPort}) {
        const fs::path folder = ReadLauncherUserFolder(file, source);
        if (!folder.empty() && !folder.is_absolute() && !folder.native().starts_with(Folder().native())) {
            std::abort();
        }
    }
    if (const auto refusal = CheckParamSfo(file)) {
        bool known = false;
        for (const char* text : kRefusals) {
            known = known || *refusal == text;
        }
        if (!known) {
            std::abort();
        }
    }
    Libraries::SaveData::OrbisSaveDataParam param{};
    if (ReadParamBin(file, param)) {
        if (size != sizeof(param) || !std::memchr(param.title, 0, sizeof(param.title)) ||
            !std::memchr(param.subTitle, 0, sizeof(param.subTitle)) ||
            !std::memchr(param.detail, 0, sizeof(param.detail))) {
            std::abort();
        }
    }
    return 0;
}
