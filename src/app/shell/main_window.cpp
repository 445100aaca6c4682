#include "app/shell/main_window.h"

#include <future>

#include <SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_sdl.h>
#include <fmt/format.h>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/crash/crash.h"
#include "app/overlay_screens/splash.h"
#include "app/presenter/presentation_hooks.h"
#include "app/presenter/presenter.h"
#include "app/settings/settings.h"
#include "app/shell/exit_sequence.h"
#include "app/shell/main_loop.h"
#include "app/shell/shell.h"
#include "app/shell/window_modes.h"
#include "gpu/vulkan/vk_gpu/vulkan_context.h"
#include "host/display_loss.h"
#include "host/thread.h"
#include "input/input_events.h"
#include "orbis/common/log.h"
#include "orbis/common/startup_timeline.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/internals/audio_out/audio_out.h"
#include <stb_image.h>
#include "ui/input_tracker.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph {

SDL_Window* MainWindow = nullptr;
u32 RestartEvent = 0;
u32 SaveImportTriggerEvent = 0;
u32 SaveImportRequestEvent = 0;
UiFontSet UiFonts;

namespace {

constexpr char kTitle[] = "Pale Oath Saga Remastered";
constexpr int kUserEventCount = 20;
constexpr float kBaseFontSize = 20.0f;
constexpr float kDisplayFontSize = 38.0f;

std::runtime_error SdlFailure(const char* call) {
    return std::runtime_error(std::string(call) + ": " + SDL_GetError());
}

bool Exists(const std::filesystem::path& path) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        throw std::filesystem::filesystem_error("Cannot test for a font", path, ec);
    }
    return exists;
}

DisplayModeInfo ModeInfo(const SDL_DisplayMode& mode) {
    const int bits = SDL_ISPIXELFORMAT_FOURCC(mode.format) ? 0 : static_cast<int>(SDL_BITSPERPIXEL(mode.format));
    return {mode.w, mode.h, bits, static_cast<float>(mode.refresh_rate)};
}

void ChooseAndSetMode(SDL_Window* window, const Settings& settings, int width, int height) {
    const char* label = settings.display_mode == 2 ? "Exclusive" : "Borderless";
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode desktop{};
    const int count = display < 0 ? -1 : SDL_GetNumDisplayModes(display);
    if (display < 0 || count < 0 || SDL_GetDesktopDisplayMode(display, &desktop) != 0) {
        Common::Log::WriteLine("Display: no display modes, the desktop's is kept");
        return;
    }
    std::vector<SDL_DisplayMode> modes(static_cast<std::size_t>(count));
    std::vector<DisplayModeInfo> infos;
    for (int i = 0; i < count; ++i) {
        SDL_GetDisplayMode(display, i, &modes[static_cast<std::size_t>(i)]);
        infos.push_back(ModeInfo(modes[static_cast<std::size_t>(i)]));
    }
    const DisplayModeInfo desktop_info = ModeInfo(desktop);
    const DisplayModeInfo choice = ChooseFullscreenMode(infos, desktop_info, width, height, settings.fps,
                                                        settings.vrr, settings.display_mode == 2);
    SDL_DisplayMode chosen = desktop;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        if (infos[i] == choice) {
            chosen = modes[i];
            break;
        }
    }
    if (SDL_SetWindowDisplayMode(window, &chosen) == 0) {
        Common::Log::WriteLine(fmt::format("Display: {}{} at {}x{}, {:.2f} Hz (desktop {}x{}, {:.2f} Hz)", label,
                                           settings.vrr ? " with VRR" : "", chosen.w, chosen.h,
                                           static_cast<double>(chosen.refresh_rate), desktop.w, desktop.h,
                                           static_cast<double>(desktop.refresh_rate)));
    } else {
        Common::Log::WriteLine(fmt::format("Display: {} mode not set: {}", label, SDL_GetError()));
    }
}

void SetIcon(SDL_Window* window) {
    const auto path = ::ElfInfo::Instance().game_folder / "sce_sys" / "icon0.png";
    std::vector<unsigned char> bytes;
    try {
        bytes = ReadWholeFile(path);
    } catch (const std::exception&) {
        // An icon that cannot be read is the same as a broken one.
    }
    int w = 0;
    int h = 0;
    int channels = 0;
    stbi_uc* pixels = bytes.empty() ? nullptr
                                    : stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h,
                                                            &channels, 4);
    if (!pixels) {
        Common::Log::WriteLine("No game icon for the window");
        return;
    }
    if (SDL_Surface* surface =
            SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, 4 * w, SDL_PIXELFORMAT_ABGR8888)) {
        SDL_SetWindowIcon(window, surface);
        SDL_FreeSurface(surface);
    }
    stbi_image_free(pixels);
}

