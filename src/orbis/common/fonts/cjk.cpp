/*
 * Compiles the font's bytes in and hands out a static view.
 */
#include "orbis/common/fonts/cjk.h"

namespace Zeph::Fonts {

namespace {

const u8 kNotoSansCjk[] = {
#include "noto_sans_cjk.inc"
};

} // namespace

std::span<const u8> NotoSansCjk() {
    return kNotoSansCjk;
}

} // namespace Zeph::Fonts
