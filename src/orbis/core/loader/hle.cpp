#include "orbis/core/loader/hle.h"

#include <cstring>
#include <string_view>

#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle_table.h"

namespace {
// Read once at process start, as every debug switch of the profiler is.
const bool g_temp_probe = Common::DebugSwitch("ZEPH_TEMP_PROBE");
} // namespace

namespace Core {

const HleTableRow* FindHleRow(std::string_view library, std::string_view name) {
    for (const HleTableRow& row : HleTable()) {
        if (row.library == library && row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

ProfilerModes ProfilerModesFor(const char* value) {
    const std::string_view v = value ? value : "";
    if (v == "blocks") {
        return {true, false};
    }
    if (v == "1") {
        return {false, false};
    }
    return {false, true};
}

void RegisterHleTableLibrary(Loader::SymbolsResolver* resolver, const char* library,
                             const std::vector<std::span<const HleBody>>& lists) {
    const std::string_view lib{library};
    for (const HleTableRow& row : HleTable()) {
        if (row.library != lib) {
            continue;
        }
        const HleBody* found = nullptr;
        for (const auto& bodies : lists) {
            for (const HleBody& body : bodies) {
                if (!found && body.library == lib && std::strcmp(body.name, row.name) == 0) {
                    found = &body;
                }
            }
        }
        if (found) {
            RegisterHleFunction(resolver, row.nid, row.library, row.module, found->address,
                                Loader::SymbolType::Function);
        }
    }
}

} // namespace Core

void RegisterHleFunction(Core::Loader::SymbolsResolver* resolver, const char* nid, const char* library,
                         const char* module, u64 address, Core::Loader::SymbolType type) {
    Core::Loader::SymbolRecord record;
    record.nid = nid;
    record.library = library;
    record.library_version = 1;
    record.module = module;
    record.type = type;
    resolver->AddSymbolRecord(record, address);
}

void RegisterHleLibraries(Core::Loader::SymbolsResolver* resolver, const Core::HleRegistrars& r) {
    auto table = [&](std::initializer_list<const char*> libraries) {
        for (const char* library : libraries) {
            Core::RegisterHleTableLibrary(resolver, library, r.bodies);
        }
    };
    if (r.kernel) {
        r.kernel(resolver);
    }
    table({"libSceSysmodule"});
    if (r.user_service) {
        r.user_service(resolver);
    }
    if (r.system_service) {
        r.system_service(resolver);
    }
    table({"libSceCommonDialog", "libSceMsgDialog"});
    if (r.create_game_controllers) {
        r.create_game_controllers();
    }
    table({"libScePad", "libSceAudioOutDeviceService", "libSceAudioDeviceControl", "libSceAudioOut",
           "libSceAudioOutSparkControl", "libSceDbgAudioOut", "libSceAjm", "libSceVideodec", "libSceDbgPlayGo",
           "libScePlayGo", "libSceNpTrophy", "libSceSaveData", "libSceSaveDataDialog"});
    // Asserts (naming CompiledSdkVer) when the start-up has not filled the record yet.
    const u32 sdk = ElfInfo::Instance().CompiledSdkVer();
    if (r.set_app_content_sdk_version) {
        r.set_app_content_sdk_version(sdk);
    }
    table({"libSceAppContent", "libSceAppContentPft", "libSceAppContentBundle", "libSceAppContentIro",
           "libSceAppContentSc"});
    if (g_temp_probe && r.start_profiler) {
        const Core::ProfilerModes modes = Core::ProfilerModesFor(Common::DebugValue("ZEPH_TEMP_PROBE"));
        r.start_profiler(modes.block_mode, modes.coarse_period);
    }
    if (r.start_gpu_thread) {
        r.start_gpu_thread();
    }
    if (Common::DebugSwitch("ZEPH_S4") && r.start_gpu_written_tracker) {
        r.start_gpu_written_tracker();
    }
    table({"libSceGnmDriver"});
    if (r.create_video_out_driver) {
        r.create_video_out_driver();
    }
    table({"libSceVideoOut"});
}
