#pragma once
// The runtime's own UI texts in the player's language, which follows the game's language.
#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "orbis/common/types.h"

namespace Zeph {

// 0 English, 1 Brazilian Portuguese, 2 German, 3 Spanish, 4 French, 5 Italian, 6 Japanese,
// 7 Korean, 8 Latin American Spanish, 9 Dutch, 10 Polish, 11 Portuguese, 12 Russian,
// 13 Turkish, 14 Traditional Chinese.
inline constexpr s32 UiLanguageCount = 15;

// Written by the entry and by the game's file-opening threads, read by the drawing; a reader
// may see a change a frame late, which is harmless.
extern std::atomic<s32> UiLanguage;
// The language the entry chose; later changes of the UI language leave it alone (the splash reads
// it).
extern std::atomic<s32> StartupUiLanguage;

struct UiTranslationRow {
    const char* english;  // the key, UTF-8
    u32 english_length;   // in bytes
    const char* translations[UiLanguageCount - 1];  // languages 1 to 14, UTF-8, never empty
};

// Sorted by the key's bytes (a key that is a prefix of another comes first).
extern const std::span<const UiTranslationRow> UiTranslationTable;

// The table's text for `english` in `language`; `english` itself for language 0, a language
// out of range, an empty text or a text without a row; null for null. Never allocates.
const char* Translate(s32 language, const char* english);
// The same in the current UI language, as a string (the text is copied once to find its row).
std::string TranslateUi(std::string_view english);

// Called with the guest path of every file the game has opened for reading: the game's
// language archive tells which language it speaks.
void NoteLanguageFile(const char* path, std::size_t length);
inline void NoteLanguageFile(std::string_view path) {
    NoteLanguageFile(path.data(), path.size());
}

} // namespace Zeph
