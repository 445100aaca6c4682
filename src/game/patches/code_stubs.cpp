/*
 * Builds small machine-code stubs and appends the patch records that route the game's code to
 * them. The install functions map writable memory, copy generated code in and make it
 * read-execute; the game's own bytes are not written here, only described in the caller's list. A
 * patched wait or lock site calls its stub, which goes through a register-saving wrapper into
 * WaitForFlag or AcquireSpinLock, while the job queue sites call their C++ routines directly.
 * AppendStubSites lists the sites with their expected bytes and installs nothing. A failed
 * mapping, protection or branch range throws.
 */
#include "game/patches/code_stubs.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <sched.h>
#include <stdexcept>
#include <x86intrin.h>

#include "game/patches/trampoline.h"
#include "host/futex.h"
#include "orbis/core/memory/memory_manager.h"

namespace Zeph::Patches {

// Null until InstallCodeStubs runs with fps above 60. It then points at writable operands: one
// float at offset 0 and four from offset 16.
u8* MotionSoundArea = nullptr;

namespace {

using Bytes = std::vector<u8>;

constexpr Core::MemoryProt kReadWrite = Core::MemoryProt::CpuReadWrite;
constexpr Core::MemoryProt kReadExecute = Core::MemoryProt::CpuRead | Core::MemoryProt::CpuExec;

// Byte by byte: g++ 12 misreads range inserts into short vectors as out of bounds.
void Append(Bytes& out, std::initializer_list<u8> bytes) {
    for (const u8 b : bytes) {
        out.push_back(b);
    }
}

template <typename Range>
void AppendRange(Bytes& out, const Range& bytes) {
    for (const u8 b : bytes) {
        out.push_back(b);
    }
}

// One form of wait loop. `compare` and `branch` test the flag, `address` loads its address for
// WaitForFlag, and `wanted` is 1 to wait for nonzero or 0 to wait for zero.
struct WaitKind {
    Bytes compare;
    Bytes address;
    u8 branch;
    u8 wanted;
};

const WaitKind kWaitKinds[7] = {
    {{0x41, 0x83, 0x7E, 0x0C, 0x00}, {0x49, 0x8D, 0x7E, 0x0C}, 0x75, 1},
    {{0x41, 0x83, 0x7C, 0x24, 0x0C, 0x00}, {0x49, 0x8D, 0x7C, 0x24, 0x0C}, 0x75, 1},
    {{0x83, 0x3B, 0x00}, {0x48, 0x89, 0xDF}, 0x75, 1},
    {{0x41, 0x83, 0x7D, 0x00, 0x00}, {0x4C, 0x89, 0xEF}, 0x75, 1},
    {{0x41, 0x83, 0x3F, 0x00}, {0x4C, 0x89, 0xFF}, 0x75, 1},
    {{0x41, 0x83, 0x3F, 0x00}, {0x4C, 0x89, 0xFF}, 0x74, 0},
    {{0x41, 0x83, 0x3E, 0x00}, {0x4C, 0x89, 0xF7}, 0x74, 0},
};

// `kind` indexes kWaitKinds and must match the loop in `expected`, which needs at least 5 bytes to
// hold the call.
struct WaitSite {
    u64 rva;
    Bytes expected;
    u32 kind;
};

const Bytes kWait0{0x41, 0x83, 0x7E, 0x0C, 0x00, 0x74, 0xF9};
const Bytes kWait1{0x41, 0x83, 0x7C, 0x24, 0x0C, 0x00, 0x74, 0xF8};
const Bytes kWait2{0x83, 0x3B, 0x00, 0x74, 0xFB};
const Bytes kWait5{0x41, 0x83, 0x3F, 0x00, 0x75, 0xFA};

const WaitSite kWaitSites[21] = {
    {0x166130, kWait0, 0}, {0x19b650, kWait0, 0}, {0x19c1b0, kWait0, 0}, {0x1bda60, kWait0, 0},
    {0x1c33f0, kWait0, 0}, {0x1c3c20, kWait1, 1}, {0x1c3fd0, kWait1, 1}, {0x2c62a0, kWait2, 2},
    {0x2c62b0, kWait5, 5}, {0x2c89e0, {0x41, 0x83, 0x3E, 0x00, 0x75, 0xFA}, 6},
    {0x2c8be0, {0x41, 0x83, 0x3F, 0x00, 0x74, 0xFA}, 4}, {0x2d47e0, kWait2, 2}, {0x2d47f0, kWait5, 5},
    {0x2d88f0, {0x41, 0x83, 0x7D, 0x00, 0x00, 0x74, 0xF9}, 3}, {0x2d8900, kWait5, 5}, {0x2d93f0, kWait2, 2},
    {0x2d9400, kWait5, 5}, {0x2d9550, kWait2, 2}, {0x2d9560, kWait5, 5}, {0x2d96b0, kWait2, 2},
    {0x2d96c0, kWait5, 5},
};

struct LockSite {
    u64 rva;
    u8 exchange[5]; // lock cmpxchg [p], r
    u8 address[3];  // rdi = p
};

const LockSite kLockSites[8] = {
    {0x18cf80, {0xF0, 0x48, 0x0F, 0xB1, 0x11}, {0x48, 0x89, 0xCF}},
    {0x18dac0, {0xF0, 0x49, 0x0F, 0xB1, 0x0A}, {0x4C, 0x89, 0xD7}},
    {0x18dc80, {0xF0, 0x48, 0x0F, 0xB1, 0x0B}, {0x48, 0x89, 0xDF}},
    {0x18dda0, {0xF0, 0x48, 0x0F, 0xB1, 0x11}, {0x48, 0x89, 0xCF}},
    {0x18de80, {0xF0, 0x49, 0x0F, 0xB1, 0x3B}, {0x4C, 0x89, 0xDF}},
    {0x18e180, {0xF0, 0x49, 0x0F, 0xB1, 0x10}, {0x4C, 0x89, 0xC7}},
    {0x18e9a0, {0xF0, 0x48, 0x0F, 0xB1, 0x19}, {0x48, 0x89, 0xCF}},
    {0x18eb60, {0xF0, 0x49, 0x0F, 0xB1, 0x09}, {0x4C, 0x89, 0xCF}},
};

Bytes LockSiteBytes(const LockSite& site) {
    Bytes out{0x31, 0xC0};
    AppendRange(out, site.exchange);
    Append(out, {0x48, 0x85, 0xC0, 0x75, 0xF4});
    return out;
}

struct MotionOperand {
    u64 rva;
    Bytes expected;
};

// Each entry is 8 bytes, and the last 4 are a displacement counted from the end of those 8, which
// InstallCodeStubs replaces.
const MotionOperand kMotionOperands[6] = {
    {0x62893, {0xC5, 0xF8, 0x2E, 0x0D, 0x29, 0x21, 0x29, 0x00}},
    {0x63032, {0xC5, 0xF8, 0x2E, 0x05, 0xAA, 0x19, 0x29, 0x00}},
    {0x2b539f, {0xC5, 0xF8, 0x2E, 0x05, 0x0A, 0x9C, 0x00, 0x00}},
    {0x2b5407, {0xC5, 0xF8, 0x2E, 0x05, 0x3D, 0xC0, 0x09, 0x00}},
    {0x2b58ad, {0xC5, 0xF8, 0x2E, 0x05, 0xAB, 0xBB, 0x09, 0x00}},
    {0x2b5915, {0xC5, 0xF8, 0x2E, 0x05, 0x43, 0xBB, 0x09, 0x00}},
};

const Bytes kMotionLoad{0xC5, 0xF8, 0x28, 0x82, 0x40, 0x01, 0x00, 0x00};

void PutU32(Bytes& out, u32 value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

void PutU64(Bytes& out, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

// `difference` is a signed distance in wrapped unsigned form. Adding 2^31 maps the signed 32-bit
// range onto 0 to 0xFFFFFFFF: -5 becomes 0x7FFFFFFB and fits, while 0x80000000 becomes 0x100000000
// and does not.
bool FitsRel32(u64 difference) { return difference + 0x80000000ull <= 0xFFFFFFFFull; }

// A rel32 branch at `at` to `target`; throws `miss` when it does not reach.
void PutBranch(Bytes& out, u8 opcode, u64 at, u64 target, const char* miss) {
    // The distance counts from the end of the 5-byte branch.
    const u64 d = target - (at + 5);
    if (!FitsRel32(d)) {
        throw std::runtime_error(miss);
    }
    out.push_back(opcode);
    PutU32(out, static_cast<u32>(d));
}

u64 MapArea(Core::MemoryManager& memory, u64 size, const char* name, const char* failure) {
    u64 address = 0;
    if (memory.MapMemory(&address, GameBase, size, kReadWrite, Core::MemoryMapFlags::NoFlags,
                         Core::VMAType::SystemFlexible, name) != 0 ||
        address == 0) {
        throw std::runtime_error(failure);
    }
    return address;
}

void ProtectArea(Core::MemoryManager& memory, u64 address, u64 size, const char* failure) {
    if (memory.Protect(address, size, kReadExecute) != 0) {
        throw std::runtime_error(failure);
    }
}

// Polite spinning: PAUSE per probe and, after about 65,536 time-stamp ticks, a yield to another
// ready thread.
class PoliteSpin {
public:
    explicit PoliteSpin(u64 threshold) : threshold_(threshold), since_(__rdtsc()) {}
    void Pause() {
        _mm_pause();
        const u64 now = __rdtsc();
        if (now - since_ >= threshold_) {
            sched_yield();
            // Read anew, so that time spent off the processor does not count towards the next
            // yield.
            since_ = __rdtsc();
        }
    }

private:
    u64 threshold_;
    u64 since_;
};

constexpr u64 kJobQueueLock = 0x14ba6e0;
constexpr u64 kJobQueuePointer = 0x14b92f0;
constexpr u64 kJobQueueResult = 0x14ba5f0;

} // namespace

// The job queue: the store that signals waiters wakes them, and its lock loops yield.
static void AppendJobQueueRecords(std::vector<MemoryPatch>& list) {
    // The replacement is 7 + 8 + 6 = 21 bytes, as long as the code it replaces. The routine's
    // address is embedded as an absolute 64-bit value, so no rel32 limit applies, but the record
    // is valid only in this process.
    Bytes store{0x89, 0xDF, 0x4C, 0x89, 0xE3, 0x48, 0xB8};
    PutU64(store, reinterpret_cast<u64>(&StoreAndWake));
    Append(store, {0xFF, 0xD0, 0x90, 0x90, 0x90, 0x90});
    list.push_back({0x1a14be,
                    {0x48, 0x63, 0xC3, 0x4C, 0x89, 0xE3, 0x49, 0x8B, 0x4D, 0x00, 0x48, 0x89, 0x41, 0x28, 0x48, 0x8B,
                     0x05, 0x1D, 0x91, 0x31, 0x01},
                    store});
    const Bytes lock_loops[3] = {
        {0x31, 0xC0, 0xF0, 0x48, 0x0F, 0xB1, 0x0D, 0xC5, 0x4D, 0x31, 0x01, 0x48, 0x85, 0xC0, 0x75, 0xF0},
        {0xB9, 0x01, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xF0, 0x48, 0x0F, 0xB1, 0x0D, 0x00, 0x4D, 0x31, 0x01, 0x48, 0x85,
         0xC0, 0x75, 0xEB},
        {0xB9, 0x01, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xF0, 0x48, 0x0F, 0xB1, 0x0D, 0x60, 0x49, 0x31, 0x01, 0x48, 0x85,
         0xC0, 0x75, 0xEB},
    };
    const u64 lock_rvas[3] = {0x1a5910, 0x1a59d0, 0x1a5d70};
    for (int i = 0; i < 3; ++i) {
        Bytes call{0x48, 0xB8};
        PutU64(call, reinterpret_cast<u64>(&AcquireJobQueueLock));
        Append(call, {0xFF, 0xD0});
        // The call takes 12 bytes; NOPs fill the rest of the 16 or 21, so execution runs on into
        // the code after the loop.
        call.resize(lock_loops[i].size(), 0x90);
        list.push_back({lock_rvas[i], lock_loops[i], call});
    }
    list.push_back({0x1a5df6,
                    {0x48, 0x8B, 0x3D, 0xEB, 0x48, 0x31, 0x01, 0xBE, 0x01, 0x00, 0x00, 0x00, 0xE8, 0xB9,
                     0x45, 0x14, 0x00, 0x31, 0xC0, 0x48, 0x87, 0x05, 0xD0, 0x48, 0x31, 0x01, 0xB0, 0x01},
                    {0x31, 0xC0, 0x48, 0x87, 0x05, 0xE1, 0x48, 0x31, 0x01, 0x48, 0x8B, 0x3D, 0xE2, 0x48,
                     0x31, 0x01, 0xBE, 0x01, 0x00, 0x00, 0x00, 0xE8, 0xB0, 0x45, 0x14, 0x00, 0xB0, 0x01}});
}

// Lets code that expects no call there run a C++ `routine`: the registers such a call may change
// are saved and restored, apart from the two argument registers, which the stubs keep. The
// routine's return value is lost. The stack is aligned because movaps faults on an address that is
// not a multiple of 16.
Bytes RegisterSavingWrapper(u64 routine) {
    Bytes out{0x55, 0x48, 0x89, 0xE5, 0x50, 0x51, 0x52, 0x41, 0x50, 0x41, 0x51, 0x41, 0x52, 0x41, 0x53,
              0x48, 0x83, 0xE4, 0xF0, 0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00};
    // movaps [rsp + 16 i], xmm_i (0F 29) and back (0F 28).
    const auto moves = [&out](u8 opcode) {
        for (u32 i = 0; i < 16; ++i) {
            const u32 offset = 16 * i;
            if (i >= 8) {
                out.push_back(0x44);
            }
            out.push_back(0x0F);
            out.push_back(opcode);
            const u8 reg = static_cast<u8>((i & 7) << 3);
            // Offsets below 0x80 fit a signed byte: register 7 at 112 uses the short form,
            // register 8 at 128 needs four bytes.
            if (offset == 0) {
                Append(out, {static_cast<u8>(0x04 | reg), 0x24});
            } else if (offset < 0x80) {
                Append(out, {static_cast<u8>(0x44 | reg), 0x24, static_cast<u8>(offset)});
            } else {
                Append(out, {static_cast<u8>(0x84 | reg), 0x24});
                PutU32(out, offset);
            }
        }
    };
    moves(0x29);
    Append(out, {0x48, 0xB8});
    PutU64(out, routine);
    Append(out, {0xFF, 0xD0});
    moves(0x28);
    Append(out, {0x48, 0x8D, 0x65, 0xC8, 0x41, 0x5B, 0x41, 0x5A, 0x41, 0x59, 0x41, 0x58, 0x5A, 0x59,
                           0x58, 0x5D, 0xC3});
    return out;
}

// Tests the flag once and returns when it already has the wanted state; otherwise it calls the
// wrapper. `at` must be the stub's final address, because the call inside is relative.
Bytes WaitStub(u32 kind, u64 at, u64 wrapper) {
    const WaitKind& k = kWaitKinds[kind];
    Bytes out = k.compare;
    out.push_back(k.branch);
    // The branch skips to the stub's last byte, the return, over everything appended between. Kind
    // 0 gives 2 + 4 + 5 + 5 + 2 = 18, and kind 5, with its shorter load of the wanted value, 2 + 3
    // + 2 + 5 + 2 = 14.
    out.push_back(static_cast<u8>(k.address.size() + 11 + 3 * k.wanted));
    Append(out, {0x57, 0x56});
    AppendRange(out, k.address);
    if (k.wanted == 1) {
        Append(out, {0xBE, 0x01, 0x00, 0x00, 0x00});
    } else {
        Append(out, {0x31, 0xF6});
    }
    PutBranch(out, 0xE8, at + out.size(), wrapper, "Spin wait stub out of rel32 range");
    Append(out, {0x5E, 0x5F, 0xC3});
    return out;
}

// Tries the exchange once, and only a failed try reaches the wrapper. Either way the lock is held
// when the stub returns.
Bytes LockStub(u32 site, u64 at, u64 wrapper) {
    const LockSite& s = kLockSites[site];
    Bytes out{0x31, 0xC0};
    AppendRange(out, s.exchange);
    // The skip again ends at the return: 2 + 3 + 5 + 4 = 14 bytes.
    Append(out, {0x74, 3 + 11, 0x57, 0x56});
    AppendRange(out, s.address);
    PutBranch(out, 0xE8, at + out.size(), wrapper, "Spin wait stub out of rel32 range");
    Append(out, {0x5E, 0x5F, 0x31, 0xC0, 0xC3});
    return out;
}

// Turns a site into a 5-byte call to its stub, padded with NOPs to the old length; an 8-byte loop
// gets three. `expected` must have at least 5 bytes and is moved from.
void MakeStubCallPatch(std::vector<MemoryPatch>& list, u64 rva, std::vector<u8>&& expected, u64 stub) {
    MemoryPatch patch;
    const u64 d = stub - (GameBase + rva) - 5;
    if (!FitsRel32(d)) {
        throw std::runtime_error("Spin wait stub out of rel32 range");
    }
    patch.rva = rva;
    patch.expected = std::move(expected);
    patch.replacement.assign(patch.expected.size(), 0x90);
    patch.replacement[0] = 0xE8;
    const u32 rel = static_cast<u32>(d);
    std::memcpy(&patch.replacement[1], &rel, 4);
    list.push_back(std::move(patch));
}

void InstallCodeStubs(Core::MemoryManager& memory, std::vector<MemoryPatch>& list, s32 fps) {
    const u64 base = GameBase;
    if (fps > 60) {
        constexpr const char* kMiss = "Motion sound operand out of rel32 range";
        // The first 0x4000 bytes hold the operands and stay writable, while the stub sits in the
        // second half, which alone becomes read-execute.
        const u64 area = MapArea(memory, 0x8000, "zeph motion sound", "Map motion sound operands");
        const float compare = 0.01f;
        const float one = 1.0f;
        auto* data = reinterpret_cast<u8*>(area);
        std::memcpy(data, &compare, 4);
        for (int i = 0; i < 4; ++i) {
            std::memcpy(data + 16 + 4 * i, &one, 4);
        }
        MotionSoundArea = data;
        for (const MotionOperand& operand : kMotionOperands) {
            const u64 d = area - (base + operand.rva + 8);
            if (!FitsRel32(d)) {
                throw std::runtime_error(kMiss);
            }
            MemoryPatch patch{operand.rva, operand.expected, operand.expected};
            const u32 rel = static_cast<u32>(d);
            std::memcpy(&patch.replacement[4], &rel, 4);
            list.push_back(std::move(patch));
        }
        const u64 stub = area + 0x4000;
        Bytes code = kMotionLoad;
        Append(code, {0xC5, 0xF8, 0x59, 0x05});
        if (!FitsRel32(area - stub)) {
            throw std::runtime_error(kMiss);
        }
        // The 8-byte load, 4 opcode bytes and this displacement end at stub + 16, and the operand
        // is at area + 16, so the two 16s cancel and the value is -0x4000.
        PutU32(code, static_cast<u32>(area - stub));
        // Goes back to 0x9e9fc + 8, just past the instruction that the stub repeated first.
        PutBranch(code, 0xE9, stub + code.size(), base + 0x9ea04, kMiss);
        std::memcpy(reinterpret_cast<void*>(stub), code.data(), code.size());
        ProtectArea(memory, stub, 0x4000, "Protect motion sound stub");
        Bytes site;
        PutBranch(site, 0xE9, base + 0x9e9fc, stub, kMiss);
        Append(site, {0x0F, 0x1F, 0x00});
        list.push_back({0x9e9fc, kMotionLoad, site});
    }

    const u64 area = MapArea(memory, 0x4000, "zeph spin waits", "Map spin wait stubs");
    // The code starts with the wrapper for WaitForFlag, so `area` itself is that wrapper's
    // address; the one for AcquireSpinLock follows at `wrapper1`.
    Bytes code = RegisterSavingWrapper(reinterpret_cast<u64>(&WaitForFlag));
    const u64 wrapper1 = area + code.size();
    const Bytes lock_wrapper = RegisterSavingWrapper(reinterpret_cast<u64>(&AcquireSpinLock));
    code.insert(code.end(), lock_wrapper.begin(), lock_wrapper.end());
    u64 wait_stubs[7];
    for (u32 kind = 0; kind < 7; ++kind) {
        // Taken before the append, so it is where the stub will lie. One stub per kind serves all
        // sites of that kind.
        wait_stubs[kind] = area + code.size();
        const Bytes stub = WaitStub(kind, wait_stubs[kind], area);
        code.insert(code.end(), stub.begin(), stub.end());
    }
    u64 lock_stubs[8];
    for (u32 site = 0; site < 8; ++site) {
        lock_stubs[site] = area + code.size();
        const Bytes stub = LockStub(site, lock_stubs[site], wrapper1);
        code.insert(code.end(), stub.begin(), stub.end());
    }
    std::memcpy(reinterpret_cast<void*>(area), code.data(), code.size());
    for (const WaitSite& site : kWaitSites) {
        MakeStubCallPatch(list, site.rva, Bytes(site.expected), wait_stubs[site.kind]);
    }
    for (u32 site = 0; site < 8; ++site) {
        MakeStubCallPatch(list, kLockSites[site].rva, LockSiteBytes(kLockSites[site]), lock_stubs[site]);
    }
    ProtectArea(memory, area, 0x4000, "Protect spin wait stubs");

    AppendJobQueueRecords(list);
}

void InstallPowerUpMenuStub(Core::MemoryManager& memory, std::vector<MemoryPatch>& list, u64 target) {
    const u64 base = GameBase;
    const u64 stub = MapArea(memory, 0x4000, "zeph power-up menu", "Map power-up menu stub");
    // 0x155992 is the end of the 5-byte call at 0x15598d, from which the displacement counts.
    const u64 d = stub - base - 0x155992;
    if (!FitsRel32(d)) {
        throw std::runtime_error("Power-up menu stub out of rel32 range");
    }
    // The site's call has only rel32 reach, so it goes to this jump, which can carry a full 64-bit
    // `target`.
    const Bytes jump = AbsoluteJump(target);
    std::memcpy(reinterpret_cast<void*>(stub), jump.data(), jump.size());
    ProtectArea(memory, stub, 0x4000, "Protect power-up menu stub");
    Bytes site{0xE8};
    PutU32(site, static_cast<u32>(d));
    list.push_back({0x15598d, {0xE8, 0xBE, 0xE7, 0xFF, 0xFF}, site});
}

// Keep this list in step with the install functions. The motion sites are listed at any fps,
// unlike in InstallCodeStubs.
void AppendStubSites(std::vector<CheckedSite>& out) {
    for (const MotionOperand& operand : kMotionOperands) {
        out.push_back({operand.rva, operand.expected});
    }
    out.push_back({0x9e9fc, kMotionLoad});
    for (const WaitSite& site : kWaitSites) {
        out.push_back({site.rva, site.expected});
    }
    for (const LockSite& site : kLockSites) {
        out.push_back({site.rva, LockSiteBytes(site)});
    }
    std::vector<MemoryPatch> job;
    const u64 base = GameBase;
    GameBase = 0;
    AppendJobQueueRecords(job);
    GameBase = base;
    for (const MemoryPatch& record : job) {
        out.push_back({record.rva, record.expected});
    }
    out.push_back({0x15598d, {0xE8, 0xBE, 0xE7, 0xFF, 0xFF}});
}

// Returns once the flag's truth value equals that of `wanted`: with wanted 1, a value of 7 also
// ends the wait. There is no timeout.
void WaitForFlag(const u32* word, u32 wanted) {
    const auto* value = reinterpret_cast<const std::atomic<u32>*>(word);
    PoliteSpin spin(65'537);
    while ((value->load(std::memory_order_acquire) != 0) != (wanted != 0)) {
        spin.Pause();
    }
}

u64 AcquireSpinLock(u64* word) {
    auto* lock = reinterpret_cast<std::atomic<u64>*>(word);
    PoliteSpin spin(65'537);
    for (;;) {
        u64 expected = 0;
        // The plain load comes first so that waiters do not keep claiming the cache line with a
        // locked exchange while the lock is held.
        if (lock->load(std::memory_order_relaxed) == 0 &&
            lock->compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            return 0;
        }
        spin.Pause();
    }
}

u64 AcquireJobQueueLock() { return AcquireSpinLock(reinterpret_cast<u64*>(GameBase + kJobQueueLock)); }

u64 StoreAndWake(s32 value) {
    const u64 queue = *reinterpret_cast<const u64*>(GameBase + kJobQueuePointer);
    auto* word = reinterpret_cast<std::atomic<s64>*>(queue + 0x28);
    // The store comes before the wake, since a woken waiter that still read the old value could
    // sleep again. The value is sign-extended to 64 bits.
    word->store(value, std::memory_order_release);
    Host::WakeByAddressAll(word);
    return *reinterpret_cast<const u64*>(GameBase + kJobQueueResult);
}

} // namespace Zeph::Patches
