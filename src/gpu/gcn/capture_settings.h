#pragma once
// The limits of the export instrumentation, from ZEPH_BOOM_PARAM and ZEPH_BOOM_CLIP; both are
// read once per process and only at a debug level above 0.
#include "orbis/common/types.h"

namespace Gcn {

// The largest parameter magnitude that passes (default 512, 1-8191) and the clip factor of
// positions (default 8, 1-255).
u32 BoomParam();
u32 BoomClip();

// Pure forms: the setting's text (nullptr when unset) parsed as an unsigned 32-bit number, 0 made
// 1 and values at or above `limit` made `limit`; at debug level 0 the fallback whatever is set.
u32 ParseCaptureSetting(const char* text, u32 fallback, u32 limit);
u32 CaptureSettingAt(u32 debugLevel, const char* text, u32 fallback, u32 limit);

} // namespace Gcn
