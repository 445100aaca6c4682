/*
 * Finds shader programs in raw file bytes by their footers and hashes them. Threads draw file
 * indices from one counter, map each file and pass it to ScanFile, which compares 16 bytes at a
 * time to pick offsets where a footer could open. TakeCandidate checks each one, finds the start
 * of the code and any fetch shader, and drops repeats within the file. Each file has its own
 * result list, so workers need no lock, and ScanPrograms joins the lists in file order afterwards.
 */
#include "gpu/aot/program_scan.h"

#include <cstring>
#include <emmintrin.h>
#include <unordered_set>

#include "gpu/aot/mapped_file.h"
#include "gpu/aot/worker_group.h"
#include "gpu/gcn/program_words.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace Gpu::Aot {

namespace {

constexpr std::uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;

std::uint32_t Word(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The first instruction of the program whose footer is at `footer`, or `footer` when none is.
std::uint64_t FindStart(const std::uint8_t* bytes, std::uint64_t footer, std::uint64_t length) {
    // The caller has checked that length does not exceed footer, and reach keeps s from passing
    // below offset 0.
    const std::uint64_t nominal = footer - length;
    const std::uint64_t reach = nominal < kStartSearchBytes ? nominal : kStartSearchBytes;
    for (std::uint64_t d = 0; d <= reach; ++d) {
        const std::uint64_t s = nominal - d;
        if (footer - s < 8 || Word(bytes + s) != kProgramHeader) {
            continue;
        }
        // The header's second word must lead exactly to the footer: a header at 0x100 with the
        // value 7 gives 0x100 + 56 + 8 = 0x140.
        if (s + 8 * std::uint64_t{Word(bytes + s + 4)} + 8 == footer) {
            return s;
        }
    }
    return footer;
}

void TakeCandidate(std::span<const std::uint8_t> file, std::uint64_t f, std::uint32_t fileIndex,
                   std::unordered_set<std::uint64_t>& seen, std::vector<Program>& out) {
    const std::uint8_t* bytes = file.data();
    if (!FooterAt(bytes + f)) {
        return;
    }
    // Bits 2 to 5 hold the stage type and the bits from 8 up the code length; the 0x300 test
    // demands a length divisible by four. 0x12004 gives type 1 and length 0x120.
    const std::uint32_t w = Word(bytes + f + 8);
    const std::uint64_t length = w >> 8;
    const std::uint32_t type = (w >> 2) & 0xF;
    if (length == 0 || (w & 0x300) != 0 || f < length || !KeptStageType(type)) {
        return;
    }
    const std::uint64_t start = FindStart(bytes, f, length);
    if (start == f) {
        return;
    }
    Program p;
    p.codeHash = Zeph::PieceHash::Hash64(bytes + start, f - start);
    p.codeOffset = start;
    p.codeSize = f - start;
    if (type == 1) {
        const std::uint64_t fetch = f + kFooterBytes;
        for (std::uint64_t j = 0; j < kFetchSearchDwords && fetch + 4 * j + 4 <= file.size(); ++j) {
            // The mask ignores both register fields, so 0xBE802006 matches too. A match at j = 5
            // makes the fetch shader 24 bytes long; without a match the program is kept with no
            // fetch shader.
            if ((Word(bytes + fetch + 4 * j) & 0xFF80FF00) == 0xBE802000) { // s_setpc_b64
                p.fetchOffset = fetch;
                p.fetchSize = static_cast<std::uint32_t>(4 * (j + 1));
                p.fetchHash = Zeph::PieceHash::Hash64(bytes + fetch, p.fetchSize);
                break;
            }
        }
    }
    // Both hashes count, so the same code followed by different fetch shaders yields separate
    // programs.
    if (!seen.insert(p.codeHash * kGoldenRatio ^ p.fetchHash).second) {
        return;
    }
    p.fileIndex = fileIndex;
    p.type = static_cast<std::uint8_t>(type);
    out.push_back(p);
}

} // namespace

void ScanFile(std::span<const std::uint8_t> file, std::uint32_t fileIndex, std::vector<Program>& out) {
    // A smaller file would make the unsigned subtraction for last wrap around.
    if (file.size() < kFooterBytes) {
        return;
    }
    std::unordered_set<std::uint64_t> seen;
    const std::uint8_t* bytes = file.data();
    // Candidates open with the first byte of either spelling of the footer name.
    const std::uint64_t last = file.size() - kFooterBytes; // the last offset a footer fits at
    const __m128i first = _mm_set1_epi8(static_cast<char>(kFooterSignature[0]));
    const __m128i second = _mm_set1_epi8(static_cast<char>(kFooterWord[0]));
    std::uint64_t at = 0;
    // A block is taken only when a footer still fits at all 16 offsets. A 60-byte file has last =
    // 32: the blocks cover 0 to 31 and the loop below takes 32.
    for (; at + 16 <= last + 1; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        auto mask = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, first), _mm_cmpeq_epi8(chunk, second))));
        // Goes from the lowest set bit up, so candidates come in file order and the first of equal
        // programs is kept.
        while (mask != 0) {
            TakeCandidate(file, at + static_cast<std::uint64_t>(__builtin_ctz(mask)), fileIndex, seen, out);
            mask &= mask - 1;
        }
    }
    for (; at <= last; ++at) {
        if (bytes[at] == kFooterSignature[0] || bytes[at] == kFooterWord[0]) {
            TakeCandidate(file, at, fileIndex, seen, out);
        }
    }
}

void ProgramScanWorker(ScanWork work) {
    for (;;) {
        const std::uint64_t i = work.next->fetch_add(1);
        if (i >= work.files->size()) {
            return;
        }
        ReadOnlyMapping mapping;
        if (!MapFileReadOnly(mapping, *work.base / (*work.files)[i], true)) {
            work.ok->exchange(false);
        } else {
            try {
                ScanFile({mapping.data(), static_cast<std::size_t>(mapping.size())}, static_cast<std::uint32_t>(i),
                         (*work.results)[i]);
            } catch (const std::exception&) {
                // Memory ran out: the programs found so far stay, the catalog is not stored.
                work.ok->exchange(false);
            }
        }
        // Also runs for a file that failed, so the number of calls still reaches the number of
        // files.
        if (work.done) {
            work.done();
        }
        mapping.Close();
    }
}

void ReadFilesInParallel(std::thread& thread, const ScanWork& work) {
    thread = std::thread(ProgramScanWorker, work);
}

ScanResult ScanPrograms(const std::filesystem::path& base, const std::vector<std::filesystem::path>& files,
                        std::uint32_t workers, const std::function<void()>& done) {
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::vector<Program>> lists(files.size());
    const ScanWork work{.next = &next, .files = &files, .base = &base, .results = &lists, .ok = &ok, .done = done};
    RunWorkerGroup(workers, [&](std::thread& thread) { ReadFilesInParallel(thread, work); });
    ScanResult result;
    result.ok = ok.load();
    for (auto& list : lists) {
        result.programs.insert(result.programs.end(), list.begin(), list.end());
    }
    return result;
}

} // namespace Gpu::Aot
