#pragma once
// What the program analysis finds out about one GCN program, and the register definition sets
// that all analysis passes share.
#include <memory>
#include <string>
#include <vector>

#include "gpu/gcn/instruction.h"

namespace Gpu {

// Where a dword comes from: user-data register `root` itself (depth 0), or the dword at
// offsets[depth - 1] in the memory that the pointer named by the shorter path points to.
struct DescriptorPath {
    u8 root = 255; // 255: no known source
    u8 depth = 0;  // 0-3
    u32 offsets[3] = {};

    friend bool operator==(const DescriptorPath&, const DescriptorPath&) = default;
};

// The k-th following dword of a path (k >= 1).
inline DescriptorPath NextDword(DescriptorPath p, u32 k) {
    if (p.depth == 0) {
        p.root = static_cast<u8>(p.root + k);
    } else {
        p.offsets[p.depth - 1] += 4 * k;
    }
    return p;
}

} // namespace Gpu

namespace Gcn {

enum class ResourceKind : u8 {
    SampledImage = 0, // only read
    StorageImage = 1, // stored to or atomically updated
    Sampler = 2,
};

struct ResourceRecord {
    u8 kind = 0; // ResourceKind
    Gpu::DescriptorPath path;
    u64 samplers = 0; // bit j: sampler record j (j <= 63) is used with this image
};

struct PointerRead {
    Gpu::DescriptorPath path; // the pointer's low dword
    u32 begin = 0;
    u32 end = 0;
};

struct ConstantRange {
    Gpu::DescriptorPath path;
    u32 begin = 0;
    u32 end = 0;
    u8 viaBufferDescriptor = 0;
};

struct PowSite {
    u32 mulKey = 0; // 2 * pc of the multiply, + 1 when its log operand is src1
    u32 expPc = 0;
};

struct Analysis {
    std::vector<ResourceRecord> resources;
    std::vector<Gpu::DescriptorPath> bufferDescriptors;
    // The V#s of format loads and of every store and atomic, in order of first use.
    std::vector<Gpu::DescriptorPath> typedBuffers;
    std::vector<PointerRead> pointerReads;
    std::vector<u32> untrackedLoads;
    u64 typedBufferStores = 0; // bit i: typedBuffers[i] is stored into
    std::vector<ConstantRange> constantRanges;
    u32 constantDwords = 0;
    u64 interpolants = 0;
    s32 depthResolveSlot = -1;
    std::vector<PowSite> powSites;
    std::string error;
    std::shared_ptr<const Program> program; // empty when error is set
};

// The first register an instruction writes and how many consecutive ones (count 0: none).
struct RegisterRange {
    u32 first = 0;
    u32 count = 0;
};

RegisterRange ScalarDefs(const Instruction& inst);
RegisterRange VectorDefs(const Instruction& inst);

// True for compares that also write EXEC.
bool CompareWritesExec(const Instruction& inst);
// Scalar writes of EXEC (the save-EXEC family included) and the compares above.
bool InstructionWritesExec(const Instruction& inst);

struct Input;

// Decodes and analyses one stage's program; every problem ends in `error`, nothing throws.
Analysis Analyze(const Input& input);

// A pixel shader that takes the maximum of fragments 0 and 1 of one multisampled texel and
// exports only that as depth. All three fields are 0xFFFFFFFF / -1 when absent.
struct DepthResolve {
    u32 loadPc = 0xFFFFFFFF;
    u32 maxPc = 0xFFFFFFFF;
    s16 resource = -1;
};
DepthResolve FindDepthResolve(const Program& program);

} // namespace Gcn
