#pragma once

namespace Zeph::Overlay {

// One piece of user interface drawn over the game's image. The registry keeps plain pointers:
// an owner removes its layer before destroying it.
class Layer {
public:
    virtual ~Layer() = default;
    // Draws the layer's windows; main thread, inside a UI frame, UiDrawMutex held.
    virtual void Draw() = 0;
};

} // namespace Zeph::Overlay
