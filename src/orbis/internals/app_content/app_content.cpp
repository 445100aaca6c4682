#include "orbis/internals/app_content/app_content.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/file_sys/file.h"
#include "orbis/core/file_sys/fs.h"

namespace Libraries::AppContent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLabelLength = 16;
constexpr std::size_t kContentIdLabelStart = 20;

struct AddcontRecord {
    char label[20];
    u32 status;
};

std::mutex g_config_mutex;
AppContentConfig g_config;
std::vector<AddcontRecord> g_addcont_table;
std::string g_addcont_title_id;
bool g_initialized = false;
u32 g_compiled_sdk_version = 0;

AppContentConfig Config() {
    std::scoped_lock lock{g_config_mutex};
    return g_config;
}

bool LabelsMatch(const char* a, const char* b) { return std::strncmp(a, b, kLabelLength) == 0; }

// The label's text: at most 16 characters, up to its terminating zero.
std::string LabelText(const OrbisNpUnifiedEntitlementLabel& label) {
    return std::string(label.data, ::strnlen(label.data, kLabelLength));
}

std::optional<std::size_t> FindRecord(const OrbisNpUnifiedEntitlementLabel& label) {
    for (std::size_t i = 0; i < g_addcont_table.size(); ++i) {
        if (LabelsMatch(g_addcont_table[i].label, label.data)) {
            return i;
        }
    }
    return std::nullopt;
}

void CopyRecord(const AddcontRecord& record, OrbisAppContentAddcontInfo& info) {
    // The label's text and zeros up to 17 bytes (records hold at most 16 characters).
    std::memset(info.entitlement_label.data, 0, sizeof(info.entitlement_label.data));
    std::memcpy(info.entitlement_label.data, record.label, ::strnlen(record.label, kLabelLength));
    info.status = record.status;
}

fs::path AddcontTitleFolder() { return Config().addcont_folder / g_addcont_title_id; }

// The package folders of the title, in the host's order. A ".zar" archive cannot be served by a
// folder backend, so it is reported and passed over rather than mounted.
std::vector<fs::path> Packages() {
    std::vector<fs::path> packages;
    const fs::path folder = AddcontTitleFolder();
    std::error_code ec;
    if (g_addcont_title_id.empty() || !fs::is_directory(folder, ec)) {
        return packages;
    }
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const bool is_folder = it->is_directory(ec);
        if (is_folder) {
            packages.push_back(it->path());
        } else if (it->path().extension() == ".zar") {
            LOG_WARNING(Lib_AppContent, "Additional content {} is an archive file; only folders are read",
                        it->path().string());
        }
    }
    return packages;
}

// The entitlement label a package's param.sfo names, or the reason it names none. The scan and
// the mount check both go by this, so a package that is listed can also be mounted.
struct PackageLabel {
    std::string label;
    const char* problem = nullptr; // a log format with the package's name, when there is no label
};

PackageLabel ReadPackageLabel(Core::FileSys::IFile* file) {
    if (!file) {
        return {{}, "Additional content {} has no param.sfo"};
    }
    PSF psf;
    if (!psf.OpenFromFile(*file)) {
        return {{}, "Additional content {} has an invalid param.sfo"};
    }
    // Packages made without a category are still taken as additional content.
    if (const auto category = psf.GetString("CATEGORY"); category && !category->starts_with("ac")) {
        return {{}, "Additonal content {} is not additional content"};
    }
    const auto content_id = psf.GetString("CONTENT_ID");
    if (!content_id) {
        return {{}, "Additonal content {} param.sfo is missing CONTENT_ID"};
    }
    if (content_id->size() <= kContentIdLabelStart) {
        return {{}, "Additonal content {} param.sfo has malformed CONTENT_ID"};
    }
    return {std::string(content_id->substr(kContentIdLabelStart, kLabelLength)), nullptr};
}

void ScanPackages() {
    for (const fs::path& package : Packages()) {
        const std::string name = package.string();
        const auto backend = Core::FileSys::MakeHostBackend(package, true);
        auto file = backend ? backend->OpenFile("sce_sys/param.sfo", Core::FileSys::OpenMode::Read) : nullptr;
        const PackageLabel read = ReadPackageLabel(file.get());
        if (read.problem) {
            LOG_WARNING(Lib_AppContent, fmt::runtime(read.problem), name);
            continue;
        }
        const std::string& label = read.label;
        LOG_INFO(Lib_AppContent, "Entitlement {} found", label);
        AddcontRecord record{};
        std::memcpy(record.label, label.data(), label.size());
        record.status = kAddcontStatusInstalled;
        const bool known = std::any_of(g_addcont_table.begin(), g_addcont_table.end(),
                                       [&](const AddcontRecord& r) { return LabelsMatch(r.label, record.label); });
        if (known) {
            continue; // a repeated initialisation scans the same packages again
        }
        if (g_addcont_table.size() >= kMaxAddcont) {
            LOG_WARNING(Lib_AppContent, "More than {} additional-content packages, {} left out", kMaxAddcont, name);
            continue;
        }
        g_addcont_table.push_back(record);
    }
}

// The package at `mount` is the one that names `label`.
bool IsPackageOf(const std::string& mount, const OrbisNpUnifiedEntitlementLabel& label) {
    auto file = Core::FileSys::GetMountTable().OpenFile(Core::FileSys::GuestPath(mount + "/sce_sys/param.sfo"),
                                                          Core::FileSys::OpenMode::Read);
    const PackageLabel read = ReadPackageLabel(file.get());
    if (read.problem) {
        return false;
    }
    char padded[kLabelLength + 1] = {};
    std::memcpy(padded, read.label.data(), read.label.size());
    return LabelsMatch(padded, label.data);
}

} // namespace

