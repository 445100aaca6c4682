// Random PM4 through the glitch checker's draw checks, over guest pages of the target's own with
// unreadable holes between them. Half the inputs are raw dwords; the other half are built from
// packets whose addresses land in those pages, so that descriptors, palettes and called buffers
// are found there. A read of a hole or past the pages faults.
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "diagnostics/live_boom.h"
#include "gpu/gpu_thread/draw_checks.h"

namespace {

using namespace Zeph::LiveBoom;

constexpr u64 kRegion = 0x21000000;
constexpr u64 kPage = 4096;
constexpr u64 kPages = 16;
constexpr u64 kHoles[] = {4, 9, 13};

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

u8* Region() {
    static u8* region = [] {
        void* p = mmap(reinterpret_cast<void*>(kRegion), kPages * kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        Check(p == reinterpret_cast<void*>(kRegion));
        for (u64 hole : kHoles) {
            Check(mprotect(static_cast<u8*>(p) + hole * kPage, kPage, PROT_NONE) == 0);
        }
        ModeWord.store(kOn | kBoneChecks | kVertexChecks | kGuards);
        return static_cast<u8*>(p);
    }();
    return region;
}

bool Readable(u64 page) {
    for (u64 hole : kHoles) {
        if (page == hole) {
            return false;
        }
    }
    return page < kPages;
}

// A reader of the input that answers 0 once it is used up.
struct Input {
    const u8* data;
    size_t size;
    u32 U32() {
        u32 v = 0;
        const size_t n = size < 4 ? size : 4;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    u8 U8() { return static_cast<u8>(U32() & 0xFF); }
};

u64 RegionAddress(u32 v) { return kRegion + (v % (kPages * kPage + 64)); }

void Packet(std::vector<u32>& out, u32 op, std::initializer_list<u32> body) {
    out.push_back(0xC0000000 | static_cast<u32>(body.size() - 1) << 16 | op << 8);
    out.insert(out.end(), body);
}

std::vector<u32> Built(Input& in) {
    std::vector<u32> out;
    while (in.size > 0 && out.size() < 2048) {
        switch (in.U8() % 6) {
        case 0:
            Packet(out, 0x76, {0x48, in.U32(), in.U32() & 0xFF});
            break;
        case 1: {
            const u64 base = RegionAddress(in.U32());
            const u32 stride = in.U8() % 5 == 0 ? 64 : in.U32() & 0x3FFF;
            Packet(out, 0x76, {0x4Cu + 4u * (in.U8() % 4u), static_cast<u32>(base), static_cast<u32>(base >> 32) | stride << 16,
                               in.U32() % 600, in.U32()});
            break;
        }
        case 2:
            Packet(out, 0x2D, {in.U32(), 0});
            break;
        case 3: {
            const u64 address = RegionAddress(in.U32()) & ~3ull;
            Packet(out, 0x3F, {static_cast<u32>(address), static_cast<u32>(address >> 32), in.U32() & 0x1FFFFF});
            break;
        }
        case 4:
            Packet(out, 0x12, {0});
            break;
        default:
            out.push_back(in.U32());
            break;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    u8* region = Region();
    if (size < 2) {
        return 0;
    }
    Input in{data + 1, size - 1};
    // Bytes the palettes, vertices and called buffers are read from: a pattern from one input
    // word, with impossible floats and zero rows among ordinary values.
    static constexpr u32 kSpecial[] = {0x7F800000, 0x7FC00000, 0x49742400, 0x00000000, 0x3F800000, 0xC2C80000};
    u32 seed = in.U32() | 1;
    for (u64 page = 0; page < kPages; ++page) {
        if (Readable(page)) {
            u32* words = reinterpret_cast<u32*>(region + page * kPage);
            for (u64 k = 0; k < kPage / 4; ++k) {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                words[k] = (seed & 7) < 6 ? kSpecial[seed & 7] : seed;
            }
        }
    }
    std::vector<u32> commands;
    if ((data[0] & 1) != 0) {
        commands.resize(in.size / 4);
        std::memcpy(commands.data(), in.data, commands.size() * 4);
    } else {
        commands = Built(in);
    }
    // The submitted buffer lies in the pages too, so that a packet running past it would be read
    // from the hole after it.
    const u64 room = 4 * kPage / 4;
    const u32 count = static_cast<u32>(std::min<u64>(commands.size(), room));
    std::memcpy(region, commands.data(), count * 4ull);
    const CheckRange frame[] = {{kRegion, kRegion + kPages * kPage}};
    const CheckRange resting[] = {{kRegion + 2 * kPage, kRegion + 3 * kPage}};
    static u64 submission = 0;
    ++submission;
    const u32 flags = kOn | (data[0] & 0x0E);
    BeginChecks(submission, flags, resting, frame);
    u32 draws = 0, checked = 0, incidents = 0;
    CheckCommandBuffer(reinterpret_cast<const u32*>(region), count, 0, submission, flags, draws, checked, incidents);
    EndChecks(submission, flags);
    Check(checked <= draws && incidents <= 16);
    return 0;
}
