/*
 * Checks the widget kit without a window or GPU, by reading the vertices and indices its drawing
 * functions append to an ImGui draw list and the steps its list navigation returns. The drawing
 * tests run inside one open frame and mark where the buffers stood before a call, so that only
 * what was added afterwards is examined; a test that loops over cases has to move that mark
 * itself. The navigation tests instead run many complete frames with simulated keys and pad
 * inputs, because repeats depend on how long an input has been held.
 */
#include <cmath>
#include <gtest/gtest.h>

#include <SDL_scancode.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <vector>

#include "ui/input_tracker.h"
#include "ui/widget_kit.h"

namespace {

using namespace Zeph::UiKit;

// A headless UI frame whose window draw list the tests inspect.
class WidgetKit : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = {1920, 1080};
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        // The fonts, the prompt setting, the pad flags and the translator are globals that outlive
        // a test, so they are reset here and no test inherits them from the one before.
        Fonts() = {};
        PromptStyle = 0;
        Zeph::Overlay::LastInputIsGamepad = false;
        Zeph::Overlay::GamepadIsPlayStation = false;
        SetKeyTranslator(nullptr);
        ImGui::NewFrame();
        list = ImGui::GetForegroundDrawList();
        // Without anti-aliasing every shape emits only its own vertices: no transparent fringe
        // sharing a colour's RGB, and four vertices per polyline segment.
        list->Flags = ImDrawListFlags_None;
        // The marks are buffer sizes and not pointers, because the buffers may move when they
        // grow.
        vtx0 = list->VtxBuffer.Size;
        idx0 = list->IdxBuffer.Size;
    }
    void TearDown() override {
        // The frame opened in SetUp is closed before its context goes; nothing is rendered, since
        // the tests read the raw buffers.
        ImGui::EndFrame();
        ImGui::DestroyContext();
    }
    int Vertices() const { return list->VtxBuffer.Size - vtx0; }
    int Indices() const { return list->IdxBuffer.Size - idx0; }
    // Counts from the mark: index 0 is the first vertex drawn since vtx0 was last set.
    const ImDrawVert& Vtx(int i) const { return list->VtxBuffer[vtx0 + i]; }
    // ImGui packs colours with alpha in the top byte and red in the lowest, so 0x370C0F3A has
    // alpha 0x37 = 55.
    static u32 Alpha(u32 col) { return col >> 24; }
    // Whether any vertex drawn since the start has exactly this colour.
    bool HasColour(u32 col) const {
        for (int i = vtx0; i < list->VtxBuffer.Size; ++i) {
            if (list->VtxBuffer[i].col == col) {
                return true;
            }
        }
        return false;
    }

    ImDrawList* list = nullptr;
    int vtx0 = 0;
    int idx0 = 0;
};

TEST_F(WidgetKit, RadialGlowWritesItsMeshWithAFadedRim) {
    struct Case {
        float radius;
        float peak;
        u32 centre_alpha;
        u32 ring5_alpha; // trunc(A * (1 - 0.25)^2)
    } cases[] = {
        {100.0f, 200.0f, 200, 112},
        {0.0f, 55.0f, 55, 30},
        {40.0f, 0.0f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radius);
        vtx0 = list->VtxBuffer.Size;
        idx0 = list->IdxBuffer.Size;
        DrawRadialGlow(list, {500, 300}, c.radius, 0x00112233, c.peak);
        // One centre and 10 rings of 48 vertices make 481. The indices are 48 triangles around the
        // centre plus 9 bands of 48 quads: 48 * 3 + 9 * 48 * 6 = 2736. The mesh keeps this size
        // even with a zero radius or peak.
        ASSERT_EQ(Vertices(), 481);
        ASSERT_EQ(Indices(), 2736);
        EXPECT_EQ(Vtx(0).col, (c.centre_alpha << 24) | 0x112233u);
        // Ring n starts at 1 + (n - 1) * 48, so this is the fifth of ten. For a peak of 200 its
        // alpha is 200 * 0.5625 = 112.5, cut to 112.
        EXPECT_EQ(Alpha(Vtx(1 + 4 * 48).col), c.ring5_alpha);
        for (int j = 0; j < 48; ++j) {
            const ImDrawVert& rim = Vtx(1 + 9 * 48 + j);
            // The rim keeps the glow's RGB at zero alpha, so the interpolated edge fades out
            // without shifting towards black.
            EXPECT_EQ(rim.col, 0x00112233u);
            EXPECT_NEAR(std::hypot(rim.pos.x - 500, rim.pos.y - 300), c.radius, 1e-3);
        }
        // Every index stays inside the glow's own vertices.
        const auto base = list->IdxBuffer[idx0];
        // The first index written has to be the glow's lowest, its centre, for the lower bound to
        // hold.
        for (int i = idx0; i < list->IdxBuffer.Size; ++i) {
            EXPECT_GE(list->IdxBuffer[i], base);
            EXPECT_LT(list->IdxBuffer[i], base + 481);
        }
    }
}

