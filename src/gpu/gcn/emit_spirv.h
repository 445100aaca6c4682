#pragma once
// The one entry of the GCN translation, for callers that need nothing else of it.
#include <span>
#include <string>
#include <vector>

#include "orbis/common/types.h"

namespace Gcn {

struct Analysis;
struct Input;
struct SlotSpec;

using Words = std::vector<u32>;

// An analysed program and its stage's input and slots in, a SPIR-V 1.6 module for Vulkan 1.3 and
// the vertex shader's parameter-export mask out. `performance` runs the optimiser's full
// performance set instead of the few cheap passes. The stage compiles and the ahead-of-time build
// both take the cheap passes: the full set costs more than a whole run-time compile and the
// driver's binaries come out the same size, so today only the translation's tests ask for it.
// False with `error` set when the analysis failed or the program cannot be translated.
bool EmitSpirv(const Analysis& analysis, const Input& input, std::span<const SlotSpec> slots, Words& words,
               u64& exportMask, std::string& error, bool performance);

// Nanoseconds the calling thread has spent in the optimiser of EmitSpirv so far.
u64 ThreadOptimiserNs();

} // namespace Gcn
