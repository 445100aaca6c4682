/*
 * Plain arithmetic on three-component vectors, plus the axis-aligned extent of a point list.
 */
#pragma once
// Small 3-vector helpers of the mesh generators.
#include <algorithm>
#include <cmath>
#include <vector>

#include "game/prompts/mesh.h"

namespace Zeph::PromptModels {

inline Vec3 operator+(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
inline Vec3 operator-(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline Vec3 operator*(double s, const Vec3& a) {
    return {s * a[0], s * a[1], s * a[2]};
}
// Precondition: s is not zero. Dividing a zero vector by its own Length gives NaN components.
inline Vec3 operator/(const Vec3& a, double s) {
    return {a[0] / s, a[1] / s, a[2] / s};
}
// Right-handed, so x cross y gives z. Swapping the arguments flips the sign, and parallel vectors
// give zero.
inline Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline double Length(const Vec3& a) {
    return std::sqrt(Dot(a, a));
}

struct Box3 {
    Vec3 lo;
    Vec3 hi;
};

// The bounding box of a non-empty list.
inline Box3 Bounds(const std::vector<Vec3>& points) {
    // Seeding with the first point keeps the origin out of the box; front() on an empty list is
    // undefined.
    Box3 b{points.front(), points.front()};
    for (const Vec3& p : points) {
        for (int k = 0; k < 3; ++k) {
            b.lo[k] = std::min(b.lo[k], p[k]);
            b.hi[k] = std::max(b.hi[k], p[k]);
        }
    }
    return b;
}

} // namespace Zeph::PromptModels
