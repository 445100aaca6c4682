#pragma once
// The other runners' save folders, as the save import finds them: brinePS4's launcher settings and
// numbered user folders with sce_sys metadata, and KelvarPort's savedata/1 with param.bin in a
// sibling ".sce_sys" folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

inline constexpr const char* kSaveTitleId = "CUSA09001";

// A save's param.sfo image naming `directory`.
std::vector<std::uint8_t> SaveParamSfo(std::string_view directory, std::string_view title = "Pale Oath");
// KelvarPort's 1,328-byte save record.
std::vector<std::uint8_t> ParamBin(std::string_view title, std::string_view subtitle, std::string_view detail,
                                   std::uint32_t user_param);

// title/name with SAVEDATA and sce_sys/param.sfo; the slot's path.
std::filesystem::path WriteSceSysSlot(const std::filesystem::path& title, const std::string& name,
                                      std::string_view savedata);
// title/name with SAVEDATA only, and title/name.sce_sys/param.bin unless `param_bin` is empty.
std::filesystem::path WriteKelvarSlot(const std::filesystem::path& title, const std::string& name,
                                      std::string_view savedata, const std::vector<std::uint8_t>& param_bin);

// root/config.json naming "home" as the home folder and root/home/<user>/savedata/<id>; the title
// folder.
std::filesystem::path WriteBrineLayout(const std::filesystem::path& root, const std::string& user = "0042");
// root/savedata/1/<id>; the title folder.
std::filesystem::path WriteKelvarLayout(const std::filesystem::path& root);

// Writes a whole file, creating its folders.
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);

} // namespace TestSupport
