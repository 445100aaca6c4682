/*
 * Supplies the contours of the Y, X, A and B: the first three are straight-sided and returned from
 * fixed tables, while the B is held as curved paths and flattened again on each call with the
 * caller's step count.
 */
#include "game/prompts/letter_outlines.h"

namespace Zeph::PromptModels {

namespace {

// One closed contour of the B. A segment holds only the points after its start, since it begins
// where the previous one ended: one point is a straight line, three are a curve.
struct Path {
    Point2 start;
    std::vector<PathSegment> segments;
};

const Outline& Polygons(char letter) {
    static const Outline y = {
        {{48, 36}, {74, 36}, {100, 84}, {127, 36}, {152, 36}, {111, 108}, {111, 165}, {89, 165}, {89, 108}}};
    static const Outline x = {{{47, 38}, {73, 38}, {100, 82}, {127, 38}, {153, 38}, {113, 99}, {154, 162},
                               {129, 162}, {100, 115}, {71, 162}, {46, 162}, {87, 99}}};
    static const Outline a = {{{47, 165}, {88, 36}, {112, 36}, {155, 165}, {132, 165}, {122, 135}, {79, 135}, {70, 165}},
                              {{84, 115}, {115, 115}, {99, 62}}};
    return letter == 'Y' ? y : letter == 'X' ? x : a;
}

const std::vector<Path>& LetterB() {
    static const std::vector<Path> b = {
        {{59, 37},
         {{{99, 37}}, {{143, 37}, {148, 80}, {124, 96}}, {{154, 106}, {149, 163}, {104, 163}}, {{59, 163}}}},
        {{80, 56}, {{{100, 56}}, {{125, 56}, {125, 88}, {100, 88}}, {{80, 88}}}},
        {{80, 106}, {{{102, 106}}, {{132, 106}, {132, 143}, {102, 143}}, {{80, 143}}}},
    };
    return b;
}

} // namespace

Outline LetterOutline(char letter, int steps) {
    if (letter == 'Y' || letter == 'X' || letter == 'A') {
        // The step count plays no part here, as these letters have no curves.
        return Polygons(letter);
    }
    Outline out;
    for (const Path& p : LetterB()) {
        Contour c;
        FlattenPath(steps, c, p.start, p.segments);
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace Zeph::PromptModels
