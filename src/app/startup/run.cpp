#include "app/startup/run.h"

#include "app/crash/crash.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "app/crash/fatal_graphics.h"
#include "app/crash/host_preparation.h"
#include "app/overlay_screens/save_import_screens.h"
#include "app/presenter/frame_queue.h"
#include "app/presenter/pacer.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/presenter/reflex_sleep.h"
#include "app/settings/emulator_settings.h"
#include "app/settings/startup_settings.h"
#include "app/shell/exit_sequence.h"
#include "app/shell/input_injection.h"
#include "app/shell/launch_session.h"
#include "app/shell/main_loop.h"
#include "app/shell/main_window.h"
#include "app/shell/stop_request.h"
#include "app/startup/game_folder.h"
#include "app/startup/game_info.h"
#include "app/startup/game_patches.h"
#include "app/startup/game_start.h"
#include "app/startup/graphics_boundary.h"
#include "app/startup/launch_check.h"
#include "app/startup/link_report.h"
#include "app/startup/published_switches.h"
#include "app/startup/registry.h"
#include "app/startup/start_error.h"
#include "app/translation/translate.h"
#include "app/user_paths/user_paths.h"
#include "diagnostics/debug_report.h"
#include "diagnostics/frame_capture.h"
#include "diagnostics/frame_recorder.h"
#include "diagnostics/profile_report.h"
#include "diagnostics/render_probe.h"
#include "diagnostics/video_trace.h"
#include "game/patches/extras.h"
#include "game/patches/probes.h"
#include "game/patches/ui_data_fix.h"
#include "gpu/aot/path_rules.h"
#include "gpu/cache/recipe_store.h"
#include "gpu/cache/shader_cache.h"
#include "gpu/glsl_compiler/glsl_compiler.h"
#include "gpu/gpu_thread/cpu_seats.h"
#include "gpu/gpu_thread/frame_tags.h"
#include "gpu/gpu_thread/gpu_written.h"
#include "gpu/gpu_thread/bridge/renderer_backend.h"
#include "gpu/gpu_thread/label_counter.h"
#include "gpu/vulkan/renderer/shader_compile.h"
#include "gpu/vulkan/stages/stage_keys.h"
#include "host/thread.h"
#include "input/controller.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/common/splash_board.h"
#include "orbis/common/startup_timeline.h"
#include "orbis/core/cpu_patches/static_patch.h"
#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/hle.h"
#include "orbis/core/loader/unresolved_stub.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/core/signals/signals.h"
#include "orbis/core/tls/tls.h"
#include "orbis/internals/gnm_driver/gnm_driver.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/kernel/process/process.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/np_trophy/np_trophy.h"
#include "orbis/internals/np_trophy/trophy_store.h"
#include "orbis/internals/save_data/backup.h"
#include "orbis/internals/sysmodule/sysmodule.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph {

