#include "orbis/core/address_space/address_space.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <stdexcept>
#include <unordered_map>
#include <fmt/format.h>

#include "host/clock.h"
#include "host/error.h"
#include "host/virtual_memory.h"
#include "orbis/common/assert.h"
#include "orbis/common/log.h"

namespace Core {

namespace {

constexpr u64 AlignUp(u64 v, u64 a) { return (v + a - 1) / a * a; }
constexpr u64 AlignDown(u64 v, u64 a) { return v / a * a; }

unsigned PageToAccess(u32 prot) {
    switch (prot) {
    case PageReadOnly:
        return Host::kAccessRead;
    case PageReadWrite:
        return Host::kAccessRead | Host::kAccessWrite;
    case PageExecute:
        return Host::kAccessExecute;
    case PageExecuteRead:
        return Host::kAccessRead | Host::kAccessExecute;
    case PageExecuteReadWrite:
        return Host::kAccessRead | Host::kAccessWrite | Host::kAccessExecute;
    default:
        return Host::kAccessNone;
    }
}

bool PageWritable(u32 prot) { return prot == PageReadWrite || prot == PageExecuteReadWrite; }

} // namespace

std::vector<FreeRange> FindFreeHostRanges(const std::vector<UsedRange>& used, VAddr start, u64 user_maximum) {
    std::vector<FreeRange> out;
    VAddr cursor = start;
    auto consider = [&](VAddr gap_start, VAddr gap_end) {
        if (gap_end <= gap_start || gap_end - gap_start <= kMinReservedRange || gap_start >= user_maximum) {
            return;
        }
        const VAddr base = AlignUp(gap_start, kAllocationGranularity);
        const VAddr end = AlignDown(std::min<u64>(gap_end, user_maximum), kAllocationGranularity);
        if (end > base) {
            out.push_back({base, end - base});
        }
    };
    for (const UsedRange& u : used) {
        if (u.end <= cursor) {
            continue;
        }
        if (u.start > cursor) {
            consider(cursor, u.start);
        }
        cursor = std::max(cursor, u.end);
        if (cursor >= user_maximum) {
            return out;
        }
    }
    // The rest of the address space up to the top of the lower half.
    consider(cursor, 0x800000000000ull);
    return out;
}

// ---- guest-page table ----

GuestPageTable::GuestPageTable() : root_(new std::atomic<Entry*>[kRootEntries]()) {}

GuestPageTable::~GuestPageTable() = default;

GuestPageTable::Entry* GuestPageTable::Leaf(VAddr guest) {
    auto& slot = root_[guest >> 24];
    Entry* leaf = slot.load(std::memory_order_acquire);
    if (leaf) {
        return leaf;
    }
    while (spin_.exchange(1, std::memory_order_acquire) == 1) {
        Host::CpuRelax();
    }
    leaf = slot.load(std::memory_order_relaxed);
    if (!leaf) {
        if (chunk_used_ == kLeavesPerChunk) {
            chunks_.emplace_back(new Entry[kLeavesPerChunk * kLeafEntries]());
            chunk_used_ = 0;
        }
        leaf = chunks_.back().get() + chunk_used_ * kLeafEntries;
        ++chunk_used_;
        slot.store(leaf, std::memory_order_release);
    }
    spin_.store(0, std::memory_order_release);
    return leaf;
}

void GuestPageTable::Set(VAddr guest, u64 host) {
    Leaf(guest)[(guest >> kPageShift) & 0x3ff].store(host, std::memory_order_relaxed);
}

namespace {

// Stores `n` entries from `e`: the first `host`, each next one `step` further (0 for all the same).
// Two entries per aligned 16-byte store: each 8-byte half lands whole, so a lock-free reader
// still sees an old or a new entry, never a torn one.
// The same with aligned 32-byte stores, half as many, each 8-byte quarter landing whole as well: a
// 16 MiB mapping writes and clears a whole
// leaf (8 KiB) of entries, which is a share of the map and unmap calls' own time.
[[gnu::target("avx2")]] void StoreRunWide(std::atomic<u64>* e, u64 n, u64 host, u64 step) {
    for (; n != 0 && (reinterpret_cast<std::uintptr_t>(e) & 31) != 0; ++e, --n, host += step) {
        e->store(host, std::memory_order_relaxed);
    }
    __m256i v = _mm256_set_epi64x(static_cast<long long>(host + 3 * step), static_cast<long long>(host + 2 * step),
                                  static_cast<long long>(host + step), static_cast<long long>(host));
    const __m256i add = _mm256_set1_epi64x(static_cast<long long>(4 * step));
    for (; n >= 4; n -= 4, e += 4, host += 4 * step) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(e), v);
        v = _mm256_add_epi64(v, add);
    }
    for (; n != 0; ++e, --n, host += step) {
        e->store(host, std::memory_order_relaxed);
    }
}

