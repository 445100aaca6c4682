/*
 * Builds the machine code and the patch records that lead game functions into hooks and back.
 * FindSignature turns a byte pattern into a site's rva, DetourPatch and MakeRelativeBranchPatch
 * describe the bytes to write there, and MakeTrampoline copies the overwritten prologue to
 * executable memory so that the original function can still be called. Patches are only described
 * here, not written to the game's code. GameBase must be set before DetourPatch or MakeTrampoline,
 * since both read the game's code through it.
 */
#include "game/patches/trampoline.h"

#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "host/code_arena.h"

namespace Zeph::Patches {

u64 GameBase = 0;

namespace {

void PutU64(std::vector<u8>& out, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

// Built on first use and kept until the program ends; no trampoline is given back, as hooks may
// hold its address for the whole run.
Host::CodeArena& TrampolineArena() {
    static Host::CodeArena arena;
    return arena;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

struct Pattern {
    u8 bytes[64];
    bool wild[64];
    u32 count = 0;
};

bool ParsePattern(std::string_view text, Pattern& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || text[i + 1] == ' ' || out.count == 64) {
            return false;
        }
        if (text[i] == '?' && text[i + 1] == '?') {
            out.wild[out.count] = true;
            out.bytes[out.count] = 0;
        } else {
            const int hi = HexDigit(text[i]);
            const int lo = HexDigit(text[i + 1]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            out.wild[out.count] = false;
            out.bytes[out.count] = static_cast<u8>(hi << 4 | lo);
        }
        ++out.count;
        i += 2;
    }
    return true;
}

} // namespace

std::vector<u8> AbsoluteJump(u64 target) {
    std::vector<u8> out{0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
    PutU64(out, target);
    return out;
}

MemoryPatch DetourPatch(const DetourEntry& entry) {
    MemoryPatch patch;
    patch.rva = entry.rva;
    const auto* site = reinterpret_cast<const u8*>(GameBase + entry.rva);
    // Taken from memory as it is now, so the record must be made before the site is patched; 14 is
    // the length of AbsoluteJump's code.
    patch.expected.assign(site, site + 14);
    patch.replacement = AbsoluteJump(reinterpret_cast<u64>(entry.hook));
    return patch;
}

std::vector<u8> TrampolineBytes(u64 target, std::span<const u8> prologue, u32 call_position) {
    const u64 length = prologue.size();
    std::vector<u8> block(prologue.begin(), prologue.end());
    const std::vector<u8> back = AbsoluteJump(target + length);
    block.insert(block.end(), back.begin(), back.end());
    if (call_position == 0) {
        return block;
    }
    // Makes c + 1 the start of the displacement and c + 5 the end of the instruction for both
    // forms: E8 has one opcode byte, 0F 8x has two.
    const u64 c = prologue[call_position] == 0xE8 ? call_position : call_position + 1;
    if (c + 5 > length) {
        throw std::logic_error("Trampoline branch lies outside its prologue");
    }
    s32 displacement;
    std::memcpy(&displacement, &block[c + 1], 4);
    const u64 destination = target + c + 5 + static_cast<u64>(static_cast<s64>(displacement));
    const std::vector<u8> onward = AbsoluteJump(destination);
    block.insert(block.end(), onward.begin(), onward.end());
    // The second jump starts at length + 14. With a 16-byte prologue and E8 at 5, the instruction
    // ends at 10, the jump stands at 30 and the new displacement is 20. Being relative within the
    // block, it holds wherever the block is placed.
    const s32 reaimed = static_cast<s32>((length + 14) - (c + 5));
    std::memcpy(&block[c + 1], &reaimed, 4);
    return block;
}

u64 MakeTrampoline(u64 rva, const u8* prologue, u64 length, u32 call_position) {
    const u64 target = GameBase + rva;
    // Must run before the detour is written: afterwards the site holds the jump and no longer the
    // prologue.
    if (std::memcmp(reinterpret_cast<const void*>(target), prologue, length) != 0) {
        throw std::runtime_error(fmt::format("Engine prologue at RVA {:#x} does not match EBOOT", rva));
    }
    const std::vector<u8> block = TrampolineBytes(target, {prologue, length}, call_position);
    Host::CodeSpan span;
    try {
        span = TrampolineArena().Allocate(block.size());
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Allocate engine trampoline");
    }
    // The arena's executable view is published with the bytes; x86-64 needs no cache flush.
    std::memcpy(span.write, block.data(), block.size());
    // Callers get the address in the executable view; the bytes went in through the writable one.
    return reinterpret_cast<u64>(span.exec);
}

bool MakeRelativeBranchPatch(u64 base, u64 site_rva, u64 site_length, u8 opcode, u64 target,
                             std::vector<u8>&& expected, MemoryPatch& out) {
    // `expected` is consumed even when the branch does not reach; `out` is then left untouched.
    std::vector<u8> taken = std::move(expected);
    const u64 d = target - base - site_rva;
    // The displacement counts from the end of the 5-byte branch, so d - 5 must fit an s32. That
    // allows d from -0x7FFFFFFB to 0x80000004, which the addition maps onto 0 to 0xFFFFFFFF in one
    // unsigned test.
    if (d + 0x7FFFFFFBull > 0xFFFFFFFFull) {
        return false;
    }
    const u32 rel = static_cast<u32>(d - 5);
    MemoryPatch patch;
    patch.rva = site_rva;
    // Needs a site_length of at least 5; a site of 7 bytes gets the branch and two NOPs.
    patch.replacement.assign(site_length, 0x90);
    patch.replacement[0] = opcode;
    std::memcpy(&patch.replacement[1], &rel, 4);
    patch.expected = std::move(taken);
    out = std::move(patch);
    return true;
}

u64 FindSignature(const PatchImage& image, std::string_view text, u32 site_offset) {
    Pattern pattern;
    if (!ParsePattern(text, pattern) || pattern.count == 0 || site_offset >= pattern.count) {
        return kNoSite;
    }
    // The longest run of fixed bytes, the first among equals; it only speeds the search.
    u32 anchor = 0;
    u32 anchor_length = 0;
    for (u32 i = 0; i < pattern.count;) {
        if (pattern.wild[i]) {
            ++i;
            continue;
        }
        u32 j = i;
        while (j < pattern.count && !pattern.wild[j]) {
            ++j;
        }
        if (j - i > anchor_length) {
            anchor = i;
            anchor_length = j - i;
        }
        i = j;
    }
    if (anchor_length == 0) {
        return kNoSite;
    }
    u64 found = kNoSite;
    for (const Core::Loader::elf_program_header& p : image.headers) {
        // In ELF terms: loadable segments (PT_LOAD) with the execute flag (PF_X).
        if (p.p_type != 1 || (p.p_flags & 1) == 0) {
            continue;
        }
        const u64 length = std::min(p.p_filesz, p.p_memsz);
        if (length < pattern.count || !SpanInImage(image, p.p_vaddr, length)) {
            continue;
        }
        const u8* segment = reinterpret_cast<const u8*>(image.base + p.p_vaddr);
        // Anchor hits whose pattern start lies in [0, length - count].
        const u8* from = segment + anchor;
        // With length 100, count 10, anchor 3 and anchor_length 4 the end is 97, so the last hit
        // can begin at 93 and its pattern at 90.
        const u8* end = segment + (length - pattern.count) + anchor + anchor_length;
        while (from + anchor_length <= end) {
            const void* hit = memmem(from, static_cast<std::size_t>(end - from), &pattern.bytes[anchor], anchor_length);
            if (hit == nullptr) {
                break;
            }
            const u8* start = static_cast<const u8*>(hit) - anchor;
            bool match = true;
            for (u32 i = 0; i < pattern.count && match; ++i) {
                match = pattern.wild[i] || start[i] == pattern.bytes[i];
            }
            if (match) {
                // `found` outlives the segment loop, so a second match in another segment also
                // makes the signature ambiguous.
                if (found != kNoSite) {
                    return kNoSite;
                }
                found = p.p_vaddr + static_cast<u64>(start - segment) + site_offset;
            }
            // Moves on by one byte, not by the anchor's length, so overlapping matches are seen
            // too.
            from = static_cast<const u8*>(hit) + 1;
        }
    }
    return found;
}

} // namespace Zeph::Patches
