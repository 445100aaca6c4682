/*
 * Runs the overlay without a window or a renderer: layers, canvas fitting, input tracking,
 * textures and the message dialog. Globals stand in for the window size, mouse and clock;
 * HandleEvent takes the made-up SDL events and DrawFrame advances the UI by one sixtieth of a
 * second. Layers come and go at the next frame, so tests usually draw one more frame after a
 * window or layer is done. Dialog tests bind a window with a callback, draw two frames so that it
 * is laid out and visible, send input and compare the answer.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image_write.h>

#include "ui/image.h"
#include "ui/input_tracker.h"
#include "ui/msg_dialog_window.h"
#include "ui/overlay.h"
#include "orbis/common/image/resample.h"
#include "ui/texture.h"
#include "support/ui_keys.h"

namespace {

using namespace Zeph::Overlay;

ImVec2 g_window{1920, 1080};
// The input that PressNav holds down for one frame; its frame backend captures nothing and reads
// it from here.
ImGuiNavInput g_nav = ImGuiNavInput_Activate;
ImVec2 g_mouse{-FLT_MAX, -FLT_MAX};
bool g_mouse_down = false;

// A headless stand-in for the platform backend: window size and mouse in window coordinates.
void BeginHeadlessFrame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = g_window;
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = g_mouse;
    io.MouseDown[0] = g_mouse_down;
}

class Overlay : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without a file name ImGui neither loads nor saves window positions, so one run cannot
        // affect the next.
        io.IniFilename = nullptr;
        // Both navigations, as the game window turns them on, with the SDL backend's key map.
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
        // ImGui treats gamepad navigation as active only when this flag and the config flag above
        // are both set.
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        const std::pair<ImGuiKey, SDL_Scancode> keys[] = {
            {ImGuiKey_Tab, SDL_SCANCODE_TAB},       {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
            {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
            {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN}, {ImGuiKey_Space, SDL_SCANCODE_SPACE},
            {ImGuiKey_Enter, SDL_SCANCODE_RETURN},  {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
            {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},
        };
        // ImGui looks a key up in KeysDown through this map. The indices are SDL scancodes, the
        // same ones that ForwardKeys writes to.
        for (const auto& [key, scancode] : keys) {
            io.KeyMap[key] = scancode;
        }
        unsigned char* pixels;
        int w, h;
        // The pixels are not used. Asking for them builds the font atlas, which ImGui requires
        // before its first frame and which a renderer would otherwise have done.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ResetForTest();
        ResetTrackerForTest();
        ResetTexturesForTest();
        SetFrameBackend({&BeginHeadlessFrame});
        g_window = {1920, 1080};
        g_mouse = {-FLT_MAX, -FLT_MAX};
        g_mouse_down = false;
    }
    void TearDown() override {
        // Runs while the context still exists, before DestroyContext takes it away.
        ResetForTest();
        ResetTexturesForTest();
        ImGui::DestroyContext();
    }
};

// Counts its draws and notes the mouse position as a layer sees it, after any shift to the canvas.
// The small window gives the frame something to draw.
struct CountingLayer : Layer {
    int draws = 0;
    ImVec2 mouse{};
    void Draw() override {
        ++draws;
        mouse = ImGui::GetIO().MousePos;
        ImGui::Begin("counting");
        ImGui::TextUnformatted("x");
        ImGui::End();
    }
};

TEST_F(Overlay, LayersAppliedAtTheNextFrameOnly) {
    CountingLayer a;
    AddLayer(&a);
    RemoveLayer(&a);
    // The two requests cancel out, yet the overlay stays busy until a frame has worked through
    // them.
    EXPECT_TRUE(IsBusy());
    DrawFrame();
    EXPECT_EQ(a.draws, 0);
    EXPECT_FALSE(IsBusy());

    AddLayer(&a);
    // A second add of the same layer must not draw it twice.
    AddLayer(&a);
    DrawFrame();
    EXPECT_EQ(a.draws, 1);
    DrawFrame(); // a new window is shown from its second frame
    EXPECT_TRUE(HasDrawData.load());
    // Any index would do: it stands for a key whose release never reaches the UI because the layer
    // has gone.
    ImGui::GetIO().KeysDown[42] = true;
    RemoveLayer(&a);
    DrawFrame();
    // Still 2, because the removal takes effect before the layers of that frame are drawn.
    EXPECT_EQ(a.draws, 2);
    EXPECT_FALSE(UiWantsInput.load());
    EXPECT_FALSE(ImGui::GetIO().KeysDown[42]) << "a key held when the last layer went must not reach the next";
}

TEST_F(Overlay, CanvasFit) {
    struct Case {
        Vec2 window;
        Vec2 canvas;
        Vec2 offset;
    } cases[] = {
        {{1920, 1080}, {1920, 1080}, {0, 0}},
        {{2560, 1080}, {1920, 1080}, {320, 0}},
        {{1920, 1200}, {1920, 1080}, {0, 60}},
        {{0, 0}, {0, 0}, {0, 0}},
        {{1281, 720}, {1280, 720}, {0, 0}},
    };
    for (const Case& c : cases) {
        // The canvas is the largest 16:9 area, centred. For 2560×1080 it is 1920 wide and leaves
        // 640, so 320 on each side. For 1281×720 one pixel is left, and its half is cut to 0 so
        // that the offset stays whole. An empty window gives zeros.
        const CanvasFit fit = FitCanvas(c.window, 16.0f / 9.0f);
        EXPECT_EQ(fit.canvas, c.canvas) << c.window.x << "x" << c.window.y;
        EXPECT_EQ(fit.offset, c.offset) << c.window.x << "x" << c.window.y;
    }
}

TEST_F(Overlay, WideWindowShiftsMouseAndDrawData) {
    g_window = {2560, 1080};
    // The left bar is 320 wide, so window x 330 is canvas x 10. There is no bar above, and y stays
    // as it is.
    g_mouse = {330, 10};
    CountingLayer a;
    AddLayer(&a);
    DrawFrame();
    DrawFrame();
    EXPECT_FLOAT_EQ(a.mouse.x, 10);
    EXPECT_FLOAT_EQ(a.mouse.y, 10);
    const ImDrawData* data = ImGui::GetDrawData();
    // The draw data covers the whole window, bars included, not just the canvas.
    EXPECT_FLOAT_EQ(data->DisplaySize.x, 2560);
    ASSERT_GT(data->CmdListsCount, 0);
    // The window sits at the canvas's default spot, so every vertex lies right of the pillar box.
    for (const ImDrawVert& v : data->CmdLists[0]->VtxBuffer) {
        EXPECT_GE(v.pos.x, 320.0f);
    }
    RemoveLayer(&a);
}

// The scancode stays zero, which is enough for the tracker tests; tests that need a real key fill
// it in afterwards.
SDL_Event Key(bool repeat = false) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.repeat = repeat ? 1 : 0;
    return e;
}
SDL_Event Motion(int dx, int dy) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    return e;
}
// The default pad, 7, is an instance id that differs from the ids FakeTracker hands out, which
// start at 100.
SDL_Event Axis(s16 value, u32 pad = 7) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = static_cast<SDL_JoystickID>(pad);
    e.caxis.value = value;
    return e;
}
SDL_Event PadButton(u32 pad = 7) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERBUTTONDOWN;
    e.cbutton.which = static_cast<SDL_JoystickID>(pad);
    return e;
}
// SDL puts the instance id in `which` for a removal but the device index for an arrival, so this
// helper and Added take different numbers for the same pad.
SDL_Event Removed(u32 pad) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERDEVICEREMOVED;
    e.cdevice.which = static_cast<s32>(pad);
    return e;
}

// The tracker's clock in milliseconds. Tests move it by hand, so the time between two inputs is
// exact.
u64 g_ticks = 1000;
u32 g_first_pad = 0;

// Gives the tracker a clock, ids made as index + 100, a PlayStation answer for every pad, and
// g_first_pad as the pad that is left, with 0 for none. The null at the end means that events are
// not passed on to the UI.
void FakeTracker() {
    SetTrackerHost({[] { return g_ticks; }, [](s32 index) { return static_cast<u32>(index + 100); },
                    [](u32) { return true; }, [] { return g_first_pad; }, nullptr});
}

TEST_F(Overlay, TrackerThresholds) {
    FakeTracker();
    struct Case {
        const char* what;
        SDL_Event first; // switches to the other mode
        // One pixel on each axis is enough to switch while one pixel on a single axis is not, so
        // the two axes count together. For the stick, 16000 itself is still inside the dead zone.
        SDL_Event probe;
        bool probe_flips;
    } cases[] = {
        {"one pixel of jitter", PadButton(), Motion(1, 0), false},
        {"two pixels", PadButton(), Motion(1, -1), true},
        {"stick at 16000", Key(), Axis(16000), false},
        {"stick at 16001", Key(), Axis(16001), true},
        {"stick at -16001", Key(), Axis(-16001), true},
        {"key repeat", PadButton(), Key(true), false},
    };
    for (const Case& c : cases) {
        ResetTrackerForTest();
        // Ten seconds between cases, so that their switches do not add up to the quick flips that
        // lock the mode.
        g_ticks += 10000;
        HandleEvent(Key());
        // Puts the tracker in the mode opposite to the probe's; otherwise a probe that counts
        // would change nothing and look ignored.
        HandleEvent(c.first);
        const bool before = LastInputIsGamepad.load();
        HandleEvent(c.probe);
        EXPECT_EQ(LastInputIsGamepad.load() != before, c.probe_flips) << c.what;
    }
}

TEST_F(Overlay, FiveQuickFlipsLockGamepadModeUntilTheLastPadGoes) {
    FakeTracker();
    g_ticks = 50000;
    HandleEvent(Key());
    // Four flips inside 3 s do not lock; the fifth does.
    const SDL_Event seq[] = {PadButton(), Key(), PadButton(), Key()};
    for (const SDL_Event& e : seq) {
        // The flips fall at 50500, 51000, 51500 and 52000, and the fifth below at 52500, so all
        // five lie within 2 s.
        g_ticks += 500;
        HandleEvent(e);
    }
    EXPECT_FALSE(TrackerStateForTest().mode_locked);
    g_ticks += 500;
    HandleEvent(PadButton());
    EXPECT_TRUE(TrackerStateForTest().mode_locked);
    // The lock holds: a key would normally switch back to keyboard mode.
    HandleEvent(Key());
    EXPECT_TRUE(LastInputIsGamepad.load());
    // No pad is left once 7 goes, which both lifts the lock and returns to keyboard mode.
    g_first_pad = 0;
    HandleEvent(Removed(7));
    EXPECT_FALSE(TrackerStateForTest().mode_locked);
    EXPECT_FALSE(LastInputIsGamepad.load());
}

SDL_Event Added(s32 index) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERDEVICEADDED;
    e.cdevice.which = index;
    return e;
}

// Follows one pad from its arrival to its removal. The tracker keeps the pad it follows until that
// pad goes, then takes the one the host names as first, and falls back to the keyboard when there
// is none.
TEST_F(Overlay, PadPresentAtStartSetsGamepadModeWithoutAFlip) {
    FakeTracker();
    HandleEvent(Added(0)); // instance 100
    EXPECT_TRUE(LastInputIsGamepad.load());
    EXPECT_EQ(TrackerStateForTest().current_gamepad, 100u);
    EXPECT_TRUE(GamepadIsPlayStation);
    HandleEvent(Key());
    EXPECT_FALSE(LastInputIsGamepad.load());
    // A second arrival after input keeps the followed pad and the mode.
    HandleEvent(Added(1));
    EXPECT_EQ(TrackerStateForTest().current_gamepad, 100u);
    EXPECT_FALSE(LastInputIsGamepad.load());
    // Unplugging the followed pad while another is left follows that one, mode unchanged.
    HandleEvent(PadButton(100));
    g_first_pad = 101;
    HandleEvent(Removed(100));
    EXPECT_EQ(TrackerStateForTest().current_gamepad, 101u);
    EXPECT_TRUE(LastInputIsGamepad.load());
    // Another pad's removal leaves everything as it is.
    HandleEvent(Removed(55));
    EXPECT_EQ(TrackerStateForTest().current_gamepad, 101u);
    g_first_pad = 0;
    HandleEvent(Removed(101));
    EXPECT_EQ(TrackerStateForTest().current_gamepad, 0u);
    EXPECT_FALSE(LastInputIsGamepad.load());
    EXPECT_FALSE(GamepadIsPlayStation);
}

int g_forwarded = 0;

TEST_F(Overlay, ConsumedWhileALayerWantsInput) {
    FakeTracker();
    TrackerHost host{[] { return g_ticks; }, [](s32 i) { return static_cast<u32>(i + 100); }, [](u32) { return false; },
                     [] { return 0u; }, [](const SDL_Event&) { ++g_forwarded; }};
    // Replaces the host set above with one that counts the events passed on to the UI.
    SetTrackerHost(host);
    g_forwarded = 0;
    HandleEvent(Key());
    EXPECT_EQ(g_forwarded, 0) << "nothing is shown: the UI sees nothing";

    CountingLayer a;
    AddLayer(&a);
    // Set by hand because no frame has been drawn since the layer was added.
    UiWantsInput = true;
    auto of = [](u32 type) {
        SDL_Event e{};
        e.type = type;
        return e;
    };
    struct Case {
        SDL_Event event;
        // Presses, text and the wheel are kept from the game. Releases go through, so that a key
        // the game saw go down before the layer came does not stay down for it.
        bool consumed;
    } cases[] = {
        {Key(), true},
        {of(SDL_TEXTINPUT), true},
        {of(SDL_MOUSEBUTTONDOWN), true},
        {of(SDL_MOUSEWHEEL), true},
        {PadButton(), true},
        {of(SDL_KEYUP), false},
        {of(SDL_MOUSEBUTTONUP), false},
        {of(SDL_CONTROLLERBUTTONUP), false},
        {Motion(5, 5), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HandleEvent(c.event), c.consumed) << "event type " << c.event.type;
    }
    // Consumed or not, every event in the table reaches the UI once the layer is there.
    EXPECT_EQ(g_forwarded, static_cast<int>(std::size(cases)));
    RemoveLayer(&a);
    DrawFrame();
}

// The UI library's key state as its SDL backend keeps it.
void ForwardKeys(const SDL_Event& e) {
    if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
        // A repeat is also an SDL_KEYDOWN and sets the key again, so on its own it looks to ImGui
        // like a new press.
        ImGui::GetIO().KeysDown[e.key.keysym.scancode] = e.type == SDL_KEYDOWN;
    }
}

// The key goes down before the layer exists, so the UI has not seen that press. If the repeats
// that follow were passed on, ImGui would take the first of them for a fresh one.
TEST_F(Overlay, AKeyHeldFromBeforeTheLayerIsNoPressByItsRepeats) {
    TrackerHost host;
    host.forward = &ForwardKeys;
    SetTrackerHost(host);
    auto enter = [](bool down, bool repeat) {
        SDL_Event e = Key(repeat);
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.scancode = SDL_SCANCODE_RETURN;
        return e;
    };
    HandleEvent(enter(true, false)); // while the game has the keyboard
    CountingLayer a;
    AddLayer(&a);
    bool pressed = false;
    for (int frame = 0; frame < 60; ++frame) {
        HandleEvent(enter(true, true)); // the system's key repeat, a second of it
        DrawFrame();
        // With repeat off, ImGui reports a press for a single frame, so the result is gathered
        // over the whole loop.
        pressed = pressed || ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, false);
    }
    EXPECT_FALSE(pressed);
    HandleEvent(enter(false, false));
    DrawFrame();
    HandleEvent(enter(true, false));
    DrawFrame();
    EXPECT_TRUE(ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, false)) << "a fresh press";
    HandleEvent(enter(false, false));
    RemoveLayer(&a);
    DrawFrame();
    // The host outlives the test, so an empty one is put back for the tests that follow.
    SetTrackerHost({});
}

TEST_F(Overlay, KeysCapturedOnlyWhileWanted) {
    FakeTracker();
    EXPECT_FALSE(HandleEvent(Key()));
    // Capture takes keyboard events, repeats included, but leaves pad buttons to the game.
    RaiseInputCapture();
    EXPECT_TRUE(HandleEvent(Key()));
    EXPECT_TRUE(HandleEvent(Key(true)));
    EXPECT_FALSE(HandleEvent(PadButton()));
    LowerInputCapture();
    // One lower too many must stop at zero. A count of -1 would swallow the next raise and leave
    // the keyboard uncaptured.
    LowerInputCapture();
    EXPECT_EQ(InputCaptureCount.load(), 0);
    EXPECT_FALSE(HandleEvent(Key()));
}

// Encodes RGBA pixels, four bytes each with no padding between rows. The callback appends because
// the writer may hand over its output in more than one piece.
std::vector<u8> Png(int w, int h, const std::vector<u8>& rgba) {
    std::vector<u8> out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            auto* v = static_cast<std::vector<u8>*>(ctx);
            v->insert(v->end(), static_cast<u8*>(data), static_cast<u8*>(data) + size);
        },
        &out, w, h, 4, rgba.data(), w * 4);
    return out;
}

TEST_F(Overlay, TextureLoadsAndDownscales) {
    struct Case {
        // The longer edge is brought down to max_edge and the other follows: 512×256 at 128
        // becomes 128×64. Zero means no limit. For 1000×1 at 10 the height would be 0.01 and is
        // held at 1.
        int w, h, max_edge, want_w, want_h;
    } cases[] = {
        {512, 256, 128, 128, 64}, {512, 256, 512, 512, 256}, {512, 256, 0, 512, 256}, {1000, 1, 10, 10, 1},
    };
    for (const Case& c : cases) {
        const auto png = Png(c.w, c.h, std::vector<u8>(static_cast<size_t>(c.w) * c.h * 4, 255));
        UiTexture t = UiTexture::Load(png.data(), png.size(), c.max_edge);
        ASSERT_FALSE(t.Empty());
        EXPECT_EQ(t.Width(), c.want_w);
        EXPECT_EQ(t.Height(), c.want_h);
        // Starts at 3 and steps by 4, so it visits the alpha bytes alone.
        for (size_t i = 3; i < t.Data()->pixels.size(); i += 4) {
            ASSERT_EQ(t.Data()->pixels[i], 255) << "opaque stays opaque";
        }
    }
    const u8 junk[] = {1, 2, 3};
    // Data that cannot be decoded gives an empty texture and no exception, unlike LoadFile, which
    // throws for a file it cannot read.
    EXPECT_TRUE(UiTexture::Load(junk, sizeof(junk)).Empty());
    EXPECT_TRUE(UiTexture::Load(nullptr, 0).Empty());
}

TEST_F(Overlay, TransparentPixelsKeepNoColour) {
    std::vector<u8> rgba(64 * 64 * 4, 0);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 200; // colour under zero alpha must not bleed
    }
    const auto png = Png(64, 64, rgba);
    // Shrinking from 64 to 16 mixes neighbouring pixels. Colour has to be weighted by alpha, so
    // 200 under alpha 0 adds nothing and every output byte is 0.
    UiTexture t = UiTexture::Load(png.data(), png.size(), 16);
    for (u8 b : t.Data()->pixels) {
        ASSERT_EQ(b, 0);
    }
}

TEST_F(Overlay, Lanczos3) {
    struct Case {
        double x;
        // The value is sinc(x) · sinc(x / 3) with sinc(x) = sin(πx) / (πx). At 0.5 that is 0.63662
        // · 0.95493 = 0.607927. Zero needs its own case to avoid 0 / 0, and from 3 outwards the
        // result is 0.
        double want;
    } cases[] = {{0, 1}, {1, 0}, {-2, 0}, {0.5, 0.607927}, {-0.5, 0.607927}, {2.999, 0}, {3, 0}, {7.5, 0}};
    for (const Case& c : cases) {
        EXPECT_NEAR(Zeph::Lanczos3(c.x), c.want, 1e-5) << c.x;
    }
    // A flat image stays flat whatever the scale: the weights of each sample add up to one.
    Zeph::FloatImage flat{37, 11, 4, std::vector<float>(37 * 11 * 4, 100.0f)};
    // Shrinks, keeps the size, enlarges and goes down to one pixel, where the filter reaches past
    // every edge of the source.
    for (auto [w, h] : {std::pair{5, 3}, std::pair{37, 11}, std::pair{80, 30}, std::pair{1, 1}}) {
        const auto out = Zeph::ResampleImage(flat, w, h, {&Zeph::Lanczos3, 3.0});
        ASSERT_EQ(out.pixels.size(), static_cast<size_t>(w * h * 4));
        for (float v : out.pixels) {
            ASSERT_NEAR(v, 100.0f, 1e-3) << w << "x" << h;
        }
    }
}

TEST_F(Overlay, LoadFileFailuresName) {
    // A missing file, a folder and a device are refused without a wait, in the words of the
    // whole-file reader.
    for (const char* path : {"/nonexistent/icon.png", "/tmp", "/dev/zero"}) {
        const std::string p(path);
        const std::string want = p == "/tmp"        ? "Cannot read " + p
                                 : p == "/dev/zero" ? "Cannot open " + p + ": not a regular file"
                                                    : "Cannot open " + p;
        try {
            UiTexture::LoadFile(path);
            // Reached when nothing was thrown; without it a path that loaded would pass unnoticed.
            ADD_FAILURE() << path << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), want);
        }
    }
}

// Stands in for the GPU side and counts the calls, so a test can tell that a texture was created
// once and destroyed once.
struct FakeRenderer : TextureBackend {
    int created = 0;
    int destroyed = 0;
    void Create(TextureData&) override { ++created; }
    void Destroy(TextureData&) override { ++destroyed; }
};

TEST_F(Overlay, TexturesReleasedOverFollowingFrames) {
    const auto png = Png(4, 4, std::vector<u8>(64, 255));
    {
        UiTexture dropped = UiTexture::Load(png.data(), png.size());
    }
    DrawFrame();
    EXPECT_EQ(TextureStatsForTest().records, 0u) << "dropped before a frame: never registered";

    FakeRenderer renderer;
    UiTexture a = UiTexture::Load(png.data(), png.size());
    // A copy shares the record, hence the single creation below for two handles.
    UiTexture b = a;
    DrawFrame();
    UpdateTextures(renderer);
    EXPECT_EQ(renderer.created, 1);
    a = UiTexture();
    DrawFrame();
    // `b` still holds the texture, so dropping `a` must not start a release.
    EXPECT_FALSE(TextureReleasePending.load());
    b = UiTexture();
    int frames = 0;
    // The release is spread over several frames. The limit of 10 turns one that never ends into a
    // failed check instead of a hang.
    do {
        DrawFrame();
        UpdateTextures(renderer);
        ++frames;
    } while (TextureReleasePending.load() && frames < 10);
    EXPECT_EQ(renderer.destroyed, 1);
    EXPECT_EQ(TextureStatsForTest().records, 0u);
    EXPECT_FALSE(IsBusy());
}

// Down for one frame and up for the next, because an ImGui button by default answers on the
// release and needs to have seen the press in an earlier frame.
void Click(ImVec2 at) {
    g_mouse = at;
    g_mouse_down = true;
    DrawFrame();
    g_mouse_down = false;
    DrawFrame();
}

TEST_F(Overlay, MessageWindowButtonsAnswer) {
    struct Case {
        s32 type;
        bool left; // the second button, drawn at the left
        MessageAnswer want;
    } cases[] = {
        {1, true, {2, 0}}, {1, false, {1, 0}}, {8, true, {0, 1}}, {3, true, {0, 1}}, {9, true, {2, 0}},
        {0, false, {1, 0}},
    };
    for (const Case& c : cases) {
        MsgDialogWindow window;
        MessageDialogContent content;
        content.mode = 1;
        content.button_type = c.type;
        content.text = "Save failed.";
        content.button1 = "A";
        content.button2 = "B";
        // Neither -1 is a real answer, so a callback that did not run shows up in the checks.
        MessageAnswer got{-1, -1};
        window.Bind(content, [&](MessageAnswer a) { got = a; });
        // Away from the buttons while the window settles, so that the click is the first time the
        // mouse is over one.
        g_mouse = {0, 0};
        DrawFrame();
        DrawFrame();
        // The 500 × 300 window is centred; its buttons sit 40 pixels above its bottom.
        const float y = 540 + 150 - 40 + 15;
        const bool one = c.type == 0;
        const float x = one ? 960 : (c.left ? 960 - 50 : 960 + 58);
        Click({x, y});
        EXPECT_EQ(got.button, c.want.button) << "type " << c.type;
        EXPECT_EQ(got.result, c.want.result) << "type " << c.type;
        EXPECT_FALSE(window.Bound());
        // Lets the overlay apply the window's removal before the local window is destroyed.
        DrawFrame();
    }
}

// ImGui hashes the label together with the window's own id, so the id must come from that window.
// The part after ## is not drawn but does count in the hash, which is why callers spell it out.
ImGuiID ButtonId(const char* label) {
    ImGuiWindow* w = ImGui::FindWindowByName("Message Dialog##MessageDialog");
    return w ? w->GetID(label) : 0;
}

void PressNav(ImGuiNavInput input) {
    // The pad's input is read for the frame it is set in; the backend fills it each frame.
    ImGuiIO& io = ImGui::GetIO();
    SetFrameBackend({[] {
        BeginHeadlessFrame();
        ImGui::GetIO().NavInputs[g_nav] = 1.0f;
    }});
    g_nav = input;
    DrawFrame();
    // The plain backend is back for the second frame, so the input reads as released and the next
    // call is a new press.
    SetFrameBackend({&BeginHeadlessFrame});
    DrawFrame();
    (void)io;
}

TEST_F(Overlay, MessageWindowFocusAndPadPress) {
    struct Case {
        s32 type;
        // The button that has the focus before any input. A destructive or custom question can
        // start on its second button, as 8 and 9 do, while 1 and 0 start on the first.
        const char* focused;
        MessageAnswer want;
    } cases[] = {{1, "Yes##1", {1, 0}}, {8, "Cancel##2", {0, 1}}, {9, "B##2", {2, 0}}, {0, "OK##1", {1, 0}}};
    for (const Case& c : cases) {
        MsgDialogWindow window;
        MessageDialogContent content;
        content.mode = 1;
        content.button_type = c.type;
        content.text = "Overwrite?";
        content.button1 = "A";
        content.button2 = "B";
        MessageAnswer got{-1, -1};
        window.Bind(content, [&](MessageAnswer a) { got = a; });
        DrawFrame();
        DrawFrame();
        // Checked before the press, so a wrong answer can be told apart from a wrong starting
        // focus.
        EXPECT_EQ(ImGui::GetCurrentContext()->NavId, ButtonId(c.focused)) << "type " << c.type;
        PressNav(ImGuiNavInput_Activate);
        EXPECT_EQ(got.button, c.want.button) << "type " << c.type;
        EXPECT_EQ(got.result, c.want.result) << "type " << c.type;
        DrawFrame();
    }
}

// A key as SDL delivers it: down on one frame, held (with the system's repeats) for many, up on a
// later one.
SDL_Event KeyEvent(SDL_Scancode scancode, bool down, bool repeat = false) {
    SDL_Event e = Key(repeat);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = scancode;
    return e;
}

// Draws a frame after the press and after each repeat but the last, then one after the release. A
// window answered early in the hold has to put up with the repeats that still arrive.
void HoldKey(SDL_Scancode scancode, int frames) {
    HandleEvent(KeyEvent(scancode, true));
    for (int frame = 0; frame < frames; ++frame) {
        DrawFrame();
        HandleEvent(KeyEvent(scancode, true, true));
    }
    HandleEvent(KeyEvent(scancode, false));
    DrawFrame();
}

TEST_F(Overlay, KeyboardPressesTheFocusedButton) {
    TrackerHost host;
    host.forward = &ForwardKeys;
    SetTrackerHost(host);
    struct Case {
        s32 type;
        SDL_Scancode key;
        // Type 7 starts on No, so Space answers 2; Return and the keypad's Enter press the focused
        // button in the same way.
        MessageAnswer want;
    } cases[] = {
        {1, SDL_SCANCODE_RETURN, {1, 0}},   {8, SDL_SCANCODE_RETURN, {0, 1}}, {9, SDL_SCANCODE_KP_ENTER, {2, 0}},
        {0, SDL_SCANCODE_KP_ENTER, {1, 0}}, {7, SDL_SCANCODE_SPACE, {2, 0}},
    };
    for (const Case& c : cases) {
        MsgDialogWindow window;
        MessageDialogContent content;
        content.mode = 1;
        content.button_type = c.type;
        content.text = "Delete this save?";
        MessageAnswer got{-1, -1};
        window.Bind(content, [&](MessageAnswer a) { got = a; });
        DrawFrame();
        DrawFrame();
        // Thirty frames are half a second, long enough for the system's repeats to matter.
        HoldKey(c.key, 30);
        EXPECT_EQ(got.button, c.want.button) << "type " << c.type << " key " << c.key;
        EXPECT_EQ(got.result, c.want.result) << "type " << c.type << " key " << c.key;
        EXPECT_FALSE(window.Bound());
        DrawFrame();
    }
    SetTrackerHost({});
}

// An Enter that went down in the game, before the question showed, answers nothing however long
// it is held; the next press does.
TEST_F(Overlay, EnterHeldFromBeforeTheMessageAnswersOnlyWhenPressedAgain) {
    TrackerHost host;
    host.forward = &ForwardKeys;
    SetTrackerHost(host);
    // Sent before the window is bound, so this press belongs to the game.
    HandleEvent(KeyEvent(SDL_SCANCODE_RETURN, true));
    MsgDialogWindow window;
    MessageDialogContent content;
    content.mode = 1;
    content.button_type = 1;
    content.text = "Delete this save?";
    MessageAnswer got{-1, -1};
    window.Bind(content, [&](MessageAnswer a) { got = a; });
    // A full second of repeats, none of which may count as an answer. The release afterwards must
    // not count either.
    for (int frame = 0; frame < 60; ++frame) {
        HandleEvent(KeyEvent(SDL_SCANCODE_RETURN, true, true));
        DrawFrame();
    }
    HandleEvent(KeyEvent(SDL_SCANCODE_RETURN, false));
    DrawFrame();
    EXPECT_TRUE(window.Bound());
    EXPECT_EQ(got.button, -1);
    HoldKey(SDL_SCANCODE_RETURN, 30);
    EXPECT_EQ(got.button, 1);
    EXPECT_FALSE(window.Bound());
    DrawFrame();
    SetTrackerHost({});
}

// The game's list took the first click of a double-click and asks whether to delete what it chose;
// the second click lands on the question's Yes. That click answers nothing and leaves the focus on
// No, so a following Enter answers No; a click of its own answers.
TEST_F(Overlay, TheSecondClickOfADoubleClickNeitherAnswersNorMovesTheFocus) {
    TrackerHost host;
    host.forward = [](const SDL_Event& e) {
        ForwardKeys(e);
        TestSupport::TrackMouse(e, g_mouse, g_mouse_down);
    };
    SetTrackerHost(host);
    const ImVec2 yes{960 + 58, 540 + 150 - 40 + 15}; // the first button, right of the second
    // Draws a frame after each event, so the press and the release are seen in separate frames.
    auto button = [&](bool down, u8 clicks) {
        HandleEvent(TestSupport::MouseButtonEvent(SDL_BUTTON_LEFT, down, static_cast<s32>(yes.x),
                                                  static_cast<s32>(yes.y), clicks));
        DrawFrame();
    };
    // Frames between the question's opening and the second click: SDL still counts a click
    // 0.37 s after the first as the second of a run.
    for (const int gap : {2, 22}) {
        SCOPED_TRACE(gap);
        const struct {
            const char* then;
            std::function<void()> act;
            MessageAnswer want;
        } answers[] = {
            {"Enter", [] { HoldKey(SDL_SCANCODE_RETURN, 1); }, {2, 0}},
            {"a click of its own", [&] { button(true, 1), button(false, 1); }, {1, 0}},
        };
        for (const auto& a : answers) {
            SCOPED_TRACE(a.then);
            button(true, 1); // on the game's list: no screen is up
            button(false, 1);
            MsgDialogWindow window;
            MessageDialogContent content;
            content.mode = 1;
            content.button_type = 7; // Yes and No, the focus on No
            content.text = "Delete this save?";
            MessageAnswer got{-1, -1};
            window.Bind(content, [&](MessageAnswer answer) { got = answer; });
            for (int frame = 0; frame < gap; ++frame) {
                DrawFrame();
            }
            // The count of 2 marks this as the rest of a run begun before the question opened. The
            // later click has a count of 1, starts its own run and therefore answers.
            button(true, 2);
            button(false, 2);
            EXPECT_TRUE(window.Bound()) << "the second click answered";
            EXPECT_EQ(ImGui::GetCurrentContext()->NavId, ButtonId("No##2"));
            a.act();
            EXPECT_EQ(got.button, a.want.button);
            EXPECT_EQ(got.result, a.want.result);
            window.Unbind();
            DrawFrame();
        }
    }
    SetTrackerHost({});
}

TEST_F(Overlay, RightFaceButtonReturnsFocusToTheInitialButton) {
    MsgDialogWindow window;
    MessageDialogContent content;
    content.mode = 1;
    content.button_type = 7; // focus starts on "No"
    window.Bind(content, nullptr);
    DrawFrame();
    DrawFrame();
    ImGuiWindow* w = ImGui::FindWindowByName("Message Dialog##MessageDialog");
    ASSERT_NE(w, nullptr);
    // Moves the focus away from where it began; otherwise the cancel press would have nothing to
    // undo.
    ImGui::SetFocusID(ButtonId("Yes##1"), w);
    DrawFrame();
    ASSERT_EQ(ImGui::GetCurrentContext()->NavId, ButtonId("Yes##1"));
    // Cancel moves the focus and answers nothing, so the window is still bound and has to be
    // unbound by hand.
    PressNav(ImGuiNavInput_Cancel);
    EXPECT_EQ(ImGui::GetCurrentContext()->NavId, ButtonId("No##2"));
    window.Unbind();
    DrawFrame();
}

TEST_F(Overlay, ShowMessageAndWaitReturnsThePlayersAnswer) {
    // Called on the test's own thread, which also draws the frames. The call that waits therefore
    // has to run on another thread.
    SetUiAvailable(true);
    MessageDialogContent content;
    content.mode = 1;
    content.button_type = 0;
    content.text = "The save could not be written.";
    std::atomic<bool> done{false};
    MessageAnswer got{};
    std::thread caller([&] {
        got = ShowMessageAndWait(content);
        done = true;
    });
    // The window is up once the registry holds it; the caller waits until a button is pressed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The time limit keeps a call that never shows its window from spinning here for good.
    while (!IsBusy() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    DrawFrame();
    DrawFrame();
    EXPECT_FALSE(done.load());
    PressNav(ImGuiNavInput_Activate);
    // The join comes before `got` is read, because it is a plain variable written by the other
    // thread.
    caller.join();
    EXPECT_EQ(got.button, 1);
    EXPECT_EQ(got.result, 0);
    SetUiAvailable(false);
    DrawFrame();
}

TEST_F(Overlay, MessageWindowSize) {
    struct Case {
        ImVec2 window;
        // The normal size is 500 × 300. In a 400 × 225 window, already 16:9, the canvas is the
        // whole window and the dialog shrinks to fit it.
        ImVec2 want;
    } cases[] = {{{1920, 1080}, {500, 300}}, {{400, 225}, {400, 225}}};
    for (const Case& c : cases) {
        g_window = c.window;
        MsgDialogWindow window;
        MessageDialogContent content;
        content.mode = 3;
        content.system_type = 3;
        window.Bind(content, nullptr);
        // One frame is enough here: ImGui can find the window by name and knows its size before it
        // is first visible.
        DrawFrame();
        ImGuiWindow* w = ImGui::FindWindowByName("Message Dialog##MessageDialog");
        ASSERT_NE(w, nullptr);
        EXPECT_FLOAT_EQ(w->Size.x, c.want.x);
        EXPECT_FLOAT_EQ(w->Size.y, c.want.y);
        window.Unbind();
        DrawFrame();
    }
}

// The thread that draws the frames would wait for ever for a frame only it draws.
TEST_F(Overlay, ShowMessageAndWaitOnTheDrawingThreadDoesNotWait) {
    std::atomic<bool> done{false};
    std::atomic<bool> available{false};
    std::thread drawer([&] {
        // The thread that makes the UI available is the one taken to draw it, so this must happen
        // on the same thread as the call below.
        SetUiAvailable(true);
        available = true;
        MessageDialogContent content;
        content.mode = 1;
        content.text = "The save could not be written.";
        ShowMessageAndWait(content);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(done.load());
    // A waiting call gives up once the UI goes.
    while (!available.load()) {
        std::this_thread::yield();
    }
    // If the check above failed, the thread is still waiting; taking the UI away lets it return so
    // that the join can finish.
    SetUiAvailable(false);
    drawer.join();
    DrawFrame();
}

TEST_F(Overlay, ShowMessageAndWaitWithoutUiAnswersAtOnce) {
    SetUiAvailable(false);
    MessageDialogContent content;
    content.mode = 1;
    content.text = "The save could not be written.";
    const MessageAnswer a = ShowMessageAndWait(content);
    // With no UI to ask, the caller gets the first button's answer without a frame being drawn.
    EXPECT_EQ(a.button, 1);
}

// The UI library's own checks fail through the runtime's reporter: "Assertion Failed!", then the
// failed expression and its position, in the fatal-error text.
TEST(UiAssertions, FailThroughTheRuntimesReporter) {
    // The statement runs in a child process whose error output is matched against the pattern, so
    // the missing context does not touch the other tests.
    EXPECT_DEATH(
        {
            ImGui::SetCurrentContext(nullptr);
            ImGui::GetIO();
        },
        "Assertion Failed!\n.*No current context.* at .*imgui\\.cpp:[0-9]+");
}

} // namespace
