/*
 * Serves aligned spans for generated code by moving one offset through the current chunk, under a
 * mutex that also covers the making of a new chunk.
 */
#include "host/code_arena.h"

#include <cerrno>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include "host/error.h"

namespace Host {

CodeSpan CodeArena::Allocate(std::size_t size) {
    // Rounding up to a multiple of 16 keeps used_ one too, so a span starts aligned: 20 becomes 35
    // & ~15 = 32.
    size = (size + 15) & ~std::size_t{15};
    std::lock_guard lock(mutex_);
    // Capacity starts at 0, so the first non-empty request makes a chunk; what is left of an old
    // chunk is not used again.
    if (used_ + size > capacity_) {
        const long page = ::sysconf(_SC_PAGESIZE);
        std::size_t bytes = size > chunk_size_ ? size : chunk_size_;
        bytes = (bytes + static_cast<std::size_t>(page) - 1) & ~(static_cast<std::size_t>(page) - 1);
        const int fd = ::memfd_create("zeph-code", MFD_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error(FailureText("memfd_create", errno));
        }
        if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            const int e = errno;
            ::close(fd);
            throw std::runtime_error(FailureText("ftruncate", e));
        }
        void* w = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* x = w == MAP_FAILED ? MAP_FAILED : ::mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        const int e = errno;
        ::close(fd);
        if (w == MAP_FAILED || x == MAP_FAILED) {
            if (w != MAP_FAILED) {
                ::munmap(w, bytes);
            }
            throw std::runtime_error(FailureText("mmap", e));
        }
        // Set only after both mappings succeeded, so a throw leaves the previous chunk in use.
        current_ = {static_cast<unsigned char*>(w), static_cast<unsigned char*>(x)};
        used_ = 0;
        capacity_ = bytes;
    }
    CodeSpan span{current_.write + used_, current_.exec + used_};
    used_ += size;
    return span;
}

} // namespace Host
