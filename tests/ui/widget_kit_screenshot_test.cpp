// Renders a widget-kit panel through OpenGL in a real window and compares it with a stored image.
// Needs an X display (the suite runs under Xvfb); without one it skips. To remake the stored
// image, run it with ZEPH_REMAKE_SCREENSHOTS=1 and look at the result before committing it.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <stb_image_write.h>

#include "ui/image.h"
#include "ui/input_tracker.h"
#include "ui/widget_kit.h"

namespace {

using namespace Zeph::UiKit;

// Draws one panel of widget-kit shapes into an ImGui background list, rasterises it with
// fixed-function OpenGL and compares the pixels with a stored PNG. The test runs a single ImGui
// frame between opening the window and reading the framebuffer back, and it tears down ImGui, GL
// and SDL before it looks at the stored image. The window, the ImGui display, the viewport and the
// expected image size share kWidth and kHeight, so changing either one calls for a remade image.
constexpr int kWidth = 480;
constexpr int kHeight = 270;
const std::string kStored = std::string(ZEPH_SOURCE_DIR) + "/tests/ui/data/widget_kit_panel.png";

// PromptStyle is set explicitly before the glyphs and before each hint, so the picture does not
// depend on which input device was used last. It is a global and is left at 1 on return.
void DrawPanel(ImDrawList* list) {
    ImFont* font = ImGui::GetFont();
    DrawPanelBackdrop(list, {kWidth, kHeight});
    DrawMeanderBand(list, {40, 16}, 400, 12, WithAlpha(Palette::Gold, 200), 1.5f);
    DrawEmblem(list, {240, 60}, 14, 0.5f);
    // Selection 0 and 1 are the two ends of the cross-fade, so both looks of the frame are in the
    // picture.
    DrawSelectionFrame(list, {40, 96}, {440, 126}, 0.0f, 1.0f);
    DrawSelectionFrame(list, {40, 134}, {440, 164}, 1.0f, 1.0f);
    // Glyphs of each prompt family and a keycap.
    PromptStyle = 1;
    for (int i = 0; i < 4; ++i) {
        // Centres fall at x 70, 104, 138 and 172; with a radius of 13 that leaves 8 px between
        // neighbouring glyphs.
        DrawFaceButtonGlyph(list, {70.0f + 34 * i, 200}, 13, i);
    }
    PromptStyle = 2;
    for (int i = 0; i < 4; ++i) {
        DrawFaceButtonGlyph(list, {230.0f + 34 * i, 200}, 13, i);
    }
    // This size is a full width where the face glyphs take a radius, so 26 here matches their 13.
    DrawPadButtonGlyph(list, {400, 200}, 26, PadLeftShoulder);
    // A nonzero direction draws an arrow on the key; y grows downwards, so {0, -1} points up.
    DrawKeycap(list, {60, 240}, 24, "", font, 100, {0, -1});
    PromptStyle = 3;
    DrawActionHint(list, 100, 240, 10, South, "Confirm", font, 13);
    PromptStyle = 1;
    DrawActionHint(list, 300, 240, 10, East, "Back", font, 13);
}

// Each command is drawn with the one bound texture and its own texture id is not read, so the
// panel may only use the font atlas.
void RenderDrawData(const ImDrawData* data, GLuint font_texture) {
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0, 0, 0, 1);
    // glClear obeys the scissor test, so it runs before scissoring is enabled and covers the whole
    // window.
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Bottom is kHeight and top is 0, which puts the origin at the upper left as ImGui expects.
    glOrtho(0, kWidth, kHeight, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_SCISSOR_TEST);
    glEnable(GL_TEXTURE_2D);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glBindTexture(GL_TEXTURE_2D, font_texture);
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        const auto* vtx = reinterpret_cast<const char*>(list->VtxBuffer.Data);
        // No vertex buffer object is bound, so these are plain memory addresses into the draw
        // list, which must stay unchanged until the draw calls are done.
        glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), vtx + offsetof(ImDrawVert, pos));
        glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), vtx + offsetof(ImDrawVert, uv));
        glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), vtx + offsetof(ImDrawVert, col));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            const ImVec4 clip = cmd.ClipRect;
            // ClipRect holds left, top, right and bottom from the upper left, while GL measures
            // from the lower left. A clip from y 10 to 50 becomes a scissor box at y 270 - 50 =
            // 220, 40 high.
            glScissor(static_cast<GLint>(clip.x), static_cast<GLint>(kHeight - clip.w),
                      static_cast<GLsizei>(clip.z - clip.x), static_cast<GLsizei>(clip.w - clip.y));
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount),
                           sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                           list->IdxBuffer.Data + cmd.IdxOffset);
        }
    }
}

