#pragma once
// Streaming reader of the kernel's map of this process, for the crash paths: fixed buffers, no
// allocation, so it may run while the failing thread holds the allocator's lock.
#include <cstddef>

#include "orbis/common/types.h"

namespace Zeph::Crash {

struct MapLine {
    u64 start;
    u64 end;
    u64 offset;
    char perms[5];
    const char* path; // "" for anonymous mappings; valid during the visit only
    const char* text; // the whole line without its line feed
};

// Calls visit(line, user) for every mapping in address order until it returns true. Returns
// false when the map could not be read.
using MapVisitor = bool (*)(const MapLine& line, void* user);
bool ForEachMapping(MapVisitor visit, void* user);

// Parses one line of the map; false when it is not a mapping line.
bool ParseMapLine(char* line, MapLine* out);

// The host module (a mapped file) that holds `address`: its file name after the last '/' and its
// load base (the start of the mapping at file offset 0 that begins its loaded image, whatever
// other mappings of the file exist). False when the address lies in none.
bool FindHostModule(u64 address, char* name, std::size_t name_size, u64* base);

} // namespace Zeph::Crash
