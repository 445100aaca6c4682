// The main window on SDL's dummy driver and pushed events through the main loop.
#include <cstdio>
#include <cstring>
#include <SDL2/SDL.h>
#include <functional>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <set>
#include <string>
#include <vector>

#include "app/presenter/frame_queue.h"
#include "app/settings/settings.h"
#include "app/shell/frame_gate.h"
#include "app/shell/input_injection.h"
#include "app/shell/launch_session.h"
#include "app/shell/main_loop.h"
#include "app/shell/main_window.h"
#include "app/translation/translate.h"
#include "input/bindings.h"
#include "input/input_events.h"
#include "input/sdl_gamepad.h"
#include "orbis/common/splash_board.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/pad/pad_fixture.h"
#include "orbis/internals/save_data/dialog/save_dialog.h"
#include "orbis/internals/save_data/save_instance.h"
#include "support/temp_dir.h"
#include "support/virtual_gamepad.h"
#include "ui/overlay.h"
#include "ui/prompt.h"
#include "ui/widget_kit.h"

namespace {

using namespace PadTest;

// Sees every event before the loop routes it.
class Watcher final : public Zeph::OverlayScreens {
public:
    std::function<void(const SDL_Event&)> on_event;
    bool Consume(const SDL_Event& event) override {
        if (on_event) {
            on_event(event);
        }
        return false;
    }
};

SDL_Event Blank(u32 type) {
    SDL_Event e;
    std::memset(&e, 0, sizeof(e));
    e.type = type;
    return e;
}

// A quit event after `ms`: the dummy display's wait ends only with an event, so a loop whose event
// never comes would otherwise wait for good.
SDL_TimerID QuitAfter(u32 ms) {
    return SDL_AddTimer(ms, [](Uint32, void*) -> Uint32 {
        SDL_Event quit = Blank(SDL_QUIT);
        SDL_PushEvent(&quit);
        return 0;
    }, nullptr);
}

// A PlayStation-named virtual gamepad plugged in; its device index.
int AttachWirelessController() {
    const SDL_VirtualJoystickDesc desc = TestSupport::GamepadDesc("Wireless Controller");
    return SDL_JoystickAttachVirtualEx(&desc);
}

class MainLoop : public PadLibrary {
protected:
    void SetUp() override {
        PadLibrary::SetUp();
        Zeph::Settings settings;
        settings.display_mode = 0;
        Zeph::CreateMainWindow(settings, false, {false, dir.path() / "no-fonts", {}});
        Input::ResetBindingsForTest();
        Input::ConfigureBindings({dir.path(), true, "CUSA09001", nullptr});
        FirstScan();
        handle = OpenStandardPort();
        Input::LoadBindings("CUSA09001");
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        Input::ResetBindingsForTest();
        Input::ConfigureBindings({});
        PadLibrary::TearDown();
    }
    u32 Buttons() {
        std::array<u8, 120> r{};
        EXPECT_EQ(read(handle, r.data(), 1), 1);
        u32 b;
        std::memcpy(&b, r.data(), 4);
        return b;
    }
    TestSupport::TempDir dir;
    s32 handle = 0;
};

TEST_F(MainLoop, WindowedWindowFitsTheDisplayAndRegistersTheUserEvents) {
    // The dummy display is 1024 x 768: the 1920 x 1080 row shrinks to its width.
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(Zeph::MainWindow, &w, &h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 576);
    EXPECT_STREQ(SDL_GetWindowTitle(Zeph::MainWindow), "Pale Oath Saga Remastered");
    EXPECT_NE(SDL_GetWindowFlags(Zeph::MainWindow) & SDL_WINDOW_RESIZABLE, 0u);
    // Entries 16 to 19 of the window's block of user events; the block is 0x8000 only for the
    // process's first window, as SDL never gives event numbers back.
    const u32 block = Zeph::RestartEvent - 16;
    EXPECT_GE(block, static_cast<u32>(SDL_USEREVENT));
    struct Case {
        u32 type, expected;
    } cases[] = {{Zeph::RestartEvent, block + 16},
                 {Zeph::SaveImportTriggerEvent, block + 17},
                 {Zeph::SaveImportRequestEvent, block + 18},
                 {Zeph::FatalErrorEvent, block + 19}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.type, c.expected);
    }
    EXPECT_FLOAT_EQ(Zeph::Overlay::CanvasAspect, 1920.0f / 1080.0f);
    EXPECT_EQ(Zeph::Splash::ShowState.load(), 2u);
    // Without the system fonts the body fonts fall back to the library's own, one handle for both;
    // the widget kit gets the same fonts.
    ASSERT_NE(Zeph::UiFonts.body, nullptr);
    EXPECT_EQ(Zeph::UiFonts.body_semibold, Zeph::UiFonts.body);
    ASSERT_NE(Zeph::UiFonts.title, nullptr);
    ASSERT_NE(Zeph::UiFonts.display, nullptr);
    EXPECT_EQ(Zeph::UiKit::Fonts().regular, Zeph::UiFonts.body);
    EXPECT_EQ(Zeph::UiKit::Fonts().display, Zeph::UiFonts.title) << "titles in the title face";
    EXPECT_EQ(Zeph::UiKit::Fonts().semibold, Zeph::UiFonts.body_semibold);
    EXPECT_EQ(Zeph::UiKit::Fonts().emblem, Zeph::UiFonts.display) << "the emblem in the display face";
}

