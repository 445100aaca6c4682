// Reading guest programs: header, footer, the fetch-shader call and the fetch shader.
#include "gpu/vulkan/stages/program.h"

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/input.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace Gpu {

namespace {
// Reads guest shader programs through the submission's read callback and decides whether a pixel
// program can blend for itself. ReadProgram and ReadFetchShader hand back pointers into the memory
// the callback returned, not copies, and a refused read leaves their result empty. The blend
// question needs a full analysis, so IsInterlockBlendShader keeps each answer in a process-wide
// map shared by the threads.
constexpr u64 kFooterBytes = 24;

// A range that wraps past the top of the address space is refused before the callback sees it:
// address 0xFFFFFFFFFFFFFFFC with length 8 sums to 4.
const u8* Read(const CpuRead& read, u64 address, u64 length) {
    if (read.read == nullptr || address + length < address) {
        return nullptr;
    }
    return static_cast<const u8*>(read(reinterpret_cast<const void*>(address), length));
}
} // namespace

ProgramCode ReadProgram(const CpuRead& read, u64 address, bool vertex) {
    ProgramCode out;
    const u8* head = Read(read, address, 8);
    if (head == nullptr) {
        return out;
    }
    u32 words[2];
    std::memcpy(words, head, 8);
    if (words[0] != kProgramHeader) {
        return out;
    }
    // The second header word counts 8-byte units after the header: 3 gives 32 bytes, so 8 dwords.
    // Widening to u64 first keeps a large count from overflowing.
    const u64 bytes = u64{words[1]} * 8 + 8;
    const u8* code = Read(read, address, bytes);
    if (code == nullptr) {
        return out;
    }
    out.code = reinterpret_cast<const u32*>(code);
    out.dwords = bytes / 4;
    out.codeHash = Zeph::PieceHash::Hash64(code, bytes);
    // The footer is optional: without it the program stays valid and footerHash stays 0.
    if (const u8* footer = Read(read, address + bytes, kFooterBytes);
        footer != nullptr && FooterSignatureAt(footer)) {
        std::memcpy(&out.footerHash, footer + 16, 8);
    }
    if (vertex) {
        out.fetchRegister = FindFetchRegister({out.code, out.dwords});
    }
    return out;
}

std::span<const u32> ReadFetchShader(const CpuRead& read, u64 address) {
    // Searching word by word never asks for memory beyond the terminator, so a shader that ends
    // right before unreadable memory is still found.
    for (u32 i = 0; i < kFetchSearchDwords; ++i) {
        const u8* word = Read(read, address + 4ull * i, 4);
        if (word == nullptr) {
            return {};
        }
        u32 w;
        std::memcpy(&w, word, 4);
        // The mask drops the register fields, so 0xBE802002 matches as well.
        if ((w & 0xFF80FF00) == 0xBE802000) { // s_setpc_b64
            // The span needs one block holding every word, while each earlier read covered just 4
            // bytes.
            const u8* all = Read(read, address, 4ull * (i + 1));
            return all == nullptr ? std::span<const u32>{}
                                  : std::span<const u32>{reinterpret_cast<const u32*>(all), i + 1};
        }
    }
    return {};
}

namespace {

bool InterlockBlendable(std::span<const u32> code, u32 rsrc2, u32 input) {
    Gcn::Input in;
    in.stage = static_cast<u8>(Gcn::Stage::Pixel);
    in.code = code;
    in.pgmRsrc2 = rsrc2;
    const Gcn::Analysis a = Gcn::Analyze(in);
    // The null test must come before the tests that use a.program.
    if (!a.error.empty() || a.program == nullptr || a.typedBufferStores != 0 || a.program->writesExec ||
        !a.program->branchTargets.empty()) {
        return false;
    }
    for (const Gcn::ResourceRecord& r : a.resources) {
        if (r.kind == static_cast<u8>(Gcn::ResourceKind::StorageImage)) {
            return false;
        }
    }
    // The first VGPR after the perspective barycentrics (two for each of the centre, sample and
    // centroid sets the input word enables, three for the pull model).
    const u32 linearFirst = 2 * ((input & 1) + (input >> 1 & 1) + (input >> 2 & 1)) + ((input & 8) != 0 ? 3 : 0);
    const std::vector<Gcn::Instruction>& instructions = a.program->instructions;
    u32 exports = 0;
    for (size_t i = 0; i < instructions.size(); ++i) {
        const Gcn::Instruction& inst = instructions[i];
        switch (static_cast<Gcn::Encoding>(inst.encoding)) {
        case Gcn::Encoding::DS:
        case Gcn::Encoding::MUBUF:
        case Gcn::Encoding::MTBUF:
            return false;
        case Gcn::Encoding::EXP:
            if ((inst.word0 >> 4 & 0x3F) >= 16) {
                return false;
            }
            ++exports;
            break;
        case Gcn::Encoding::VINTRP: {
            // With input 0x13, linearFirst is 4, so interpolating from v0, v1, v4 or v5 refuses
            // the program. Op 2 is v_interp_mov, which takes no barycentric.
            const u32 op = inst.word0 >> 16 & 3;
            const u32 barycentric = inst.word0 & 0xFF;
            // Per-sample barycentrics would make the blend per sample, which the epilogue is not.
            if (op != 2 && (((input & 1) != 0 && barycentric < 2) ||
                            ((input & 0x10) != 0 && barycentric >= linearFirst && barycentric < linearFirst + 2))) {
                return false;
            }
            break;
        }
        default:
            break;
        }
        if (Gcn::IsEnd(inst) && i + 1 != instructions.size()) {
            return false;
        }
    }
    return exports == 1;
}

} // namespace

bool IsInterlockBlendShader(std::span<const u32> code, u64 hash, u32 rsrc2, u32 input) {
    static std::mutex mutex;
    static std::map<std::tuple<u64, u32, u32>, bool> answers;
    const std::tuple<u64, u32, u32> key{hash, rsrc2, input};
    {
        // The lock is not held during the analysis. Two threads may then analyse the same key, and
        // emplace keeps the first answer.
        std::lock_guard lock(mutex);
        if (const auto it = answers.find(key); it != answers.end()) {
            return it->second;
        }
    }
    const bool answer = InterlockBlendable(code, rsrc2, input);
    std::lock_guard lock(mutex);
    answers.emplace(key, answer);
    return answer;
}

} // namespace Gpu
