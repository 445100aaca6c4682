#include "scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/presenter/draw_maths.h"

namespace GameTest {

namespace {

struct Point {
    double x, y;
};

// The corners in the game's picture, in pixels, as the vertex program and viewport place them.
void Corners(std::uint32_t frame, Point out[3]) {
    const double turn = static_cast<double>(static_cast<float>(frame) * kTurnStep) * 2.0 * std::numbers::pi;
    const double c = std::cos(turn);
    const double s = std::sin(turn);
    for (int i = 0; i < 3; ++i) {
        const double x = kCorners[i][0];
        const double y = kCorners[i][1];
        const double cx = (x * c - y * s) * (static_cast<double>(kHeight) / kWidth);
        const double cy = x * s + y * c;
        out[i] = {cx * kWidth / 2.0 + kWidth / 2.0, -cy * kHeight / 2.0 + kHeight / 2.0};
    }
}

// Twice the signed area of (a, b, p): the edge function of a->b at p, divided by the edge's
// length, is the distance of p from the edge.
double Edge(const Point& a, const Point& b, const Point& p) {
    return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

} // namespace

Expected ExpectedPixel(std::uint32_t frame, bool crossHeld, std::uint32_t windowWidth, std::uint32_t windowHeight,
                       std::uint32_t x, std::uint32_t y, bool heavy) {
    const Zeph::Presenter::PresentationRect rect = Zeph::Presenter::FitImage(windowWidth, windowHeight, kWidth, kHeight);
    const double wx = static_cast<double>(x) + 0.5 - rect.x;
    const double wy = static_cast<double>(y) + 0.5 - rect.y;
    if (wx < 0 || wy < 0 || wx >= rect.width || wy >= rect.height) {
        return {kBorder, false};
    }
    // A window pixel's size in picture pixels: the edge band is one window pixel plus one picture
    // pixel wide, for the filtering of the scaled picture.
    const double scale = static_cast<double>(kWidth) / rect.width;
    const Point p{wx * scale, wy * scale};
    const double bandHeight = kHeavyRows * kHeavyTile;
    if (heavy && (p.y < bandHeight || p.y >= kHeight - bandHeight)) {
        const auto column = std::min(static_cast<std::uint32_t>(p.x / kHeavyTile), kHeavyColumns - 1);
        const double top = p.y < bandHeight ? 0.0 : kHeight - bandHeight;
        const auto row = std::min(static_cast<std::uint32_t>((p.y - top) / kHeavyTile), kHeavyRows - 1);
        const std::uint32_t tile = (top == 0.0 ? 0 : kHeavyTiles / 2) + row * kHeavyColumns + column;
        const double dx = p.x - HeavyTileX(tile), dy = p.y - HeavyTileY(tile);
        const double near = std::min({dx, dy, kHeavyTile - dx, kHeavyTile - dy});
        return {HeavyTileColour(tile), near <= scale + 1.0};
    }
    const bool nearBand = heavy && std::min(p.y - bandHeight, kHeight - bandHeight - p.y) <= scale + 1.0;
    Point corners[3];
    Corners(frame, corners);
    double nearest = 1e9;
    bool inside = true;
    // The y axis points down in the picture, so a counter-clockwise turn in clip space is
    // clockwise here: take the sign from the triangle itself.
    const double area = Edge(corners[0], corners[1], corners[2]);
    for (int i = 0; i < 3; ++i) {
        const Point& a = corners[i];
        const Point& b = corners[(i + 1) % 3];
        const double e = Edge(a, b, p) * (area < 0 ? -1.0 : 1.0);
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        nearest = std::min(nearest, std::abs(e) / length);
        inside = inside && e >= 0;
    }
    return {inside ? (crossHeld ? kHeld : kTriangle) : kClear, nearest <= scale + 1.0 || nearBand};
}

} // namespace GameTest