TEST_F(WidgetKit, BackdropFillsAndGlowsFromTheUpperLeft) {
    DrawPanelBackdrop(list, {1920, 1080});
    // The fill's four corners come first and the glow follows, which is why its centre is vertex
    // 4.
    ASSERT_GE(Vertices(), 4 + 481);
    EXPECT_EQ(Vtx(0).col, Palette::Backdrop);
    EXPECT_EQ(Vtx(2).pos.x, 1920.0f);
    EXPECT_EQ(Vtx(2).pos.y, 1080.0f);
    const ImDrawVert& centre = Vtx(4);
    // The centre lies at 0.35 of the width and 0.45 of the height: 1920 * 0.35 = 672 and 1080 *
    // 0.45 = 486.
    EXPECT_FLOAT_EQ(centre.pos.x, 672.0f);
    EXPECT_FLOAT_EQ(centre.pos.y, 486.0f);
    EXPECT_EQ(centre.col, 0x370C0F3Au);
    // The first rim vertex lies straight to the right of the centre, so its x offset is the
    // radius, 0.48 * 1920 = 921.6.
    EXPECT_NEAR(Vtx(4 + 1 + 9 * 48).pos.x - 672.0f, 921.6f, 1e-2);
    EXPECT_TRUE(HasColour(0x0E4B9EC9));
}

