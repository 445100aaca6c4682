#include "app/startup/registry.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "app/crash/crash.h"
#include "app/crash/fatal_graphics.h"
#include "app/presenter/frame_queue.h"
#include "app/settings/emulator_settings.h"
#include "app/shell/launch_session.h"
#include "app/shell/shell.h"
#include "app/startup/overlay_hooks.h"
#include "app/user_paths/user_paths.h"
#include "app/startup/published_switches.h"
#include "app/startup/render_targets.h"
#include "app/overlay_screens/toasts.h"
#include "gpu/gpu_thread/bridge/frame_dump.h"
#include "diagnostics/profiler.h"
#include "game/patches/extras.h"
#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/cpu_seats.h"
#include "gpu/gpu_thread/gpu_written.h"
#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/thread_stats.h"
#include "gpu/vulkan/renderer/shader_cache_link.h"
#include "gpu/cache/shader_cache.h"
#include "input/bindings.h"
#include "input/controller.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/common/startup_timeline.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/ajm/ajm.h"
#include "orbis/internals/ajm/guest_range.h"
#include "orbis/internals/app_content/app_content.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/common_dialog/common_dialog.h"
#include "orbis/internals/gnm_driver/gnm_driver.h"
#include "orbis/internals/kernel/process/process.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/kernel/time/tsc.h"
#include "orbis/internals/libc_internal/libc_internal.h"
#include "orbis/internals/msg_dialog/msg_dialog.h"
#include "orbis/internals/np_trophy/np_trophy.h"
#include "orbis/internals/pad/pad.h"
#include "orbis/internals/playgo/playgo.h"
#include "orbis/internals/save_data/dialog/save_data_dialog.h"
#include "orbis/internals/save_data/registration.h"
#include "orbis/internals/save_data/save_instance.h"
#include "orbis/internals/sysmodule/sysmodule.h"
#include "orbis/internals/system_service/system_service.h"
#include "orbis/internals/user_service/user_service.h"
#include "orbis/internals/videodec/videodec.h"
#include "orbis/internals/videoout/video_out.h"

