/*
 * Turns a flat outline into a raised inlay lying on a sphere. The outline is cut into horizontal
 * bands, and the filled spans of each are triangulated with vertices lifted onto the sphere. The
 * edges that belong to a single triangle are then chained into loops, and rings of vertices around
 * each loop form the bevel. The order matters: the bevel looks up flat positions by vertex index,
 * which works because all top vertices are made first.
 */
#include "game/prompts/letter_inlay.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "game/prompts/mesh_reader.h"

namespace Zeph::PromptModels {

namespace {

// Values that stand for the same point must be bitwise equal: every set and map below compares
// doubles exactly.
double Snap(double w) {
    // Rounds to seven decimals. A snapped 0.3 is then the same double as the grid's 6 / 20.0, so
    // the two share one vertex.
    return std::nearbyint(w * 10000000.0) / 10000000.0;
}

// Horizontal edges are not stored, as X divides by y1 - y0. Snapping makes X give the stored
// corner again at either end.
struct Edge {
    double x0, y0, x1, y1;
    double X(double y) const { return Snap(x0 + ((y - y0) * (x1 - x0)) / (y1 - y0)); }
    double Low() const { return std::min(y0, y1); }
    double High() const { return std::max(y0, y1); }
};

// Offset and height are shares of the letter's size, measured outwards from the outline and up
// from the sphere. The tilt leans the normal from the sphere's towards the outside.
struct BevelRing {
    double offset;
    double height;
    double tilt_degrees;
    double shade;
};

constexpr double kTopHeight = 0.043;
// Listed from the top edge outwards. The last ring lies slightly under the sphere's surface, so no
// gap shows beneath the rim.
constexpr BevelRing kBevel[] = {
    {0.006, 0.041, 32, 0.93}, {0.011, 0.036, 59, 0.79}, {0.013, 0.027, 85, 0.56},
    {0.013, 0.01, 90, 0.24},  {0.02, 0.007, 45, 0.028}, {0.023, -0.002, 75, 0.018},
};

class Builder {
public:
    Builder(double cx, double cy, double h, double zc, double r) : cx_(cx), cy_(cy), h_(h), zc_(zc), r_(r) {}

    // Good for one call per Builder, since the mesh is moved out at the end.
    InlayMesh Build(const Outline& outline) {
        std::vector<std::vector<Vec2>> loops;
        std::set<double> levels;
        std::vector<Edge> edges;
        for (const Contour& contour : outline) {
            std::vector<Vec2>& loop = loops.emplace_back();
            for (const Point2& p : contour) {
                // Moves (100, 100) to the origin, scales by 1/100 and turns y upwards: (150, 40)
                // becomes (0.5, 0.6).
                loop.push_back({Snap((p.x - 100.0) * 0.01), Snap((100.0 - p.y) * 0.01)});
            }
            for (size_t i = 0; i < loop.size(); ++i) {
                const Vec2& a = loop[i];
                const Vec2& b = loop[(i + 1) % loop.size()];
                // With a level at each corner's y, no edge starts or ends inside a band.
                levels.insert(a[1]);
                if (a[1] != b[1]) {
                    edges.push_back({a[0], a[1], b[0], b[1]});
                }
            }
        }
        // Extra levels every 0.05, like the extra x values below, give the flat top enough
        // vertices to follow the sphere.
        for (int k = -12; k <= 12; ++k) {
            levels.insert(k / 20.0);
        }
        // The band above a level and the one below read the same row, so their vertices match and
        // no cracks open between them.
        std::map<double, std::set<double>> breakpoints;
        for (double y : levels) {
            std::set<double>& row = breakpoints[y];
            for (int k = -12; k <= 12; ++k) {
                row.insert(k / 20.0);
            }
            for (const Edge& e : edges) {
                if (e.Low() <= y && y <= e.High()) {
                    row.insert(e.X(y));
                }
            }
        }
        FillTop(levels, edges, breakpoints);
        WalkBoundary();
        return std::move(mesh_);
    }

private:
    u32 TopVertex(double u, double v) {
        // The index is that of the vertex about to be appended; a known point returns its old one,
        // which joins neighbouring triangles.
        const auto [it, fresh] = vertices_.try_emplace({u, v}, static_cast<u32>(mesh_.positions.size()));
        if (!fresh) {
            return it->second;
        }
        const double px = u * h_;
        const double py = v * h_;
        // The point must lie within r_ of the axis, or the root has no real value.
        const double s = std::sqrt(r_ * r_ - px * px - py * py);
        mesh_.positions.push_back({px + cx_, py + cy_, s + zc_ + kTopHeight * h_});
        const double nx = px / s;
        const double ny = py / s;
        const double length = std::hypot(nx, ny, 1.0);
        mesh_.normals.push_back({nx / length, ny / length, 1.0 / length});
        mesh_.shades.push_back(1.0);
        planar_.push_back({u, v});
        return it->second;
    }

