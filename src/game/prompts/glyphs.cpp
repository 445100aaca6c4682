#include "game/prompts/glyphs.h"

#include <cmath>

namespace Zeph::PromptModels {

double CubicKernel(double x) {
    const double a = std::abs(x);
    if (a < 1.0) {
        return 1.5 * a * a * a - 2.5 * a * a + 1.0;
    }
    if (a < 2.0) {
        return -0.5 * (a * a * a - 5.0 * a * a + 8.0 * a - 4.0);
    }
    return 0.0;
}

} // namespace Zeph::PromptModels
