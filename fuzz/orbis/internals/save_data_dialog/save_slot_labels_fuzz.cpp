// Any texts a save carries give labels drawn from those texts, and copy names within the folder
// name limit that never split a character the base did not split.
#include <cstdlib>
#include <string>
#include <string_view>

#include "orbis/internals/save_data/dialog/save_dialog.h"

namespace {

// The input's NUL-separated fields, missing ones empty.
std::string_view Field(std::string_view& rest) {
    const size_t end = rest.find('\0');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return field;
}

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace Libraries::SaveData::Dialog;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    SaveSlot slot;
    slot.dirName = std::string(Field(rest));
    slot.title = std::string(Field(rest));
    slot.subtitle = std::string(Field(rest));
    slot.detail = std::string(Field(rest));
    const std::string_view suffix = Field(rest).substr(0, 8);

    const SaveSlotLabels labels = BuildSlotLabels(slot, "SAVE GAME");
    if (labels.displayTitle.empty() || labels.shortTitle.empty() || !Contains(labels.displayTitle, labels.shortTitle)) {
        std::abort();
    }
    if (!Contains(slot.detail, labels.difficulty)) {
        std::abort();
    }
    // A padded play time gains exactly one leading zero.
    const std::string_view play = labels.playTime;
    if (!Contains(slot.detail, play) && !(play.starts_with('0') && Contains(slot.detail, play.substr(1)))) {
        std::abort();
    }

    const std::string name = MakeCopyName(slot.dirName, suffix);
    if (name.size() > 31 && suffix.size() <= 31) {
        std::abort();
    }
    if (!name.ends_with(suffix)) {
        std::abort();
    }
    // What is left of the base is a prefix of it that ends before a character, never inside one.
    const std::string_view kept = std::string_view(name).substr(0, name.size() - suffix.size());
    if (!slot.dirName.starts_with(kept)) {
        std::abort();
    }
    if (kept.size() < slot.dirName.size() && kept.size() > 1) {
        const auto next = static_cast<unsigned char>(slot.dirName[kept.size()]);
        const bool cut_inside = next >= 0x80 && next <= 0xBF;
        const bool trimmed = kept.size() < slot.dirName.size() && slot.dirName[kept.size()] == ' ';
        if (cut_inside && !trimmed) {
            std::abort();
        }
    }
    return 0;
}
