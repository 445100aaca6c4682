#pragma once
// The detours' fakes: a loader context and resource, a script context, and game routines that
// record what they were handed.
#include <cstdint>
#include <vector>

#include "app/game_menu/game_menu.h"
#include "app/game_menu/menu_state.h"
#include "app/game_menu/script_writer.h"

namespace MenuTest {

struct FakeResource {
    const std::uint8_t* data = nullptr;
};
struct FakeLoader {
    FakeResource* resource = nullptr;
    std::uint32_t status = 0;
};
static_assert(offsetof(FakeLoader, status) == Zeph::GameMenu::kLoaderStatus);

struct FakeContext {
    const std::uint8_t* block = nullptr;
    std::uint32_t records[16] = {};
    std::uint32_t depth = 0;
    std::uint32_t state = 0;
};
static_assert(offsetof(FakeContext, records) == Zeph::GameMenu::kContextRecords);
static_assert(offsetof(FakeContext, depth) == Zeph::GameMenu::kContextDepth);
static_assert(offsetof(FakeContext, state) == Zeph::GameMenu::kContextState);

// What the game's routines were handed.
struct Calls {
    std::vector<const std::uint8_t*> loaded; // the block the load routine saw
    std::vector<std::int32_t> commands;      // the commands forwarded to the game
    int refreshes = 0;
    int power_ups = 0;
};
Calls& Seen();

std::uint64_t FakeLoad(std::uint64_t loader, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                       std::uint64_t);
std::uint64_t FakeMenuCommand(std::uint64_t context, std::uint64_t command, std::uint64_t, std::uint64_t,
                              std::uint64_t, std::uint64_t);

// Forgets the menu's copies, hands it the fake routines and `services`.
void ResetMenu(const Zeph::GameMenu::MenuServices& services = {});

} // namespace MenuTest
