#pragma once
// The program scan: every shader program in the game's files, found by the footer behind its
// code without parsing any file format, keyed by the piece hash of its code and fetch shader.
// Workers share the file list through one counter; each file's programs go to its own list.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace Gpu::Aot {

// One program found by the scan, as the index file stores it (56 bytes, little-endian).
struct Program {
    std::uint64_t codeHash = 0;    // piece hash of the bytes from the first instruction to the footer
    std::uint64_t fetchHash = 0;   // piece hash of the fetch shader; 0 without one
    std::uint64_t codeOffset = 0;  // file offset of the first instruction
    std::uint64_t codeSize = 0;    // bytes up to the footer
    std::uint64_t fetchOffset = 0; // footer offset + 28; 0 without a fetch shader
    std::uint32_t fileIndex = 0;   // position in the build's file list
    std::uint32_t fetchSize = 0;   // bytes of the fetch shader with its s_setpc_b64; 0 without one
    std::uint8_t type = 0;         // the footer's stage type: 0 pixel, 1 vertex, 4 compute
    std::uint8_t zero[7] = {};
    bool operator==(const Program&) const = default;
};
static_assert(sizeof(Program) == 56);

inline constexpr std::uint64_t kFooterBytes = 28;
// How far before the place the footer's code length gives the first instruction may lie.
inline constexpr std::uint64_t kStartSearchBytes = 4096;

// Whether `type` is a stage type the scan keeps.
inline bool KeptStageType(std::uint32_t type) { return type == 0 || type == 1 || type == 4; }

// Appends the programs of one file's bytes to `out`, each once per file.
void ScanFile(std::span<const std::uint8_t> bytes, std::uint32_t fileIndex, std::vector<Program>& out);

// What the workers of one scan share. `results` holds one list per file; `done` is called once
// per file, from any worker.
struct ScanWork {
    std::atomic<std::uint64_t>* next = nullptr;
    const std::vector<std::filesystem::path>* files = nullptr; // relative to `base`
    const std::filesystem::path* base = nullptr;
    std::vector<std::vector<Program>>* results = nullptr;
    std::atomic<bool>* ok = nullptr; // cleared when a file cannot be mapped or scanned
    std::function<void()> done;
};

// The body of one worker: takes files until the list is used up.
void ProgramScanWorker(ScanWork work);
// Starts one thread running ProgramScanWorker with a copy of `work`; throws std::system_error
// when the thread cannot be made.
void ReadFilesInParallel(std::thread& thread, const ScanWork& work);

struct ScanResult {
    std::vector<Program> programs; // in file order, then order within each file
    bool ok = true;                // every file was mapped and scanned
};

// Scans the files on `workers` threads (0 starts none) and joins them.
ScanResult ScanPrograms(const std::filesystem::path& base, const std::vector<std::filesystem::path>& files,
                        std::uint32_t workers, const std::function<void()>& done);

} // namespace Gpu::Aot