    // Both limits are values of Edge::X that were put into the row earlier, so the exact
    // comparisons include the end points.
    std::vector<u32> Row(const std::set<double>& row, double y, double left, double right) {
        std::vector<u32> out;
        for (auto it = row.lower_bound(left); it != row.end() && *it <= right; ++it) {
            out.push_back(TopVertex(*it, y));
        }
        return out;
    }

    void Emit(u32 a, u32 b, u32 c) { mesh_.indices.insert(mesh_.indices.end(), {a, b, c}); }

    void FillTop(const std::set<double>& levels, const std::vector<Edge>& edges,
                 const std::map<double, std::set<double>>& breakpoints) {
        for (auto hi = std::next(levels.begin()); hi != levels.end(); ++hi) {
            const double ylo = *std::prev(hi);
            const double yhi = *hi;
            const double mid = (ylo + yhi) * 0.5;
            std::vector<const Edge*> band;
            for (const Edge& e : edges) {
                if (e.Low() < mid && mid < e.High()) {
                    band.push_back(&e);
                }
            }
            std::stable_sort(band.begin(), band.end(),
                             [mid](const Edge* a, const Edge* b) { return a->X(mid) < b->X(mid); });
            // Sorted crossings pair up as entry and exit, which leaves holes open: crossings at
            // -0.5, -0.3, 0.3 and 0.5 fill the first and last span, not the middle.
            for (size_t k = 0; k + 1 < band.size(); k += 2) {
                const Edge& l = *band[k];
                const Edge& r = *band[k + 1];
                const std::vector<u32> lo = Row(breakpoints.at(ylo), ylo, l.X(ylo), r.X(ylo));
                const std::vector<u32> up = Row(breakpoints.at(yhi), yhi, l.X(yhi), r.X(yhi));
                if (!lo.empty() && !up.empty()) {
                    Zip(lo, up);
                }
            }
        }
    }

    // On equal x the lower row advances first.
    void Zip(const std::vector<u32>& lo, const std::vector<u32>& up) {
        size_t i = 0;
        size_t j = 0;
        const auto x = [&](u32 v) { return mesh_.positions[v][0]; };
        for (;;) {
            while (i + 1 < lo.size() && (j + 1 >= up.size() || !(x(up[j + 1]) < x(lo[i + 1])))) {
                Emit(lo[i], lo[i + 1], up[j]);
                ++i;
            }
            if (j + 1 >= up.size()) {
                return;
            }
            Emit(lo[i], up[j + 1], up[j]);
            ++j;
        }
    }