TEST(WidgetKitScreenshot, PanelMatchesTheStoredImage) {
    if (!std::getenv("DISPLAY")) {
        GTEST_SKIP() << "no X display";
    }
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("widget kit", 0, 0, kWidth, kHeight, SDL_WINDOW_OPENGL);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_GLContext context = SDL_GL_CreateContext(window);
    ASSERT_NE(context, nullptr) << SDL_GetError();

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {kWidth, kHeight};
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels;
    int tw, th;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &tw, &th);
    GLuint font_texture = 0;
    glGenTextures(1, &font_texture);
    glBindTexture(GL_TEXTURE_2D, font_texture);
    // The default minifying filter needs mipmaps; with only level 0 uploaded the texture would be
    // incomplete and the text would not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);

    ImGui::NewFrame();
    DrawPanel(ImGui::GetBackgroundDrawList());
    ImGui::Render();
    RenderDrawData(ImGui::GetDrawData(), font_texture);
    glFinish();
    // The back buffer is read without a swap. A row is 480 * 4 = 1920 bytes, a multiple of GL's
    // default 4-byte packing, so rows arrive without padding.
    std::vector<u8> shot(static_cast<size_t>(kWidth) * kHeight * 4);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, shot.data());
    // GL rows run bottom up.
    std::vector<u8> image(shot.size());
    for (int y = 0; y < kHeight; ++y) {
        std::copy_n(&shot[static_cast<size_t>(kHeight - 1 - y) * kWidth * 4], kWidth * 4,
                    &image[static_cast<size_t>(y) * kWidth * 4]);
    }
    // GL objects go before their context and the context before its window. The pixels are already
    // copied into image, so a failed comparison below leaves nothing open.
    glDeleteTextures(1, &font_texture);
    ImGui::DestroyContext();
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    SDL_Quit();

    // Only the variable's presence counts, so even a value of 0 remakes the image. The run ends as
    // skipped, since nothing was compared.
    if (std::getenv("ZEPH_REMAKE_SCREENSHOTS")) {
        ASSERT_NE(stbi_write_png(kStored.c_str(), kWidth, kHeight, 4, image.data(), kWidth * 4), 0);
        GTEST_SKIP() << "wrote " << kStored;
    }
    std::ifstream file(kStored, std::ios::binary);
    ASSERT_TRUE(file) << "no stored image " << kStored;
    const std::vector<u8> bytes{std::istreambuf_iterator<char>(file), {}};
    const auto stored = Zeph::Overlay::DecodeImage(bytes.data(), bytes.size());
    ASSERT_TRUE(stored);
    // The sizes must match before the loop below, which indexes the stored pixels by the shot's
    // own length.
    ASSERT_EQ(stored->width, kWidth);
    ASSERT_EQ(stored->height, kHeight);
    // Rasterisers differ in edge coverage by a little; a counter missing from one letter already
    // changes more than twenty pixels.
    size_t off = 0;
    for (size_t i = 0; i < image.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            // Alpha is left out. A channel may be off by exactly 24; from 25 the pixel counts, and
            // the break counts it once however many channels differ.
            if (std::abs(int(image[i + c]) - int(stored->pixels[i + c])) > 24) {
                ++off;
                break;
            }
        }
    }
    EXPECT_LE(off, 20u) << off << " pixels differ";
}

} // namespace
