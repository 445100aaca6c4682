/*
 * Shows queued trophy notices one at a time, each as a fading card in the top right corner of the
 * screen. Enqueue appends an entry under the layer's mutex and registers the layer when the queue
 * was empty; Draw times the front entry, drops it when its time is up, and removes the layer once
 * nothing is left. AnnounceUnlock feeds the queue with a trophy's name and icon, and the exported
 * debug call feeds it with an empty entry. Sizes are in units of a 1920 x 1080 screen, multiplied
 * by Scale.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/overlay_screens/toasts.h"
#include "app/overlay_screens/trophies_ui.h"
#include "app/presenter/frame_queue.h"
#include "app/translation/translate.h"
#include "orbis/common/debug.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph::TrophyToast {

namespace {

constexpr float kFadeIn = 0.3f;
constexpr float kFadeOut = 0.45f;

u32 Colour(int r, int g, int b, float alpha) {
    return IM_COL32(r, g, b, static_cast<int>(std::clamp(alpha, 0.0f, 255.0f)));
}

} // namespace

Layer& Instance() {
    static Layer layer;
    return layer;
}

void Enqueue(std::string name, Overlay::UiTexture icon) {
    Layer& layer = Instance();
    std::lock_guard lock(layer.mutex);
    const bool was_empty = layer.queue.empty();
    layer.queue.push_back({std::move(name), std::move(icon)});
    if (was_empty) {
        Overlay::AddLayer(&layer);
    }
}

// Gives 1 at 1920 x 1080 and 0.667 at 1280 x 720, then holds at 0.65 until the screen is narrower
// than 276 or lower than 156. From there the first two terms take over and keep the card and its
// margin, 380 units together, within 424.
float Scale(float w, float h) {
    return std::min({w / 424.0f, h / 240.0f, std::max(std::min(w / 1920.0f, h / 1080.0f), 0.65f)});
}

void Layer::Draw() {
    const s64 now = Overlay::SteadyNow();
    std::unique_lock lock(mutex);
    drawn.visible = false;
    if (queue.empty()) {
        return;
    }
    // Zero marks an entry whose time has not begun, so the clock starts at its first Draw and not
    // at Enqueue.
    if (currentStart == 0) {
        currentStart = now;
    }
    float t = static_cast<float>(static_cast<double>(now - currentStart) / 1e9);
    if (t >= kShowSeconds) {
        queue.pop_front();
        currentStart = 0;
        if (queue.empty()) {
            // Removed under the toast's mutex, so a following Enqueue's addition comes after it.
            Overlay::RemoveLayer(this);
            Presenter::RequestRedraw();
            return;
        }
        currentStart = now;
        t = 0;
    }
    // Only Draw removes entries, and the deque keeps queued entries in place when it grows.
    const Entry& entry = queue.front();
    lock.unlock();

    // Rises over the first 0.3 s, falls over the last 0.45 s and is then smoothed: 0.15 s in, a is
    // 0.5 and e is 0.25 * 2 = 0.5. At t = 0 it is 0, so the first frame of an entry draws nothing.
    const float a = std::min({1.0f, t / kFadeIn, (kShowSeconds - t) / kFadeOut});
    const float e = a * a * (3 - 2 * a);
    const float e1 = std::min(1.0f, e);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float s = Scale(display.x, display.y);
    if (e <= 0 || s <= 0) {
        return;
    }

    ImFont* font = UiKit::Fonts().display ? UiKit::Fonts().display : ImGui::GetFont();
    const std::string title = TranslateUi("Trophy unlocked");
    const bool has_name = !entry.name.empty();
    const float title_size = (has_name ? 13.0f : 17.0f) * s;
    const float name_size = 21.0f * s;
    // The text starts 78 units into the 344 of the card, so wrapping at 249 leaves 17 at the
    // right, equal to the left margin.
    const float wrap = 249.0f * s;
    const float title_h = font->CalcTextSizeA(title_size, FLT_MAX, wrap, title.c_str()).y;
    const float name_h = has_name ? font->CalcTextSizeA(name_size, FLT_MAX, wrap, entry.name.c_str()).y : 0.0f;
    const float text_h = title_h + (has_name ? 4 * s + name_h : 0.0f);
    const float content = std::max(text_h, 48 * s);
    const ImVec2 p0{std::round(display.x - 36 * s - 344 * s), std::round(36 * s)};
    const ImVec2 p1{p0.x + 344 * s, p0.y + content + 40 * s};
    const float radius = 4 * s;
    const float w = std::max(s, 1.0f);
    const float strip_top = p1.y - 14 * s;

    ImDrawList* list = ImGui::GetForegroundDrawList();
    // The gradient recolours vertices by index, so the count is taken again before the second fill
    // to leave the first one's colours alone.
    int first = list->VtxBuffer.Size;
    list->AddRectFilled(p0, p1, Colour(42, 14, 11, 245 * e1), radius);
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(list, first, list->VtxBuffer.Size, p0, {p0.x, p1.y},
                                                  IM_COL32(42, 14, 11, 255), IM_COL32(65, 8, 6, 255));
    first = list->VtxBuffer.Size;
    list->AddRectFilled({p0.x, strip_top}, p1, Colour(125, 84, 45, 120 * e1), radius, ImDrawFlags_RoundCornersBottom);
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(list, first, list->VtxBuffer.Size, {p0.x, strip_top},
                                                  {p1.x, strip_top}, IM_COL32(125, 84, 45, 255),
                                                  IM_COL32(46, 32, 28, 255));
    list->AddLine({p0.x + w + 0.5f, strip_top + 0.5f}, {p1.x - w + 0.5f, strip_top + 0.5f},
                  Colour(201, 158, 75, 255 * std::min(1.0f, 0.27f * e)), w);
    UiKit::DrawMeanderBand(list, {p0.x + 17 * s, strip_top + 3.7f * s}, 310 * s, 6.6f * s,
                           Colour(201, 158, 75, 255 * std::min(1.0f, 0.53f * e)), std::max(s, 0.8f));
    list->AddRect({p0.x + w, p0.y + w}, {p1.x - w, p1.y - w}, Colour(255, 234, 216, 10 * e1), radius, 0, w);
    list->AddRect(p0, p1, Colour(189, 165, 121, 96 * e1), radius, 0, w);

    // 13 units above the content, 13 below it and the strip's 14 make up the 40 added to the
    // card's height.
    const float yc = p0.y + 13 * s + content / 2;
    const ImVec2 well0{p0.x + 17 * s, yc - 24 * s};
    const ImVec2 well1{well0.x + 48 * s, well0.y + 48 * s};
    list->AddRectFilled(well0, well1, Colour(34, 24, 19, 255 * e1), 2 * s);
    const bool icon = entry.icon.Ready() && entry.icon.Width() > 0 && entry.icon.Height() > 0;
    if (icon) {
        const float side = 48 * s - 2 * w;
        // At s = 1 the side is 46, so a 240 x 120 icon gets k = 0.192 and is drawn 46 x 23,
        // centred in the well. The size test above keeps the divisor from being zero.
        const float k = side / static_cast<float>(std::max(entry.icon.Width(), entry.icon.Height()));
        const ImVec2 size{entry.icon.Width() * k, entry.icon.Height() * k};
        const ImVec2 at{(well0.x + well1.x - size.x) / 2, (well0.y + well1.y - size.y) / 2};
        list->AddImage(entry.icon.TextureId(), at, {at.x + size.x, at.y + size.y}, {0, 0}, {1, 1},
                       Colour(255, 255, 255, 255 * e1));
    }
    list->AddRect(well0, well1, Colour(201, 158, 75, 255 * std::min(1.0f, 0.55f * e)), 2 * s, 0, w);

    const float text_x = p0.x + (17 + 48 + 13) * s;
    const float title_y = std::round(yc - text_h / 2);
    list->AddText(font, title_size, {text_x, title_y}, Colour(225, 185, 116, 255 * e1), title.c_str(), nullptr, wrap);
    if (has_name) {
        list->AddText(font, name_size, {text_x, title_y + title_h + 4 * s}, Colour(254, 243, 199, 255 * e1),
                      entry.name.c_str(), nullptr, wrap);
    }
    // Reached only when something was drawn; the early returns leave visible at false.
    drawn = {true, entry.name, title_size, e1, s, p0.x, p0.y, p1.x - p0.x, p1.y - p0.y, icon};
}

s32 DebugToast(bool debugging) {
    if (!debugging) {
        return 0;
    }
    Enqueue({}, {});
    return 1;
}

} // namespace Zeph::TrophyToast

namespace Zeph::TrophiesUi {

void AnnounceUnlock(u32 trophy_id) {
    const std::vector<u8> bytes = ReadTrophyIcon(trophy_id);
    Overlay::UiTexture icon = Overlay::UiTexture::Load(bytes.data(), bytes.size(), 0);
    TrophyToast::Enqueue(std::string(TrophyName(trophy_id, UiLanguage.load())), std::move(icon));
}

} // namespace Zeph::TrophiesUi

extern "C" s32 zeph_debug_trophy_toast() {
    // Read once, at the first call, so a later change of the level has no effect here.
    static const bool debugging = Common::DebugLevel() > 0;
    return Zeph::TrophyToast::DebugToast(debugging);
}
