/*
 * Compiles two tables of font bytes into the program and hands them out as non-owning spans over
 * static storage.
 */
#include "orbis/common/fonts/cinzel.h"

namespace Zeph::Fonts {

namespace {

const u8 kCinzelBold[] = {
#include "cinzel_bold.inc"
};

const u8 kCinzelDecorativeBold[] = {
#include "cinzel_decorative_bold.inc"
};

} // namespace

std::span<const u8> CinzelBold() {
    return kCinzelBold;
}

std::span<const u8> CinzelDecorativeBold() {
    return kCinzelDecorativeBold;
}

} // namespace Zeph::Fonts
