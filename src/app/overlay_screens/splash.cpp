/*
 * Draws the start-up picture each frame and, while a shader build runs, a panel that turns raw
 * build counters into a bar, counts and a time estimate. Create loads the picture, resets the one
 * layer and registers it; from then on the overlay drives everything through Layer::Draw. Draw
 * first checks whether to end, then paints the picture, asks ReadProgress for the stage and texts,
 * and finally steps the hold-to-skip ring. The build stage, the menu and first-content signals and
 * the splash's own show state pass through atomics, so the stage can change between two reads in
 * one frame. End unregisters the layer but keeps the object, which a later Create reuses.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <imgui.h>

#include "app/overlay_screens/splash.h"
#include "app/translation/translate.h"
#include "gpu/cache/shader_cache.h"
#include "orbis/common/log.h"
#include "ui/key_state.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph::Splash {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr s64 kFirstFrameHold = 2'000'000'000;
constexpr u32 kGold = IM_COL32(201, 158, 75, 255);
constexpr u32 kCream = IM_COL32(254, 243, 199, 255);
constexpr u32 kText = IM_COL32(245, 238, 220, 255);

bool DefaultAotBuild() {
    const Gpu::ShaderCache& cache = Gpu::ShaderCache::Instance();
    return cache.Enabled() && cache.Aot();
}

// The six loads are separate, so the result is no single instant. Each finished count is read
// before its requested count: work arriving in between can raise the total but not the done count
// already taken. ReadProgress still clamps done to total.
CounterSnapshot DefaultCounters() {
    auto& p = Gpu::ShaderCache::Instance().progress();
    CounterSnapshot s;
    s.compilesDone = p.shaders_finished.load(std::memory_order_acquire);
    s.compilesQueued = p.shaders_requested.load(std::memory_order_acquire);
    s.pipelinesDone = p.pipelines_finished.load(std::memory_order_acquire);
    s.pipelinesQueued = p.pipelines_requested.load(std::memory_order_acquire);
    s.compilesDone64 = p.shaders_finished64.load(std::memory_order_acquire);
    s.compilesQueued64 = p.shaders_requested64.load(std::memory_order_acquire);
    return s;
}

// Both pointers can be null in a replaced source: BuildRunning treats a null aot_build as no
// build, and ReadProgress takes a null counters as all zeros.
CacheSource g_cache{&DefaultAotBuild, &DefaultCounters};

// Made on first use, so it goes at exit before the texture records its picture points into.
std::unique_ptr<Layer>& LayerSlot() {
    static std::unique_ptr<Layer> slot;
    return slot;
}
bool (*g_post_default_settings)() = nullptr;

// Two conditions must hold: the cache is building ahead of time and the stage has not reached
// kBuildOver. The answer can turn false between two calls in the same frame, so ReadProgress
// checks the stage again before using it as an index.
bool BuildRunning() {
    return g_cache.aot_build && g_cache.aot_build() && BuildStage.load(std::memory_order_acquire) != kBuildOver;
}

// The splash speaks the language fixed at start-up; only the keycap follows the current one.
std::string Tr(const char* english) {
    return Translate(StartupUiLanguage.load(), english);
}

// Growth since the stage's baseline, held at zero when the counter is below it. With unsigned
// counts, 3 against a baseline of 5 would otherwise wrap to a huge number and ruin the totals.
template <typename T>
T Grown(T now, T base) {
    return now >= base ? now - base : T{0};
}

ImFont* DisplayFont() {
    return UiKit::Fonts().display ? UiKit::Fonts().display : ImGui::GetFont();
}
ImFont* BodyFont() {
    return UiKit::Fonts().regular ? UiKit::Fonts().regular : DisplayFont();
}

float Fract(float v) {
    return v - std::floor(v);
}

void VerticalGradient(ImDrawList* list, ImVec2 a, ImVec2 b, u32 top, u32 bottom) {
    list->AddRectFilledMultiColor(a, b, top, top, bottom, bottom);
}

void DrawFill(ImDrawList* list, ImVec2 a, ImVec2 b) {
    VerticalGradient(list, a, b, IM_COL32(239, 68, 68, 255), IM_COL32(80, 7, 7, 255));
}

// A white highlight that sweeps over the filled part of the bar, easing in and out.
void DrawSheen(ImDrawList* list, const Layout& l, float fill_right, float t) {
    const float h = std::max(0.035f * l.barWidth, 1.1f * l.barHeight);
    const float span = 2.125f * h;
    const float phi = Fract(t / 1.5f);
    // The cubic eases the sweep: it is slow at both ends and fastest in the middle. The centre
    // runs from h left of the bar to h right of it once every 1.5 seconds.
    const float c = l.barLeft - h + (l.barWidth + 2 * h) * phi * phi * (3 - 2 * phi);
    constexpr float stops[6] = {-1, -0.5f, -0.12f, 0.12f, 0.5f, 1};
    constexpr float alphas[6] = {0, 0.18f, 1, 1, 0.18f, 0};
    for (int i = 0; i < 5; ++i) {
        const float x0 = c + span * stops[i];
        const float x1 = c + span * stops[i + 1];
        const float a = std::max(x0, l.barLeft);
        const float b = std::min(x1, fill_right);
        // Skips a strip that lies wholly outside the filled part. Written this way, an empty strip
        // is skipped too.
        if (!(b > a)) {
            continue;
        }
        // Opacity is taken at the clipped edge, so cutting a strip does not squeeze its gradient.
        // In the second strip, which goes from 0.18 to 1, a cut halfway gives 0.59, or an alpha of
        // 150.
        const auto alpha_at = [&](float x) {
            const float k = (x - x0) / (x1 - x0);
            return static_cast<int>(255 * (alphas[i] + (alphas[i + 1] - alphas[i]) * k));
        };
        const u32 left = IM_COL32(255, 255, 255, alpha_at(a));
        const u32 right = IM_COL32(255, 255, 255, alpha_at(b));
        list->AddRectFilledMultiColor({a, l.barTop}, {b, l.barTop + l.barHeight}, left, right, right, left);
    }
}

// The texts double as translation keys, so a change here must be matched in the translations. The
// last one keeps a placeholder that Draw fills after translating; a stage past the table gives an
// empty label.
const char* StageLabel(u32 stage) {
    static constexpr const char* labels[] = {
        "Starting", "Stage I · Reading files", "Stage II · Shader recipes", "Stage III · Reading the catalog",
        "Stage IV · Shaders", "Stage V · Pipelines", "Stage {} · Finalizing",
    };
    return stage < 7 ? labels[stage] : "";
}

// Stages without counts, for which the bar shows a travelling segment instead of a fill.
bool MovingSegment(u32 stage) {
    return stage == 0 || stage == 3;
}

} // namespace

std::string GroupDigits(u64 value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A space goes in when the digits still to come are a multiple of three. For 1234567 that
        // is at index 1 with six left and at index 4 with three left; the test on i keeps 123456
        // from starting with a space.
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            out += ' ';
        }
        out += digits[i];
    }
    return out;
}

std::string FormatRemaining(u32 seconds) {
    if (seconds >= 60) {
        // Rounds to the nearest five: 62 becomes 60 and reads "1:00", 63 becomes 65 and reads
        // "1:05". Below a minute the value stays exact, so 59 reads "0:59".
        seconds = (seconds + 2) / 5 * 5;
    }
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

Layout LayoutFor(float w, float h) {
    Layout l{};
    // One unit is a hundredth of the width of the largest 16:9 area that fits the window: 19.2
    // pixels at 1920 by 1080, 10.24 at 1024 by 768. Sizes scale with it, while the pixel minimums
    // keep text and bar legible in small windows.
    l.unit = std::min(w / 100.0f, h / 56.25f);
    const float u = l.unit;
    l.titleSize = std::max(1.75f * u, 18.0f);
    l.stageSize = std::max(0.98f * u, 12.0f);
    l.statusSize = std::max(0.9f * u, 12.0f);
    l.hintSize = l.stageSize;
    l.barWidth = std::min(58 * u, 0.82f * w);
    l.barHeight = std::max(0.65f * u, 7.0f);
    l.barLeft = (w - l.barWidth) / 2;
    l.emblemSize = std::max(1.7f * u, 14.0f);
    l.bandWidth = std::min(64 * u, 0.86f * w);
    l.bandHeight = std::max(1.15f * u, 10.0f);
    l.bandLeft = (w - l.bandWidth) / 2;
    // Vertical positions are stacked upwards from the bottom edge, each using the one below, so
    // this order matters. At 1920 by 1080 the status line starts at 1080 - 65.28 - 17.28 = 997.44.
    l.statusTop = h - 3.4f * u - l.statusSize;
    const float bar_bottom = l.statusTop - 1.1f * u;
    l.barTop = bar_bottom - l.barHeight;
    l.stageTop = l.barTop - 0.9f * u - l.stageSize;
    l.titleTop = l.stageTop - 1.6f * u - l.titleSize;
    // This is the emblem's centre, with emblemSize as its half height; the other vertical
    // positions are top edges.
    l.emblemY = l.titleTop - 0.6f * u - l.emblemSize;
    l.bandTop = l.emblemY - l.emblemSize - 1.4f * u - l.bandHeight;
    return l;
}

void SetCacheSourceForTest(const CacheSource& source) {
    g_cache = source.aot_build ? source : CacheSource{&DefaultAotBuild, &DefaultCounters};
}

Layer* Instance() {
    return LayerSlot().get();
}

void Create(const CreateParams& params) {
    Overlay::UiTexture picture;
    for (const char* name : {"pic1.png", "pic0.png"}) {
        try {
            picture = Overlay::UiTexture::LoadFile(params.game_folder / "sce_sys" / name);
        } catch (const std::runtime_error&) {
            picture = {};
        }
        if (!picture.Empty()) {
            break;
        }
        Common::Log::WriteLine(std::string("Cannot load ") + name);
    }
    // A missing picture alone does not cancel the splash: during a build the panel is drawn on
    // plain black. Without either, the show state goes straight to 2, the same value End leaves
    // behind.
    if (picture.Empty() && !BuildRunning()) {
        ShowState.store(2, std::memory_order_release);
        Common::Log::WriteLine("No splash image; starting without a splash screen");
        return;
    }
    ProbeArmed.store(!params.skip_intro, std::memory_order_release);
    g_post_default_settings = params.post_default_settings;
    std::unique_ptr<Layer>& layer = LayerSlot();
    if (layer) {
        // Removed and added again in this order, so the registry ends up with the new state.
        Overlay::RemoveLayer(layer.get());
        *layer = Layer{};
    } else {
        layer = std::make_unique<Layer>();
    }
    layer->picture = std::move(picture);
    // The same condition arms the probe above. With the intro skipped, first content does not end
    // the splash, which then waits for the menu or, without a picture, for the build to finish.
    layer->endAfterFirstFrame = !params.skip_intro;
    ShowState.store(1, std::memory_order_release);
    Overlay::AddLayer(layer.get());
}

// Runs from inside Draw, so the object must survive it: the layer is unregistered but stays in its
// slot, and Instance still returns it. The finished flag makes a further Draw call do nothing.
void Layer::End() {
    ProbeArmed.store(false, std::memory_order_release);
    finished = true;
    picture = {};
    shown = {};
    ShowState.store(2, std::memory_order_release);
    Overlay::RemoveLayer(this);
}

void Layer::UpdateHold(float dt) {
    if (restarting) {
        return;
    }
    const bool down = UiInput::Down(UiInput::Key::GamepadFaceRight) || UiInput::Down(UiInput::Key::Escape);
    // Holding fills the ring in 1.2 seconds and letting go drains it at three times its full
    // length per second. After 0.6 seconds held it stands at 0.5 and empties in about 0.17
    // seconds.
    hold = down ? std::min(hold + dt / 1.2f, 1.0f) : std::max(hold - 3 * dt, 0.0f);
    // If the restart cannot be posted, restarting stays false and the next frame tries again while
    // the key is held. Once posted, the early return above freezes the ring at full.
    if (hold >= 1.0f && g_post_default_settings && g_post_default_settings()) {
        restarting = true;
    }
}

bool Layer::ReadProgress(s64 now, u32& s, std::string& status, std::string& counts, bool& has_numbers) {
    // The baseline and the counters must belong to one stage: when the build moves on between the
    // reads, start over with the stage read last.
    CounterSnapshot base;
    CounterSnapshot c;
    u32 again = BuildStage.load(std::memory_order_acquire);
    do {
        s = again;
        if (s >= kBuildOver) {
            return false;
        }
        base = StageBaselines[s].Load();
        c = g_cache.counters ? g_cache.counters() : CounterSnapshot{};
        again = BuildStage.load(std::memory_order_acquire);
    } while (again != s);

    // A new stage counts from its own baseline, so old samples and the old estimate would give a
    // false rate. The estimate of -1 means none yet.
    if (!stageKnown || s != seenStage) {
        stageKnown = true;
        stageStart = now;
        seenStage = s;
        samples.clear();
        estimate = -1;
        lastUpdate = 0;
        fraction = 0;
    }
    const double x = static_cast<double>(now - stageStart) / 1e9;

    u32 total = 0;
    u32 done = 0;
    u64 wide_total = 0;
    u64 wide_done = 0;
    has_numbers = false;
    // The plain counts supply the numbers shown, the 64-suffixed ones the fraction and the rate.
    // Pipelines have one pair of counters, which serves both.
    if (s == 5) {
        total = Grown(c.pipelinesQueued, base.pipelinesQueued);
        done = std::min(Grown(c.pipelinesDone, base.pipelinesDone), total);
        wide_total = total;
        wide_done = done;
        has_numbers = true;
    } else if (s == 1 || s == 2 || s == 4) {
        total = Grown(c.compilesQueued, base.compilesQueued);
        done = std::min(Grown(c.compilesDone, base.compilesDone), total);
        wide_total = Grown(c.compilesQueued64, base.compilesQueued64);
        wide_done = std::min(Grown(c.compilesDone64, base.compilesDone64), wide_total);
        has_numbers = true;
    }
    if (has_numbers && wide_total != 0) {
        fraction = static_cast<double>(wide_done) / static_cast<double>(wide_total);
    } else if (s == 6) {
        fraction = 1;
    }
    counts = has_numbers && total != 0 ? GroupDigits(done) + " / " + GroupDigits(total) : std::string();

    if (!has_numbers || done >= total) {
        // Keeps the smoothing clock moving while nothing is pending. Otherwise the first estimate
        // after a pause would count the whole pause as elapsed time and jump almost fully to the
        // new raw value.
        lastUpdate = x;
        status = Tr(s == 6 ? "Saving the cache…" : "Preparing…");
        return true;
    }
    if (samples.empty() || x - samples.back().time >= 0.1) {
        samples.push_back({x, static_cast<double>(wide_done)});
    }
    // Limits the rate to about the last ten seconds, so it follows changes in speed. Two samples
    // are always kept, since a rate needs both ends.
    while (samples.size() > 2 && x - samples.front().time > 10) {
        samples.pop_front();
    }
    const RateSample& o = samples.front();
    const RateSample& n = samples.back();
    if (n.time - o.time >= 2 && n.done - o.done > 0) {
        // The estimate is a finish time in seconds since the stage began, not a duration, so the
        // remaining time counts down even when no new rate is available. With 100 of 300 done
        // between 0 and 10 seconds, raw is 10 + 10 * 200 / 100 = 30, and 20 seconds remain.
        const double raw =
            x + (n.time - o.time) * (static_cast<double>(wide_total) - static_cast<double>(wide_done)) / (n.done - o.done);
        // Smooths by elapsed time rather than by frame, with a time constant of four seconds.
        // After 0.1 seconds the weight is about 0.025, so an estimate of 30 with a raw value of 34
        // moves to about 30.1.
        estimate = estimate >= 0 ? estimate + (raw - estimate) * (1 - std::exp(-(x - lastUpdate) / 4)) : raw;
    }
    lastUpdate = x;
    if (estimate < 0) {
        status = Tr("Estimating…");
        return true;
    }
    // The floor at zero matters once the estimated finish has passed: a negative value must not
    // reach the unsigned conversion.
    const u32 remaining = static_cast<u32>(std::ceil(std::max(estimate - x, 0.0)));
    status = fmt::format(fmt::runtime(Tr("Time remaining: {}")), FormatRemaining(remaining));
    return true;
}

void Layer::Draw() {
    if (finished) {
        return;
    }
    const s64 now = Overlay::SteadyNow();
    const s64 first = FirstContentTime.load(std::memory_order_acquire);
    // A first-content time of zero means no such frame has come yet; without that test the hold
    // would seem long over.
    const bool content_shown = first != 0 && now - first >= kFirstFrameHold;
    if (MenuReached.load(std::memory_order_acquire) || (content_shown && endAfterFirstFrame) ||
        (picture.Empty() && !BuildRunning())) {
        End();
        return;
    }
    const ImGuiIO& io = ImGui::GetIO();
    const float w = io.DisplaySize.x;
    const float h = io.DisplaySize.y;
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    list->AddRectFilled({0, 0}, {w, h}, IM_COL32(0, 0, 0, 255));
    if (picture.Ready() && picture.Width() > 0 && picture.Height() > 0) {
        const float pw = static_cast<float>(picture.Width());
        const float ph = static_cast<float>(picture.Height());
        // The smaller ratio fits the whole picture and leaves black borders. A 1920 by 1080
        // picture in a 1280 by 960 window scales by 2/3 to 1280 by 720, with 120 pixels above and
        // below.
        const float k = std::min(w / pw, h / ph);
        const float mx = (w - k * pw) / 2;
        const float my = (h - k * ph) / 2;
        list->AddImage(picture.TextureId(), {mx, my}, {w - mx, h - my});
    }
    // Cleared before the early returns below, so a frame without the panel does not report the
    // last panel's texts.
    shown = {};
    if (!BuildRunning()) {
        return;
    }
    u32 s = 0;
    bool has_numbers = false;
    std::string status;
    std::string counts;
    if (!ReadProgress(now, s, status, counts, has_numbers)) {
        return;
    }
    std::string stage = Tr(StageLabel(s));
    if (s == 6) {
        // Finalizing takes number V when the pipeline stage is left out and VI when it is
        // included.
        stage = fmt::format(fmt::runtime(stage), PipelineStageIncluded.load() ? "VI" : "V");
    }

    const Layout l = LayoutFor(w, h);
    const float u = l.unit;
    const float t = static_cast<float>(ImGui::GetTime());
    // The shade darkens the lower part of the picture behind the panel.
    constexpr float marks[5] = {0.36f, 0.488f, 0.603f, 0.712f, 0.821f};
    constexpr int shade_alpha[5] = {0, 64, 166, 235, 255};
    for (int i = 0; i < 4; ++i) {
        VerticalGradient(list, {0, marks[i] * h}, {w, marks[i + 1] * h}, IM_COL32(5, 1, 1, shade_alpha[i]),
                         IM_COL32(5, 1, 1, shade_alpha[i + 1]));
    }
    list->AddRectFilled({0, marks[4] * h}, {w, h}, IM_COL32(5, 1, 1, 255));
    UiKit::DrawMeanderBand(list, {l.bandLeft, l.bandTop}, l.bandWidth, l.bandHeight, kGold, 1.8f);
    UiKit::DrawEmblem(list, {w / 2, l.emblemY}, l.emblemSize, 0.5f + 0.5f * std::sin(2.1f * t));

    ImFont* display = DisplayFont();
    ImFont* body = BodyFont();
    const std::string title = Tr("Compiling shaders");
    const float title_w = display->CalcTextSizeA(l.titleSize, FLT_MAX, 0, title.c_str()).x;
    const float title_x = (w - title_w) / 2;
    list->AddText(display, l.titleSize, {title_x + 1, l.titleTop + 1.5f}, IM_COL32(0, 0, 0, 220), title.c_str());
    list->AddText(display, l.titleSize, {title_x, l.titleTop}, kCream, title.c_str());
    list->AddText(body, l.stageSize, {l.barLeft, l.stageTop}, kText, stage.c_str());
    if (!counts.empty()) {
        const float cw = body->CalcTextSizeA(l.stageSize, FLT_MAX, 0, counts.c_str()).x;
        list->AddText(body, l.stageSize, {l.barLeft + l.barWidth - cw, l.stageTop}, kText, counts.c_str());
    }

    const ImVec2 bar0{l.barLeft, l.barTop};
    const ImVec2 bar1{l.barLeft + l.barWidth, l.barTop + l.barHeight};
    VerticalGradient(list, bar0, bar1, IM_COL32(13, 3, 3, 255), IM_COL32(30, 7, 5, 255));
    if (has_numbers || s == 6) {
        const float fill = std::clamp(static_cast<float>(fraction) * l.barWidth, 0.0f, l.barWidth);
        if (fill > 1) {
            DrawFill(list, bar0, {bar0.x + fill, bar1.y});
            DrawSheen(list, l, bar0.x + fill, t);
        }
    } else if (MovingSegment(s)) {
        const float m = 0.22f * l.barWidth;
        // The segment starts fully left of the bar and ends fully right of it, so the jump back
        // every 1.8 seconds is hidden by the clipping below.
        const float left = l.barLeft - m + (l.barWidth + m) * Fract(t / 1.8f);
        const float a = std::max(left, bar0.x);
        const float b = std::min(left + m, bar1.x);
        if (b > a) {
            DrawFill(list, {a, bar0.y}, {b, bar1.y});
        }
    }
    list->AddRect(bar0, bar1, kGold, 1.0f, 0, 1.5f);
    const float status_w = body->CalcTextSizeA(l.statusSize, FLT_MAX, 0, status.c_str()).x;
    list->AddText(body, l.statusSize, {(w - status_w) / 2, l.statusTop}, kText, status.c_str());

    shown = {.panel = true, .stage = stage, .counts = counts, .status = status, .hint = {}, .fraction = fraction};
    // While the cache is being saved, the hold is neither drawn nor stepped, so a held key cannot
    // post a restart in this stage.
    if (s == 6) {
        return;
    }
    // The skip hint: a ring around Esc or the east face button that fills while it is held.
    UpdateHold(io.DeltaTime);
    const std::string label = Tr(restarting ? "Restarting…" : "Hold to skip");
    const float k = std::max(0.95f * u, 11.0f);
    const bool pad = UiKit::UsePadHints();
    const float kh = 1.7f * k;
    const std::string esc = TranslateUi("ESC");
    const float g = pad ? 2 * k
                        : std::max(0.62f * kh + display->CalcTextSizeA(0.46f * kh, FLT_MAX, 0, esc.c_str()).x, kh);
    // Distance from the centre to a corner of the keycap, whose half height is 0.85k, so the ring
    // clears a wide translated key label as well. The round pad button needs just its radius.
    const float b = pad ? k : std::sqrt((g / 2) * (g / 2) + (0.85f * k) * (0.85f * k));
    const float rho = b + std::max(0.3f * u, 3.0f);
    const float gap = 0.9f * l.hintSize;
    const float label_w = display->CalcTextSizeA(l.hintSize, FLT_MAX, 0, label.c_str()).x;
    // Placed from the right: ring, gap and label together end four units from the window's edge,
    // however long the translated label is.
    const ImVec2 c{w - 4 * u - (2 * rho + gap + label_w) + rho, l.statusTop + l.statusSize / 2};
    const float stroke = std::max(0.2f * u, 2.0f);
    list->AddCircle(c, rho, IM_COL32(201, 158, 75, 50), 48, stroke);
    if (hold > 0) {
        // Starts at the top and runs clockwise, as y grows downwards; a hold of 0.5 draws the
        // right half.
        list->PathArcTo(c, rho, -kPi / 2, -kPi / 2 + 2 * kPi * hold, 48);
        list->PathStroke(kCream, 0, stroke);
    }
    if (pad) {
        UiKit::DrawFaceButtonGlyph(list, c, k, UiKit::East);
    } else {
        UiKit::DrawKeycap(list, c, kh, esc.c_str(), display, FLT_MAX, {0, 0});
    }
    list->AddText(display, l.hintSize, {c.x + rho + gap, c.y - 0.55f * l.hintSize}, kCream, label.c_str());
    shown.hint = label;
}

} // namespace Zeph::Splash
