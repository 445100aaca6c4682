// Any batch, with chunks naming any buffers, parses or is refused; the jobs of a parsed batch run
// on an MP3 instance and write nowhere but the buffers the batch named. The batch lies in an arena
// at a fixed address with inaccessible pages around it, so an address the fuzzer writes into a
// chunk can name arena bytes, and any access outside the arena faults.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "orbis/internals/ajm/ajm.h"
#include "orbis/internals/ajm/ajm_context.h"
#include "orbis/internals/ajm/guest_range.h"

namespace {

constexpr u64 kArena = 0x10000000;
constexpr u64 kArenaSize = 0x10000;
constexpr u64 kPage = 0x1000;

bool InArena(u64 address, u64 size, bool) {
    return address >= kArena && size <= kArenaSize && address - kArena <= kArenaSize - size;
}

struct Setup {
    Libraries::Ajm::AjmContext* context = nullptr;
    Setup() {
        void* guard = mmap(reinterpret_cast<void*>(kArena - kPage), kArenaSize + 2 * kPage, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (guard != reinterpret_cast<void*>(kArena - kPage) ||
            mprotect(reinterpret_cast<void*>(kArena), kArenaSize, PROT_READ | PROT_WRITE) != 0) {
            std::abort();
        }
        Libraries::Ajm::SetGuestRangeCheck(&InArena);
        // The library's out-parameters must be arena memory too.
        u32* out = reinterpret_cast<u32*>(kArena);
        if (Libraries::Ajm::sceAjmInitialize(0, out) != 0) {
            std::abort();
        }
        const u32 id = *out;
        // The MP3 instance in slot 1 runs every decoding job.
        if (Libraries::Ajm::sceAjmModuleRegister(id, 0, 0) != 0 ||
            Libraries::Ajm::sceAjmInstanceCreate(id, 0, 1, out) != 0) {
            std::abort();
        }
        context = Libraries::Ajm::FindContext(id);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static Setup setup;
    u8* arena = reinterpret_cast<u8*>(kArena);
    std::memset(arena, 0, kArenaSize);
    const std::size_t n = std::min<std::size_t>(size, kArenaSize);
    std::memcpy(arena, data, n);
    // The first word is the batch size; the rest of the input fills the arena from there on.
    u32 batch_size = 0;
    if (n >= 4) {
        std::memcpy(&batch_size, data, 4);
    }
    batch_size %= kArenaSize - 8;
    batch_size &= ~7u;
    Libraries::Ajm::AjmBatch batch;
    if (!Libraries::Ajm::ParseBatch(kArena + 8, batch_size, batch.jobs)) {
        if (!batch.jobs.empty()) {
            std::abort();
        }
        return 0;
    }
    for (Libraries::Ajm::AjmJob& job : batch.jobs) {
        // The instance keeps its stream from input to input; every job starts it afresh so that
        // one input's outcome does not depend on the ones before it.
        job.flags |= Libraries::Ajm::kFlagReset;
        if (job.instance != Libraries::Ajm::kStatisticsInstance) {
            job.instance = 1;
        }
    }
    setup.context->ProcessBatch(batch);
    return 0;
}
