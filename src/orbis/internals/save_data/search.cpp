/*
 * Lists the saves below the saves root for the guest and deletes single ones. A search collects
 * folder names, filters them by pattern, reads each remaining save's param.sfo into a Hit, sorts
 * the hits and copies as many as fit into the guest's arrays. Both calls depend on the state set
 * by sceSaveDataInitialize, and the firmware version decides which result fields are written.
 * Deletion looks at the mount slots first, so a mounted save is not removed.
 */
#include "orbis/internals/save_data/search.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orbis/common/io_file.h"
#include "orbis/common/log.h"
#include "orbis/common/util.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/internals/save_data/save_data_internal.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Libraries::SaveData {

namespace fs = std::filesystem;

namespace {

// Keeps the parsed param.sfo because sorting reads keys from it and the result's params are filled
// from it.
struct Hit {
    std::string name;
    PSF psf;
    s32 blocks = 0;
    u64 freeBlocks = 0;
};

std::string Folded(std::string_view text) {
    return Common::ToLower(text);
}

// The block quota of a save: its SAVEDATA_BLOCKS value, 32,768 without one; nothing for a value
// of the wrong size.
std::optional<u64> Quota(const PSF& psf) {
    const auto blocks = psf.GetBinary("SAVEDATA_BLOCKS");
    // A missing value and a malformed one differ: the first falls back to the default quota, the
    // second makes the search skip the save.
    if (!blocks) {
        return kMaxBlocks;
    }
    if (blocks->size() != 8) {
        return std::nullopt;
    }
    u64 value = 0;
    std::memcpy(&value, blocks->data(), 8);
    return value;
}

// Strict "less than" for the sort, so equal hits yield false both ways. Key 4 reaches the default
// case, where all hits count as equal and the stable sort keeps them in listing order.
bool Before(const Hit& a, const Hit& b, u32 key) {
    switch (key) {
    case 0:
        // Compared as unsigned bytes, since plain char may be signed: a byte such as 0xC3 then
        // sorts after "z" instead of before "a".
        return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                            [](char x, char y) { return static_cast<u8>(x) < static_cast<u8>(y); });
    case 1:
        return a.psf.GetInteger("SAVEDATA_LIST_PARAM").value_or(0) < b.psf.GetInteger("SAVEDATA_LIST_PARAM").value_or(0);
    case 2:
        return a.blocks < b.blocks;
    case 3:
        return a.psf.LastWriteTime() < b.psf.LastWriteTime();
    case 5:
        return a.freeBlocks < b.freeBlocks;
    default:
        return false;
    }
}

} // namespace

// For "save01" and "s%1", "s" matches, then "%" is noted with resume at 1. "a", "v", "e" and "0"
// fail against "1", each moving resume on by one, until "1" matches at position 5 and both strings
// are used up.
bool MatchPattern(std::string_view name, std::string_view pattern) {
    // Backtracking only to the last "%" keeps a pattern of many "%" linear in practice: trying every
    // split of every "%" would let one guest pattern stall the calling thread.
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] != '%' && (pattern[p] == '_' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '%') {
            // The "%" first stands for an empty run; its place and the name position are kept for
            // later retries.
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // Mismatch after a "%": let it swallow one more byte and try the rest of the pattern
            // again from there.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing "%" may match nothing, so they are skipped before asking whether the whole pattern
    // was used.
    while (p < pattern.size() && pattern[p] == '%') {
        ++p;
    }
    return p == pattern.size();
}

