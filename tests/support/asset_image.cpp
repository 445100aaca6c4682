/*
 * Builds synthetic game assets as byte vectors: an executable with its tables at fixed addresses,
 * WAD records, and the payloads such records carry. The writers for the executable, the payloads
 * and the DDS file place fields by position in a Blob that grows with zeros, so a field left
 * unwritten reads as zero. WriteEboot derives positions from fixed addresses, while the mesh and
 * program set writers reserve space at the end and then store its offset in a field written
 * earlier. Those offsets count from the payload, from an enclosing structure or from the field
 * itself, depending on the field.
 */
#include "support/asset_image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "orbis/common/false_positives.h"

namespace TestSupport {

namespace {

// Bytes laid out by position, growing as fields are written.
struct Blob {
    // Writers hold positions into this vector, not pointers, because any growth may move the
    // storage.
    std::vector<u8> bytes;

    // T fixes the width of the field, so callers spell it out. The copy through memcpy allows
    // unaligned positions, which the 78-byte semantic entries need.
    template <typename T>
    void Put(u64 at, T value) {
        if (bytes.size() < at + sizeof(T)) {
            bytes.resize(at + sizeof(T), 0);
        }
        std::memcpy(bytes.data() + at, &value, sizeof(T));
    }
    void PutBytes(u64 at, const void* data, std::size_t size) {
        if (bytes.size() < at + size) {
            bytes.resize(at + size, 0);
        }
        // An empty source may have a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (size != 0) {
            std::memcpy(bytes.data() + at, data, size);
        }
    }
    // `size` zero bytes at the end, from a 4-byte boundary; returns their position.
    u64 Reserve(u64 size) {
        // A blob of 141 bytes is padded to 144 and the new space starts there. A size of zero
        // still pads and returns the aligned end.
        const u64 at = (bytes.size() + 3) & ~u64{3};
        bytes.resize(at + size, 0);
        return at;
    }
    // Self-relative i32 at `field` naming `target`.
    void Relative(u64 field, u64 target) { Put<s32>(field, static_cast<s32>(static_cast<s64>(target) - static_cast<s64>(field))); }
};

// Indexed like kEmbeddedTables. Each base is a multiple of 256, as is kCodeArea, so code
// references counted in units of 256 bytes are exact.
constexpr u64 kRelocationBases[8] = {0x3FE600, 0x3FE800, 0x3FF100, 0x3FF500, 0x3FF700, 0x3FF900, 0x3FFB00, 0x408A00};
constexpr u64 kPairArea = 0x3D0000; // free between the MSAA word and the selectors
constexpr u64 kPairAreaEnd = 0x3F7DB0;
constexpr u64 kCodeArea = 0x409000; // past the last relocation base

} // namespace

EbootSpec DefaultEbootSpec() {
    EbootSpec spec;
    for (u32 i = 0; i < 24; ++i) {
        // The low byte holds i itself, which keeps the words distinct although i % 8 repeats:
        // entry 9 is 0x00FAC109.
        spec.vertexFormats[i] = 0x00FAC000u + 0x100u * (i % 8) + i; // distinct, every one non-zero
    }
    // The two formats of a material differ in their upper bits and carry k + 1 in the low ones, so
    // a test can tell which field of which material was read.
    for (u32 k = 0; k < 22; ++k) {
        spec.redirections[k] = k;
        spec.materials[k].targetFormat = 0x00FAC000u | (k + 1);
        spec.materials[k].format = 0x00F2E000u | (k + 1);
    }
    spec.selectorMaterials = {19, 20, 21};
    for (u32 i = 0; i < 49; ++i) {
        spec.semantics.push_back({static_cast<u8>(i == 30 ? 3 : i == 31 ? 4 : 0), "Semantic" + std::to_string(i)});
    }
    // Runs after the list is filled because it replaces names in it. None of these positions is 30
    // or 31, so the renamed entries keep kind 0.
    for (u32 i = 0; i < 6; ++i) {
        spec.semantics[kEngineSemantics[i]].name = kEngineTextureNames[i];
    }
    return spec;
}