// A tile is 1.25 times as wide as the band is high and adds nine points to one shared starting
// point. At 57 by 8 the tile is 10 wide, five fit, giving 5 * 9 + 1 = 46 points, and the spare 7
// px are split in two: 10 + 3.5 = 13.5.
TEST_F(WidgetKit, MeanderTilesAreCentredAndAtLeastOne) {
    struct Case {
        float width, height;
        int points; // 0: nothing drawn
        float first_x;
    } cases[] = {
        {100, 8, 91, 10},   // ten tiles of 10, exactly filling
        {30, 40, 10, 0},    // one 50-wide tile overhanging by 10 each side
        {57, 8, 46, 13.5f}, // five tiles, 3.5 px margin each side
        {0, 8, 0, 0},
        {100, 0, 0, 0},
        {-5, 8, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        vtx0 = list->VtxBuffer.Size;
        DrawMeanderBand(list, {10, 20}, c.width, c.height, 0xFFFFFFFF, 1.0f);
        if (c.points == 0) {
            EXPECT_EQ(Vertices(), 0);
            continue;
        }
        // The polyline has one segment fewer than points, and each segment is a separate quad of
        // four vertices.
        ASSERT_EQ(Vertices(), (c.points - 1) * 4);
        // A segment's quad straddles its first point: the band starts on the baseline.
        const ImVec2 a = Vtx(0).pos;
        const ImVec2 d = Vtx(3).pos;
        EXPECT_NEAR((a.x + d.x) / 2, c.first_x, 1e-3);
        EXPECT_NEAR((a.y + d.y) / 2, 20 + c.height, 1e-3);
    }
}

// Selection is clamped to 0..1. The unselected layers scale with 1 - selection and the selected
// ones with selection, and fractions are cut off: at 0.5 the line's 45 gives 22 and the frame's
// 255 gives 127.
TEST_F(WidgetKit, SelectionFrameCrossFadesBetweenLooks) {
    struct Case {
        float selection;
        u32 fill, gold_line, gold_bar; // unselected layer alphas, 0 when absent
        u32 top_left, gold_frame, ember; // selected layer alphas
    } cases[] = {
        {0.0f, 160, 45, 85, 0, 0, 0},
        {-2.0f, 160, 45, 85, 0, 0, 0},
        {0.5f, 80, 22, 42, 117, 127, 37},
        {1.0f, 0, 0, 0, 235, 255, 75},
        {3.0f, 0, 0, 0, 235, 255, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        vtx0 = list->VtxBuffer.Size;
        DrawSelectionFrame(list, {100, 100}, {400, 140}, c.selection, 1.0f);
        // A zero entry means that no vertex may carry the colour even at zero alpha, so a fully
        // faded layer has to add no geometry.
        EXPECT_EQ(HasColour(WithAlpha(Palette::FrameFill, c.fill)), c.fill != 0);
        EXPECT_EQ(HasColour(WithAlpha(Palette::Gold, c.gold_line)), c.gold_line != 0);
        // The line, the bar and the selected frame share the gold RGB and are told apart by alpha
        // alone, so their expected values must stay distinct.
        EXPECT_EQ(HasColour(WithAlpha(Palette::Gold, c.gold_bar)), c.gold_bar != 0);
        EXPECT_EQ(HasColour(WithAlpha(0x1016A3, c.top_left)), c.top_left != 0);
        EXPECT_EQ(HasColour(WithAlpha(Palette::Gold, c.gold_frame)), c.gold_frame != 0);
        EXPECT_EQ(HasColour(WithAlpha(Palette::Cream, c.gold_frame)), c.gold_frame != 0);
        EXPECT_EQ(HasColour(WithAlpha(Palette::Ember, c.ember)), c.ember != 0);
    }
}

// The glow's peak alpha is 28 + 8 * glow with glow clamped to 0..1: 0.5 gives 32, 2 gives 36 and
// -1 gives 28. A size of zero or less draws nothing.
TEST_F(WidgetKit, EmblemGlowFollowsItsArgument) {
    struct Case {
        float size, glow;
        u32 peak; // 0: nothing drawn
    } cases[] = {
        {40, 0.5f, 32}, {40, 2.0f, 36}, {40, -1.0f, 28}, {0, 1.0f, 0}, {-3, 1.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.glow);
        vtx0 = list->VtxBuffer.Size;
        DrawEmblem(list, {300, 200}, c.size, c.glow);
        if (c.peak == 0) {
            EXPECT_EQ(Vertices(), 0);
            continue;
        }
        // More than 481 vertices means that something was drawn beyond the glow, whose centre
        // comes first as vertex 0.
        ASSERT_GT(Vertices(), 481);
        EXPECT_EQ(Vtx(0).col, (c.peak << 24) | 0x4182C9u);
        EXPECT_TRUE(HasColour(0xFF4B9EC9));
        EXPECT_TRUE(HasColour(0xDC000000));
    }
}

// Takes an absolute buffer position such as vtx0. With nothing drawn since then it returns 1e9,
// which would pass a lower-bound check, so callers relying on a bound should also check that
// vertices exist.
float MinX(const ImDrawList* list, int from) {
    float x = 1e9f;
    for (int i = from; i < list->VtxBuffer.Size; ++i) {
        x = std::min(x, list->VtxBuffer[i].pos.x);
    }
    return x;
}
float MaxX(const ImDrawList* list, int from) {
    float x = -1e9f;
    for (int i = from; i < list->VtxBuffer.Size; ++i) {
        x = std::max(x, list->VtxBuffer[i].pos.x);
    }
    return x;
}

// Stands in for a translation table: it changes one word and hands other text back as it came.
std::string German(const std::string& english) {
    return english == "ENTER" ? "EINGABE" : english;
}

// Style 0 follows the last input device and, for a pad, its family; 1, 2 and 3 force PlayStation,
// Xbox and keycap whatever the flags say. A keyboard press therefore shows a keycap even with a
// PlayStation pad connected.
TEST_F(WidgetKit, HintsFollowThePromptSetting) {
    enum Look { Keycap, PlayStation, Xbox };
    struct Case {
        s32 style;
        bool gamepad_last;
        bool playstation_pad;
        Look look;
    } cases[] = {
        {0, false, true, Keycap},      {0, true, true, PlayStation}, {0, true, false, Xbox},
        {1, false, false, PlayStation}, {2, false, true, Xbox},      {2, true, true, Xbox},
        {3, true, true, Keycap},       {3, true, false, Keycap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.style << " " << c.gamepad_last << " " << c.playstation_pad);
        PromptStyle = c.style;
        Zeph::Overlay::LastInputIsGamepad = c.gamepad_last;
        Zeph::Overlay::GamepadIsPlayStation = c.playstation_pad;
        vtx0 = list->VtxBuffer.Size;
        DrawActionHint(list, 100, 100, 12, South, "Confirm", ImGui::GetFont(), 20);
        EXPECT_EQ(HasColour(0xFFF5975D), c.look == PlayStation); // the cross
        EXPECT_EQ(HasColour(0xFF64B97B), c.look == Xbox);        // the A
        // The keycap's lower edge is KeyEdge filled 1.7 z tall, wider than a 2 z disc.
        const float width = MaxX(list, vtx0) - 100;
        EXPECT_EQ(HasColour(0xFFC7F3FE), true); // the label in every look
        if (c.look == Keycap) {
            EXPECT_GT(width, 1.7f * 12 + 20);
        }
    }
}

// Style 3 turns hints into keycaps, but a glyph asked for by pad button has no key to show, so the
// pad's family decides.
TEST_F(WidgetKit, PadGlyphsUnderPcPromptsFollowThePad) {
    PromptStyle = 3;
    for (bool playstation : {true, false}) {
        Zeph::Overlay::GamepadIsPlayStation = playstation;
        vtx0 = list->VtxBuffer.Size;
        DrawPadButtonGlyph(list, {50, 50}, 30, PadSouth);
        EXPECT_EQ(HasColour(0xFFF5975D), playstation);
        EXPECT_EQ(HasColour(0xFF64B97B), !playstation);
    }
}

TEST_F(WidgetKit, HintKeyTextIsTranslated) {
    PromptStyle = 3;
    struct Case {
        KeyTranslator translator;
        const char* shown;
    } cases[] = {{nullptr, "ENTER"}, {&German, "EINGABE"}};
    for (const Case& c : cases) {
        SetKeyTranslator(c.translator);
        vtx0 = list->VtxBuffer.Size;
        // With no label and x at 0, the rightmost vertex is the key's right edge and so gives its
        // width directly.
        DrawActionHint(list, 0, 100, 12, South, nullptr, ImGui::GetFont(), 20);
        // The key is 1.7 * 12 = 20.4 high. Its text is 0.46 of that, its padding adds 0.62 of it
        // to the text's width, and the key is never narrower than it is high.
        const float k = 1.7f * 12;
        const float text = ImGui::GetFont()->CalcTextSizeA(0.46f * k, FLT_MAX, 0, c.shown).x;
        // The 1.5-thick outline overhangs the key by a quarter pixel.
        EXPECT_NEAR(MaxX(list, vtx0), std::max(text + 0.62f * k, k) + 0.25f, 0.02f) << c.shown;
    }
}

// The limit is a ceiling and not a target: a lone A with 500 allowed still gets a 40 px square
// key.
TEST_F(WidgetKit, KeycapWidthIsLimitedAndTextShrinksToFit) {
    struct Case {
        const char* text;
        float max_width;
        float width;
        bool shrunk;
    } cases[] = {
        {"A VERY LONG KEY NAME", 60, 60, true},
        {"", 60, 40, false},   // never narrower than tall
        {"A", 500, 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vtx0 = list->VtxBuffer.Size;
        DrawKeycap(list, {200, 100}, 40, c.text, ImGui::GetFont(), c.max_width, {0, 0});
        // The 1.5-thick outline overhangs the key by a quarter pixel on each side.
        EXPECT_NEAR(MaxX(list, vtx0) - MinX(list, vtx0), c.width + 0.5f, 0.02f);
        // Text quads are the cream vertices; they stay within the room left by the padding.
        float lo = 1e9f, hi = -1e9f;
        // With empty text no vertex matches and lo stays above hi, so the span is read only for
        // the shrunk case.
        for (int i = vtx0; i < list->VtxBuffer.Size; ++i) {
            if (list->VtxBuffer[i].col == 0xFFC7F3FE) {
                lo = std::min(lo, list->VtxBuffer[i].pos.x);
                hi = std::max(hi, list->VtxBuffer[i].pos.x);
            }
        }
        if (c.shrunk) {
            // On a 60 px key the text may take up to 48 px. The lower bound of 40 catches text
            // shrunk further than the room requires.
            EXPECT_LE(hi - lo, 48.0f + 1e-3);
            EXPECT_GT(hi - lo, 40.0f);
        }
    }
}

// A direction replaces the text and its width too, so the key stays square: 40 px plus the
// outline's 0.5.
TEST_F(WidgetKit, ArrowKeycapShowsOnlyTheArrow) {
    DrawKeycap(list, {200, 100}, 40, "TEXT", ImGui::GetFont(), 1000, {0, 1});
    std::vector<ImVec2> cream;
    for (int i = vtx0; i < list->VtxBuffer.Size; ++i) {
        if (list->VtxBuffer[i].col == 0xFFC7F3FE) {
            cream.push_back(list->VtxBuffer[i].pos);
        }
    }
    ASSERT_EQ(cream.size(), 7u); // one line quad and one triangle, no glyph quads
    EXPECT_NEAR(MaxX(list, vtx0) - MinX(list, vtx0), 40.5f, 0.02f);
    // The line's quad fills entries 0 to 3, so entry 4 is the triangle's first vertex, its tip.
    // This holds only while the line is drawn before the head.
    const ImVec2 tip = cream[4];
    EXPECT_FLOAT_EQ(tip.x, 200.0f);
    EXPECT_GT(tip.y, 98.0f); // below the face's middle (y 98)
}

// Returns a copy, because later drawing may move the buffer. The callback is a plain function
// pointer, so the lambdas passed in cannot capture anything and have to spell out their arguments.
std::vector<ImDrawVert> Drawn(ImDrawList* list, void (*draw)(ImDrawList*)) {
    const int from = list->VtxBuffer.Size;
    draw(list);
    return {list->VtxBuffer.Data + from, list->VtxBuffer.Data + list->VtxBuffer.Size};
}

// Positions are compared exactly, which works only for shapes drawn at the same place and size.
// Texture coordinates and indices are not compared.
bool SameMesh(const std::vector<ImDrawVert>& a, const std::vector<ImDrawVert>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].pos.x != b[i].pos.x || a[i].pos.y != b[i].pos.y || a[i].col != b[i].col) {
            return false;
        }
    }
    return true;
}