s32 sceSaveDataDirNameSearch(const OrbisSaveDataDirNameSearchCond* cond, OrbisSaveDataDirNameSearchResult* result) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (cond == nullptr || result == nullptr || cond->key > 5 || cond->order > 1) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    const bool set_count = LibraryFirmwareVersion >= kFirmwareSearchSetCount;
    return GuardHost([&] {
        std::error_code ec;
        // A saves root that does not exist yet is an empty result, not an error.
        if (!fs::is_directory(SavesRoot(), ec)) {
            result->hitNum = 0;
            if (set_count) {
                result->setNum = 0;
            }
            return 0;
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(SavesRoot())) {
            std::error_code status_error;
            if (IsSaveDirectory(entry.path(), status_error)) {
                names.push_back(entry.path().filename().string());
            }
        }
        if (cond->dirName != nullptr) {
            const std::string pattern =
                Folded(std::string_view(cond->dirName->data, strnlen(cond->dirName->data, sizeof(cond->dirName->data))));
            // An empty pattern means no filter. MatchPattern would accept only an empty name for
            // it and so drop every save.
            if (!pattern.empty()) {
                std::erase_if(names, [&](const std::string& name) { return !MatchPattern(Folded(name), pattern); });
            }
        }
        std::vector<Hit> hits;
        for (const std::string& name : names) {
            const fs::path folder = GetSaveDir(name);
            const fs::path param = GetParamSfoPath(folder);
            Hit hit;
            hit.name = name;
            std::optional<u64> quota;
            // Quota is evaluated only after a successful Open. A save that fails either step is
            // logged and left out, and the search goes on with the others.
            if (!hit.psf.Open(param) || !(quota = Quota(hit.psf))) {
                LOG_ERROR(Lib_SaveData, "Failed to read SFO: {}", param.string());
                continue;
            }
            const u64 used = Common::DirectorySize(folder) / kBlockSize;
            hit.blocks = static_cast<s32>(static_cast<u32>(*quota));
            // A save over its quota (its backup counts) has no free blocks.
            hit.freeBlocks = used >= *quota ? 0 : *quota - used;
            hits.push_back(std::move(hit));
        }
        std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) { return Before(a, b, cond->key); });
        // Descending order is a full reversal after the sort, so hits with equal keys also come
        // out in reverse listing order.
        if (cond->order == 1) {
            std::reverse(hits.begin(), hits.end());
        }
        const u32 n = static_cast<u32>(hits.size());
        // With 5 hits and room for 3, newer firmware gets hitNum 5 and setNum 3. Older firmware
        // gets hitNum 3, and setNum is not written.
        const u32 set = std::min(n, result->dirNamesNum);
        if (set_count) {
            result->hitNum = n;
            result->setNum = set;
        } else {
            result->hitNum = set;
        }
        for (u32 i = 0; i < set; ++i) {
            const std::string& name = hits[i].name;
            // One byte is held back for the terminating zero, so a longer name is cut.
            const std::size_t length = std::min<std::size_t>(name.size(), sizeof(OrbisSaveDataDirName::data) - 1);
            std::memcpy(result->dirNames[i].data, name.data(), length);
            result->dirNames[i].data[length] = '\0';
            if (set_count && result->params != nullptr) {
                ParamFromPsf(&result->params[i], hits[i].psf);
            }
            if (LibraryFirmwareVersion >= kFirmwareSearchInfos && result->infos != nullptr) {
                result->infos[i].blocks = static_cast<u64>(static_cast<s64>(hits[i].blocks));
                result->infos[i].freeBlocks = hits[i].freeBlocks;
            }
        }
        return 0;
    });
}

// Uses the error_code forms of the file calls, so failures of the status check and the removal
// become return codes instead of exceptions.
s32 sceSaveDataDelete(const OrbisSaveDataDelete* del) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (del == nullptr) {
        return InvalidParameter();
    }
    const std::string name =
        del->dirName == nullptr ? std::string()
                                : std::string(del->dirName->data, strnlen(del->dirName->data, sizeof(del->dirName->data)));
    LOG_DEBUG(Lib_SaveData, "called dirName: {}", name);
    // The name is joined to the saves root and removed recursively, so names that could point
    // elsewhere are refused, and an empty one as well.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
        return kErrorParameter;
    }
    for (const auto& slot : MountSlots()) {
        if (slot && slot->dirName == name) {
            return kErrorBusy;
        }
    }
    const fs::path path = GetSaveDir(name);
    std::error_code ec;
    // Looks at the entry itself without following a link, so a dangling link still counts as
    // present and is removed.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        if (ec && !IsNotFound(ec)) {
            LOG_ERROR(Lib_SaveData, "Failed to delete save data: {}", ec.message());
            return kErrorInternal;
        }
        // Deleting a save that is not there succeeds.
        return 0;
    }
    fs::remove_all(path, ec);
    if (ec) {
        LOG_ERROR(Lib_SaveData, "Failed to delete save data: {}", ec.message());
        return kErrorInternal;
    }
    return 0;
}

} // namespace Libraries::SaveData