TEST_F(MainLoop, CinzelIsInTheAtlasForTheTitleTheDisplayAndTheBodysPunctuation) {
    // The title at 20 px, the display face at 38 px with the emblem's Ω, and the punctuation the
    // library's font lacks merged into the body font.
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
    struct Case {
        ImFont* font;
        float size;
        ImWchar glyph;
    } cases[] = {
        {Zeph::UiFonts.title, 20.0f, u'\u00C9'},
        {Zeph::UiFonts.display, 38.0f, u'\u03A9'},
        {Zeph::UiFonts.body, 20.0f, u'\u2014'},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(c.font->FontSize, c.size);
        EXPECT_NE(c.font->FindGlyphNoFallback(c.glyph), nullptr) << static_cast<int>(c.glyph);
    }
    EXPECT_STREQ(Zeph::UiFonts.title->ConfigData->Name, "Cinzel Bold, 20px");
    EXPECT_STREQ(Zeph::UiFonts.display->ConfigData->Name, "Cinzel Decorative Bold, 38px");
    EXPECT_EQ(Zeph::UiKit::EmblemFont(), Zeph::UiFonts.display);
}

// Every character of the Chinese, Japanese and Korean UI texts beyond the European scripts has a
// glyph of its own in the title and body fonts, none is drawn as the fallback box.
TEST_F(MainLoop, TheCjkTextsHaveTheirGlyphsInTheTitleAndBodyFonts) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
    std::set<unsigned> missing;
    std::set<unsigned> checked;
    for (const Zeph::UiTranslationRow& row : Zeph::UiTranslationTable) {
        for (const s32 language : {6, 7, 14}) {
            const char* text = row.translations[language - 1];
            const char* end = text + std::strlen(text);
            while (text < end) {
                unsigned c = 0;
                text += ImTextCharFromUtf8(&c, text, end);
                if (c <= 0x206F) {
                    continue;
                }
                checked.insert(c);
                for (ImFont* font : {Zeph::UiFonts.title, Zeph::UiFonts.body}) {
                    if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c))) {
                        missing.insert(c);
                    }
                }
            }
        }
    }
    EXPECT_GT(checked.size(), 1000u) << "the texts' own characters";
    EXPECT_TRUE(missing.empty()) << missing.size() << " characters without a glyph, the first U+" << std::hex
                                 << *missing.begin();
}

// The fonts as the program builds them, with the system's: every character of every text the
// overlay draws, in every language, has a glyph of its own in each font that draws it, so no
// language loses letters to the fallback: the UI translations in the title, body and display faces
// (the display face takes none of the CJK font's share, the characters past general punctuation),
// the save dialog's own table and the default save titles in the title and body faces.
TEST(UiFonts, EveryCharacterOfTheTextsHasAGlyphInTheFontsThatDrawThem) {
    Zeph::Settings settings;
    settings.display_mode = 0;
    Zeph::CreateMainWindow(settings, false, {false, Zeph::WindowParts{}.system_font_folder, {}});
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    struct Face {
        const char* name;
        ImFont* font;
        unsigned below; // the characters it is drawn for
    };
    const Face title{"title", Zeph::UiFonts.title, 0x10000};
    const Face body{"body", Zeph::UiFonts.body, 0x10000};
    const Face display{"display", Zeph::UiFonts.display, 0x2070};
    using Texts = std::vector<const char*>;
    struct Table {
        const char* name;
        std::function<Texts(s32 language)> texts; // by UI language
        std::vector<Face> faces;
    } tables[] = {
        {"UI translations",
         [](s32 language) {
             Texts texts;
             for (const Zeph::UiTranslationRow& row : Zeph::UiTranslationTable) {
                 texts.push_back(language == 0 ? row.english : row.translations[language - 1]);
             }
             return texts;
         },
         {title, body, display}},
        {"save dialog",
         [](s32 language) {
             Texts texts;
             for (u32 id = 0; id < Libraries::SaveData::Dialog::kTextCount; ++id) {
                 texts.push_back(Libraries::SaveData::Dialog::Text(static_cast<u32>(language), id));
             }
             return texts;
         },
         {title, body}},
        {"default save titles",
         [](s32 language) {
             Texts texts;
             // By the system's languages, all at once; each title is a whole literal.
             for (s32 system = 0; language == 0 && system < 30; ++system) {
                 texts.push_back(Libraries::SaveData::DefaultSaveTitle(system).data());
             }
             return texts;
         },
         {title, body}},
    };
    for (const Table& table : tables) {
        for (const Face& face : table.faces) {
            SCOPED_TRACE(fmt::format("{}, {}", table.name, face.name));
            ASSERT_NE(face.font, nullptr);
            for (s32 language = 0; language < Zeph::UiLanguageCount; ++language) {
                std::set<unsigned> missing;
                for (const char* text : table.texts(language)) {
                    const char* end = text + std::strlen(text);
                    while (text < end) {
                        unsigned c = 0;
                        text += ImTextCharFromUtf8(&c, text, end);
                        if (c >= 0x20 && c < face.below &&
                            (c > 0xFFFF || !face.font->FindGlyphNoFallback(static_cast<ImWchar>(c)))) {
                            missing.insert(c);
                        }
                    }
                }
                std::string listed;
                for (const unsigned c : missing) {
                    listed += fmt::format(" U+{:04X}", c);
                }
                EXPECT_TRUE(missing.empty()) << "language " << language << ", no glyph for" << listed;
            }
        }
    }
}

