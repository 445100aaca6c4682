/*
 * Describes modules as constant rows of id, name, flag bits and dependency list, and names the
 * bits used in the flags.
 */
#pragma once
#include <cstddef>

#include "orbis/common/types.h"

namespace Libraries::SysModule {

struct SysModuleRow {
    u32 id;
    u32 flags;
    const char* name;
    const u16* dependencies; // null: the row has no list
    u64 dependency_count;
};

constexpr std::size_t kSysModuleRowCount = 310;
extern const SysModuleRow kSysModuleRows[kSysModuleRowCount];

namespace Flags {
// Each constant is a single bit, so one row can combine several: 0x4 and 0x200 together are 0x204.
constexpr u32 GameSupplied = 0x4;
constexpr u32 DebugOnly = 0x8;
constexpr u32 ForNeo = 0x200;
constexpr u32 ForNeoMode = 0x400;
} // namespace Flags

} // namespace Libraries::SysModule
