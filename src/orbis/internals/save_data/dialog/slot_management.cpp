/*
 * Carries out the overwrite, delete and duplicate prompts of the save list, and opens the saves
 * folder on the host. RunSlotAction draws the prompt for pendingAction; on a yes it turns the row
 * in actionIndex into a slot index and passes that to the matching step. Delete and duplicate
 * first ask InUse, then change the disk, and touch the slot list last, so a disk failure leaves
 * the list as it was and ends in a notice. The naming helpers settle on a free folder name before
 * a copy starts.
 */
#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <imgui.h>

#include "host/process.h"
#include "orbis/common/log.h"
#include "orbis/internals/save_data/backup.h"
#include "orbis/internals/save_data/dialog/dialog_draw.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Libraries::SaveData::Dialog {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, not characters. OrbisSaveDataDirName holds 32 bytes, so 31 leaves room for the
// terminator.
constexpr size_t kMaxDirName = 31;
constexpr std::string_view kAutosavePrefix = "AUTOSAVE - ";

// True for the second and later bytes of a UTF-8 character. The cast matters where char is signed,
// since those bytes would compare as negative numbers.
bool IsContinuationByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 && b <= 0xBF;
}

// Builds a folder name from the title: bytes the filter rejects are dropped and ASCII letters
// raised, so "Boss: Day 2" gives "AUTOSAVE - BOSS DAY 2". Bytes from 0x80 up pass unchanged, which
// keeps UTF-8 titles whole. A title equal to the folder name counts as no title.
std::string AutosaveBase(const SaveSlot& slot) {
    std::string text = slot.labels.shortTitle == slot.dirName ? std::string() : slot.labels.shortTitle;
    std::string clean;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
            continue;
        }
        clean.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    // With no title left, the local time stands in. It takes 13 bytes, which with the 11-byte
    // prefix stays under kMaxDirName.
    if (clean.empty()) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        clean = fmt::format("{:%y%m%d-%H%M%S}", local);
    }
    return std::string(kAutosavePrefix) + clean;
}

// A save the game has mounted, or one whose backup is still queued, is not touched underneath it.
bool InUse(const std::string& dirName) {
    for (const auto& slot : MountSlots()) {
        if (slot && slot->dirName == dirName) {
            return true;
        }
    }
    return Backup::IsQueued(GetSaveDir(dirName));
}

// Copies the tree, then gives every copied entry its source's write time, so the copy sorts and
// dates like the original.
void CopyWithTimes(const fs::path& from, const fs::path& to) {
    // Links are left out: following one would copy whatever it points at, inside the saves or not.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    // Runs after the whole copy, because creating files in a folder changes that folder's own
    // write time. A time that cannot be read or set is skipped and does not fail the copy.
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code ec;
        const fs::path target = to / fs::relative(it->path(), from, ec);
        if (ec) {
            continue;
        }
        const auto time = fs::last_write_time(it->path(), ec);
        if (!ec) {
            fs::last_write_time(target, time, ec);
        }
    }
    // The iterator does not visit the root itself, so its time is carried over separately.
    std::error_code ec;
    const auto time = fs::last_write_time(from, ec);
    if (!ec) {
        fs::last_write_time(to, time, ec);
    }
}

// The host's file manager opens the saves folder; it cannot select one folder in it.
bool RevealWithFileManager(const std::string& path) {
    return Host::OpenInFileManager(fs::path(path).parent_path().string());
}

} // namespace

