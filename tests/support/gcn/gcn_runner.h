#pragma once
// Runs one GCN compute program on the machine's Vulkan device: the words are analysed and
// translated with the runtime's entry, the module is checked by the SPIR-V validator, and one
// host-visible buffer with a device address stands for guest memory (guest address = offset in
// the buffer), bound as the translated code expects it (set 1: binding 0 the uniform dwords,
// binding 2 the buffer's device address; the user registers as push constants).
#include <string>
#include <vector>

#include <spirv/unified1/spirv.hpp>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/emit_spirv.h"
#include "gpu/gcn/input.h"
#include "orbis/common/types.h"

namespace TestSupport {

struct GcnBuffer {
    u64 address = 0;
    std::vector<u8> bytes;
};

struct GcnProgram {
    std::vector<u32> code;
    // COMPUTE_PGM_RSRC1/2. A user-register count of 0 in RSRC2 bits 5:1 is replaced by the
    // number of `userSgprs`.
    u32 pgmRsrc1 = 0;
    u32 pgmRsrc2 = 0;
    u32 numThreads[3] = {1, 1, 1};
    u32 groups[3] = {1, 1, 1};
    std::vector<u32> userSgprs; // s0.. at launch, at most 16
    // The stage's uniform dwords, for loads the analysis placed there. When empty, the harness
    // copies the analysis's constant windows from the guest buffers as the draw path does.
    std::vector<u32> uniform;
    std::vector<GcnBuffer> buffers;
    // The slot list handed to the translation, as the draw path fills it from the descriptors
    // (image and sampler entries first, then one per typed buffer).
    std::vector<Gcn::SlotSpec> slots;
};

struct GcnRun {
    // The analysis or translation text; or what failed on the device ("device: ...").
    std::string error;
    bool translated = false;
    bool dispatched = false;
    Gcn::Words spirv;
    std::vector<GcnBuffer> buffers; // the guest buffers read back after the dispatch
};

// The uniform dwords the draw path copies for the analysis's constant windows, from the
// program's user registers and guest buffers.
std::vector<u32> CopyConstantWindows(const GcnProgram& program, const Gcn::Analysis& analysis);

// Whether a device is there to run on; `why` says what is missing.
bool GcnDeviceAvailable(std::string* why);

GcnRun RunGcnProgram(const GcnProgram& program);

// The validator's first message for a Vulkan 1.3 module, or "".
std::string ValidateSpirv(const Gcn::Words& words);

// Little-endian bytes of dwords and back, for building and reading buffers.
std::vector<u8> DwordBytes(const std::vector<u32>& dwords);
u32 DwordAt(const GcnBuffer& buffer, u64 byteOffset);

} // namespace TestSupport
