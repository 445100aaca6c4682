#include "orbis/common/fonts/cinzel.h"

namespace Zeph::Fonts {

namespace {

#ifdef ZEPH_CINZEL_FONT
const u8 kCinzelBold[] = {
#include "cinzel_bold.inc"
};
#endif

#ifdef ZEPH_CINZEL_DECORATIVE_FONT
const u8 kCinzelDecorativeBold[] = {
#include "cinzel_decorative_bold.inc"
};
#endif

} // namespace

std::span<const u8> CinzelBold() {
#ifdef ZEPH_CINZEL_FONT
    return kCinzelBold;
#else
    return {};
#endif
}

std::span<const u8> CinzelDecorativeBold() {
#ifdef ZEPH_CINZEL_DECORATIVE_FONT
    return kCinzelDecorativeBold;
#else
    return {};
#endif
}

} // namespace Zeph::Fonts
