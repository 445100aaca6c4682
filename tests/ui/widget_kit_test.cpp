#include <cmath>
#include <gtest/gtest.h>

#include <imgui.h>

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
        Fonts() = {};
        ImGui::NewFrame();
        list = ImGui::GetForegroundDrawList();
        // Without anti-aliasing every shape emits only its own vertices: no transparent fringe
        // sharing a colour's RGB, and four vertices per polyline segment.
        list->Flags = ImDrawListFlags_None;
        vtx0 = list->VtxBuffer.Size;
        idx0 = list->IdxBuffer.Size;
    }
    void TearDown() override {
        ImGui::EndFrame();
        ImGui::DestroyContext();
    }
    int Vertices() const { return list->VtxBuffer.Size - vtx0; }
    int Indices() const { return list->IdxBuffer.Size - idx0; }
    const ImDrawVert& Vtx(int i) const { return list->VtxBuffer[vtx0 + i]; }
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
        ASSERT_EQ(Vertices(), 481);
        ASSERT_EQ(Indices(), 2736);
        EXPECT_EQ(Vtx(0).col, (c.centre_alpha << 24) | 0x112233u);
        EXPECT_EQ(Alpha(Vtx(1 + 4 * 48).col), c.ring5_alpha);
        for (int j = 0; j < 48; ++j) {
            const ImDrawVert& rim = Vtx(1 + 9 * 48 + j);
            EXPECT_EQ(rim.col, 0x00112233u);
            EXPECT_NEAR(std::hypot(rim.pos.x - 500, rim.pos.y - 300), c.radius, 1e-3);
        }
        // Every index stays inside the glow's own vertices.
        const auto base = list->IdxBuffer[idx0];
        for (int i = idx0; i < list->IdxBuffer.Size; ++i) {
            EXPECT_GE(list->IdxBuffer[i], base);
            EXPECT_LT(list->IdxBuffer[i], base + 481);
        }
    }
}

TEST_F(WidgetKit, BackdropFillsAndGlowsFromTheUpperLeft) {
    DrawPanelBackdrop(list, {1920, 1080});
    ASSERT_GE(Vertices(), 4 + 481);
    EXPECT_EQ(Vtx(0).col, Palette::Backdrop);
    EXPECT_EQ(Vtx(2).pos.x, 1920.0f);
    EXPECT_EQ(Vtx(2).pos.y, 1080.0f);
    const ImDrawVert& centre = Vtx(4);
    EXPECT_FLOAT_EQ(centre.pos.x, 672.0f);
    EXPECT_FLOAT_EQ(centre.pos.y, 486.0f);
    EXPECT_EQ(centre.col, 0x370C0F3Au);
    EXPECT_NEAR(Vtx(4 + 1 + 9 * 48).pos.x - 672.0f, 921.6f, 1e-2);
    EXPECT_TRUE(HasColour(0x0E4B9EC9));
}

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
        ASSERT_EQ(Vertices(), (c.points - 1) * 4);
        // A segment's quad straddles its first point: the band starts on the baseline.
        const ImVec2 a = Vtx(0).pos;
        const ImVec2 d = Vtx(3).pos;
        EXPECT_NEAR((a.x + d.x) / 2, c.first_x, 1e-3);
        EXPECT_NEAR((a.y + d.y) / 2, 20 + c.height, 1e-3);
    }
}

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
        EXPECT_EQ(HasColour(WithAlpha(Palette::FrameFill, c.fill)), c.fill != 0);
        EXPECT_EQ(HasColour(WithAlpha(Palette::Gold, c.gold_line)), c.gold_line != 0);
        EXPECT_EQ(HasColour(WithAlpha(Palette::Gold, c.gold_bar)), c.gold_bar != 0);
        EXPECT_EQ(HasColour(WithAlpha(0x1016A3, c.top_left)), c.top_left != 0);
        EXPECT_EQ(HasColour(WithAlpha(Palette::Gold, c.gold_frame)), c.gold_frame != 0);
        EXPECT_EQ(HasColour(WithAlpha(Palette::Cream, c.gold_frame)), c.gold_frame != 0);
        EXPECT_EQ(HasColour(WithAlpha(Palette::Ember, c.ember)), c.ember != 0);
    }
}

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
        ASSERT_GT(Vertices(), 481);
        EXPECT_EQ(Vtx(0).col, (c.peak << 24) | 0x4182C9u);
        EXPECT_TRUE(HasColour(0xFF4B9EC9));
        EXPECT_TRUE(HasColour(0xDC000000));
    }
}

} // namespace
