/*
 * Builds small archives in memory with AppendRecord, indexes them with ReadWad and looks payloads
 * up again with FindRecord. The byte vector and the index travel separately: the index holds names
 * and offsets, so a lookup needs the bytes as well and checks the two against each other. Failure
 * gives the text of the error a call raises, which lets the tests compare exact messages.
 */
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "failure.h"

#include "game/prompts/wad.h"

namespace {

using namespace Zeph::PromptModels;

void Append(std::vector<u8>& wad, u32 kind, const std::string& name, const std::string& payload) {
    AppendRecord(wad, kind, name.data(), name.size(), reinterpret_cast<const u8*>(payload.data()),
                 static_cast<u32>(payload.size()));
}

std::string Text(std::span<const u8> s) {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

using PromptFixture::Failure;

TEST(Wad, AppendedRecordsAreIndexedAndFound) {
    std::vector<u8> wad;
    Append(wad, 7, "SMF_0", "12345");
    EXPECT_EQ(wad.size(), 80u) << "a size-5 record takes 64 + 5 + 11 bytes";
    // Byte 69 is the first one after the payload (64 + 5); the padding up to the next multiple of
    // 16 must be zero.
    EXPECT_EQ(std::memcmp(wad.data() + 69, std::string(11, '\0').data(), 11), 0);
    Append(wad, kWadTexture, "empty", "");
    Append(wad, kWadTexture, "SMF_0", "second");
    Append(wad, kWadMesh, "MG_1_0", "mesh");
    // The empty record is a bare 64-byte header; the 6- and 4-byte payloads are each padded to 16.
    EXPECT_EQ(wad.size(), 80u + 64 + 80 + 80);

    const WadRecords records = ReadWad(wad);
    ASSERT_EQ(records.size(), 2u) << "size 0 is not indexed, a repeated name keeps its first record";
    EXPECT_EQ(records.at("SMF_0").offset, 0u);
    // Offsets point at the header, not the payload: 80 + 64 + 80 = 224.
    EXPECT_EQ(records.at("MG_1_0").offset, 224u);
    EXPECT_EQ(Text(FindRecord(wad, records, "SMF_0", 0)), "12345");
    // Kind 0 accepts a record of whatever kind; another value must equal the stored kind, so
    // kWadTexture fails below although a later SMF_0 has it.
    EXPECT_EQ(Text(FindRecord(wad, records, "SMF_0", 7)), "12345");
    EXPECT_EQ(Text(FindRecord(wad, records, "MG_1_0", kWadMesh)), "mesh");
    EXPECT_EQ(Failure([&] { FindRecord(wad, records, "empty", 0); }), "no empty record");
    EXPECT_EQ(Failure([&] { FindRecord(wad, records, "SMF_0", kWadTexture); }), "no SMF_0 record");
    EXPECT_TRUE(ReadWad({}).empty());
}

TEST(Wad, LongNamesAreCutAndIndexedByTheirFirst32) {
    const std::string sixty(60, 'n');
    std::vector<u8> wad;
    Append(wad, 1, sixty, "x");
    // The name field runs from byte 8 to the payload at byte 64, which leaves 56 characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wad.data() + 8), 56), sixty.substr(0, 56))
        << "no terminator after 56 characters";
    EXPECT_EQ(wad[64], 'x');
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    Append(wad, 1, forty, "y");
    const WadRecords records = ReadWad(wad);
    EXPECT_EQ(Text(FindRecord(wad, records, sixty.substr(0, 32), 0)), "x");
    EXPECT_EQ(Text(FindRecord(wad, records, forty.substr(0, 32), 0)), "y");
    // The index key has 32 characters, so the full 40-character name misses even though the header
    // stores it whole.
    EXPECT_EQ(Failure([&] { FindRecord(wad, records, forty, 0); }), "no " + forty + " record");
}

TEST(Wad, TruncatedArchivesFail) {
    std::vector<u8> one;
    Append(one, 7, "font", std::string(20, 'f')); // 64 + 32 bytes
    std::vector<u8> huge = one;
    // Adding 15 gives 0x100000004, which 32 bits cut to 4 and the rounding mask to 0.
    const u32 near_wrap = 0xFFFFFFF5u; // padded in 32 bits this would wrap to 0
    std::memcpy(huge.data() + 4, &near_wrap, 4);
    struct Case {
        std::vector<u8> bytes;
        std::string message;
    } cases[] = {
        {std::vector<u8>(40, 0), "incomplete WAD record header"},
        {std::vector<u8>(one.begin(), one.end() - 1), "incomplete WAD record font"},
        {std::vector<u8>(one.begin(), one.begin() + 64 + 20), "incomplete WAD record font"},
        {huge, "incomplete WAD record font"},
    };
    // The second case lacks one padding byte and the third all twelve: ReadWad insists on the
    // padded size.
    for (const Case& c : cases) {
        EXPECT_EQ(Failure([&] { ReadWad(c.bytes); }), c.message) << c.bytes.size();
    }
    // An index whose record lies beyond the bytes it is used with finds nothing.
    const WadRecords records = ReadWad(one);
    // 80 bytes hold the header and only 16 of the 20 payload bytes.
    EXPECT_EQ(Failure([&] { FindRecord(std::span(one).first(80), records, "font", 0); }), "no font record");
    EXPECT_EQ(Text(FindRecord(std::span(one).first(84), records, "font", 0)), std::string(20, 'f'))
        << "the padding need not be present";
}

} // namespace