TEST_F(WidgetKit, PadGlyphIdsMapOntoTheirShapes) {
    for (bool playstation : {true, false}) {
        Zeph::Overlay::GamepadIsPlayStation = playstation;
        const auto right = Drawn(list, [](ImDrawList* l) { DrawPadButtonGlyph(l, {60, 60}, 40, PadStickRight); });
        // Ids outside the known range, above or below, fall back to the right stick.
        EXPECT_TRUE(SameMesh(right, Drawn(list, [](ImDrawList* l) { DrawPadButtonGlyph(l, {60, 60}, 40, 99); })));
        EXPECT_TRUE(SameMesh(right, Drawn(list, [](ImDrawList* l) { DrawPadButtonGlyph(l, {60, 60}, 40, -4); })));
        EXPECT_FALSE(SameMesh(right, Drawn(list, [](ImDrawList* l) { DrawPadButtonGlyph(l, {60, 60}, 40, PadStickLeft); })));
        // The pad glyph takes a full size and the face glyph a radius, so 40 and 20 give the same
        // shape.
        EXPECT_TRUE(SameMesh(Drawn(list, [](ImDrawList* l) { DrawPadButtonGlyph(l, {60, 60}, 40, PadWest); }),
                             Drawn(list, [](ImDrawList* l) { DrawFaceButtonGlyph(l, {60, 60}, 20, West); })));
    }
    // Every id draws something and stays within its nominal box grown by the pills' width.
    for (int id = 0; id <= 20; ++id) {
        for (bool playstation : {true, false}) {
            Zeph::Overlay::GamepadIsPlayStation = playstation;
            vtx0 = list->VtxBuffer.Size;
            DrawPadButtonGlyph(list, {100, 100}, 40, id);
            EXPECT_GT(Vertices(), 0) << id;
            // The box is centred on 100, and each side may reach 1.05 * 40 + 2 = 44 px, so x stays
            // between 56 and 144. The vertex count above matters, as an empty range would pass
            // both bounds.
            EXPECT_GE(MinX(list, vtx0), 100 - 1.05f * 40 - 2) << id;
            EXPECT_LE(MaxX(list, vtx0), 100 + 1.05f * 40 + 2) << id;
        }
    }
}