// Read before any other static's constructor may map memory: false until then, the narrow stores.
const bool g_wide_stores = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

void StoreRun(std::atomic<u64>* e, u64 n, u64 host, u64 step) {
    if (g_wide_stores && n >= 8) {
        StoreRunWide(e, n, host, step);
        return;
    }
    if (n != 0 && (reinterpret_cast<std::uintptr_t>(e) & 15) != 0) {
        e->store(host, std::memory_order_relaxed);
        ++e;
        --n;
        host += step;
    }
    __m128i v = _mm_set_epi64x(static_cast<long long>(host + step), static_cast<long long>(host));
    const __m128i add = _mm_set1_epi64x(static_cast<long long>(2 * step));
    for (; n >= 2; n -= 2, e += 2, host += 2 * step) {
        _mm_store_si128(reinterpret_cast<__m128i*>(e), v);
        v = _mm_add_epi64(v, add);
    }
    if (n != 0) {
        e->store(host, std::memory_order_relaxed);
    }
}

} // namespace

void GuestPageTable::Fill(VAddr guest, u64 pages, u64 host) {
    while (pages != 0) {
        Entry* leaf = Leaf(guest);
        const std::size_t first = (guest >> kPageShift) & (kLeafEntries - 1);
        const u64 n = std::min<u64>(pages, kLeafEntries - first);
        StoreRun(leaf + first, n, host, host == 0 ? 0 : kPageSize);
        if (host != 0) {
            host += n * kPageSize;
        }
        guest += n * kPageSize;
        pages -= n;
    }
}

void GuestPageTable::Clear(VAddr guest, u64 pages) {
    while (pages != 0) {
        const std::size_t first = (guest >> kPageShift) & (kLeafEntries - 1);
        const u64 n = std::min<u64>(pages, kLeafEntries - first);
        if (Entry* leaf = root_[guest >> 24].load(std::memory_order_acquire)) {
            StoreRun(leaf + first, n, 0, 0);
        }
        guest += n * kPageSize;
        pages -= n;
    }
}

std::size_t GuestPageTable::LeafCountForTest() const {
    return chunks_.empty() ? 0 : (chunks_.size() - 1) * kLeavesPerChunk + chunk_used_;
}

// ---- address space ----

AddressSpace::AddressSpace(const AddressSpaceConfig& config) {
    std::vector<UsedRange> used;
    for (const Host::MappedRange& m : Host::ReadProcessMappings()) {
        used.push_back({m.start, m.end});
    }
    const std::vector<FreeRange> ranges = FindFreeHostRanges(used, config.search_start, config.user_maximum);
    for (const FreeRange& r : ranges) {
        if (regions_.contains(r.base)) {
            continue;
        }
        const int e = Host::ReserveFixed(r.base, r.size);
        if (e != 0) {
            for (const FreeRange& done : reserved_) {
                Host::ReleaseRange(done.base, done.size);
            }
            throw std::runtime_error(fmt::format(
                "Unable to reserve virtual address space: {} for {:#x} bytes at {:#x}",
                Host::FailureText("mmap", e), r.size, r.base));
        }
        reserved_.push_back(r);
        regions_.emplace(r.base, Region{r.base, -1, r.size, PageNoAccess, -1, false});
    }
    if (regions_.empty()) {
        throw std::runtime_error("Unable to reserve virtual address space: no free host range");
    }

    system_managed_base_ = regions_.begin()->first;
    system_managed_size_ = system_managed_base_ < kSystemReservedBase ? kSystemReservedBase - system_managed_base_ : 0;
    system_reserved_base_ = kSystemReservedBase;
    system_reserved_size_ = kSystemReservedSize;
    user_base_ = kUserBase;
    user_size_ = config.user_maximum - 0x1000000001;

    backing_size_ = kBaseBackingSize + (static_cast<s64>(config.extra_dmem_mb) + config.extra_fmem_mb) * 0x100000ll;
    void* base = nullptr;
    int e = Host::CreateMemoryFile("zeph-backing", backing_size_, &backing_fd_);
    if (e == 0) {
        e = Host::MapSharedAnywhere(backing_fd_, backing_size_, &base);
    }
    if (e != 0) {
        for (const FreeRange& done : reserved_) {
            Host::ReleaseRange(done.base, done.size);
        }
        if (backing_fd_ >= 0) {
            Host::CloseFile(backing_fd_);
        }
        throw std::runtime_error(Host::FailureText("Creating the guest memory backing", e));
    }
    backing_base_ = static_cast<u8*>(base);
}

