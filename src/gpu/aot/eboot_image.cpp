/*
 * Translates virtual addresses of the game executable into file offsets and reads the shader
 * programs linked into its data. EbootFileOffset finds the loadable segment that holds the address
 * and, in a wrapped file, the wrapper entry that says where that segment lies. ReadLinkedProgram
 * works on file offsets alone, so a caller with an address must translate it first. Sizes and
 * offsets come from the file, so they are tested by subtraction or widened to 64 bits before use.
 */
#include "gpu/aot/eboot_image.h"

#include <cstring>
#include <stdexcept>

#include "gpu/aot/bounded_read.h"
#include "gpu/gcn/program_words.h"

namespace Gpu::Aot {

namespace {

constexpr std::uint32_t kElfMagic = 0x464C457F;
constexpr std::uint64_t kSelfEntries = 32;
constexpr std::uint64_t kSelfEntryBytes = 32;
constexpr std::uint64_t kProgramHeaderBytes = 56;
constexpr std::uint32_t kLoadable = 1;
constexpr std::uint64_t kEntryHoldsSegment = 0x800;
constexpr std::uint64_t kEntryEncrypted = 0x2;
constexpr std::uint64_t kEntryCompressed = 0x8;
constexpr std::uint64_t kFooterBytes = 28;

} // namespace

std::uint64_t EbootFileOffset(std::span<const std::uint8_t> file, std::uint64_t address, std::uint64_t length) {
    const std::uint64_t size = file.size();
    const bool self = ReadLe<std::uint32_t>(file, 0) == kSelfMagic;
    std::uint64_t entries = 0;
    std::uint64_t image = 0;
    // The wrapper places a 32-byte header and one 32-byte entry per segment before the ELF image:
    // with 10 entries the image starts at 32 + 320 = 352. A bare ELF starts at 0.
    if (self) {
        entries = ReadLe<std::uint16_t>(file, 24);
        image = kSelfEntries + kSelfEntryBytes * entries;
    }
    if (ReadLe<std::uint32_t>(file, image) != kElfMagic) {
        Fail("Unknown EBOOT format");
    }
    const std::uint64_t phoff = ReadLe<std::uint64_t>(file, image + 32);
    const std::uint64_t phnum = ReadLe<std::uint16_t>(file, image + 56);
    Require(phoff <= size - image);
    const std::uint64_t table = image + phoff;

    std::uint64_t index = 0;
    std::uint64_t base = 0, vaddr = 0, filesz = 0;
    bool found = false;
    for (; index < phnum && !found; ++index) {
        Require(index * kProgramHeaderBytes <= size - table);
        const std::uint64_t ph = table + index * kProgramHeaderBytes;
        const auto type = ReadLe<std::uint32_t>(file, ph);
        const auto offset = ReadLe<std::uint64_t>(file, ph + 8);
        const auto start = ReadLe<std::uint64_t>(file, ph + 16);
        const auto bytes = ReadLe<std::uint64_t>(file, ph + 32);
        // Each subtraction follows the comparison that keeps it from wrapping below zero. The size
        // is the segment's size in the file, so an address in its zero-filled tail counts as not
        // mapped.
        if (type == kLoadable && start <= address && address - start <= bytes && length <= bytes - (address - start)) {
            found = true;
            base = offset;
            vaddr = start;
            filesz = bytes;
        }
    }
    if (!found) {
        Fail("EBOOT address not mapped");
    }
    // The loop steps the index once more after the match, hence the 1 taken off. Wrapper entries
    // name their program header by this number, in bits 20 to 31 of the flags.
    const std::uint64_t winner = index - 1;
    for (std::uint64_t e = 0; self && e < entries; ++e) {
        const std::uint64_t entry = kSelfEntries + kSelfEntryBytes * e;
        const auto flags = ReadLe<std::uint64_t>(file, entry);
        if ((flags & kEntryHoldsSegment) == 0 || ((flags >> 20) & 0xFFF) != winner) {
            continue;
        }
        if ((flags & (kEntryEncrypted | kEntryCompressed)) != 0 || ReadLe<std::uint64_t>(file, entry + 16) < filesz) {
            Fail("Compressed/encrypted EBOOT segment");
        }
        base = ReadLe<std::uint64_t>(file, entry + 8);
        break;
    }
    // With a segment at address 0x400000 that lies at offset 0x4000 in the file, address 0x400120
    // gives 0x4120.
    const std::uint64_t delta = address - vaddr;
    Require(base <= size && delta <= size - base && length <= size - base - delta);
    return base + delta;
}

void ReadLinkedProgram(LinkedProgram& out, std::span<const std::uint8_t> file, std::uint64_t headerOffset,
                       std::uint32_t stage, std::uint64_t end, std::uint64_t codeOffset) {
    const std::uint64_t s = headerOffset;
    const std::uint64_t e = end;
    const std::uint64_t fixed = stage == 0 ? 60 : 40;
    Require(s <= e && e <= file.size() && e - s >= fixed);
    // Header and code reads see the bytes below the end; single fields of the header lie inside
    // the fixed part, which the test above keeps below it.
    const auto record = file.first(static_cast<std::size_t>(e));
    const bool fromHeader = codeOffset == 0;
    const std::uint64_t code = fromHeader ? s + ReadLe<std::uint32_t>(record, s + 8) : codeOffset;

    const std::uint64_t slots = ReadLe<std::uint8_t>(record, s + 3);
    // The variable part follows the fixed one: a pixel header with 2 usage slots and a count of 3
    // at offset 56 takes 60 + 8 + 6 = 74 bytes, rounded up to 76 below. When the header gives the
    // code's place, the code must start exactly there.
    std::uint64_t length = fixed + 4 * slots;
    if (stage == 0) {
        length += 2 * std::uint64_t{ReadLe<std::uint8_t>(record, s + 56)};
    } else if (stage == 1) {
        length += 4 * std::uint64_t{ReadLe<std::uint8_t>(record, s + 36)} + 2 * std::uint64_t{ReadLe<std::uint8_t>(record, s + 37)};
    }
    Require(e - s >= length);
    const std::uint64_t aligned = (length + 3) & ~std::uint64_t{3};
    if (ReadLe<std::uint32_t>(record, s + 12) != 0xFFFFFFFF || (fromHeader && aligned != code - s)) {
        Fail("Invalid linked shader header");
    }

    Require(Fits(e, code, 8));
    const std::uint64_t words = ReadLe<std::uint32_t>(record, code + 4);
    // The word count is in units of 8 bytes and leaves out the first 8: a count of 31 puts the
    // footer 256 bytes after the code's start.
    const std::uint64_t footer = code + 8 * words + 8;
    Require(Fits(e, footer, kFooterBytes));
    const std::uint8_t* f = record.data() + footer;
    const auto field = ReadLe<std::uint32_t>(record, footer + 8);
    if (!FooterAt(f) || ((field >> 2) & 0xF) != stage) {
        Fail("Linked shader stage mismatch");
    }

    const std::uint64_t before = 4 * std::uint64_t{f[12]};
    const std::uint64_t blockBytes = 4 * std::uint64_t{f[13]};
    Require(before <= footer && blockBytes <= footer - before);
    const std::uint64_t block = footer - before - blockBytes;
    // The counts are compared first, so memcmp runs only when the block is as long as the header's
    // slot list, whose bounds were tested above.
    if (f[13] != slots || std::memcmp(record.data() + block, record.data() + s + fixed, blockBytes) != 0) {
        Fail("Linked shader usage mismatch");
    }
    Require((field >> 8) <= e - code);

    // The result is filled only after the last check, so a refused program leaves `out` as it was.
    out.hash = ReadLe<std::uint64_t>(record, footer + 16);
    out.stage = stage;
    out.headerOffset = s;
    out.codeOffset = code;
    out.footerOffset = footer;
    out.usageSlots.resize(slots);
    // An empty vector may hand out a null pointer, which memcpy must not get even for 0 bytes.
    if (slots != 0) {
        std::memcpy(out.usageSlots.data(), record.data() + s + fixed, 4 * slots);
    }
}

} // namespace Gpu::Aot
