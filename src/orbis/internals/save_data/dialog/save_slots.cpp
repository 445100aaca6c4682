/*
 * Turns save folders on disk into the entries a save dialog lists, and answers whether a gameplay
 * save exists at all. AddSlot checks the name, opens the folder's parameter file, fills a
 * SaveSlot, appends it to state.slots and then has BuildSlotLabels work out the display texts from
 * it. Those texts come from matching what the game wrote against a table of label words.
 * Separately, HasGameplaySaves walks the saves root until GetGameplaySlotStamp accepts a folder.
 * Depending on the step, a host error skips the save, leaves one text empty or counts as a "no".
 */
#include <array>
#include <ctime>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "host/file_time.h"
#include "orbis/common/io_file.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Libraries::SaveData::Dialog {

namespace fs = std::filesystem;

namespace {

// The views point at the string literals of kSlotDetailLabels, so a row owns nothing. The
// bracketed prefix of a title is compared with autosave, the key of a detail line with the other
// two.
struct DetailLabels {
    std::string_view difficulty;
    std::string_view playTime;
    std::string_view autosave;
};

// The labels the game writes into its saves' texts, in each of its languages; every row is tried
// whatever the UI language is, since a save may have been made in another language.
constexpr std::array<DetailLabels, 14> kSlotDetailLabels{{
    {"Difficulty", "Play time", "Auto Save"},
    {"Dificuldade", "Tempo de jogo", "Salvamento automático"},
    {"Schwierigkeit", "Spielzeit", "Automatische Speicherung"},
    {"Dificultad", "Tiempo de juego", "Guardado automático"},
    {"Difficulté", "Temps de jeu", "Sauvegarde automatique"},
    {"Difficoltà", "Tempo di gioco", "Salvataggio automatico"},
    {"難易度", "プレイ時間", "オートセーブ"},
    {"난이도", "플레이 시간", "자동 저장"},
    {"Niveau", "Speeltijd", "Automatische opslagfunctie"},
    {"Poziom trudności", "Czas gry", "Automatyczny zapis"},
    {"Dificuldade", "Tempo de jogo", "Guardar Automaticamente"},
    {"Уровень сложности", "Время игры", "Автосохранение"},
    {"Zorluk", "Oynanış süresi", "Oto. Kayıt"},
    {"難度", "遊玩時間", "自動保存"},
}};

// The game's own title: a save titled with it says nothing about itself.
constexpr std::string_view kGameTitle = "Pale Oath";

// One tick is 100 ns, so an mtime of 25'000'000 is second 2 after the integer division in
// FormatSlotDate.
constexpr s64 kTicksPerSecond = 10'000'000;

// One plain folder name below the saves root.
bool PlainFolderName(std::string_view name) {
    // "a/b" or ".." would lead GetSaveDir's path to some other folder, and a NUL would end the
    // path early once it reaches a C call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Whether something is at the path; a question the host cannot answer counts as yes.
bool PresentOrUnknown(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    // The type is asked before ec, because a missing path may come with ec set as well.
    if (st.type() == fs::file_type::not_found) {
        return false;
    }
    // Permission denied, for example, sets ec to something other than "not found" and gives true.
    return !ec || !IsNotFound(ec);
}

} // namespace

// The result is a view into the caller's text and lives no longer than that text. '\r' counts as a
// blank, so lines that end in "\r\n" lose it too. For " a b " first is 1 and last is 3, which
// gives the three characters "a b"; text made of blanks alone gives an empty view.
std::string_view TrimSpaces(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Each limit is exclusive: 1023 is "1023 B", 1024 is "1.00 KB" and 1536 is "1.50 KB". Rounding
// happens after the unit is chosen, so one byte below a MiB reads "1024.00 KB".
std::string FormatSaveSize(u64 bytes) {
    constexpr u64 kKiB = 1024;
    constexpr u64 kMiB = kKiB * 1024;
    constexpr u64 kGiB = kMiB * 1024;
    if (bytes < kKiB) {
        return fmt::format("{} B", bytes);
    }
    if (bytes < kMiB) {
        return fmt::format("{:.2f} KB", static_cast<double>(bytes) / kKiB);
    }
    if (bytes < kGiB) {
        return fmt::format("{:.2f} MB", static_cast<double>(bytes) / kMiB);
    }
    return fmt::format("{:.2f} GB", static_cast<double>(bytes) / kGiB);
}

// Language 0 gets a month name and the 12-hour clock, every other language the numeric form: 14:05
// is "02:05 PM" in the first and "14:05" in the second. A time the host cannot convert gives an
// empty text, and the details panel leaves out a row with an empty value.
std::string FormatSlotDate(s64 mtime, u32 language) {
    const std::time_t seconds = static_cast<std::time_t>(mtime / kTicksPerSecond);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) {
        return {};
    }
    if (language == 0) {
        return fmt::format("{:%d %b %Y · %I:%M %p}", local);
    }
    return fmt::format("{:%Y-%m-%d · %H:%M}", local);
}

SaveSlotLabels BuildSlotLabels(const SaveSlot& slot, std::string_view defaultTitle) {
    SaveSlotLabels labels;
    labels.sizeText = slot.sizeText;
    labels.dateText = slot.dateText;
    if (!slot.subtitle.empty()) {
        labels.displayTitle = slot.subtitle;
    } else if (!slot.title.empty() && slot.title.find(kGameTitle) == std::string::npos) {
        labels.displayTitle = slot.title;
    } else if (!slot.dirName.empty()) {
        labels.displayTitle = slot.dirName;
    } else {
        labels.displayTitle = std::string(defaultTitle);
    }

    labels.shortTitle = labels.displayTitle;
    bool prefixed = false;
    // This view looks into labels.displayTitle, so that string must not change until the prefix is
    // dealt with; only shortTitle is written below.
    const std::string_view title = labels.displayTitle;
    if (title.starts_with('(')) {
        const size_t close = title.find(')');
        if (close != std::string_view::npos) {
            // For "(Auto Save) Chapter 3" close is 10, inside is the nine characters "Auto Save"
            // and shortTitle becomes "Chapter 3". A bare "(Auto Save)" still marks the slot as an
            // autosave but keeps its full text as shortTitle.
            const std::string_view inside = title.substr(1, close - 1);
            for (const DetailLabels& row : kSlotDetailLabels) {
                if (inside == row.autosave) {
                    prefixed = true;
                    const std::string_view rest = TrimSpaces(title.substr(close + 1));
                    if (!rest.empty()) {
                        labels.shortTitle = std::string(rest);
                    }
                    break;
                }
            }
        }
    }
    labels.autosave = prefixed || (slot.dirName.size() >= 8 && slot.dirName.starts_with("AUTOSAVE"));

    std::string_view detail = slot.detail;
    while (!detail.empty()) {
        const size_t end = detail.find('\n');
        const std::string_view line = detail.substr(0, end);
        detail = end == std::string_view::npos ? std::string_view{} : detail.substr(end + 1);
        // Splitting at the first colon keeps those inside the value: "Play time: 1:23:45" gives
        // the key "Play time" and the value "1:23:45". If a key occurs twice, the later line wins.
        const size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) {
            continue;
        }
        const std::string_view key = TrimSpaces(line.substr(0, colon));
        const std::string_view value = TrimSpaces(line.substr(colon + 1));
        for (const DetailLabels& row : kSlotDetailLabels) {
            if (key == row.difficulty) {
                labels.difficulty = std::string(value);
                break;
            }
            if (key == row.playTime) {
                labels.playTime = std::string(value);
                break;
            }
        }
    }
    // "1:23:45" lines up with "12:34:56".
    if (labels.playTime.size() > 6 && labels.playTime[1] == ':') {
        labels.playTime.insert(labels.playTime.begin(), '0');
    }
    return labels;
}