// Fits base and suffix into kMaxDirName bytes by shortening the base alone. With " (2)" the limit
// is 31 - 4 = 27, so a 30-byte base loses at least 3 bytes and the number survives.
std::string MakeCopyName(std::string_view base, std::string_view suffix) {
    const size_t limit = suffix.size() < kMaxDirName ? kMaxDirName - suffix.size() : 0;
    std::string name(base);
    if (name.size() > limit) {
        size_t cut = limit;
        if (limit > 0) {
            // name[cut] is the first byte dropped. If it is a continuation byte the cut would
            // split a character, so it moves back to the lead byte: a 3-byte character at bytes 25
            // to 27 moves a cut at 27 to 25.
            while (cut > 1 && IsContinuationByte(name[cut])) {
                --cut;
            }
        }
        name.resize(cut);
    }
    // A cut can land just after a space; trimming avoids a double space before the suffix, or a
    // folder name that ends in one when the suffix is empty.
    while (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    name += suffix;
    return name;
}

// symlink_status does not follow links, so a link whose target is gone still counts as taken.
bool SaveDirExists(std::string_view name) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(GetSaveDir(name), ec);
    if (st.type() == fs::file_type::not_found) {
        return false;
    }
    // A name the host cannot answer for is taken, so nothing is copied over it.
    return !ec || !IsNotFound(ec);
}