namespace Zeph {

namespace {
// Read once at process start, as every debug switch of the profiler is.
const bool g_temp_probe = Common::DebugSwitch("ZEPH_TEMP_PROBE");

// The controller set exists before the pad library registers; its first scan logs the local user
// in, with or without a gamepad.
void CreateGameControllers() {
    Input::SetControllerConfig({&Libraries::Kernel::ProcessTimeMicroseconds, &Libraries::UserService::PushLoginOnce});
    Input::GameControllers::Instance().RescanGamepads();
    Common::StartupTimeline::Mark("game controllers scanned");
}

// A bounds-checked copy refused by the internal C library: at a debug level the report shows
// where the game passed the bad size; otherwise the call returns its error.
void DumpInvalidParameter(const char* function, s32 code) {
    LOG_ERROR(Lib_LibcInternal, "invalid CRT parameter in {} (error {})", function, code);
    WriteCrashDump(nullptr, "invalid CRT parameter", 60000);
}

// The GPU thread's frames go to the renderer, made by the first frame on the main window's device
// with the settings start-up published; ZEPH_NULL_GPU keeps the renderer-less path.
void StartGpuThreadOnTheRenderer() {
    const StartupSwitches& published = StartupPublishedSwitches().values;
    GpuThread::RendererLinkConfig config;
    config.inputs = GpuThread::HostSetupInputs();
    config.inputs.userFolder = UserFolder();
    // The process-wide shader cache, opened by the start-up before the first frame makes the
    // renderer: its stage compiles look there first, and in the ahead-of-time mode its set-up builds.
    static Gpu::ShaderCacheView cache(Gpu::ShaderCache::Instance());
    config.inputs.shaderCache = &cache;
    // A device the renderer lost (or a frame that never finishes) ends the run, as the other
    // graphics threads' losses do.
    config.inputs.fatal.fatalGraphicsError = &FatalGraphicsError;
    config.antiAliasing = published.renderer_smaa ? 3 : 0;
    config.anisotropy = static_cast<f32>(published.anisotropy);
    // Start-up has filled them from config.cfg; the options menu changes them from then on.
    config.liveSwitches = Patches::LiveFlags;
    config.showTargets = &ShowRendererTargets;
    const AotBuildInputs& aot = StartupAotBuildInputs();
    config.aot.gameFolder = aot.game_folder;
    config.aot.lazy = aot.lazy_aot != 0;
    config.aot.msaaLog2 = aot.msaa_log2;
    config.aot.workers = GpuThread::HostCpuSeats().logicalProcessors;
    config.aot.prebuildMark = [] {
        const LaunchSessionRecord record = LaunchSession::Snapshot();
        return Gpu::Aot::PrebuildMark{record.marker, static_cast<u64>(std::max<s64>(record.time, 0))};
    };
    config.aot.beginPrebuild = &LaunchSession::BeginPrebuild;
    config.aot.endPrebuild = &LaunchSession::EndPrebuild;
    FrameDump::SetToastCalls(&DumpToast::Show, &DumpToast::Finish);
    GpuThread::SetRendererLinkConfig(std::move(config));
    // A debug run's statistics lines show the display's vblank ticks and flips.
    GpuThread::SetStatisticsSources({.takeVblankCounters = [] {
        const Libraries::VideoOut::VideoOutCounters c = Libraries::VideoOut::TakeVideoOutCounters();
        return std::pair<u64, u64>{c.vblank_ticks, c.flips};
    }});
    GpuThread::StartRendererGpuThread();
    Common::StartupTimeline::Mark("GPU thread started");
}

s32 SystemLanguage(s32* language) {
    return Libraries::SystemService::sceSystemServiceParamGetInt(Libraries::SystemService::ORBIS_SYSTEM_SERVICE_PARAM_ID_LANG,
                                                                 language);
}

// The display port takes its output size and frame rate from the settings object and hands its
// frames to the presenter.
void CreateVideoOutDriver() {
    Libraries::VideoOut::VideoOutConfig config;
    {
        const auto settings = GetEmulatorSettings();
        config.output_width = static_cast<u32>(settings->video_output_width);
        config.output_height = static_cast<u32>(settings->video_output_height);
        config.frame_rate = settings->video_frame_rate;
    }
    config.hooks = Presenter::VideoOutHooks();
    Libraries::VideoOut::CreateVideoOutDriver(config);
    Common::StartupTimeline::Mark("video out driver made");
}
// The volume hotkeys' way into the settings object.
void ChangeVolume(s32 delta) { GetEmulatorSettings()->ChangeVolume(delta); }
} // namespace

void ConfigureLibraries(const EmulatorSettingsImpl& settings) {
    Libraries::AppContent::Configure({settings.AddcontFolder(), &Libraries::SystemService::PushEvent});
    Libraries::SystemService::Configure(
        {.system_language = settings.system_language, .enter_button_flag = settings.swapped_confirm_button});
    Libraries::PlayGo::SetSystemLanguageQuery(&SystemLanguage);
    Libraries::Pad::Configure({settings.special_pad, static_cast<u32>(settings.special_pad_class)});
    Input::ConfigureControllers({settings.motion_sensors});
    const ElfInfo& game = ElfInfo::Instance();
    Input::ConfigureBindings({UserPath(UserPathKind::settings), settings.common_input_file,
                              game.filled ? game.GameSerial() : std::string{}, &ChangeVolume});
    Libraries::AudioOut::Configure({settings.main_audio_device, &settings.volume});
    Libraries::NpTrophy::Configure({UserPath(UserPathKind::saves)});
    Libraries::SaveData::Configure({UserPath(UserPathKind::saves), settings.system_language});
    Libraries::Ajm::SetGuestRangeCheck(&Libraries::Ajm::MemoryManagerRangeCheck);
    Libraries::Videodec::Configure({GpuThread::HostCpuSeats().videoDecodeThreads});
    ConnectOverlayDialogs();
}

ProfilerModes ProfilerModesFor(const char* value) {
    const std::string_view v = value ? value : "";
    if (v == "blocks") {
        return {.block_mode = true, .coarse_period = false};
    }
    if (v == "1") {
        return {.block_mode = false, .coarse_period = false};
    }
    return {.block_mode = false, .coarse_period = true};
}

std::vector<Core::HleRegistrar> RegistrationSteps(const HleRegistrars& r) {
    // The body index is built once and shared by every table step.
    const auto bodies = std::make_shared<const Core::HleBodyIndex>(r.bodies);
    std::vector<Core::HleRegistrar> steps;
    auto table = [&](std::initializer_list<const char*> libraries) {
        steps.push_back([bodies, libs = std::vector<const char*>(libraries)](Core::Loader::SymbolsResolver* resolver) {
            for (const char* library : libs) {
                Core::RegisterHleTableLibrary(resolver, library, *bodies);
            }
        });
    };
    auto call = [&](auto fn) {
        if (fn) {
            steps.push_back([fn](Core::Loader::SymbolsResolver*) { fn(); });
        }
    };
    if (r.kernel) {
        steps.push_back(r.kernel);
    }
    table({"libSceSysmodule"});
    if (r.user_service) {
        steps.push_back(r.user_service);
    }
    if (r.system_service) {
        steps.push_back(r.system_service);
    }
    table({"libSceCommonDialog", "libSceMsgDialog"});
    call(r.create_game_controllers);
    table({"libScePad", "libSceAudioOutDeviceService", "libSceAudioDeviceControl", "libSceAudioOut",
           "libSceAudioOutSparkControl", "libSceDbgAudioOut", "libSceAjm", "libSceVideodec", "libSceDbgPlayGo",
           "libScePlayGo", "libSceNpTrophy", "libSceSaveData", "libSceSaveDataDialog"});
    steps.push_back([set_sdk = r.set_app_content_sdk_version](Core::Loader::SymbolsResolver*) {
        // Asserts (naming CompiledSdkVer) when the start-up has not filled the record yet.
        const u32 sdk = ElfInfo::Instance().CompiledSdkVer();
        if (set_sdk) {
            set_sdk(sdk);
        }
    });
    table({"libSceAppContent", "libSceAppContentPft", "libSceAppContentBundle", "libSceAppContentIro",
           "libSceAppContentSc"});
    if (g_temp_probe && r.start_profiler) {
        steps.push_back([start = r.start_profiler](Core::Loader::SymbolsResolver*) {
            const ProfilerModes modes = ProfilerModesFor(Common::DebugValue("ZEPH_TEMP_PROBE"));
            start(modes.block_mode, modes.coarse_period);
        });
    }
    call(r.start_gpu_thread);
    if (r.start_gpu_written_tracker) {
        steps.push_back([start = r.start_gpu_written_tracker](Core::Loader::SymbolsResolver*) {
            if (Common::DebugLevel2Switch("ZEPH_S4")) {
                start();
            }
        });
    }
    table({"libSceGnmDriver"});
    call(r.create_video_out_driver);
    table({"libSceVideoOut"});
    if (r.libc_internal) {
        steps.push_back(r.libc_internal);
    }
    return steps;
}

void RegisterStartupLibraries(Core::Loader::SymbolsResolver* resolver, const HleRegistrars& registrars) {
    const std::vector<Core::HleRegistrar> steps = RegistrationSteps(registrars);
    RegisterHleLibraries(resolver, steps);
    Common::StartupTimeline::Mark("libraries registered");
}

const HleRegistrars& StartupRegistrars() {
    static const HleRegistrars registrars = [] {
        HleRegistrars r;
        r.kernel = &Libraries::Kernel::RegisterKernelLibrary;
        r.user_service = &Libraries::UserService::RegisterUserServiceLibraries;
        r.system_service = &Libraries::SystemService::RegisterSystemServiceLibraries;
        r.create_game_controllers = &CreateGameControllers;
        r.bodies = {Libraries::PlayGo::HleBodies(), Libraries::AppContent::HleBodies(), Libraries::SysModule::Bodies(),
                    Libraries::GnmDriver::HleBodies(), Libraries::Pad::HleBodies(), Libraries::VideoOut::HleBodies(),
                    Libraries::NpTrophy::HleBodies(), Libraries::SaveData::HleBodies(), Libraries::Ajm::HleBodies(),
                    Libraries::AudioOut::HleBodies(), Libraries::Videodec::HleBodies(),
                    Libraries::CommonDialog::HleBodies(), Libraries::MsgDialog::HleBodies(),
                    Libraries::SaveData::Dialog::HleBodies()};
        r.create_video_out_driver = &CreateVideoOutDriver;
        r.set_app_content_sdk_version = &Libraries::AppContent::SetCompiledSdkVersion;
        // The profiler reads the same switch for its mode (Profiler::ModeFor gives these flags).
        r.start_profiler = [](bool, bool) { Zeph::Profiler::Start(); };
        r.start_gpu_thread = &StartGpuThreadOnTheRenderer;
        r.start_gpu_written_tracker = [] { S4::Start(UserFolder()); };
        // The host's C library has no invalid-parameter handler to install; the game's refused
        // bounds-checked calls stand in for it, with a crash report only in debug mode: in a normal
        // run the refusal is logged and returned, as the game expects, and the game goes on.
        r.libc_internal = [](Core::Loader::SymbolsResolver* resolver) {
            if (Libraries::LibcInternal::RegisterUnlessSupplied(resolver, Core::GetLinkerConfig().sys_modules_folder) &&
                Common::DebugLevel() > 0) {
                Libraries::LibcInternal::SetInvalidParameterHandler(&DumpInvalidParameter);
            }
        };
        return r;
    }();
    return registrars;
}

Core::MemoryConfig GuestMemoryConfig(const EmulatorSettingsImpl& settings, const ElfInfo& info) {
    Core::MemoryConfig config;
    config.compiled_sdk_version = info.compiled_sdk_ver;
    config.extra_dmem_mb = settings.extra_direct_memory_mib;
    config.extra_fmem_mb = settings.extra_flexible_memory_mib;
    // The kernel answers PS4 Pro mode only for games that declare support for it (attribute bit 23).
    config.neo_mode = settings.neo_mode && (info.psf_attributes & (1u << 23)) != 0;
    config.devkit_mode = settings.devkit_mode;
    return config;
}

Core::LinkerConfig LinkerSettings(const EmulatorSettingsImpl& settings) {
    return Core::LinkerConfig{settings.sys_modules_folder};
}

Libraries::SysModule::SysModuleConfig SysModuleSettings(const EmulatorSettingsImpl& settings) {
    Libraries::SysModule::SysModuleConfig config;
    config.sys_modules_folder = settings.sys_modules_folder;
    config.devkit_mode = settings.devkit_mode;
    config.neo_mode = settings.neo_mode;
    return config;
}

Libraries::Kernel::ProcessConfig ProcessSettings(const EmulatorSettingsImpl& settings) {
    return Libraries::Kernel::ProcessConfig{settings.neo_mode, settings.devkit_mode};
}

Libraries::SysModule::KernelServices KernelServicesForSysModule() {
    Libraries::SysModule::KernelServices services;
    services.is_neo_mode = &Libraries::Kernel::sceKernelIsNeoMode;
    services.get_module_info_for_unwind = [](u64 address, s32 flags, void* info) {
        return Libraries::Kernel::sceKernelGetModuleInfoForUnwind(
            address, flags, static_cast<Libraries::Kernel::OrbisModuleInfoForUnwind*>(info));
    };
    return services;
}

} // namespace Zeph