// Writes the fixed tables first, then the embedded tables with their programs, and wraps the bytes
// as one ELF segment. Throws std::logic_error when embedded entries reach into the next table or
// the pair area overflows.
EbootImage WriteEboot(const EbootSpec& spec) {
    Blob seg; // segment bytes; position = address - kEbootBase
    const auto at = [](u64 address) { return address - kEbootBase; };
    for (u32 i = 0; i < 4; ++i) {
        // Selectors 0 and 2 are stored as 32 bits and lose any upper half; 1 and 3 take 64 bits.
        if (i % 2 == 0) {
            seg.Put<u32>(at(kSelectorAddresses[i]), static_cast<u32>(spec.selectors[i]));
        } else {
            seg.Put<u64>(at(kSelectorAddresses[i]), spec.selectors[i]);
        }
    }
    seg.PutBytes(at(kVertexFormatsAddress), spec.vertexFormats.data(), 96);
    seg.Put<u32>(at(kMsaaWordAddress), spec.msaaWord);
    for (u32 k = 0; k < 22; ++k) {
        // Materials are 52 bytes apart, so material 2 starts 104 bytes into the table. Bytes not
        // set here stay zero.
        const u64 m = at(kMaterialsAddress) + 52 * k;
        seg.Put<u32>(m + 12, spec.materials[k].targetFormat);
        seg.Put<u32>(m + 16, spec.materials[k].format);
        seg.Put<u32>(m + 20, spec.materials[k].multisample);
        seg.Put<u8>(m + 35, spec.materials[k].flag);
        seg.Put<u32>(at(kRedirectionsAddress) + 4 * k, spec.redirections[k]);
    }
    seg.PutBytes(at(kSelectorMaterialsAddress), spec.selectorMaterials.data(), 12);
    for (std::size_t i = 0; i < spec.semantics.size(); ++i) {
        const u64 e = at(kSemanticsAddress) + 78 * i;
        seg.Put<u8>(e + 2, spec.semantics[i].kind);
        // 69 is what remains of the 78 bytes after offset 9. A name that long fills the entry and
        // leaves no terminating zero.
        seg.PutBytes(e + 9, spec.semantics[i].name.data(), std::min<std::size_t>(69, spec.semantics[i].name.size()));
    }

    // Both cursors run on across all eight tables, so pairs, headers and code of different tables
    // never share space.
    u64 pairs = kPairArea;
    u64 code = kCodeArea;
    for (std::size_t t = 0; t < 8; ++t) {
        const u64 table = kEmbeddedTables[t];
        std::vector<std::vector<EmbeddedPair>> entries = spec.tables[t];
        if (entries.empty()) {
            entries.emplace_back();
        }
        seg.Put<u32>(at(table), static_cast<u32>(entries.size()));
        // A table is its count, one offset for each entry, then the entries. With two entries the
        // first one starts 12 bytes in. Entry, pair and header references all count from the
        // table's start.
        u64 entry = table + 4 + 4 * entries.size();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            seg.Put<u32>(at(table + 4 + 4 * i), static_cast<u32>(entry - table));
            seg.Put<u32>(at(entry), static_cast<u32>(entries[i].size()));
            for (std::size_t j = 0; j < entries[i].size(); ++j) {
                seg.Put<u32>(at(entry + 4 + 4 * j), static_cast<u32>(pairs - table));
                const u64 pair = pairs;
                // The 8 bytes are two references, claimed before any header is placed. A slot
                // without a program leaves its reference zero.
                pairs += 8;
                const EmbeddedSlot* slots[2] = {&entries[i][j].r0, &entries[i][j].r1};
                for (u32 s = 0; s < 2; ++s) {
                    if (!slots[s]->program) {
                        continue;
                    }
                    const LinkedProgramImage image = WriteLinkedProgram(*slots[s]->program);
                    // The reference names the word 4 bytes before the 16-byte aligned header, so
                    // at least 4 bytes are kept free there. For the first pair at 0x3D0000 the
                    // header lands at 0x3D0010, and table 0 stores 0x3D000C - 0x3C2B84 = 0xD488.
                    const u64 header = (pairs + 4 + 15) & ~u64{15};
                    seg.Put<u32>(at(pair + 4 * s), static_cast<u32>(header - 4 - table));
                    seg.PutBytes(at(header), image.bytes.data(), image.codeOffset);
                    // Must follow the header copy, which would otherwise overwrite this word and
                    // the next. Code at 0x409000 in table 0 gives (0x409000 - 0x3FE600) / 256 =
                    // 170.
                    seg.Put<u32>(at(header + 8), static_cast<u32>((code - kRelocationBases[t]) / 256));
                    seg.Put<u32>(at(header + 12), slots[s]->patched ? 0x3FE700u : 0xFFFFFFFFu);
                    pairs = header + image.codeOffset;
                    seg.PutBytes(at(code), image.bytes.data() + image.codeOffset, image.bytes.size() - image.codeOffset);
                    // Rounds up to the next multiple of 256 so that the next reference divides
                    // exactly: 0x130 bytes at 0x409000 put the next code at 0x409200.
                    code = (code + image.bytes.size() - image.codeOffset + 255) & ~u64{255};
                }
            }
            entry += 4 + 4 * entries[i].size();
        }
        // Here entry is one past the table's last byte, so ending exactly where the next table
        // starts is allowed.
        if (t + 1 < 8 && entry > kEmbeddedTables[t + 1]) {
            throw std::logic_error("embedded table overlaps the next one");
        }
    }
    // The area ends at the first selector's address, so a longer one would overwrite the
    // selectors.
    if (pairs > kPairAreaEnd) {
        throw std::logic_error("embedded pairs overflow their area");
    }
    // Covers the whole pair area too, so pairs that were only claimed by moving the cursor exist
    // as zeros. At least 16 bytes follow the last code.
    seg.bytes.resize(std::max<u64>(seg.bytes.size(), at(code) + 16), 0);

    const ExecutableImage elf = WriteElf({ElfSegment{.vaddr = kEbootBase, .bytes = seg.bytes}});
    return {elf.bytes, elf.dataOffsets[0]};
}