// At radius 1 the ring inside the disc is left out; at radius 20 its colour must appear, which
// shows that the first check looks for the right one.
TEST_F(WidgetKit, TinyPlayStationCircleDrawsOnlyTheDisc) {
    PromptStyle = 1;
    DrawFaceButtonGlyph(list, {10, 10}, 1.0f, East);
    EXPECT_GT(Vertices(), 0);
    EXPECT_FALSE(HasColour(0xFF5A5AF2));
    vtx0 = list->VtxBuffer.Size;
    DrawFaceButtonGlyph(list, {10, 10}, 20.0f, East);
    EXPECT_TRUE(HasColour(0xFF5A5AF2));
}

TEST_F(WidgetKit, ConcaveFillCoversOnlyTheShape) {
    // An L shape: its triangles' area equals the shape's, so no ear spans the notch.
    const ImVec2 l_shape[] = {{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}};
    // The outline is tried in both directions, since callers may list their points clockwise or
    // anticlockwise.
    for (bool reversed : {false, true}) {
        ImVec2 points[6];
        for (int i = 0; i < 6; ++i) {
            points[i] = l_shape[reversed ? 5 - i : i];
        }
        idx0 = list->IdxBuffer.Size;
        const int base = list->VtxBuffer.Size;
        FillConcavePolygon(list, points, 6, 0xFFFFFFFF);
        // Six points split into 6 - 2 = 4 triangles of three indices each.
        ASSERT_EQ(Indices(), 12);
        float area = 0;
        for (int i = idx0; i < list->IdxBuffer.Size; i += 3) {
            const ImVec2 a = list->VtxBuffer[list->IdxBuffer[i]].pos;
            const ImVec2 b = list->VtxBuffer[list->IdxBuffer[i + 1]].pos;
            const ImVec2 c = list->VtxBuffer[list->IdxBuffer[i + 2]].pos;
            // Areas are summed without sign, so a triangle across the notch adds to the total
            // instead of cancelling out. The shape has 10 * 4 + 4 * 6 = 64.
            area += std::fabs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) / 2;
            EXPECT_GE(list->IdxBuffer[i], base);
        }
        EXPECT_FLOAT_EQ(area, 64.0f);
    }
}