void Configure(const AppContentConfig& config) {
    std::scoped_lock lock{g_config_mutex};
    g_config = config;
}

void SetCompiledSdkVersion(u32 version) { g_compiled_sdk_version = version; }

void ResetForTest() {
    g_addcont_table.clear();
    g_addcont_title_id.clear();
    g_initialized = false;
}

s32 sceAppContentInitialize(const void*, void*) {
    if (g_compiled_sdk_version >= 0x01500000 && g_initialized) {
        LOG_ERROR(Lib_AppContent, "Already initialized");
        return ORBIS_APP_CONTENT_ERROR_BUSY;
    }
    LOG_WARNING(Lib_AppContent, "(DUMMY) called");
    g_initialized = true;
    const PSF& param_sfo = GameParamSfo();
    g_addcont_title_id = std::string(param_sfo.GetString("TITLE_ID").value_or(""));
    try {
        ScanPackages();
    } catch (const fs::filesystem_error& error) {
        LOG_ERROR(Lib_AppContent, "Additional content could not be listed: {}", error.what());
    }
    if (!g_addcont_table.empty()) {
        if (const auto queue = Config().queue_system_event) {
            queue(kAddcontEventType);
        }
    }
    return 0;
}

s32 sceAppContentAddcontMount(u32, const OrbisNpUnifiedEntitlementLabel* label,
                              OrbisAppContentMountPoint* mount_point) {
    LOG_INFO(Lib_AppContent, "called");
    if (!label || !mount_point) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    const auto index = FindRecord(*label);
    if (!index) {
        return ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED;
    }
    std::snprintf(mount_point->data, sizeof(mount_point->data), "/addcont%d", static_cast<int>(*index));
    const std::string mount = mount_point->data;
    auto& mounts = Core::FileSys::GetMountTable();
    try {
        // Mounted by an earlier call: mounting again would stack a second copy behind it.
        if (mounts.GetMount(Core::FileSys::GuestPath(mount)) && IsPackageOf(mount, *label)) {
            return 0;
        }
        for (const fs::path& package : Packages()) {
            mounts.Mount(package, mount, true);
            if (IsPackageOf(mount, *label)) {
                return 0;
            }
            mounts.Unmount(mount);
        }
    } catch (const fs::filesystem_error& error) {
        LOG_ERROR(Lib_AppContent, "Additional content could not be mounted: {}", error.what());
        mounts.Unmount(mount);
    }
    LOG_ERROR(Lib_AppContent, "No package of {} found to mount", LabelText(*label));
    return ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED;
}

s32 sceAppContentGetAddcontInfo(u32, const OrbisNpUnifiedEntitlementLabel* label, OrbisAppContentAddcontInfo* info) {
    LOG_INFO(Lib_AppContent, "called");
    if (!label || !info) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    if (g_addcont_table.empty()) {
        return ORBIS_APP_CONTENT_ERROR_DRM_NO_ENTITLEMENT;
    }
    const auto index = FindRecord(*label);
    if (!index) {
        return ORBIS_APP_CONTENT_ERROR_DRM_NO_ENTITLEMENT;
    }
    LOG_INFO(Lib_AppContent, "found DLC {}", LabelText(*label));
    CopyRecord(g_addcont_table[*index], *info);
    return 0;
}

s32 sceAppContentGetAddcontInfoList(u32, OrbisAppContentAddcontInfo* list, u32 list_num, u32* hit_num) {
    LOG_INFO(Lib_AppContent, "called");
    if (!list || list_num == 0) {
        if (!hit_num) {
            return ORBIS_APP_CONTENT_ERROR_PARAMETER;
        }
        *hit_num = static_cast<u32>(g_addcont_table.size());
        return 0;
    }
    const u32 n = std::min(list_num, static_cast<u32>(g_addcont_table.size()));
    for (u32 i = 0; i < n; ++i) {
        CopyRecord(g_addcont_table[i], list[i]);
    }
    if (hit_num) {
        *hit_num = n;
    }
    return 0;
}

s32 sceAppContentAppParamGetInt(u32 param_id, s32* value) {
    if (!value) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    const PSF& param_sfo = GameParamSfo();
    if (param_id > 4) {
        LOG_ERROR(Lib_AppContent, " paramId = {} paramId is not valid", param_id);
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    *value = 0;
    if (param_id >= 1) {
        *value = param_sfo.GetInteger("USER_DEFINED_PARAM_" + std::to_string(param_id)).value_or(0);
    }
    return 0;
}

s32 sceAppContentTemporaryDataMount2(u32 option, OrbisAppContentMountPoint* mount_point) {
    if (!mount_point) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    std::memcpy(mount_point->data, "/temp0", 7);
    LOG_INFO(Lib_AppContent, "sceAppContentTemporaryDataMount2: option = {}, mountPoint = {}", option,
             mount_point->data);
    return 0;
}

namespace {
s32 AvailableSpace(u64* space_kb) {
    LOG_ERROR(Lib_AppContent, "(STUBBED) called");
    if (!space_kb) {
        return ORBIS_APP_CONTENT_ERROR_PARAMETER;
    }
    *space_kb = 1'048'576; // 1 GiB
    return 0;
}
} // namespace

s32 sceAppContentDownloadDataGetAvailableSpaceKb(const OrbisAppContentMountPoint*, u64* space_kb) {
    return AvailableSpace(space_kb);
}

s32 sceAppContentTemporaryDataGetAvailableSpaceKb(const OrbisAppContentMountPoint*, u64* space_kb) {
    return AvailableSpace(space_kb);
}

} // namespace Libraries::AppContent
