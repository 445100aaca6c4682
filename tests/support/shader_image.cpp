/*
 * Builds byte images of shader programs and of executables, and turns assembly text into code
 * words by running the LLVM tools. A linked program grows front to back in one buffer: header and
 * tables, padding, code, footer, fetch words, with the offsets noted on the way. Both executable
 * writers share ElfImage; the wrapped form puts an entry table before that image and a second copy
 * of the segment data behind it. Numbers are copied in the host's byte order.
 */
#include "support/shader_image.h"

#include <cstdlib>
#include <cstring>

#include "support/temp_dir.h"

namespace TestSupport {

namespace {

constexpr u8 kSignature[8] = {0x4F, 0x72, 0x62, 0x53, 0x68, 0x64, 0x72, 0x07};
constexpr u8 kWord[8] = {'Z', 'u', 'r', 'A', 'd', 'u', 'r', 0x07};

// Overwrites bytes in place and grows the buffer with zeros only when it ends too early. Callers
// spell out the type because it sets the field's width.
template <typename T>
void Put(std::vector<u8>& out, u64 offset, T value) {
    if (out.size() < offset + sizeof(T)) {
        out.resize(offset + sizeof(T));
    }
    std::memcpy(out.data() + offset, &value, sizeof(T));
}

void Append(std::vector<u8>& out, const void* data, std::size_t size) {
    const auto* p = static_cast<const u8*>(data);
    out.insert(out.end(), p, p + size);
}

void AppendWords(std::vector<u8>& out, const std::vector<u32>& words) {
    Append(out, words.data(), words.size() * 4);
}

} // namespace

std::optional<std::vector<u32>> AssembleGcnFile(const std::filesystem::path& source, std::string* error) {
    TempDir dir;
    const auto object = dir.path() / "program.o";
    const auto text = dir.path() / "program.bin";
    const auto log = dir.path() / "log";
    // Both tools write to one log, and && skips the extraction when assembling fails, so the log
    // then ends with the assembler's message.
    const std::string command = "llvm-mc-14 -arch=amdgcn -mcpu=bonaire -filetype=obj -o '" + object.string() + "' '" +
                                source.string() + "' > '" + log.string() + "' 2>&1 && llvm-objcopy-14 -O binary -j .text '" +
                                object.string() + "' '" + text.string() + "' >> '" + log.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) {
        if (error) {
            *error = "cannot assemble " + source.string() + ": " + TempDir::Read(log);
        }
        return std::nullopt;
    }
    const std::string bytes = TempDir::Read(text);
    // An empty .text counts as a failure too, so a returned program has at least one word.
    if (bytes.empty() || bytes.size() % 4 != 0) {
        if (error) {
            *error = "odd program size of " + source.string();
        }
        return std::nullopt;
    }
    std::vector<u32> code(bytes.size() / 4);
    std::memcpy(code.data(), bytes.data(), bytes.size());
    return code;
}

std::optional<std::vector<u32>> AssembleGcn(std::string_view source, std::string* error) {
    TempDir dir;
    const auto file = dir.Write("program.s", std::string(source) + "\n");
    return AssembleGcnFile(file, error);
}

std::vector<u32> WithProgramHeader(std::vector<u32> body, const std::vector<u32>& tail) {
    // The length word counts pairs of words, so body and tail together must be even. The padding
    // goes before the tail, which has to stay last: 3 body words and 2 tail words get one
    // s_endpgm, making 6.
    if ((body.size() + tail.size()) % 2 != 0) {
        body.push_back(0xBF810000u); // s_endpgm
    }
    body.insert(body.end(), tail.begin(), tail.end());
    // The size is read before the insertion, so the two new words are not counted: 6 words give
    // length 3.
    body.insert(body.begin(), {0xBEEB03FFu, static_cast<u32>(body.size() / 2)});
    return body;
}

std::vector<u8> FooterBytes(const FooterSpec& spec) {
    std::vector<u8> out(28, 0);
    std::memcpy(out.data(), spec.spelledWord ? kWord : kSignature, 8);
    // Replaces the eighth byte of whichever name was copied, so the spec's version wins.
    out[7] = spec.version;
    // Stage 1 with 16 code bytes gives 0x1000 | 0x4 = 0x1004. lowBits is not masked and can set
    // bits of the other fields. kWholeCode is resolved in ProgramBytes; given here directly it is
    // cut to 0xFFFFFF.
    Put<u32>(out, 8, ((spec.codeBytes & 0xFFFFFF) << 8) | ((spec.stage & 0xF) << 2) | spec.lowBits);
    out[12] = spec.usageBefore;
    out[13] = spec.usageCount;
    Put<u64>(out, 16, spec.hash);
    return out;
}