// Padding goes before a header, not after a payload, so the archive ends with the last payload
// byte. After a first record with 5 payload bytes, ending at 69, the next header is at 80.
u64 WadWriter::Add(u32 kind, std::string_view name, const std::vector<u8>& payload, std::optional<u32> sizeField) {
    bytes.resize((bytes.size() + 15) & ~std::size_t{15}, 0);
    const u64 header = bytes.size();
    bytes.resize(header + 64, 0);
    // An explicit size changes only the header field; the payload is still written in full.
    const u32 size = sizeField.value_or(static_cast<u32>(payload.size()));
    std::memcpy(bytes.data() + header, &kind, 4);
    std::memcpy(bytes.data() + header + 4, &size, 4);
    std::memcpy(bytes.data() + header + 8, name.data(), std::min<std::size_t>(56, name.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return header;
}

// Each level is reserved before its children, whose offsets are filled in once their positions are
// known. Sets count from the payload, segments from their set, submesh arrays from their part; the
// part list, parts and streams are relative to the field that names them.
std::vector<u8> MeshGroupPayload(u16 versionWord, const std::vector<MeshSegmentSetSpec>& sets) {
    Blob b;
    b.Reserve(24 + 4 * sets.size());
    b.Put<u16>(2, versionWord);
    b.Put<u16>(8, static_cast<u16>(sets.size()));
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const u64 set = b.Reserve(4 + 4 * sets[i].size());
        b.Put<u32>(24 + 4 * i, static_cast<u32>(set));
        b.Put<u8>(set + 2, static_cast<u8>(sets[i].size()));
        for (std::size_t j = 0; j < sets[i].size(); ++j) {
            const MeshSegmentSpec& parts = sets[i][j];
            const u64 segment = b.Reserve(20);
            b.Put<u32>(set + 4 + 4 * j, static_cast<u32>(segment - set));
            b.Put<u16>(segment + 4, static_cast<u16>(parts.size()));
            const u64 list = b.Reserve(4 * parts.size());
            b.Relative(segment + 16, list);
            for (std::size_t k = 0; k < parts.size(); ++k) {
                const u64 part = b.Reserve(32);
                b.Relative(list + 4 * k, part);
                b.Put<u32>(part, parts[k].tag);
                b.Put<u16>(part + 8, parts[k].material);
                b.Put<u32>(part + 16, static_cast<u32>(parts[k].submeshes.size()));
                // Reserves all submeshes at once, because stream entries are appended during the
                // loop and would otherwise break the 36-byte spacing.
                const u64 array = b.Reserve(36 * parts[k].submeshes.size());
                b.Put<u64>(part + 24, array - part);
                for (std::size_t m = 0; m < parts[k].submeshes.size(); ++m) {
                    const auto& streams = parts[k].submeshes[m];
                    const u64 submesh = array + 36 * m;
                    b.Put<u16>(submesh, static_cast<u16>(streams.size()));
                    if (streams.empty()) {
                        // A reader that followed this offset despite the zero stream count would
                        // land far outside the payload.
                        b.Put<s32>(submesh + 20, 0x7FFFFFF0); // never examined
                        continue;
                    }
                    const u64 entries = b.Reserve(12 * streams.size());
                    b.Relative(submesh + 20, entries);
                    for (std::size_t c = 0; c < streams.size(); ++c) {
                        b.Put<u8>(entries + 12 * c + 5, streams[c].attribute);
                        // This half-word is the upper half of the 32-bit descriptor at offset 4,
                        // so a shift by 6 reaches bit 22. An upper of 1 is stored as 0x0040, and
                        // bits beyond the tenth are cut off.
                        b.Put<u16>(entries + 12 * c + 6, static_cast<u16>(streams[c].upper << 6));
                    }
                }
            }
        }
    }
    return b.bytes;
}

// Block offsets count from the payload and entry offsets from their block, while lists and
// programs are named relative to their own fields.
std::vector<u8> ProgramSetPayload(const std::vector<ProgramBlockSpec>& blocks) {
    Blob b;
    b.Reserve(12 + 4 * blocks.size());
    b.Put<u32>(8, static_cast<u32>(blocks.size()));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const u64 block = b.Reserve(16);
        b.Put<u32>(12 + 4 * i, static_cast<u32>(block));
        b.Put<u32>(block, static_cast<u32>(blocks[i].size()));
        const u64 array = b.Reserve(8 * blocks[i].size());
        b.Put<u64>(block + 8, array - block);
        for (std::size_t e = 0; e < blocks[i].size(); ++e) {
            const ProgramPairSpec& pair = blocks[i][e];
            const u64 entry = b.Reserve(140);
            b.Put<u64>(array + 8 * e, entry - block);
            b.Put<u32>(entry + 20, pair.shaderId);
            b.Put<u64>(entry + 32, pair.mask);
            // Counts are half-words from offset 58 and list offsets are words from 100, both
            // indexed by l; list 2 uses 62 and 108.
            for (u32 l = 0; l < 6; ++l) {
                const auto& words = pair.lists[l];
                b.Put<u16>(entry + 58 + 2 * l, static_cast<u16>(words.size()));
                if (words.empty()) {
                    b.Put<s32>(entry + 100 + 4 * l, -0x12345); // never examined
                    continue;
                }
                const u64 list = b.Reserve(4 * words.size());
                b.PutBytes(list, words.data(), 4 * words.size());
                b.Relative(entry + 100 + 4 * l, list);
            }
            const std::optional<LinkedProgramSpec>* programs[2] = {&pair.vertex, &pair.pixel};
            for (u32 p = 0; p < 2; ++p) {
                if (!*programs[p]) {
                    continue;
                }
                // Header and code stay together here, unlike in WriteEboot, so the image is copied
                // unchanged. An absent program leaves its offset zero.
                const LinkedProgramImage image = WriteLinkedProgram(**programs[p]);
                const u64 header = b.Reserve(image.bytes.size());
                b.PutBytes(header, image.bytes.data(), image.bytes.size());
                b.Relative(entry + 132 + 4 * p, header);
            }
        }
    }
    return b.bytes;
}

