#pragma once
// Reaching the game's own variables and objects: every address is the executable's load base plus
// an rva, or a game object plus a byte offset.
#include <cstring>

#include "game/patches/trampoline.h"
#include "orbis/common/types.h"

namespace Zeph::Patches {

template <typename T>
T* GameAt(u64 rva) {
    return reinterpret_cast<T*>(GameBase + rva);
}

// A field of a game object, read and written by value so that unaligned fields are fine.
template <typename T>
T Field(u64 object, u64 offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(object + offset), sizeof(T));
    return value;
}
template <typename T>
void SetField(u64 object, u64 offset, T value) {
    std::memcpy(reinterpret_cast<void*>(object + offset), &value, sizeof(T));
}

// The hook's return address in the game's numbering: which of the game's calls entered it.
#define ZEPH_CALLER_RVA() (reinterpret_cast<u64>(__builtin_return_address(0)) - ::Zeph::Patches::GameBase)

} // namespace Zeph::Patches

namespace Zeph::Patches {

// The game's handle table: 24-byte entries from the pointer at rva 0x44c098; a handle is valid
// when its low three bits are clear and its entry holds it. The handle's object, or 0.
constexpr u64 kHandleTable = 0x44c098;
inline u64 LookupGameHandle(u32 handle) {
    const u64 table = *GameAt<u64>(kHandleTable);
    if ((handle & 7) != 0 || table == 0) {
        return 0;
    }
    const u64 entry = table + 24 * u64{handle >> 23};
    return Field<u32>(entry, 8) == handle ? Field<u64>(entry, 24) : 0;
}

// The object of handle 0 (null without a table).
inline u64 HandleZeroObject() {
    const u64 table = *GameAt<u64>(kHandleTable);
    return table == 0 ? 0 : Field<u64>(table, 24);
}

} // namespace Zeph::Patches
