#pragma once
// The release check run at a normal start, under the update lock.
#include <filesystem>
#include <string_view>

namespace Zeph {

class ReleaseCheck {
public:
    virtual ~ReleaseCheck() = default;
    // True when the program is to end at once (an update was installed and started). Throws on
    // failure; the entry swallows it.
    virtual bool Check(const std::filesystem::path& executable_folder, const std::filesystem::path& game_folder,
                       std::string_view running_version) = 0;
};

// Used until the updater exists: no release service is asked and the start goes on.
class NoReleaseCheck final : public ReleaseCheck {
public:
    bool Check(const std::filesystem::path&, const std::filesystem::path&, std::string_view) override {
        return false;
    }
};

} // namespace Zeph