// Full frames at 60 fps with the list's window; inputs are set before each frame as a backend would.
class ListNavigation : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = {1280, 720};
        io.DeltaTime = 1.0f / 60.0f;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad | ImGuiConfigFlags_NavEnableKeyboard;
        // ImGui ignores pad navigation inputs unless the backend reports a gamepad as well as the
        // config enabling it.
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
        io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
        // ImGui asserts that Space is mapped once keyboard navigation is enabled, though no test
        // presses it.
        io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // Runs one complete frame with exactly the given inputs down and returns the list step. An
    // input left out counts as released, so a hold means passing it again on each call.
    int Frame(const std::vector<int>& keys, const std::vector<ImGuiNavInput>& pads, bool text_field = false) {
        ImGuiIO& io = ImGui::GetIO();
        std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
        std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
        for (int k : keys) {
            io.KeysDown[k] = true;
        }
        for (ImGuiNavInput n : pads) {
            io.NavInputs[n] = 1.0f;
        }
        // NewFrame turns the key and pad states into hold times, so they have to be set before it.
        ImGui::NewFrame();
        ImGui::Begin("list");
        if (text_field) {
            static char buffer[32] = "";
            // Focus is requested only while nothing is active, so a field already being edited is
            // not focused again on each frame.
            if (!ImGui::IsAnyItemActive()) {
                ImGui::SetKeyboardFocusHere();
            }
            ImGui::InputText("name", buffer, sizeof(buffer));
        }
        // Read inside the list's window and after the text field, so the field's active state for
        // this frame is already known.
        const int step = ReadListNavigation();
        ImGui::End();
        ImGui::Render();
        return step;
    }
};