namespace {

// The archives the game opens and the ahead-of-time build's lists share one id: the archive name.
void NoteWadOpened(std::string_view path) {
    Zeph::Probes::NoteWadOpen(path);
    if (const std::string name = Gpu::Aot::WadNameOf(path); !name.empty()) {
        Gpu::ShaderCache::Instance().NoteWadOpened(name);
    }
}

// A present stuck on a display that went away holds the exit back no longer than this.
constexpr std::chrono::milliseconds kPresentationStopLimit{500};

// The presenter answers the frame capture's screen part and tells it where the game image lies.
// The submissions carry the present id the presenter's latency sleep marked, and mark their
// simulation end and their render's start and end for it.
void LinkLatencyMarkers() {
    GpuThread::LatencyMarkers.takeMarkedPresentId = [] {
        Presenter::Pacer* pacer = Presenter::RunningPacer();
        return pacer != nullptr ? pacer->markedPresentId.exchange(0) : u64{0};
    };
    GpuThread::LatencyMarkers.setMarker = [](u64 presentId, u32 marker) {
        Presenter::SetLatencyMarker(Presenter::RunningPacer(), presentId, marker);
    };
}

void InstallCaptureHooks() {
    Presenter::PresentationHooks& hooks = Presenter::Hooks();
    hooks.capturePending = [] { return (LiveFrame::Flags().load() & LiveFrame::kScreenPending) != 0; };
    hooks.captureScreen = [](u32 width, u32 height, VkFormat format, u32 bytesPerPixel, const void* pixels,
                             const Presenter::HdrOutput* hdr) {
        FrameCapture::HdrParams params{};
        if (hdr != nullptr) {
            params = {static_cast<u32>(hdr->format.format), static_cast<u32>(hdr->format.colorSpace), hdr->paperWhite,
                      hdr->peak};
        }
        FrameCapture::ProcessCapture().CaptureScreen(width, height, static_cast<u32>(format), bytesPerPixel, pixels,
                                                     hdr != nullptr ? &params : nullptr);
    };
    hooks.captureRect = [](const u32 (&rect)[6]) { FrameCapture::ProcessCapture().SetPresentRect(rect); };
}

// What the normal exit stops and saves; the steps of subsystems that are not part of the runtime
// yet stay empty.
void InstallExitHooks(const std::filesystem::path& log_path) {
    ExitHooks& hooks = ProcessExitHooks();
    hooks.stop_presentation = [] { Presenter::StopPresentingForExit(kPresentationStopLimit); };
    // The external tool's input injection has no window to reach from here on.
    hooks.clear_injection_window = [] { GameWindowId.exchange(0); };
    hooks.wait_for_save_import = [] { SaveImport::WaitForImport(); };
    hooks.stop_save_backup = [] { Libraries::SaveData::Backup::StopThread(); };
    hooks.finish_save_writes = [] { Libraries::Kernel::FinishSaveWrites(); };
    // The probe writers' files go into the run's "session" archive by their names.
    hooks.stop_capture_writers = [] {
        for (const std::filesystem::path& path : Zeph::Probes::StopCaptureWriters()) {
            DebugReports().AddFile(path.filename().string(), path, DebugReport::Category::Session);
        }
    };
    hooks.recorder_rings = []() -> std::optional<RecorderRings> {
        Recorder::FrameRings* rings = Recorder::ProcessRings();
        Recorder::EventRing<Recorder::FlipRecord>* flips = Recorder::FlipRing();
        Recorder::EventRing<Recorder::PresentRecord>* presents = Recorder::PresentRing();
        if (rings == nullptr || flips == nullptr || presents == nullptr) {
            return std::nullopt;
        }
        RecorderRings out;
        out[0] = {sizeof(Recorder::Frame), rings->FrameCount(), rings->FrameBytes(), [rings] { return rings->FramesBegun(); }};
        out[1] = {sizeof(Recorder::FlipRecord), flips->Count(), flips->Bytes(), [flips] { return flips->Begun(); }};
        out[2] = {sizeof(Recorder::PresentRecord), presents->Count(), presents->Bytes(),
                  [presents] { return presents->Begun(); }};
        out[3] = {sizeof(Recorder::RecorderEntry), rings->EntryCount(), rings->EntryBytes(),
                  [rings] { return rings->EntriesBegun(); }};
        return out;
    };
    hooks.recorder_names = [] { return Recorder::HostCallNames().Names(); };
    if (S4::Enabled()) {
        hooks.stop_gpu_written_reporter = [] { S4::Finish(); };
    }
    hooks.stage_video_trace = [] { VideoTrace::WriteTables(); };
    hooks.write_render_probe = [] { RenderProbe::Write(); };
    hooks.write_profiler_report = [](const std::string& stem) {
        // The game's executable is the first module; its load address is where its image starts.
        Core::Linker* linker = Core::GetLinker();
        std::optional<u64> eboot;
        if (linker->ModuleCount() > 0) {
            const Core::Module* main = linker->GetModule(0);
            eboot = main->base_virtual_addr + main->image_low;
        }
        Profiler::WriteReport(stem, eboot);
    };
    hooks.add_session_entry = [](const std::string& name, std::vector<u8> bytes) {
        DebugReports().AddEntry(name, std::move(bytes), DebugReport::Category::Session);
    };
    hooks.session_archive_path = [] { return DebugReports().ArchivePath(DebugReport::Category::Session).string(); };
    hooks.flush_archive = [](u32 category) { DebugReports().Flush(static_cast<DebugReport::Category>(category)); };
    hooks.flush_shader_cache = [] { Gpu::ShaderCache::Instance().FlushAtExit(); };
    hooks.report_recipes = [] {
        Gpu::RecipeStore& recipes = Gpu::RecipeStore::Instance();
        recipes.ReportRecipes();
        // In the log as well: what this run recorded, and what its stage compiles took from the
        // shader cache.
        for (const std::string& line : {recipes.ReportLine(), Gpu::StageCompilesLine()}) {
            if (!line.empty()) {
                Common::Log::WriteLine(line);
            }
        }
    };
    hooks.finish_trophies = [] { Libraries::NpTrophy::Store().RunExitSequence(); };
    hooks.flush_log = [log_path] { Common::Log::Flush(log_path); };
    hooks.mark_session_closed = [] { LaunchSession::MarkClosed(); };
}

// The game's own exit in play mode saves what the normal exit saves, with the game's status.
void PlayGuestExit(s32 status) {
    AwaitDyingPath();
    Common::Log::WriteLine(fmt::format("RUNTIME_GAME_EXIT status={}", status));
    ExitSequence(status);
}

// The start-up CPU line shows the seats the GPU side computed from the host topology.
CpuLayout HostCpuLayout() {
    const GpuThread::CpuSeats& seats = GpuThread::HostCpuSeats();
    CpuLayout layout;
    layout.cores = seats.cores;
    layout.fast_cores = seats.fastCores;
    layout.logical_processors = seats.logicalProcessors;
    layout.process_affinity = seats.affinityRestricted;
    layout.recording_threads = seats.recordingThreads;
    layout.shader_threads = seats.shaderThreads;
    layout.video_decode_threads = seats.videoDecodeThreads;
    layout.above_normal_priority = seats.raisePriority;
    for (const GpuThread::ProcessorNumber& p : seats.seats) {
        layout.seats.push_back(GpuThread::EncodeSeat(p));
    }
    return layout;
}

// Guest worker threads take their seats by name. The host has no ideal processor and threads are
// never pinned, so the seat is recorded in the log only.
void PlaceGuestWorker(u32 ordinal, const std::string& name) {
    const GpuThread::CpuSeats& seats = GpuThread::HostCpuSeats();
    if (seats.seats.empty()) {
        return;
    }
    const GpuThread::ProcessorNumber& p =
        seats.seats[GpuThread::SeatIndex(ordinal, static_cast<u32>(seats.seats.size()))];
    LOG_INFO(Kernel_Pthread, "{} seat: logical processor {}", name, p.group * 64 + p.number);
}

struct Startup {
    std::filesystem::path executable_folder;
    std::filesystem::path game_folder;
    RunMode mode;
    std::filesystem::path log_path;
    Settings settings;
    bool log_due = false; // set when start-up first writes to the game folder

