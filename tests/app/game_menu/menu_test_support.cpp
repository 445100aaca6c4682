/*
 * Puts fakes in the menu's routine table, stored there as integer addresses, and notes what they
 * are handed in one shared record. A reset empties that record, so a test sees just the calls made
 * since its last reset.
 */
#include "menu_test_support.h"

namespace MenuTest {

Calls& Seen() {
    static Calls calls;
    return calls;
}

std::uint64_t FakeLoad(std::uint64_t loader, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                       std::uint64_t) {
    Seen().loaded.push_back(reinterpret_cast<FakeLoader*>(loader)->resource->data);
    return 0x77;
}

std::uint64_t FakeMenuCommand(std::uint64_t, std::uint64_t command, std::uint64_t, std::uint64_t, std::uint64_t,
                              std::uint64_t) {
    // Only the low 32 bits are kept, so a sign-extended negative command is recorded as the same
    // negative number.
    Seen().commands.push_back(static_cast<std::int32_t>(command));
    return 0x55;
}

void ResetMenu(const Zeph::GameMenu::MenuServices& services) {
    Zeph::GameMenu::ResetMenuForTest();
    Seen() = Calls();
    Zeph::GameMenu::SetMenuServices(services);
    Zeph::GameMenu::Routines().script_load = reinterpret_cast<std::uint64_t>(&FakeLoad);
    Zeph::GameMenu::Routines().menu_command = reinterpret_cast<std::uint64_t>(&FakeMenuCommand);
}

} // namespace MenuTest