TEST_F(MainLoop, WheelNotchPressesThenReleasesAfterItsHold) {
    dir.Write("input_config/global.ini", "cross = mousewheelup\n");
    Input::LoadBindings("CUSA09001");
    SDL_Event wheel = Blank(SDL_MOUSEWHEEL);
    wheel.wheel.y = 1;
    wheel.wheel.preciseY = 1.0f;
    ASSERT_EQ(SDL_PushEvent(&wheel), 1);
    Watcher watcher;
    std::vector<u32> pressed_at; // button bits seen as each event arrives
    u32 start = SDL_GetTicks();
    u32 release_after = 0;
    watcher.on_event = [&](const SDL_Event& e) {
        if (e.type == SDL_MOUSEWHEEL) {
            start = SDL_GetTicks();
        } else if (e.type == Input::kWheelReleaseEvent) {
            release_after = SDL_GetTicks() - start;
            pressed_at.push_back(Buttons() & 0x4000);
            SDL_Event quit = Blank(SDL_QUIT);
            SDL_PushEvent(&quit);
        }
    };
    EXPECT_EQ(Zeph::RunMainLoop(watcher), 0);
    ASSERT_EQ(pressed_at.size(), 1u);
    EXPECT_EQ(pressed_at[0], 0x4000u) << "held until the release is routed";
    EXPECT_GE(release_after, Input::kWheelHoldMs);
    EXPECT_EQ(Buttons() & 0x4000, 0u);
}