    bool Play() const { return mode == RunMode::Play; }
};

std::filesystem::path Absolute(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(folder, ec);
    if (ec) {
        throw std::filesystem::filesystem_error("absolute", folder, ec);
    }
    return path;
}

// Normalised without a trailing separator, so that joins and messages read the same for
// "game" and "game/".
std::filesystem::path Normalised(const std::filesystem::path& folder) {
    std::filesystem::path path = folder.lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

// The linker takes a file that opens for a module and stops the process on one that is not an
// executable at all; a damaged game file is a start-up error instead.
bool IsExecutableFile(const std::filesystem::path& path) {
    Core::Loader::Elf elf;
    elf.Open(path);
    return elf.IsElfFile();
}

// A missing file goes to the linker too, which names it in the log.
bool LoadGameModule(Core::Linker& linker, const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return linker.LoadModule(path) >= 0;
    }
    return IsExecutableFile(path) && linker.LoadModule(path) >= 0;
}

// 1 while the game's modules are loaded and linked. The fault handling leaves a fault then to the
// crash filter without a guest module; once loading ends, a fault in the game's code is reported
// with its module. The patch mode stays on, for the modules the game loads later.
std::atomic<int> g_game_loading{0};

// The executable, read, mapped and statically patched: the longest step of the load, and one that
// changes nothing outside the linker and guest memory.
void LoadExecutable(const Startup& s, Core::Linker& linker) {
    // Game code is patched statically from the executable on.
    Core::Signals::SetGameLoadingFlag(&g_game_loading);
    g_game_loading.store(1, std::memory_order_release);
    Core::RedZonePatchMode.store(1, std::memory_order_release);
    const std::filesystem::path eboot = s.game_folder / "eboot.bin";
    if (!LoadGameModule(linker, eboot)) {
        throw std::runtime_error(TranslateUi("Cannot load eboot.bin"));
    }
    Common::StartupTimeline::Mark("executable loaded");
}

// After the executable: the game patches, the two modules every game needs, their relocation, and
// the link report.
void PatchAndLink(const Startup& s, Core::Linker& linker, bool debug) {
    // Play mode changes the game's code before any module it needs is loaded.
    if (s.Play()) {
        InstallStartupGamePatches(*linker.GetModule(0), s.settings, debug);
        Common::StartupTimeline::Mark("game patches installed");
    }
    for (const char* name : {"libc.prx", "libSceFios2.prx"}) {
        const std::filesystem::path module = s.game_folder / "sce_module" / name;
        if (!LoadGameModule(linker, module)) {
            throw std::runtime_error(TranslateUi("Cannot load game module") + " · " + name);
        }
    }
    if (debug) {
        for (std::size_t i = 0; i < linker.ModuleCount(); ++i) {
            const Core::Module* module = linker.GetModule(static_cast<s32>(i));
            if (module == nullptr) {
                break;
            }
            Common::Log::WriteLine(
                MappedModuleLine(module->name, module->base_virtual_addr, module->elf.GetElfHeader().e_entry));
        }
    }
    Common::StartupTimeline::Mark("game modules loaded");
    linker.RelocateAll();
    Common::StartupTimeline::Mark("imports linked");
    // The executable's TLS block sits at the start of the static TLS area, rounded to its alignment.
    Core::Module* main = linker.GetModule(0);
    const u64 align = main->tls_align > 1 ? main->tls_align : 1;
    const u64 aligned = (u64{main->tls_size} + align - 1) / align * align;
    if (aligned > std::numeric_limits<u32>::max()) {
        throw std::runtime_error("Invalid TLS block in eboot.bin");
    }
    main->tls_offset = static_cast<u32>(aligned);
    linker.SetStaticTlsSize(aligned);
    g_game_loading.store(0, std::memory_order_release);

    const auto& unresolved = linker.UnresolvedImports();
    std::vector<PendingImportView> pending;
    pending.reserve(unresolved.size());
    for (const auto& record : unresolved) {
        pending.push_back({record.name, record.nid, record.library, record.module});
    }
    if (debug) {
        s64 slot = Core::GuestTlsSlot();
        if (slot == Core::kNoTlsSlot) {
            slot = Core::AllocateTlsSlot();
        }
        for (const std::string& line : LinkReport(linker.HleSymbols().Size(), pending, slot)) {
            Common::Log::WriteLine(line);
        }
    }
}

void Sequence(Startup& s) {
    // A stop asked for during start-up waits for the game to be started (or start-up to fail).
    SetStopRoute(StopRoute::Deferred);
    // Nothing can be found without both folders.
    if (s.executable_folder.empty() || s.game_folder.empty()) {
        throw std::runtime_error(TranslateUi("Invalid runtime arguments"));
    }
    // The game folder must hold the executable; in play mode the player is told why not.
    const std::filesystem::path absolute = Absolute(s.game_folder);
    if (s.Play() && !HasEboot(absolute)) {
        ShowStartError(HasPackedGame(absolute) ? StartErrorRow::PackedGame : StartErrorRow::NoEboot);
    }
    // Every later join and message uses one spelling of the folder.
    s.game_folder = Normalised(absolute);
    if (!HasEboot(s.game_folder)) {
        throw std::runtime_error("Cannot find eboot.bin in " + s.game_folder.string());
    }
    // The user folder is the first thing written to disk; the log lives there.
    s.log_due = true;
    const std::filesystem::path user_folder = CreateUserFolder(s.game_folder);
    Common::StartupTimeline::Mark("user folder made");
    s.log_path = user_folder / "zeph.log";
    DebugReports().SetFolder(user_folder);
    const bool debug = Common::DebugLevel() != 0;

    // Log, host preparation and crash handling come before anything that can fail in the guest.
    PrepareHost(s.log_path, HostCpuLayout());
    Common::StartupTimeline::Mark("log and crash handling ready");

    // Settings, handed to their readers.
    s.settings = LoadStartupSettings(user_folder, StartupPublishedSwitches(), debug);
    Common::StartupTimeline::Mark("settings read");

    // The live extras are written back to this user folder's config.cfg.
    ConnectLiveExtras(user_folder);

    // The path table and the settings object's guest folders; the runtime's own shaders are
    // compiled once and kept in the user folder's cache from then on.
    FillUserPaths(user_folder);
    Gpu::GlslCompiler::SetCacheFolder(UserPath(UserPathKind::cache) / "glsl");
    const auto object = GetEmulatorSettings();
    AssignGuestFolders(*object);

    // Memory budget and video frame rate, before any guest memory exists.
    ApplyStartupBudget(s.settings, *object, debug);

    // The game-information record.
    ReadGameInformation(s.game_folder, ElfInfo::Instance());
    Common::StartupTimeline::Mark("game information read");

    // Play mode runs only the supported version's code bytes.
    if (s.Play() && !EbootMatchesSupportedVersion(s.game_folder / "eboot.bin")) {
        ShowStartError(StartErrorRow::WrongVersion);
    }
    Common::StartupTimeline::Mark("executable version checked");
    // Play mode opens this run's session; a run that died before the game's menu is reported.
    if (s.Play()) {
        SetLaunchSessionCloser(&LaunchSession::MarkClosed);
        CheckLastRun(user_folder, s.game_folder);
        Common::StartupTimeline::Mark("last run checked");
    }

    // The virtual file system with the standard streams.
    auto& mounts = Core::FileSys::GetMountTable();
    mounts.Mount(s.game_folder, "/app0", true);
    mounts.Mount(s.game_folder, "/hostapp", true);
    auto& handles = Core::FileSys::GetHandleTable();
    handles.CreateStdHandle("/dev/stdin", std::make_unique<Core::Devices::Logger>("stdin", false));
    handles.CreateStdHandle("/dev/stdout", std::make_unique<Core::Devices::Logger>("stdout", false));
    handles.CreateStdHandle("/dev/stderr", std::make_unique<Core::Devices::Logger>("stderr", true));
    // The UI language follows the language archive the game opens, and the shader cache reads
    // ahead the shaders of each archive the game opens.
    Libraries::Kernel::FileOpenHooks open_hooks;
    open_hooks.wad_opened = &NoteWadOpened;
    open_hooks.note_language_file = static_cast<void (*)(const char*, std::size_t)>(&NoteLanguageFile);
    // Without a session path and a window (inspect and validate modes) the hook does nothing.
    open_hooks.menu_loop_opened = &NoteMenuLoopOpened;
    // Play mode fixes the game's UI data for the screen's shape as it is read.
    if (s.Play()) {
        open_hooks.read_file = &Zeph::Patches::PatchUiDataRead;
    }
    Libraries::Kernel::SetFileOpenHooks(open_hooks);
    ConfigureLibraries(*object);
    Common::StartupTimeline::Mark("file system and libraries configured");

    // The memory manager and the linker, and the library registry.
    const Core::MemoryConfig memory_config = GuestMemoryConfig(*object, ElfInfo::Instance());
    Core::MemoryManager::SetConfig(memory_config);
    Libraries::GnmDriver::SetNeoMode(memory_config.neo_mode);
    Core::SetLinkerConfig(LinkerSettings(*object));
    Libraries::SysModule::Configure(SysModuleSettings(*object));
    Libraries::Kernel::ConfigureProcess(ProcessSettings(*object));
    Libraries::SysModule::SetKernelServices(KernelServicesForSysModule());
    Zeph::GpuThread::InstallLabelCounter();
    Core::Linker& linker = *Core::GetLinker();
    // Before the GPU thread starts: its renderer's ahead-of-time build reads them.
    AotBuildInputs& aot = StartupAotBuildInputs();
    aot.game_folder = s.game_folder;
    aot.lazy_aot = s.settings.lazy_aot ? 1 : 0;
    aot.msaa_log2 = static_cast<u32>(std::countr_zero(static_cast<u32>(s.settings.msaa)));
    Common::StartupTimeline::Mark("memory and linker configured");
    RegisterStartupLibraries(&linker.HleSymbols(), StartupRegistrars());

    // Play mode decides how shaders are built and opens the caches before the window exists.
    if (s.Play()) {
        // Recipes are keyed, when loaded and when the ahead-of-time build compiles them, as the
        // draw path keys its stages.
        Gpu::InstallRecipeKeyFunction();
        const bool aot_mode = ShaderBuildDecision(s.settings);
        if (std::getenv("ZEPH_NO_SHADER_CACHE") == nullptr) {
            OpenShaderCaches(user_folder, aot_mode, s.settings, GpuThread::HostCpuSeats().shaderThreads);
        }
        Common::StartupTimeline::Mark("shader caches opened");
    }
    // Before the window: a display that goes away while it opens ends the run through the exit.
    InstallExitHooks(s.log_path);
    // Until an ahead-of-time build publishes its first stage the board says none runs, so a start
    // without one follows the splash's other ending rules instead of waiting for it.
    Splash::PublishStage(Splash::kBuildOver, {});
    InstallCaptureHooks();
    LinkLatencyMarkers();
    if (s.Play()) {
        // The executable is loaded beside the window's creation, which neither needs nor touches
        // it; a failure of either reaches the start-up once both ended. The game patches and the
        // rest come after the window, so that a window that cannot open is the error the player
        // sees, before anything of the game ran.
        std::future<void> loaded = std::async(std::launch::async, [&s, &linker] {
            Host::SetCurrentThreadName("zeph loader");
            LoadExecutable(s, linker);
        });
        WindowParts parts;
        parts.game_folder = s.game_folder;
        CreateMainWindow(s.settings, true, parts);
        Common::StartupTimeline::Mark("main window made");
        loaded.get();
        PatchAndLink(s, linker, debug);
        // After the modules, whose places the renderer's view of guest memory must not take.
        GpuThread::PrepareRendererAhead();
    } else {
        LoadExecutable(s, linker);
        PatchAndLink(s, linker, debug);
    }
    Common::StartupTimeline::Mark("game loaded and linked");
    // Inspection ends once the link report is written.
    if (s.mode == RunMode::Inspect) {
        HonourStopRequest();
        Common::Log::Flush(s.log_path);
        return;
    }
    // The log so far is on disk before guest code can bring the process down.
    Common::Log::Flush(s.log_path);
    SetBoundaryLogPath(s.log_path);
    Libraries::Kernel::SetProcessExitHook(s.Play() ? &PlayGuestExit : &GuestExitHook);
    if (s.mode == RunMode::Validate) {
        Core::SetStubBoundaryHook(&GraphicsBoundaryHook);
    }
    Libraries::Kernel::SetThreadPlacementHook(&PlaceGuestWorker);
    GameStart start;
    start.sys_modules_folder = object->sys_modules_folder;
    start.user_folder = user_folder;
    start.game_serial = ElfInfo::Instance().GameSerial();
    if (!start.game_serial.empty()) {
        start.custom_modules_folder = UserPath(UserPathKind::custom_modules) / start.game_serial;
    }
    // The main loop below draws the game window's overlay from the game's first steps on: a
    // blocking message one of its threads shows before the loop's first frame waits there for it.
    if (s.Play() && MainWindow) {
        Overlay::SetUiAvailable(true);
    }
    StartGame(linker, start);
    Common::StartupTimeline::Mark("game started");
    if (s.Play()) {
        MainLoop(s.log_path, s.game_folder);
    }
    // The main thread only waits from here on: a stop ends the run on the thread that asks.
    SetStopRoute(StopRoute::InPlace);
    HonourStopRequest();
    // Validation ends at the game's first graphics call (the boundary hook ends the process), by
    // a stop signal or when the game exits; the game's main thread may end long before, while
    // its other threads go on.
    for (;;) {
        ::pause();
    }
}

} // namespace

