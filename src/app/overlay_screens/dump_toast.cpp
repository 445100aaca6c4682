#include <algorithm>
#include <cmath>
#include <mutex>

#include <imgui.h>

#include "app/overlay_screens/toasts.h"
#include "app/translation/translate.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph::DumpToast {

namespace {

constexpr float kPi = 3.14159265358979f;

// Guarded by g_mutex, which comes before the registry's.
std::mutex g_mutex;
u32 g_in_progress = 0;
bool g_shown = false;
s64 g_start = 0;
s64 g_finish = 0;

} // namespace

Layer& Instance() {
    static Layer layer;
    return layer;
}

void Show() {
    std::lock_guard lock(g_mutex);
    ++g_in_progress;
    if (!g_shown) {
        g_shown = true;
        g_start = Overlay::SteadyNow();
        Overlay::AddLayer(&Instance());
    }
}

void Finish() {
    std::lock_guard lock(g_mutex);
    if (g_in_progress == 0) {
        return;
    }
    if (--g_in_progress == 0) {
        g_finish = Overlay::SteadyNow();
    }
}

void ResetForTest() {
    std::lock_guard lock(g_mutex);
    g_in_progress = 0;
    g_shown = false;
    g_start = g_finish = 0;
    Instance().drawn = {};
}

void Layer::Draw() {
    const s64 now = Overlay::SteadyNow();
    std::unique_lock lock(g_mutex);
    drawn.visible = false;
    float d = std::min(static_cast<float>(now - g_start) / 1e9f / 0.18f, 1.0f);
    if (g_in_progress == 0) {
        const float e = 3.4f - static_cast<float>(now - g_finish) / 1e9f;
        if (e <= 0) {
            g_shown = false;
            Overlay::RemoveLayer(this);
            return;
        }
        d = std::min(d, e / 0.4f);
    }
    const bool saving = g_in_progress != 0;
    const double since_start = static_cast<double>(now - g_start) / 1e9;
    lock.unlock();
    d = std::max(d, 0.0f);

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float u = std::min(display.x / 100.0f, display.y / 56.25f);
    ImFont* title_font = UiKit::Fonts().display ? UiKit::Fonts().display : ImGui::GetFont();
    ImFont* body_font = UiKit::Fonts().regular ? UiKit::Fonts().regular : title_font;
    const std::string title = TranslateUi(saving ? "Saving debug dump" : "Debug dump saved");
    const std::string subtitle = saving ? TranslateUi("Don't close the game") : std::string("_ostrevel_/");
    const float title_size = std::max(0.8f * u, 12.0f);
    const float sub_size = std::max(0.62f * u, 11.0f);
    const ImVec2 title_ext = title_font->CalcTextSizeA(title_size, FLT_MAX, 0.0f, title.c_str());
    const ImVec2 sub_ext = body_font->CalcTextSizeA(sub_size, FLT_MAX, 0.0f, subtitle.c_str());

    const float accent = std::max(0.16f * u, 2.0f);
    const float r = 0.75f * u;
    const float text_h = title_ext.y + 0.12f * u + sub_ext.y;
    const float content = std::max(text_h, 1.5f * u);
    const ImVec2 size{0.7f * u + accent + 1.5f * u + 0.65f * u + std::max(title_ext.x, sub_ext.x) + 0.95f * u,
                      content + u};
    const ImVec2 p0{std::round(1.6f * u), std::round(display.y - 1.6f * u - size.y)};
    const ImVec2 p1{std::round(p0.x + size.x), std::round(p0.y + size.y)};
    const auto alpha = [d](float k) { return static_cast<u32>(static_cast<int>(k * d + 0.5f)); };
    const auto colour = [&](int rr, int g, int b, float k) { return IM_COL32(rr, g, b, alpha(k)); };

    ImDrawList* list = ImGui::GetForegroundDrawList();
    list->AddRectFilled(p0, p1, colour(5, 1, 1, 220));
    list->AddRect({p0.x + 0.5f, p0.y + 0.5f}, {p1.x - 0.5f, p1.y - 0.5f}, colour(201, 158, 75, 140), 0.0f, 0,
                  std::max(0.05f * u, 1.0f));
    list->AddRectFilled(p0, {p0.x + accent, p1.y}, colour(201, 158, 75, 255));

    const ImVec2 c{p0.x + accent + 0.7f * u + r, (p0.y + p1.y) / 2};
    const float q = 0.8f * r;
    const float stroke = std::max(0.12f * u, 2.0f);
    if (saving) {
        if (q >= 0.5f) {
            list->AddCircle(c, q, colour(201, 158, 75, 50), 48, stroke);
        }
        const double turns = since_start / 0.9;
        const float phi = static_cast<float>(2 * kPi * (turns - std::floor(turns))) - kPi / 2;
        list->PathArcTo(c, q, phi, phi + 4.3633232f, 40);
        list->PathStroke(colour(201, 158, 75, 255), 0, stroke);
    } else {
        if (q >= 0.5f) {
            list->AddCircle(c, q, colour(201, 158, 75, 255), 48, stroke);
        }
        const float k = r / 50;
        const ImVec2 tick[3] = {{c.x - 19 * k, c.y + 2 * k}, {c.x - 6 * k, c.y + 15 * k}, {c.x + 19 * k, c.y - 13 * k}};
        list->AddPolyline(tick, 3, colour(254, 243, 199, 255), 0, 1.15f * stroke);
    }

    const float x = c.x + r + 0.65f * u;
    const float y = std::round(c.y - text_h / 2);
    list->AddText(title_font, title_size, {x + 1, y + 1.5f}, colour(0, 0, 0, 220), title.c_str());
    list->AddText(title_font, title_size, {x, y}, colour(254, 243, 199, 255), title.c_str());
    list->AddText(body_font, sub_size, {x, y + title_ext.y + 0.12f * u}, colour(156, 145, 131, 255), subtitle.c_str());
    drawn = {true, saving, title, subtitle, d};
}

} // namespace Zeph::DumpToast
