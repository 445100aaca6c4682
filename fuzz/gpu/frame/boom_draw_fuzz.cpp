// Random user data through the renderer's glitch lines of a draw, with a fake guest read over the
// target's own bytes and arena copies of parts of them. User-data pairs the input marks point into
// those bytes; the read refuses everything else, and the bytes after them are unreadable, so a
// read the check did not ask for faults.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "gpu/vulkan/frame/boom_draw.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace {

constexpr u64 kPage = 4096;
constexpr u64 kGuestBytes = 4 * kPage;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The guest pages with an unreadable page after them.
u8* Guest() {
    static u8* guest = [] {
        void* p = mmap(nullptr, kGuestBytes + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        Check(p != MAP_FAILED);
        Check(mprotect(static_cast<u8*>(p) + kGuestBytes, kPage, PROT_NONE) == 0);
        return static_cast<u8*>(p);
    }();
    return guest;
}

const void* FakeRead(void*, const void* at, u64 length) {
    const u64 a = reinterpret_cast<u64>(at), lo = reinterpret_cast<u64>(Guest());
    return a >= lo && length <= kGuestBytes && a - lo <= kGuestBytes - length ? at : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    u32 user[16] = {};
    if (size < sizeof(user) + 4) {
        return 0;
    }
    std::memcpy(user, data, sizeof(user));
    const u16 marks = static_cast<u16>(data[64] | data[65] << 8);
    const u16 split = static_cast<u16>(data[66] | data[67] << 8);
    data += 68;
    size -= 68;
    u8* guest = Guest();
    std::memset(guest, 0, kGuestBytes);
    std::memcpy(guest, data, std::min<size_t>(size, kGuestBytes));
    const u64 lo = reinterpret_cast<u64>(guest);
    for (u32 i = 0; i < 16; i += 2) {
        if ((marks >> i & 1) != 0) {
            const u64 p = lo + user[i] % (kGuestBytes + 32);
            user[i] = static_cast<u32>(p);
            user[i + 1] = (marks >> (i + 1) & 1) != 0 ? static_cast<u32>(p >> 32) | (user[i + 1] & 0xFFFF0000)
                                                        : static_cast<u32>(p >> 32);
        }
    }
    // Two arenas copied as they are, then some of the guest changed after the copy.
    const u64 cut = split % kGuestBytes;
    const Gpu::GuestRange arenas[] = {{lo, lo + cut}, {lo + cut, lo + kGuestBytes}};
    const Gpu::CpuRead read{nullptr, &FakeRead};
    std::vector<u8> bytes;
    const std::vector<Gpu::ArenaCopy> copies = Gpu::CopyArenas(arenas, read, bytes);
    for (u64 k = 0; k < kGuestBytes; k += 97) {
        guest[k] ^= static_cast<u8>(split);
    }
    Gpu::RendererSwitches switches;
    Gpu::Reports reports{switches};
    Gpu::BoomCheckDraw(reports, {copies, static_cast<u32>(split & 3), 0x1000}, user, read);
    Check(reports.issues.size() <= 9);
    if ((split & 0x8000) != 0) {
        Gpu::Testing::ResetBoomReportsForTest();
    }
    return 0;
}
