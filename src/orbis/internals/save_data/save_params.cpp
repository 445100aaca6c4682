/*
 * Moves a save's title, subtitle, detail, user parameter and icon between the guest's records and
 * the host. The parameter calls find the mounted instance by its mount point name and work on the
 * PSF it holds in memory, so a set value is seen by the next get at once but reaches param.sfo
 * only when something encodes the PSF, as unmounting does. The icon calls go straight to the icon
 * file instead. ParamFromPsf and ParamToPsf are the shared conversion between the guest's record
 * and the PSF keys, and save memory uses them too.
 */
#include <algorithm>
#include <cstring>

#include "orbis/common/io_file.h"
#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/internals/save_data/save_data.h"
#include "orbis/internals/save_data/save_data_internal.h"
#include "orbis/internals/save_data/save_instance.h"

namespace Libraries::SaveData {

namespace fs = std::filesystem;

namespace {

// Indexed directly by the guest's param_type for the log lines, so both callers must range-check
// the type before they log. The order has to follow the kParam values.
constexpr const char* kParamTypeNames[] = {"ALL", "TITLE", "SUB_TITLE", "DETAIL", "USER_PARAM", "MTIME"};

// PSF's last-write time is in 100 ns units.
s64 MtimeSeconds(const PSF& psf) {
    // Whole seconds, with the rest cut off: 25,000,000 units give 2.
    return psf.LastWriteTime() / 10'000'000;
}

// Copies at most `room - 1` bytes and a terminator.
std::size_t CopyText(char* out, std::size_t room, std::string_view text) {
    // `room` must be at least 1, because room - 1 would wrap around at 0 and the copy would lose
    // its bound. With room 4, "SAVES" is stored as "SAV" and the result is 3, the terminator not
    // counted.
    const std::size_t n = std::min(text.size(), room - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

// A text field of a guest record, up to its terminator and at most what the field holds with a
// terminator: param.sfo gives these keys the same room, and a longer value could not be written.
std::string FieldText(const char* field, std::size_t width) {
    // strnlen stops at the terminator, so a source shorter than `width` is not read past its end.
    // An 8-byte field with no terminator yields its first 7 characters.
    return std::string(field, strnlen(field, width - 1));
}

const char* TextKey(u32 type) {
    switch (type) {
    case kParamTitle:
        return "MAINTITLE";
    case kParamSubTitle:
        return "SUBTITLE";
    // Detail is the fallback, so callers pass only one of the three text types.
    default:
        return "DETAIL";
    }
}

} // namespace

void ParamFromPsf(OrbisSaveDataParam* param, const PSF& psf) {
    // Clears the whole record first, so the bytes behind each terminator and any field not set
    // below reach the guest as zeros.
    std::memset(param, 0, sizeof(*param));
    CopyText(param->title, sizeof(param->title), psf.GetString("MAINTITLE").value_or("Unknown"));
    CopyText(param->subTitle, sizeof(param->subTitle), psf.GetString("SUBTITLE").value_or(""));
    CopyText(param->detail, sizeof(param->detail), psf.GetString("DETAIL").value_or(""));
    param->userParam = static_cast<u32>(psf.GetInteger("SAVEDATA_LIST_PARAM").value_or(0));
    param->mtime = MtimeSeconds(psf);
}

// Changes only the PSF in memory; the caller has it written out. The record's mtime is ignored, as
// that time comes from the PSF itself.
void ParamToPsf(const OrbisSaveDataParam* param, PSF& psf) {
    psf.AddString("MAINTITLE", FieldText(param->title, sizeof(param->title)), true);
    psf.AddString("SUBTITLE", FieldText(param->subTitle, sizeof(param->subTitle)), true);
    psf.AddString("DETAIL", FieldText(param->detail, sizeof(param->detail)), true);
    // Stored as a signed integer with the same bits: 0xFFFFFFFF goes in as -1, and ParamFromPsf
    // casts it back to 0xFFFFFFFF.
    psf.AddInteger("SAVEDATA_LIST_PARAM", static_cast<s32>(param->userParam), true);
}

s32 LoadIconFile(OrbisSaveDataIcon* icon, const fs::path& path) {
    Common::IoFile file(path, Common::kFileRead, Common::kFileBinary, Common::kShareRead);
    if (!file.IsOpen()) {
        LOG_ERROR(Lib_SaveData, "Failed to load icon: {}", path.string());
        return kErrorInternal;
    }
    // The guest gets the full file size even when its buffer is smaller: a 5000-byte icon with a
    // bufSize of 4096 sets dataSize to 5000 and copies 4096 bytes.
    icon->dataSize = file.GetSize();
    const std::size_t want = static_cast<std::size_t>(std::min(icon->dataSize, icon->bufSize));
    if (want > 0 && file.ReadRaw<u8>(icon->buf, want) != want) {
        LOG_ERROR(Lib_SaveData, "Failed to load icon: {}", path.string());
        return kErrorInternal;
    }
    return 0;
}

s32 sceSaveDataGetParam(const OrbisSaveDataMountPoint* mount_point, u32 param_type, void* param_buf,
                        u64 param_buf_size, u64* got_size) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (param_type > kParamMtime || param_buf == nullptr || mount_point == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called: paramType = {}", kParamTypeNames[param_type]);
    const SaveInstance* instance = FindByMountPoint(MountPointName(*mount_point));
    if (instance == nullptr) {
        return kErrorNotMounted;
    }
    u64 size = 0;
    switch (param_type) {
    case kParamAll:
        // The record is filled as a whole, so its size must match exactly; a larger buffer is
        // refused as well.
        if (param_buf_size != sizeof(OrbisSaveDataParam)) {
            return InvalidParameter();
        }
        ParamFromPsf(static_cast<OrbisSaveDataParam*>(param_buf), instance->psf);
        size = sizeof(OrbisSaveDataParam);
        break;
    case kParamTitle:
    case kParamSubTitle:
    case kParamDetail:
        if (param_buf_size == 0) {
            return InvalidParameter(); // not even the terminator fits
        }
        // The reported size is what was stored, terminator included, and not the length of the
        // full text: "ABC" in a 3-byte buffer becomes "AB" with size 3.
        size = CopyText(static_cast<char*>(param_buf), param_buf_size,
                        instance->psf.GetString(TextKey(param_type)).value_or("")) +
               1;
        break;
    case kParamUserParam: {
        const u32 value = static_cast<u32>(instance->psf.GetInteger("SAVEDATA_LIST_PARAM").value_or(0));
        std::memcpy(param_buf, &value, sizeof(value));
        size = sizeof(value);
        break;
    }
    case kParamMtime: {
        const s64 mtime = MtimeSeconds(instance->psf);
        std::memcpy(param_buf, &mtime, sizeof(mtime));
        size = sizeof(mtime);
        break;
    }
    }
    if (got_size != nullptr) {
        *got_size = size;
    }
    return 0;
}

s32 sceSaveDataSetParam(const OrbisSaveDataMountPoint* mount_point, u32 param_type, const void* param_buf,
                        u64 param_buf_size) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    // The limit is one type lower than in sceSaveDataGetParam: the mtime can be read but not set.
    if (param_type > kParamUserParam || mount_point == nullptr || param_buf == nullptr) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called: paramType = {}", kParamTypeNames[param_type]);
    SaveInstance* instance = FindByMountPoint(MountPointName(*mount_point));
    if (instance == nullptr) {
        return kErrorNotMounted;
    }
    switch (param_type) {
    case kParamAll:
        if (param_buf_size != sizeof(OrbisSaveDataParam)) {
            return InvalidParameter();
        }
        ParamToPsf(static_cast<const OrbisSaveDataParam*>(param_buf), instance->psf);
        break;
    case kParamTitle:
    case kParamSubTitle:
    case kParamDetail: {
        // Bounded by the text's room in the record, so that neither a missing terminator nor an
        // overlong text reaches param.sfo.
        const std::size_t room = param_type == kParamDetail ? sizeof(OrbisSaveDataParam::detail)
                                                            : sizeof(OrbisSaveDataParam::title);
        instance->psf.AddString(TextKey(param_type), FieldText(static_cast<const char*>(param_buf), room), true);
        break;
    }
    case kParamUserParam: {
        s32 value = 0;
        std::memcpy(&value, param_buf, sizeof(value));
        instance->psf.AddInteger("SAVEDATA_LIST_PARAM", value, true);
        break;
    }
    }
    return 0;
}

// Common entry checks of the icon calls, made in a fixed order: library state, then pointers, then
// the mount. A result of 0 guarantees that *instance is not null; the first two refusals leave it
// untouched.
s32 FindMountedSave(const OrbisSaveDataMountPoint* mount_point, bool pointers_valid, SaveInstance** instance) {
    if (!LibraryInitialized) {
        return NotInitializedResult();
    }
    if (mount_point == nullptr || !pointers_valid) {
        return InvalidParameter();
    }
    LOG_DEBUG(Lib_SaveData, "called");
    *instance = FindByMountPoint(MountPointName(*mount_point));
    return *instance != nullptr ? 0 : kErrorNotMounted;
}

s32 sceSaveDataLoadIcon(const OrbisSaveDataMountPoint* mount_point, OrbisSaveDataIcon* icon) {
    SaveInstance* instance = nullptr;
    if (const s32 answer = FindMountedSave(mount_point, icon != nullptr && icon->buf != nullptr, &instance)) {
        return answer;
    }
    const fs::path path = instance->GetIconPath();
    std::error_code ec;
    // With the error_code overload a host error also counts as "not there" instead of being thrown
    // out of the call. A file that exists but cannot be opened gets kErrorInternal from
    // LoadIconFile.
    if (!fs::exists(path, ec)) {
        return kErrorNotFound;
    }
    return LoadIconFile(icon, path);
}

s32 sceSaveDataSaveIcon(const OrbisSaveDataMountPoint* mount_point, const OrbisSaveDataIcon* icon) {
    SaveInstance* instance = nullptr;
    if (const s32 answer = FindMountedSave(mount_point, icon != nullptr && icon->buf != nullptr, &instance)) {
        return answer;
    }
    // Must precede the open below, which is made for creation and could already change the icon of
    // a read-only mount.
    if (instance->readOnly) {
        return kErrorBadMounted;
    }
    const fs::path path = instance->GetIconPath();
    Common::IoFile file(path, Common::kFileCreate, Common::kFileBinary, Common::kShareRead);
    if (!file.IsOpen()) {
        LOG_ERROR(Lib_SaveData, "Failed to save icon: {}", path.string());
        return kErrorInternal;
    }
    // dataSize is the guest's own claim, so bufSize caps it and the write stays within the buffer:
    // 5000 claimed in a 4096-byte buffer writes 4096.
    const std::size_t size = static_cast<std::size_t>(std::min(icon->dataSize, icon->bufSize));
    // The flush counts as part of the write, since buffered bytes may fail only when they are
    // handed to the host.
    if ((size > 0 && file.WriteRaw<u8>(icon->buf, size) != size) || !file.Flush()) {
        LOG_ERROR(Lib_SaveData, "Failed to save icon: {}", path.string());
        return kErrorInternal;
    }
    return 0;
}

} // namespace Libraries::SaveData