AddressSpace::~AddressSpace() {
    if (backing_base_ && Host::ReleaseRange(reinterpret_cast<std::uintptr_t>(backing_base_), backing_size_) != 0) {
        LOG_CRITICAL(Core, "Failed to unmap backing memory placeholder");
    }
    if (backing_fd_ >= 0 && Host::CloseFile(backing_fd_) != 0) {
        LOG_CRITICAL(Core, "Failed to free backing memory file handle");
    }
    // A later instance must find the same ranges free again.
    for (const FreeRange& r : reserved_) {
        Host::ReleaseRange(r.base, r.size);
    }
}

void AddressSpace::FillPageTable(VAddr virtual_addr, s64 phys_addr, u64 size, bool clear) {
    if (size == 0 || virtual_addr + size < virtual_addr || virtual_addr + size - 1 >= kBackedLimit) {
        return;
    }
    constexpr u64 kPage = GuestPageTable::kPageSize;
    const VAddr end = virtual_addr + size;
    const VAddr first = AlignDown(virtual_addr, kPage);
    const VAddr last = AlignUp(end, kPage);
    if (clear) {
        page_table_.Clear(first, (last - first) / kPage);
        return;
    }
    // A 16 KiB page only partly inside this view (the loader places 4 KiB-aligned segments) has
    // no single backing address: it reads as unbacked, and readers go through the guest address
    // instead.
    const VAddr whole_start = AlignUp(virtual_addr, kPage);
    const VAddr whole_end = AlignDown(end, kPage);
    if (whole_start >= whole_end) {
        page_table_.Fill(first, (last - first) / kPage, 0);
        return;
    }
    if (first != whole_start) {
        page_table_.Set(first, 0);
    }
    // entry + (guest & 0x3fff) must land on phys + (guest - virtual_addr) for every byte.
    page_table_.Fill(whole_start, (whole_end - whole_start) / kPage,
                     reinterpret_cast<u64>(backing_base_) + static_cast<u64>(phys_addr) + (whole_start - virtual_addr));
    if (whole_end != last) {
        page_table_.Set(whole_end, 0);
    }
}

AddressSpace::RegionMap::iterator AddressSpace::FindRegion(VAddr addr) {
    auto it = regions_.upper_bound(addr);
    if (it == regions_.begin()) {
        return regions_.end();
    }
    --it;
    return addr < it->second.base + it->second.size ? it : regions_.end();
}

int AddressSpace::Map(VAddr virtual_addr, s64 phys_addr, u64 size, u32 prot, s32 fd) {
    if (fd == -1 && phys_addr != -1) {
        FillPageTable(virtual_addr, phys_addr, size, false);
    }
    std::scoped_lock lock{mutex_};
    auto it = FindRegion(virtual_addr);
    ASSERT_MSG(it != regions_.end(), "Address {:#x} is not in a reserved range", virtual_addr);
    if (it->second.base != virtual_addr || it->second.size != size) {
        it = SplitRegion(virtual_addr, size);
    }
    Region& r = it->second;
    ASSERT_MSG(!r.mapped, "Cannot overwrite mapped region");
    r.mapped = true;
    r.phys = phys_addr;
    r.prot = prot;
    r.fd = fd;
    const int e = MapRegion(r);
    if (e != 0) {
        // Only file regions get here: the range goes back to a free reservation.
        Host::ResetToReserved(r.base, r.size);
        r = Region{r.base, -1, r.size, PageNoAccess, -1, false};
        CoalesceFreeRegions(virtual_addr);
    }
    return e;
}

