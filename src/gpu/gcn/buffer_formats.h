#pragma once
// The layouts of the typed buffer data formats, shared by typed loads and stores.
#include "gpu/gcn/emitter.h"

namespace Gcn {

struct BufferFormatLayout {
    u32 components = 0; // 0 for the invalid formats 0 and 15
    u32 dwords = 0;     // dwords an element spans
    Emitter::BufferField fields[4] = {};
};

// Data formats 0-15 (only the low four bits count).
const BufferFormatLayout& BufferLayout(u32 dataFormat);
// The value a missing W component and a destination select of 1 give.
u32 BufferFormatOne(u32 numFormat);

} // namespace Gcn
