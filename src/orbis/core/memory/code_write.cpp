#include "orbis/core/memory/code_write.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "host/thread.h"
#include "host/virtual_memory.h"
#include "orbis/core/memory/memory_manager.h"

namespace Core {

namespace {

constexpr u64 kPage = 0x1000;

// Pages one window opened with the host protection they go back to (read 1, write 2, execute 4).
struct OpenRun {
    u64 begin;
    u64 end;
    u32 host;
};

// Windows nest only on the holder's thread, a few deep, each over an instruction or a record.
constexpr u32 kMaxRuns = 64;

// One holder at a time: a window of another thread could give pages back while this one writes.
// The holder's own nested windows (a fault handler inside a writer) pass.
std::mutex g_mutex;
std::atomic<s32> g_owner{0};
u32 g_depth = 0;
OpenRun g_runs[kMaxRuns];
u32 g_run_count = 0;

void Lock() {
    const s32 self = Host::CurrentThreadId();
    if (g_owner.load(std::memory_order_relaxed) == self) {
        ++g_depth;
        return;
    }
    g_mutex.lock();
    g_owner.store(self, std::memory_order_relaxed);
    g_depth = 1;
}

void Unlock() {
    if (--g_depth == 0) {
        g_owner.store(0, std::memory_order_relaxed);
        g_mutex.unlock();
    }
}

unsigned Access(u32 host) {
    return ((host & 1) ? Host::kAccessRead : 0) | ((host & 2) ? Host::kAccessWrite : 0) |
           ((host & 4) ? Host::kAccessExecute : 0);
}

bool Opened(u64 page) {
    for (u32 i = 0; i < g_run_count; ++i) {
        if (page >= g_runs[i].begin && page < g_runs[i].end) {
            return true;
        }
    }
    return false;
}

bool HostUnmapped(VMAType type) {
    return type == VMAType::Free || type == VMAType::Reserved || type == VMAType::PoolReserved;
}

} // namespace

CodeWriteWindow::CodeWriteWindow(u64 address, u64 size) {
    Lock();
    first_run_ = g_run_count;
    MemoryManager* memory = MemoryManager::Instance();
    if (memory == nullptr || size == 0) {
        return;
    }
    if (address > ~u64{0} - size) {
        open_ = false;
        return;
    }
    const u64 end = address + size;
    u64 page = address & ~(kPage - 1);
    VAddr area_end = 0;
    VMAType type = VMAType::Free;
    u32 host = 0;
    while (page < end) {
        if (page >= area_end) {
            VAddr area_start = 0;
            if (!memory->LookupArea(page, &area_start, &area_end, &type, &host)) {
                // Not guest memory: the caller's own, left as it is.
                break;
            }
        }
        if (HostUnmapped(type)) {
            open_ = false;
            break;
        }
        if ((host & 2) != 0 || Opened(page)) {
            page += kPage;
            continue;
        }
        OpenRun* last = g_run_count > first_run_ ? &g_runs[g_run_count - 1] : nullptr;
        if (last != nullptr && last->end == page && last->host == host) {
            last->end += kPage;
        } else if (g_run_count == kMaxRuns) {
            open_ = false;
            break;
        } else {
            g_runs[g_run_count++] = {page, page + kPage, host};
        }
        page += kPage;
    }
    for (u32 i = first_run_; i < g_run_count; ++i) {
        const OpenRun& run = g_runs[i];
        if (Host::ProtectRange(run.begin, run.end - run.begin, Access(run.host | 2)) != 0) {
            // The runs before this one are open and go back in the destructor.
            g_run_count = i;
            open_ = false;
            break;
        }
    }
    if (!open_) {
        // Nothing is written through a window that is not open whole.
        for (u32 i = g_run_count; i > first_run_; --i) {
            const OpenRun& run = g_runs[i - 1];
            Host::ProtectRange(run.begin, run.end - run.begin, Access(run.host));
        }
        g_run_count = first_run_;
    }
}

CodeWriteWindow::~CodeWriteWindow() {
    for (u32 i = g_run_count; i > first_run_; --i) {
        const OpenRun& run = g_runs[i - 1];
        Host::ProtectRange(run.begin, run.end - run.begin, Access(run.host));
    }
    g_run_count = first_run_;
    Unlock();
}

bool WriteGuestCode(u64 address, const void* bytes, u64 size) {
    if (size == 0) {
        return true;
    }
    MemoryManager* memory = MemoryManager::Instance();
    // The backing view takes the write whatever the guest mapping's protection; memory without
    // one (a system library's code) is opened for the copy.
    if (memory != nullptr && memory->IsValidRange(address, size) && memory->TryWriteBacking(address, bytes, size)) {
        return true;
    }
    CodeWriteWindow window(address, size);
    if (!window.IsOpen()) {
        return false;
    }
    std::memcpy(reinterpret_cast<void*>(address), bytes, size);
    return true;
}

} // namespace Core
