#pragma once
// Writes test images as PNG files under the build's test-images folder, to be looked at.
#include <string>

#include "orbis/common/image/resample.h"

namespace TestImages {

// RGB on the 0-255 scale, clamped and rounded; false when the file cannot be written.
bool WritePng(const std::string& name, const Zeph::FloatImage& image);

} // namespace TestImages
