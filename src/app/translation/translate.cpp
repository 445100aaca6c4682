/*
 * Finds the runtime's texts by binary search in a sorted table and picks the language from the
 * path of the game's language archive. NoteLanguageFile stores the language in the shared atomic
 * UiLanguage, which TranslateUi reads at each call, so texts fetched earlier keep their old
 * language.
 */
#include "app/translation/translate.h"

#include <algorithm>
#include <cstring>

namespace Zeph {

std::atomic<s32> UiLanguage{0};
std::atomic<s32> StartupUiLanguage{0};

const char* Translate(s32 language, const char* english) {
    if (english == nullptr || language <= 0 || language >= UiLanguageCount || *english == '\0') {
        return english;
    }
    const std::string_view key{english};
    // This yields the first row not below the key, which may be a different text, hence the
    // equality test after it.
    const auto row = std::lower_bound(
        UiTranslationTable.begin(), UiTranslationTable.end(), key,
        [](const UiTranslationRow& r, std::string_view k) {
            return std::string_view{r.english, r.english_length} < k;
        });
    if (row == UiTranslationTable.end() || std::string_view{row->english, row->english_length} != key) {
        return english;
    }
    // English has no column: German, language 2, is at index 1.
    return row->translations[language - 1];
}

namespace {

struct ArchiveCode {
    char code[3];
    s32 language;
};

// The two-letter codes in the names of the game's language archives.
constexpr ArchiveCode kArchiveCodes[] = {
    {"UK", 0}, {"EN", 0}, {"BR", 1},  {"DE", 2},  {"ES", 3},  {"FR", 4},  {"IT", 5},  {"JA", 6},
    {"KO", 7}, {"LA", 8}, {"NL", 9},  {"PL", 10}, {"PT", 11}, {"RU", 12}, {"TR", 13}, {"ZH", 14},
};

constexpr std::string_view kArchiveFolder = "/EXEC/WAD/PS4_LE";
constexpr std::string_view kArchivePrefix = "/R_LANG_";
constexpr std::string_view kArchiveSuffix = ".WAD";

} // namespace

void NoteLanguageFile(const char* path, std::size_t length) {
    if (path == nullptr) {
        return;
    }
    std::string_view rest{path, length};
    if (rest.starts_with("/app0/")) {
        // Removes one character less than the prefix, so the rest still begins with a slash, as
        // kArchiveFolder does.
        rest.remove_prefix(5);
    } else if (rest.starts_with("/hostapp/")) {
        rest.remove_prefix(8);
    } else {
        return;
    }
    constexpr std::size_t code_at = kArchiveFolder.size() + kArchivePrefix.size();
    // The exact length, 16 + 8 + 2 + 4 = 30, is tested first and keeps both substr calls in range.
    if (rest.size() != code_at + 2 + kArchiveSuffix.size() || !rest.starts_with(kArchiveFolder) ||
        rest.substr(kArchiveFolder.size(), kArchivePrefix.size()) != kArchivePrefix ||
        !rest.ends_with(kArchiveSuffix)) {
        return;
    }
    const std::string_view code = rest.substr(code_at, 2);
    for (const ArchiveCode& c : kArchiveCodes) {
        if (code == c.code) {
            UiLanguage.store(c.language, std::memory_order_relaxed);
            return;
        }
    }
}

std::string TranslateUi(std::string_view english) {
    const std::string key(english);
    // Translate may return key's own buffer; the result string copies it before key is destroyed.
    return Translate(UiLanguage.load(), key.c_str());
}

} // namespace Zeph
