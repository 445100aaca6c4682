/*
 * Hooks the loaded game image so that cheats, prompts and bloom can be switched while it runs.
 * InstallExtras finds each site by signature, writes its stub into a slot of its own and keeps a
 * branch record; the records are applied only when all stubs are written and no longer writable.
 * After that, switching needs no patching: a stub reads its byte in LiveFlags each time the game
 * passes the site and chooses its path from it. The last part gathers those flags and the values
 * of the registered callbacks into one LiveExtras and hands it to the save callback.
 */
#include "game/patches/extras.h"

#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "game/patches/trampoline.h"
#include "orbis/common/log.h"
#include "orbis/core/memory/memory_manager.h"

namespace Zeph::Patches {

// The stubs hold the absolute addresses of these bytes, so the array must stay where it is.
// Entries 0 to 6 switch the cheats, 7 the prompts and 10 the bloom stub.
u8 LiveFlags[11] = {};
// Set to 1 only after the hooks are applied. Entry 7 is set if even one prompt kind was placed,
// and flag 10 has no entry here.
u8 LiveFlagAvailable[8] = {};

namespace {

using Bytes = std::vector<u8>;

// A longer stub would run into the next slot. The longest, for flag 0, takes 109 bytes, and at
// most 14 slots are used, 1,792 bytes of the area.
constexpr u64 kSlot = 128;
constexpr u64 kAreaSize = 0x10000;
constexpr u64 kReservedBehindImage = 0x800000;

// site must hold whole instructions that work at any address, because CheatStub copies them and
// runs them elsewhere, and at least the 5 bytes of a rel32 jump. The same freedom from position
// applies to replacement, which also runs with the stack pointer 128 bytes lower than at the site.
struct CheatPatch {
    u32 flag;
    const char* signature;
    u32 offset;
    Bytes site;
    Bytes replacement;
};

// Rows are picked by their flag and not by their index. Rows that share a flag, as the two of flag
// 3 do, are installed together or not at all.
const CheatPatch kCheats[8] = {
    {0, "c4 c1 7a 11 85 cc 01 00 00 49 8b 45 00 4c 89 ef", 0, {0xC4, 0xC1, 0x7A, 0x11, 0x85, 0xCC, 0x01, 0x00, 0x00},
     {0x9C, 0x41, 0x80, 0xBD, 0x98, 0x02, 0x00, 0x00, 0x00, 0x75, 0x09, 0xC4, 0xC1, 0x7A, 0x10,
      0x85, 0xD0, 0x01, 0x00, 0x00, 0x9D, 0xC4, 0xC1, 0x7A, 0x11, 0x85, 0xCC, 0x01, 0x00, 0x00}},
    {1, "c5 fa 5f c2 c5 fa 5d c1 c5 fa 11 83 d0 01 00 00", 8, {0xC5, 0xFA, 0x11, 0x83, 0xD0, 0x01, 0x00, 0x00},
     {0xC5, 0xFA, 0x10, 0x83, 0xD0, 0x01, 0x00, 0x00, 0xC5, 0xFA, 0x11, 0x83, 0xD0, 0x01, 0x00, 0x00}},
    {2, "c5 fa 5f c2 c5 fa 5d c1 c5 fa 11 87 d4 01 00 00 c3", 8, {0xC5, 0xFA, 0x11, 0x87, 0xD4, 0x01, 0x00, 0x00},
     {0xC5, 0xFA, 0x10, 0x87, 0xD4, 0x01, 0x00, 0x00, 0xC5, 0xFA, 0x11, 0x87, 0xD4, 0x01, 0x00, 0x00}},
    {3, "80 8b 68 01 00 00 80 c5 fa 11 8b d8 01 00 00 c5 f8 2e e0 73 20", 7,
     {0xC5, 0xFA, 0x11, 0x8B, 0xD8, 0x01, 0x00, 0x00}, {0xC7, 0x83, 0xD8, 0x01, 0x00, 0x00, 0x28, 0x6B, 0x6E, 0x4E}},
    {3, "c5 fa 11 8b d8 01 00 00 c5 fa 10 4d f4 c5 f8 2e c8", 0, {0xC5, 0xFA, 0x11, 0x8B, 0xD8, 0x01, 0x00, 0x00},
     {0xC7, 0x83, 0xD8, 0x01, 0x00, 0x00, 0x28, 0x6B, 0x6E, 0x4E}},
    {4, "c5 fa 11 87 e8 01 00 00 48 8b 87 b0 01 00 00 a9 00 00 04 00", 0,
     {0xC5, 0xFA, 0x11, 0x87, 0xE8, 0x01, 0x00, 0x00}, {0xC7, 0x87, 0xE8, 0x01, 0x00, 0x00, 0xF0, 0x23, 0x74, 0x49}},
    {6, "48 8b 08 b8 03 00 00 00 f6 c1 08 75 1b b8 02 00 00 00", 3, {0xB8, 0x03, 0x00, 0x00, 0x00, 0xF6, 0xC1, 0x08},
     {0xB8, 0x03, 0x00, 0x00, 0x00, 0x85, 0xC0, 0x90}},
    {5, "0f 84 ?? ?? ?? ?? 41 f6 84 24 ac 04 00 00 04 0f 85 ?? ?? ?? ??", 6,
     {0x41, 0xF6, 0x84, 0x24, 0xAC, 0x04, 0x00, 0x00, 0x04},
     {0x41, 0x80, 0xBC, 0x24, 0x98, 0x02, 0x00, 0x00, 0x00, 0x75, 0x07, 0xA9, 0x00, 0x00,
      0x00, 0x00, 0xEB, 0x09, 0x41, 0xF6, 0x84, 0x24, 0xAC, 0x04, 0x00, 0x00, 0x04}},
};

// patched is the number of bytes the branch record replaces, while covered can reach further: kind
// 4 replaces 18 bytes, but its stub can also return to site + 38.
struct QteKind {
    const char* signature;
    u32 offset;
    u32 covered; // bytes from the site that must lie in an executable segment
    Bytes site;  // bytes the site must start with
    u8 opcode;
    u32 patched;
};

const QteKind kQteKinds[5] = {
    {"55 48 89 e5 41 56 53 49 89 fe c5 fa 10 05 ?? ?? ?? ?? 31 ff 4c 89 f6 e8 ?? ?? ?? ?? 4c 8d 05 ?? ?? ?? ?? 49 8b "
     "58 10 0f b7 d3",
     0, 6, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56}, 0xE9, 6},
    {"66 83 7b 10 03 77 ?? 8b 87 98 00 00 00 c4 e2 78 f2 8f 94 00 00 00 8b 53 10 8d 72 04", 7, 15,
     {0x8B, 0x87, 0x98, 0x00, 0x00, 0x00, 0xC4, 0xE2, 0x78, 0xF2, 0x8F, 0x94, 0x00, 0x00, 0x00}, 0xE9, 15},
    {"41 0f b6 77 2c 48 8d 55 cc 48 8b 7d b8 e8 ?? ?? ?? ?? 41 89 c4 45 85 e4", 13, 5, {0xE8}, 0xE8, 5},
    {"83 c0 02 45 8b 8e 94 00 00 00 44 20 c2 31 f6 41 0f a3 c1", 3, 7, {0x45, 0x8B, 0x8E, 0x94, 0x00, 0x00, 0x00},
     0xE9, 7},
    {"48 8b 40 10 48 8b 40 08 f6 80 94 00 00 00 20 74 1d f6 80 98 00 00 00 20 75 14 c4 c1 7a 10 04 24", 8, 38,
     {0xF6, 0x80, 0x94, 0x00, 0x00, 0x00, 0x20, 0x74, 0x1D, 0xF6, 0x80, 0x98, 0x00, 0x00, 0x00, 0x20, 0x75, 0x14},
     0xE9, 18},
};

constexpr const char* kBloomSite = "80 bb 69 04 00 00 00 48 89 da 0f 84 ?? ?? ?? ?? 4c 89 ad c0 fb ff ff";
constexpr const char* kBloomValues =
    "48 8d 05 ?? ?? ?? ?? 44 89 38 e9 ?? ?? ?? ?? 48 8d 05 ?? ?? ?? ?? 44 89 38 e9 ?? ?? ?? ?? 48 8d 05 ?? ?? ?? ?? "
    "44 89 38 e9 ?? ?? ?? ?? 41 83 fd 0f 0f 8f";
const Bytes kBloomCompare{0x80, 0xBB, 0x69, 0x04, 0x00, 0x00, 0x00};

void PutU64(Bytes& out, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

// An indirect jump through the 8 bytes that follow it, 14 bytes in all. It reaches any address and
// changes no register or flag, so a stub can return to the game from any distance.
void PutJump(Bytes& out, u64 target) {
    out.insert(out.end(), {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00});
    PutU64(out, target);
}

// The prefix is a 64-bit load of a constant into a register, and the flag's address is that
// constant; 10 bytes in all, a length the jump distances in the stubs rely on.
void PutFlagAddress(Bytes& out, const u8 prefix[2], u32 flag) {
    out.insert(out.end(), prefix, prefix + 2);
    PutU64(out, reinterpret_cast<u64>(&LiveFlags[flag]));
}

constexpr u8 kMovRax[2] = {0x48, 0xB8};
constexpr u8 kMovRcx[2] = {0x48, 0xB9};
constexpr u8 kMovR9[2] = {0x49, 0xB9};

// Reads the image directly, so the range must have been checked first.
bool BytesAt(const PatchImage& image, u64 rva, const Bytes& bytes) {
    return std::memcmp(reinterpret_cast<const void*>(image.base + rva), bytes.data(), bytes.size()) == 0;
}

// The site of a signature when its bytes lie in an executable segment and start with `site`.
u64 FindSite(const PatchImage& image, const char* signature, u32 offset, u64 covered, const Bytes& site) {
    const u64 rva = FindSignature(image, signature, offset);
    // The order matters: the bytes are compared only after the range is known to be executable.
    // With offset 8, as for flag 1, the site starts 8 bytes into the signature.
    if (rva == kNoSite || !RangeInLoadable(image, rva, covered, true) || !BytesAt(image, rva, site)) {
        return kNoSite;
    }
    return rva;
}

// Builds both paths behind one test of the flag: the replacement when it is set, the original site
// bytes when it is clear. Both return to the first byte after the site, with rax and the flags
// restored before the chosen bytes run.
Bytes CheatStub(const CheatPatch& row, u64 site) {
    const u64 back = site + row.site.size();
    // Steps over the 128-byte red zone of System V before pushing, since the hooked function may
    // keep data there. It uses lea because that leaves the flags alone until they are saved.
    Bytes out{0x48, 0x8D, 0x64, 0x24, 0x80, 0x9C, 0x50};
    PutFlagAddress(out, kMovRax, row.flag);
    // The jump skips the rest of the set path: 2 bytes of pops, the replacement, 8 bytes of stack
    // restore and the 14-byte jump, hence the 24. For flag 0 that is 30 + 24 = 54. The distance is
    // a signed byte, so a replacement may have at most 103 bytes.
    out.insert(out.end(), {0x80, 0x38, 0x00, 0x74, static_cast<u8>(row.replacement.size() + 24), 0x58, 0x9D});
    out.insert(out.end(), row.replacement.begin(), row.replacement.end());
    // Undoes the 128-byte step, again with lea, so flags set by the replacement or by the original
    // bytes reach the game.
    const Bytes restore{0x48, 0x8D, 0xA4, 0x24, 0x80, 0x00, 0x00, 0x00};
    out.insert(out.end(), restore.begin(), restore.end());
    PutJump(out, back);
    out.insert(out.end(), {0x58, 0x9D});
    out.insert(out.end(), row.site.begin(), row.site.end());
    out.insert(out.end(), restore.begin(), restore.end());
    PutJump(out, back);
    return out;
}

// Each stub tests flag 7 and then continues where its own site expects. The short jump distances
// are counted by hand from the bytes, so a changed byte count means recounting them. It reads the
// site's current bytes for kind 2 and must therefore run before the records are applied.
Bytes QteStub(const PatchImage& image, u32 kind, u64 rva) {
    const u64 site = image.base + rva;
    Bytes out;
    switch (kind) {
    case 0:
        // The site is a function's entry. With the flag set the stub returns 1 at once; otherwise
        // it runs the six replaced bytes and goes on behind them.
        PutFlagAddress(out, kMovRax, 7);
        out.insert(out.end(), {0x80, 0x38, 0x00, 0x74, 0x06, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3,
                               0x55, 0x48, 0x89, 0xE5, 0x41, 0x56});
        PutJump(out, site + 6);
        break;
    case 1:
        // With the flag clear this repeats the replaced computation. With it set, ecx becomes a
        // mask with the single bit n + 4, where n is the 16-bit value at rbx + 0x10: n = 2 gives
        // 0x40.
        PutFlagAddress(out, kMovRax, 7);
        out.insert(out.end(), {0x80, 0x38, 0x00, 0x75, 0x12, 0x8B, 0x87, 0x98, 0x00, 0x00, 0x00, 0x89, 0xC1,
                               0xF7, 0xD1, 0x23, 0x8F, 0x94, 0x00, 0x00, 0x00, 0xEB, 0x10, 0x0F, 0xB7, 0x4B,
                               0x10, 0x83, 0xC1, 0x04, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xD3, 0xE0, 0x89, 0xC1});
        PutJump(out, site + 15);
        break;
    case 2: {
        // The site is a call and stays one, so the return address is already on the stack. With
        // the flag set the stub stores a float, returns 1 and lands behind the call; otherwise it
        // jumps to the original callee, which returns there itself.
        s32 displacement;
        std::memcpy(&displacement, reinterpret_cast<const void*>(site + 1), 4);
        PutFlagAddress(out, kMovRax, 7);
        out.insert(out.end(), {0x80, 0x38, 0x00, 0x74, 0x1B, 0xC5, 0xFA, 0x10, 0x45, 0xC4, 0x83, 0xFE, 0x0C,
                               0x75, 0x06, 0xC4, 0xC1, 0x7A, 0x10, 0x47, 0x14, 0xC5, 0xFA, 0x11, 0x43, 0x08,
                               0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
        // A call's displacement counts from the end of its 5 bytes and is signed, so it is widened
        // as s64 before being added.
        PutJump(out, site + 5 + static_cast<u64>(static_cast<s64>(displacement)));
        break;
    }
    case 3:
        // Uses r9 because the replaced load overwrites it anyway, so nothing has to be saved. That
        // load sits between the flag's test and the jump, which works because a load leaves the
        // flags as they are.
        PutFlagAddress(out, kMovR9, 7);
        out.insert(out.end(), {0x41, 0x80, 0x39, 0x00, 0x45, 0x8B, 0x8E, 0x94, 0x00, 0x00, 0x00, 0x74, 0x04,
                               0x41, 0x0F, 0xAB, 0xC1});
        PutJump(out, site + 7);
        break;
    default:
        // Repeats the site's two tests when the flag is clear. The first jump below goes on right
        // behind the replaced bytes and the second goes where both of the site's branches lead; a
        // set flag goes straight to the first.
        PutFlagAddress(out, kMovRcx, 7);
        out.insert(out.end(), {0x80, 0x39, 0x00, 0x75, 0x12, 0xF6, 0x80, 0x94, 0x00, 0x00, 0x00, 0x20, 0x74, 0x17,
                               0xF6, 0x80, 0x98, 0x00, 0x00, 0x00, 0x20, 0x75, 0x0E});
        PutJump(out, site + 18);
        PutJump(out, site + 38);
        break;
    }
    return out;
}

// Whether a kind-3 site's callee lies in an executable segment.
bool CalleeInCode(const PatchImage& image, u64 rva) {
    // Used for kind 2, whose stub jumps to this callee. The 5 is the length of the call, and the
    // sum is signed so that a callee before the image start is refused.
    s32 displacement;
    std::memcpy(&displacement, reinterpret_cast<const void*>(image.base + rva + 1), 4);
    const s64 callee = static_cast<s64>(rva) + 5 + displacement;
    return callee >= 0 && RangeInLoadable(image, static_cast<u64>(callee), 1, true);
}

// A rip-relative target of the bloom value pattern, when it lies in writable memory.
u64 BloomValue(const PatchImage& image, u64 x, u64 operand) {
    s32 displacement;
    std::memcpy(&displacement, reinterpret_cast<const void*>(image.base + x + operand), 4);
    // The displacement counts from the end of its own 4 bytes: x = 0x1000, operand 3 and
    // displacement 0x200 give 0x1207.
    const u64 rva = x + operand + 4 + static_cast<u64>(static_cast<s64>(displacement));
    return RangeInLoadable(image, rva, 4, false, true) ? rva : kNoSite;
}

// Hands out slots and collects the records. Placing a stub does not touch the game's code; the
// site changes only when its record is applied.
struct Builder {
    const PatchImage& image;
    u64 area;
    u32 slot = 0;
    std::vector<MemoryPatch> records;

    u64 SlotAddress() const { return area + kSlot * slot; }
    // Writes the stub in the next slot and builds its site record; false when out of reach.
    bool Place(u64 rva, u64 length, u8 opcode, const Bytes& stub, std::vector<MemoryPatch>& into) {
        const auto* site = reinterpret_cast<const u8*>(image.base + rva);
        MemoryPatch patch;
        // Comes before the stub is written, so a site out of reach leaves the slot free and adds
        // no record. The site's present bytes go along as the expected ones.
        if (!MakeRelativeBranchPatch(image.base, rva, length, opcode, SlotAddress(), Bytes(site, site + length),
                                     patch)) {
            return false;
        }
        std::memcpy(reinterpret_cast<void*>(SlotAddress()), stub.data(), stub.size());
        into.push_back(std::move(patch));
        ++slot;
        return true;
    }
};

} // namespace

std::vector<const char*> ExtrasSignaturesForTest() {
    std::vector<const char*> out;
    for (const CheatPatch& row : kCheats) {
        out.push_back(row.signature);
    }
    for (const QteKind& kind : kQteKinds) {
        out.push_back(kind.signature);
    }
    out.push_back(kBloomSite);
    out.push_back(kBloomValues);
    return out;
}

ExtrasResult InstallExtras(Core::MemoryManager& memory, const PatchImage& image, u32 debug_level) {
    ExtrasResult result;
    u64 area = 0;
    // Asks for the area close behind the image because the sites reach their stubs with rel32
    // branches, which span about 2 GB either way.
    if (memory.MapMemory(&area, image.base + image.image_size + kReservedBehindImage, kAreaSize,
                         Core::MemoryProt::CpuReadWrite | Core::MemoryProt::CpuExec, Core::MemoryMapFlags::NoFlags,
                         Core::VMAType::Code, "zeph extras stubs") != 0 ||
        area == 0) {
        Common::Log::WriteLine("Extras: cannot allocate executable stub memory; live code hooks unavailable");
        return result;
    }
    Builder b{image, area, 0, {}};
    bool found[8] = {};

    // Collects a flag's records apart and adds them only when all its rows were placed, so a flag
    // is never half installed.
    for (u32 flag = 0; flag < 7; ++flag) {
        std::vector<MemoryPatch> flag_records;
        const u32 first_slot = b.slot;
        bool ok = false;
        for (const CheatPatch& row : kCheats) {
            if (row.flag != flag) {
                continue;
            }
            const u64 rva = FindSite(image, row.signature, row.offset, row.site.size(), row.site);
            ok = rva != kNoSite &&
                 b.Place(rva, row.site.size(), 0xE9, CheatStub(row, image.base + rva), flag_records);
            if (!ok) {
                break;
            }
        }
        if (!ok) {
            b.slot = first_slot; // the dropped flag's slots are used again
            continue;
        }
        found[flag] = true;
        b.records.insert(b.records.end(), flag_records.begin(), flag_records.end());
    }

    // Prompt kinds stand alone: one that is not found or out of reach is left out and the others
    // still work.
    for (u32 kind = 0; kind < 5; ++kind) {
        const QteKind& k = kQteKinds[kind];
        const u64 rva = FindSite(image, k.signature, k.offset, k.covered, k.site);
        if (rva == kNoSite || (kind == 2 && !CalleeInCode(image, rva))) {
            continue;
        }
        if (b.Place(rva, k.patched, k.opcode, QteStub(image, kind, rva), b.records)) {
            ++result.qte_kinds;
            found[7] = true;
        }
    }

    const u64 bloom = FindSignature(image, kBloomSite, 0);
    const u64 values = FindSignature(image, kBloomValues, 0);
    if (bloom != kNoSite && values != kNoSite && RangeInLoadable(image, bloom, 7, true) &&
        BytesAt(image, bloom, kBloomCompare)) {
        // The three loads in the pattern are 15 bytes apart, so their displacements sit at 3, 18
        // and 33.
        const u64 v[3] = {BloomValue(image, values, 3), BloomValue(image, values, 18), BloomValue(image, values, 33)};
        if (v[0] != kNoSite && v[1] != kNoSite && v[2] != kNoSite) {
            Bytes stub;
            PutFlagAddress(stub, kMovRax, 10);
            // The 0x2F skips the three 15-byte checks and the 2-byte jump behind them, 47 bytes,
            // and lands on the original compare. So flag 10, when set, restores the game's own
            // test.
            stub.insert(stub.end(), {0x80, 0x38, 0x00, 0x75, 0x2F});
            // Distances from each check to the original compare: two more checks and the short
            // jump are 32 bytes, one check and the jump 17, the jump alone 2.
            const u8 skips[3] = {0x20, 0x11, 0x02};
            for (int i = 0; i < 3; ++i) {
                stub.insert(stub.end(), kMovRax, kMovRax + 2);
                PutU64(stub, image.base + v[i]);
                stub.insert(stub.end(), {0x83, 0x38, 0x00, 0x75, skips[i]});
            }
            // Reached when all three values are zero. It skips the 7-byte compare, and the last
            // check has left the result "equal", so the game's conditional jump behind the site is
            // taken as if its own byte were 0.
            stub.insert(stub.end(), {0xEB, 0x07});
            stub.insert(stub.end(), kBloomCompare.begin(), kBloomCompare.end());
            PutJump(stub, image.base + bloom + 7);
            b.Place(bloom, 7, 0xE9, stub, b.records);
        }
    }

    result.stubs = b.slot;
    if (b.records.empty()) {
        Common::Log::WriteLine("Extras: no live code hook signatures matched EBOOT");
        return result;
    }
    try {
        // Written once: the stubs stay executable and never writable again.
        if (memory.Protect(area, kAreaSize, Core::MemoryProt::CpuRead | Core::MemoryProt::CpuExec) != 0) {
            throw std::runtime_error("Protect extras stubs");
        }
        ApplyMemoryPatches(image, b.records.data(), b.records.size(), "extras");
    } catch (const std::exception& e) {
        Common::Log::WriteLine(fmt::format("Extras: failed to apply live code hooks ({})", e.what()));
        return result;
    }
    result.applied = true;
    result.records = static_cast<u32>(b.records.size());
    // Done last, so a failure above leaves every entry at 0.
    for (u32 i = 0; i < 8; ++i) {
        if (found[i]) {
            LiveFlagAvailable[i] = 1;
        }
    }
    if (debug_level > 0) {
        Common::Log::WriteLine(
            fmt::format("Extras: installed {} live code hook sites (Auto QTE ready for {}/5 prompt kinds)",
                        result.records, result.qte_kinds));
    }
    return result;
}

namespace {

std::mutex& SnapshotMutex() {
    static std::mutex mutex;
    return mutex;
}

LiveExtrasSources& Sources() {
    static LiveExtrasSources sources;
    return sources;
}

} // namespace

// Takes no lock, so it must be called before other threads read or save the settings.
void SetLiveExtrasSources(LiveExtrasSources sources) { Sources() = std::move(sources); }

// A callback that is not set leaves the default of its field. Flags are reduced to 0 or 1, and
// live.flags must not be longer than the 11 entries of LiveFlags.
LiveExtras CurrentLiveExtras() {
    const LiveExtrasSources& s = Sources();
    LiveExtras live;
    if (s.vibration) {
        live.vibration = s.vibration();
    }
    if (s.mute_in_background) {
        live.mute_in_background = s.mute_in_background();
    }
    if (s.prompt_style) {
        live.prompt_style = s.prompt_style();
    }
    if (s.keep_mouse_cursor_hidden) {
        live.keep_mouse_cursor_hidden = s.keep_mouse_cursor_hidden();
    }
    for (std::size_t i = 0; i < live.flags.size(); ++i) {
        live.flags[i] = LiveFlags[i] != 0 ? 1 : 0;
    }
    return live;
}

void SaveSettingsSnapshot() {
    // Held from reading the values to the end of the save, so of two callers the later one cannot
    // be overwritten by an older snapshot. The save callback must not call this function again, as
    // the mutex is not recursive.
    std::lock_guard lock(SnapshotMutex());
    const LiveExtras live = CurrentLiveExtras();
    // Checked before saving, so values out of range never reach the callback: vibration may be at
    // most 100 and prompt_style at most 3.
    if (live.vibration > 100 || live.prompt_style > 3) {
        throw std::runtime_error("Invalid extras configuration");
    }
    if (!Sources().save) {
        throw std::runtime_error("Cannot save config.cfg");
    }
    Sources().save(live);
}

} // namespace Zeph::Patches
