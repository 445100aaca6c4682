#include "orbis/common/fonts/cjk.h"

namespace Zeph::Fonts {

namespace {

#ifdef ZEPH_CJK_FONT
const u8 kNotoSansCjk[] = {
#include "noto_sans_cjk.inc"
};
#endif

} // namespace

std::span<const u8> NotoSansCjk() {
#ifdef ZEPH_CJK_FONT
    return kNotoSansCjk;
#else
    return {};
#endif
}

} // namespace Zeph::Fonts
