#pragma once
// The update archive's reader: a ZIP held in memory, read with every offset and length checked
// against its size, stored and deflated files only, each file's CRC-32 checked.
#include <span>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::Update {

// The most the files of one archive may unpack to together.
inline constexpr u64 kMaxUnpackedTotal = 268'435'456;

struct ArchiveFile {
    std::string name; // as stored, with every '\' turned into '/'
    std::vector<u8> data;
};

// The archive's files in central-directory order, folders left out. Throws through
// ThrowRuntimeError: "The update ZIP is damaged." (optionally with ": " and the file's name) or
// "Unsupported file in the update ZIP: " and the name.
std::vector<ArchiveFile> ReadArchive(std::span<const u8> bytes);

} // namespace Zeph::Update