// F11 as SDL delivers it, pressed twice: the window leaves full screen or enters the desktop's,
// and only a window whose creation gave it a display mode of its own enters that one.
TEST_F(MainLoop, FullScreenKeyGivesTheDesktopsFullScreenUnlessTheWindowHasAMode) {
    constexpr u32 kBoth = SDL_WINDOW_FULLSCREEN_DESKTOP; // the plain full-screen bit and the desktop's
    struct Case {
        s32 display_mode;
        u32 start, first, second;
    } cases[] = {
        {0, 0, SDL_WINDOW_FULLSCREEN_DESKTOP, 0},
        {1, SDL_WINDOW_FULLSCREEN_DESKTOP, 0, SDL_WINDOW_FULLSCREEN_DESKTOP},
        {2, SDL_WINDOW_FULLSCREEN, 0, SDL_WINDOW_FULLSCREEN},
    };
    auto f11 = [](bool down) {
        SDL_Event e = Blank(down ? SDL_KEYDOWN : SDL_KEYUP);
        e.key.keysym.scancode = SDL_SCANCODE_F11;
        e.key.keysym.sym = SDLK_F11;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        return e;
    };
    for (const Case& c : cases) {
        Zeph::Settings settings;
        settings.display_mode = c.display_mode;
        Zeph::CreateMainWindow(settings, false, {false, dir.path() / "no-fonts", {}});
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        EXPECT_EQ(SDL_GetWindowFlags(Zeph::MainWindow) & kBoth, c.start) << "mode " << c.display_mode;
        std::vector<u32> after; // the full-screen bits once each press has been handled
        Watcher watcher;
        watcher.on_event = [&](const SDL_Event& e) {
            SDL_Event next;
            if (e.type == Input::kToggleFullscreenEvent) {
                next = f11(false);
            } else if (e.type == SDL_KEYUP && e.key.keysym.scancode == SDL_SCANCODE_F11) {
                after.push_back(SDL_GetWindowFlags(Zeph::MainWindow) & kBoth);
                next = after.size() < 2 ? f11(true) : Blank(SDL_QUIT);
            } else {
                return;
            }
            SDL_PushEvent(&next);
        };
        SDL_Event press = f11(true);
        ASSERT_EQ(SDL_PushEvent(&press), 1);
        // A hang guard: a press that toggles nothing would leave the loop waiting.
        const SDL_TimerID guard = QuitAfter(60'000);
        EXPECT_EQ(Zeph::RunMainLoop(watcher), 0);
        SDL_RemoveTimer(guard);
        EXPECT_EQ(after, (std::vector<u32>{c.first, c.second})) << "mode " << c.display_mode;
    }
}

TEST_F(MainLoop, FocusLossMutesOnlyWithTheBackgroundSwitch) {
    struct Case {
        bool mute_in_background;
        bool muted;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        Libraries::AudioOut::SetMuteInBackground(c.mute_in_background);
        Libraries::AudioOut::SetWindowFocus(true);
        SDL_Event lost = Blank(SDL_WINDOWEVENT);
        lost.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
        lost.window.windowID = SDL_GetWindowID(Zeph::MainWindow);
        SDL_Event quit = Blank(SDL_QUIT);
        ASSERT_EQ(SDL_PushEvent(&lost), 1);
        ASSERT_EQ(SDL_PushEvent(&quit), 1);
        Watcher watcher;
        EXPECT_EQ(Zeph::RunMainLoop(watcher), 0);
        EXPECT_EQ(Libraries::AudioOut::IsBackgroundMutedForTest(), c.muted) << c.mute_in_background;
    }
    Libraries::AudioOut::SetMuteInBackground(false);
}

// The cursor over the window, kept hidden by the player's switch: a modal flow shows it, as the
// save import's prompts are answered with it.
TEST_F(MainLoop, TheCursorShowsWhileTheSaveImportRuns) {
    class Importing final : public Zeph::OverlayScreens {
    public:
        bool open = false;
        bool SaveImportOpen() override { return open; }
    };
    Zeph::LoopContext context;
    // SDL's dummy display has no pointer to be over the window.
    context.pointer_over_window_for_test = [] { return true; };
    Zeph::Overlay::KeepCursorHidden = 1;
    struct Case {
        bool importing;
        bool hidden;
    } cases[] = {{false, true}, {true, false}, {false, true}};
    for (const Case& c : cases) {
        SDL_Event quit = Blank(SDL_QUIT);
        ASSERT_EQ(SDL_PushEvent(&quit), 1);
        Importing screens;
        screens.open = c.importing;
        EXPECT_EQ(Zeph::RunMainLoop(screens, context), 0);
        EXPECT_EQ(SDL_ShowCursor(SDL_QUERY) == SDL_DISABLE, c.hidden) << c.importing;
    }
    Zeph::Overlay::KeepCursorHidden = 0;
    Zeph::Overlay::SetCursorHidden(false);
}

// Whatever may have taken the window's picture asks the presenter to show the last frame again,
// which it does also while no new frame comes (the game paused or stalled).
TEST_F(MainLoop, WindowChangesAskThePresenterForARedraw) {
    struct Case {
        u8 event;
        bool redraw;
    } cases[] = {
        {SDL_WINDOWEVENT_EXPOSED, true},      {SDL_WINDOWEVENT_RESTORED, true},
        {SDL_WINDOWEVENT_FOCUS_GAINED, true}, {SDL_WINDOWEVENT_FOCUS_LOST, true},
        {SDL_WINDOWEVENT_SIZE_CHANGED, true}, {SDL_WINDOWEVENT_DISPLAY_CHANGED, true},
        {SDL_WINDOWEVENT_MOVED, false},
    };
    Zeph::Presenter::FrontState& front = Zeph::Presenter::Front();
    for (const Case& c : cases) {
        {
            std::scoped_lock lock{front.presentationMutex};
            front.redrawRequested = false;
        }
        SDL_Event window = Blank(SDL_WINDOWEVENT);
        window.window.event = c.event;
        window.window.windowID = SDL_GetWindowID(Zeph::MainWindow);
        SDL_Event quit = Blank(SDL_QUIT);
        ASSERT_EQ(SDL_PushEvent(&window), 1);
        ASSERT_EQ(SDL_PushEvent(&quit), 1);
        Watcher watcher;
        EXPECT_EQ(Zeph::RunMainLoop(watcher), 0);
        std::scoped_lock lock{front.presentationMutex};
        EXPECT_EQ(front.redrawRequested, c.redraw) << static_cast<int>(c.event);
    }
}

TEST_F(MainLoop, AddedControllerReachesThePadLayer) {
    if (Zeph::InputInjection::VirtualPadId() >= 0) {
        GTEST_SKIP() << "the input injection's pad stays plugged in for the rest of the process";
    }
    ASSERT_EQ(First().gamepad, nullptr);
    const int device = AttachWirelessController();
    ASSERT_GE(device, 0) << SDL_GetError();
    Watcher watcher;
    bool added = false;
    watcher.on_event = [&](const SDL_Event& e) {
        if (e.type == SDL_CONTROLLERDEVICEADDED && !added) {
            added = true;
            SDL_Event quit = Blank(SDL_QUIT);
            SDL_PushEvent(&quit);
        }
    };
    // The dummy driver's wait does not time out by itself without the cursor deadline.
    QuitAfter(5000);
    EXPECT_EQ(Zeph::RunMainLoop(watcher), 0);
    EXPECT_TRUE(added);
    {
        std::scoped_lock lock{First().mutex};
        EXPECT_NE(First().gamepad, nullptr);
    }
    EXPECT_EQ(SDL_JoystickDetachVirtual(device), 0) << SDL_GetError();
}

// The debugging tool's pad beside a player's pad plugged in first: the player's pad keeps slot 0
// and the tool's input reaches the game as slot 0's, as a tool driving the game needs.
TEST_F(MainLoop, TheToolsPadDrivesTheGameBesideThePlayersPad) {
    const int device = AttachWirelessController();
    ASSERT_GE(device, 0) << SDL_GetError();
    const SDL_JoystickID player = SDL_JoystickGetDeviceInstanceID(device);
    const SDL_TimerID guard = QuitAfter(60'000);
    Watcher watcher;
    watcher.on_event = [&](const SDL_Event& e) {
        if (e.type == SDL_CONTROLLERDEVICEADDED && e.cdevice.which == device) {
            SDL_Event quit = Blank(SDL_QUIT);
            SDL_PushEvent(&quit);
        }
    };
    ASSERT_EQ(Zeph::RunMainLoop(watcher), 0);
    Input::Sdl::Gamepad players_pad = nullptr;
    {
        std::scoped_lock lock{First().mutex};
        players_pad = First().gamepad;
    }
    ASSERT_NE(players_pad, nullptr);
    ASSERT_EQ(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(players_pad)), player);

    // The tool lets go of everything (another test may have left its pad held), presses cross,
    // then lets go, each time once the loop runs; the game's pad is read once the events the
    // tool's state made, queued before the second marker, have been routed.
    const u32 marker = SDL_RegisterEvents(2);
    for (const bool down : {false, true, false}) {
        SCOPED_TRACE(down);
        SDL_Event start = Blank(marker);
        ASSERT_EQ(SDL_PushEvent(&start), 1);
        watcher.on_event = [&](const SDL_Event& e) {
            if (e.type == marker) {
                char error[256] = {};
                Zeph::InputInjection::InjectPad(down ? 1u << SDL_CONTROLLER_BUTTON_A : 0u, 0x80808080, 0, error);
                EXPECT_STREQ(error, "");
                SDL_Event routed = Blank(marker + 1);
                SDL_PushEvent(&routed);
            } else if (e.type == marker + 1) {
                SDL_Event quit = Blank(SDL_QUIT);
                SDL_PushEvent(&quit);
            }
        };
        ASSERT_EQ(Zeph::RunMainLoop(watcher), 0);
        EXPECT_EQ(Buttons() & 0x4000, down ? 0x4000u : 0u) << "cross on the game's pad";
        std::scoped_lock lock{First().mutex};
        EXPECT_EQ(First().gamepad, players_pad) << "the player's pad keeps its slot";
    }
    SDL_RemoveTimer(guard);
    EXPECT_EQ(SDL_JoystickDetachVirtual(device), 0) << SDL_GetError();
}

// A pad of the Nintendo layout, with SDL's own two mappings for it (by labels and by position):
// its bottom face button is the game's cross, and its right one circle, as on the game's pad.
TEST_F(MainLoop, ANintendoPadsBottomFaceButtonIsCross) {
    const SDL_VirtualJoystickDesc desc = TestSupport::GamepadDesc("Nintendo Switch Pro Controller", 0x057e, 0x2009);
    const int device = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(device, 0) << SDL_GetError();
    char guid[33] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(device), guid, sizeof(guid));
    // Raw button 0 is the bottom one, labelled B.
    constexpr const char* kRest = ",Nintendo Switch Pro Controller,back:b9,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,"
                                  "dpup:h0.1,guide:b11,leftshoulder:b5,leftstick:b12,lefttrigger:b7,leftx:a0,"
                                  "lefty:a1,misc1:b4,rightshoulder:b6,rightstick:b13,righttrigger:b8,rightx:a2,"
                                  "righty:a3,start:b10,";
    for (const char* buttons : {"a:b1,b:b0,x:b2,y:b3,hint:SDL_GAMECONTROLLER_USE_BUTTON_LABELS:=1,",
                                "a:b0,b:b1,x:b3,y:b2,hint:!SDL_GAMECONTROLLER_USE_BUTTON_LABELS:=1,"}) {
        ASSERT_GE(SDL_GameControllerAddMapping(fmt::format("{}{}{}", guid, kRest, buttons).c_str()), 0)
            << SDL_GetError();
    }
    SDL_Joystick* joystick = SDL_JoystickOpen(device);
    ASSERT_NE(joystick, nullptr) << SDL_GetError();
    // The dummy display's window never has the focus, which pads need for their events otherwise.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    Watcher watcher;
    // Each loop has a hang guard of its own: an event that never comes ends it as a failure.
    const auto run = [&] {
        const SDL_TimerID guard = QuitAfter(60'000);
        const int code = Zeph::RunMainLoop(watcher);
        SDL_RemoveTimer(guard);
        return code;
    };
    bool pressed = false;
    watcher.on_event = [&](const SDL_Event& e) {
        if ((e.type == SDL_CONTROLLERDEVICEADDED && e.cdevice.which == device) ||
            (e.type == SDL_CONTROLLERBUTTONDOWN && !pressed) || e.type == SDL_CONTROLLERBUTTONUP) {
            pressed = pressed || e.type == SDL_CONTROLLERBUTTONDOWN;
            SDL_Event quit = Blank(SDL_QUIT);
            SDL_PushEvent(&quit);
        }
    };
    ASSERT_EQ(run(), 0);
    const struct {
        int raw;
        u32 bit;
        const char* name;
    } cases[] = {{0, 0x4000, "cross"}, {1, 0x2000, "circle"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pressed = false;
        ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick, c.raw, SDL_PRESSED), 0) << SDL_GetError();
        ASSERT_EQ(run(), 0);
        ASSERT_TRUE(pressed) << "no button event";
        EXPECT_EQ(Buttons() & 0x6000, c.bit);
        ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick, c.raw, SDL_RELEASED), 0) << SDL_GetError();
        ASSERT_EQ(run(), 0);
    }
    SDL_ResetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS);
    SDL_JoystickClose(joystick);
    EXPECT_EQ(SDL_JoystickDetachVirtual(device), 0) << SDL_GetError();
}

