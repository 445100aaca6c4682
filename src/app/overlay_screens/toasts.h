#pragma once
// The overlay's two toasts: the trophy notification top right, fed by the trophy store, and the
// debug-dump panel bottom left, fed by the frame-dump writers. Both are fed from any thread and
// drawn on the main thread; each takes its own mutex before the layer registry's.
#include <deque>
#include <mutex>
#include <string>

#include "orbis/common/types.h"
#include "ui/layer.h"
#include "ui/texture.h"

namespace Zeph::TrophyToast {

inline constexpr float kShowSeconds = 3.75f;

struct Entry {
    std::string name; // already in the UI language; may be empty
    Overlay::UiTexture icon;
};

// What the last frame drew, for the tests.
struct Drawn {
    bool visible = false;
    std::string name;
    float titleSize = 0;
    float opacity = 0;
    float scale = 0;
    float left = 0, top = 0, width = 0, height = 0;
    bool icon = false;
};

class Layer final : public Overlay::Layer {
public:
    void Draw() override;

    std::mutex mutex;
    std::deque<Entry> queue;
    s64 currentStart = 0;
    Drawn drawn;
};

Layer& Instance();
// Shows the notification after those queued before it.
void Enqueue(std::string name, Overlay::UiTexture icon);
// The 1920 x 1080 design's scale on a display of w x h.
float Scale(float w, float h);
// The debug export's work once it knows whether debugging is on: a nameless test notification.
s32 DebugToast(bool debugging);

} // namespace Zeph::TrophyToast

namespace Zeph::DumpToast {

struct Drawn {
    bool visible = false;
    bool saving = false;
    std::string title;
    std::string subtitle;
    float opacity = 0;
};

class Layer final : public Overlay::Layer {
public:
    void Draw() override;
    Drawn drawn;
};

// A dump started; any number may overlap.
void Show();
// A dump ended; without one in progress nothing changes.
void Finish();
Layer& Instance();
// Tests: no dump in progress, the layer not shown.
void ResetForTest();

} // namespace Zeph::DumpToast

// For an external debugging tool: queues a test notification when the debug level is above 0
// and answers 1, else does nothing and answers 0.
extern "C" __attribute__((visibility("default"))) s32 zeph_debug_trophy_toast();
