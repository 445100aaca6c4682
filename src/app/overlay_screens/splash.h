#pragma once
// The start-up splash: the game's picture fitted on black, and while the ahead-of-time shader
// build runs a progress panel with its stage, counts, bar, remaining time and a hold-to-skip ring.
// It ends itself when the game reaches its menu, two seconds after the first game frame with
// content (unless the intro is skipped), or, without a picture, once no build runs.
#include <deque>
#include <filesystem>
#include <string>

#include "orbis/common/splash_board.h"
#include "orbis/common/types.h"
#include "ui/layer.h"
#include "ui/texture.h"

namespace Zeph::Splash {

struct RateSample {
    double time = 0; // seconds since the stage began
    double done = 0;
};

// What the last frame showed, for the tests.
struct Shown {
    bool panel = false;
    std::string stage;
    std::string counts;
    std::string status;
    std::string hint; // empty without the skip hint
    double fraction = 0;
};

class Layer final : public Overlay::Layer {
public:
    void Draw() override;

    Overlay::UiTexture picture;
    bool endAfterFirstFrame = false;
    bool finished = false;
    s64 stageStart = 0;
    bool stageKnown = false;
    u32 seenStage = 0;
    std::deque<RateSample> samples;
    double estimate = -1;
    double lastUpdate = 0;
    double fraction = 0;
    float hold = 0;
    bool restarting = false;
    Shown shown;

private:
    void End();
    // Step of the hold ring; false once the label is to read "Restarting…".
    void UpdateHold(float dt);
    // Reads the stage, its baseline and the counters, then fills the status and counts; false
    // when the build is over.
    bool ReadProgress(s64 now, u32& stage, std::string& status, std::string& counts, bool& has_numbers);
};

// The shader cache as the splash sees it; start-up's default reads the process's cache.
struct CacheSource {
    // Enabled and in ahead-of-time mode.
    bool (*aot_build)() = nullptr;
    CounterSnapshot (*counters)() = nullptr;
};
void SetCacheSourceForTest(const CacheSource& source);

struct CreateParams {
    std::filesystem::path game_folder;
    bool skip_intro = false;
    // Posts the restart with every setting at its default; false when it could not be posted.
    bool (*post_default_settings)() = nullptr;
};
// The main window's step: loads the picture, decides whether a splash shows and adds its layer.
void Create(const CreateParams& params);
// Null until a splash was created.
Layer* Instance();

// "1 234 567": a space before every group of three digits from the right.
std::string GroupDigits(u64 value);
// "m:ss" of whole seconds, from a minute up rounded to five seconds.
std::string FormatRemaining(u32 seconds);

struct Layout {
    float unit, titleSize, stageSize, statusSize, hintSize;
    float barLeft, barTop, barWidth, barHeight;
    float emblemSize, emblemY, bandLeft, bandTop, bandWidth, bandHeight;
    float statusTop, stageTop, titleTop;
};
Layout LayoutFor(float w, float h);

} // namespace Zeph::Splash