AddressSpace::RegionMap::iterator AddressSpace::SplitRegion(VAddr virtual_addr, u64 size) {
    auto it = FindRegion(virtual_addr);
    ASSERT_MSG(it != regions_.end(), "Address {:#x} is not in a reserved range", virtual_addr);
    const VAddr end = virtual_addr + size;
    ASSERT_MSG(it->second.base + it->second.size >= end, "Cannot fit region into one placeholder");
    // The host keeps each page's mapping and protection through a split, so dividing the
    // records is all it takes; head and tail keep protections changed after mapping.
    auto shifted = [](const Region& r, u64 by) { return r.mapped && r.phys != -1 ? r.phys + static_cast<s64>(by) : -1; };
    Region& r = it->second;
    if (virtual_addr != r.base) {
        const u64 h = virtual_addr - r.base;
        const Region rest{virtual_addr, shifted(r, h), r.size - h, r.prot, r.fd, r.mapped};
        r.size = h;
        it = regions_.emplace_hint(std::next(it), virtual_addr, rest);
    }
    Region& mid = it->second;
    if (mid.size != size) {
        const Region tail{mid.base + size, shifted(mid, size), mid.size - size, mid.prot, mid.fd, mid.mapped};
        mid.size = size;
        regions_.emplace_hint(std::next(it), tail.base, tail);
    }
    return it;
}

namespace {

// The host faults on its pages past a file's end, where the platform's page that holds the end
// reads zeros up to its own end: that tail of a file view becomes zeroed memory. A read-only
// mapping is the file's contents followed by zeros however far it reaches past the end.
int ZeroFileTail(const Region& r, unsigned access) {
    constexpr u64 kGuestPage = 0x4000;
    u64 length = 0;
    if (const int e = Host::FileLength(r.fd, &length); e != 0) {
        return e;
    }
    const u64 host_page = Host::HostPageSize();
    const u64 offset = static_cast<u64>(r.phys);
    const u64 start = std::max(offset, (length + host_page - 1) / host_page * host_page);
    const u64 page_end = (length + kGuestPage - 1) / kGuestPage * kGuestPage;
    const u64 end = PageWritable(r.prot) ? std::min(offset + r.size, page_end) : offset + r.size;
    if (start >= end) {
        return 0;
    }
    return Host::MapPrivateFixed(r.base + (start - offset), end - start, access);
}

} // namespace

int AddressSpace::MapRegion(const Region& r) {
    const unsigned access = PageToAccess(r.prot);
    if (r.fd == -1 && r.phys != -1 && ReuseParkedView(r.base, r.size, r.phys, access)) {
        return 0;
    }
    DropParkedViews(r.base, r.size);
    int e = 0;
    if (r.fd == -1 && r.phys == -1) {
        e = Host::MapPrivateFixed(r.base, r.size, access);
    } else if (r.fd == -1) {
        e = Host::MapSharedFixed(r.base, r.size, access, backing_fd_, static_cast<u64>(r.phys));
    } else {
        // A view of the file, its pages read when first touched. One that may not be written is
        // the host's private view: it reads as the file does and needs only a readable descriptor.
        const u64 offset = static_cast<u64>(r.phys);
        e = PageWritable(r.prot) ? Host::MapSharedFixed(r.base, r.size, access, r.fd, offset)
                                 : Host::MapFilePrivateFixed(r.base, r.size, access, r.fd, offset);
        if (e == 0) {
            e = ZeroFileTail(r, access);
        }
        if (e != 0) {
            LOG_ERROR(Core, "Mapping file data to {:#x} ({:#x} bytes) failed: {}", r.base, r.size, Host::ErrorText(e));
        }
        return e;
    }
    ASSERT_MSG(e == 0, "{}", Host::FailureText(fmt::format("mmap of {:#x} bytes at {:#x}", r.size, r.base), e));
    return e;
}

void AddressSpace::UnmapRegion(const Region& r) {
    const int e = Host::ResetToReserved(r.base, r.size);
    ASSERT_MSG(e == 0, "Unmap on virtual_addr {:#x}, size {:#x} failed: {}", r.base, r.size, Host::ErrorText(e));
}

