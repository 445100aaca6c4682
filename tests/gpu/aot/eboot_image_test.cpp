/*
 * Checks how addresses in an executable become file offsets and how a linked shader record is read
 * from raw bytes. Inputs are synthetic images, many of them damaged at one known place before they
 * are read. OffsetOf and ReadText turn the outcome into a string, so that one table column can
 * hold either a success or the exact failure text. Damaged input has to end in one of the reader's
 * own runtime errors, since the helpers let other exceptions through to the test.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "gpu/aot/eboot_image.h"
#include "gpu/aot/mapped_file.h"
#include "support/shader_image.h"

namespace {

using namespace Gpu::Aot;
using TestSupport::ElfSegment;
using TestSupport::ExecutableImage;

// The explicit type decides how many bytes change: Poke<u16> writes two. The offset may be
// unaligned, hence the memcpy, and it is not checked, so the value has to fit inside the vector.
template <typename T>
void Poke(std::vector<u8>& bytes, u64 offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The offset, or the failure text.
std::string OffsetOf(const std::vector<u8>& file, u64 address, u64 length) {
    try {
        return std::to_string(EbootFileOffset(file, address, length));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(EbootImage, MapsAddressesThroughTheSegmentThatHoldsThem) {
    const std::vector<u8> data(64, 0xAB);
    const std::vector<u8> wide(128, 0xCD);
    const ElfSegment text{.vaddr = 0x400000, .bytes = data};
    // Shares its address with `text` but is twice as long, so the length of a request decides
    // which of the two serves it.
    const ElfSegment later{.vaddr = 0x400000, .bytes = wide};
    // Type 4 is PT_NOTE in ELF; without a loadable segment, its address counts as unmapped.
    const ElfSegment note{.vaddr = 0x500000, .bytes = data, .type = 4};
    // Left out of the wrapper's entries, so its data has to be found through the program header.
    const ElfSegment unlisted{.vaddr = 0x400000, .bytes = data, .selfEntry = false};

    const ExecutableImage bare = TestSupport::WriteElf({text, later});
    const ExecutableImage self = TestSupport::WriteSelf({text});
    const ExecutableImage selfUnlisted = TestSupport::WriteSelf({unlisted});
    const ExecutableImage noteOnly = TestSupport::WriteElf({note});
    const auto at = [](u64 offset) { return std::to_string(offset); };
    // Changes the wrapper entry alone. Flag 0x2, flag 0x8 and data one byte short in the file all
    // have to be refused with the same text.
    const auto wrapped = [&](u64 flags, s64 shortBy) {
        ElfSegment s = text;
        s.selfFlags = flags;
        s.selfShortBy = shortBy;
        return TestSupport::WriteSelf({s}).bytes;
    };

    // Lengths sit on the segment edges: 64 bytes fit `text`, 65 fit only the 128-byte segment
    // after it, and 129 fit neither. In the same way 0x3FFFFF lies one byte below the first mapped
    // address.
    const struct Case {
        const char* name;
        std::vector<u8> file;
        u64 address, length;
        std::string want;
    } cases[] = {
        {"bare image through p_offset", bare.bytes, 0x400010, 16, at(bare.pOffsets[0] + 0x10)},
        {"request ending at the segment's end", bare.bytes, 0x400000, 64, at(bare.pOffsets[0])},
        {"one byte more finds the later segment", bare.bytes, 0x400000, 65, at(bare.pOffsets[1])},
        {"past every segment", bare.bytes, 0x400000, 129, "EBOOT address not mapped"},
        {"below every segment", bare.bytes, 0x3FFFFF, 1, "EBOOT address not mapped"},
        {"no loadable segment", noteOnly.bytes, 0x500000, 4, "EBOOT address not mapped"},
        {"wrapper entry's data", self.bytes, 0x400008, 8, at(self.dataOffsets[0] + 8)},
        {"wrapper without an entry", selfUnlisted.bytes, 0x400008, 8, at(selfUnlisted.pOffsets[0] + 8)},
        {"encrypted", wrapped(0x2, 0), 0x400000, 4, "Compressed/encrypted EBOOT segment"},
        {"compressed", wrapped(0x8, 0), 0x400000, 4, "Compressed/encrypted EBOOT segment"},
        {"shorter in the file", wrapped(0, 1), 0x400000, 4, "Compressed/encrypted EBOOT segment"},
        {"no ELF magic", std::vector<u8>(64, 0), 0x400000, 4, "Unknown EBOOT format"},
        {"three bytes", std::vector<u8>(3, 0x7F), 0, 1, kOutsideRecord},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OffsetOf(c.file, c.address, c.length), c.want) << c.name;
    }
    // If both offsets were equal, the wrapper case above would pass whichever of them the lookup
    // used.
    EXPECT_NE(self.dataOffsets[0], self.pOffsets[0]);
}

TEST(EbootImage, HostileHeadersStayInsideTheFile) {
    // Both images hold 32 bytes at 0x1000, so without damage the request for 4 bytes there lies
    // inside the segment.
    const ExecutableImage bare = TestSupport::WriteElf({ElfSegment{.vaddr = 0x1000, .bytes = std::vector<u8>(32, 1)}});
    const ExecutableImage self = TestSupport::WriteSelf({ElfSegment{.vaddr = 0x1000, .bytes = std::vector<u8>(32, 1)}});
    // In a bare ELF64 image, offset 32 holds the program header position, 56 their count, and the
    // first header starts at 64 with its file offset 8 bytes in. The count case also clears that
    // header's type, so the walk does not stop at a match but runs on towards the end. An offset
    // of ~0 plus 4 bytes wraps to 3, which a check that adds first would take for a place inside
    // the file.
    const struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> damage;
        bool wrapped;
    } cases[] = {
        {"program headers far past the end", [](auto& b) { Poke<u64>(b, 32, ~u64{0} - 8); }, false},
        {"more program headers than bytes", [](auto& b) { Poke<u16>(b, 56, 0xFFFF); Poke<u32>(b, 64, 0); }, false},
        {"segment data past the end", [](auto& b) { Poke<u64>(b, 64 + 8, b.size() - 3); }, false},
        {"segment offset that wraps", [](auto& b) { Poke<u64>(b, 64 + 8, ~u64{0}); }, false},
        {"wrapper entries past the end", [](auto& b) { Poke<u16>(b, 24, 0xFFFF); }, true},
        {"wrapper entry's data past the end", [](auto& b) { Poke<u64>(b, 32 + 8, b.size()); }, true},
        {"wrapper cut inside its header", [](auto& b) { b.resize(25); }, true},
    };
    for (const Case& c : cases) {
        // Damages a copy, so no case inherits the changes of an earlier one.
        std::vector<u8> bytes = c.wrapped ? self.bytes : bare.bytes;
        c.damage(bytes);
        const std::string got = OffsetOf(bytes, 0x1000, 4);
        // Either refusal is acceptable, because damage may break a read or merely leave no segment
        // that matches. A returned number means that an offset was handed out, and fails.
        EXPECT_TRUE(got == kOutsideRecord || got == "EBOOT address not mapped") << c.name << ": " << got;
    }
}

// The record read, or the failure text.
std::string ReadText(const std::vector<u8>& file, u32 stage, u64 end, u64 code, LinkedProgram* out = nullptr) {
    // Reads into a local record and copies it out at the end, so `out` keeps its old contents when
    // the read fails.
    LinkedProgram program;
    try {
        ReadLinkedProgram(program, file, 0, stage, end, code);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    if (out) {
        *out = program;
    }
    return "ok";
}

TEST(LinkedProgram, ReadsHeaderCodeAndFooterOfEachLayout) {
    const TestSupport::LinkedProgramSpec pixel{.stage = 0, .body = {0xBF810000}, .usage = {0x11, 0x22}, .pixelInputs = 3,
                                               .hash = 0x1234};
    const TestSupport::LinkedProgramSpec vertex{.stage = 1, .body = {0x7E000280, 0xBF810000}, .usage = {0x33},
                                                .vertexInputs = {{0, 4, 3, 0}}, .exports = 1, .hash = 0x5678};
    const TestSupport::LinkedProgramSpec compute{.stage = 4, .body = {0xBF810000}, .hash = 0x9ABC};
    // The compute program has no usage slots, so the loop also covers a record whose usage list is
    // empty.
    for (const auto& spec : {pixel, vertex, compute}) {
        const auto image = TestSupport::WriteLinkedProgram(spec);
        LinkedProgram got;
        // A code argument of 0 leaves it to the header to say where the code is; the full image
        // size is the limit for reads.
        ASSERT_EQ(ReadText(image.bytes, spec.stage, image.bytes.size(), 0, &got), "ok") << spec.stage;
        EXPECT_EQ(got.hash, spec.hash);
        EXPECT_EQ(got.stage, spec.stage);
        EXPECT_EQ(got.codeOffset, image.codeOffset);
        EXPECT_EQ(got.footerOffset, image.footerOffset);
        EXPECT_EQ(got.usageSlots, spec.usage);
    }
}

TEST(LinkedProgram, RefusesHeadersFootersAndUsageThatDisagree) {
    const TestSupport::LinkedProgramSpec base{.stage = 0, .body = {0xBF810000}, .usage = {0x11, 0x22}, .hash = 7};
    auto padded = base;
    // Moves the code 4 bytes away from where the header leads. The record is then refused when the
    // header must locate the code, and accepted when the caller gives the offset.
    padded.codePad = 4;
    const auto image = TestSupport::WriteLinkedProgram(base);
    const auto shifted = TestSupport::WriteLinkedProgram(padded);
    const u64 footer = image.footerOffset;
    const u64 usageInCode = footer - 8; // the two usage words end the code

    // Each case changes one place and leaves the rest valid, so the text shows which check
    // answered. Relative to the footer, byte 7 is the version, the word at 8 the code length, byte
    // 12 the place of the usage block and byte 13 the number of slots. The usage words before the
    // footer must repeat the table in the header, so flipping one bit of a copy is already a
    // mismatch.
    const struct Case {
        const char* name;
        const TestSupport::LinkedProgramImage* image;
        std::function<void(std::vector<u8>&)> damage;
        u32 stage;
        bool giveCode;
        std::string want;
    } cases[] = {
        {"as written", &image, nullptr, 0, false, "ok"},
        {"code 4 bytes further, from the header", &shifted, nullptr, 0, false, "Invalid linked shader header"},
        {"code 4 bytes further, given", &shifted, nullptr, 0, true, "ok"},
        {"relocated code reference", &image, [](auto& b) { Poke<u32>(b, 12, 0x1000); }, 0, false, "Invalid linked shader header"},
        {"footer version 6", &image, [&](auto& b) { b[footer + 7] = 6; }, 0, false, "Linked shader stage mismatch"},
        {"other stage expected", &image, nullptr, 4, true, "Linked shader stage mismatch"},
        {"spelled footer word", &image, [&](auto& b) { std::memcpy(b.data() + footer, "ZurAdur", 7); }, 0, false, "ok"},
        {"no footer", &image, [&](auto& b) { b[footer] = 'X'; }, 0, false, "Linked shader stage mismatch"},
        {"usage slot differs", &image, [&](auto& b) { b[usageInCode] ^= 1; }, 0, false, "Linked shader usage mismatch"},
        {"usage count differs", &image, [&](auto& b) { b[footer + 13] = 1; }, 0, false, "Linked shader usage mismatch"},
        {"usage block before the file", &image, [&](auto& b) { b[footer + 12] = 0xFF; }, 0, false, kOutsideRecord},
        {"code length past the end", &image, [&](auto& b) { Poke<u32>(b, footer + 8, 0xFFFFFF00u); }, 0, false, kOutsideRecord},
        {"code words past the end", &image, [&](auto& b) { Poke<u32>(b, image.codeOffset + 4, 0xFFFFFFFFu); }, 0, false, kOutsideRecord},
        {"code offset that disagrees", &image, [](auto& b) { Poke<u32>(b, 8, 0xFFFFFFF0u); }, 0, false, "Invalid linked shader header"},
        {"usage table past the end", &image, [](auto& b) { b[3] = 0xFF; }, 0, false, kOutsideRecord},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = c.image->bytes;
        // A null function means that the image is read as written.
        if (c.damage) {
            c.damage(bytes);
        }
        EXPECT_EQ(ReadText(bytes, c.stage, bytes.size(), c.giveCode ? c.image->codeOffset : 0), c.want) << c.name;
    }
    // Reads stay below the end the caller gives: the footer's last byte outside fails.
    EXPECT_EQ(ReadText(image.bytes, 0, image.bytes.size() - 1, 0), kOutsideRecord);
    // An end beyond the file is refused as such, although the whole record lies inside the file.
    EXPECT_EQ(ReadText(image.bytes, 0, image.bytes.size() + 1, 0), kOutsideRecord);
    EXPECT_EQ(ReadText(image.bytes, 0, 59, 0), kOutsideRecord);
    // The code offset is given here, first 4 bytes before the end of the file and then near the
    // top of the range. ~0 - 2 plus 4 wraps to 1, so a bounds check that adds first would accept
    // the second one.
    EXPECT_EQ(ReadText(image.bytes, 0, image.bytes.size(), image.bytes.size() - 4), kOutsideRecord);
    EXPECT_EQ(ReadText(image.bytes, 0, image.bytes.size(), ~u64{0} - 2), kOutsideRecord);
}

TEST(LinkedProgram, NoUsageSlotsGiveAnEmptyList) {
    const auto image = TestSupport::WriteLinkedProgram({.stage = 4, .body = {0xBF810000}});
    LinkedProgram got;
    // Starts out filled, so the empty list at the end has to come from the record that was read.
    got.usageSlots = {1, 2};
    ASSERT_EQ(ReadText(image.bytes, 4, image.bytes.size(), 0, &got), "ok");
    EXPECT_TRUE(got.usageSlots.empty());
}

} // namespace
