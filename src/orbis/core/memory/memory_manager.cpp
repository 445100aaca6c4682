// The memory manager's instance, its set-up and its lock.
#include "orbis/core/memory/memory_manager.h"

#include <thread>

#include "host/futex.h"
#include "host/virtual_memory.h"
#include "orbis/common/assert.h"
#include "orbis/common/log.h"
#include "orbis/core/memory/memory_internal.h"
#include "orbis/core/memory/memory_observer.h"

namespace Core {

using namespace MemoryInternal;

namespace {

// The lock word has two parts: this top bit marks an exclusive holder and the lower bits count
// shared holders. Read as a signed number, a negative word means exclusively held, which is what
// LockShared tests. With two readers inside it is 2, and an exclusive lock can only be taken when
// it is 0.
constexpr u32 kExclusive = 0x80000000u;

std::mutex g_instance_mutex;
// Never destroyed by static destruction: guest threads may still be running while the process
// exits, and unmapping guest memory under them would turn their last steps into faults.
std::unique_ptr<MemoryManager>& g_instance_owner = *new std::unique_ptr<MemoryManager>();
// Copy of the owner's pointer for lock-free reads. It is stored only under g_instance_mutex, after
// construction has finished.
std::atomic<MemoryManager*> g_instance{nullptr};
MemoryConfig g_config;

} // namespace

// ---- instance ----

MemoryManager* MemoryManager::Instance() {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished manager behind it.
    if (MemoryManager* m = g_instance.load(std::memory_order_acquire)) {
        return m;
    }
    std::scoped_lock lock{g_instance_mutex};
    // Checked again under the mutex, since another thread may have built the manager while this
    // one waited.
    if (!g_instance_owner) {
        g_instance_owner = std::make_unique<MemoryManager>(g_config);
        g_instance.store(g_instance_owner.get(), std::memory_order_release);
    }
    return g_instance_owner.get();
}

void MemoryManager::SetConfig(const MemoryConfig& config) {
    std::scoped_lock lock{g_instance_mutex};
    // Read only when Instance() builds a manager. An existing one keeps the values its constructor
    // copied.
    g_config = config;
}

MemoryManager* MemoryManager::CreateInstanceForTest(const MemoryConfig& config) {
    std::scoped_lock lock{g_instance_mutex};
    // The pointer is withdrawn first so that Instance() and NoteHostWrite stop handing out a
    // manager that is about to go. It does not recall pointers fetched earlier, so threads using
    // the old manager must have finished.
    g_instance.store(nullptr, std::memory_order_release);
    // The old instance's reservations must be gone before the new one looks for free space.
    g_instance_owner.reset();
    g_instance_owner = std::make_unique<MemoryManager>(config);
    g_instance.store(g_instance_owner.get(), std::memory_order_release);
    return g_instance_owner.get();
}

void MemoryManager::DestroyInstanceForTest() {
    std::scoped_lock lock{g_instance_mutex};
    g_instance.store(nullptr, std::memory_order_release);
    g_instance_owner.reset();
}

void NoteHostWrite(VAddr addr, u64 size) {
    if (size == 0) {
        return;
    }
    // Reads the pointer directly instead of calling Instance(), which would create a manager as a
    // side effect of a mere notification.
    if (MemoryManager* m = g_instance.load(std::memory_order_acquire)) {
        if (Zeph::MemoryObserver* observer = m->Observer()) {
            observer->OnChanged(addr, size, true);
        }
    }
}

MemoryManager::MemoryManager(const MemoryConfig& config)
    : impl_(AddressSpaceConfig{config.extra_dmem_mb, config.extra_fmem_mb, config.search_start,
                               config.user_maximum}),
      sdk_version_(config.compiled_sdk_version), extra_dmem_mb_(config.extra_dmem_mb),
      extra_fmem_mb_(config.extra_fmem_mb), neo_mode_(config.neo_mode), devkit_mode_(config.devkit_mode) {
    LOG_INFO(Kernel_Vmm, "Virtual memory space initialized with regions:");
    VAddr start = 0;
    VAddr end = 0;
    bool open = false;
    auto emit = [&] {
        VirtualMemoryArea vma;
        vma.base = start;
        vma.size = end - start;
        vma_map_.emplace(start, vma);
        LOG_INFO(Kernel_Vmm, "{:#x} - {:#x}", start, end);
    };
    // Joins regions that touch or overlap into one free area, and starts a new area only at a gap.
    // [0x1000, 0x3000) followed by [0x3000, 0x5000) gives one area of 0x4000 bytes. This relies on
    // the regions coming in ascending order of base; the max keeps the end from moving back when a
    // region lies inside the previous one.
    for (const Region& r : impl_.Regions()) {
        if (open && r.base <= end) {
            end = std::max(end, r.base + r.size);
            continue;
        }
        if (open) {
            emit();
        }
        start = r.base;
        end = r.base + r.size;
        open = true;
    }
    if (open) {
        emit();
    }

    // Extra flexible memory lies behind the extra direct memory, up to the end of the backing,
    // so the flexible area never overlaps the direct range the set-up leaves.
    const u64 direct_base = kInitialDirectSize + static_cast<u64>(static_cast<s64>(extra_dmem_mb_) * kMiB);
    total_direct_size_ = direct_base;
    dmem_map_.emplace(0, PhysicalMemoryArea{0, total_direct_size_, 0, PhysFree});
    // The backing must be at least as large as the direct range, or this unsigned difference
    // wraps.
    const u64 flexible_size = impl_.BackingSize() - total_direct_size_;
    fmem_map_.emplace(total_direct_size_, PhysicalMemoryArea{total_direct_size_, flexible_size, 0, PhysFree});
    total_flexible_size_ = flexible_size;

    // Guarded and re-protected pages split host mappings; a low per-process cap makes those
    // changes fail late and far from their cause.
    const u64 cap = Host::MaxMappingCount();
    // Estimates one host mapping for each 64 KiB of backing: 0x210000000 bytes give 135168. A cap
    // of 0 skips the check.
    const u64 wanted = impl_.BackingSize() / 0x10000;
    if (cap != 0 && cap < wanted) {
        LOG_WARNING(Kernel_Vmm,
                    "vm.max_map_count is {}; guest memory of {:#x} bytes may need up to {} host mappings",
                    cap, impl_.BackingSize(), wanted);
    }
}

MemoryManager::~MemoryManager() {
    // The refused-write marks are kept outside this object, so they would outlive it and still
    // apply to a later manager's areas at the same addresses.
    ClearGuestWritesRefused();
    vma_map_.clear();
    fmem_map_.clear();
    dmem_map_.clear();
}

// Works out the total memory for the console mode, takes the flexible part off it and cuts the
// direct map down to the rest. With neither neo nor devkit mode, no extras, extended mem2 on and
// flexible_size 0x20000000, the total is 0x148000000, the direct size 0x128000000 and the flexible
// budget 0x1c000000. No lock is taken, so this must run before other threads use the manager.
void MemoryManager::SetupMemoryRegions(u64 flexible_size, bool use_extended_mem1, bool use_extended_mem2) {
    const bool neo = neo_mode_;
    u64 base_total = neo ? 0x170000000 : 0x148000000;
    if (devkit_mode_) {
        base_total = neo ? 0x1f0000000 : 0x1a0000000;
    }
    u64 total = base_total;
    if (extra_dmem_mb_ != 0) {
        // Widening through s64 lets a negative setting subtract by wrapping: -256 turns
        // 0x148000000 into 0x138000000.
        total = base_total + static_cast<u64>(static_cast<s64>(extra_dmem_mb_) * kMiB);
        LOG_WARNING(Kernel_Vmm, "extraDmemInMbytes is {} MB! Old Direct Size: {:#x} -> New Direct Size: {:#x}",
                    extra_dmem_mb_, base_total, total);
    }
    if (extra_fmem_mb_ != 0) {
        const u64 extra = static_cast<u64>(static_cast<s64>(extra_fmem_mb_) * kMiB);
        LOG_WARNING(Kernel_Vmm, "extraFmemInMbytes is {} MB! Old Size: {:#x} -> New Size: {:#x}", extra_fmem_mb_,
                    kDefaultFlexibleSize, kDefaultFlexibleSize + extra);
        // Added to both values, so it cancels out in new_direct and extra flexible memory does not
        // eat into direct memory.
        total += extra;
        flexible_size += extra;
    }
    if (!neo && !use_extended_mem2) {
        total -= 0x8000000;
    }
    if (neo && !use_extended_mem1) {
        total -= 0x10000000;
    }
    // The first test keeps the subtraction from wrapping. The second keeps the budget at or above
    // what is already used, which AvailableFlexibleSize() needs for its own subtraction.
    ASSERT_MSG(flexible_size >= 0x4000000 && flexible_size - 0x4000000 >= flexible_used_,
               "Unable to shrink flexible memory size");
    total_flexible_size_ = flexible_size - 0x4000000;
    // The budget comes from the game's own parameters; more than the flexible area holds would
    // let a mapping pass the budget and then find no memory.
    u64 flexible_area = 0;
    for (const auto& [base, a] : fmem_map_) {
        flexible_area += a.size;
    }
    if (total_flexible_size_ > flexible_area) {
        LOG_WARNING(Kernel_Vmm, "Flexible memory size {:#x} exceeds the flexible area, using {:#x}",
                    total_flexible_size_, flexible_area);
        // Only the budget is lowered here; the direct size below is still worked out from the
        // requested flexible_size.
        total_flexible_size_ = flexible_area;
    }

    const u64 new_direct = total - flexible_size;
    // The map can only shrink, so the size set by the constructor is the upper limit. If
    // flexible_size exceeds the total, new_direct has already wrapped, and the first test catches
    // that.
    ASSERT_MSG(total >= flexible_size && new_direct <= total_direct_size_, "Unable to shrink dmem map");
    const u64 shrink = total_direct_size_ - new_direct;
    if (shrink != 0) {
        // While nothing is allocated the map is a single free piece starting at 0, so cutting its
        // end by shrink leaves it ending exactly at new_direct.
        auto it = FindPhys(dmem_map_, new_direct);
        ASSERT_MSG(it->second.state == PhysFree && it->second.size >= shrink, "Unable to shrink dmem map");
        it->second.size -= shrink;
        if (it->second.size == 0) {
            dmem_map_.erase(it);
        }
        total_direct_size_ = new_direct;
    }
    LOG_INFO(Kernel_Vmm, "Configured memory regions: flexible size = {:#x}, direct size = {:#x}",
             total_flexible_size_, total_direct_size_);
}


// ---- locking ----

void MemoryManager::LockShared() const {
    u32 w = lock_word_.load();
    if (static_cast<s32>(w) >= 0 && lock_word_.compare_exchange_strong(w, w + 1)) {
        return;
    }
    // Waiters register before reading the word again, and unlockers change the word before reading
    // this count. So either the waiter sees the lock free or the unlocker sees a waiter to wake;
    // swapping either order could leave a thread asleep.
    lock_waiters_.fetch_add(1);
    for (;;) {
        w = lock_word_.load();
        if (static_cast<s32>(w) >= 0) {
            if (lock_word_.compare_exchange_strong(w, w + 1)) {
                break;
            }
            // The word changed but was not exclusively held when read, so try again rather than
            // sleep.
            continue;
        }
        // Sleeps only if the word still equals w, so a release just before this call is not
        // missed.
        Host::WaitOnAddress(&lock_word_, w);
    }
    lock_waiters_.fetch_sub(1);
}

void MemoryManager::UnlockShared() const {
    // Only the last reader out (old value 1) can let a writer in, so earlier ones skip the
    // wake-up.
    if (lock_word_.fetch_sub(1) == 1 && lock_waiters_.load() != 0) {
        Host::WakeByAddressAll(&lock_word_);
    }
}

bool MemoryManager::TryLockExclusive() const {
    u32 expected = 0;
    return lock_word_.compare_exchange_strong(expected, kExclusive);
}

// Not recursive: a thread that already holds the word, shared or exclusive, would wait here for
// itself. Waiting writers leave the word unchanged, so new readers can still enter ahead of them.
void MemoryManager::LockExclusive() const {
    if (TryLockExclusive()) {
        return;
    }
    lock_waiters_.fetch_add(1);
    for (;;) {
        u32 expected = 0;
        if (lock_word_.compare_exchange_strong(expected, kExclusive)) {
            break;
        }
        // The failed exchange has put the value it saw into expected, and that is the value to
        // sleep on.
        Host::WaitOnAddress(&lock_word_, expected);
    }
    lock_waiters_.fetch_sub(1);
}

void MemoryManager::UnlockExclusive() const {
    lock_word_.exchange(0);
    if (lock_waiters_.load() != 0) {
        // Readers and writers sleep on the same address, so all are woken and compete again.
        Host::WakeByAddressAll(&lock_word_);
    }
}

// Holding one lock, this only ever tries the other, so it cannot deadlock with code that takes the
// mutex and then blocks on the word, as PoolCommit does. If the mutex is busy, the word is
// dropped, the mutex is waited for with nothing held, and the word is then tried once; failing
// that, everything starts over.
void MemoryManager::LockPair() const {
    for (;;) {
        LockExclusive();
        if (mutex_.try_lock()) {
            return;
        }
        UnlockExclusive();
        std::this_thread::yield();
        mutex_.lock();
        if (TryLockExclusive()) {
            return;
        }
        mutex_.unlock();
        std::this_thread::yield();
    }
}

void MemoryManager::UnlockPair() const {
    UnlockExclusive();
    mutex_.unlock();
}


// ---- copies ----

std::vector<VirtualMemoryArea> MemoryManager::AreasForTest() const {
    // The copies are made under the shared lock, so they form one consistent snapshot in address
    // order that later changes do not touch. A caller holding the exclusive lock would block here.
    SharedGuard guard{*this};
    std::vector<VirtualMemoryArea> out;
    for (const auto& [base, vma] : vma_map_) {
        out.push_back(vma);
    }
    return out;
}

std::vector<PhysicalMemoryArea> MemoryManager::DirectAreasForTest() const {
    SharedGuard guard{*this};
    std::vector<PhysicalMemoryArea> out;
    for (const auto& [base, a] : dmem_map_) {
        out.push_back(a);
    }
    return out;
}

std::vector<PhysicalMemoryArea> MemoryManager::FlexibleAreasForTest() const {
    SharedGuard guard{*this};
    std::vector<PhysicalMemoryArea> out;
    for (const auto& [base, a] : fmem_map_) {
        out.push_back(a);
    }
    return out;
}

} // namespace Core
