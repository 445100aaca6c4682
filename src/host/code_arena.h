#pragma once
// Host memory for generated code that must never move and is never writable and executable
// through the same address: each chunk is one memory file mapped twice, once writable for the
// generator and once executable for the callers.
#include <cstddef>
#include <mutex>
#include <vector>

namespace Host {

struct CodeSpan {
    unsigned char* write; // writable view
    unsigned char* exec;  // executable view of the same bytes
};

class CodeArena {
public:
    explicit CodeArena(std::size_t chunk_size = 64 * 1024) : chunk_size_(chunk_size) {}
    CodeArena(const CodeArena&) = delete;
    CodeArena& operator=(const CodeArena&) = delete;
    // Never unmaps: generated code may be called until the process ends.
    ~CodeArena() = default;

    // `size` bytes aligned to 16, at a stable address. Throws std::runtime_error when the host
    // refuses memory.
    CodeSpan Allocate(std::size_t size);

private:
    std::mutex mutex_;
    std::size_t chunk_size_;
    CodeSpan current_{nullptr, nullptr};
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace Host
