/*
 * Walks two nested record kinds through offset tables: mesh groups down to the vertex streams of
 * each submesh, and program sets down to pairs of vertex and pixel programs. Targets are checked
 * against the record end before their contents are read. Because several table entries may lead to
 * the same bytes, bounds alone do not limit the work, so each walk also charges its counts to one
 * budget created from the payload size.
 */
#include "gpu/aot/mesh_program_records.h"

namespace Gpu::Aot {

namespace {

constexpr const char* kUnsupportedVersion = "Unsupported model/geometry source version";
constexpr std::uint32_t kReadPartTag = 0x17;
constexpr std::uint32_t kPartTagMask = 0x0FFF00FF;
constexpr std::uint64_t kSegmentBytes = 20;
constexpr std::uint64_t kPartHeaderBytes = 32;
constexpr std::uint64_t kSubmeshBytes = 36;
constexpr std::uint64_t kStreamBytes = 12;
constexpr std::uint64_t kPairEntryBytes = 140;
constexpr std::uint64_t kBlockBytes = 16;
constexpr std::uint32_t kLists = 6;

// `base` + the u64 at `field`, which must leave `length` bytes before the record end.
std::uint64_t Forward(std::span<const std::uint8_t> rec, std::uint64_t base, std::uint64_t field, std::uint64_t length) {
    const auto offset = ReadLe<std::uint64_t>(rec, field);
    // Each term is compared with the room still left, so a huge 64-bit offset cannot wrap the sum
    // back into the record.
    Require(base <= rec.size() && offset <= rec.size() - base && length <= rec.size() - base - offset);
    return base + offset;
}

// Appends one entry for each submesh of a part, all with the part's material. The array offset
// counts from the part itself, and the count is spent before the loop starts.
void ReadSubmeshes(std::span<const std::uint8_t> rec, std::uint64_t payload, std::uint64_t part, VisitBudget& budget,
                   std::vector<WadSubmesh>& out) {
    Require(Fits(rec.size(), part, kPartHeaderBytes));
    const std::uint64_t count = ReadLe<std::uint32_t>(rec, part + 16);
    const auto material = ReadLe<std::uint16_t>(rec, part + 8);
    const std::uint64_t array = Forward(rec, part, part + 24, count * kSubmeshBytes);
    budget.Spend(count);
    for (std::uint64_t m = 0; m < count; ++m) {
        const std::uint64_t submesh = array + kSubmeshBytes * m;
        WadSubmesh& s = out.emplace_back();
        s.material = material;
        const std::uint64_t streams = ReadLe<std::uint16_t>(rec, submesh);
        // A submesh without streams still stays in the output, with an empty stream list.
        if (streams == 0) {
            continue;
        }
        const std::uint64_t entries = RelativeTarget(rec, submesh + 20, payload);
        Require(Fits(rec.size(), entries, streams * kStreamBytes));
        budget.Spend(streams);
        s.streams.reserve(streams);
        for (std::uint64_t c = 0; c < streams; ++c) {
            const std::uint64_t entry = entries + kStreamBytes * c;
            const std::uint64_t attribute = rec[entry + 5];
            const std::uint64_t upper = ReadLe<std::uint16_t>(rec, entry + 6) >> 6;
            // The attribute fills the low 32 bits and the upper ten bits of the 16-bit field go
            // above them: attribute 5 with field 0x0080 gives 0x0000000200000005.
            s.streams.push_back(attribute | upper << 32);
        }
    }
}

} // namespace

// Repacks a format word: bits 12-23 move to 0-11, bits 8-10 to 12-14 and bits 0-3 to 15-18, so
// 0x00FAC70E becomes 0x77FAC. A zero word gets a fixed result with 14 and 7 in the two upper
// fields and 0x200 in the low twelve bits.
std::uint32_t FetchFormatOf(std::uint32_t v) {
    if (v == 0) {
        return 0x77200;
    }
    return ((v >> 12) & 0xFFF) | (((v >> 8) & 7) << 12) | ((v & 0xF) << 15);
}

MeshGroupSource ReadMeshGroupSource(std::span<const std::uint8_t> file, const WadRecord& record) {
    MeshGroupSource source;
    Require(Fits(file.size(), record.payload(), 4));
    source.version = ReadLe<std::uint16_t>(file, record.payload() + 2) & 0x0FFF;
    // Version 2 is accepted but yields no submeshes; the caller can tell it from an empty version
    // 1 group by the version field.
    if (source.version == 2) {
        return source;
    }
    if (source.version != 1) {
        Fail(kUnsupportedVersion);
    }
    const auto rec = RecordBytes(file, record, 24);
    const std::uint64_t payload = record.payload();
    const std::uint64_t sets = ReadLe<std::uint16_t>(rec, payload + 8);
    Require(sets * 4 <= record.payloadSize - 24);
    VisitBudget budget(record.payloadSize);
    for (std::uint64_t i = 0; i < sets; ++i) {
        const std::uint64_t o = ReadLe<std::uint32_t>(rec, payload + 24 + 4 * i);
        // Leaves room for the four bytes ahead of the segment table, so the segment count at set +
        // 2 can be read.
        Require(o <= record.payloadSize - 4);
        const std::uint64_t set = payload + o;
        const std::uint64_t segments = rec[set + 2];
        Require(Fits(rec.size(), set + 4, segments * 4));
        budget.Spend(segments);
        for (std::uint64_t j = 0; j < segments; ++j) {
            // Segment offsets count from their set, while set offsets count from the payload.
            const std::uint64_t segment = set + ReadLe<std::uint32_t>(rec, set + 4 + 4 * j);
            Require(Fits(rec.size(), segment, kSegmentBytes));
            const std::uint64_t parts = ReadLe<std::uint16_t>(rec, segment + 4);
            const std::uint64_t list = RelativeTarget(rec, segment + 16, payload);
            Require(Fits(rec.size(), list, parts * 4));
            budget.Spend(parts);
            for (std::uint64_t k = 0; k < parts; ++k) {
                const std::uint64_t part = RelativeTarget(rec, list + 4 * k, payload);
                // Parts of other kinds carry no submeshes the build reads.
                if ((ReadLe<std::uint32_t>(rec, part) & kPartTagMask) == kReadPartTag) {
                    ReadSubmeshes(rec, payload, part, budget, source.submeshes);
                }
            }
        }
    }
    return source;
}

// Appends the pairs of one program set to `out`, behind whatever is already there. A pair is added
// only once its lists and programs have been read, but pairs completed before a throw remain.
void ReadProgramSet(std::span<const std::uint8_t> file, const WadRecord& record, const VertexFormatWords& formats,
                    std::vector<WadProgramPair>& out) {
    // Debug sets are never drawn by the game.
    if (record.name.starts_with("dbg_")) {
        return;
    }
    const auto rec = RecordBytes(file, record, 12);
    const std::uint64_t payload = record.payload();
    const std::uint64_t blocks = ReadLe<std::uint32_t>(rec, payload + 8);
    Require(blocks * 4 <= record.payloadSize - 12);
    VisitBudget budget(record.payloadSize);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t o = ReadLe<std::uint32_t>(rec, payload + 12 + 4 * b);
        Require(o <= record.payloadSize && kBlockBytes <= record.payloadSize - o);
        const std::uint64_t block = payload + o;
        const std::uint64_t entries = ReadLe<std::uint32_t>(rec, block);
        // The array offset and the entry offsets in it all count from the block's start.
        const std::uint64_t array = Forward(rec, block, block + 8, entries * 8);
        budget.Spend(1 + entries);
        for (std::uint64_t e = 0; e < entries; ++e) {
            const std::uint64_t entry = Forward(rec, block, array + 8 * e, kPairEntryBytes);
            WadProgramPair pair;
            pair.shaderId = ReadLe<std::uint32_t>(rec, entry + 20);
            pair.mask = ReadLe<std::uint64_t>(rec, entry + 32);
            // Counts are 16-bit values from entry + 58 and list fields are 32-bit values from
            // entry + 100, so list 5 uses 68 and 120. Lists 1 to 4 are bounds-checked and charged
            // to the budget, but their words are not kept.
            for (std::uint32_t l = 0; l < kLists; ++l) {
                const std::uint64_t words = ReadLe<std::uint16_t>(rec, entry + 58 + 2 * l);
                if (words == 0) {
                    continue;
                }
                const std::uint64_t list = RelativeTarget(rec, entry + 100 + 4 * l, payload);
                Require(Fits(rec.size(), list, words * 4));
                budget.Spend(words);
                if (l == 0) {
                    pair.inputs.reserve(words);
                } else if (l == 5) {
                    pair.slotPairs.reserve(words);
                }
                for (std::uint64_t i = 0; i < words; ++i) {
                    const auto w = ReadLe<std::uint32_t>(rec, list + 4 * i);
                    const std::uint32_t slot = (w >> 9) & 0x1FF;
                    const std::uint32_t semantic = (w >> 20) & 0x7FF;
                    if (l == 0) {
                        const std::uint32_t code = (w >> 2) & 0x7F;
                        // A code of 1 to 6 also bounds the table index below, which keeps the two
                        // bits under the code: it runs from 0 to 23. The word 0x00500409 has code
                        // 2, slot 2, semantic 5 and index 5.
                        Require(code >= 1 && code <= 6 && slot <= 15, "Unknown vertex format or slot");
                        pair.inputs.push_back({slot, semantic, FetchFormatOf(formats[(w & 0x1FF) - 4])});
                    } else if (l == 5) {
                        pair.slotPairs.push_back(slot | std::uint64_t{semantic} << 32);
                    }
                }
            }
            const auto program = [&](std::uint64_t field, std::uint32_t stage, std::optional<LinkedProgram>& into) {
                // A zero field means the pair lacks this program, and its optional stays empty.
                if (ReadLe<std::int32_t>(rec, field) == 0) {
                    return;
                }
                const std::uint64_t header = RelativeTarget(rec, field, payload);
                ReadLinkedProgram(into.emplace(), file, header, stage, record.end(), 0);
            };
            program(entry + 132, 1, pair.vertex);
            program(entry + 136, 0, pair.pixel);
            out.push_back(std::move(pair));
        }
    }
}

} // namespace Gpu::Aot
