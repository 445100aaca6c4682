#pragma once
// Paints a legend mask into a cleared button cell as a bevelled, lit, warm inlay with a dark
// outline, a drop shadow and a faint glow.
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::PromptModels {

// `image` holds at least w·h RGB pixels, `mask` at least w·h coverage bytes; bytes past them are
// copied unchanged. An unusable size or a mask without ink gives the image back as it was.
std::vector<u8> PaintLabel(const u8* image, size_t image_size, const u8* mask, size_t mask_size, s32 w, s32 h);

} // namespace Zeph::PromptModels