std::vector<u8> MaterialPayload(u32 flags, const std::vector<MaterialPassSpec>& passes,
                                const std::optional<std::vector<MaterialExtensionEntry>>& extension) {
    Blob b;
    b.Reserve(88);
    b.Put<u32>(76, flags);
    b.Put<u16>(80, static_cast<u16>(passes.size()));
    b.Put<u16>(82, extension ? 1 : 0);
    for (const MaterialPassSpec& pass : passes) {
        // No offset to a pass is stored: passes follow each other from byte 88, each as long as
        // its reference count implies. One with two references takes 128 + 208 = 336 bytes.
        const u64 p = b.Reserve(128 + 104 * pass.refs.size());
        b.Put<u8>(p + 24, static_cast<u8>(pass.refs.size()));
        b.Put<u32>(p + 36, pass.shaderId);
        for (std::size_t r = 0; r < pass.refs.size(); ++r) {
            const u64 ref = p + 128 + 104 * r;
            b.Put<u8>(ref, pass.refs[r].first);
            b.PutBytes(ref + 48, pass.refs[r].second.data(), std::min<std::size_t>(56, pass.refs[r].second.size()));
        }
    }
    if (extension) {
        // Follows the last pass directly and holds 8 bytes, the entry list, then 32 data bytes for
        // each entry.
        const u64 e = b.Reserve(8 + 4 * extension->size() + 32 * extension->size());
        b.Put<u16>(e + 2, static_cast<u16>(extension->size()));
        b.Put<u16>(e + 4, 8);
        for (std::size_t i = 0; i < extension->size(); ++i) {
            // Counted from the extension's start, not the payload's: with two entries the data
            // lies at 16 and 48.
            const u64 data = 8 + 4 * extension->size() + 32 * i;
            b.Put<u16>(e + 8 + 4 * i, (*extension)[i].tag);
            b.Put<u16>(e + 8 + 4 * i + 2, static_cast<u16>(data));
            b.PutBytes(e + data + 16, (*extension)[i].bytes.data(), 6);
        }
    }
    return b.bytes;
}