void AddressSpace::ParkView(const Region& r) {
    // An inaccessible view faults on every access as a reservation does, and taking its access
    // away is cheaper for the host than replacing it; the next mapping of the same physical memory
    // there gives the access back in one call.
    if (parked_.size() < kMaxParkedViews && Host::ProtectRange(r.base, r.size, Host::kAccessNone) == 0) {
        auto at = std::lower_bound(parked_.begin(), parked_.end(), r.base,
                                   [](const ParkedView& v, VAddr base) { return v.base < base; });
        // A parked neighbour that continues this view in the backing is one host mapping with it
        // now: the two are one record, so that no later reuse of a part splits that mapping again
        // and the next parking merges it back, a cost on every map and unmap there.
        auto continues = [](const ParkedView& left, VAddr base, s64 phys) {
            return left.base + left.size == base && left.phys + static_cast<s64>(left.size) == phys;
        };
        if (at != parked_.begin() && continues(*std::prev(at), r.base, r.phys)) {
            at = std::prev(at);
            at->size += r.size;
        } else {
            at = parked_.insert(at, ParkedView{r.base, r.size, r.phys});
        }
        if (const auto next = std::next(at); next != parked_.end() && continues(*at, next->base, next->phys)) {
            at->size += next->size;
            parked_.erase(next);
        }
        return;
    }
    UnmapRegion(r);
}

bool AddressSpace::ReuseParkedView(VAddr base, u64 size, s64 phys, unsigned access) {
    const auto it = std::lower_bound(parked_.begin(), parked_.end(), base,
                                     [](const ParkedView& v, VAddr b) { return v.base < b; });
    if (it == parked_.end() || it->base != base || it->size != size || it->phys != phys) {
        return false;
    }
    if (Host::ProtectRange(base, size, access) != 0) {
        return false;
    }
    parked_.erase(it);
    return true;
}

void AddressSpace::DropParkedViews(VAddr base, u64 size) {
    const VAddr end = base + size;
    // Views never overlap, so the first one that ends past base starts the overlapping run.
    auto it = std::partition_point(parked_.begin(), parked_.end(),
                                   [base](const ParkedView& v) { return v.base + v.size <= base; });
    while (it != parked_.end() && it->base < end) {
        const ParkedView view = *it;
        it = parked_.erase(it);
        // What lies outside the range goes back to the reservation. Kept as a view, it would be
        // the host's neighbour of the new mapping in the same backing: a later parking there joins
        // the two host mappings and every reuse splits them again (a smaller mapping where a larger
        // one was parked, over and over).
        // A part the host would not reset stays a parked view.
        const VAddr view_end = view.base + view.size;
        if (view.base < base && Host::ResetToReserved(view.base, base - view.base) != 0) {
            it = std::next(parked_.insert(it, ParkedView{view.base, base - view.base, view.phys}));
        }
        if (view_end > end && Host::ResetToReserved(end, view_end - end) != 0) {
            it = std::next(parked_.insert(
                it, ParkedView{end, view_end - end, view.phys + static_cast<s64>(end - view.base)}));
        }
    }
}

void AddressSpace::Unmap(VAddr virtual_addr, u64 size) {
    FillPageTable(virtual_addr, 0, size, true);
    std::scoped_lock lock{mutex_};
    // Consecutive mapped regions go back to the reservation in one host call.
    Region run{0, -1, 0, PageNoAccess, -1, true};
    u64 done = 0;
    while (done < size) {
        const VAddr cur = virtual_addr + done;
        auto it = FindRegion(cur);
        ASSERT_MSG(it != regions_.end(), "Address {:#x} is not in a reserved range", cur);
        const u64 piece = std::min(size - done, it->second.base + it->second.size - cur);
        if (it->second.base != cur || it->second.size != piece) {
            it = SplitRegion(cur, piece);
        }
        if (it->second.mapped && it->second.fd == -1 && it->second.phys != -1) {
            ParkView(it->second);
        } else if (it->second.mapped) {
            if (run.size != 0 && run.base + run.size == cur) {
                run.size += piece;
            } else {
                if (run.size != 0) {
                    UnmapRegion(run);
                }
                run.base = cur;
                run.size = piece;
            }
        }
        it->second = Region{cur, -1, piece, PageNoAccess, -1, false};
        done += piece;
    }
    if (run.size != 0) {
        UnmapRegion(run);
    }
    CoalesceFreeRegions(virtual_addr);
}

void AddressSpace::CoalesceFreeRegions(VAddr virtual_addr) {
    auto it = FindRegion(virtual_addr);
    if (it == regions_.end()) {
        return;
    }
    ASSERT_MSG(!it->second.mapped, "Cannot coalesce mapped regions");
    while (it != regions_.begin()) {
        auto prev = std::prev(it);
        if (prev->second.mapped || prev->second.base + prev->second.size != it->second.base) {
            break;
        }
        prev->second.size += it->second.size;
        regions_.erase(it);
        it = prev;
    }
    for (auto next = std::next(it); next != regions_.end(); next = std::next(it)) {
        if (next->second.mapped || it->second.base + it->second.size != next->second.base) {
            break;
        }
        it->second.size += next->second.size;
        regions_.erase(next);
    }
    // Adjacent inaccessible reservations are one mapping to the host already: nothing to join.
}