TEST_F(ListNavigation, HeldInputsRepeatAfterTheirDelays) {
    struct Case {
        const char* name;
        std::vector<int> keys;
        std::vector<ImGuiNavInput> pads;
        int step;
        float delay, rate;
    } cases[] = {
        {"down arrow", {SDL_SCANCODE_DOWN}, {}, +1, 0.275f, 0.050f},
        {"up arrow", {SDL_SCANCODE_UP}, {}, -1, 0.275f, 0.050f},
        {"S", {SDL_SCANCODE_S}, {}, +1, 0.275f, 0.050f},
        {"W", {SDL_SCANCODE_W}, {}, -1, 0.275f, 0.050f},
        {"d-pad down", {}, {ImGuiNavInput_DpadDown}, +1, 0.198f, 0.040f},
        {"d-pad up", {}, {ImGuiNavInput_DpadUp}, -1, 0.198f, 0.040f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Idle frames clear the hold times, so the first frame of the hold counts as a new press.
        Frame({}, {});
        Frame({}, {});
        std::vector<int> fired;
        for (int f = 0; f < 60; ++f) {
            const int step = Frame(c.keys, c.pads);
            if (step != 0) {
                EXPECT_EQ(step, c.step);
                fired.push_back(f);
            }
        }
        // Three steps are needed for the average below, which divides by the step count minus two.
        ASSERT_GE(fired.size(), 3u);
        EXPECT_EQ(fired[0], 0);
        // The second press comes on the first frame past the delay, then one per rate.
        const float dt = 1.0f / 60.0f;
        // The hold time on frame f is f / 60 s. A delay of 0.275 s is 16.5 frames and so fires on
        // frame 17; 0.198 s is 11.88 frames and fires on frame 12.
        EXPECT_NEAR(fired[1] * dt, c.delay, dt);
        const float span = (fired.back() - fired[1]) * dt;
        // The rate is averaged because 0.040 s is 2.4 frames, which makes single gaps two or three
        // frames long. The steps from fired[1] to the last have size - 2 gaps between them.
        EXPECT_NEAR(span / static_cast<float>(fired.size() - 2), c.rate, 0.006f);
        Frame({}, {});
    }
}

TEST_F(ListNavigation, HoldReachingTheDelayExactlyRepeatsOnThatFrameOnly) {
    // The library's key arrays count a repeat on the frame the key state does: a hold reaching the
    // delay exactly repeats then, and the next frame brings no second step for it.
    struct Case {
        const char* name;
        std::vector<int> keys;
        std::vector<ImGuiNavInput> pads;
        float delay;
        int step;
    } cases[] = {
        {"down arrow", {SDL_SCANCODE_DOWN}, {}, 0.275f, +1},
        {"d-pad up", {}, {ImGuiNavInput_DpadUp}, 0.72f * 0.275f, -1},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame({}, {});
        EXPECT_EQ(Frame(c.keys, c.pads), c.step) << "first frame down";
        // The first frame down has a hold time of zero, so one frame of this length brings it to
        // the delay with no rounding from adding up many small steps.
        io.DeltaTime = c.delay;
        EXPECT_EQ(Frame(c.keys, c.pads), c.step) << "held for exactly the delay";
        // One more millisecond stays far short of the next repeat, so a step here could only be
        // the previous one counted twice.
        io.DeltaTime = 0.001f;
        EXPECT_EQ(Frame(c.keys, c.pads), 0) << "the same repeat again";
        io.DeltaTime = 1.0f / 60.0f;
        Frame({}, {});
    }
}

TEST_F(ListNavigation, TextFieldBeingEditedKeepsItsKeys) {
    // A focus request takes effect on a later frame, so a few frames pass before the field is
    // active; the assertion below confirms that it is.
    for (int i = 0; i < 3; ++i) {
        Frame({}, {}, true);
    }
    ASSERT_NE(ImGui::GetActiveID(), 0u);
    EXPECT_EQ(Frame({SDL_SCANCODE_S}, {}, true), 0);
    // Releasing between presses makes the next input a new press, which would step the list at
    // once if the field did not hold it back.
    Frame({}, {}, true);
    EXPECT_EQ(Frame({SDL_SCANCODE_DOWN}, {}, true), 0);
    Frame({}, {}, true);
    // The d-pad is no text key: it still steps the list.
    EXPECT_EQ(Frame({}, {ImGuiNavInput_DpadDown}, true), 1);
}

TEST_F(ListNavigation, OpposingPressesCancel) {
    Frame({}, {});
    // Up gives -1 and down +1 on the same frame, and the sum is 0.
    EXPECT_EQ(Frame({SDL_SCANCODE_UP, SDL_SCANCODE_DOWN}, {}), 0);
    EXPECT_EQ(Frame({}, {ImGuiNavInput_DpadUp}), -1);
}

} // namespace
