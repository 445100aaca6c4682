// Decoding and analysing arbitrary words ends with a result or an error text, and the result's
// indices all point inside its own records.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/input.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    // Byte 0: stage, the storage-separation flag and whether the code and the fetch shader get
    // their closing s_endpgm / s_setpc_b64 (so that most inputs reach the analysis); byte 1:
    // user-data registers; byte 2: the share of the words that form the fetch shader; the rest:
    // the words.
    Gcn::Input input;
    input.stage = static_cast<u8>(data[0] % 3);
    input.separateStorage = static_cast<u8>((data[0] >> 2) & 1);
    input.pgmRsrc2 = u32{data[1]} << 1;
    std::vector<u32> words((size - 3) / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), data + 3, words.size() * 4);
    }
    const std::size_t split = words.size() * data[2] / 256;
    std::vector<u32> code(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(words.size() - split));
    std::vector<u32> fetch(words.end() - static_cast<std::ptrdiff_t>(split), words.end());
    if (data[0] & 8) {
        code.push_back(0xBF810000); // s_endpgm
    }
    if (data[0] & 16) {
        fetch.push_back(0xBE802000); // s_setpc_b64 s[0:1]
    }
    input.code = code;
    input.fetchCode = fetch;

    const Gcn::Analysis a = Gcn::Analyze(input);
    Check(a.error.empty() == (a.program != nullptr));
    for (const Gcn::PointerRead& r : a.pointerReads) {
        Check(r.begin < r.end);
    }
    std::vector<u32> loads = a.untrackedLoads;
    std::sort(loads.begin(), loads.end());
    Check(std::adjacent_find(loads.begin(), loads.end()) == loads.end());
    if (!a.program) {
        return 0;
    }
    Check(a.program->userSgprCount == data[1] % 32);
    for (const Gcn::Instruction& inst : a.program->instructions) {
        const bool fromFetch = inst.pc >= Gcn::kFetchPcBase;
        const std::vector<u32>& source = fromFetch ? fetch : code;
        const u32 index = fromFetch ? inst.pc - Gcn::kFetchPcBase : inst.pc;
        Check(index < source.size() && source[index] == inst.word0);
        const auto e = static_cast<Gcn::Encoding>(inst.encoding);
        if (e == Gcn::Encoding::MIMG) {
            Check(inst.resource >= 0 && static_cast<std::size_t>(inst.resource) < a.resources.size());
            Check(inst.sampler < 0 || static_cast<std::size_t>(inst.sampler) < a.resources.size());
        } else if ((e == Gcn::Encoding::MUBUF || e == Gcn::Encoding::MTBUF) && inst.resource >= 0) {
            Check(static_cast<std::size_t>(inst.resource) < a.typedBuffers.size());
        } else if (e == Gcn::Encoding::SMRD && inst.resource >= 0) {
            Check(static_cast<u32>(inst.resource) < a.constantDwords);
        }
        if (Gcn::IsBranch(inst)) {
            Check(a.program->branchTargets.contains(Gcn::BranchTarget(inst)));
        }
    }
    Check(a.constantDwords <= 1024);
    return 0;
}