std::vector<u8> ProgramBytes(const std::vector<u32>& code, FooterSpec footer) {
    std::vector<u8> out;
    AppendWords(out, code);
    // An explicit size is kept even when it disagrees with the code, which allows mismatched
    // footers.
    if (footer.codeBytes == FooterSpec::kWholeCode) {
        footer.codeBytes = static_cast<u32>(code.size() * 4);
    }
    const auto tail = FooterBytes(footer);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

LinkedProgramImage WriteLinkedProgram(const LinkedProgramSpec& spec) {
    LinkedProgramImage image;
    const u64 fixed = spec.stage == 0 ? 60 : 40;
    std::vector<u8>& out = image.bytes;
    out.assign(fixed, 0);
    out[3] = static_cast<u8>(spec.usage.size());
    Put<u32>(out, 12, 0xFFFFFFFFu);
    Put<u32>(out, 16, spec.pgmRsrc1);
    Put<u32>(out, 20, spec.pgmRsrc2);
    AppendWords(out, spec.usage);
    if (spec.stage == 1) {
        out[36] = static_cast<u8>(spec.vertexInputs.size());
        out[37] = spec.exports;
        for (const auto& input : spec.vertexInputs) {
            Append(out, input.data(), 4);
        }
        // Only the number of exports is given, so their 2-byte entries stay zero.
        out.resize(out.size() + 2 * spec.exports, 0);
    } else if (spec.stage == 0) {
        Put<u32>(out, 28, spec.colFormat);
        Put<u32>(out, 32, spec.psInputEna);
        Put<u32>(out, 36, spec.psInputAddr);
        out[56] = spec.pixelInputs;
        out.resize(out.size() + 2 * spec.pixelInputs, 0);
    }
    image.headerBytes = out.size();
    // Rounds up to 4 bytes, then adds codePad unrounded: a 42-byte header with codePad 4 puts the
    // code at 48.
    out.resize(((out.size() + 3) & ~u64{3}) + spec.codePad, 0);
    image.codeOffset = out.size();
    // The offset is known only now, so it is filled into the header written earlier.
    Put<u32>(out, 8, static_cast<u32>(image.codeOffset));
    // The usage slots appear a second time as the code's tail, directly before the footer, which
    // is why usageBefore stays 0.
    const std::vector<u32> code = WithProgramHeader(spec.body, spec.usage);
    AppendWords(out, code);
    image.footerOffset = out.size();
    FooterSpec footer;
    footer.stage = spec.stage;
    footer.codeBytes = static_cast<u32>(code.size() * 4);
    footer.usageCount = static_cast<u8>(spec.usage.size());
    footer.hash = spec.hash;
    const auto tail = FooterBytes(footer);
    out.insert(out.end(), tail.begin(), tail.end());
    AppendWords(out, spec.fetch);
    return image;
}

namespace {

// The ELF image with its segment data from `dataStart` (relative to the image) on.
std::vector<u8> ElfImage(const std::vector<ElfSegment>& segments, std::vector<u64>& pOffsets) {
    std::vector<u8> out(64, 0);
    const u8 ident[8] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    std::memcpy(out.data(), ident, sizeof(ident));
    // Besides the ident, only e_phoff, e_phentsize and e_phnum are set; the other header fields
    // stay zero.
    Put<u64>(out, 32, 64);
    Put<u16>(out, 54, 56);
    Put<u16>(out, 56, static_cast<u16>(segments.size()));
    u64 data = 64 + 56 * segments.size();
    pOffsets.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ElfSegment& s = segments[i];
        const u64 ph = 64 + 56 * i;
        // With one segment the headers end at 120, so its data starts at 128.
        data = (data + 15) & ~u64{15};
        Put<u32>(out, ph, s.type);
        Put<u64>(out, ph + 8, data);
        Put<u64>(out, ph + 16, s.vaddr);
        Put<u64>(out, ph + 32, s.bytes.size());
        Put<u64>(out, ph + 40, s.bytes.size());
        pOffsets.push_back(data);
        data += s.bytes.size();
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // So far the buffer reaches only to the last program header; this adds the alignment gaps
        // as zeros.
        out.resize(std::max<u64>(out.size(), pOffsets[i] + segments[i].bytes.size()), 0);
        if (!segments[i].bytes.empty()) {
            std::memcpy(out.data() + pOffsets[i], segments[i].bytes.data(), segments[i].bytes.size());
        }
    }
    return out;
}

} // namespace

ExecutableImage WriteElf(const std::vector<ElfSegment>& segments) {
    ExecutableImage image;
    image.bytes = ElfImage(segments, image.pOffsets);
    // Without a wrapper the data lies exactly at its p_offset.
    image.dataOffsets = image.pOffsets;
    return image;
}

ExecutableImage WriteSelf(const std::vector<ElfSegment>& segments) {
    ExecutableImage image;
    std::size_t entries = 0;
    for (const auto& s : segments) {
        entries += s.selfEntry ? 1 : 0;
    }
    std::vector<u8>& out = image.bytes;
    out.assign(32 + 32 * entries, 0);
    Put<u32>(out, 0, 0x1D3D154Fu);
    Put<u16>(out, 24, static_cast<u16>(entries));
    // These p_offsets count from the ELF header, while dataOffsets below count from the start of
    // the whole file.
    const std::vector<u8> elf = ElfImage(segments, image.pOffsets);
    out.insert(out.end(), elf.begin(), elf.end());
    // The wrapper's copies of the segment data lie behind the image, apart from their p_offset.
    std::size_t entry = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ElfSegment& s = segments[i];
        out.resize((out.size() + 15) & ~std::size_t{15}, 0);
        const u64 offset = out.size();
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        image.dataOffsets.push_back(offset);
        if (!s.selfEntry) {
            continue;
        }
        // Table places count only listed segments, but the entry's value carries the segment's own
        // index: if segment 0 is unlisted, segment 1 takes the first place with 0x100800 plus its
        // flags.
        const u64 at = 32 + 32 * entry++;
        Put<u64>(out, at, 0x800 | (u64{static_cast<u32>(i)} << 20) | s.selfFlags);
        Put<u64>(out, at + 8, offset);
        // Signed arithmetic lets a negative selfShortBy enlarge the size. With 16 bytes and
        // selfShortBy 4 this field says 12 and the next still 16.
        Put<u64>(out, at + 16, static_cast<u64>(static_cast<s64>(s.bytes.size()) - s.selfShortBy));
        Put<u64>(out, at + 24, s.bytes.size());
    }
    return image;
}

} // namespace TestSupport