TEST_F(MainLoop, QuitEndsTheLoopWithTheNormalExit) {
    struct Case {
        u32 type;
        int exit_code;
    } cases[] = {{SDL_QUIT, 0}, {Input::kQuitEvent, 0}, {Zeph::FatalErrorEvent, 1}};
    for (const Case& c : cases) {
        SDL_Event e = Blank(c.type);
        ASSERT_EQ(SDL_PushEvent(&e), 1);
        Watcher watcher;
        EXPECT_EQ(Zeph::RunMainLoop(watcher), c.exit_code) << std::hex << c.type;
    }
}

struct RestartCall {
    std::filesystem::path game;
    std::optional<Zeph::Settings> settings;
    bool just_in_time = false;
};

// A loop context whose restart and error box are recorded; the restart fails with `failure`.
struct FakeShell {
    Zeph::LoopContext Context(std::string failure = {}) {
        Zeph::LoopContext context;
        context.game_folder = "/games/pale";
        context.restart = [this, failure](const std::filesystem::path& game, const Zeph::Settings* settings,
                                          bool jit) {
            calls.push_back({game, settings ? std::optional<Zeph::Settings>(*settings) : std::nullopt, jit});
            if (!failure.empty()) {
                throw std::runtime_error(failure);
            }
        };
        context.error_box_for_test = [this](const std::string& title, const std::string& text) {
            boxes.push_back(title + ": " + text);
        };
        context.gate = &gate;
        return context;
    }
    std::vector<RestartCall> calls;
    std::vector<std::string> boxes;
    Zeph::FrameCapture::Capture capture{1};
    Zeph::FrameGate gate{capture};
};