bool AddSlot(SaveDialogState& state, std::string_view dirName) {
    if (!PlainFolderName(dirName)) {
        LOG_INFO(Lib_SaveDataDialog, "skipped a save name that is not one folder name");
        return false;
    }
    const fs::path folder = GetSaveDir(dirName);
    const fs::path sys = folder / "sce_sys";
    const fs::path param_path = GetParamSfoPath(folder);
    PSF psf;
    try {
        if (!Exists(param_path) || !psf.Open(param_path)) {
            return false;
        }
    } catch (const fs::filesystem_error& e) {
        LOG_INFO(Lib_SaveDataDialog, "skipped save {}: {}", dirName, e.what());
        return false;
    }

    // The time and the texts are read from psf before it is moved into slot.param further down.
    SaveSlot slot;
    slot.dirName = std::string(dirName);
    slot.mtime = psf.LastWriteTime();
    slot.dateText = FormatSlotDate(slot.mtime, state.language);
    try {
        slot.sizeText = FormatSaveSize(Common::DirectorySize(folder));
    } catch (const fs::filesystem_error& e) {
        LOG_INFO(Lib_SaveDataDialog, "cannot measure save {}: {}", dirName, e.what());
    }
    // A save whose icon is missing or unreadable is listed without one.
    const fs::path icon_path = sys / "icon0.png";
    std::error_code ec;
    if (fs::is_regular_file(icon_path, ec)) {
        try {
            slot.icon = Zeph::Overlay::UiTexture::LoadFile(icon_path);
        } catch (const std::exception& e) {
            LOG_INFO(Lib_SaveDataDialog, "cannot read the icon of save {}: {}", dirName, e.what());
        }
    }
    // A marker that cannot be checked marks the save as corrupted.
    slot.corrupted = PresentOrUnknown(sys / "corrupted");
    slot.title = std::string(psf.GetString("MAINTITLE").value_or(""));
    slot.subtitle = std::string(psf.GetString("SUBTITLE").value_or(""));
    slot.detail = std::string(psf.GetString("DETAIL").value_or(""));
    slot.param = std::move(psf);
    slot.isNewItem = false;
    // The append may move the whole vector, so pointers or references to earlier slots must not be
    // kept across a call.
    state.slots.push_back(std::move(slot));
    SaveSlot& added = state.slots.back();
    added.labels = BuildSlotLabels(added, Text(state.language, kTextSaveGame));
    return true;
}