// Cinzel has no Cyrillic: the Russian titles take DejaVu Serif Bold, the system's serif bold face,
// merged into the atlas' last font. At 0.84 of that font's size its capitals are as tall as
// Cinzel's and its lower case as its small capitals; the baselines meet.
void MergeCyrillic(ImFontAtlas& fonts, const std::filesystem::path& face, float size) {
    static const ImWchar kCyrillic[] = {0x0400, 0x04FF, 0};
    ImFontConfig config;
    config.MergeMode = true;
    fonts.AddFontFromFileTTF(face.string().c_str(), 0.84f * size, &config, kCyrillic);
}

void AddFonts(ImFontAtlas& fonts, const std::filesystem::path& system_fonts) {
    const auto regular = system_fonts / "DejaVuSans.ttf";
    const auto semibold = system_fonts / "DejaVuSans-Bold.ttf";
    const auto serif_bold = system_fonts / "DejaVuSerif-Bold.ttf";
    const bool have_regular = Exists(regular);
    const bool have_serif_bold = Exists(serif_bold);
    // A font takes merged glyphs only while it is the atlas' last one, so each is completed before
    // the next is added.
    UiFonts.title = UiKit::AddCinzelFont(fonts, kBaseFontSize, false);
    UiKit::MergeCjkFont(fonts, kBaseFontSize);
    // The key hints' arrows ("↑ / ↓"): neither Cinzel nor the library's font has them.
    if (have_regular) {
        static const ImWchar kArrows[] = {0x2190, 0x2193, 0};
        ImFontConfig arrows_config;
        arrows_config.MergeMode = true;
        fonts.AddFontFromFileTTF(regular.string().c_str(), kBaseFontSize, &arrows_config, kArrows);
    }
    if (have_serif_bold) {
        MergeCyrillic(fonts, serif_bold, kBaseFontSize);
    }
    // The display face draws the emblem.
    UiFonts.display = UiKit::AddCinzelDecorativeFont(fonts, kDisplayFontSize);
    if (have_serif_bold) {
        MergeCyrillic(fonts, serif_bold, kDisplayFontSize);
    }

    // Beyond Latin-1: the other European scripts of the UI's languages and the general punctuation
    // ("…", dashes, quotes) their texts use.
    static const ImWchar kBodyRanges[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0};
    UiFonts.body = have_regular
                       ? fonts.AddFontFromFileTTF(regular.string().c_str(), kBaseFontSize, nullptr, kBodyRanges)
                       : nullptr;
    if (!UiFonts.body) {
        ImFontConfig body_config;
        body_config.SizePixels = kBaseFontSize;
        UiFonts.body = fonts.AddFontDefault(&body_config);
        // The library's font holds ASCII only; Cinzel gives it the rest of the ranges.
        UiKit::AddCinzelFont(fonts, kBaseFontSize, true);
    }
    UiKit::MergeCjkFont(fonts, kBaseFontSize);
    UiFonts.body_semibold =
        Exists(semibold) ? fonts.AddFontFromFileTTF(semibold.string().c_str(), kBaseFontSize, nullptr, kBodyRanges)
                         : nullptr;
    if (!UiFonts.body_semibold) {
        UiFonts.body_semibold = UiFonts.body;
    }
    // The widget kit draws its screens with the same fonts: titles in the title face, which holds
    // the CJK glyphs, and the emblem in the display face.
    UiKit::Fonts() = {UiFonts.body, UiFonts.title, UiFonts.body_semibold, UiFonts.display};
}

void NoteDisplayLost() {
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true)) {
        Common::Log::WriteLine("Display: the connection to the display was lost; the run ends");
    }
}

// The X call that found the display gone never returns: the run ends here through the exit
// sequence, which presents nothing more, and none of the X library's own ending runs. A fatal
// error being reported (its box closes with the display) ends the run with its own code.
void OnDisplayLost() {
    NoteDisplayLost();
    EndDyingPathOnDisplayLoss();
    ExitSequence(0);
}

} // namespace

void CreateMainWindow(const Settings& settings, bool full) {
    CreateMainWindow(settings, full, WindowParts{});
}

