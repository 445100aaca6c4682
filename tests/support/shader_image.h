#pragma once
// Game-file fixtures for the ahead-of-time build's readers: GCN code assembled with llvm-mc-14,
// programs with the header word and footer the platform's tools write, linked programs with
// their header and usage block, and executables as a bare 64-bit ELF image or inside the
// signed-executable wrapper, with loadable segments at given addresses.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace TestSupport {

// The .text words of GCN assembly (bonaire); nothing, with the assembler's output in `error`,
// when it does not assemble.
std::optional<std::vector<u32>> AssembleGcnFile(const std::filesystem::path& source, std::string* error);
std::optional<std::vector<u32>> AssembleGcn(std::string_view source, std::string* error);

// A program as the platform's compiler starts it: "s_mov_b32 vcc_hi, length", the length in
// 8-byte units after these two words, the body padded with s_endpgm to fill them. `tail` (a
// usage block) ends the padded code.
std::vector<u32> WithProgramHeader(std::vector<u32> body, const std::vector<u32>& tail = {});

struct FooterSpec {
    u32 stage = 0;         // stage type, bits 2-5
    static constexpr u32 kWholeCode = 0xFFFFFFFF;
    u32 codeBytes = kWholeCode; // bits 8-31 (a multiple of 4 keeps bits 8-9 clear); ProgramBytes
                                // puts the code's byte count for kWholeCode
    u32 lowBits = 0;       // extra bits of the bit field (bits 0-1 and 6-7, or 8-9 for decoys)
    u8 usageBefore = 0;    // byte 12: the usage block ends this many words before the footer
    u8 usageCount = 0;     // byte 13
    u64 hash = 0;
    bool spelledWord = false; // the name as the spelled word rather than the bytes games carry
    u8 version = 7;
};
std::vector<u8> FooterBytes(const FooterSpec& spec);

// The words' bytes, then the footer.
std::vector<u8> ProgramBytes(const std::vector<u32>& code, FooterSpec footer);

struct LinkedProgramSpec {
    u32 stage = 0;                              // 0 pixel layout, 1 vertex layout, others 40-byte
    std::vector<u32> body;                      // assembled code, without the header word
    std::vector<u32> usage;                     // usage slots, in the header and before the footer
    std::vector<std::array<u8, 4>> vertexInputs; // vertex layout: slot, register, components, 0
    u8 exports = 0;                             // vertex layout: 2-byte export semantics
    u8 pixelInputs = 0;                         // pixel layout: 2-byte input semantics
    u32 colFormat = 0, psInputEna = 0, psInputAddr = 0; // pixel layout: header bytes 28-39
    u32 pgmRsrc1 = 0, pgmRsrc2 = 0;             // header bytes 16-23
    u32 codePad = 0;                            // bytes between the header's end and the code
    u64 hash = 0;
    std::vector<u32> fetch;                     // words right behind the footer
};
struct LinkedProgramImage {
    std::vector<u8> bytes; // header, code, footer, fetch words
    u64 codeOffset = 0;
    u64 footerOffset = 0;
    u64 headerBytes = 0;   // the fixed part and its tables, before alignment
};
LinkedProgramImage WriteLinkedProgram(const LinkedProgramSpec& spec);

struct ElfSegment {
    u64 vaddr = 0;
    std::vector<u8> bytes;
    u32 type = 1;          // p_type; 1 loadable
    bool selfEntry = true; // the wrapper lists an entry for it
    u64 selfFlags = 0;     // extra entry flags (0x2 encrypted, 0x8 compressed)
    s64 selfShortBy = 0;   // the entry's file size this much below the segment's
};
struct ExecutableImage {
    std::vector<u8> bytes;
    std::vector<u64> dataOffsets; // file offset of each segment's data
    std::vector<u64> pOffsets;    // each segment's p_offset
};
// A bare ELF image, or the same image inside the wrapper with the segment data behind it.
ExecutableImage WriteElf(const std::vector<ElfSegment>& segments);
ExecutableImage WriteSelf(const std::vector<ElfSegment>& segments);

} // namespace TestSupport