// g++ 12 takes the inserts into a vector it cannot prove non-empty for writes past its end.
ZEPH_GCC_FALSE_POSITIVE("-Wstringop-overflow")
std::vector<u8> DdsFile(const DdsSpec& spec) {
    Blob b;
    b.PutBytes(0, "DDS ", 4);
    // The field positions below count from the header, which starts after the 4-byte magic.
    const u64 h = 4;
    b.Put<u32>(h, 124);
    b.Put<u32>(h + 4, spec.flags);
    b.Put<u32>(h + 8, spec.height);
    b.Put<u32>(h + 12, spec.width);
    b.Put<u32>(h + 20, spec.depth);
    b.Put<u32>(h + 72, 32);
    b.Put<u32>(h + 76, spec.pixelFlags);
    b.PutBytes(h + 80, spec.fourCc, std::min<std::size_t>(4, std::strlen(spec.fourCc)));
    b.Put<u32>(h + 84, spec.bitCount);
    b.Put<u32>(h + 100, spec.alphaMask);
    b.Put<u32>(h + 104, 0x1000);
    b.Put<u32>(h + 108, spec.caps2);
    // The last field written ends at byte 116; this adds the rest of the 4 + 124 bytes.
    b.bytes.resize(128, 0);
    return b.bytes;
}
ZEPH_GCC_FALSE_POSITIVE_END

std::vector<u8> TexturePayload(const std::vector<u8>& ddsFile, u8 type) {
    Blob b;
    b.PutBytes(76, ddsFile.data(), ddsFile.size());
    b.Put<u8>(0, type);
    return b.bytes;
}

} // namespace TestSupport
