#pragma once
// A guest shader program as the stage preparation reads it: the header and length, the footer's
// hash, the fetch-shader call of a vertex program and the fetch shader itself. Every read goes
// through the submission's read callback, so a program in memory the guest cannot read is
// refused instead of touched.
#include <span>

#include "gpu/gcn/program_words.h"
#include "gpu/gpu_thread/frame_backend.h"
#include "orbis/common/types.h"

namespace Gpu {

struct ProgramCode {
    const u32* code = nullptr; // null: unreadable or no program header
    u64 dwords = 0;
    u64 codeHash = 0;   // piece hash of the code
    u64 footerHash = 0; // 0 without the footer signature
    s32 fetchRegister = -1; // vertex programs: the user-data register of the fetch-shader call
};

// Reads the program at `address`; a vertex program is also scanned for its fetch-shader call.
ProgramCode ReadProgram(const CpuRead& read, u64 address, bool vertex);
// Whether the pixel program `code` (its piece hash `hash`) can blend colour target 0 itself under
// fragment interlock: straight-line code of one export that reads no buffer or LDS memory and
// stores nowhere, whose interpolation uses only the barycentrics the input word `input` (the low
// byte of SPI_PS_INPUT_ADDR, or of _ENA) places where it looks. The answer is kept per
// {hash, rsrc2, input}.
bool IsInterlockBlendShader(std::span<const u32> code, u64 hash, u32 rsrc2, u32 input);

// The fetch shader at `address`: its words up to and including s_setpc_b64; empty when none is
// found within kFetchSearchDwords words or the memory is unreadable.
std::span<const u32> ReadFetchShader(const CpuRead& read, u64 address);

} // namespace Gpu