TEST_F(MainLoop, RestartRequestsHandOverOrReportTheirFailure) {
    Zeph::Settings chosen;
    chosen.fps = 120;
    struct Case {
        bool defaults; // the splash's just-in-time request, else the options' settings
        const char* failure;
        bool jit;
        s32 fps;
    } cases[] = {
        {false, "", false, 120},
        {true, "", true, 60},
        {false, "Replacement game could not prepare for restart", false, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        ASSERT_TRUE(c.defaults ? Zeph::PostDefaultSettingsRequest() : Zeph::PostRestartRequest(chosen));
        FakeShell shell;
        Watcher watcher;
        const bool fails = *c.failure != 0;
        if (fails) {
            // The game goes on after the failure; a quit ends it.
            SDL_Event quit = Blank(SDL_QUIT);
            ASSERT_EQ(SDL_PushEvent(&quit), 1);
        }
        EXPECT_EQ(Zeph::RunMainLoop(watcher, shell.Context(c.failure)), 0);
        ASSERT_EQ(shell.calls.size(), 1u);
        EXPECT_EQ(shell.calls[0].game, "/games/pale");
        ASSERT_TRUE(shell.calls[0].settings.has_value());
        EXPECT_EQ(shell.calls[0].settings->fps, c.fps);
        EXPECT_EQ(shell.calls[0].just_in_time, c.jit);
        if (fails) {
            EXPECT_EQ(shell.boxes, std::vector<std::string>{"Could not restart the game: " + std::string(c.failure)});
        } else {
            EXPECT_TRUE(shell.boxes.empty());
        }
    }
}

// Screens whose reset prompt is answered when the test's marker event reaches them.
class PromptScreens final : public Zeph::OverlayScreens {
public:
    static constexpr s32 kAnswerCode = 0x5A;
    // A type of its own: the first type registered in the process is SDL_USEREVENT, which another
    // user of events (the main thread's job queue) may hold.
    static Uint32 MarkerType() {
        static const Uint32 type = SDL_RegisterEvents(1);
        return type;
    }
    s32 answer_on_marker = 0;
    int shown = 0;
    int closed = 0;
    int imports = 0;
    bool Consume(const SDL_Event& event) override {
        if (event.type == MarkerType() && event.user.code == kAnswerCode) {
            answer_ = answer_on_marker;
            if (answer_ == 2) {
                SDL_Event quit = Blank(SDL_QUIT);
                SDL_PushEvent(&quit);
            }
            return true;
        }
        return false;
    }
    bool ShowResetPrompt() override {
        ++shown;
        answer_ = 0;
        return true;
    }
    s32 ResetPromptAnswer() override { return answer_; }
    void CloseResetPrompt() override { ++closed; }
    void StartSaveImport(bool, const std::filesystem::path&) override { ++imports; }

private:
    s32 answer_ = 0;
};

// The reset question tells the player what the restart keeps.
TEST_F(MainLoop, TheResetQuestionSaysTheSavesAreKept) {
    Zeph::OverlayScreens screens;
    ASSERT_TRUE(screens.ShowResetPrompt());
    const Zeph::Prompt::Request& shown = Zeph::Prompt::Instance().request;
    EXPECT_EQ(shown.message, "Do you want to reset the settings?");
    EXPECT_EQ(shown.detail, "The game will restart with the default Ostrevel settings. Saves are preserved.");
    EXPECT_TRUE(shown.question);
    screens.CloseResetPrompt();
    // No frame is drawn here to take the layer off: the next test's loop would draw it.
    Zeph::Overlay::ResetForTest();
}

TEST_F(MainLoop, ResetPromptRestartsWithTheDefaultsOnYesOnly) {
    for (const s32 answer : {1, 2}) {
        SCOPED_TRACE(answer);
        SDL_Event request = Blank(Zeph::SaveImportRequestEvent);
        request.user.code = 1;
        ASSERT_EQ(SDL_PushEvent(&request), 1);
        // Dropped while the prompt is open: neither a second prompt nor an import starts.
        SDL_Event trigger = Blank(Zeph::SaveImportTriggerEvent);
        ASSERT_EQ(SDL_PushEvent(&trigger), 1);
        ASSERT_EQ(SDL_PushEvent(&request), 1);
        SDL_Event marker = Blank(PromptScreens::MarkerType());
        marker.user.code = PromptScreens::kAnswerCode;
        ASSERT_EQ(SDL_PushEvent(&marker), 1);
        PromptScreens screens;
        screens.answer_on_marker = answer;
        FakeShell shell;
        EXPECT_EQ(Zeph::RunMainLoop(screens, shell.Context()), 0);
        EXPECT_EQ(screens.shown, 1);
        EXPECT_EQ(screens.closed, 1);
        EXPECT_EQ(screens.imports, 0);
        if (answer == 1) {
            ASSERT_EQ(shell.calls.size(), 1u);
            EXPECT_EQ(shell.calls[0].settings, Zeph::Settings{});
            EXPECT_FALSE(shell.calls[0].just_in_time) << "the defaults are written";
        } else {
            EXPECT_TRUE(shell.calls.empty());
        }
    }
    // Without a prompt a trigger starts the import.
    SDL_Event trigger = Blank(Zeph::SaveImportTriggerEvent);
    SDL_Event quit = Blank(SDL_QUIT);
    ASSERT_EQ(SDL_PushEvent(&trigger), 1);
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    PromptScreens screens;
    FakeShell shell;
    EXPECT_EQ(Zeph::RunMainLoop(screens, shell.Context()), 0);
    EXPECT_EQ(screens.imports, 1);
}

TEST_F(MainLoop, MenuLoopMarksTheSessionAndTriggersTheImportOnce) {
    Zeph::LaunchSession::Reset();
    ASSERT_FALSE(Zeph::LaunchSession::OpenForRun(dir.path()));
    Zeph::NoteMenuLoopOpened();
    Zeph::NoteMenuLoopOpened();
    EXPECT_EQ(Zeph::LaunchSession::Snapshot().state, Zeph::LaunchSessionRecord::kInGame);
    SDL_PumpEvents();
    SDL_Event events[4];
    EXPECT_EQ(SDL_PeepEvents(events, 4, SDL_GETEVENT, Zeph::SaveImportTriggerEvent, Zeph::SaveImportTriggerEvent), 1);
    Zeph::LaunchSession::Reset();
}

TEST(DebugKeys, PauseStepAndCapture) {
    struct Press {
        SDL_Scancode key;
        bool repeat;
        bool taken;
        u32 flags; // after the press
        u32 steps;
    } presses[] = {
        {SDL_SCANCODE_RIGHT, false, false, 0, 0}, // not paused: the game's key
        {SDL_SCANCODE_F2, false, true, Zeph::FrameGate::kPaused, 0},
        {SDL_SCANCODE_RIGHT, false, true, Zeph::FrameGate::kPaused, 1},
        {SDL_SCANCODE_RIGHT, true, true, Zeph::FrameGate::kPaused, 1}, // held: no further step
        {SDL_SCANCODE_RIGHT, true, true, Zeph::FrameGate::kPaused, 1},
        {SDL_SCANCODE_RIGHT, false, true, Zeph::FrameGate::kPaused, 2},
        {SDL_SCANCODE_F9, false, true, Zeph::FrameGate::kCaptureNext, 0}, // capture and resume
        {SDL_SCANCODE_F9, false, false, Zeph::FrameGate::kCaptureNext, 0}, // running: goes on to the game
        // The repeats of a key held since its step stay the debugger's, also after the resume...
        {SDL_SCANCODE_RIGHT, true, true, Zeph::FrameGate::kCaptureNext, 0},
        // ...until a fresh press that steps nothing hands it back.
        {SDL_SCANCODE_RIGHT, false, false, Zeph::FrameGate::kCaptureNext, 0},
        {SDL_SCANCODE_RIGHT, true, false, Zeph::FrameGate::kCaptureNext, 0},
        {SDL_SCANCODE_F2, true, true, Zeph::FrameGate::kCaptureNext | Zeph::FrameGate::kPaused, 0},
        {SDL_SCANCODE_F3, false, false, Zeph::FrameGate::kCaptureNext | Zeph::FrameGate::kPaused, 0},
    };
    Zeph::FrameCapture::Capture capture{1};
    Zeph::FrameGate gate{capture};
    bool stepping = false;
    int i = 0;
    for (const Press& p : presses) {
        SCOPED_TRACE(i++);
        SDL_KeyboardEvent key{};
        key.type = SDL_KEYDOWN;
        key.repeat = p.repeat ? 1 : 0;
        key.keysym.scancode = p.key;
        EXPECT_EQ(Zeph::HandleDebugKey(key, gate, stepping), p.taken);
        EXPECT_EQ(gate.Flags(), p.flags);
        EXPECT_EQ(gate.Steps(), p.steps);
    }
    // The GPU thread's stop clears the flags for good, but F2 stays the debugger's key.
    gate.ShutDown();
    SDL_KeyboardEvent f2{};
    f2.keysym.scancode = SDL_SCANCODE_F2;
    EXPECT_TRUE(Zeph::HandleDebugKey(f2, gate, stepping));
    EXPECT_EQ(gate.Flags(), 0u);
    f2.keysym.scancode = SDL_SCANCODE_F9;
    EXPECT_FALSE(Zeph::HandleDebugKey(f2, gate, stepping));
    EXPECT_EQ(gate.Flags(), 0u);
}

TEST_F(MainLoop, DebugKeysOnlyAtADebugLevel) {
    for (const u32 level : {0u, 1u}) {
        SCOPED_TRACE(level);
        SDL_Event f2 = Blank(SDL_KEYDOWN);
        f2.key.keysym.scancode = SDL_SCANCODE_F2;
        SDL_Event quit = Blank(SDL_QUIT);
        ASSERT_EQ(SDL_PushEvent(&f2), 1);
        ASSERT_EQ(SDL_PushEvent(&quit), 1);
        Watcher watcher;
        bool routed = false;
        watcher.on_event = [&](const SDL_Event& e) { routed = routed || e.type == SDL_KEYDOWN; };
        FakeShell shell;
        Zeph::LoopContext context = shell.Context();
        context.debug_level = level;
        EXPECT_EQ(Zeph::RunMainLoop(watcher, context), 0);
        EXPECT_EQ(routed, level == 0) << "at level 0 F2 is the game's";
        EXPECT_EQ(shell.gate.Flags(), level == 0 ? 0u : Zeph::FrameGate::kPaused);
    }
}

TEST(SplashPriority, RaisedOnceWhileTheSplashShowsAndRestoredAfter) {
    struct Case {
        const char* name;
        std::vector<s32> states;
        bool refuse; // the host refuses the raise
        std::vector<int> sets;
    } cases[] = {
        {"splash", {0, 1, 1, 1, 2, 1, 2}, false, {-5, 0}},
        {"no splash", {0, 2, 1, 2}, false, {}},
        {"raise refused", {1, 1, 2}, true, {-5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> sets;
        Zeph::SplashPriority splash;
        splash.get = [] { return 0; };
        splash.set = [&](int value) {
            sets.push_back(value);
            return !c.refuse;
        };
        for (const s32 state : c.states) {
            splash.Update(state);
        }
        EXPECT_EQ(sets, c.sets);
    }
}

TEST(MainLoopWait, SleepsUnlessTheCursorOrTheOverlayNeedsIt) {
    struct Case {
        bool away, hidden;
        u32 elapsed;
        bool busy;
        s32 timeout;
    } cases[] = {
        {true, false, 0, false, -1},    {false, true, 0, false, -1},  {false, false, 1000, false, 2000},
        {false, false, 5000, false, 0}, {true, false, 0, true, 16},   {false, false, 1000, true, 16},
        {false, false, 2990, true, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Zeph::LoopWaitTimeout(c.away, c.hidden, c.elapsed, c.busy), c.timeout)
            << c.away << c.hidden << " " << c.elapsed << " " << c.busy;
    }
}

} // namespace
