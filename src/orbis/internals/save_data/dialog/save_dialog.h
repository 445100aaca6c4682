#pragma once
// The save-data dialog's shared records: its status, the state of the dialog being shown, the
// player's answer, the slot records built from save folders, the dialog's own texts and the one
// overlay window that draws it. The window's recursive mutex serialises the library's calls on
// game threads with the drawing on the main thread.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbis/common/types.h"
#include "orbis/core/file_format/psf.h"
#include "ui/layer.h"
#include "ui/texture.h"

struct ImGuiIO;

namespace Libraries::SaveData::Dialog {

enum class SaveDialogStatus : u32 { None = 0, Initialized = 1, Running = 2, Finished = 3 };
const char* StatusName(SaveDialogStatus status);

struct SaveSlotLabels {
    std::string displayTitle;
    std::string shortTitle;
    std::string difficulty;
    std::string playTime;
    std::string dateText;
    std::string sizeText;
    bool autosave = false;
};

struct SaveSlot {
    std::string dirName; // empty for the new-save slot
    Zeph::Overlay::UiTexture icon;
    std::string title;
    std::string subtitle;
    std::string detail;
    std::string dateText;
    std::string sizeText;
    s64 mtime = 0; // the param.sfo's write time, 100 ns units since 1970
    PSF param;
    bool corrupted = false;
    bool isNewItem = false;
    SaveSlotLabels labels;
};

struct UserMessage {
    u32 buttonType = 0;
    u32 msgType = 0;
    std::string text;
};
struct SystemMessage {
    u32 sysMsgType = 0;
    std::string text;
    bool hideOk = false;
    bool showNo = false;
    bool showCancel = false;
};
struct ErrorMessage {
    std::string text;
};
struct ProgressMessage {
    std::string text;
    u32 value = 0; // as the game sets it; the bar reads 100 as full
};
// By mode: 2 user, 3 system, 4 error code, 5 progress; none for the list.
using DialogMessage = std::variant<UserMessage, SystemMessage, ErrorMessage, ProgressMessage, std::monostate>;
// A focus position, a focus directory name, or none.
using DialogFocus = std::variant<u32, std::string, std::monostate>;

enum DialogMode : u32 { kModeList = 1, kModeUser = 2, kModeSystem = 3, kModeError = 4, kModeProgress = 5 };
enum DisplayType : u32 { kDispSave = 1, kDispLoad = 2, kDispDelete = 3 };

struct SaveDialogState {
    u32 language = 0;
    u32 mode = 0;
    u32 dispType = 0;
    u64 userData = 0;
    std::optional<bool> backButton;
    s32 userId = 0;
    std::string titleId;
    std::vector<SaveSlot> slots;
    DialogFocus focus{std::monostate{}};
    u32 itemStyle = 0;
    std::optional<SaveSlot> newItem;
    DialogMessage message{std::monostate{}};
};

struct SaveDialogResult {
    u32 mode = 0;
    s32 result = 0; // 0 confirmed, 1 cancelled
    u32 buttonId = 0;
    std::string dirName;
    PSF param;
    u64 userData = 0;
};

// The dialog's own texts, by UI language (0 English ... 14 Chinese) and id. Ids that take a value
// hold one "{}" (or "{:X}"), formatted by the dialog itself.
enum TextId : u32 {
    kTextSaveGame = 0, kTextLoadGame = 1, kTextDeleteSave = 2, kTextDuplicateSave = 3, kTextOverwriteSave = 4,
    kTextCreateNewSave = 5, kTextEmptySlot = 6, kTextNoSavedData = 7, kTextAutoSave = 8, kTextManualSave = 9,
    kTextCorrupted = 10, kTextDifficulty = 11, kTextPlayTime = 12, kTextDateSaved = 13, kTextFileSize = 14,
    kTextFolder = 15, kTextCondition = 16, kTextSaveCount = 17, kTextDuplicate = 18, kTextDelete = 19,
    kTextCreate = 20, kTextSelect = 21, kTextBack = 22, kTextOpenFolder = 23, kTextConfirm = 24, kTextYes = 25,
    kTextNo = 26, kTextOk = 27, kTextCancel = 28, kTextAskSave = 29, kTextAskLoad = 30, kTextAskDelete = 31,
    kTextAskDuplicate = 32, kTextAskOverwrite = 33, kTextSaving = 34, kTextLoading = 35, kTextDeleting = 36,
    kTextRestoring = 37, kTextSaved = 38, kTextLoaded = 39, kTextDeleted = 40, kTextBroken = 41,
    kTextBrokenDelete = 42, kTextBrokenRecreate = 43, kTextBrokenRestore = 44, kTextNoSpace = 45,
    kTextTooMany = 46, kTextErrorCode = 47, kTextUnknownType = 48, kTextLoadingFailed = 49, kTextNotSaved = 50,
    kTextNotLoaded = 51, kTextNotDeleted = 52, kTextNotDuplicated = 53,
};
inline constexpr u32 kTextCount = 54;
inline constexpr u32 kLanguageCount = 15;
// A language out of range reads the English row.
const char* Text(u32 language, u32 id);

// Where the dialog takes the UI language from when it opens; start-up hands in the app's.
void SetUiLanguageSource(s32 (*language)());
u32 CurrentUiLanguage();

// Steady-clock nanoseconds; tests put a fake clock in.
using Clock = s64 (*)();
void SetClockForTest(Clock clock);
s64 Now();

enum class SlotAction : u8 { None = 0, Overwrite = 1, Delete = 2, Duplicate = 3, Notice = 4 };
enum class PromptAnswer : u8 { None = 0, Confirm = 1, Back = 2 };
enum class ListAction : u8 { Duplicate = 0, Delete = 1, Confirm = 2, Back = 3 };

// Where the open-folder request goes (the host's file manager); tests watch it.
using RevealFolder = bool (*)(const std::string& path);
void SetRevealFolderForTest(RevealFolder reveal);

// The one window of the dialog. Its fields are the dialog's record; every one is read and
// written under `mutex`.
class SaveDialogUi final : public Zeph::Overlay::Layer {
public:
    SaveDialogUi() = default;
    SaveDialogUi(const SaveDialogUi&) = delete;
    SaveDialogUi& operator=(const SaveDialogUi&) = delete;
    ~SaveDialogUi() override;