PublishedSwitches& StartupPublishedSwitches() {
    static PublishedSwitches store;
    return store;
}

AotBuildInputs& StartupAotBuildInputs() {
    static AotBuildInputs inputs;
    return inputs;
}

int Run(const std::filesystem::path& executable_folder, const std::filesystem::path& game_folder, u32 mode) {
    // A message left by an earlier run must not be shown for this one.
    ClearStartupError();
    Startup s{executable_folder, game_folder, mode <= 2 ? static_cast<RunMode>(mode) : RunMode::Play, {}, {}, false};
    try {
        Sequence(s);
        return 0;
    } catch (const std::exception& e) {
        // The presenter's thread must be gone before the process's exit tears down what it uses.
        Presenter::StopPresentingForExit(kPresentationStopLimit);
        const std::string message = e.what();
        std::string text = TranslateUi("Error starting the game") + "\n\n" + TranslateUi(message);
        Common::Log::WriteLine("STARTUP: " + message);
        bool logged = false;
        if (!s.log_path.empty()) {
            try {
                Common::Log::Flush(s.log_path);
                logged = true;
            } catch (const std::exception& flush_error) {
                text += "\n" + TranslateUi("Could not write zeph.log.");
                std::error_code ec;
                if (std::filesystem::is_symlink(std::filesystem::symlink_status(s.log_path, ec))) {
                    text += "\n" + std::string(flush_error.what()); // names the planted link
                }
            }
        }
        // The diagnostic modes show no dialog: once the log was due but cannot be written, the
        // error would otherwise go nowhere.
        if (s.log_due && !logged) {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        // Every orderly end closes the session; outside play mode it has no file.
        LaunchSession::MarkClosed();
        SetStartupError(text);
        return 1;
    }
}

} // namespace Zeph