// An autosave's copy is named by title and tries the plain name first; other saves go straight to
// a number, since their own name is taken. With "SAVE" and "SAVE (2)" on disk, duplicating "SAVE"
// gives "SAVE (3)". Null once every number up to 99 is taken.
std::optional<std::string> DuplicateName(const SaveSlot& slot) {
    if (slot.labels.autosave) {
        const std::string base = AutosaveBase(slot);
        std::string first = MakeCopyName(base, "");
        if (!SaveDirExists(first)) {
            return first;
        }
        for (int n = 2; n <= 99; ++n) {
            std::string candidate = MakeCopyName(base, fmt::format(" ({})", n));
            if (!SaveDirExists(candidate)) {
                return candidate;
            }
        }
        return std::nullopt;
    }
    for (int n = 2; n <= 99; ++n) {
        std::string candidate = MakeCopyName(slot.dirName, fmt::format(" ({})", n));
        if (!SaveDirExists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// index counts slots, not rows, and must be in range; RunSlotAction checks it and holds the mutex
// during the call.
bool SaveDialogUi::ConfirmDelete(s32 index) {
    SaveSlot& slot = state->slots[static_cast<size_t>(index)];
    const std::string name = slot.dirName;
    const u32 lang = state->language;
    if (InUse(name)) {
        Trace(fmt::format("DIALOG_TRACE save delete failed directory={} error={}", name, "the save is in use"));
        ShowSlotNotice(Text(lang, kTextDeleteSave), Text(lang, kTextNotDeleted));
        return false;
    }
    std::error_code ec;
    fs::remove_all(GetSaveDir(name), ec);
    if (ec) {
        Trace(fmt::format("DIALOG_TRACE save delete failed directory={} error={}", name, ec.message()));
        ShowSlotNotice(Text(lang, kTextDeleteSave), Text(lang, kTextNotDeleted));
        return false;
    }
    Trace(fmt::format("DIALOG_TRACE save deleted directory={}", name));
    state->slots.erase(state->slots.begin() + index);
    // Row numbers count the new-save row; the slot that followed takes the deleted one's row.
    selected = actionIndex;
    scrollToSelected = true;
    pendingAction = SlotAction::None;
    return true;
}

bool SaveDialogUi::ConfirmDuplicate(s32 index) {
    // A copy, not a reference: AddSlot changes the state and may move its slots, while the
    // source's name is still needed for the trace.
    const SaveSlot source = state->slots[static_cast<size_t>(index)];
    const u32 lang = state->language;
    // Failures before a name is chosen pass none, so nothing is removed; later ones pass the new
    // name, and the partial copy is deleted.
    auto fail = [&](const std::string& error, const std::optional<std::string>& made) {
        Trace(fmt::format("DIALOG_TRACE save duplicate failed directory={} error={}", source.dirName, error));
        if (made) {
            std::error_code ignored;
            fs::remove_all(GetSaveDir(*made), ignored);
        }
        ShowSlotNotice(Text(lang, kTextDuplicateSave), Text(lang, kTextNotDuplicated));
        return false;
    };
    if (InUse(source.dirName)) {
        return fail("the save is in use", std::nullopt);
    }
    const std::optional<std::string> name = DuplicateName(source);
    if (!name) {
        return fail("no free name", std::nullopt);
    }
    try {
        CopyWithTimes(GetSaveDir(source.dirName), GetSaveDir(*name));
    } catch (const fs::filesystem_error& e) {
        return fail(e.code().message(), name);
    }
    if (!AddSlot(*state, *name)) {
        return fail("the copy has no readable param.sfo", name);
    }
    Trace(fmt::format("DIALOG_TRACE save duplicated directory={} as={}", source.dirName, *name));
    // Selects the last slot as a row. With 5 slots after the add, that is row 4, or row 5 when the
    // new-save row comes first.
    selected = static_cast<s32>(state->slots.size()) - 1 + (state->newItem ? 1 : 0);
    scrollToSelected = true;
    pendingAction = SlotAction::None;
    return true;
}

void SaveDialogUi::RunSlotAction() {
    // Held through the drawing and the action, so the slot index checked below still fits when the
    // slot is used.
    std::lock_guard lock(mutex);
    if (!state || pendingAction == SlotAction::None) {
        return;
    }
    const u32 lang = state->language;
    std::string title;
    std::string message;
    bool question = true;
    switch (pendingAction) {
    case SlotAction::Overwrite:
        title = Text(lang, kTextOverwriteSave);
        message = Text(lang, kTextAskOverwrite);
        break;
    case SlotAction::Delete:
        title = Text(lang, kTextDeleteSave);
        message = Text(lang, kTextAskDelete);
        break;
    case SlotAction::Duplicate:
        title = Text(lang, kTextDuplicateSave);
        message = Text(lang, kTextAskDuplicate);
        break;
    default:
        title = noticeTitle ? noticeTitle : "";
        message = noticeMessage;
        question = false;
        break;
    }
    // Input counts from the frame after actionFrame: with 120 recorded, frame 120 passes false and
    // frame 121 true.
    const bool input_ready = actionFrame < ImGui::GetFrameCount();
    const PromptAnswer answer = DrawPromptBar(ImGui::GetIO(), title, message, question, input_ready, false);
    if (answer == PromptAnswer::None) {
        return;
    }
    // Row numbers count the new-save row first.
    const s32 slot_index = actionIndex - (state->newItem ? 1 : 0);
    // Row 0 with a new-save row gives -1, which has no slot; such an answer just closes the
    // prompt.
    const bool valid = slot_index >= 0 && slot_index < static_cast<s32>(state->slots.size());
    if (answer == PromptAnswer::Back || !valid || pendingAction == SlotAction::Notice) {
        pendingAction = SlotAction::None;
        return;
    }
    switch (pendingAction) {
    // Changes no file: the chosen folder name and parameters go to result, if there is one, and
    // the dialog finishes.
    case SlotAction::Overwrite: {
        const SaveSlot& slot = state->slots[static_cast<size_t>(slot_index)];
        if (result) {
            result->dirName = slot.dirName;
            result->param = slot.param;
        }
        pendingAction = SlotAction::None;
        overwriteConfirmed = true;
        BeginLinger(Text(lang, kTextOverwriteSave), Text(lang, kTextAskOverwrite));
        Finish(0, 0);
        break;
    }
    // pendingAction is not cleared after these two calls. They reset it themselves on success, and
    // on failure they have just put up a notice that a reset here could drop.
    case SlotAction::Delete:
        ConfirmDelete(slot_index);
        break;
    case SlotAction::Duplicate:
        ConfirmDuplicate(slot_index);
        break;
    default:
        break;
    }
}

void SaveDialogUi::OpenSaveFolder(const std::string& dirName) {
    const std::string path = GetSaveDir(dirName).string();
    const RevealFolder reveal = CurrentRevealFolder();
    // A reveal function, when one is set, gets the save's own path; the fallback opens the folder
    // above it.
    if (!(reveal ? reveal(path) : RevealWithFileManager(path))) {
        Common::Log::WriteLine("Could not open the save folder in Explorer");
    }
}

} // namespace Libraries::SaveData::Dialog