    void Draw() override;

    // RUNNING to FINISHED with the player's answer (also the game's Close and the overwrite
    // shortcut). The layer stays while lingering.
    void Finish(u32 buttonId, s32 result);
    // Back to hidden from any state; the remembered load list survives unless dropped.
    void Hide(bool dropListCopy);
    // Keeps the list up with a busy prompt for a few seconds after a save target was chosen.
    void BeginLinger(std::string title, std::string message);
    void ShowSlotNotice(const char* title, std::string message);

    // The list screen and its pieces.
    void DrawSlotList(bool interactive);
    void DrawSlotCard(s32 row, const SaveSlot& slot, bool interactive, bool jump);
    void HandleListAction(ListAction action);
    // The pending delete, duplicate, overwrite or notice prompt.
    void RunSlotAction();
    void OpenSaveFolder(const std::string& dirName);

    bool firstFrame = false;
    SaveDialogState* state = nullptr;
    SaveDialogStatus* status = nullptr;
    SaveDialogResult* result = nullptr;
    std::recursive_mutex mutex;
    s32 selected = 0;
    std::optional<SaveDialogState> listCopy;
    s32 listCopySelected = 0;
    bool overwriteConfirmed = false;
    bool lingering = false;
    std::optional<SaveDialogState> lingerSnapshot;
    s32 lingerSelected = 0;
    std::string lingerTitle;
    std::string lingerMessage;
    s64 lingerDeadline = 0;
    s32 activated = -1;
    bool scrollToSelected = false;
    const char* noticeTitle = nullptr;
    std::string noticeMessage;
    SlotAction pendingAction = SlotAction::None;
    s32 actionIndex = 0;
    s32 actionFrame = 0;

private:
    // Draws the list from another state (the linger snapshot or the remembered load list) with
    // input off, the window's own state restored afterwards.
    void DrawBackgroundList(SaveDialogState& other, s32 otherSelected);
    void DrawLoadFailure();
    void DrawMessageBox();
    void DrawUserMessage(const UserMessage& message);
    void DrawSystemMessage(const SystemMessage& message);
    void DrawErrorMessage(const ErrorMessage& message);
    void DrawProgressMessage(const ProgressMessage& message);
    void DrawSubjectSlot();
    void CancelMessage();
    void DrawDetails(const SaveSlot* slot, float top);
    void DrawHints(bool interactive, const SaveSlot* slot);
    bool ConfirmDelete(s32 index);
    bool ConfirmDuplicate(s32 index);
};

// The process-wide single instances.
SaveDialogUi& Window();
SaveDialogStatus& Status();
SaveDialogState& State();
SaveDialogResult& Result();

inline constexpr s64 kLingerNs = 4'000'000'000;

// max(min(W / 1920, H / 1080), 0.6) of the UI display size.
float DialogScale(float width, float height);
float DialogScale();
// The "DIALOG_TRACE" lines are written only at a debug level above 0.
bool IsDialogTraceEnabled();
void Trace(std::string_view line);

// The full-screen prompt: a dimmed display, title, message, and a hint row or a busy spinner.
PromptAnswer DrawPromptBar(const ImGuiIO& io, const std::string& title, const std::string& message, bool question,
                           bool inputReady, bool busy);

// ---- Slot records ----

// Appends the slot of a save folder; false when the folder has no readable param.sfo.
bool AddSlot(SaveDialogState& state, std::string_view dirName);
SaveSlotLabels BuildSlotLabels(const SaveSlot& slot, std::string_view defaultTitle);
std::string FormatSaveSize(u64 bytes);
std::string FormatSlotDate(s64 mtime, u32 language);
std::string_view TrimSpaces(std::string_view text);
// The write time of a folder's SAVEDATA file, in file-time ticks, when the folder holds gameplay progress.
std::optional<s64> GetGameplaySlotStamp(const std::filesystem::path& folder);
bool HasGameplaySaves();

// ---- Slot management ----

std::string MakeCopyName(std::string_view base, std::string_view suffix);
bool SaveDirExists(std::string_view name);
// The name a duplicate of the slot gets; nothing when every candidate is taken.
std::optional<std::string> DuplicateName(const SaveSlot& slot);

// Tests: the window hidden and every record emptied.
void ResetForTest();

} // namespace Libraries::SaveData::Dialog