int AddressSpace::Protect(VAddr virtual_addr, u64 size, u32 perms) {
    std::scoped_lock lock{mutex_};
    if ((perms & 3) == 2) {
        LOG_WARNING(Core, "Converting write-only protection to read-write");
    }
    unsigned access = Host::kAccessNone;
    if (perms & 2) {
        access = Host::kAccessRead | Host::kAccessWrite;
    } else if (perms & 1) {
        access = Host::kAccessRead;
    }
    if (perms & 4) {
        access |= Host::kAccessExecute;
    }
    auto it = regions_.upper_bound(virtual_addr);
    ASSERT_MSG(it != regions_.begin(), "addr {:#x} out of bounds", virtual_addr);
    --it;
    const VAddr end = virtual_addr + size;
    for (; it != regions_.end() && it->second.base < end; ++it) {
        const Region& r = it->second;
        const VAddr start = std::max(virtual_addr, r.base);
        const VAddr stop = std::min(end, r.base + r.size);
        if (!r.mapped || start >= stop) {
            continue;
        }
        const int e = Host::ProtectRange(start, stop - start, access);
        if (e != 0) {
            LOG_ERROR(Core, "Failed to change virtual memory protection for address {:#x}, size {:#x}, error {}",
                      virtual_addr, size, Host::ErrorText(e));
            return e;
        }
    }
    return 0;
}

void AddressSpace::ZeroBacking(PAddr phys, u64 size) {
    if (size == 0) {
        return;
    }
    // A range the guest never wrote holds no pages: finding that out costs a third of punching
    // them out, which zeroes them without touching them; a host that cannot punch gets a copy.
    if (Host::FileRangeIsHole(backing_fd_, phys, size)) {
        return;
    }
    if (Host::DiscardFileRange(backing_fd_, phys, size) != 0) {
        std::memset(backing_base_ + phys, 0, size);
    }
}

std::vector<Region> AddressSpace::ParkedViewsForTest() const {
    std::scoped_lock lock{mutex_};
    std::vector<Region> out;
    out.reserve(parked_.size());
    for (const ParkedView& view : parked_) {
        out.push_back(Region{view.base, view.phys, view.size, PageNoAccess, -1, false});
    }
    return out;
}

std::vector<Region> AddressSpace::Regions() const {
    std::scoped_lock lock{mutex_};
    std::vector<Region> out;
    out.reserve(regions_.size());
    for (const auto& [base, r] : regions_) {
        out.push_back(r);
    }
    return out;
}

// ---- host pages for other subsystems ----

namespace {
std::mutex g_pages_mutex;
std::unordered_map<void*, std::size_t>& PageReservations() {
    static std::unordered_map<void*, std::size_t> sizes;
    return sizes;
}
} // namespace

void* ReserveMemoryPages(std::size_t size) {
    void* p = nullptr;
    const int e = Host::ReserveAnywhere(size, &p);
    if (e != 0) {
        Common::AssertFail(__FILE__, __LINE__, "ReserveMemoryPages", "Assertion Failed!\n");
        return nullptr;
    }
    std::scoped_lock lock{g_pages_mutex};
    PageReservations()[p] = size;
    return p;
}

void CommitMemoryPages(void* address, std::size_t size) {
    if (Host::ProtectRange(reinterpret_cast<std::uintptr_t>(address), size,
                           Host::kAccessRead | Host::kAccessWrite) != 0) {
        Common::AssertFail(__FILE__, __LINE__, "CommitMemoryPages", "Assertion Failed!\n");
    }
}

void ReleaseMemoryPages(void* address) {
    std::size_t size = 0;
    {
        std::scoped_lock lock{g_pages_mutex};
        auto it = PageReservations().find(address);
        if (it != PageReservations().end()) {
            size = it->second;
            PageReservations().erase(it);
        }
    }
    if (size == 0 || Host::ReleaseRange(reinterpret_cast<std::uintptr_t>(address), size) != 0) {
        Common::AssertFail(__FILE__, __LINE__, "ReleaseMemoryPages", "Assertion Failed!\n");
    }
}

} // namespace Core