    void WalkBoundary() {
        std::set<std::pair<u32, u32>> boundary;
        const size_t top_triangles = mesh_.indices.size();
        for (size_t t = 0; t < top_triangles; t += 3) {
            for (int k = 0; k < 3; ++k) {
                const u32 a = mesh_.indices[t + k];
                const u32 b = mesh_.indices[t + (k + 1) % 3];
                // Neighbouring triangles run along a shared edge in opposite directions, so the
                // pair cancels. What remains borders a single triangle and has the filled side on
                // its left.
                if (boundary.erase({b, a}) == 0) {
                    boundary.insert({a, b});
                }
            }
        }
        // One outgoing edge per vertex: where two loops touch, the larger target wins and the
        // walk later finds a vertex with nothing left.
        std::map<u32, u32> next;
        for (const auto& [from, to] : boundary) {
            next[from] = to;
        }
        while (!next.empty()) {
            std::vector<u32> loop{next.begin()->first};
            for (;;) {
                const auto it = next.find(loop.back());
                if (it == next.end()) {
                    ThrowRuntimeError("open inlay boundary");
                }
                const u32 to = it->second;
                next.erase(it);
                if (to == loop.front()) {
                    break;
                }
                loop.push_back(to);
            }
            Bevel(loop);
        }
    }

    void Bevel(const std::vector<u32>& loop) {
        const size_t n = loop.size();
        std::vector<Vec2> points;
        for (u32 v : loop) {
            points.push_back(planar_.at(v));
        }
        std::vector<Vec2> normals(n);
        for (size_t k = 0; k < n; ++k) {
            const Vec2& a = points[k];
            const Vec2& b = points[(k + 1) % n];
            const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
            // Points to the right of the walking direction, away from the fill; this holds for
            // outer loops and holes alike.
            normals[k] = {(b[1] - a[1]) / length, (a[0] - b[0]) / length};
        }
        // The first strip starts from the top's own vertices, so top and bevel share that edge.
        std::vector<u32> prev = loop;
        std::vector<u32> ring(n);
        for (const BevelRing& step : kBevel) {
            const double theta = step.tilt_degrees * 0.017453292519943295;
            for (size_t j = 0; j < n; ++j) {
                const Vec2& a = normals[(j + n - 1) % n];
                const Vec2& b = normals[j];
                const Vec2 sum{a[0] + b[0], a[1] + b[1]};
                // Dividing by 1 + a · b moves both adjoining edges out by the full offset. At a
                // right angle with normals (0, -1) and (1, 0), an offset of 0.006 moves the corner
                // by (0.006, -0.006). Two edges that double straight back would make the divisor
                // zero.
                const double mitre = 1.0 + (a[0] * b[0] + a[1] * b[1]);
                const double px = (points[j][0] + (sum[0] * step.offset) / mitre) * h_;
                const double py = (points[j][1] + (sum[1] * step.offset) / mitre) * h_;
                const double s = std::sqrt(r_ * r_ - px * px - py * py);
                ring[j] = static_cast<u32>(mesh_.positions.size());
                mesh_.positions.push_back({px + cx_, py + cy_, step.height * h_ + (s + zc_)});
                // Blends the outward direction, weighted by sin θ, with the sphere's normal,
                // weighted by cos θ: at 90 degrees the normal lies flat, at small angles it nears
                // the sphere's.
                const double lean = std::sin(theta) / std::hypot(sum[0], sum[1]);
                const double qx = sum[0] * lean + px * (std::cos(theta) / s);
                const double qy = sum[1] * lean + py * (std::cos(theta) / s);
                const double length = std::hypot(qx, qy, std::cos(theta));
                mesh_.normals.push_back({qx / length, qy / length, std::cos(theta) / length});
                mesh_.shades.push_back(step.shade);
            }
            for (size_t k = 0; k < n; ++k) {
                const size_t k1 = (k + 1) % n;
                Emit(prev[k], ring[k], ring[k1]);
                Emit(prev[k], ring[k1], prev[k1]);
            }
            prev = ring;
        }
    }

    double cx_, cy_, h_, zc_, r_;
    InlayMesh mesh_;
    std::map<std::pair<double, double>, u32> vertices_;
    std::vector<Vec2> planar_;
};

} // namespace

InlayMesh BuildOutlineInlay(const Outline& outline, double cx, double cy, double h, double zc, double r) {
    return Builder(cx, cy, h, zc, r).Build(outline);
}

InlayMesh BuildLetterInlay(char letter, double cx, double cy, double h, double zc, double r) {
    return BuildOutlineInlay(LetterOutline(letter, 6), cx, cy, h, zc, r);
}

} // namespace Zeph::PromptModels
