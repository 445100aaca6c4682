#pragma once
// Small assembled programs the build's reader tests plant in game files, assembled once.
#include <vector>

#include "orbis/common/types.h"
#include "support/shader_image.h"

namespace AotTest {

struct Assembled {
    std::vector<u32> pixel;   // with the program header word, ends with s_endpgm
    std::vector<u32> vertex;  // calls its fetch shader behind a literal and a 64-bit export
    std::vector<u32> fetch;   // loads one input and returns with s_setpc_b64
    std::vector<u32> compute;
};

// The words of GCN assembly; fails the calling test (and gives none) when it does not assemble.
std::vector<u32> AssembleOrFail(const char* source);

// Fails the calling test when llvm-mc-14 cannot assemble them.
const Assembled& Programs();

// A linked program of `stage` (0 pixel, 1 vertex, 4 compute) around the assembled body of that
// stage, told apart by its hash, with one usage slot.
TestSupport::LinkedProgramSpec Linked(u32 stage, u64 hash);

} // namespace AotTest
