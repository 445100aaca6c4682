#pragma once
// The synthetic game's scene, shared by its builder (which hands the constants to the guest source)
// and the checks of its screenshots.
#include <cstdint>

namespace GameTest {

inline constexpr std::uint32_t kWidth = 1280;
inline constexpr std::uint32_t kHeight = 720;
// The triangle turns by this many revolutions per frame.
inline constexpr float kTurnStep = 1.0f / 240.0f;

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kClear{0x20, 0x40, 0x60};
inline constexpr Rgb kTriangle{0xFF, 0x80, 0x00};
inline constexpr Rgb kHeld{0x00, 0xC0, 0x40};
// Outside the fitted picture the presenter leaves black.
inline constexpr Rgb kBorder{0x00, 0x00, 0x00};

// The base triangle's corners in clip space before the turn (x is squeezed by 720/1280 after it).
inline constexpr float kCorners[3][2] = {{0.0f, 0.5f}, {-0.4330127f, -0.25f}, {0.4330127f, -0.25f}};

// The heavy scene: bands of tiles above and below the triangle, each its own draw with its own
// viewport, scissor and constants; every fourth tile samples a texture of kHeavyTexel instead.
inline constexpr std::uint32_t kHeavyTile = 32;
inline constexpr std::uint32_t kHeavyColumns = kWidth / kHeavyTile;
inline constexpr std::uint32_t kHeavyRows = 4; // per band
inline constexpr std::uint32_t kHeavyTiles = 2 * kHeavyRows * kHeavyColumns;
inline constexpr Rgb kHeavyTexel{0x90, 0x20, 0xC0};
// Tile i's place in the picture (its top-left corner) and colour.
inline constexpr std::uint32_t HeavyTileX(std::uint32_t i) { return i % kHeavyColumns * kHeavyTile; }
inline constexpr std::uint32_t HeavyTileY(std::uint32_t i) {
    const std::uint32_t row = i / kHeavyColumns % kHeavyRows;
    return (i < kHeavyTiles / 2 ? 0 : kHeight - kHeavyRows * kHeavyTile) + row * kHeavyTile;
}
inline constexpr bool HeavyTileTextured(std::uint32_t i) { return i % 4 == 3; }
inline constexpr Rgb HeavyTileColour(std::uint32_t i) {
    if (HeavyTileTextured(i)) {
        return kHeavyTexel;
    }
    return {static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 11 + 0x80),
            static_cast<std::uint8_t>(0xFF - i * 5)};
}

struct Expected {
    Rgb colour;
    bool edge = false; // within a pixel of an edge, where either colour may show
};

// What the window of `windowWidth` x `windowHeight` shows at (x, y) after frame `frame` (from 0)
// was drawn with cross held or not: the game's 1280x720 picture scaled and centred by the
// presenter's fit rule, the triangle's covered pixels from its edge functions; with `heavy` the
// heavy scene's tiles too.
Expected ExpectedPixel(std::uint32_t frame, bool crossHeld, std::uint32_t windowWidth, std::uint32_t windowHeight,
                       std::uint32_t x, std::uint32_t y, bool heavy = false);

} // namespace GameTest
