/*
 * Holds the service table and both script copies for the whole menu; SetMenuServices replaces the
 * entire table, including entries left null.
 */
#include "app/game_menu/menu_state.h"

namespace Zeph::GameMenu {

namespace {
MenuServices g_services;
} // namespace

void SetMenuServices(const MenuServices& services) { g_services = services; }
const MenuServices& Services() { return g_services; }

TitleCopy& Title() {
    static TitleCopy title;
    return title;
}

OptionsCopy& Options() {
    static OptionsCopy options;
    return options;
}

} // namespace Zeph::GameMenu
