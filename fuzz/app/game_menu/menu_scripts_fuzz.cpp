// Whatever script the game loads, the detour lends the game either its own block or a whole grown
// copy, reads nothing outside the block the size field describes, and gives the game's resource
// its own data back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/game_menu/game_menu.h"
#include "app/game_menu/menu_state.h"
#include "app/game_menu/script_writer.h"
#include "app/game_menu/menu_fixtures.h"

namespace {

using namespace Zeph::GameMenu;

struct Resource {
    const std::uint8_t* data;
};
struct Loader {
    Resource* resource;
    std::uint32_t status;
};

const std::uint8_t* g_own = nullptr;

std::uint64_t GameLoad(std::uint64_t loader, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                       std::uint64_t) {
    const std::uint8_t* lent = reinterpret_cast<Loader*>(loader)->resource->data;
    const bool own = lent == g_own;
    const bool copy = (!Title().copy.Empty() && lent == Title().copy.Data()) ||
                      (!Options().copy.Empty() && lent == Options().copy.Data());
    if (!own && !copy) {
        std::abort();
    }
    if (copy && ScriptLength(ScriptSize(lent)) != (lent == Title().copy.Data() ? Title().copy.Size() : Options().copy.Size())) {
        std::abort(); // a copy whose size field does not cover it
    }
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    ResetMenuForTest();
    Routines().script_load = reinterpret_cast<std::uint64_t>(&GameLoad);
    MenuTest::Bytes block;
    const std::uint8_t kind = data[0] % 3;
    ++data;
    --size;
    if (kind == 2) {
        // A block of its own: as long as its size field says, as the game's loader hands it over.
        block.assign(data, data + size);
        if (block.size() >= 12) {
            const std::uint64_t length = ScriptLength(ScriptSize(block.data()));
            if (length > (1u << 20)) {
                return 0;
            }
            block.resize(std::max<std::uint64_t>(length, 12), 0);
        }
        block.resize(std::max<std::size_t>(block.size(), 12), 0);
    } else {
        // A fixture with bytes changed: (u24 position, value) triples.
        block = kind == 0 ? MenuTest::TitleScript() : MenuTest::OptionsScript();
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
            const std::uint32_t at = (data[i] | data[i + 1] << 8 | data[i + 2] << 16) % block.size();
            block[at] = data[i + 3];
        }
        // The detour trusts the size field for the length; keep the block that long.
        const std::uint64_t length = ScriptLength(ScriptSize(block.data()));
        if (length > (1u << 20)) {
            return 0;
        }
        block.resize(std::max<std::uint64_t>(length, block.size()), 0);
    }
    g_own = block.data();
    Resource resource{block.data()};
    Loader loader{&resource, 0};
    for (int i = 0; i < 2; ++i) {
        OnScriptLoaded(reinterpret_cast<std::uint64_t>(&loader), 0, 0, 0, 0, 0);
        if (resource.data != block.data()) {
            std::abort();
        }
    }
    return 0;
}