void CreateMainWindow(const Settings& settings, bool full, const WindowParts& parts) {
    Host::SetDisplayLossHandler(&OnDisplayLost);
    // The UI's fonts are read and their atlas rasterised beside the window's and the device's
    // creation, which take far longer. Only for the process's first UI context: the atlas is built
    // outside any context, and the library's allocations count into the current one.
    std::future<ImFontAtlas*> fonts;
    if (ImGui::GetCurrentContext() == nullptr) {
        fonts = std::async(std::launch::async, [folder = parts.system_font_folder] {
            Host::SetCurrentThreadName("zeph fonts");
            auto* atlas = IM_NEW(ImFontAtlas)();
            AddFonts(*atlas, folder);
            unsigned char* pixels = nullptr;
            int w = 0;
            int h = 0;
            atlas->GetTexDataAsRGBA32(&pixels, &w, &h);
            Common::StartupTimeline::Mark("UI fonts added");
            return atlas;
        });
    }
    // The game's face buttons go by position: on a pad labelled the other way round (B at the
    // bottom) the bottom one is still its confirm. SDL reads this while it adds its mappings.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_TIMER) != 0) {
        throw SdlFailure("SDL_Init");
    }
    Common::StartupTimeline::Mark("SDL started");
    const Uint32 block = SDL_RegisterEvents(kUserEventCount);
    if (block == static_cast<Uint32>(-1)) {
        throw SdlFailure("SDL_RegisterEvents");
    }
    RestartEvent = block + 16;
    SaveImportTriggerEvent = block + 17;
    SaveImportRequestEvent = block + 18;
    FatalErrorEvent = block + 19;

    const std::size_t row = static_cast<std::size_t>(settings.resolution) < kResolutions.size()
                                ? static_cast<std::size_t>(settings.resolution)
                                : 4;
    const int width = kResolutions[row].width;
    const int height = kResolutions[row].height;
    WindowSize size{width, height};
    if (settings.display_mode == 0) {
        SDL_Rect bounds{};
        std::optional<WindowSize> usable;
        if (SDL_GetDisplayUsableBounds(0, &bounds) == 0) {
            usable = WindowSize{bounds.w, bounds.h};
        }
        size = WindowedSize(width, height, usable);
    }
    Uint32 flags = SDL_WINDOW_RESIZABLE | (parts.graphics ? SDL_WINDOW_VULKAN : 0);
    bool choose_mode = false;
    if (settings.display_mode == 0) {
        flags |= SDL_WINDOW_MAXIMIZED;
    } else if (settings.display_mode == 2) {
        flags |= SDL_WINDOW_FULLSCREEN | SDL_WINDOW_HIDDEN;
        choose_mode = true;
    } else {
        // Without a chosen mode, full screen is the desktop's.
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
        if (settings.display_mode == 1) {
            SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
            if (settings.vrr) {
                flags = (flags & ~static_cast<Uint32>(SDL_WINDOW_FULLSCREEN_DESKTOP)) | SDL_WINDOW_FULLSCREEN |
                        SDL_WINDOW_HIDDEN;
                choose_mode = true;
            }
        }
    }
    MainWindow = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.width, size.height,
                                  flags);
    if (!MainWindow) {
        throw SdlFailure("SDL_CreateWindow");
    }
    Common::StartupTimeline::Mark("window created");
    if (choose_mode) {
        ChooseAndSetMode(MainWindow, settings, width, height);
        SDL_ShowWindow(MainWindow);
    }
    Input::SetExclusiveFullScreen(choose_mode);
    SetIcon(MainWindow);
    if (parts.graphics) {
        Gpu::InitVulkan(MainWindow, settings.hdr, settings.msaa == 2);
        Common::StartupTimeline::Mark("Vulkan device made");
    }
    Overlay::CanvasAspect = static_cast<float>(width) / static_cast<float>(height);

    // Never destroyed, like the context that uses it.
    ImFontAtlas* atlas = fonts.valid() ? fonts.get() : nullptr;
    ImGui::CreateContext(atlas);
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    if (atlas == nullptr) {
        AddFonts(*io.Fonts, parts.system_font_folder);
        Common::StartupTimeline::Mark("UI fonts added");
    }
    ImGui::StyleColorsDark();
    if (parts.graphics) {
        ImGui_ImplSDL2_InitForVulkan(MainWindow);
        // The UI frames take the window's size, time and mouse from the SDL backend, and the
        // events the tracker passes on reach it.
        Overlay::SetFrameBackend({[] { ImGui_ImplSDL2_NewFrame(); }});
        // SDL answers the rest: which pad a device is, whether it is a PlayStation pad.
        Overlay::TrackerHost tracker = Overlay::SdlTrackerHost();
        tracker.forward = [](const SDL_Event& event) { ImGui_ImplSDL2_ProcessEvent(&event); };
        Overlay::SetTrackerHost(tracker);
    }
    if (settings.keep_mouse_cursor_hidden && SDL_GetMouseFocus() == MainWindow) {
        Overlay::SetCursorHidden(true);
    }
    if (parts.graphics) {
        Presenter::Hooks().splashState = [] { return static_cast<s32>(Splash::ShowState.load()); };
        Presenter::Hooks().splashWantsProbe = [] { return Splash::ProbeArmed.load(); };
        // A window without a surface has nothing more to show: the main loop quits.
        Presenter::Hooks().surfaceLost = [] {
            NoteDisplayLost();
            WakeMainLoop();
        };
        // A presentation or display-timing thread that can present no more ends the run instead
        // of leaving a frozen window.
        Presenter::Hooks().fatalError = &FatalGraphicsError;
        Presenter::Setup(MainWindow, settings, Gpu::Context());
        Common::StartupTimeline::Mark("presenter set up");
    }
    // The window that only hosts the dialogs before the game has no splash.
    if (full) {
        Splash::Create({parts.game_folder, settings.skip_intro, &PostDefaultSettingsRequest});
    } else {
        Splash::ShowState = 2;
    }
    Libraries::AudioOut::SetWindowFocus(SDL_GetKeyboardFocus() == MainWindow);
}

} // namespace Zeph