std::optional<s64> GetGameplaySlotStamp(const fs::path& folder) {
    if (Common::ToLower(folder.filename().string()) == "userdata") {
        return std::nullopt;
    }
    const fs::path savedata = folder / "SAVEDATA";
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(savedata, ec);
    // symlink_status does not follow links, so a link named SAVEDATA is seen as a link and
    // refused, whatever it points at.
    if (ec || !fs::exists(st) || fs::is_directory(st) || fs::is_symlink(st)) {
        return std::nullopt;
    }
    if (!IsSaveDirectory(folder, ec) || ec) {
        return std::nullopt;
    }
    if (PresentOrUnknown(folder / "sce_sys" / "corrupted")) {
        return std::nullopt;
    }
    timespec written{};
    int error = 0;
    if (!Host::LastWriteTime(savedata, true, written, error)) {
        return std::nullopt;
    }
    return Host::FileTimeTicks(written);
}

bool HasGameplaySaves() {
    std::error_code ec;
    fs::directory_iterator it(SavesRoot(), ec);
    if (ec) {
        return false;
    }
    // increment(ec) reports a failed read through ec instead of throwing, as a range-based loop
    // would.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return false;
        }
        if (GetGameplaySlotStamp(it->path())) {
            return true;
        }
    }
    return false;
}

} // namespace Libraries::SaveData::Dialog
